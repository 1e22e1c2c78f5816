#include "zelk/process/supervisor.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/process/sealed_memory_file.h"

namespace zelk::process {

// The supervisor's program as the build made it from supervisor_program.c.
extern const unsigned char kSupervisorProgram[];
extern const std::size_t kSupervisorProgramSize;

namespace {

struct SupervisorSetting {
  std::mutex mutex;
  bool use = false;
  bool refused = false;  // the system will not make or run the program
  int fd = -1;
};

SupervisorSetting& supervisor_setting() {
  static SupervisorSetting* setting = new SupervisorSetting;
  return *setting;
}

// Whether this process is short of descriptors right now. The memory file
// takes two at once (the file and the read-only one opened anew): refused
// with EMFILE or ENFILE while two can still be had, it was the system's
// policy that refused it (as a container's profile may), not a shortage.
bool descriptors_short() {
  int ends[2] = {-1, -1};
  if (::pipe2(ends, O_CLOEXEC) != 0) return errno == EMFILE || errno == ENFILE;
  ::close(ends[0]);
  ::close(ends[1]);
  return false;
}

bool passing_shortage(int error) {
  if (error == EMFILE || error == ENFILE) return descriptors_short();
  return error == ENOMEM || error == EAGAIN;
}

// The program in a sealed memory file (sealed_memory_file.h) that the
// system would run, or the errno of what failed.
std::expected<int, int> make_supervisor_program() {
  auto program = make_sealed_memory_file(
      ZELK_SUPERVISE_WORD,
      std::string_view(reinterpret_cast<const char*>(kSupervisorProgram), kSupervisorProgramSize), true);
  if (!program) return std::unexpected(program.error());
  // path access: the sealed program's own descriptor in /proc
  if (::access(("/proc/self/fd/" + std::to_string(program->get())).c_str(), X_OK) != 0) {
    return std::unexpected(errno);
  }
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
  setting.refused = false;
}

std::expected<std::optional<int>, int> supervisor_program() {
  SupervisorSetting& setting = supervisor_setting();
  std::lock_guard lock(setting.mutex);
  if (!setting.use) return std::nullopt;
  if (setting.fd < 0 && !setting.refused) {
    const std::expected<int, int> made = make_supervisor_program();
    if (made) {
      setting.fd = *made;
    } else if (passing_shortage(made.error())) {
      return std::unexpected(made.error());
    } else {
      setting.refused = true;
    }
  }
  if (setting.refused) return std::nullopt;
  return setting.fd;
}

bool supervisor_cannot_run(int error) {
  // What the system says of a file it will not run from there; anything
  // else (E2BIG, ENOMEM, EAGAIN, EMFILE, ENFILE, ...) fails the one start.
  if (error != EACCES && error != EPERM && error != ENOEXEC && error != ENOENT && error != ENOTDIR) return false;
  SupervisorSetting& setting = supervisor_setting();
  std::lock_guard lock(setting.mutex);
  // The descriptor stays open: a start on another thread may be handing it over.
  setting.refused = true;
  return true;
}

IoFailure supervisor_start_failure(int error) {
  return IoFailure::custom(static_cast<std::errc>(error),
                           fmt::format("{} could not be started: {}", kSupervisorName, base::os_error_text(error)));
}

}  // namespace zelk::process
