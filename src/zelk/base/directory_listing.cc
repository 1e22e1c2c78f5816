/*
 * Walks a directory through one C library stream that a DirectoryListing owns until it is
 * destroyed. Both ways of opening end in a DIR*, next() draws names from it, and closing it closes
 * its descriptor too. A moved-from listing holds null and may only be destroyed or assigned to.
 */
#include "zelk/base/directory_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

DirectoryEntryType entry_type(unsigned char d_type) {
  switch (d_type) {
    case DT_REG: return DirectoryEntryType::kRegular;
    case DT_DIR: return DirectoryEntryType::kDirectory;
    case DT_LNK: return DirectoryEntryType::kSymlink;
    case DT_UNKNOWN: return DirectoryEntryType::kUnknown;
    default: return DirectoryEntryType::kOther;
  }
}

}  // namespace

std::expected<DirectoryListing, std::error_code> DirectoryListing::open(const std::filesystem::path& dir) {
  DIR* handle = ::opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return std::unexpected(last_error());
  return DirectoryListing(handle);
}

std::expected<DirectoryListing, std::error_code> DirectoryListing::open_at(int dir_fd) {
  // Opening "." afresh gives a separate read position; a dup of dir_fd would share one with the
  // caller.
  const int fd = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(last_error());
  DIR* handle = ::fdopendir(fd);
  if (handle == nullptr) {
    // Taken before close, which may change errno. Until fdopendir succeeds, the descriptor is
    // still this function's to close.
    const std::error_code error = last_error();
    ::close(fd);
    return std::unexpected(error);
  }
  return DirectoryListing(handle);
}

DirectoryListing::DirectoryListing(DirectoryListing&& other) noexcept : dir_(std::exchange(other.dir_, nullptr)) {}

DirectoryListing& DirectoryListing::operator=(DirectoryListing&& other) noexcept {
  if (this != &other) {
    if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
    dir_ = std::exchange(other.dir_, nullptr);
  }
  return *this;
}

DirectoryListing::~DirectoryListing() {
  if (dir_ != nullptr) ::closedir(static_cast<DIR*>(dir_));
}

std::expected<std::optional<DirectoryEntry>, std::error_code> DirectoryListing::next() {
  for (;;) {
    // readdir returns null both at the end and on failure, and leaves errno alone at the end, so
    // only clearing it first tells the two apart.
    errno = 0;
    const dirent* entry = ::readdir(static_cast<DIR*>(dir_));
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_error());
      return std::nullopt;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    return DirectoryEntry{name, entry_type(entry->d_type)};
  }
}

int DirectoryListing::fd() const { return ::dirfd(static_cast<DIR*>(dir_)); }

}  // namespace zelk::base
