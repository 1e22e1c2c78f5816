#include "zelk/effects/local_effect_state_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/effect_state_document.h"
#include "zelk/receipt/store.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kDefaultFileName = receipt::kStoreEffectStateFileName;
// The state file grows with every sealed payment; a file beyond this is
// refused rather than read into memory.
constexpr size_t kMaxStateFileBytes = size_t{256} << 20;

// The state file's directory (empty: the current directory) and its final
// name; nothing for a path without a parent (empty, or the root).
struct StatePathParts {
  fs::path directory;
  std::string file_name;
};

std::optional<StatePathParts> split_state_path(const fs::path& path) {
  std::string_view text = path.native();
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  const size_t slash = text.rfind('/');
  if (slash == std::string_view::npos) return StatePathParts{fs::path(), std::string(text)};
  std::string_view directory = text.substr(0, slash);
  while (!directory.empty() && directory.back() == '/') directory.remove_suffix(1);
  return StatePathParts{directory.empty() ? fs::path("/") : fs::path(std::string(directory)),
                        std::string(text.substr(slash + 1))};
}

EffectStateResult<StatePathParts> state_path_parts(const fs::path& path) {
  auto parts = split_state_path(path);
  if (!parts) return std::unexpected(EffectStateError::no_parent_directory(path.string()));
  return *parts;
}

EffectStateResult<void> create_state_directory(const fs::path& directory) {
  if (auto made = base::create_directories_for_ancestor_owner(directory, 0700); !made) {
    return std::unexpected(EffectStateError::create_directory_failed(directory.string(), base::os_error_text(made.error())));
  }
  return {};
}

fs::path lock_file_path(const StatePathParts& parts) {
  const std::string& name = base::is_valid_utf8(parts.file_name) ? parts.file_name : std::string(kDefaultFileName);
  return parts.directory / fmt::format(".{}.lock", name);
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the lock file at `lock_path` is still the file open as `fd`.
bool still_in_place(int fd, const fs::path& lock_path) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::lstat(lock_path.c_str(), &named) == 0 && same_file(open_file, named);
}

bool older_than(const struct stat& st, std::chrono::milliseconds age) {
  timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const auto modified = std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
  const auto current = std::chrono::seconds(now.tv_sec) + std::chrono::nanoseconds(now.tv_nsec);
  return current - modified >= age;
}

enum class Probe { kGone, kHeld, kTakenOver };

// Looks at a lock file that exists. A live holder keeps its flock, so
// getting the flock means the holder is gone: a lock carrying a pid was left
// by a holder that died, and so was an empty one older than the wait (its
// holder died between creating it and writing its pid). Such a lock is
// removed, while the flock is held, so no other waiter can remove a newer one.
EffectStateResult<Probe> probe_lock(const fs::path& state_path, const fs::path& lock_path) {
  const int fd = ::open(lock_path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Probe::kGone;
    return std::unexpected(EffectStateError::lock_failed(state_path.string(), base::os_error_text(errno)));
  }
  Probe probe = Probe::kHeld;
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!still_in_place(fd, lock_path)) {
      probe = Probe::kGone;
    } else if (st.st_size > 0 || older_than(st, kEffectStateLockTimeout)) {
      ::unlink(lock_path.c_str());
      probe = Probe::kTakenOver;
    }
  }
  ::close(fd);
  return probe;
}

}  // namespace

std::optional<fs::path> resolve_effect_state_path(const base::Environment& environment, const fs::path& base_dir) {
  auto configured = [&](std::string_view name) -> std::optional<fs::path> {
    auto value = environment.get(name);
    if (!value || base::trim_unicode(*value).empty()) return std::nullopt;
    if (value->starts_with('/')) return fs::path(std::string(*value));
    return base_dir / std::string(*value);
  };
  if (auto path = configured("ZELK_EFFECT_STATE_PATH")) return path;
  if (auto directory = configured("ZELK_RECEIPT_DIR")) return *directory / std::string(kDefaultFileName);
  return std::nullopt;
}

EffectStateResult<EffectStateDocument> load_effect_state_document(const fs::path& path) {
  auto bytes = base::read_regular_file(path, kMaxStateFileBytes);
  if (!bytes) {
    if (bytes.error() == std::errc::no_such_file_or_directory) return EffectStateDocument{};
    return std::unexpected(EffectStateError::read_failed(path.string(), base::os_error_text(bytes.error())));
  }
  auto document = read_effect_state_document(*bytes);
  if (!document) return std::unexpected(EffectStateError::parse_failed(path.string(), document.error().to_string()));
  if (document->schema_version != kEffectStateSchemaVersion) {
    return std::unexpected(EffectStateError::unsupported_schema_version(path.string(), document->schema_version));
  }
  return std::move(*document);
}

