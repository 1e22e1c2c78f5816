#include "zelk/base/store_directory.h"

#include <fcntl.h>
#include <linux/capability.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <deque>
#include <iterator>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_owners.h"
#include "zelk/base/temp_files.h"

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

// The directory `path` (relative to `dir_fd`) opened for reading in one
// openat2 call with `resolve`; the call's errno otherwise, ENOSYS where
// openat2 cannot be had.
std::expected<OwnedFd, int> open_directory_resolving(int dir_fd, const fs::path& path, uint64_t resolve) {
  if (!openat2_usable.load(std::memory_order_relaxed)) return std::unexpected(ENOSYS);
  open_how how{};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = resolve;
  for (;;) {
    const long fd = ::syscall(SYS_openat2, dir_fd, path.c_str(), &how, sizeof how);
    if (fd >= 0) return OwnedFd(static_cast<int>(fd));
    if (errno == EAGAIN || errno == EINTR) continue;
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) {
      openat2_usable.store(false, std::memory_order_relaxed);
      return std::unexpected(ENOSYS);
    }
    return std::unexpected(errno);
  }
}

// The directory `relative` below `dir_fd` in one call that follows no link
// and never leaves `dir_fd`; nothing when that cannot be had that way (for
// whatever reason: the name by name walk then finds out why, or makes what
// is missing).
std::optional<OwnedFd> open_beneath_at_once(int dir_fd, const fs::path& relative) {
  auto opened = open_directory_resolving(dir_fd, relative, RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (!opened) return std::nullopt;
  return std::move(*opened);
}

// A link on the way to a directory that belongs to neither root nor this
// process's user.
struct ForeignLink {
  fs::path link;
  uid_t owner = 0;
};

// The refusal of the first of `links` that leads to a directory of
// `directory_owner` without being theirs.
std::optional<StoreDirectoryError> refused_foreign_link(const std::vector<ForeignLink>& links, uid_t directory_owner) {
  for (const ForeignLink& link : links) {
    if (link.owner != directory_owner)
      return StoreDirectoryError{StoreDirectoryError::Kind::kForeignLink, link.link,
                                 std::make_error_code(std::errc::permission_denied), link.owner, directory_owner};
  }
  return std::nullopt;
}

// A directory a path led to, and the links of other users on the way.
struct WalkedPath {
  OwnedFd fd;  // for reading; an O_PATH descriptor for the nearest existing one when `missing` is not empty
  std::vector<ForeignLink> foreign;
  fs::path existing;                 // the nearest existing one as the path spells it
  std::vector<std::string> missing;  // the path's names from the first one missing on
};

// A name still to walk, and the link whose target holds it (empty: a name
// of the path itself).
struct WalkPiece {
  std::string name;
  fs::path from_link;
};

// The target of the link open (O_PATH) as `fd`.
std::expected<std::string, std::error_code> link_target(int fd) {
  std::string target(PATH_MAX + 1, '\0');
  const ssize_t size = ::readlinkat(fd, "", target.data(), target.size());
  if (size < 0) return std::unexpected(last_error());
  if (static_cast<size_t>(size) >= target.size()) return std::unexpected(std::make_error_code(std::errc::filename_too_long));
  target.resize(static_cast<size_t>(size));
  return target;
}

// Whether the link open as `fd` is one of /proc's, which name an open
// object rather than a path (a descriptor, a process's directory): the
// system alone can follow them, and they lead to no further link.
bool is_proc_link(int fd) {
  struct statfs fs {};
  return ::fstatfs(fd, &fs) == 0 && fs.f_type == PROC_SUPER_MAGIC;
}

// Pushes the names of `path` in front of `pending`, in order.
void push_names_front(std::deque<WalkPiece>& pending, const fs::path& path, const fs::path& from_link) {
  std::vector<WalkPiece> names;
  for (const auto& piece : path.relative_path()) {
    std::string text = piece.string();
    if (!text.empty() && text != ".") names.push_back({std::move(text), from_link});
  }
  pending.insert(pending.begin(), std::make_move_iterator(names.begin()), std::make_move_iterator(names.end()));
}

// Walks `path` one name at a time as the system resolves it, each link's
// owner read from the link itself, and opens the directory it leads to.
// With `stop_at_missing`, a name of the path itself that is missing ends the
// walk at the directory before it; a link that leads to nothing there is
// kLink naming it.
std::expected<WalkedPath, StoreDirectoryError> walk_path(const fs::path& path, bool stop_at_missing) {
  constexpr int kMaxLinks = 40;  // as the system allows
  constexpr int kPathFlags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
  WalkedPath walked;
  const bool absolute = path.is_absolute();
  OwnedFd dir(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(directory_error(path, last_error()));
  fs::path shown = absolute ? "/" : "";  // where `dir` stands, spelled as the names walked spell it
  fs::path own = shown;                  // the path's own names walked so far
  std::deque<WalkPiece> pending;
  push_names_front(pending, path, {});
  int links = 0;
  while (!pending.empty()) {
    WalkPiece piece = std::move(pending.front());
    pending.pop_front();
    const bool of_path = piece.from_link.empty();
    const fs::path here = (of_path ? own : shown) / piece.name;
    auto entered = [&](OwnedFd next) {
      dir = std::move(next);
      shown = here;
      if (of_path) own = here;
    };
    if (piece.name == "..") {
      OwnedFd up(::openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!up.valid()) return std::unexpected(directory_error(here, last_error()));
      entered(std::move(up));
      continue;
    }
    if (pending.empty()) {
      // The last name, opened for reading as it is when it is a directory.
      OwnedFd last(::openat(dir.get(), piece.name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (last.valid()) {
        walked.fd = std::move(last);
        return walked;
      }
      if (errno != ENOTDIR && errno != ELOOP && !(errno == ENOENT && stop_at_missing))
        return std::unexpected(directory_error(here, last_error()));
    }
    OwnedFd entry(::openat(dir.get(), piece.name.c_str(), kPathFlags));
    if (!entry.valid()) {
      if (errno != ENOENT || !stop_at_missing) return std::unexpected(directory_error(here, last_error()));
      if (!of_path) return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kLink, piece.from_link, {}});
      walked.fd = std::move(dir);
      walked.existing = own;
      walked.missing.push_back(std::move(piece.name));
      for (WalkPiece& rest : pending) walked.missing.push_back(std::move(rest.name));
      return walked;
    }
    struct stat st {};
    if (::fstat(entry.get(), &st) != 0) return std::unexpected(directory_error(here, last_error()));
    if (S_ISDIR(st.st_mode)) {
      // The last name was a directory put there after the open for reading: walked again.
      if (pending.empty()) {
        if (++links > kMaxLinks)
          return std::unexpected(directory_error(here, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
        pending.push_front(std::move(piece));
        continue;
      }
      entered(std::move(entry));
      continue;
    }
    if (!S_ISLNK(st.st_mode)) return std::unexpected(directory_error(here, std::make_error_code(std::errc::not_a_directory)));
    if (++links > kMaxLinks)
      return std::unexpected(directory_error(here, std::make_error_code(std::errc::too_many_symbolic_link_levels)));
    if (is_proc_link(entry.get())) {
      OwnedFd through(::openat(dir.get(), piece.name.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!through.valid()) return std::unexpected(directory_error(here, last_error()));
      entered(std::move(through));
      continue;
    }
    auto target = link_target(entry.get());
    if (!target) return std::unexpected(directory_error(here, target.error()));
    if (target->empty()) return std::unexpected(directory_error(here, std::make_error_code(std::errc::no_such_file_or_directory)));
    if (!counts_as_root(st.st_uid) && st.st_uid != ::geteuid()) walked.foreign.push_back({here, st.st_uid});
    const fs::path to(*target);
    if (to.is_absolute()) {
      OwnedFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (!top.valid()) return std::unexpected(directory_error(here, last_error()));
      dir = std::move(top);
      shown = "/";
    }
    if (of_path) own = here;
    push_names_front(pending, to, here);
  }
  // The path ended where no name is left to open: in the directory it
  // started in, at "..", or in a link to "." or "/".
  OwnedFd opened(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened.valid()) return std::unexpected(directory_error(path, last_error()));
  walked.fd = std::move(opened);
  return walked;
}

constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The entry `name` of the directory open as `parent`, where a link of
// `owner` stands, opened through that link with `flags` and judged by the
// descriptor to be `owner`'s too; nothing otherwise (no link there, another's
// link, a target of another's, or a target that will not open so).
std::optional<OwnedFd> open_through_owners_link(int parent, const std::string& name, uid_t owner, int flags) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISLNK(st.st_mode) || st.st_uid != owner)
    return std::nullopt;
  OwnedFd through(::openat(parent, name.c_str(), (flags & ~O_NOFOLLOW) | O_CLOEXEC));
  if (!through.valid() || ::fstat(through.get(), &st) != 0 || st.st_uid != owner) return std::nullopt;
  return through;
}

// The directory `name` made in the directory open as `parent` where it
// stands, given to `owner` once open; an empty descriptor when the name was
// taken first (the caller then opens and judges what is there).
std::expected<OwnedFd, std::error_code> make_directory_in_place(int parent, const std::string& name, mode_t bits,
                                                                const std::optional<FileOwner>& owner) {
  if (::mkdirat(parent, name.c_str(), bits) != 0) {
    if (errno == EEXIST) return OwnedFd();
    return std::unexpected(last_error());
  }
  remove_dead_writer_temp_files_at(parent, name);
  OwnedFd made(::openat(parent, name.c_str(), kDirectoryFlags));
  if (!made.valid()) return OwnedFd();
  if (auto given = give_made_file_to(made.get(), owner); !given) return std::unexpected(given.error());
  return made;
}

// The directory `name` made in the directory open as `parent` (`bits`
// before the umask) and opened; an empty descriptor when the name was taken
// first. One for another owner is made aside under a temporary name, given
// away, and only then renamed into place, never replacing what took the
// name meanwhile: under its name it is its owner's from its first moment. A
// directory left aside by a maker that was killed is empty, and removed by
// the next making of the same name, as directories made by makers gone are
// (remove_if_left_by_gone_writer).
std::expected<OwnedFd, std::error_code> make_directory(int parent, const std::string& name, mode_t bits,
                                                       const std::optional<FileOwner>& owner) {
  if (!owner) return make_directory_in_place(parent, name, bits, owner);
  for (int attempt = 0; attempt < 4; ++attempt) {
    const std::string aside = temporary_name(name);
    if (::mkdirat(parent, aside.c_str(), bits) != 0) return std::unexpected(last_error());
    OwnedFd made(::openat(parent, aside.c_str(), kDirectoryFlags));
    std::error_code failed = made.valid() ? std::error_code() : last_error();
    if (!failed)
      if (auto given = give_made_file_to(made.get(), owner); !given) failed = given.error();
    if (!failed && ::renameat2(parent, aside.c_str(), parent, name.c_str(), RENAME_NOREPLACE) == 0) {
      remove_dead_writer_temp_files_at(parent, name);
      return made;
    }
    if (!failed) failed = last_error();
    ::unlinkat(parent, aside.c_str(), AT_REMOVEDIR);
    if (failed == std::errc::file_exists) return OwnedFd();
    // A file system that cannot rename without replacing makes it in place.
    if (failed == std::errc::invalid_argument || failed == std::errc::function_not_supported)
      return make_directory_in_place(parent, name, bits, owner);
    // Taken away by a sweep before its rename: made again.
    if (failed != std::errc::no_such_file_or_directory) return std::unexpected(failed);
  }
  return std::unexpected(std::make_error_code(std::errc::no_such_file_or_directory));
}

// The directory `path` opened for reading, and the links of other users on
// the way: in one call when no link is on the way, else walked.
std::expected<WalkedPath, StoreDirectoryError> reach_directory(const fs::path& path) {
  const fs::path named = path.empty() ? fs::path(".") : path;
  auto at_once = open_directory_resolving(AT_FDCWD, named, RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS);
  if (at_once) return WalkedPath{std::move(*at_once), {}, {}, {}};
  if (at_once.error() != ELOOP && at_once.error() != ENOSYS)
    return std::unexpected(directory_error(path, std::error_code(at_once.error(), std::generic_category())));
  return walk_path(named, false);
}

}  // namespace

std::expected<void, std::error_code> give_made_file_to(int fd, const std::optional<FileOwner>& owner) {
  if (!owner) return {};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (st.st_uid != ::geteuid() || (st.st_uid == owner->uid && st.st_gid == owner->gid)) return {};
  // An owner the namespace cannot name is never tried.
  if (!can_give_files_to(owner->uid)) return {};
  if (::fchown(fd, owner->uid, owner->gid) == 0 || errno == EPERM || errno == EINVAL) return {};
  return std::unexpected(last_error());
}

std::string symbolic_link_refusal(const fs::path& path) {
  return fmt::format("{} is {}", path_text(path), kSymbolicLinkRefusal);
}

std::string StoreDirectoryError::message() const {
  switch (kind) {
    case Kind::kLink:
      return symbolic_link_refusal(path);
    case Kind::kForeignLink:
      return fmt::format(
          "{} is a symbolic link owned by uid {} leading to a directory owned by uid {}; zelk follows another "
          "user's link only into that user's own directories",
          path_text(path), link_owner, directory_owner);
    case Kind::kOpenToOthers: {
      const std::string places = reasons.size() > 1 ? fmt::format("neither {} nor /tmp will do", path_text(path))
                                                    : fmt::format("{} will not do", path_text(path));
      return fmt::format("{} for zelk's own directories: {}; set TMPDIR to a directory of your own that no other "
                         "user can change",
                         places, fmt::join(reasons, ", and "));
    }
    case Kind::kIo:
      break;
  }
  return error.message();
}

std::string StoreDirectoryError::numbered_message() const {
  if (kind != Kind::kIo) return message();
  return os_error_text(error);
}

StoreDirectory::StoreDirectory(OwnedFd fd, fs::path path, std::optional<FileOwner> owner, uid_t owner_uid,
                               Links links)
    : fd_(std::move(fd)), path_(std::move(path)), owner_(owner), owner_uid_(owner_uid), links_(links) {}

std::expected<StoreDirectory, StoreDirectoryError> StoreDirectory::open(const fs::path& path, Links links) {
  auto reached = reach_directory(path);
  if (!reached) return std::unexpected(std::move(reached.error()));
  struct stat st {};
  if (::fstat(reached->fd.get(), &st) != 0) return std::unexpected(directory_error(path, last_error()));
  if (auto refused = refused_foreign_link(reached->foreign, st.st_uid)) return std::unexpected(std::move(*refused));
  return StoreDirectory(std::move(reached->fd), path, owner_to_give_files_in(st), st.st_uid, links);
}

std::expected<StoreDirectory, StoreDirectoryError> StoreDirectory::open_or_make(const fs::path& path, mode_t bits,
                                                                               Links links) {
  auto opened = StoreDirectory::open(path, links);
  if (opened || opened.error() != std::errc::no_such_file_or_directory) return opened;
  // The nearest existing ancestor, judged by the descriptor the directories
  // are made below, so that the directory judged is the one they are made in.
  auto walked = walk_path(path.empty() ? fs::path(".") : path, true);
  if (!walked) return std::unexpected(std::move(walked.error()));
  if (walked->missing.empty()) return StoreDirectory::open(path, links);  // made by another meanwhile
  struct stat st {};
  if (::fstat(walked->fd.get(), &st) != 0) return std::unexpected(directory_error(walked->existing, last_error()));
  if (auto refused = refused_foreign_link(walked->foreign, st.st_uid)) return std::unexpected(std::move(*refused));
  fs::path relative;
  for (const std::string& name : walked->missing) relative /= name;
  const StoreDirectory ancestor(std::move(walked->fd), walked->existing, owner_to_give_files_in(st), st.st_uid);
  auto made = ancestor.beneath(relative, Missing::kMake, bits);
  if (!made) return std::unexpected(std::move(made.error()));
  // Judged as made: its owner's unless this process could not give it away.
  if (::fstat(made->fd(), &st) != 0) return std::unexpected(directory_error(path, last_error()));
  if (auto refused = refused_foreign_link(walked->foreign, st.st_uid)) return std::unexpected(std::move(*refused));
  return StoreDirectory(std::move(made->fd_), path, owner_to_give_files_in(st), st.st_uid, links);
}

std::expected<StoreDirectory, StoreDirectoryError> StoreDirectory::beneath(const fs::path& relative, Missing missing,
                                                                           mode_t bits) const {
  const fs::path target = path_ / relative;
  auto pieces = relative_path_pieces(relative);
  if (!pieces) return std::unexpected(directory_error(target, std::make_error_code(std::errc::invalid_argument)));
  if (pieces->empty()) {
    OwnedFd again(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!again.valid()) return std::unexpected(directory_error(path_, last_error()));
    return StoreDirectory(std::move(again), path_, owner_, owner_uid_, links_);
  }
  if (auto at_once = open_beneath_at_once(fd_.get(), relative))
    return StoreDirectory(std::move(*at_once), target, owner_, owner_uid_, links_);
  // Name by name: what openat2 would not give is found out, and made.
  OwnedFd current;
  int parent = fd_.get();
  fs::path at = path_;
  for (const std::string& name : *pieces) {
    at /= name;
    OwnedFd child(::openat(parent, name.c_str(), kDirectoryFlags));
    int error = child.valid() ? 0 : errno;
    if (error == ENOENT && missing == Missing::kMake) {
      auto made = make_directory(parent, name, bits, owner_);
      if (!made) return std::unexpected(directory_error(at, made.error()));
      child = std::move(*made);
      if (!child.valid()) child.reset(::openat(parent, name.c_str(), kDirectoryFlags));
      error = child.valid() ? 0 : errno;
    }
    if (error != 0) {
      struct stat st {};
      if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
        std::optional<OwnedFd> through;
        if (links_ == Links::kOwnersOwn) through = open_through_owners_link(parent, name, owner_uid_, kDirectoryFlags);
        if (!through) return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kLink, at, {}});
        child = std::move(*through);
      } else {
        if (error == ELOOP) error = ENOTDIR;
        return std::unexpected(directory_error(at, std::error_code(error, std::generic_category())));
      }
    }
    current = std::move(child);
    parent = current.get();
  }
  return StoreDirectory(std::move(current), target, owner_, owner_uid_, links_);
}

