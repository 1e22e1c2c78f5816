// The one way files come into place: a complete temporary file in the
// target's directory, named by its writer's pid and random digits, renamed to
// the target, so readers see the old file or the whole new one and never a
// partial write. The variants that work below a root follow no link on the
// way, so nothing planted in a tree can redirect a write or a read; those
// given a StoreDirectory write below its one descriptor and give what they
// make to its owner. Those that open a directory by its path say so in
// their names (`_by_path`, `_below`, read_regular_file), so that a reader,
// and the check that keeps path access out of the code of stores, homes and
// state directories, tells them from those given a StoreDirectory.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelk/base/file_io.h"
#include "zelk/base/store_directory.h"

namespace zelk::base {

// An atomic write that failed. `path` is the target, or the directory on the
// way that could not be opened or created (never the temporary file);
// `error` the failing step's system error. kLink: `path` is a symbolic link
// met where a directory of a store was to be, or a file written through.
struct AtomicWriteError {
  enum class Kind { kIo, kConflict, kLink };
  // Where a kIo failure happened: making or filling the temporary file, or
  // putting it in place (the rename and the directory flush after it).
  enum class Step { kWrite, kReplace };
  Kind kind = Kind::kIo;
  std::filesystem::path path;
  std::error_code error;
  Step step = Step::kWrite;
  std::filesystem::path temporary;  // the temporary file, removed again by now

  // A directory that could not be reached, as the write's failure.
  static AtomicWriteError from(StoreDirectoryError error);
  // The system error text, for messages such as "receipt store is
  // unreadable: {}"; for a link, symbolic_link_refusal of its path.
  std::string message() const;
};

enum class WriteSync { kNone, kDurable };

// The permission bits a replacing write gives its file: 600; those of the
// file it replaces (600 when there is none); or 666 less the umask, the bits a
// plain create gives a file that others may read.
enum class TargetMode { kPrivate, kKeepExisting, kShared };

// Writes `bytes` to `directory`/`file_name` through
// ".<name>.tmp.<pid>-<random>", created exclusively. kDurable flushes the
// file before the rename and the directory after it. An existing target is
// replaced, a symbolic link by the file itself, never written through. On
// failure the temporary file is removed and the target is left as it was.
// The directory is opened by its path; the file stays this process's.
std::expected<void, AtomicWriteError> write_file_atomically_by_path(const std::filesystem::path& directory,
                                                                    std::string_view file_name, std::string_view bytes,
                                                                    WriteSync sync,
                                                                    TargetMode mode = TargetMode::kPrivate);
// The same in a store directory already open: a file for another owner is
// made unnamed and given away before it has even its temporary name (where
// the file system cannot, it is given away before its first byte), so a
// kill leaves nothing of this process's there.
std::expected<void, AtomicWriteError> write_file_atomically(const StoreDirectory& directory,
                                                            std::string_view file_name, std::string_view bytes,
                                                            WriteSync sync,
                                                            TargetMode mode = TargetMode::kPrivate);

// Where a write in pieces puts its bytes: the temporary file.
class AtomicFileSink {
 public:
  explicit AtomicFileSink(int fd) : fd_(fd) {}
  // Appends `bytes`, continuing after partial writes.
  std::expected<void, std::error_code> write(std::string_view bytes);