EffectStateLock::EffectStateLock(EffectStateLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)), fd_(std::exchange(other.fd_, -1)) {}

EffectStateLock::~EffectStateLock() {
  if (fd_ < 0) return;
  if (still_in_place(fd_, lock_path_)) ::unlink(lock_path_.c_str());
  ::close(fd_);
}

// The lock file made whole before it has a name: an unnamed file, locked and
// holding this process's pid, then linked to `lock_path`, which fails with
// EEXIST while another lock is there. So no waiter ever finds the file empty
// or unlocked behind a live holder, and a holder killed at any point leaves
// either nothing or a lock that is plainly its own. -1 with EEXIST when the
// name is taken, with EOPNOTSUPP (or the like) where unnamed files or
// /proc cannot be had, so that the caller creates the name directly. The
// file is `owner`'s before it has a name, when there is one.
int link_whole_lock_file(const fs::path& directory, const fs::path& lock_path,
                         const std::optional<base::FileOwner>& owner) {
  const int fd = ::open(directory.empty() ? "." : directory.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::flock(fd, LOCK_EX) != 0 || !base::write_all(fd, fmt::format("{}\n", static_cast<long>(::getpid()))) ||
      !base::give_made_file_to(fd, owner) ||
      ::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, lock_path.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
}

EffectStateResult<EffectStateLock> lock_effect_state_file(const fs::path& path) {
  auto parts = state_path_parts(path);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (auto made = create_state_directory(parts->directory); !made) return std::unexpected(std::move(made.error()));
  const fs::path lock_path = lock_file_path(*parts);
  // Beside the receipts of another user's store, the files made there are
  // that user's, as the store's own are.
  const std::optional<base::FileOwner> owner = base::owner_to_give_files_to(parts->directory);
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    const int whole = link_whole_lock_file(parts->directory, lock_path, owner);
    if (whole >= 0) return EffectStateLock(lock_path, whole);
    const int fd = errno == EEXIST ? -1
                                   : ::open(lock_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A waiter may be looking at the new, still empty file; it lets go at once.
      int locked = 0;
      do {
        locked = ::flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        const int error = errno;
        ::unlink(lock_path.c_str());
        ::close(fd);
        return std::unexpected(EffectStateError::lock_failed(path.string(), base::os_error_text(error)));
      }
      // Only a holder that stalled past the wait can find its file taken over.
      if (still_in_place(fd, lock_path)) {
        (void)base::write_all(fd, fmt::format("{}\n", static_cast<long>(::getpid())));
        (void)base::give_made_file_to(fd, owner);
        return EffectStateLock(lock_path, fd);
      }
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) {
      return std::unexpected(EffectStateError::lock_failed(path.string(), base::os_error_text(errno)));
    }
    auto probe = probe_lock(path, lock_path);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (*probe != Probe::kHeld) continue;
    if (std::chrono::steady_clock::now() - started >= kEffectStateLockTimeout) {
      return std::unexpected(
          EffectStateError::lock_failed(path.string(), fmt::format("timed out waiting for lock {}", lock_path.string())));
    }
    std::this_thread::sleep_for(kEffectStateLockPoll);
  }
}

EffectStateResult<void> save_effect_state_document(const fs::path& path, const EffectStateDocument& document) {
  auto parts = state_path_parts(path);
  if (!parts) return std::unexpected(std::move(parts.error()));
  if (auto made = create_state_directory(parts->directory); !made) return made;
  base::remove_dead_writer_temp_files(parts->directory, parts->file_name);
  auto text = write_effect_state_document(document);
  if (!text) return std::unexpected(EffectStateError::serialize_failed(path.string(), text.error()));
  auto written = base::write_file_atomically(parts->directory, parts->file_name, *text, base::WriteSync::kDurable,
                                             base::TargetMode::kPrivate,
                                             base::owner_to_give_files_to(parts->directory));
  if (!written) {
    return std::unexpected(EffectStateError::write_failed(path.string(), base::os_error_text(written.error().error)));
  }
  return {};
}

EffectStateResult<void> LocalEffectStateStore::update_family_state(std::string_view family,
                                                                   const FamilyStateChange& change) {
  auto lock = lock_effect_state_file(path_);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto fresh = load_effect_state_document(path_);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  EffectFamilyState& state = fresh->families[std::string(family)];
  if (auto changed = change(state); !changed) return changed;
  if (auto saved = save_effect_state_document(path_, *fresh); !saved) return saved;
  document_ = std::move(*fresh);
  return {};
}

const EffectFamilyState* LocalEffectStateStore::cached_family_state(std::string_view family) const {
  auto it = document_.families.find(std::string(family));
  return it == document_.families.end() ? nullptr : &it->second;
}

}  // namespace zelk::effects
