/*
 * Opens the home directory, reads bounded UTF-8 text from it and replaces whole files in it. The
 * opening functions return a StoreDirectory, and reads and writes then take a single name below
 * it. Errors are flattened to strings here, so absence, which callers must tell apart, travels as
 * an empty optional inside a successful result.
 */
#include "zelk/home/home_files.h"

#include <fcntl.h>

#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"

namespace zelk::home {

namespace {

// A home's links: the owner's own links to the owner's own files and
// directories are followed (dotfile managers keep them), others refused.
constexpr auto kHomeLinks = base::StoreDirectory::Links::kOwnersOwn;

}  // namespace

std::expected<base::StoreDirectory, std::string> open_home_directory(const std::filesystem::path& directory,
                                                                     mode_t bits) {
  auto opened = base::StoreDirectory::open_or_make(directory, bits, kHomeLinks);
  if (!opened) return std::unexpected(opened.error().numbered_message());
  return std::move(*opened);
}

std::expected<std::optional<base::StoreDirectory>, std::string> open_existing_home_directory(
    const std::filesystem::path& directory) {
  auto opened = base::StoreDirectory::open(directory, kHomeLinks);
  if (opened) return std::move(*opened);
  // Only ENOENT counts as absence. A plain file in the middle of the path gives ENOTDIR and stays
  // an error.
  if (opened.error() == std::errc::no_such_file_or_directory) return std::nullopt;
  return std::unexpected(opened.error().numbered_message());
}

std::expected<base::StoreDirectory, std::string> home_subdirectory(const base::StoreDirectory& home,
                                                                   std::string_view name, mode_t bits) {
  auto reached = home.beneath(std::string(name), base::StoreDirectory::Missing::kMake, bits);
  if (!reached) return std::unexpected(reached.error().numbered_message());
  return std::move(*reached);
}

std::expected<std::optional<std::string>, std::string> read_home_text(const base::StoreDirectory& directory,
                                                                      std::string_view name, size_t max_bytes) {
  auto text = base::read_command_input_at(directory.fd(), std::string(name), max_bytes, base::InputEncoding::kUtf8);
  // ELOOP from the direct read is the sign of a link at the name; every other result skips this
  // block.
  if (!text && text.error().kind == base::InputError::Kind::kSystem &&
      text.error().error == std::errc::too_many_symbolic_link_levels) {
    // A link there: read through only as the directory's rule has it.
    auto through = base::open_store_directory_entry(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    // Returns before the check for a missing file below, so a failure to open through the link is
    // an error, never an empty result.
    if (!through) return std::unexpected(through.error().numbered_message());
    // Same limit and encoding as the direct read. `through` owns the descriptor and must live
    // until this returns. O_NONBLOCK on the open keeps a FIFO behind the link from stalling it,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    text = base::read_open_command_input(through->get(), max_bytes, base::InputEncoding::kUtf8);
  }
  if (text) return std::move(*text);
  const base::InputError& error = text.error();
  if (error.kind == base::InputError::Kind::kSystem && error.error == std::errc::no_such_file_or_directory)
    return std::nullopt;
  return std::unexpected(error.message());
}

std::expected<void, std::string> write_private_file(const base::StoreDirectory& directory, std::string_view name,
                                                    std::string_view text) {
  auto written = base::write_file_atomically(directory, name, text, base::WriteSync::kDurable);
  if (!written) return std::unexpected(base::os_error_text(written.error().error));
  return {};
}

std::expected<void, std::string> write_private_file(const std::filesystem::path& path, std::string_view text) {
  // 0777 leaves a new directory's mode to the umask: 022 gives 0755. The file's privacy does not
  // depend on it, since the file itself is 0600.
  auto directory = open_home_directory(path.parent_path(), 0777);
  if (!directory) return std::unexpected(std::move(directory.error()));
  return write_private_file(*directory, path.filename().string(), text);
}

}  // namespace zelk::home