 private:
  int fd_;
};

// Writes the whole content into the sink; an error fails the write with it.
using AtomicFileFill = std::function<std::expected<void, std::error_code>(AtomicFileSink&)>;

// write_file_atomically for contents too large to assemble in memory first:
// `fill` writes them piece by piece into the temporary file. When `fill`
// fails, the temporary file is removed, the target is left as it was, and
// the write fails with the fill's error.
std::expected<void, AtomicWriteError> write_file_atomically_in_pieces_by_path(const std::filesystem::path& directory,
                                                                              std::string_view file_name,
                                                                              const AtomicFileFill& fill,
                                                                              WriteSync sync,
                                                                              TargetMode mode = TargetMode::kPrivate);
std::expected<void, AtomicWriteError> write_file_atomically_in_pieces(const StoreDirectory& directory,
                                                                      std::string_view file_name,
                                                                      const AtomicFileFill& fill, WriteSync sync,
                                                                      TargetMode mode = TargetMode::kPrivate);

// A name the writers here give their temporary files,
// ".<target>.tmp.<pid>-<suffix>" (the suffix lowercase hexadecimal, at most
// 32 digits), taken apart: who wrote it and for what target, so that the
// files of writers killed before their rename can be found. Nothing for any
// other name; the pid is at least 1.
struct TemporaryFileName {
  std::string_view target;
  long pid = 0;
  bool held = false;  // a suffix of kHeldTemporarySuffixDigits: its writer holds its lock
};
// The suffix length of the temporary files whose writers hold them locked
// (HeldFile) until they are in place; files with other suffixes, from
// writers before the lock, are judged by their pid.
inline constexpr size_t kHeldTemporarySuffixDigits = 32;
std::optional<TemporaryFileName> parse_temporary_file_name(std::string_view name);
// The temporary name for `target` of writer `pid` with `suffix`.
std::string temporary_file_name(std::string_view target, long pid, std::string_view suffix);
// A fresh temporary name for `target` of this process, with a random suffix
// of kHeldTemporarySuffixDigits: no one can guess it, and it says its maker
// holds it locked while it works.
std::string temporary_name(std::string_view target);
// Whether no process has `pid` (at least 1), so that what a writer of that pid
// left is left over. Another user's live process (EPERM) is not gone.
bool writer_is_gone(long pid);

// An open file its writer holds under an exclusive lock (flock) while it
// works on it. The kernel lets go of the lock when the last descriptor is
// closed, however its process ends, so a free lock says the writer is gone
// whatever became of its pid: a pid can be had again by another process (a
// reused one, or pid 1 of every pid namespace). Closing the hold lets go.
class HeldFile {
 public:
  HeldFile() = default;
  explicit HeldFile(int fd) : fd_(fd) {}
  int fd() const { return fd_.get(); }

