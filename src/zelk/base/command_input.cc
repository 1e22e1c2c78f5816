#include "zelk/base/command_input.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"

namespace zelk::base {
namespace {

InputError system_failure(std::error_code error) { return {InputError::Kind::kSystem, error, 0}; }

// Without O_NONBLOCK, opening a FIFO waits until some process opens it for
// writing, which may never happen. Reads block again afterwards, so a writer
// that is slow is waited for, and a FIFO without one reads as end of input.
// `link_flags` is O_NOFOLLOW where a link is refused (ELOOP).
std::expected<void, std::error_code> block_again(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<int, std::error_code> open_for_reading(int dir_fd, const char* name, int link_flags) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC | link_flags);
  if (fd < 0) return std::unexpected(last_error());
  if (auto blocking = block_again(fd); !blocking) {
    ::close(fd);
    return std::unexpected(blocking.error());
  }
  return fd;
}

// An input longer than the limit was cut after limit + 1 bytes, possibly
// inside a character: up to three trailing bytes may be its beginning.
bool is_utf8_input(std::string_view text, bool cut) {
  const size_t valid = utf8_valid_prefix(text);
  if (valid == text.size()) return true;
  return cut && text.size() - valid < 4;
}

// Reads at most `limit` + 1 bytes from `fd`, closing it afterwards when `owned`.
std::expected<std::string, InputError> read_input(int fd, bool owned, size_t limit, InputEncoding encoding) {
  auto bytes = read_up_to(fd, limit + 1);
  if (owned) ::close(fd);
  if (!bytes) return std::unexpected(system_failure(bytes.error()));
  const bool over = bytes->size() > limit;
  if (encoding == InputEncoding::kUtf8 && !is_utf8_input(*bytes, over))
    return std::unexpected(InputError{InputError::Kind::kNotUtf8, {}, 0});
  if (over) return std::unexpected(InputError{InputError::Kind::kTooLarge, {}, limit});
  return std::move(*bytes);
}

}  // namespace

std::string InputError::message() const {
  switch (kind) {
    case Kind::kSystem:
      return os_error_text(error);
    case Kind::kNotUtf8:
      return "stream did not contain valid UTF-8";
    case Kind::kTooLarge:
      return fmt::format("input exceeds the {}-byte limit", limit);
  }
  return {};
}

std::expected<std::string, InputError> read_command_input(const std::optional<std::filesystem::path>& path, size_t limit,
                                                          InputEncoding encoding) {
  if (!path) return read_input(STDIN_FILENO, false, limit, encoding);
  auto opened = open_for_reading(AT_FDCWD, path->c_str(), 0);
  if (!opened) return std::unexpected(system_failure(opened.error()));
  return read_input(*opened, true, limit, encoding);
}

std::expected<std::string, InputError> read_command_input_at(int dir_fd, const std::string& name, size_t limit,
                                                             InputEncoding encoding) {
  auto opened = open_for_reading(dir_fd, name.c_str(), O_NOFOLLOW);
  if (!opened) return std::unexpected(system_failure(opened.error()));
  return read_input(*opened, true, limit, encoding);
}

std::expected<std::string, InputError> read_open_command_input(int fd, size_t limit, InputEncoding encoding) {
  if (auto blocking = block_again(fd); !blocking) return std::unexpected(system_failure(blocking.error()));
  return read_input(fd, false, limit, encoding);
}

std::expected<std::string, InputError> read_secret_from_stdin() {
  auto text = read_command_input(std::nullopt, kMaxStdinSecretBytes, InputEncoding::kUtf8);
  if (!text) return std::unexpected(text.error());
  if (text->ends_with("\r\n"))
    text->resize(text->size() - 2);
  else if (text->ends_with('\n'))
    text->pop_back();
  return std::move(*text);
}

}  // namespace zelk::base
