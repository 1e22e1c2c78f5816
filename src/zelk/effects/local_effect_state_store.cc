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
#include "zelk/base/store_reading.h"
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

std::string lock_file_name(const std::string& file_name) {
  return fmt::format(".{}.lock", base::is_valid_utf8(file_name) ? file_name : std::string(kDefaultFileName));
}

bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

// True when the lock file `name` of the directory open as `dir_fd` is still
// the file open as `fd`.
bool still_in_place(int fd, int dir_fd, const std::string& name) {
  struct stat open_file {};
  struct stat named {};
  return ::fstat(fd, &open_file) == 0 && ::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_file(open_file, named);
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
EffectStateResult<Probe> probe_lock(const EffectStateDirectory& state, const std::string& lock_name) {
  const int dir_fd = state.directory.fd();
  const int fd = ::openat(dir_fd, lock_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Probe::kGone;
    return std::unexpected(EffectStateError::lock_failed(state.path.string(), base::os_error_text(errno)));
  }
  Probe probe = Probe::kHeld;
  struct stat st {};
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (!still_in_place(fd, dir_fd, lock_name)) {
      probe = Probe::kGone;
    } else if (st.st_size > 0 || older_than(st, kEffectStateLockTimeout)) {
      ::unlinkat(dir_fd, lock_name.c_str(), 0);
      probe = Probe::kTakenOver;
    }
  }
  ::close(fd);
  return probe;
}

