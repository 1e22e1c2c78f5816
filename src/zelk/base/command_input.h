// The one reader of command inputs (`--input`, `--receipt`, key files, ...):
// a regular file, standard input, a descriptor path such as a shell's
// process substitution, a FIFO or a device. Every input has a byte limit and
// nothing waits forever on a FIFO that has no writer.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace zelk::base {

struct InputError {
  enum class Kind { kSystem, kNotUtf8, kTooLarge };
  Kind kind = Kind::kSystem;
  std::error_code error;  // kSystem: the failing open or read
  size_t limit = 0;       // kTooLarge: the limit the input went past

  // kSystem: os_error_text of the error; kNotUtf8: "stream did not contain
  // valid UTF-8"; kTooLarge: "input exceeds the {limit}-byte limit".
  std::string message() const;
};

enum class InputEncoding { kBytes, kUtf8 };

// Reads the file at `path`, or standard input when `path` is absent, taking at
// most `limit` + 1 bytes. A FIFO is opened without waiting for a writer and
// one that has none reads as empty. kUtf8 refuses text that is not UTF-8 with
// kNotUtf8 before the size is judged; in input cut after limit + 1 bytes only
// a malformed sequence before the cut counts. More than `limit` bytes is
// kTooLarge.
std::expected<std::string, InputError> read_command_input(const std::optional<std::filesystem::path>& path, size_t limit,
                                                          InputEncoding encoding);
// The same for the entry `name` of the directory open as `dir_fd`, opened
// following no link: a link there is kSystem ELOOP.
std::expected<std::string, InputError> read_command_input_at(int dir_fd, const std::string& name, size_t limit,
                                                             InputEncoding encoding);
// The same for a file the caller opened as `fd` with O_NONBLOCK (a FIFO is
// never waited on), which reads block again from here on; `fd` stays the
// caller's.
std::expected<std::string, InputError> read_open_command_input(int fd, size_t limit, InputEncoding encoding);

// The most bytes of a secret typed on standard input.
inline constexpr size_t kMaxStdinSecretBytes = 65536;

// A secret given as "-" on the command line, so it never appears in argv:
// standard input as UTF-8, at most kMaxStdinSecretBytes, with one final line
// ending (LF or CRLF), which is the terminal's, removed.
std::expected<std::string, InputError> read_secret_from_stdin();

}  // namespace zelk::base
