// The small descriptor and file helpers every layer shares: complete writes,
// bounded reads, exclusive creation, and the one way an operating-system
// error is shown to users.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace zelk::base {

// The calling thread's errno as an error code of the generic category.
std::error_code last_error();

// A descriptor owned by one object and closed with it.
class OwnedFd {
 public:
  OwnedFd() = default;
  explicit OwnedFd(int fd) : fd_(fd) {}
  ~OwnedFd() { reset(); }
  OwnedFd(OwnedFd&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  OwnedFd& operator=(OwnedFd&& other) noexcept;
  OwnedFd(const OwnedFd&) = delete;
  OwnedFd& operator=(const OwnedFd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Hands the descriptor over to the caller, who closes it.
  int release() { return std::exchange(fd_, -1); }
  // Closes now, so that the caller sees a failing close.
  int close();
  // Closes the descriptor held, if any, and holds `fd` instead.
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// "<system text> (os error <n>)" for an operating-system error number.
std::string os_error_text(int error_number);
// The same for an error code of the generic or system category; an error of
// another category shows its own message alone.
std::string os_error_text(const std::error_code& error);

// A path as messages show it: its bytes as UTF-8, invalid sequences replaced.
std::string path_text(const std::filesystem::path& path);

// `path` with "." components, empty components (repeated or trailing
// separators) dropped and each ".." folding the component before it; a ".."
// right below the root is dropped, leading ".." of a relative path kept. No
// file is touched, so links are not resolved. A relative path that folds
// away entirely gives the empty path.
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path);

// The real path of the directory `path` names, taken against `base_dir` when
// relative (an empty `base_dir` standing for the process's directory, an
// empty `path` for `base_dir` itself): every link is followed before the ".."
// after it, as opening the path would, so each spelling of one directory
// gives one path and a spelling that only looks like it gives another.
// Nothing when no directory is there or the path cannot be resolved.
std::optional<std::filesystem::path> real_directory_path(const std::filesystem::path& path,
                                                         const std::filesystem::path& base_dir);

// Where the file or directory open as `fd` really lies now, read from the
// descriptor itself (links resolved, as the system found it), or the error
// number: ENOENT when what it names was removed since it was opened.
std::expected<std::filesystem::path, int> descriptor_path(int fd);

// Whether stat(2) succeeds on `path`, following links.
bool can_stat(const std::filesystem::path& path);
// Whether `path` is a directory now, following links; false on any error.
bool directory_exists(const std::filesystem::path& path);

// Writes all of `bytes` to `fd`, repeating short and interrupted writes; the
// first failing write's error otherwise.
std::expected<void, std::error_code> write_all(int fd, std::string_view bytes);

// Reads `fd` until end of input or until `max_bytes` bytes are held, repeating
// interrupted reads; the failing read's error otherwise. Callers that must
// notice longer input ask for one byte more than they accept.
std::expected<std::string, std::error_code> read_up_to(int fd, size_t max_bytes);

// Creates the file `path` with permission bits `mode` (before the umask) and
// writes `content` to it. Fails when anything already exists at `path`, a
// symbolic link included, so a planted link is never followed.
std::expected<void, std::error_code> create_new_file(const std::filesystem::path& path, std::string_view content,
                                                     mode_t mode);

// Creates `directory` and every missing ancestor with permission bits 0700
// (before the umask); existing directories are left as they are. The failing
// step's error otherwise.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& directory);

}  // namespace zelk::base
