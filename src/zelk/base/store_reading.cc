/*
 * Reads in up to two steps: first by name with no link followed, then, only if that stopped at a
 * link and the directory's rule is kOwnersOwn, through open_store_directory_entry, with the same
 * size limit on both.
 */
#include "zelk/base/store_reading.h"

#include <fcntl.h>

#include <system_error>

#include "zelk/base/atomic_file.h"

namespace zelk::base {

std::expected<std::string, StoreDirectoryError> read_store_directory_file(const StoreDirectory& directory,
                                                                          std::string_view name, size_t max_bytes) {
  const std::string entry(name);
  auto text = read_regular_file_at(directory.fd(), entry, max_bytes);
  if (text) return std::move(*text);
  // O_NOFOLLOW refuses a link at the name, and only there: the name is plain.
  const bool link = text.error() == std::errc::too_many_symbolic_link_levels;
  if (link && directory.links() == StoreDirectory::Links::kOwnersOwn) {
    // Without O_NONBLOCK, opening a link that leads to a FIFO would wait for a writer before its
    // type could be checked.
    auto through = open_store_directory_entry(directory, name, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (!through) return std::unexpected(std::move(through.error()));
    auto linked = read_open_regular_file(through->get(), max_bytes);
    if (linked) return std::move(*linked);
    return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kIo, directory.path() / entry, linked.error()});
  }
  // A refused link carries an empty error code, as its kind says it all.
  return std::unexpected(StoreDirectoryError{link ? StoreDirectoryError::Kind::kLink : StoreDirectoryError::Kind::kIo,
                                             directory.path() / entry, link ? std::error_code() : text.error()});
}

}  // namespace zelk::base
