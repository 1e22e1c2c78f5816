#include "zelk/base/store_directory.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

namespace zelk::base {
namespace {

namespace fs = std::filesystem;

StoreDirectoryError directory_error(fs::path path, std::error_code error) {
  return StoreDirectoryError{StoreDirectoryError::Kind::kIo, std::move(path), error};
}

// Whom what this process makes in the directory `st` describes goes to.
std::optional<FileOwner> owner_to_give_files_in(const struct stat& st) {
  if (st.st_uid == ::geteuid()) return std::nullopt;
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0 || (data[0].effective & (1u << CAP_CHOWN)) == 0) return std::nullopt;
  return FileOwner{st.st_uid, st.st_gid};
}

// The pieces of a relative path, or nothing when it is absolute or holds an
// empty, "." or ".." piece (a trailing separator included).
std::optional<std::vector<std::string>> relative_path_pieces(const fs::path& relative) {
  if (relative.is_absolute()) return std::nullopt;
  std::vector<std::string> pieces;
  for (const auto& piece : relative) {
    std::string text = piece.string();
    if (text.empty() || text == "." || text == "..") return std::nullopt;
    pieces.push_back(std::move(text));
  }
  return pieces;
}

// Whether openat2 is worth trying: a kernel without it, or a filter that
// refuses it, says so once for the life of the process.
std::atomic<bool> openat2_usable{true};

// The directory `relative` below `dir_fd` in one call that follows no link
// and never leaves `dir_fd`; nothing when that cannot be had that way (for
// whatever reason: the name by name walk then finds out why, or makes what
// is missing).
std::optional<OwnedFd> open_beneath_at_once(int dir_fd, const fs::path& relative) {
  if (!openat2_usable.load(std::memory_order_relaxed)) return std::nullopt;
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, relative.c_str(), &how, sizeof how);
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) openat2_usable.store(false, std::memory_order_relaxed);
    return std::nullopt;
  }
}

}  // namespace

std::expected<void, std::error_code> give_made_file_to(int fd, const std::optional<FileOwner>& owner) {
  if (!owner) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (st.st_uid != ::geteuid() || (st.st_uid == owner->uid && st.st_gid == owner->gid)) return {};
  if (::fchown(fd, owner->uid, owner->gid) == 0 || errno == EPERM || errno == EINVAL) return {};
  return std::unexpected(last_error());
}

std::string symbolic_link_refusal(const fs::path& path) {
  return fmt::format("{} is {}", path_text(path), kSymbolicLinkRefusal);
}

std::string StoreDirectoryError::message() const {
  if (kind == Kind::kLink) return symbolic_link_refusal(path);
  return error.message();
}

std::string StoreDirectoryError::numbered_message() const {
  if (kind == Kind::kLink) return symbolic_link_refusal(path);
  return os_error_text(error);
}

StoreDirectory::StoreDirectory(OwnedFd fd, fs::path path, std::optional<FileOwner> owner, uid_t owner_uid)
    : fd_(std::move(fd)), path_(std::move(path)), owner_(owner), owner_uid_(owner_uid) {}

std::expected<StoreDirectory, std::error_code> StoreDirectory::open(const fs::path& path) {
  OwnedFd fd(::open(path.empty() ? "." : path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd.valid() || ::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
  return StoreDirectory(std::move(fd), path, owner_to_give_files_in(st), st.st_uid);
}

std::expected<StoreDirectory, StoreDirectoryError> StoreDirectory::open_or_make(const fs::path& path, mode_t bits) {
  auto opened = open(path);
  if (opened || opened.error() != std::errc::no_such_file_or_directory) {
    if (!opened) return std::unexpected(directory_error(path, opened.error()));
    return std::move(*opened);
  }
  // The nearest existing ancestor, and the names to make below it, nearest first.
  fs::path existing = path;
  std::vector<std::string> missing;
  struct stat st {};
  while (::stat(existing.empty() ? "." : existing.c_str(), &st) != 0) {
    if (errno != ENOENT || existing.empty() || existing == existing.root_path())
      return std::unexpected(directory_error(existing, last_error()));
    std::string name = existing.filename().native();
    if (!name.empty() && name != ".") missing.push_back(std::move(name));
    existing = existing.parent_path();
  }
  std::ranges::reverse(missing);
  fs::path relative;
  for (const std::string& name : missing) relative /= name;
  // The ancestor's owner is judged by the descriptor the directories are
  // made below, so that the directory judged is the one they are made in.
  auto ancestor = open(existing);
  if (!ancestor) return std::unexpected(directory_error(existing, ancestor.error()));
  auto made = ancestor->beneath(relative, Missing::kMake, bits);
  if (!made) return std::unexpected(std::move(made.error()));
  // Judged as made: its owner's unless this process could not give it away.
  if (::fstat(made->fd(), &st) != 0) return std::unexpected(directory_error(path, last_error()));
  return StoreDirectory(std::move(made->fd_), path, owner_to_give_files_in(st), st.st_uid);
}

std::expected<StoreDirectory, StoreDirectoryError> StoreDirectory::beneath(const fs::path& relative, Missing missing,
                                                                           mode_t bits) const {
  const fs::path target = path_ / relative;
  auto pieces = relative_path_pieces(relative);
  if (!pieces) return std::unexpected(directory_error(target, std::make_error_code(std::errc::invalid_argument)));
  if (pieces->empty()) {
    OwnedFd again(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!again.valid()) return std::unexpected(directory_error(path_, last_error()));
    return StoreDirectory(std::move(again), path_, owner_, owner_uid_);
  }
  if (auto at_once = open_beneath_at_once(fd_.get(), relative))
    return StoreDirectory(std::move(*at_once), target, owner_, owner_uid_);
  // Name by name: what openat2 would not give is found out, and made.
  OwnedFd current;
  int parent = fd_.get();
  fs::path at = path_;
  for (const std::string& name : *pieces) {
    at /= name;
    constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    OwnedFd child(::openat(parent, name.c_str(), kFlags));
    int error = child.valid() ? 0 : errno;
    bool made = false;
    if (error == ENOENT && missing == Missing::kMake) {
      made = ::mkdirat(parent, name.c_str(), bits) == 0;
      if (!made && errno != EEXIST) return std::unexpected(directory_error(at, last_error()));
      child.reset(::openat(parent, name.c_str(), kFlags));
      error = child.valid() ? 0 : errno;
    }
    if (error != 0) {
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kLink, at, {}});
      if (error == ELOOP) error = ENOTDIR;
      return std::unexpected(directory_error(at, std::error_code(error, std::generic_category())));
    }
    if (made)
      if (auto given = give_made_file_to(child.get(), owner_); !given)
        return std::unexpected(directory_error(at, given.error()));
    current = std::move(child);
    parent = current.get();
  }
  return StoreDirectory(std::move(current), target, owner_, owner_uid_);
}

std::expected<void, std::error_code> create_directories_for_ancestor_owner(const fs::path& directory, mode_t bits) {
  if (directory.empty()) return {};
  auto made = StoreDirectory::open_or_make(directory, bits);
  if (made) return {};
  if (made.error().kind == StoreDirectoryError::Kind::kLink)
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  return std::unexpected(made.error().error);
}

}  // namespace zelk::base
