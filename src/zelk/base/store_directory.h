// A directory zelk keeps files in that another user may own (a receipt
// store, the effect state's directory, the home): opened once, judged by that
// descriptor, and everything made, written, renamed or given away in it
// reached from there one name at a time, following no link. A path below it is
// never resolved again, so no link or swapped directory leads a write out of
// the directory that was judged.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelk/base/file_io.h"

namespace zelk::base {

// Whom the files and directories a write makes are given to, owner and
// group, through their descriptors before they come into place. A system
// that will not let the process give them away (EPERM, EINVAL) leaves them
// its process's.
struct FileOwner {
  uid_t uid = 0;
  gid_t gid = 0;
  friend bool operator==(const FileOwner&, const FileOwner&) = default;
};

// Gives the file or directory open as `fd`, made by this process, to
// `owner` when there is one; one this process's user does not own (another
// took its name before it was opened) is left as it is, and so is one for
// an owner the namespace cannot name (can_give_files_to).
std::expected<void, std::error_code> give_made_file_to(int fd, const std::optional<FileOwner>& owner);

// What a link met in a store is told as: "<path> is " this, and "it is " this
// for a directory named otherwise.
inline constexpr std::string_view kSymbolicLinkRefusal =
    "a symbolic link, which store writes and zelk verify never follow";

// "<path> is a symbolic link, which store writes and zelk verify never follow".
std::string symbolic_link_refusal(const std::filesystem::path& path);

// A store directory that could not be reached: a symbolic link in the way
// (kLink, `path` the link); a symbolic link of another user on the way to it
// leading to a directory of someone else's (kForeignLink, `path` the link,
// `error` EACCES); no place for what zelk keeps for its own use that other
// users cannot change (kOpenToOthers, `path` the temporary directory asked
// for, `error` EACCES, `reasons` why each place tried will not do); or the
// failing call's error at `path`.
struct StoreDirectoryError {
  enum class Kind { kIo, kLink, kForeignLink, kOpenToOthers };
  Kind kind = Kind::kIo;
  std::filesystem::path path;
  std::error_code error;
  uid_t link_owner = 0;       // kForeignLink
  uid_t directory_owner = 0;  // kForeignLink
  // kOpenToOthers: for `path`, then /tmp when `path` is not /tmp, what lets
  // another user change it ("<directory> is writable by others") or why it
  // could not be opened.
  std::vector<std::string> reasons;
  // symbolic_link_refusal for a link, the one refusal of another user's
  // link, "neither <path> nor /tmp will do for zelk's own directories:
  // <reasons>; set TMPDIR to a directory of your own that no other user can
  // change" ("<path> will not do …" with one reason), the system's text
  // otherwise.
  std::string message() const;
  // The same with the system error's number, as os_error_text gives it.
  std::string numbered_message() const;
  // Whether this is the system's `code` (kIo), as a caller telling a missing
  // directory from others asks.
  friend bool operator==(const StoreDirectoryError& failure, std::errc code) {
    return failure.kind == Kind::kIo && failure.error == code;
  }
};

class StoreDirectory {
 public:
  // Which links below the directory are followed. kRefuse: none. kOwnersOwn,
  // for a home, where dotfile managers keep the user's files as links to
  // their own: a link owned by the store's owner (owner_uid()) whose target,
  // judged on the directory or file opened through it, is that same
  // owner's; any other link is refused as kRefuse refuses it. What is made
  // or written beneath a directory reached so goes to owner() as anywhere
  // below the store.
  enum class Links { kRefuse, kOwnersOwn };

  // A directory already open as `fd`, named `path` in messages; what is
  // made in it goes to `owner` (none: stays this process's).
  StoreDirectory(OwnedFd fd, std::filesystem::path path, std::optional<FileOwner> owner, uid_t owner_uid,
                 Links links = Links::kRefuse);

