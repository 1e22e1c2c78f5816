#include "zelk/process/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include "zelk/process/sealed_memory_file.h"

namespace zelk::process {

// The supervisor's program as the build made it from supervisor_program.c.
extern const unsigned char kSupervisorProgram[];
extern const std::size_t kSupervisorProgramSize;

namespace {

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

// The program in a sealed memory file (sealed_memory_file.h), or -1 when
// that cannot be made or the system would not run it.
int make_supervisor_program() {
  auto program = make_sealed_memory_file(
      ZELK_SUPERVISE_WORD,
      std::string_view(reinterpret_cast<const char*>(kSupervisorProgram), kSupervisorProgramSize), true);
  if (!program || ::access(("/proc/self/fd/" + std::to_string(program->get())).c_str(), X_OK) != 0) return -1;
  return program->release();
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
