#include "zelk/process/wait_status_report.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/auxv.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <vector>

#include "zelk/process/sandbox_self_check.h"
#include "zelk/process/supervisor.h"

namespace zelk::process {
namespace {

// Where the reporter's program comes from: a file named by a test, this
// program itself (looked up once, on first use), or nothing.
struct ReporterSetting {
  std::mutex mutex;
  bool this_program = false;
  bool looked_up = false;
  int fd = -1;
};

ReporterSetting& reporter_setting() {
  static ReporterSetting* setting = new ReporterSetting;
  return *setting;
}

void forget_reporter(ReporterSetting& setting) {
  if (setting.fd >= 0) ::close(setting.fd);
  setting.fd = -1;
}

// The inode and the file name of the mapping that holds `address`, from
// /proc/self/maps ("start-end perms offset dev inode path").
struct Mapping {
  uint64_t inode = 0;
  std::string path;
};

std::optional<Mapping> mapping_of(uintptr_t address) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    uint64_t start = 0, end = 0;
    const char* p = line.data();
    const char* last = p + line.size();
    auto [after_start, e1] = std::from_chars(p, last, start, 16);
    if (e1 != std::errc() || after_start == last || *after_start != '-') continue;
    auto [after_end, e2] = std::from_chars(after_start + 1, last, end, 16);
    if (e2 != std::errc() || address < start || address >= end) continue;
    // perms, offset and dev, then the inode and the path.
    const char* field = after_end;
    for (int skip = 0; skip < 3; ++skip) {
      while (field < last && *field == ' ') ++field;
      while (field < last && *field != ' ') ++field;
    }
    while (field < last && *field == ' ') ++field;
    Mapping mapping;
    auto [after_inode, e3] = std::from_chars(field, last, mapping.inode);
    if (e3 != std::errc() || mapping.inode == 0) return std::nullopt;
    const char* name = after_inode;
    while (name < last && *name == ' ') ++name;
    mapping.path.assign(name, last);
    return mapping;
  }
  return std::nullopt;
}

}  // namespace

void set_wait_status_reporter(std::optional<std::string> executable) {
  ReporterSetting& setting = reporter_setting();
  std::lock_guard lock(setting.mutex);
  forget_reporter(setting);
  setting.this_program = false;
  setting.looked_up = true;
  if (!executable) return;
  const int fd = ::open(executable->c_str(), O_PATH | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    setting.fd = fd;
  } else if (fd >= 0) {
    ::close(fd);
  }
}

void use_this_program_as_wait_status_reporter() {
  ReporterSetting& setting = reporter_setting();
  std::lock_guard lock(setting.mutex);
  forget_reporter(setting);
  setting.this_program = true;
  setting.looked_up = false;
}

std::optional<int> wait_status_reporter() {
  ReporterSetting& setting = reporter_setting();
  std::lock_guard lock(setting.mutex);
  if (setting.this_program && !setting.looked_up) {
    setting.looked_up = true;
    setting.fd = open_this_program().value_or(-1);
  }
  if (setting.fd < 0) return std::nullopt;
  return setting.fd;
}

std::optional<int> open_this_program() {
  const auto mapping = mapping_of(reinterpret_cast<uintptr_t>(&open_this_program));
  if (!mapping) return std::nullopt;
  std::vector<std::string> candidates = {mapping->path};
  if (const auto* execfn = reinterpret_cast<const char*>(::getauxval(AT_EXECFN)); execfn != nullptr) {
    candidates.emplace_back(execfn);
  }
  candidates.emplace_back("/proc/self/exe");
  for (const std::string& candidate : candidates) {
    const int fd = ::open(candidate.c_str(), O_PATH | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_ino == mapping->inode) return fd;
    ::close(fd);
  }
  return std::nullopt;
}

std::optional<int> run_as_wait_status_reporter(int argc, char** argv) {
  if (argc < 2 || argv[0] == nullptr || argv[1] == nullptr || argv[0] != kWaitStatusReporterPath) return std::nullopt;
  const bool in_sandbox = argv[1] == kWaitStatusReporterName;
  if (!in_sandbox && argv[1] != kSupervisorName) return std::nullopt;
  // The program's own descriptor has done its work; the command never gets it.
  ::close(kWaitStatusReporterProgramFd);
  std::optional<SandboxSelfCheck> self_check;
  int command = in_sandbox ? 2 : 3;
  // Inside a sandbox the posture may be to prove first; "--" ends the
  // supervisor's own arguments then.
  if (in_sandbox && argc > 2 && (self_check = read_sandbox_self_check_argument(argv[2]))) command = 4;
  if (argc <= command || (self_check && argv[3] != std::string_view("--"))) {
    std::fprintf(stderr, "%s: no command to run\n", argv[1]);
    return 1;
  }
  if (in_sandbox) {
    supervise({.path = argv[command],
               .argv = argv + command,
               .search_path = true,
               .report_start = false,
               .tell_started = true,
               .self_check = self_check ? &*self_check : nullptr});
  }
  supervise({.path = argv[2], .argv = argv + 3, .search_path = false, .report_start = true});
}

int shell_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

WaitStatusReport read_wait_status_report(int fd) {
  std::string text;
  char buffer[256];
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  // A few short lines: anything longer is not the reporter's.
  for (ssize_t n; text.size() < 4096 && (n = ::read(fd, buffer, sizeof buffer)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
  }
  WaitStatusReport report;
  std::string_view rest = text;
  const std::string started = std::string(kStartedLine) + "\n";
  if (rest.starts_with(started)) {
    report.started = true;
    rest.remove_prefix(started.size());
  }
  report.status = rest;
  return report;
}

bool wait_for_command_start(int fd, std::chrono::steady_clock::time_point deadline) {
  std::string line;
  while (line.size() <= kStartedLine.size()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char c = 0;
    const ssize_t n = ::read(fd, &c, 1);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return false;
    if (c == '\n') return line == kStartedLine;
    line.push_back(c);
  }
  return false;
}

int reconcile_reported_wait_status(int outer, std::string_view reported) {
  if (!reported.empty() && reported.back() == '\n') reported.remove_suffix(1);
  int status = 0;
  const auto [end, error] = std::from_chars(reported.data(), reported.data() + reported.size(), status);
  if (reported.empty() || error != std::errc() || end != reported.data() + reported.size()) return outer;
  if (!WIFEXITED(status) && !WIFSIGNALED(status)) return outer;
  if (!WIFEXITED(outer) || WEXITSTATUS(outer) != shell_exit_code(status)) return outer;
  return status;
}

}  // namespace zelk::process
