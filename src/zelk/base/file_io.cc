/*
 * Wraps POSIX calls on descriptors, paths and files so that a failed call comes back as a value,
 * often an error code taken from errno by last_error before another call can change it. File
 * creation builds on write_all, which holds the retry loop. The path functions differ in what they
 * consult: normalize_path_lexically the text alone, real_directory_path the file system,
 * descriptor_path the open descriptor.
 */
#include "zelk/base/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::base {
std::error_code last_error() { return {errno, std::generic_category()}; }

// Moving onto itself must do nothing, since reset would close the descriptor still in use. The
// source is left at -1 so that its destructor does not close the same number.
OwnedFd& OwnedFd::operator=(OwnedFd&& other) noexcept {
  if (this != &other) {
    reset();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

// The number is forgotten even when close fails: Linux has usually freed it by then, and a second
// close could hit a descriptor opened since.
int OwnedFd::close() {
  const int rc = ::close(fd_);
  fd_ = -1;
  return rc;
}

void OwnedFd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

std::string path_text(const std::filesystem::path& path) { return utf8_lossy(path.native()); }

// Keeps the components as a stack. "/a/b/../../../c" pushes a and b, pops both, drops the third
// ".." at the root and gives "/c"; "a/../../b" gives "../b".
std::filesystem::path normalize_path_lexically(const std::filesystem::path& path) {
  bool rooted = false;
  std::vector<std::string> parts;
  for (const std::filesystem::path& component : path) {
    const std::string& c = component.native();
    if (c == "/") {
      rooted = true;
    } else if (c.empty() || c == ".") {
      continue;
    } else if (c == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(c);
      }
    } else {
      parts.push_back(c);
    }
  }
  std::filesystem::path out = rooted ? "/" : "";
  for (const std::string& p : parts) out /= p;
  return out;
}

std::optional<std::filesystem::path> real_directory_path(const std::filesystem::path& path,
                                                         const std::filesystem::path& base_dir) {
  std::filesystem::path joined = path.is_absolute() ? path : base_dir / path;
  // realpath fails on an empty string, so the process's directory needs a name.
  if (joined.empty()) joined = ".";
  std::unique_ptr<char, decltype(&std::free)> real(::realpath(joined.c_str(), nullptr), &std::free);
  if (!real || !directory_exists(real.get())) return std::nullopt;
  return std::filesystem::path(real.get());
}

std::expected<std::filesystem::path, int> descriptor_path(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(errno);
  // For a removed file the /proc link names a path that is no longer there.
  if (st.st_nlink == 0) return std::unexpected(ENOENT);
  std::string real(PATH_MAX, '\0');
  // path access: the name of a descriptor this process holds
  const ssize_t n = ::readlink(fmt::format("/proc/self/fd/{}", fd).c_str(), real.data(), real.size());
  if (n < 0) return std::unexpected(errno);
  // readlink cuts a long name silently, so a full buffer counts as cut. Pipes have names such as
  // "pipe:[123]", which the test for a leading "/" turns away.
  if (static_cast<std::size_t>(n) == real.size() || real.front() != '/') return std::unexpected(ENAMETOOLONG);
  real.resize(static_cast<std::size_t>(n));
  return std::filesystem::path(std::move(real));
}

bool can_stat(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

bool directory_exists(const std::filesystem::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string os_error_text(int error_number) {
  return fmt::format("{} (os error {})", std::strerror(error_number), error_number);
}

std::string os_error_text(const std::error_code& error) {
  if (error.category() == std::generic_category() || error.category() == std::system_category())
    return os_error_text(error.value());
  return error.message();
}

std::expected<void, std::error_code> write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    // After a write of 4 out of 10 bytes the loop goes on with the last 6.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::expected<std::string, std::error_code> read_up_to(int fd, size_t max_bytes) {
  std::string out;
  char buffer[65536];
  while (out.size() < max_bytes) {
    // Asking only for what is still missing leaves later bytes unread in `fd`: with 4096 allowed
    // and 4000 held, at most 96 are requested.
    const ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, max_bytes - out.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(last_error());
    }
    if (n == 0) break;
    out.append(buffer, static_cast<size_t>(n));
  }
  return out;
}

std::expected<void, std::error_code> create_new_file(const std::filesystem::path& path, std::string_view content,
                                                     mode_t mode) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return std::unexpected(last_error());
  // After a failed write the file stays in place, so the same path cannot be created again until
  // it is removed.
  auto written = write_all(fd, content);
  // A failing close can be the first report of a failed write.
  if (::close(fd) != 0 && written) written = std::unexpected(last_error());
  return written;
}

// Climbs to the nearest existing ancestor and creates on the way back: for /a/b/c with only /a
// present, the calls reach /a, then make b and then c.
std::expected<void, std::error_code> create_private_directories(const std::filesystem::path& directory) {
  if (directory.empty()) return {};
  struct stat st {};
  if (::stat(directory.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return std::unexpected(std::make_error_code(std::errc::not_a_directory));
  }
  if (errno != ENOENT) return std::unexpected(last_error());
  const std::filesystem::path parent = directory.parent_path();
  // The root is its own parent, and a relative path runs out at an empty one; both end the
  // recursion.
  if (!parent.empty() && parent != directory) {
    if (auto made = create_private_directories(parent); !made) return made;
  }
  // Another process may make the same directory at the same moment.
  if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(last_error());
  return {};
}

}  // namespace zelk::base
