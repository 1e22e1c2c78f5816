// Mounts a test makes for itself (a small tmpfs to fill, a read-only bind)
// in a mount namespace of the test's own thread, so that neither the host
// nor another test ever sees them; the programs the thread starts meanwhile
// see them. Needs root, as CI runs.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

#include "support/test_support.h"

namespace zelk::testing {

class PrivateMounts {
 public:
  // The calling thread in a mount namespace of its own, its mounts private;
  // nothing when that cannot be had here (not root).
  static std::unique_ptr<PrivateMounts> enter() {
    if (::geteuid() != 0) return nullptr;
    const int host = ::open("/proc/self/ns/mnt", O_RDONLY | O_CLOEXEC);
    if (host < 0) return nullptr;
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
      ::close(host);
      return nullptr;
    }
    return std::unique_ptr<PrivateMounts>(new PrivateMounts(host));
  }

  // Takes down every mount made here, last first, and goes back to the
  // host's namespace.
  ~PrivateMounts() {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) ::umount2(it->c_str(), MNT_DETACH);
    ::setns(host_, CLONE_NEWNS);
    ::close(host_);
  }
  PrivateMounts(const PrivateMounts&) = delete;
  PrivateMounts& operator=(const PrivateMounts&) = delete;

  // A tmpfs of `bytes` on the directory `at` (made when missing).
  std::error_code tmpfs(const std::filesystem::path& at, size_t bytes) {
    std::filesystem::create_directories(at);
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0755";
    return made(at, ::mount("tmpfs", at.c_str(), "tmpfs", 0, options.c_str()));
  }

  // `at` bound onto itself, read-only.
  std::error_code bind_read_only(const std::filesystem::path& at) {
    if (auto error = made(at, ::mount(at.c_str(), at.c_str(), nullptr, MS_BIND, nullptr))) return error;
    if (::mount(nullptr, at.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) != 0)
      return {errno, std::generic_category()};
    return {};
  }

  // Takes down the last mount made on `at`.
  void unmount(const std::filesystem::path& at) {
    for (auto it = mounted_.rbegin(); it != mounted_.rend(); ++it) {
      if (*it != at) continue;
      ::umount2(at.c_str(), MNT_DETACH);
      mounted_.erase(std::next(it).base());
      return;
    }
  }

 private:
  explicit PrivateMounts(int host) : host_(host) {}

  std::error_code made(const std::filesystem::path& at, int rc) {
    if (rc != 0) return {errno, std::generic_category()};
    mounted_.push_back(at);
    return {};
  }

  int host_;
  std::vector<std::filesystem::path> mounted_;
};

// Fills the file system holding `dir` with the file `dir`/`name` until no
// byte more fits; whether it is full now.
inline bool fill_file_system(const std::filesystem::path& dir, const std::string& name) {
  const int fd = ::open((dir / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string chunk(64 * 1024, 'x');
  bool full = false;
  for (size_t size = chunk.size(); size > 0 && !full;) {
    const ssize_t n = ::write(fd, chunk.data(), size);
    if (n < 0 && errno == ENOSPC) {
      size /= 2;  // fill the last pages too
      full = size == 0;
    } else if (n < 0) {
      break;
    }
  }
  ::close(fd);
  return full;
}

}  // namespace zelk::testing
