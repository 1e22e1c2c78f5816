// File access shared by the home's readers and writers: bounded UTF-8 reads
// and private (0600) whole-file replacement, with failures as the system's
// own text, which is what LocalConfigError shows.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::home {

// A failed read: the system error (its code tells a missing file apart) and
// the text to show.
struct FileReadError {
  std::error_code code;
  std::string text;
  bool missing() const { return code == std::errc::no_such_file_or_directory; }
};

// The whole regular file as UTF-8 text, at most `max_bytes` bytes. FIFOs and
// devices are refused rather than waited on; bytes that are not UTF-8 fail
// with "stream did not contain valid UTF-8".
std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path, size_t max_bytes);

// Replaces `path` with `text` through a 0600 temporary file and a rename, so
// no reader ever sees a partial file or wider permission bits. Missing
// parents are created first. Fails with the system's text.
std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text);

// "<text> (os error N)", the way every operating-system failure here reads.
std::string system_error_text(const std::error_code& ec);

}  // namespace zelk::home
