#include "zelk/process/wait_status_report.h"

#include <fcntl.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>

namespace zelk::process {
namespace {

std::optional<std::string>& reporter_setting() {
  static std::optional<std::string> executable;
  return executable;
}

// The exit status a shell (and bubblewrap) gives for a wait status.
int shell_exit_code(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status); }

}  // namespace

void set_wait_status_reporter(std::optional<std::string> executable) { reporter_setting() = std::move(executable); }

std::optional<std::string> wait_status_reporter() { return reporter_setting(); }

std::optional<int> run_as_wait_status_reporter(int argc, char** argv) {
  if (argc < 1 || argv[0] == nullptr) return std::nullopt;
  std::string_view self = argv[0];
  if (const size_t slash = self.rfind('/'); slash != std::string_view::npos) self.remove_prefix(slash + 1);
  if (self != kWaitStatusReporterName) return std::nullopt;
  if (argc < 2) {
    std::fputs("zelk-wait-status: no command to run\n", stderr);
    return 1;
  }
  struct stat report {};
  const bool reporting = ::fstat(kWaitStatusReportFd, &report) == 0 && S_ISFIFO(report.st_mode);
  // The command never holds the report's pipe, and cannot reach it through
  // /proc either: a process that is not dumpable keeps its descriptors to
  // itself.
  if (reporting) ::fcntl(kWaitStatusReportFd, F_SETFD, FD_CLOEXEC);
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::fprintf(stderr, "zelk-wait-status: fork: %s\n", ::strerror(errno));
    return 1;
  }
  if (pid == 0) {
    ::execvp(argv[1], argv + 1);
    std::fprintf(stderr, "zelk-wait-status: execvp %s: %s\n", argv[1], ::strerror(errno));
    ::_exit(1);
  }
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return 1;
  }
  if (reporting) {
    const std::string text = std::to_string(status) + "\n";
    (void)!::write(kWaitStatusReportFd, text.data(), text.size());
  }
  ::_exit(shell_exit_code(status));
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
