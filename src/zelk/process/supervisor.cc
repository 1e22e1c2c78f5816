#include "zelk/process/supervisor.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment_secrets.h"
#include "zelk/process/child_lifetime.h"
#include "zelk/process/sandbox_self_check.h"
#include "zelk/process/wait_status_report.h"

extern char** environ;

namespace zelk::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long the end of what a command left may go without one of those
// processes ending before the supervisor gives up on the rest (a process in
// uninterruptible sleep takes its SIGKILL only when it wakes).
constexpr auto kEndLimit = std::chrono::seconds(5);

volatile sig_atomic_t term_arrived = 0;
volatile sig_atomic_t end_arrived = 0;

// SIGCHLD only has to interrupt the wait.
void on_signal(int signal) {
  if (signal == SIGTERM) term_arrived = 1;
  if (signal == kEndEverythingSignal) end_arrived = 1;
}

// The signals this process was started with ignored, which its command
// keeps ignored: the supervisor changes nothing the command would see.
sigset_t ignored_signals() {
  sigset_t ignored;
  sigemptyset(&ignored);
  for (int signal = 1; signal < NSIG; ++signal) {
    struct sigaction current {};
    if (::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) sigaddset(&ignored, signal);
  }
  return ignored;
}

// True when the reader of the pipe has gone away: zelk has ended.
bool reader_gone(int fd, int timeout_ms) {
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLERR | POLLHUP)) != 0;
}

void write_all(int fd, const void* data, size_t size) {
  const char* at = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = ::write(fd, at, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    at += n;
    size -= static_cast<size_t>(n);
  }
}

void write_line(int fd, std::string_view line) {
  const std::string text = std::string(line) + "\n";
  write_all(fd, text.data(), text.size());
}

std::string read_all(int fd) {
  std::string text;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
  ::close(fd);
  return text;
}

