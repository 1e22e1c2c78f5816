// Private temporary files and directories: a directory gets a fresh random
// name and mode 0700 and is never an existing path; a file inside one is
// created exclusively, without following links, with mode 0600. Every
// temporary path of the system is made here so no caller can get this wrong.
#pragma once

#include <sys/stat.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "zelk/base/atomic_file.h"
#include "zelk/base/environment.h"
#include "zelk/base/store_directory.h"

namespace zelk::base {

// Creates `parent`/`prefix`<random suffix> with mode 0700 (parents created as
// needed). A name that already exists is never reused: another random name is
// tried a few times, then the error is returned.
std::expected<std::filesystem::path, std::error_code> create_private_temp_dir(const std::filesystem::path& parent,
                                                                              std::string_view prefix);

// A private temporary directory its maker holds under an exclusive lock
// (flock on the directory itself) from before anyone else can take it until
// `hold` is closed. The kernel lets go of the lock however the maker ends, so
// a free lock says the maker is gone, whatever became of its pid.
// From its making to its removal it is reached through `hold`; its path
// lies where only root and its maker's user can rename it
// (make_own_temp_dir).
struct HeldTempDir {
  std::filesystem::path path;  // as made, for messages and for what is told of it
  HeldFile hold;               // the directory itself, open and locked
  OwnedFd parent;              // the directory it was made in, as opened
  std::string name;            // its name there as made
  int fd() const { return hold.fd(); }
};

// Why a user other than root and this process's user can change the file
// `st` describes, nothing when none can: "owned by uid <n>" unless root
// (as counts_as_root judges it) or this user owns it; "writable by others";
// "writable by group <gid>" unless that group is this user's private group
// (is_this_users_private_group). With `sticky`, a directory with the sticky
// bit may be writable by anyone (nobody can rename or remove what is not
// theirs there).
std::optional<std::string> why_open_to_others(const struct stat& st, bool sticky);

// A directory a user other than root and this process's user can change,
// and why, as why_open_to_others says it ("below a directory that cannot be
// reached" for one whose parent cannot be looked at).
struct OpenToOthers {
  // Where it really lies, read from its descriptor; where that cannot be
  // read (no /proc), the path it was reached by.
  std::filesystem::path directory;
  std::string why;
  // "<directory> is <why>".
  std::string text() const;
};

// The first of the directory open as `fd` (opened for its path alone or
// not) and each directory above it up to "/" that a user other than root
// and this process's user can change (why_open_to_others, with the sticky
// bit allowed above it and, with `sticky_self`, on `fd` itself); nothing
// when none is: then nobody else can rename, replace or write in it.
// `reached` is the path `fd` was opened by, which names it, and with ".."
// the directories above it, where their real paths cannot be read: a
// directory's name in `reached` stands for ".." after it, a link's does not.
std::optional<OpenToOthers> where_open_to_others(int fd, const std::filesystem::path& reached, bool sticky_self);

// What the name of a temporary directory says of its maker: its pid, and
// whether it holds the directory (a HeldTempDir) or made it before makers
// held theirs.
struct TempDirMaker {
  long pid = 0;
  bool held = true;
};

// Reads from an entry's name whether a maker of one kind made it, and which
// (nothing: not a directory of that kind).
using TempDirMakerOf = std::function<std::optional<TempDirMaker>(std::string_view name)>;

// The maker of a held directory named `prefix` and a random part of
// kHeldTemporarySuffixDigits lowercase hexadecimal digits, as
// make_own_temp_dir names one; nothing for any other name.
std::optional<TempDirMaker> held_temp_dir_maker(std::string_view name, std::string_view prefix);

// A directory for zelk's own use (a sandbox's private directory, a
// publish's staged copy, a fixture's workspace, a verified copy), made in
// one call that judges where it goes, sweeps what killed makers of its kind
// left there and makes it, so that no maker can leave out a step:
// - where: `wanted`, the process's temporary directory (its missing parts
//   made as StoreDirectory::open_or_make makes them, writable by their
//   owner alone, and a link of another user's on the way judged as it
//   judges one), when neither it nor a directory above it is open to
//   others (where_open_to_others with `sticky_self`); else /tmp, when it
//   is not. So nobody else can rename or replace what is made there.
//   kOpenToOthers naming `wanted`, with why each place will not do, when
//   neither will.
// - the sweep: every directory of this user there whose maker is gone, as
//   `maker_of` reads the maker from its name: a held one once no holder
//   has its lock, locked while it is removed so that a maker that locks it
//   only then sees it gone; one still named as made (below) for a held
//   name once its maker's pid names no process and no holder has its lock;
//   another once its maker's pid names no process (left_by_gone_writer).
//   Each goes whatever modes were left in it, as remove_path_tree says.
//   Links are never followed; failures are ignored.
// - the making: `prefix` and a random part of kHeldTemporarySuffixDigits
//   hexadecimal digits (makers before the lock used shorter ones), held as
//   HeldTempDir says. It is made as "<its name>.making-<the maker's pid>",
//   a name no sweep takes while its maker lives, locked, and only then
//   given its name, so no sweep takes it from its maker. Should a sweep
//   that cannot see the maker's pid (another pid namespace's) take it all
//   the same before the lock, it is left to the sweep and another name is
//   tried. kIo naming where it was to be made when it cannot be.
// Its path is where the directory it lies in really lies, read from that
// directory's descriptor.
std::expected<HeldTempDir, StoreDirectoryError> make_own_temp_dir(const std::filesystem::path& wanted,
                                                                   std::string_view prefix,
                                                                   const TempDirMakerOf& maker_of);

// make_own_temp_dir's three steps, declared for their own tests alone:
// every maker calls make_own_temp_dir, which takes all three in turn.
namespace detail {
// Where the directories are made, opened, and where it really lies.
struct OwnTempParent {
  std::filesystem::path path;
  OwnedFd fd;
};
std::expected<OwnTempParent, StoreDirectoryError> open_own_temp_parent(const std::filesystem::path& wanted);
void remove_left_temp_dirs(const OwnTempParent& parent, const TempDirMakerOf& maker_of);
std::expected<HeldTempDir, StoreDirectoryError> create_held_temp_dir(const OwnTempParent& parent,
                                                                     std::string_view prefix);
}  // namespace detail

// Removes a held directory: everything below it beneath its descriptor
// (whatever modes were left in it, as remove_path_tree says), then its own
// entry, where the directory it was made in still holds this very
// directory, under its name or another it was renamed to; nothing else is
// removed, and nothing is reached by its path. The lock goes last, so no
// sweep takes it meanwhile. The first failure, once all else is removed.
std::expected<void, std::error_code> remove_held_temp_dir(HeldTempDir& dir);

// Creates the file `path` with mode 0600 and writes `content` to it. Fails when
// anything already exists at `path`, a symbolic link included.
std::expected<void, std::error_code> create_private_file(const std::filesystem::path& path, std::string_view content);

// The same for the entry `name` of the directory open as `dir_fd`, made
// beneath that descriptor, never through a link.
std::expected<void, std::error_code> create_private_file_at(int dir_fd, const std::string& name,
                                                            std::string_view content);

// `bytes` random bytes from the operating system.
std::string random_bytes(std::size_t bytes);
// The same as lowercase hexadecimal.
std::string random_hex(std::size_t bytes);

// The process's own temporary directory: TMPDIR of `process_env` (the
// command's snapshot of the process environment) when set and not empty, else /tmp.
std::filesystem::path system_temp_dir(const Environment& process_env);

// Removes `path`: a link or file is unlinked, a directory with everything
// below it, beneath descriptors and never following a link. Directories of
// this user get their owner's read, write and search bits back where they
// lack them, so that what a command left read-only or unreadable goes too;
// another user's are left as they are. No depth of tree runs out of
// descriptors or stack. The first failure, once all else is removed.
std::expected<void, std::error_code> remove_path_tree(const std::filesystem::path& path);

// The same for the entry `name` of the directory open as `dir_fd`.
std::expected<void, std::error_code> remove_tree_at(int dir_fd, const std::string& name);

}  // namespace zelk::base