std::expected<StoreDirectory::FilePlace, StoreDirectoryError> StoreDirectory::file_place(std::string_view name) const {
  constexpr int kMaxLinks = 40;  // as the system allows
  const fs::path first = path_ / std::string(name);
  const StoreDirectoryError refused{StoreDirectoryError::Kind::kLink, first, {}};
  auto here = beneath({});
  if (!here) return std::unexpected(std::move(here.error()));
  FilePlace place{std::move(*here), std::string(name)};
  for (int links = 0;; ++links) {
    const int dir = place.directory.fd();
    struct stat st {};
    if (::fstatat(dir, place.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) return place;
      return std::unexpected(directory_error(place.directory.path() / place.name, last_error()));
    }
    if (!S_ISLNK(st.st_mode)) {
      if (links > 0 && st.st_uid != owner_uid_) return std::unexpected(refused);
      return place;
    }
    if (links_ != Links::kOwnersOwn || st.st_uid != owner_uid_ || links == kMaxLinks) return std::unexpected(refused);
    OwnedFd link(::openat(dir, place.name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (!link.valid()) return std::unexpected(directory_error(place.directory.path() / place.name, last_error()));
    auto target = link_target(link.get());
    if (!target) return std::unexpected(directory_error(place.directory.path() / place.name, target.error()));
    const fs::path to = fs::path(*target).is_absolute() ? fs::path(*target) : place.directory.path() / *target;
    const fs::path file = to.filename();
    if (file.empty() || file == "." || file == "..") return std::unexpected(refused);
    auto opened = StoreDirectory::open(to.parent_path(), links_);
    if (!opened) {
      if (opened.error() == std::errc::no_such_file_or_directory) return std::unexpected(refused);
      return std::unexpected(std::move(opened.error()));
    }
    if (opened->owner_uid() != owner_uid_) return std::unexpected(refused);
    place = FilePlace{std::move(*opened), file.string()};
  }
}

std::expected<OwnedFd, StoreDirectoryError> open_store_directory_entry(const StoreDirectory& directory,
                                                                       std::string_view name, int flags) {
  const std::string entry(name);
  OwnedFd opened(::openat(directory.fd(), entry.c_str(), flags | O_NOFOLLOW | O_CLOEXEC));
  if (opened.valid()) return opened;
  const int error = errno;
  struct stat st {};
  if ((error == ELOOP || error == ENOTDIR) &&
      ::fstatat(directory.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode)) {
    if (directory.links() == StoreDirectory::Links::kOwnersOwn)
      if (auto through = open_through_owners_link(directory.fd(), entry, directory.owner_uid(), flags))
        return std::move(*through);
    return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kLink, directory.path() / entry, {}});
  }
  return std::unexpected(directory_error(directory.path() / entry, std::error_code(error, std::generic_category())));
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
