#include "zelk/process/supervisor.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>

namespace zelk::process {

// The supervisor's program as the build made it from supervisor_program.c.
extern const unsigned char kSupervisorProgram[];
extern const std::size_t kSupervisorProgramSize;

namespace {

// Kernels that may refuse to run a memory file run one made with this flag;
// older ones do not know it (EINVAL) and run any.
#ifdef MFD_EXEC
constexpr unsigned kMemfdExec = MFD_EXEC;
#else
constexpr unsigned kMemfdExec = 0x0010U;
#endif

struct SupervisorSetting {
  std::mutex mutex;
  bool use = false;
  bool made = false;
  bool usable = false;
  int fd = -1;
};

SupervisorSetting& supervisor_setting() {
  static SupervisorSetting* setting = new SupervisorSetting;
  return *setting;
}

std::string descriptor_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// The program in a sealed memory file, opened for reading and close-on-exec
// (an older kernel refuses to run a file that any descriptor may write), or
// -1 when that cannot be made or could not be run.
int make_supervisor_program() {
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int fd = ::memfd_create(ZELK_SUPERVISE_WORD, flags | kMemfdExec);
  if (fd < 0 && errno == EINVAL) fd = ::memfd_create(ZELK_SUPERVISE_WORD, flags);
  if (fd < 0) return -1;
  const unsigned char* at = kSupervisorProgram;
  std::size_t left = kSupervisorProgramSize;
  while (left > 0) {
    const ssize_t n = ::write(fd, at, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    at += n;
    left -= static_cast<std::size_t>(n);
  }
  const bool sealed =
      left == 0 && ::fcntl(fd, F_ADD_SEALS, F_SEAL_WRITE | F_SEAL_GROW | F_SEAL_SHRINK | F_SEAL_SEAL) == 0;
  const int program = sealed ? ::open(descriptor_path(fd).c_str(), O_RDONLY | O_CLOEXEC) : -1;
  ::close(fd);
  if (program >= 0 && ::access(descriptor_path(program).c_str(), X_OK) != 0) {
    ::close(program);
    return -1;
  }
  return program;
}

}  // namespace

void use_embedded_supervisor(bool use) {
  SupervisorSetting& setting = supervisor_setting();
  std::lock_guard lock(setting.mutex);
  setting.use = use;
  if (use || setting.fd < 0) return;
  ::close(setting.fd);
  setting.fd = -1;
  setting.made = false;
}

std::optional<int> supervisor_program() {
  SupervisorSetting& setting = supervisor_setting();
  std::lock_guard lock(setting.mutex);
  if (!setting.use) return std::nullopt;
  if (!setting.made) {
    setting.made = true;
    setting.fd = make_supervisor_program();
    setting.usable = setting.fd >= 0;
  }
  if (!setting.usable) return std::nullopt;
  return setting.fd;
}

void supervisor_cannot_run() {
  SupervisorSetting& setting = supervisor_setting();
  std::lock_guard lock(setting.mutex);
  // The descriptor stays open: a start on another thread may be handing it over.
  setting.usable = false;
}

}  // namespace zelk::process
