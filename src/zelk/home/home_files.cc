#include "zelk/home/home_files.h"

#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"

namespace zelk::home {

std::expected<std::string, base::InputError> read_utf8_file(const std::filesystem::path& path, size_t max_bytes) {
  return base::read_command_input(path, max_bytes, base::InputEncoding::kUtf8);
}

bool is_missing(const base::InputError& error) {
  return error.kind == base::InputError::Kind::kSystem && error.error == std::errc::no_such_file_or_directory;
}

std::expected<base::StoreDirectory, std::string> open_home_directory(const std::filesystem::path& directory,
                                                                     mode_t bits) {
  auto opened = base::StoreDirectory::open_or_make(directory, bits);
  if (!opened) return std::unexpected(opened.error().numbered_message());
  return std::move(*opened);
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  auto directory = open_home_directory(path.parent_path(), 0777);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto written = base::write_file_atomically(*directory, path.filename().string(), text, base::WriteSync::kDurable);
  if (!written) return std::unexpected(base::os_error_text(written.error().error));
  return {};
}

}  // namespace zelk::home
