#include "zelk/home/home_files.h"

#include "zelk/base/atomic_file.h"
#include "zelk/base/unicode.h"
#include "zelk/process/process_error.h"

namespace zelk::home {

std::string system_error_text(const std::error_code& ec) { return process::IoFailure::from_os(ec).text; }

std::expected<std::string, FileReadError> read_utf8_file(const std::filesystem::path& path, size_t max_bytes) {
  auto bytes = base::read_regular_file(path, max_bytes);
  if (!bytes) return std::unexpected(FileReadError{bytes.error(), system_error_text(bytes.error())});
  if (!base::is_valid_utf8(*bytes))
    return std::unexpected(
        FileReadError{std::make_error_code(std::errc::illegal_byte_sequence), "stream did not contain valid UTF-8"});
  return std::move(*bytes);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  std::filesystem::path directory = path.parent_path();
  if (!directory.empty()) {
    std::error_code ec;
    std::filesystem::create_directories(directory, ec);
    if (ec) return std::unexpected(system_error_text(ec));
  }
  auto written =
      base::write_file_atomically(directory, path.filename().string(), text, base::WriteSync::kDurable);
  if (!written) return std::unexpected(system_error_text(written.error().error));
  return {};
}

}  // namespace zelk::home