  // Opens the directory `path` as it stands now, through whatever links lead
  // to it (a store may be kept elsewhere): the directory opened is the one
  // judged, and a later swap of its name changes nothing. The path is walked
  // one name at a time as the system would walk it; a link on the way that
  // belongs to neither root (as counts_as_root judges it) nor this
  // process's user may lead only to a directory of that link's owner
  // (kForeignLink otherwise), so that nobody's
  // link leads a root process into a directory of another's. Its owner is
  // read from the descriptor; files made in it go to that owner when it is
  // not this process's user and this process may give files away (CAP_CHOWN
  // in effect, as root has). kIo with ENOENT when missing, ENOTDIR for
  // another file type, the failing call's error otherwise.
  // `links` is the rule for the links below it.
  static std::expected<StoreDirectory, StoreDirectoryError> open(const std::filesystem::path& path,
                                                                 Links links = Links::kRefuse);
  // The same, with `path` and its missing ancestors made first (`bits`
  // before the umask), each below the one before it following no link, and
  // given to the owner of the nearest existing ancestor as `open` judges it
  // (root making a store in a user's project makes it that user's, and never
  // gives its own away). A link put where a directory is made, or a link
  // leading to nothing on the way, is kLink; a non-directory in the way
  // ENOTDIR.
  static std::expected<StoreDirectory, StoreDirectoryError> open_or_make(const std::filesystem::path& path,
                                                                        mode_t bits, Links links = Links::kRefuse);

  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }
  // Whom files and directories made below the store go to.
  const std::optional<FileOwner>& owner() const { return owner_; }
  // The owner of the store this directory belongs to, as it was opened.
  uid_t owner_uid() const { return owner_uid_; }
  // The rule for the links below it, the one it was opened with.
  Links links() const { return links_; }

  enum class Missing { kLeave, kMake };
  // The directory `relative` below this one (a relative path without empty,
  // "." or ".." pieces), reached one name at a time following no link: in
  // one openat2 call refusing links where the kernel has it, else name by
  // name. With kMake the missing directories are made (`bits` before the
  // umask) and given to owner(): one given away is made under a temporary
  // name, given, then renamed into place, so it never stands under its name
  // as this process's, and a kill leaves at most an empty directory under
  // that name, which the next making of the same name removes. A link on the
  // way is followed only as links() has it, else kLink naming it; a missing
  // directory (kLeave) ENOENT and another file type ENOTDIR at it.
  std::expected<StoreDirectory, StoreDirectoryError> beneath(const std::filesystem::path& relative,
                                                             Missing missing = Missing::kLeave,
                                                             mode_t bits = 0777) const;

  // Where a write of the file `name` (a plain name) of this directory lands
  // by the links() rule: this directory and `name` when no link stands
  // there; else, link after link, the directory of the link's target
  // (opened as open() opens one, by the same rule) and the target's name in
  // it. Each link, each directory so reached and the file at the end (when
  // there is one) must be owner_uid()'s; the first link refused is kLink.
  // The file at the end may be missing; a link to nothing on the way is
  // kLink.
  struct FilePlace;
  std::expected<FilePlace, StoreDirectoryError> file_place(std::string_view name) const;

 private:
  OwnedFd fd_;
  std::filesystem::path path_;
  std::optional<FileOwner> owner_;
  uid_t owner_uid_ = 0;
  Links links_ = Links::kRefuse;
};

struct StoreDirectory::FilePlace {
  StoreDirectory directory;
  std::string name;
};

// The entry `name` (a plain name) of `directory` opened with `flags`
// (O_NOFOLLOW is added): where a link stands there, through it only as
// directory.links() has it, judged on what was opened. kLink naming the
// entry for a link refused; kIo with the open's error otherwise.
std::expected<OwnedFd, StoreDirectoryError> open_store_directory_entry(const StoreDirectory& directory,
                                                                       std::string_view name, int flags);

// StoreDirectory::open_or_make for a caller that only needs the directories
// there: the failing step's error (ENOTDIR for a link or a non-directory in
// the way).
std::expected<void, std::error_code> create_directories_for_ancestor_owner(const std::filesystem::path& directory,
                                                                          mode_t bits);

}  // namespace zelk::base