 private:
  OwnedFd fd_;
};

// write_file_atomically (mode 600) into a store directory already open, of
// a file that stays held: locked from before its first byte, through its
// rename, until the hold is closed.
std::expected<HeldFile, AtomicWriteError> write_held_file_atomically(const StoreDirectory& directory,
                                                                     std::string_view file_name,
                                                                     std::string_view bytes, WriteSync sync);

// Takes the lock of the entry `name` (this user's, of file type `type`:
// S_IFREG or S_IFDIR; never a link) of the directory open as `dir_fd` when
// no holder has it: its writer is gone, and the hold keeps every other taker
// out until it is closed. Nothing when the lock is held, the entry is
// another user's, of another kind, or gone.
std::optional<HeldFile> take_released_file(int dir_fd, const std::string& name, mode_t type = S_IFREG);
// take_released_file telling apart what it leaves alone (a held file,
// another user's, another kind of file, one gone: nothing) from a file the
// system would not let it look at or lock (no descriptor left, no
// permission, no locks on that file system): that error.
std::expected<std::optional<HeldFile>, std::error_code> take_released_file_or_error(int dir_fd,
                                                                                      const std::string& name,
                                                                                      mode_t type = S_IFREG);

// Whether the entry `name` of the directory open as `dir_fd`, whose name says
// writer `pid` made it, is left over: of file type `type` (S_IFREG or
// S_IFDIR; a link never counts), owned by this user, and its writer gone.
bool left_by_gone_writer(int dir_fd, const std::string& name, long pid, mode_t type);


// Which targets' left-over temporary files a sweep removes.
using TemporaryTargetFilter = std::function<bool(std::string_view target)>;

// Removes the entry `name` of the directory open as `dir_fd` when it is a
// temporary file the writers here named for a target `wanted` accepts and
// its writer died before its rename: a held one (TemporaryFileName::held)
// when its lock is free, whoever owns it; another of this user's by
// left_by_gone_writer; one of root's (as counts_as_root judges it) in this
// user's own directory, which this user cannot open, once its writer's pid
// names no process (this process's own are never touched). A directory under a held name, left
// aside by a maker killed before its rename (StoreDirectory::beneath), is
// removed when it is empty and its maker's pid names no process. The one
// sweep of every directory zelk writes into; whether the entry was removed.
// It is unlinked by name in `dir_fd`, so a link is never followed.
bool remove_if_left_by_gone_writer(int dir_fd, std::string_view name, const TemporaryTargetFilter& wanted);

// That sweep over all of `directory`; failures are ignored.
void remove_dead_writer_temp_files_by_path(const std::filesystem::path& directory, const TemporaryTargetFilter& wanted);
void remove_dead_writer_temp_files(const StoreDirectory& directory, const TemporaryTargetFilter& wanted);
void remove_dead_writer_temp_files_at(int dir_fd, const TemporaryTargetFilter& wanted);
// The sweep of the temporary files of the one target `file_name`.
void remove_dead_writer_temp_files_by_path(const std::filesystem::path& directory, std::string_view file_name);
void remove_dead_writer_temp_files(const StoreDirectory& directory, std::string_view file_name);
void remove_dead_writer_temp_files_at(int dir_fd, std::string_view file_name);

// Removes the entry `name` of the directory open as `dir_fd` (never following
// a link) and flushes the directory, so that the removal outlasts a crash
// too. Gone already is success.
std::expected<void, std::error_code> remove_file_durably_at(int dir_fd, std::string_view name);

enum class CreateOutcome { kWritten, kIdenticalExists };

// Like write_file_atomically (mode 600), but a target that already exists is
// never replaced, not even by a writer racing this one for the same name: the
// rename itself refuses an existing name. Identical content in a regular file
// is success (kIdenticalExists, nothing written); different content, or a
// link or other file type in the way (never opened), fails with
// Kind::kConflict.
std::expected<CreateOutcome, AtomicWriteError> create_file_atomically_by_path(const std::filesystem::path& directory,
                                                                              std::string_view file_name,
                                                                              std::string_view bytes, WriteSync sync);
// The same in a store directory already open, the file written given to its owner.
std::expected<CreateOutcome, AtomicWriteError> create_file_atomically(const StoreDirectory& directory,
                                                                      std::string_view file_name,
                                                                      std::string_view bytes, WriteSync sync);

// create_file_atomically for `root`/`relative`, where `relative` is a
// relative path without "." or ".." pieces. The directories between `root`
// and the file are created when missing (mode 777 before the umask) and
// opened without following links: a link or a non-directory on the way fails
// with ENOTDIR at that path. `root` itself is taken as given.
std::expected<CreateOutcome, AtomicWriteError> create_file_below(const std::filesystem::path& root,
                                                                 const std::filesystem::path& relative,
                                                                 std::string_view bytes, WriteSync sync);

// Replaces `root`/`relative` by a complete temporary file, reaching it the
// way create_file_below does and keeping the permission bits of a file it
// replaces (600 for a new one). Only a regular file is replaced: a link,
// directory or other file type in the way fails with Kind::kConflict.
std::expected<void, AtomicWriteError> replace_file_below(const std::filesystem::path& root,
                                                         const std::filesystem::path& relative,
                                                         std::string_view bytes, WriteSync sync);
// The last step of replace_file_below: `file_name` of a store directory
// already open, given to its owner.
std::expected<void, AtomicWriteError> replace_regular_file(const StoreDirectory& directory, std::string_view file_name,
                                                           std::string_view bytes, WriteSync sync);

// Creates the directories `root`/`relative` the way create_file_below makes
// a file's parents; directories already there are fine.
std::expected<void, AtomicWriteError> create_directories_below(const std::filesystem::path& root,
                                                               const std::filesystem::path& relative);

// Reads the regular file `root`/`relative` the same way, following no link:
// nothing when it or a directory on the way does not exist; ENOTDIR for a
// link or non-directory on the way; at the file itself ELOOP for a link,
// EISDIR for a directory, EINVAL for another kind of file (a FIFO is never
// waited on) and EFBIG over `max_bytes`.
std::expected<std::optional<std::string>, std::error_code> read_file_below_by_path(
    const std::filesystem::path& root, const std::filesystem::path& relative, size_t max_bytes);
// The same below a store directory already open.
std::expected<std::optional<std::string>, std::error_code> read_file_below(const StoreDirectory& root,
                                                                          const std::filesystem::path& relative,
                                                                          size_t max_bytes);

// Reads a whole regular file, refusing other file types (FIFOs and devices
// would block or never end) and files over `max_bytes` (EFBIG).
std::expected<std::string, std::error_code> read_regular_file(const std::filesystem::path& path, size_t max_bytes);
// The same for the entry `name` of the directory open as `dir_fd`, a link
// there refused with ELOOP.
std::expected<std::string, std::error_code> read_regular_file_at(int dir_fd, const std::string& name,
                                                                size_t max_bytes);
// The same for a file already open as `fd`, read from where it stands (the
// start, for a descriptor just opened).
std::expected<std::string, std::error_code> read_open_regular_file(int fd, size_t max_bytes);

}  // namespace zelk::base
