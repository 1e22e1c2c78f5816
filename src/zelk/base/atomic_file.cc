#include "zelk/base/atomic_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdint>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/directory_listing.h"
#include "zelk/base/file_owners.h"
#include "zelk/base/file_io.h"
#include "zelk/base/stop_gate.h"
#include "zelk/base/temp_files.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;

using Fd = OwnedFd;

int full_sync(int fd) {
#ifdef F_FULLFSYNC
  if (::fcntl(fd, F_FULLFSYNC) == 0) return 0;
#endif
  return ::fsync(fd);
}

AtomicWriteError io_error(fs::path path, std::error_code ec,
                          AtomicWriteError::Step step = AtomicWriteError::Step::kWrite, fs::path temporary = {}) {
  return AtomicWriteError{AtomicWriteError::Kind::kIo, std::move(path), ec, step, std::move(temporary)};
}
AtomicWriteError conflict(fs::path path) { return AtomicWriteError{AtomicWriteError::Kind::kConflict, std::move(path), {}}; }

// The directory `directory` opened by its path (links followed), named
// `error_path` in a failure; what is written there stays this process's.
std::expected<StoreDirectory, AtomicWriteError> open_directory(const fs::path& directory, const fs::path& error_path) {
  Fd fd(::open(directory.empty() ? "." : directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) return std::unexpected(io_error(error_path, last_error()));
  return StoreDirectory(std::move(fd), directory, std::nullopt, ::geteuid());
}

enum class Placement { kReplace, kNoReplace };

// Puts `temp` in place of `name`. Without replacing, an existing target
// fails with EEXIST, decided by the file system in one step, so two creators
// racing for one name can never both win.
int place_file(int dir, const std::string& temp, const std::string& name, Placement placement) {
  if (placement == Placement::kReplace) return ::renameat(dir, temp.c_str(), dir, name.c_str());
  if (::renameat2(dir, temp.c_str(), dir, name.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  // File systems without RENAME_NOREPLACE: a hard link never replaces either.
  if (::linkat(dir, temp.c_str(), dir, name.c_str(), 0) != 0) return -1;
  ::unlinkat(dir, temp.c_str(), 0);
  return 0;
}

// The permission bits of the regular file `name`, or 600.
mode_t existing_mode(int dir, const std::string& name) {
  struct stat st {};
  if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) return st.st_mode & 07777;
  return 0600;
}

// The fill of a write in one piece.
AtomicFileFill whole(std::string_view bytes) {
  return [bytes](AtomicFileSink& out) { return out.write(bytes); };
}

// Locks a file just created; `swept` when a sweep took it in the moment
// before the lock (it then holds no name any more). A file system without
// locks leaves it unlocked: no sweep can take it there either.
std::optional<std::error_code> lock_new_file(int fd, bool& swept) {
  swept = false;
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) return last_error();
  swept = st.st_nlink == 0;
  return std::nullopt;
}

// The temporary file `temp` for the owner of `dir`, made unnamed, locked,
// given its bits and given away, and only then linked under its name: a kill
// at any moment leaves nothing, or a file that is the owner's. Nothing where
// the file system makes no unnamed files or this process cannot link one;
// the file is then made under its name and given away before its first
// byte.
Fd named_once_given(const StoreDirectory& dir, const std::string& temp, mode_t create_bits, mode_t bits) {
  Fd fd(::openat(dir.fd(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, create_bits));
  if (!fd.valid()) return Fd();
  int locked = 0;
  do {
    locked = ::flock(fd.get(), LOCK_EX);
  } while (locked != 0 && errno == EINTR);
  if (locked != 0 || (bits != create_bits && ::fchmod(fd.get(), bits) != 0) ||
      !give_made_file_to(fd.get(), dir.owner()))
    return Fd();
  if (::linkat(fd.get(), "", dir.fd(), temp.c_str(), AT_EMPTY_PATH) == 0) return fd;
  const std::string self = fmt::format("/proc/self/fd/{}", fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dir.fd(), temp.c_str(), AT_SYMLINK_FOLLOW) == 0) return fd;
  return Fd();
}

// The temporary file is created with `create_bits` (which the umask filters);
// `bits`, when they differ, then replace them exactly. It is locked from
// before its first byte until the returned hold is closed, past its rename,
// so a sweep never takes a file whose writer is at work.
std::expected<HeldFile, AtomicWriteError> write_through_temp_file(const StoreDirectory& dir, std::string_view file_name,
                                                                  std::string temp, const AtomicFileFill& fill,
                                                                  WriteSync sync, Placement placement,
                                                                  mode_t create_bits, mode_t bits) {
  using Step = AtomicWriteError::Step;
  const std::string name(file_name);
  const fs::path target = dir.path() / name;
  auto error = [&](std::error_code ec, Step step) {
    return std::unexpected(io_error(target, ec, step, dir.path() / temp));
  };
  auto fail = [&](std::error_code ec, Step step) -> std::expected<HeldFile, AtomicWriteError> {
    ::unlinkat(dir.fd(), temp.c_str(), 0);
    return error(ec, step);
  };

  // Every file of the system comes into place here: a stopping process
  // starts none, and one begun before finishes.
  pass_stop_gate();
  Fd fd = dir.owner() ? named_once_given(dir, temp, create_bits, bits) : Fd();
  for (int attempt = 0; !fd.valid(); ++attempt) {
    fd = Fd(::openat(dir.fd(), temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, create_bits));
    if (!fd.valid()) return error(last_error(), Step::kWrite);
    bool swept = false;
    if (auto failed = lock_new_file(fd.get(), swept)) return fail(*failed, Step::kWrite);
    if (swept) {
      if (attempt == 3) return error(std::make_error_code(std::errc::no_such_file_or_directory), Step::kWrite);
      fd.reset();
      temp = temporary_name(file_name);
      continue;
    }
    if (bits != create_bits && ::fchmod(fd.get(), bits) != 0) return fail(last_error(), Step::kWrite);
    // Given away before its first byte, so its owner never meets its
    // content as another user's.
    if (auto given = give_made_file_to(fd.get(), dir.owner()); !given) return fail(given.error(), Step::kWrite);
  }
  AtomicFileSink sink(fd.get());
  if (auto filled = fill(sink); !filled) return fail(filled.error(), Step::kWrite);
  if (sync == WriteSync::kDurable && full_sync(fd.get()) != 0) return fail(last_error(), Step::kWrite);
  // The lock lives on in a second descriptor of the file while the first is
  // closed, so that a failing close is still seen before the rename.
  HeldFile hold(::fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  if (hold.fd() < 0) return fail(last_error(), Step::kWrite);
  if (fd.close() != 0) return fail(last_error(), Step::kWrite);
  if (place_file(dir.fd(), temp, name, placement) != 0) return fail(last_error(), Step::kReplace);
  if (sync == WriteSync::kDurable && full_sync(dir.fd()) != 0) return error(last_error(), Step::kReplace);
  return hold;
}

// Reads an opened file whole when it is a regular file of at most
// `max_bytes`; EISDIR for a directory, EINVAL for other file types.
std::expected<std::string, std::error_code> read_opened_regular(int fd, size_t max_bytes) {
  if (fd < 0) return std::unexpected(last_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
  if (S_ISDIR(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::is_a_directory));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return std::unexpected(std::make_error_code(std::errc::file_too_large));
  // The file may grow between fstat and read.
  auto out = read_up_to(fd, max_bytes + 1);
  if (!out) return std::unexpected(out.error());
  if (out->size() > max_bytes) return std::unexpected(std::make_error_code(std::errc::file_too_large));
  return out;
}

// O_NONBLOCK keeps open() from waiting on a FIFO; the type check refuses it
// before any read.
std::expected<std::string, std::error_code> read_regular_at(int dir, const char* name, size_t max_bytes) {
  const Fd fd(::openat(dir, name, O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  return read_opened_regular(fd.get(), max_bytes);
}

// Identical content in a regular file at `name` is success; anything else,
// a link or another kind of file included, is a conflict and never opened.
std::expected<CreateOutcome, AtomicWriteError> compare_existing(const StoreDirectory& dir, const std::string& name,
                                                                std::string_view bytes) {
  const fs::path target = dir.path() / name;
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return std::unexpected(io_error(target, last_error()));
  if (!S_ISREG(st.st_mode)) return std::unexpected(conflict(target));
  auto existing = read_regular_at(dir.fd(), name.c_str(), bytes.size());
  if (!existing) {
    const std::error_code ec = existing.error();
    if (ec == std::errc::file_too_large || ec == std::errc::too_many_symbolic_link_levels ||
        ec == std::errc::invalid_argument || ec == std::errc::is_a_directory)
      return std::unexpected(conflict(target));
    return std::unexpected(io_error(target, ec));
  }
  if (*existing != bytes) return std::unexpected(conflict(target));
  return CreateOutcome::kIdenticalExists;
}

std::expected<CreateOutcome, AtomicWriteError> create_in(const StoreDirectory& dir, std::string_view file_name,
                                                         std::string_view bytes, WriteSync sync) {
  const std::string name(file_name);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return compare_existing(dir, name, bytes);
  if (errno != ENOENT) return std::unexpected(io_error(dir.path() / name, last_error()));
  auto written = write_through_temp_file(dir, file_name, temporary_name(file_name), whole(bytes), sync,
                                         Placement::kNoReplace, 0600, 0600);
  if (written) return CreateOutcome::kWritten;
  // Another writer created the name between the check and the rename.
  if (written.error().error == std::errc::file_exists) return compare_existing(dir, name, bytes);
  return std::unexpected(written.error());
}

}  // namespace

bool left_by_gone_writer(int dir_fd, const std::string& name, long pid, mode_t type) {
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  return (st.st_mode & S_IFMT) == type && st.st_uid == ::geteuid() && writer_is_gone(pid);
}

namespace {

// take_released_file_or_error of an entry of `owner`, or of anyone's.
std::expected<std::optional<HeldFile>, std::error_code> take_released(int dir_fd, const std::string& name, mode_t type,
                                                                      std::optional<uid_t> owner) {
  auto gone = [](int error) { return error == ENOENT || error == ELOOP; };
  struct stat named {};
  if (::fstatat(dir_fd, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0) {
    if (gone(errno)) return std::nullopt;
    return std::unexpected(last_error());
  }
  if ((named.st_mode & S_IFMT) != type || (owner && named.st_uid != *owner)) return std::nullopt;
  HeldFile hold(::openat(dir_fd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (hold.fd() < 0) {
    // Replaced by a link, or removed, since it was looked at.
    if (gone(errno)) return std::nullopt;
    return std::unexpected(last_error());
  }
  struct stat opened {};
  if (::fstat(hold.fd(), &opened) != 0) return std::unexpected(last_error());
  if (opened.st_ino != named.st_ino || opened.st_dev != named.st_dev) return std::nullopt;
  while (::flock(hold.fd(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) return std::unexpected(last_error());
  }
  // Taken over after the last holder removed it: nothing left to take.
  if (::fstat(hold.fd(), &opened) != 0) return std::unexpected(last_error());
  if (opened.st_nlink == 0) return std::nullopt;
  return hold;
}

}  // namespace

std::expected<std::optional<HeldFile>, std::error_code> take_released_file_or_error(int dir_fd,
                                                                                      const std::string& name,
                                                                                      mode_t type) {
  return take_released(dir_fd, name, type, ::geteuid());
}

std::optional<HeldFile> take_released_file(int dir_fd, const std::string& name, mode_t type) {
  auto taken = take_released_file_or_error(dir_fd, name, type);
  if (!taken) return std::nullopt;
  return std::move(*taken);
}

bool remove_if_left_by_gone_writer(int dir_fd, std::string_view name, const TemporaryTargetFilter& wanted) {
  auto temporary = parse_temporary_file_name(name);
  if (!temporary || !wanted(temporary->target)) return false;
  const std::string file(name);
  struct stat st {};
  if (::fstatat(dir_fd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
  const bool mine = temporary->pid == static_cast<long>(::getpid());
  // A directory made aside (named as held files are) is empty until its
  // rename, which its maker tries again should a sweep take it first; only
  // an empty one is removed.
  if (S_ISDIR(st.st_mode))
    return temporary->held && !mine && writer_is_gone(temporary->pid) &&
           ::unlinkat(dir_fd, file.c_str(), AT_REMOVEDIR) == 0;
  if (!S_ISREG(st.st_mode)) return false;
  if (temporary->held) {
    // Whoever owns it (a file root gave this directory's owner, say), a free
    // lock says its writer is gone. Removed while held, so its writer, should
    // it lock it only now, sees it gone.
    auto hold = take_released(dir_fd, file, S_IFREG, std::nullopt);
    if (hold) return *hold && ::unlinkat(dir_fd, file.c_str(), 0) == 0;
  } else if (st.st_uid == ::geteuid()) {
    return !mine && writer_is_gone(temporary->pid) && ::unlinkat(dir_fd, file.c_str(), 0) == 0;
  }
  // Root's, in this user's own directory, which this user may not open: a
  // root writer killed before it gave the file away. Judged by its pid.
  struct stat dir {};
  return counts_as_root(st.st_uid) && st.st_uid != ::geteuid() && ::fstat(dir_fd, &dir) == 0 &&
         dir.st_uid == ::geteuid() && !mine &&
         writer_is_gone(temporary->pid) && ::unlinkat(dir_fd, file.c_str(), 0) == 0;
}

void remove_dead_writer_temp_files_by_path(const fs::path& directory, const TemporaryTargetFilter& wanted) {
  if (auto dir = open_directory(directory, directory)) remove_dead_writer_temp_files(*dir, wanted);
}

void remove_dead_writer_temp_files(const StoreDirectory& directory, const TemporaryTargetFilter& wanted) {
  remove_dead_writer_temp_files_at(directory.fd(), wanted);
}

void remove_dead_writer_temp_files_at(int dir_fd, const TemporaryTargetFilter& wanted) {
  auto listing = DirectoryListing::open_at(dir_fd);
  if (!listing) return;
  for (;;) {
    auto entry = listing->next();
    if (!entry || !*entry) break;
    remove_if_left_by_gone_writer(listing->fd(), (*entry)->name, wanted);
  }
}

void remove_dead_writer_temp_files_by_path(const fs::path& directory, std::string_view file_name) {
  remove_dead_writer_temp_files_by_path(directory,
                                        [file_name](std::string_view target) { return target == file_name; });
}

void remove_dead_writer_temp_files(const StoreDirectory& directory, std::string_view file_name) {
  remove_dead_writer_temp_files_at(directory.fd(), file_name);
}

void remove_dead_writer_temp_files_at(int dir_fd, std::string_view file_name) {
  remove_dead_writer_temp_files_at(dir_fd, [file_name](std::string_view target) { return target == file_name; });
}

std::expected<void, std::error_code> remove_file_durably_at(int dir_fd, std::string_view name) {
  const std::string file(name);
  if (::unlinkat(dir_fd, file.c_str(), 0) != 0) {
    if (errno == ENOENT) return {};
    return std::unexpected(last_error());
  }
  if (full_sync(dir_fd) != 0) return std::unexpected(last_error());
  return {};
}

std::string AtomicWriteError::message() const {
  if (kind == Kind::kConflict) return "file already exists with different content";
  if (kind == Kind::kLink) return symbolic_link_refusal(path);
  return error.message();
}

AtomicWriteError AtomicWriteError::from(StoreDirectoryError error) {
  if (error.kind == StoreDirectoryError::Kind::kLink)
    return AtomicWriteError{Kind::kLink, std::move(error.path),
                            std::make_error_code(std::errc::too_many_symbolic_link_levels)};
  return io_error(std::move(error.path), error.error);
}

std::expected<void, std::error_code> AtomicFileSink::write(std::string_view bytes) { return write_all(fd_, bytes); }

namespace {

std::expected<HeldFile, AtomicWriteError> write_in_pieces(const StoreDirectory& dir, std::string_view file_name,
                                                          const AtomicFileFill& fill, WriteSync sync,
                                                          TargetMode mode) {
  const std::string temp = temporary_name(file_name);
  switch (mode) {
    case TargetMode::kPrivate:
      break;
    case TargetMode::kKeepExisting:
      return write_through_temp_file(dir, file_name, temp, fill, sync, Placement::kReplace, 0600,
                                     existing_mode(dir.fd(), std::string(file_name)));
    case TargetMode::kShared:
      return write_through_temp_file(dir, file_name, temp, fill, sync, Placement::kReplace, 0666, 0666);
  }
  return write_through_temp_file(dir, file_name, temp, fill, sync, Placement::kReplace, 0600, 0600);
}

// The directory of a write by path; a failure to open it names the target.
std::expected<StoreDirectory, AtomicWriteError> open_target_directory(const fs::path& directory,
                                                                     std::string_view file_name) {
  auto dir = open_directory(directory, directory / std::string(file_name));
  if (!dir) {
    AtomicWriteError error = dir.error();
    error.temporary = directory / temporary_name(file_name);
    return std::unexpected(std::move(error));
  }
  return dir;
}

std::expected<void, AtomicWriteError> released(std::expected<HeldFile, AtomicWriteError> written) {
  if (!written) return std::unexpected(std::move(written.error()));
  return {};
}

}  // namespace

std::expected<void, AtomicWriteError> write_file_atomically_by_path(const fs::path& directory,
                                                                    std::string_view file_name, std::string_view bytes,
                                                                    WriteSync sync, TargetMode mode) {
  return write_file_atomically_in_pieces_by_path(directory, file_name, whole(bytes), sync, mode);
}

std::expected<void, AtomicWriteError> write_file_atomically(const StoreDirectory& directory,
                                                            std::string_view file_name, std::string_view bytes,
                                                            WriteSync sync, TargetMode mode) {
  return released(write_in_pieces(directory, file_name, whole(bytes), sync, mode));
}

std::expected<void, AtomicWriteError> write_file_atomically_in_pieces_by_path(const fs::path& directory,
                                                                              std::string_view file_name,
                                                                              const AtomicFileFill& fill,
                                                                              WriteSync sync, TargetMode mode) {
  auto dir = open_target_directory(directory, file_name);
  if (!dir) return std::unexpected(std::move(dir.error()));
  return released(write_in_pieces(*dir, file_name, fill, sync, mode));
}

std::expected<void, AtomicWriteError> write_file_atomically_in_pieces(const StoreDirectory& directory,
                                                                      std::string_view file_name,
                                                                      const AtomicFileFill& fill, WriteSync sync,
                                                                      TargetMode mode) {
  return released(write_in_pieces(directory, file_name, fill, sync, mode));
}

std::expected<HeldFile, AtomicWriteError> write_held_file_atomically(const StoreDirectory& directory,
                                                                     std::string_view file_name,
                                                                     std::string_view bytes, WriteSync sync) {
  return write_through_temp_file(directory, file_name, temporary_name(file_name), whole(bytes), sync,
                                 Placement::kReplace, 0600, 0600);
}

// A random part: no other writer, and nobody who plants files ahead of a
// writer, can guess the name. Its length says the writer holds the file's
// lock while it works (older writers used shorter ones and no lock); the pid
// is for those older readers.
std::string temporary_name(std::string_view target) {
  return temporary_file_name(target, static_cast<long>(::getpid()), random_hex(kHeldTemporarySuffixDigits / 2));
}

std::string temporary_file_name(std::string_view target, long pid, std::string_view suffix) {
  return fmt::format(".{}.tmp.{}-{}", target, pid, suffix);
}

bool writer_is_gone(long pid) {
  return pid >= 1 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<TemporaryFileName> parse_temporary_file_name(std::string_view name) {
  constexpr std::string_view kInfix = ".tmp.";
  if (!name.starts_with('.')) return std::nullopt;
  const size_t infix = name.rfind(kInfix);
  if (infix == std::string_view::npos || infix < 2) return std::nullopt;
  const std::string_view rest = name.substr(infix + kInfix.size());
  const size_t dash = rest.find('-');
  if (dash == std::string_view::npos) return std::nullopt;
  const std::string_view pid_text = rest.substr(0, dash), suffix = rest.substr(dash + 1);
  if (pid_text.empty() || pid_text.size() > 10 || pid_text.find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  if (suffix.empty() || suffix.size() > 32 || suffix.find_first_not_of("0123456789abcdef") != std::string_view::npos)
    return std::nullopt;
  long pid = 0;
  for (char c : pid_text) pid = pid * 10 + (c - '0');
  if (pid < 1) return std::nullopt;
  return TemporaryFileName{name.substr(1, infix - 1), pid, suffix.size() == kHeldTemporarySuffixDigits};
}

std::expected<CreateOutcome, AtomicWriteError> create_file_atomically_by_path(const fs::path& directory,
                                                                              std::string_view file_name,
                                                                              std::string_view bytes, WriteSync sync) {
  auto dir = open_directory(directory, directory / std::string(file_name));
  if (!dir) return std::unexpected(dir.error());
  return create_in(*dir, file_name, bytes, sync);
}

std::expected<CreateOutcome, AtomicWriteError> create_file_atomically(const StoreDirectory& directory,
                                                                      std::string_view file_name,
                                                                      std::string_view bytes, WriteSync sync) {
  return create_in(directory, file_name, bytes, sync);
}

namespace {

// The directory `relative` below the directory `root` (opened by its path,
// as given), made where missing, and what is made there kept this process's.
// A link on the way fails as a non-directory does, ENOTDIR at it.
std::expected<StoreDirectory, AtomicWriteError> open_directories_below(const fs::path& root, const fs::path& relative) {
  auto dir = open_directory(root, root);
  if (!dir) return std::unexpected(dir.error());
  auto below = dir->beneath(relative, StoreDirectory::Missing::kMake);
  if (below) return std::move(*below);
  StoreDirectoryError error = std::move(below.error());
  if (error.kind == StoreDirectoryError::Kind::kLink) error = {StoreDirectoryError::Kind::kIo, std::move(error.path),
                                                               std::make_error_code(std::errc::not_a_directory)};
  return std::unexpected(AtomicWriteError::from(std::move(error)));
}

// Whether the last piece of `relative` names a file: not empty, "." or "..".
bool names_a_file(const fs::path& relative) {
  return relative.has_filename() && relative.filename() != "." && relative.filename() != "..";
}

// The directory holding the last piece of `relative` (made as above) and that piece.
std::expected<std::pair<StoreDirectory, std::string>, AtomicWriteError> open_parent_below(const fs::path& root,
                                                                                      const fs::path& relative) {
  if (!names_a_file(relative))
    return std::unexpected(io_error(root / relative, std::make_error_code(std::errc::invalid_argument)));
  auto dir = open_directories_below(root, relative.parent_path());
  if (!dir) return std::unexpected(dir.error());
  return std::pair{std::move(*dir), relative.filename().string()};
}

}  // namespace

std::expected<CreateOutcome, AtomicWriteError> create_file_below(const fs::path& root, const fs::path& relative,
                                                                 std::string_view bytes, WriteSync sync) {
  auto parent = open_parent_below(root, relative);
  if (!parent) return std::unexpected(parent.error());
  return create_in(parent->first, parent->second, bytes, sync);
}

std::expected<void, AtomicWriteError> replace_regular_file(const StoreDirectory& dir, std::string_view file_name,
                                                           std::string_view bytes, WriteSync sync) {
  const std::string name(file_name);
  struct stat st {};
  if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    if (!S_ISREG(st.st_mode)) return std::unexpected(conflict(dir.path() / name));
  } else if (errno != ENOENT) {
    return std::unexpected(io_error(dir.path() / name, last_error()));
  }
  return released(write_through_temp_file(dir, name, temporary_name(name), whole(bytes), sync, Placement::kReplace,
                                          0600, existing_mode(dir.fd(), name)));
}

std::expected<void, AtomicWriteError> replace_file_below(const fs::path& root, const fs::path& relative,
                                                         std::string_view bytes, WriteSync sync) {
  auto parent = open_parent_below(root, relative);
  if (!parent) return std::unexpected(parent.error());
  return replace_regular_file(parent->first, parent->second, bytes, sync);
}

std::expected<void, AtomicWriteError> create_directories_below(const fs::path& root, const fs::path& relative) {
  if (relative.empty())
    return std::unexpected(io_error(root / relative, std::make_error_code(std::errc::invalid_argument)));
  auto dir = open_directories_below(root, relative);
  if (!dir) return std::unexpected(dir.error());
  return {};
}

std::expected<std::optional<std::string>, std::error_code> read_file_below(const StoreDirectory& root,
                                                                          const fs::path& relative,
                                                                          size_t max_bytes) {
  if (!names_a_file(relative)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  auto dir = root.beneath(relative.parent_path());
  if (!dir) {
    const StoreDirectoryError& error = dir.error();
    if (error.kind == StoreDirectoryError::Kind::kLink)
      return std::unexpected(std::make_error_code(std::errc::not_a_directory));
    if (error.error == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(error.error);
  }
  auto text = read_regular_at(dir->fd(), relative.filename().c_str(), max_bytes);
  if (!text) {
    if (text.error() == std::errc::no_such_file_or_directory) return std::nullopt;
    return std::unexpected(text.error());
  }
  return std::move(*text);
}

std::expected<std::optional<std::string>, std::error_code> read_file_below_by_path(const fs::path& root,
                                                                                  const fs::path& relative,
                                                                                  size_t max_bytes) {
  Fd fd(::open(root.empty() ? "." : root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ENOENT) return std::nullopt;
    return std::unexpected(last_error());
  }
  return read_file_below(StoreDirectory(std::move(fd), root, std::nullopt, ::geteuid()), relative, max_bytes);
}

std::expected<std::string, std::error_code> read_regular_file(const fs::path& path, size_t max_bytes) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  return read_opened_regular(fd.get(), max_bytes);
}

std::expected<std::string, std::error_code> read_regular_file_at(int dir_fd, const std::string& name,
                                                                size_t max_bytes) {
  return read_regular_at(dir_fd, name.c_str(), max_bytes);
}

std::expected<std::string, std::error_code> read_open_regular_file(int fd, size_t max_bytes) {
  return read_opened_regular(fd, max_bytes);
}

}  // namespace zelk::base