// The pids of this process's children, from its children list, or (where
// the kernel keeps no such list) from every process's parent.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  const pid_t self = ::getpid();
  const int listed = ::open(("/proc/self/task/" + std::to_string(self) + "/children").c_str(), O_RDONLY | O_CLOEXEC);
  if (listed >= 0) {
    const std::string text = read_all(listed);
    const char* end = text.data() + text.size();
    for (const char* p = text.data(); p < end;) {
      pid_t pid = 0;
      auto [next, error] = std::from_chars(p, end, pid);
      if (error == std::errc()) children.push_back(pid);
      p = next == p ? p + 1 : next;
    }
    return children;
  }
  DIR* all = ::opendir("/proc");
  if (all == nullptr) return children;
  while (dirent* entry = ::readdir(all)) {
    const std::string_view name = entry->d_name;
    pid_t pid = 0;
    if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
    const int fd = ::open(("/proc/" + std::string(name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    // "pid (name) state ppid ...": the name may hold anything, ")" included.
    const std::string stat = read_all(fd);
    const size_t close = stat.rfind(')');
    pid_t parent = 0;
    if (close != std::string::npos && close + 4 < stat.size() &&
        std::from_chars(stat.data() + close + 4, stat.data() + stat.size(), parent).ec == std::errc() &&
        parent == self) {
      children.push_back(pid);
    }
  }
  ::closedir(all);
  return children;
}

// Waits for the command `pid` to end and returns its wait status, passing
// SIGTERM on to its group and ending it at once when asked to or when the
// pipe's reader is gone. Children the command left that end meanwhile are
// reaped as they go. Signals arrive only inside the wait, under `during`.
int wait_for_command(pid_t pid, bool reporting, const sigset_t& during) {
  bool ending = false;
  while (true) {
    if (end_arrived != 0 && !ending) {
      ::kill(-pid, SIGKILL);
      ::kill(pid, SIGKILL);
      ending = true;
    }
    if (term_arrived != 0) {
      term_arrived = 0;
      if (::kill(-pid, SIGTERM) != 0) ::kill(pid, SIGTERM);
    }
    while (true) {
      siginfo_t info{};
      if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) break;
      if (info.si_pid == pid) {
        // The ended command holds its group id until it is reaped: whatever
        // it left in its group ends now.
        ::kill(-pid, SIGKILL);
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        return status;
      }
      ::waitpid(info.si_pid, nullptr, 0);
    }
    pollfd lifeline{kWaitStatusReportFd, 0, 0};
    const nfds_t watched = reporting && !ending ? 1 : 0;
    if (::ppoll(&lifeline, watched, nullptr, &during) > 0 && (lifeline.revents & (POLLERR | POLLHUP)) != 0) {
      end_arrived = 1;
    }
  }
}

// Ends every process the command left (all this process's children, which
// the ones that left them behind hand on to it as they end) and reaps them.
void end_what_the_command_left(const sigset_t& during) {
  auto last_ended = Clock::now();
  while (true) {
    pid_t reaped = 0;
    while ((reaped = ::waitpid(-1, nullptr, WNOHANG)) > 0) last_ended = Clock::now();
    if (reaped < 0 && errno == ECHILD) return;
    const auto left = kEndLimit - (Clock::now() - last_ended);
    if (left <= Clock::duration::zero()) return;
    for (pid_t child : children_of_this_process()) ::kill(child, SIGKILL);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    const timespec wait{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
    ::ppoll(nullptr, 0, &wait, &during);
  }
}

}  // namespace

void supervise(const SupervisedCommand& command) {
  ::prctl(PR_SET_NAME, kSupervisorName.data(), 0, 0, 0);
  // The command never holds the pipe, and cannot reach it through /proc
  // either: a process that is not dumpable keeps its descriptors to itself.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  // It carries its command's environment only to hand it on: what the
  // command is given (credentials among it) shows in the command alone.
  (void)base::hide_process_environment();
  const sigset_t ignored = ignored_signals();
  sigset_t taken;
  sigemptyset(&taken);
  for (int signal : {SIGTERM, kEndEverythingSignal, SIGCHLD}) sigaddset(&taken, signal);
  sigset_t during;
  ::sigprocmask(SIG_BLOCK, &taken, &during);
  for (int signal : {SIGTERM, kEndEverythingSignal, SIGCHLD}) sigdelset(&during, signal);
  struct sigaction handler {};
  handler.sa_handler = on_signal;
  sigfillset(&handler.sa_mask);
  for (int signal : {SIGTERM, kEndEverythingSignal, SIGCHLD}) ::sigaction(signal, &handler, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  struct stat pipe_stat {};
  const bool reporting = ::fstat(kWaitStatusReportFd, &pipe_stat) == 0 && S_ISFIFO(pipe_stat.st_mode);
  if (reporting) ::fcntl(kWaitStatusReportFd, F_SETFD, FD_CLOEXEC);
  // zelk ended before the command could start: nothing is started for it.
  if (reporting && reader_gone(kWaitStatusReportFd, 0)) ::_exit(1);
  if (command.tell_started) {
    if (command.self_check != nullptr) {
      if (const std::optional<std::string> refusal = refuse_sandbox_posture(*command.self_check)) {
        std::fprintf(stderr, "zelk-wait-status: sandbox posture refused: %s\n", refusal->c_str());
        if (reporting) write_line(kWaitStatusReportFd, "refused " + *refusal);
        ::_exit(1);
      }
    }
    if (reporting) write_line(kWaitStatusReportFd, kStartedLine);
  }

  ChildLaunch launch;
  launch.path = command.path;
  launch.argv = command.argv;
  launch.envp = environ;
  for (int fd = 0; fd <= 2; ++fd) launch.descriptors[fd] = fd;
  launch.search_path = command.search_path;
  launch.ignored = &ignored;
  const auto pid = launch_child_here(launch);
  if (command.report_start) {
    const int32_t error = pid ? 0 : pid.error();
    if (reporting) write_all(kWaitStatusReportFd, &error, sizeof error);
    if (!pid) ::_exit(127);
  }
  int status = 0;
  if (pid) {
    // The command's streams are its own: zelk sees them end when the
    // command and what it started close them, not when this process ends.
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
    status = wait_for_command(*pid, reporting, during);
  } else {
    std::fprintf(stderr, "zelk-wait-status: execvp %s: %s\n", command.path, ::strerror(pid.error()));
    status = 1 << 8;
  }
  end_what_the_command_left(during);
  if (reporting) write_line(kWaitStatusReportFd, std::to_string(status));
  ::_exit(shell_exit_code(status));
}

std::optional<int> read_supervisor_start(int fd) {
  int32_t error = 0;
  size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    got += static_cast<size_t>(n);
  }
  return error;
}

}  // namespace zelk::process
