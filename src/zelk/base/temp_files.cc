#include "zelk/base/temp_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/file_owners.h"
#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

// The random part of a private directory's name: 8 bytes as hexadecimal.
constexpr std::size_t kPrivateTempDirDigits = 16;
constexpr int kTempDirAttempts = 8;
// A held directory's maker makes it as "<its name><kMakingMark><maker's
// pid>" and gives it its name only once it holds it.
constexpr std::string_view kMakingMark = ".making-";
// How many directories deep a removal holds open at once; a directory below
// that is moved up to the top of the removal first.
constexpr std::size_t kRemovalDepth = 32;
// Deeper than any real directory tree: the walk up always ends.
constexpr int kMaxDepthAbove = 4096;
// Where zelk makes what it keeps for its own use when the process's
// temporary directory will not do.
constexpr std::string_view kSharedTempDir = "/tmp";

// `parent` (made with its missing parents) opened for making directories
// in, as StoreDirectory::open_or_make judges the links on its way. What is
// made is writable by its owner alone, whatever the umask lets through, so
// that where_open_to_others finds nothing to say of it.
std::expected<OwnedFd, StoreDirectoryError> open_temp_parent(const std::filesystem::path& parent) {
  const std::filesystem::path at = parent.empty() ? std::filesystem::path(".") : parent;
  auto opened = StoreDirectory::open_or_make(at, 0755);
  if (!opened) return std::unexpected(std::move(opened.error()));
  OwnedFd dir(::fcntl(opened->fd(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kIo, at, last_error()});
  return dir;
}

// What `keep` answers for a directory just made: kept (no error), or lost
// to a sweep or its name found taken (another name is tried), or an error
// that ends the making.
bool try_another_name(const std::error_code& error) {
  return error == std::errc::no_such_file_or_directory || error == std::errc::file_exists;
}

// Makes, in the directory open as `dir_fd`, a directory with mode 0700
// under the name `made_as` gives a fresh `prefix`<`digits` random
// hexadecimal digits>, and hands it to `keep` under both names; tries other
// names while one exists or `keep` says to. The name kept.
std::expected<std::string, std::error_code> make_temp_dir(
    int dir_fd, std::string_view prefix, std::size_t digits,
    const std::function<std::string(const std::string& name)>& made_as,
    const std::function<std::error_code(const std::string& name, const std::string& made)>& keep) {
  std::error_code last;
  for (int attempt = 0; attempt < kTempDirAttempts; ++attempt) {
    std::string name = std::string(prefix) + random_hex(digits / 2);
    const std::string made = made_as(name);
    last = ::mkdirat(dir_fd, made.c_str(), 0700) == 0 ? keep(name, made) : last_error();
    if (!last) return name;
    if (!try_another_name(last)) break;
  }
  return std::unexpected(last);
}

// Locks the directory its maker has just created and opened as `hold`;
// false when a sweep took it first (it holds the lock to remove it, or has
// removed it) or the name no longer leads to a directory of this user. A
// file system without locks leaves it unheld: no sweep can take it there
// either.
bool lock_new_temp_dir(const HeldFile& hold) {
  struct stat st {};
  if (hold.fd() < 0 || ::fstat(hold.fd(), &st) != 0 || st.st_uid != ::geteuid()) return false;
  if (::flock(hold.fd(), LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) return false;
  return ::fstat(hold.fd(), &st) == 0 && st.st_nlink != 0;
}

// Gives the directory `made` of the directory open as `dir_fd` the name
// `name`, never in place of anything already there.
std::error_code name_made_dir(int dir_fd, const std::string& made, const std::string& name) {
  if (::renameat2(dir_fd, made.c_str(), dir_fd, name.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without RENAME_NOREPLACE: a directory replaces only an
  // empty one, and no other maker has this random name.
  return ::renameat(dir_fd, made.c_str(), dir_fd, name.c_str()) == 0 ? std::error_code() : last_error();
}

// A held directory's name while its maker makes it, and what that name says.
struct MadeAside {
  std::string_view name;  // the name it is to get
  long pid = 0;           // its maker's
};

std::string making_name(std::string_view name, long pid) {
  return std::string(name) + std::string(kMakingMark) + std::to_string(pid);
}

std::optional<MadeAside> parse_making_name(std::string_view entry) {
  const std::size_t mark = entry.rfind(kMakingMark);
  if (mark == std::string_view::npos || mark == 0) return std::nullopt;
  const std::string_view digits = entry.substr(mark + kMakingMark.size());
  long pid = 0;
  const auto parsed = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || digits[0] < '1' || digits[0] > '9' || parsed.ec != std::errc() ||
      parsed.ptr != digits.data() + digits.size()) {
    return std::nullopt;
  }
  return MadeAside{entry.substr(0, mark), pid};
}

// Gives the directory open as `fd` (opened for its path alone or not) its
// owner's read, write and search bits back when this user owns it and it
// lacks one; another user's directory is left as it is.
std::expected<void, std::error_code> restore_owner_bits(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (!S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  if (st.st_uid != ::geteuid() || (st.st_mode & S_IRWXU) == S_IRWXU) return {};
  const mode_t mode = (st.st_mode & 07777) | S_IRWXU;
  if (::fchmod(fd, mode) == 0) return {};
  if (errno != EBADF) return std::unexpected(last_error());
  // A descriptor for the path alone takes no fchmod; its entry in
  // /proc/self/fd leads to the very directory it holds, never elsewhere.
  const std::string self = "/proc/self/fd/" + std::to_string(fd);
  if (::chmod(self.c_str(), mode) != 0) return std::unexpected(last_error());
  return {};
}

// The directory `name` of the directory open as `dir_fd`, never through a
// link, opened to be emptied: its owner's bits given back first when this
// user owns it, even one it could not list.
std::expected<OwnedFd, std::error_code> open_for_removal(int dir_fd, const std::string& name) {
  constexpr int kFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
  OwnedFd dir(::openat(dir_fd, name.c_str(), kFlags));
  if (!dir.valid()) {
    if (errno != EACCES) return std::unexpected(last_error());
    OwnedFd path(::openat(dir_fd, name.c_str(), O_PATH | kFlags));
    if (!path.valid()) return std::unexpected(last_error());
    if (auto restored = restore_owner_bits(path.get()); !restored) return std::unexpected(restored.error());
    dir.reset(::openat(path.get(), ".", kFlags));
    if (!dir.valid()) return std::unexpected(last_error());
  }
  if (auto restored = restore_owner_bits(dir.get()); !restored) return std::unexpected(restored.error());
  return dir;
}

// Removes everything beneath the directory open as `top`, whose owner's
// bits allow it, without ever following a link. Each directory is listed
// once, so the work is bounded by what is there; at most kRemovalDepth
// directories are open at once: a deeper one is first moved up into `top`
// under a fresh name and emptied from there, so no depth of tree runs out
// of descriptors. The first failure, once all else is removed.
std::expected<void, std::error_code> empty_directory(int top) {
  struct Level {
    DirectoryListing listing;
    std::string name;  // in the level above
  };
  std::error_code failure;
  auto fail = [&](std::error_code error) {
    if (!failure) failure = error;
  };
  std::vector<Level> levels;
  auto listing = DirectoryListing::open_at(top);
  if (!listing) return std::unexpected(listing.error());
  levels.push_back(Level{std::move(*listing), {}});
  std::vector<std::string> moved_up;  // in `top`, still to empty
  for (;;) {
    std::string name;
    bool directory = true;
    auto entry = levels.back().listing.next();
    if (entry && *entry) {
      name = (*entry)->name;
      directory = (*entry)->type == DirectoryEntryType::kDirectory;
    } else {
      if (!entry) fail(entry.error());
      if (levels.size() > 1) {
        const std::string emptied = std::move(levels.back().name);
        levels.pop_back();
        if (::unlinkat(levels.back().listing.fd(), emptied.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
          fail(last_error());
        }
        continue;
      }
      if (moved_up.empty()) break;
      name = std::move(moved_up.back());
      moved_up.pop_back();
    }
    const int at = levels.back().listing.fd();
    if (!directory) {
      if (::unlinkat(at, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      if (errno != EISDIR) {
        fail(last_error());
        continue;
      }
    }
    // An empty directory goes at once, another once emptied.
    if (::unlinkat(at, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) continue;
    if (errno != ENOTEMPTY && errno != EEXIST) {
      fail(last_error());
      continue;
    }
    auto dir = open_for_removal(at, name);
    if (!dir) {
      fail(dir.error());
      continue;
    }
    if (levels.size() > kRemovalDepth) {
      // Its own write bit, given back, lets it move to another parent.
      std::string fresh = ".removing-" + random_hex(8);
      if (::renameat(at, name.c_str(), top, fresh.c_str()) == 0) {
        moved_up.push_back(std::move(fresh));
      } else {
        fail(last_error());
      }
      continue;
    }
    auto below = DirectoryListing::open_at(dir->get());
    if (!below) {
      fail(below.error());
      continue;
    }
    levels.push_back(Level{std::move(*below), std::move(name)});
  }
  if (failure) return std::unexpected(failure);
  return {};
}

// Removes the directory `name` of the directory open as `dir_fd` when no
// holder has its lock, holding the lock while it removes it, so that a
// maker that locks it only then sees it gone. One its command left
// unreadable gets its owner's bits back first, or it could not be locked.
void remove_released_dir(int dir_fd, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return;
  if (st.st_uid == ::geteuid() && (st.st_mode & S_IRUSR) == 0) {
    OwnedFd path(::openat(dir_fd, name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (path.valid()) (void)restore_owner_bits(path.get());
  }
  auto hold = take_released_file(dir_fd, name, S_IFDIR);
  if (!hold || !restore_owner_bits(hold->fd()) || !empty_directory(hold->fd())) return;
  (void)::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR);
}

// The directory `above` levels over the one `reached` leads to, named as
// it was reached where its real path cannot be read (no /proc): `reached`
// less a last name for each level while that name is a directory's and no
// link's, so that the shorter path leads where ".." did, then ".." for each
// level left. Read for a message alone: what it names may have changed.
std::filesystem::path name_above(const std::filesystem::path& reached, int above) {
  std::filesystem::path name = reached.empty() ? std::filesystem::path(".") : reached;
  if (!name.has_filename() && name.has_relative_path()) name = name.parent_path();
  bool climbing = true;
  for (int level = 0; level < above; ++level) {
    struct stat st {};
    climbing = climbing && name.has_relative_path() && name.filename() != "." && name.filename() != ".." &&
               // path access: a name for a message, of a directory that was opened by it
               ::lstat(name.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
    if (climbing && name.has_parent_path()) {
      name = name.parent_path();
    } else {
      climbing = false;
      name /= "..";
    }
  }
  return name;
}

}  // namespace

std::string random_bytes(std::size_t bytes) {
  std::string raw(bytes, '\0');
  std::size_t filled = 0;
  while (filled < bytes) {
    ssize_t n = getrandom(raw.data() + filled, bytes - filled, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail on a kernel that has it once the pool is ready;
      // reading the device keeps the bytes unpredictable if it ever does.
      int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
      if (fd < 0) std::abort();
      ssize_t m = ::read(fd, raw.data() + filled, bytes - filled);
      ::close(fd);
      if (m <= 0) std::abort();
      n = m;
    }
    filled += static_cast<std::size_t>(n);
  }
  return raw;
}

std::string random_hex(std::size_t bytes) { return hex_lower(random_bytes(bytes)); }

std::filesystem::path system_temp_dir(const Environment& process_env) {
  auto dir = process_env.get("TMPDIR");
  if (dir && !dir->empty()) return std::string(*dir);
  return kSharedTempDir;
}

std::optional<std::string> why_open_to_others(const struct stat& st, bool sticky) {
  if (!counts_as_root(st.st_uid) && st.st_uid != ::geteuid()) return "owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) == 0 || (sticky && (st.st_mode & S_ISVTX))) return std::nullopt;
  if (st.st_mode & S_IWOTH) return std::string("writable by others");
  if (is_this_users_private_group(st.st_gid)) return std::nullopt;
  return "writable by group " + std::to_string(st.st_gid);
}

std::string OpenToOthers::text() const { return path_text(directory) + " is " + why; }

std::optional<OpenToOthers> where_open_to_others(int fd, const std::filesystem::path& reached, bool sticky_self) {
  // Where the directory open as `at`, `above` levels over `fd`, lies, for
  // telling it.
  const auto at_fault = [&reached](int at, int above, std::string why) {
    auto real = descriptor_path(at);
    return OpenToOthers{real ? *real : name_above(reached, above), std::move(why)};
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return at_fault(fd, 0, "a directory that cannot be looked at");
  if (!S_ISDIR(st.st_mode)) return at_fault(fd, 0, "not a directory");
  if (auto why = why_open_to_others(st, sticky_self)) return at_fault(fd, 0, std::move(*why));
  OwnedFd current(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (!current.valid()) return at_fault(fd, 0, "a directory that cannot be looked at");
  for (int depth = 0; depth < kMaxDepthAbove; ++depth) {
    // Reached for its path alone: a directory above that this user may
    // search but not list still counts for what it is.
    OwnedFd parent(::openat(current.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat above {};
    if (!parent.valid() || ::fstat(parent.get(), &above) != 0)
      return at_fault(current.get(), depth, "below a directory that cannot be reached");
    if (above.st_dev == st.st_dev && above.st_ino == st.st_ino) return std::nullopt;
    if (!S_ISDIR(above.st_mode)) return at_fault(parent.get(), depth + 1, "not a directory");
    if (auto why = why_open_to_others(above, true)) return at_fault(parent.get(), depth + 1, std::move(*why));
    st = above;
    current = std::move(parent);
  }
  return at_fault(current.get(), kMaxDepthAbove, "below a directory that cannot be reached");
}

std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(const std::filesystem::path& parent,
                                                                              std::string_view prefix) {
  auto dir = open_temp_parent(parent);
  if (!dir) return std::unexpected(dir.error().error);
  auto made = make_temp_dir(
      dir->get(), prefix, kPrivateTempDirDigits, [](const std::string& name) { return name; },
      [](const std::string&, const std::string&) { return std::error_code(); });
  if (!made) return std::unexpected(made.error());
  return parent / *made;
}

namespace detail {

std::expected<OwnTempParent, StoreDirectoryError> open_own_temp_parent(const std::filesystem::path& wanted) {
  const std::filesystem::path at = wanted.empty() ? std::filesystem::path(".") : wanted;
  const std::filesystem::path shared(kSharedTempDir);
  std::vector<std::filesystem::path> candidates = {at};
  if ((at / "").lexically_normal() != (shared / "").lexically_normal()) candidates.push_back(shared);
  StoreDirectoryError refused{StoreDirectoryError::Kind::kOpenToOthers, at,
                              std::make_error_code(std::errc::permission_denied)};
  const auto cannot_open = [](const std::filesystem::path& path, const std::error_code& error) {
    return fmt::format("{} cannot be opened: {}", path_text(path), error.message());
  };
  for (const std::filesystem::path& candidate : candidates) {
    auto opened = open_temp_parent(candidate);
    if (!opened) {
      const StoreDirectoryError& failed = opened.error();
      refused.reasons.push_back(failed.kind == StoreDirectoryError::Kind::kIo ? cannot_open(failed.path, failed.error)
                                                                              : failed.message());
      continue;
    }
    if (auto open = where_open_to_others(opened->get(), candidate, true)) {
      refused.reasons.push_back(open->text());
      continue;
    }
    auto real = descriptor_path(opened->get());
    if (!real) {
      refused.reasons.push_back(cannot_open(candidate, std::error_code(real.error(), std::generic_category())));
      continue;
    }
    return OwnTempParent{std::move(*real), std::move(*opened)};
  }
  return std::unexpected(std::move(refused));
}

std::expected<HeldTempDir, StoreDirectoryError> create_held_temp_dir(const OwnTempParent& parent,
                                                                     std::string_view prefix) {
  OwnedFd dir(::fcntl(parent.fd.get(), F_DUPFD_CLOEXEC, 0));
  if (!dir.valid()) return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kIo, parent.path, last_error()});
  const long pid = ::getpid();
  HeldFile hold;
  auto made = make_temp_dir(
      dir.get(), prefix, kHeldTemporarySuffixDigits, [pid](const std::string& name) { return making_name(name, pid); },
      [&](const std::string& name, const std::string& made_as) {
        hold = HeldFile(::openat(dir.get(), made_as.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        // One lost to a sweep is the sweep's to remove; removing it here too
        // (empty as it is) takes nothing from it.
        const std::error_code lost = std::make_error_code(std::errc::no_such_file_or_directory);
        const std::error_code failed = hold.fd() < 0              ? last_error()
                                       : !lock_new_temp_dir(hold) ? lost
                                                                  : name_made_dir(dir.get(), made_as, name);
        if (failed) (void)::unlinkat(dir.get(), made_as.c_str(), AT_REMOVEDIR);
        return failed;
      });
  if (!made) return std::unexpected(StoreDirectoryError{StoreDirectoryError::Kind::kIo, parent.path, made.error()});
  return HeldTempDir{parent.path / *made, std::move(hold), std::move(dir), *made};
}

void remove_left_temp_dirs(const OwnTempParent& parent, const TempDirMakerOf& maker_of) {
  auto listing = DirectoryListing::open_at(parent.fd.get());
  if (!listing) return;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    const std::string name((*entry)->name);
    if (const std::optional<MadeAside> aside = parse_making_name(name)) {
      // Not yet locked, maybe: taken only once its maker is gone too.
      const std::optional<TempDirMaker> maker = maker_of(aside->name);
      if (maker && maker->held && left_by_gone_writer(listing->fd(), name, aside->pid, S_IFDIR)) {
        remove_released_dir(listing->fd(), name);
      }
      continue;
    }
    const std::optional<TempDirMaker> maker = maker_of(name);
    if (!maker) continue;
    if (maker->held) {
      remove_released_dir(listing->fd(), name);
    } else if (left_by_gone_writer(listing->fd(), name, maker->pid, S_IFDIR)) {
      (void)remove_tree_at(listing->fd(), name);
    }
  }
}

}  // namespace detail

std::optional<TempDirMaker> held_temp_dir_maker(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return std::nullopt;
  const std::string_view random = name.substr(prefix.size());
  const bool hex = std::all_of(random.begin(), random.end(),
                               [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  if (random.size() != kHeldTemporarySuffixDigits || !hex) return std::nullopt;
  return TempDirMaker{};
}

std::expected<HeldTempDir, StoreDirectoryError> make_own_temp_dir(const std::filesystem::path& wanted,
                                                                   std::string_view prefix,
                                                                   const TempDirMakerOf& maker_of) {
  auto parent = detail::open_own_temp_parent(wanted);
  if (!parent) return std::unexpected(std::move(parent.error()));
  detail::remove_left_temp_dirs(*parent, maker_of);
  return detail::create_held_temp_dir(*parent, prefix);
}

std::expected<void, std::error_code> remove_held_temp_dir(HeldTempDir& dir) {
  std::error_code failure;
  if (dir.fd() >= 0) {
    auto emptied = restore_owner_bits(dir.fd());
    if (emptied) emptied = empty_directory(dir.fd());
    if (!emptied) failure = emptied.error();
    struct stat held {};
    if (dir.parent.valid() && ::fstat(dir.fd(), &held) == 0 && held.st_nlink != 0) {
      // Its entry: under its name, or another it was renamed to in the same
      // directory; never whatever else stands at its name now.
      auto is_held = [&](const std::string& name) {
        struct stat st {};
        return ::fstatat(dir.parent.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode) &&
               st.st_dev == held.st_dev && st.st_ino == held.st_ino;
      };
      std::optional<std::string> entry;
      if (is_held(dir.name)) {
        entry = dir.name;
      } else if (auto listing = DirectoryListing::open_at(dir.parent.get())) {
        for (;;) {
          auto next = listing->next();
          if (!next || !*next) break;
          if (std::string name((*next)->name); is_held(name)) {
            entry = std::move(name);
            break;
          }
        }
      }
      if (entry && ::unlinkat(dir.parent.get(), entry->c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT && !failure) {
        failure = last_error();
      }
    }
  }
  dir.parent.reset();
  dir.hold = HeldFile();
  if (failure) return std::unexpected(failure);
  return {};
}

std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path, std::string_view content) {
  return create_new_file(path, content, 0600);
}

std::expected<void, std::error_code> create_private_file_at(int dir_fd, const std::string& name,
                                                            std::string_view content) {
  OwnedFd file(::openat(dir_fd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file.valid()) return std::unexpected(last_error());
  for (std::size_t at = 0; at < content.size();) {
    const ssize_t n = ::write(file.get(), content.data() + at, content.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const std::error_code error = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
      (void)::unlinkat(dir_fd, name.c_str(), 0);
      return std::unexpected(error);
    }
    at += static_cast<std::size_t>(n);
  }
  return {};
}

std::expected<void, std::error_code> remove_tree_at(int dir_fd, const std::string& name) {
  if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return {};
  if (errno != EISDIR) return std::unexpected(last_error());
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) return {};
  if (errno != ENOTEMPTY && errno != EEXIST) return std::unexpected(last_error());
  auto dir = open_for_removal(dir_fd, name);
  if (!dir) return std::unexpected(dir.error());
  auto emptied = empty_directory(dir->get());
  if (!emptied) return emptied;
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> remove_path_tree(const std::filesystem::path& path) {
  const std::filesystem::path target = path.has_filename() ? path : path.parent_path();
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == "..") {
    return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  }
  const std::filesystem::path parent = target.parent_path();
  OwnedFd dir(::open(parent.empty() ? "." : parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir.valid()) return std::unexpected(last_error());
  return remove_tree_at(dir.get(), name);
}

}  // namespace zelk::base
