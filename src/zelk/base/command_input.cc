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
std::expected<int, std::error_code> open_for_reading(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) {
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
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
  int fd = STDIN_FILENO;
  if (path) {
    auto opened = open_for_reading(*path);
    if (!opened) return std::unexpected(system_failure(opened.error()));
    fd = *opened;
  }
  auto bytes = read_up_to(fd, limit + 1);
  if (path) ::close(fd);
  if (!bytes) return std::unexpected(system_failure(bytes.error()));
  const bool over = bytes->size() > limit;
  if (encoding == InputEncoding::kUtf8 && !is_utf8_input(*bytes, over))
    return std::unexpected(InputError{InputError::Kind::kNotUtf8, {}, 0});
  if (over) return std::unexpected(InputError{InputError::Kind::kTooLarge, {}, limit});
  return std::move(*bytes);
}

}  // namespace zelk::base
