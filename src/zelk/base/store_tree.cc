/*
 * Deletes one entry and whatever lies below it: remove_tree_below checks the name, then
 * remove_entry_at recurses, each level passing its own open descriptor down and removing its
 * directory only after its children.
 */
#include "zelk/base/store_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "zelk/base/directory_listing.h"
#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

std::expected<void, std::error_code> remove_entry_at(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (S_ISDIR(st.st_mode)) {
    // Should a link replace the directory after the fstatat above, O_NOFOLLOW makes this open fail
    // instead of leading elsewhere.
    const OwnedFd child(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!child.valid()) return std::unexpected(last_error());
    auto listing = DirectoryListing::open_at(child.get());
    if (!listing) return std::unexpected(listing.error());
    // The names first: the directory is not changed while it is read.
    std::vector<std::string> names;
    for (;;) {
      auto entry = listing->next();
      if (!entry) return std::unexpected(entry.error());
      if (!*entry) break;
      names.emplace_back((*entry)->name);
    }
    for (const std::string& below : names)
      if (auto removed = remove_entry_at(child.get(), below); !removed) return removed;
  }
  // unlinkat needs AT_REMOVEDIR for a directory and refuses it for anything else; an entry that
  // vanished meanwhile counts as removed.
  if (::unlinkat(dir_fd, name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0) != 0 && errno != ENOENT)
    return std::unexpected(last_error());
  return {};
}

}  // namespace

std::expected<void, std::error_code> remove_tree_below(const StoreDirectory& directory, std::string_view name) {
  const std::string entry(name);
  // Only a direct entry will do: "a/b" or ".." gets EINVAL before anything is touched.
  if (entry.empty() || entry == "." || entry == ".." || entry.find('/') != std::string::npos)
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  return remove_entry_at(directory.fd(), entry);
}

}  // namespace zelk::base