// The lock file made whole before it has a name: an unnamed file, locked and
// holding this process's pid, then linked to `lock_name`, which fails with
// EEXIST while another lock is there. So no waiter ever finds the file empty
// or unlocked behind a live holder, and a holder killed at any point leaves
// either nothing or a lock that is plainly its own. -1 with EEXIST when the
// name is taken, with EOPNOTSUPP (or the like) where unnamed files or
// /proc cannot be had, so that the caller creates the name directly. The
// file is the directory's owner's before it has a name.
int link_whole_lock_file(const base::StoreDirectory& directory, const std::string& lock_name) {
  const int fd = ::openat(directory.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd < 0) return -1;
  const std::string self = fmt::format("/proc/self/fd/{}", fd);
  if (::flock(fd, LOCK_EX) != 0 || !base::write_all(fd, fmt::format("{}\n", static_cast<long>(::getpid()))) ||
      !base::give_made_file_to(fd, directory.owner()) ||
      // path access: names the unnamed lock file by its descriptor
      ::linkat(AT_FDCWD, self.c_str(), directory.fd(), lock_name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    const int error = errno;
    ::close(fd);
    errno = error;
    return -1;
  }
  return fd;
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
  auto parts = split_state_path(path);
  // A path without a parent names the root directory, which is no file.
  if (!parts) return std::unexpected(EffectStateError::read_failed(path.string(), base::os_error_text(EISDIR)));
  // Read where a write would go: the file below its directory, opened as it
  // stands now and never made for a read.
  auto directory = base::StoreDirectory::open(parts->directory);
  if (!directory) {
    if (directory.error() == std::errc::no_such_file_or_directory) return EffectStateDocument{};
    return std::unexpected(EffectStateError::read_failed(path.string(), directory.error().numbered_message()));
  }
  return load_effect_state_document(EffectStateDirectory{std::move(*directory), std::move(parts->file_name), path});
}

EffectStateResult<EffectStateDirectory> open_effect_state_directory(const fs::path& path) {
  auto parts = state_path_parts(path);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // Beside the receipts of another user's store, the files made there are
  // that user's, as the store's own are.
  auto directory = base::StoreDirectory::open_or_make(parts->directory, 0700);
  if (!directory) {
    return std::unexpected(
        EffectStateError::create_directory_failed(parts->directory.string(), directory.error().numbered_message()));
  }
  return EffectStateDirectory{std::move(*directory), std::move(parts->file_name), path};
}

EffectStateResult<EffectStateDocument> load_effect_state_document(const EffectStateDirectory& state) {
  const std::string path = state.path.string();
  auto bytes = base::read_store_directory_file(state.directory, state.file_name, kMaxStateFileBytes);
  if (!bytes) {
    const base::StoreDirectoryError& error = bytes.error();
    if (error.kind == base::StoreDirectoryError::Kind::kLink)
      return std::unexpected(EffectStateError::read_failed(path, base::symbolic_link_refusal(state.path)));
    if (error.error == std::errc::no_such_file_or_directory) return EffectStateDocument{};
    return std::unexpected(EffectStateError::read_failed(path, base::os_error_text(error.error)));
  }
  auto document = read_effect_state_document(*bytes);
  if (!document) return std::unexpected(EffectStateError::parse_failed(path, document.error().to_string()));
  if (document->schema_version != kEffectStateSchemaVersion) {
    return std::unexpected(EffectStateError::unsupported_schema_version(path, document->schema_version));
  }
  return std::move(*document);
}

EffectStateLock::EffectStateLock(EffectStateLock&& other) noexcept
    : lock_path_(std::move(other.lock_path_)),
      directory_(std::move(other.directory_)),
      name_(std::move(other.name_)),
      fd_(std::exchange(other.fd_, -1)) {}

EffectStateLock::~EffectStateLock() {
  if (fd_ < 0) return;
  if (still_in_place(fd_, directory_.get(), name_)) ::unlinkat(directory_.get(), name_.c_str(), 0);
  ::close(fd_);
}

EffectStateResult<EffectStateLock> lock_effect_state_file(const fs::path& path) {
  auto state = open_effect_state_directory(path);
  if (!state) return std::unexpected(std::move(state.error()));
  return lock_effect_state_file(*state);
}

EffectStateResult<EffectStateLock> lock_effect_state_file(const EffectStateDirectory& state) {
  const base::StoreDirectory& directory = state.directory;
  const int dir_fd = directory.fd();
  const std::string lock_name = lock_file_name(state.file_name);
  const fs::path lock_path = directory.path() / lock_name;
  auto holding = [&](int fd) -> EffectStateResult<EffectStateLock> {
    base::OwnedFd kept(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    if (!kept.valid()) {
      const int error = errno;
      ::unlinkat(dir_fd, lock_name.c_str(), 0);
      ::close(fd);
      return std::unexpected(EffectStateError::lock_failed(state.path.string(), base::os_error_text(error)));
    }
    return EffectStateLock(lock_path, std::move(kept), lock_name, fd);
  };
  const auto started = std::chrono::steady_clock::now();
  while (true) {
    const int whole = link_whole_lock_file(directory, lock_name);
    if (whole >= 0) return holding(whole);
    const int fd = errno == EEXIST ? -1
                                   : ::openat(dir_fd, lock_name.c_str(),
                                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // A waiter may be looking at the new, still empty file; it lets go at once.
      int locked = 0;
      do {
        locked = ::flock(fd, LOCK_EX);
      } while (locked != 0 && errno == EINTR);
      if (locked != 0) {
        const int error = errno;
        ::unlinkat(dir_fd, lock_name.c_str(), 0);
        ::close(fd);
        return std::unexpected(EffectStateError::lock_failed(state.path.string(), base::os_error_text(error)));
      }
      // Only a holder that stalled past the wait can find its file taken over.
      if (still_in_place(fd, dir_fd, lock_name)) {
        (void)base::write_all(fd, fmt::format("{}\n", static_cast<long>(::getpid())));
        (void)base::give_made_file_to(fd, directory.owner());
        return holding(fd);
      }
      ::close(fd);
      continue;
    }
    if (errno != EEXIST) {
      return std::unexpected(EffectStateError::lock_failed(state.path.string(), base::os_error_text(errno)));
    }
    auto probe = probe_lock(state, lock_name);
    if (!probe) return std::unexpected(std::move(probe.error()));
    if (*probe != Probe::kHeld) continue;
    if (std::chrono::steady_clock::now() - started >= kEffectStateLockTimeout) {
      return std::unexpected(EffectStateError::lock_failed(
          state.path.string(), fmt::format("timed out waiting for lock {}", lock_path.string())));
    }
    std::this_thread::sleep_for(kEffectStateLockPoll);
  }
}

EffectStateResult<void> save_effect_state_document(const fs::path& path, const EffectStateDocument& document) {
  auto state = open_effect_state_directory(path);
  if (!state) return std::unexpected(std::move(state.error()));
  return save_effect_state_document(*state, document);
}

EffectStateResult<void> save_effect_state_document(const EffectStateDirectory& state,
                                                   const EffectStateDocument& document) {
  base::remove_dead_writer_temp_files(state.directory, state.file_name);
  auto text = write_effect_state_document(document);
  if (!text) return std::unexpected(EffectStateError::serialize_failed(state.path.string(), text.error()));
  auto written = base::write_file_atomically(state.directory, state.file_name, *text, base::WriteSync::kDurable);
  if (!written) {
    return std::unexpected(
        EffectStateError::write_failed(state.path.string(), base::os_error_text(written.error().error)));
  }
  return {};
}

EffectStateResult<void> LocalEffectStateStore::update_family_state(std::string_view family,
                                                                   const FamilyStateChange& change) {
  // One directory for the whole change: the lock, the fresh read and the
  // save are all below the descriptor opened here.
  auto directory = open_effect_state_directory(path_);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto lock = lock_effect_state_file(*directory);
  if (!lock) return std::unexpected(std::move(lock.error()));
  auto fresh = load_effect_state_document(*directory);
  if (!fresh) return std::unexpected(std::move(fresh.error()));
  EffectFamilyState& state = fresh->families[std::string(family)];
  if (auto changed = change(state); !changed) return changed;
  if (auto saved = save_effect_state_document(*directory, *fresh); !saved) return saved;
  document_ = std::move(*fresh);
  return {};
}

const EffectFamilyState* LocalEffectStateStore::cached_family_state(std::string_view family) const {
  auto it = document_.families.find(std::string(family));
  return it == document_.families.end() ? nullptr : &it->second;
}

}  // namespace zelk::effects
