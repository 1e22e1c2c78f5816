#include "zelk/process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "zelk/process/child_lifetime.h"
#include "zelk/process/supervisor.h"
#include "zelk/process/wait_status_report.h"

namespace zelk::process {
namespace {

// How long a child killed outright is waited for: SIGKILL ends it at once
// unless it is in an uninterruptible wait in the kernel.
constexpr auto kKillWait = std::chrono::milliseconds(1000);
// How often a child being reaped is looked at for a stop, which its exit
// descriptor does not show.
constexpr auto kStopCheckInterval = std::chrono::milliseconds(50);

int open_pidfd(pid_t pid) {
#ifdef SYS_pidfd_open
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  errno = ENOSYS;
  return -1;
#endif
}

// The signal a wait status tells of: the one that ended the process, or
// the one a shell or bubblewrap encodes as exit status 128+N.
std::optional<int> killing_signal(int status) {
  if (WIFSIGNALED(status)) return WTERMSIG(status);
  if (WIFEXITED(status) && WEXITSTATUS(status) > 128 && WEXITSTATUS(status) - 128 < NSIG) {
    return WEXITSTATUS(status) - 128;
  }
  return std::nullopt;
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  // path access: looking a program up on PATH, as a shell would
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// A bare name is looked up in the child's PATH, as a shell started with that
// environment would; this process's own PATH plays no part.
std::string resolve_program(const ChildSpec& spec) {
  if (spec.program.find('/') != std::string::npos) return spec.program;
  auto it = spec.env.find("PATH");
  if (it == spec.env.end()) return spec.program;
  return find_program(spec.program, it->second).value_or(spec.program);
}

// The soft open-file limit this process started with, once it was raised;
// 0 before.
std::atomic<uint64_t> original_open_files{0};

// Descriptors a child handed many may open for itself (bubblewrap's own
// files, the supervisor's reading of what it binds).
constexpr uint64_t kOwnDescriptorMargin = 256;

}  // namespace

void raise_open_file_limit() {
  static std::once_flag raised;
  std::call_once(raised, [] {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur == files.rlim_max) return;
    const uint64_t original = files.rlim_cur;
    files.rlim_cur = files.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &files) == 0) original_open_files.store(original);
  });
}

uint64_t child_open_file_limit(std::size_t handed) {
  const uint64_t original = original_open_files.load();
  if (original == 0) return 0;
  return std::max<uint64_t>(original, 5 + handed + kOwnDescriptorMargin);
}

std::optional<std::string> find_program(std::string_view name, std::string_view search_path) {
  while (true) {
    std::size_t colon = search_path.find(':');
    std::string_view dir = search_path.substr(0, colon);
    // Relative entries would be read against a directory the child has not
    // entered yet; they are skipped.
    if (!dir.empty() && dir.front() == '/') {
      std::string candidate = std::string(dir) + "/" + std::string(name);
      if (is_executable_file(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) return std::nullopt;
    search_path.remove_prefix(colon + 1);
  }
}

std::expected<ChildProcess, IoFailure> ChildProcess::spawn(const ChildSpec& spec) {
  const std::expected<std::optional<int>, int> made = supervisor_program();
  if (!made) return std::unexpected(IoFailure::from_os(made.error()));
  const std::optional<int> supervisor = *made;
  if (spec.wait_status_reporter && !supervisor) return std::unexpected(IoFailure::from_os(ENOENT));
  const bool supervised = supervisor.has_value();
  // A sandbox's supervisor hands bubblewrap the pipe and the program for the
  // supervisor inside, and tells nothing itself.
  const bool keeps_descriptors = spec.wait_status_reporter;
  // Pipes: [0] is the read end, [1] the write end; all close on exec, and the
  // child's ends are put in place by dup2, which clears that flag.
  int in_pipe[2] = {-1, -1}, out_pipe[2] = {-1, -1}, err_pipe[2] = {-1, -1}, report_pipe[2] = {-1, -1};
  auto close_all = [&] {
    for (int* p : {in_pipe, out_pipe, err_pipe, report_pipe}) {
      for (int i = 0; i < 2; ++i) {
        if (p[i] >= 0) ::close(p[i]);
        p[i] = -1;
      }
    }
  };
  if ((spec.stdin_mode == Stdio::kPipe && ::pipe2(in_pipe, O_CLOEXEC) != 0) ||
      (spec.stdout_mode == Stdio::kPipe && ::pipe2(out_pipe, O_CLOEXEC) != 0) ||
      (spec.stderr_mode == Stdio::kPipe && ::pipe2(err_pipe, O_CLOEXEC) != 0) ||
      (supervisor && ::pipe2(report_pipe, O_CLOEXEC) != 0)) {
    int error = errno;
    close_all();
    return std::unexpected(IoFailure::from_os(error));
  }

  ChildLaunch launch;
  launch.descriptors[0] = spec.stdin_mode == Stdio::kPipe ? in_pipe[0] : -1;
  launch.descriptors[1] = spec.stdout_mode == Stdio::kPipe ? out_pipe[1] : -1;
  launch.descriptors[2] = spec.stderr_mode == Stdio::kPipe ? err_pipe[1] : -1;
  if (supervisor) {
    launch.descriptors[3] = report_pipe[1];
    launch.descriptors[4] = *supervisor;
  }
  std::vector<int> more_descriptors = spec.more_descriptors;
  launch.more_descriptors = more_descriptors.data();
  launch.more_count = static_cast<int>(more_descriptors.size());
  if (spec.cwd) launch.cwd = spec.cwd->c_str();
  launch.open_files = child_open_file_limit(more_descriptors.size());

  // A supervised command: `kWaitStatusReporterPath kSupervisorName
  // [kKeepDescriptorsArgument] path name args...`, the supervisor being
  // descriptor 4.
  const std::string program = resolve_program(spec);
  std::vector<char*> argv;
  argv.reserve(spec.args.size() + 6);
  if (supervised) {
    for (std::string_view word : {kWaitStatusReporterPath, kSupervisorName}) argv.push_back(const_cast<char*>(word.data()));
    if (keeps_descriptors) argv.push_back(const_cast<char*>(kKeepDescriptorsArgument.data()));
    argv.push_back(const_cast<char*>(program.c_str()));
  }
  argv.push_back(const_cast<char*>(spec.program.c_str()));
  for (const std::string& a : spec.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_entries;
  env_entries.reserve(spec.env.size());
  for (const auto& [name, value] : spec.env) env_entries.push_back(name + "=" + value);
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (std::string& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  launch.path = supervised ? kWaitStatusReporterPath.data() : program.c_str();
  launch.argv = argv.data();
  launch.envp = envp.data();
  if (supervised) launch.death_signal = kEndEverythingSignal;

  auto pid = launch_child(launch, supervised);
  if (!pid) {
    close_all();
    // A supervisor that cannot run here (its memory file refused by the
    // system's policy): the child runs without one, as where there is none.
    // Any other failure is this start's alone: arguments the command would
    // be refused alike, or a supervisor that did not start this time.
    const LaunchFailure& failed = pid.error();
    if (supervised && failed.at_exec && supervisor_cannot_run(failed.error)) return spawn(spec);
    if (supervised && failed.at_exec && failed.error != E2BIG) {
      return std::unexpected(supervisor_start_failure(failed.error));
    }
    return std::unexpected(IoFailure::from_os(failed.error));
  }

  ChildProcess child;
  child.pid_ = *pid;
  child.supervised_ = supervised;
  child.pidfd_.reset(open_pidfd(*pid));
  if (in_pipe[1] >= 0) {
    child.stdin_.reset(in_pipe[1]);
    in_pipe[1] = -1;
  }
  if (out_pipe[0] >= 0) {
    child.stdout_.reset(out_pipe[0]);
    out_pipe[0] = -1;
  }
  if (err_pipe[0] >= 0) {
    child.stderr_.reset(err_pipe[0]);
    err_pipe[0] = -1;
  }
  if (report_pipe[0] >= 0) {
    child.report_.reset(report_pipe[0]);
    report_pipe[0] = -1;
  }
  close_all();
  if (supervised && !keeps_descriptors) {
    // The supervisor tells whether the command could start; one that ended
    // before telling is reaped as it ended. One stopped before telling (by
    // its command, which then runs, or by the user) would never tell: the
    // command is taken as started, its group as the one the command's own
    // notice names (else the supervisor's child's), and the record is read
    // when the supervisor is.
    const SupervisorStart started =
        read_supervisor_start(child.report_.get(), [&child] { return child.await_start_record(); });
    if (started.given_up) {
      child.start_record_unread_ = true;
      child.command_group_ = started.command > 0 ? started.command : first_child_of(child.pid_);
    } else {
      if (started.told && started.error != 0) {
        (void)child.reap(std::chrono::steady_clock::now() + kEndGrace);
        return std::unexpected(IoFailure::from_os(started.error));
      }
      // Killed before it told, its command's group is known all the same
      // when the command ran: what it left there is ended when it is reaped.
      child.command_group_ = started.command;
      child.start_untold_ = !started.told;
    }
    // Where a stop signal's sweep finds the supervisor stopped, it kills
    // that group outright.
    if (child.command_group_ > 0) child_command_group(child.pid_, child.command_group_);
  }
  return child;
}

ChildProcess::ChildProcess(ChildProcess&& other) noexcept
    : pid_(other.pid_),
      pidfd_(std::move(other.pidfd_)),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)),
      report_(std::move(other.report_)),
      start_line_read_(other.start_line_read_),
      sandbox_started_(other.sandbox_started_),
      supervised_(other.supervised_),
      command_group_(other.command_group_),
      supervisor_killed_by_(other.supervisor_killed_by_),
      start_record_unread_(other.start_record_unread_),
      start_untold_(other.start_untold_),
      signalled_(other.signalled_),
      killed_outright_(other.killed_outright_),
      reaped_(other.reaped_),
      status_(other.status_) {
  other.pid_ = -1;
  other.reaped_ = true;
}

ChildProcess::~ChildProcess() {
  if (pid_ <= 0 || reaped_) return;
  signal_group(SIGKILL);
  (void)signal_child(SIGKILL);
  (void)reap(std::chrono::steady_clock::now() + kEndGrace);
}

std::expected<bool, IoFailure> ChildProcess::has_exited() {
  if (reaped_) return true;
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0) {
    if (errno != EINTR) return std::unexpected(IoFailure::from_os(errno));
  }
  return info.si_pid == pid_;
}

std::expected<bool, IoFailure> ChildProcess::wait_exit(std::optional<Deadline> deadline) {
  using namespace std::chrono;
  while (true) {
    auto exited = has_exited();
    if (!exited || *exited) return exited;
    timespec ts{};
    timespec* timeout = nullptr;
    if (deadline) {
      auto left = *deadline - steady_clock::now();
      if (left <= steady_clock::duration::zero()) return false;
      auto ns = duration_cast<nanoseconds>(left).count();
      ts.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
      ts.tv_nsec = static_cast<long>(ns % 1'000'000'000);
      timeout = &ts;
    }
    if (pidfd_.valid()) {
      pollfd pfd{pidfd_.get(), POLLIN, 0};
      int rc = ::ppoll(&pfd, 1, timeout, nullptr);
      if (rc < 0 && errno != EINTR) return std::unexpected(IoFailure::from_os(errno));
    } else {
      // Kernels without pidfds: look again every millisecond.
      std::this_thread::sleep_for(milliseconds(1));
    }
  }
}

bool ChildProcess::wait_for_sandbox_start(Deadline deadline) {
  if (!start_line_read_ && report_.valid()) {
    start_line_read_ = true;
    sandbox_started_ = wait_for_command_start(report_.get(), deadline);
  }
  return sandbox_started_;
}

bool ChildProcess::stopped() const { return !reaped_ && started_child_stopped(pid_); }

bool ChildProcess::signal_group(int signal) {
  if (reaped_ || !signal_started_child(pid_, supervised_, true, signal)) return false;
  signalled_ = true;
  return true;
}

std::expected<void, IoFailure> ChildProcess::signal_child(int signal) {
  // Once reaped, its pid may be another process's.
  if (reaped_) return std::unexpected(IoFailure::from_os(ESRCH));
  if (!signal_started_child(pid_, supervised_, false, signal)) return std::unexpected(IoFailure::from_os(errno));
  signalled_ = true;
  return {};
}

void ChildProcess::kill_outright() {
  signalled_ = true;
  killed_outright_ = true;
  kill_started_child_outright(pid_, supervised_, command_group_);
}

std::expected<int, IoFailure> ChildProcess::reap(Deadline deadline) {
  using Clock = std::chrono::steady_clock;
  if (reaped_) return status_;
  while (true) {
    auto exited = has_exited();
    if (!exited) return std::unexpected(exited.error());
    if (*exited) return collect();
    if (stopped() || Clock::now() >= deadline) break;
    if (auto waited = wait_exit(std::min(deadline, Clock::now() + kStopCheckInterval)); !waited) {
      return std::unexpected(waited.error());
    }
  }
  kill_outright();
  auto exited = wait_exit(Clock::now() + kKillWait);
  if (!exited) return std::unexpected(exited.error());
  if (!*exited) return std::unexpected(IoFailure::custom(std::errc::timed_out, "the process did not end after SIGKILL"));
  return collect();
}

std::expected<bool, IoFailure> ChildProcess::try_reap() {
  if (reaped_) return true;
  auto exited = has_exited();
  if (!exited) return std::unexpected(exited.error());
  if (!*exited) return false;
  auto collected = collect();
  if (!collected) return std::unexpected(collected.error());
  return true;
}

bool ChildProcess::await_start_record() {
  while (true) {
    pollfd report{report_.get(), POLLIN, 0};
    const int ready = ::poll(&report, 1, static_cast<int>(kStopCheckInterval.count()));
    if (ready > 0 || (ready < 0 && errno != EINTR)) return true;
    if (stopped()) return false;
  }
}

std::expected<int, IoFailure> ChildProcess::collect() {
  // The exited leader is a zombie until reaped, so its group id cannot be
  // reused yet: whatever it left running in the group ends now.
  ::kill(-pid_, SIGKILL);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::unexpected(IoFailure::from_os(errno));
  }
  reaped_ = true;
  status_ = status;
  pidfd_.reset();
  child_reaped(pid_);
  if (report_.valid()) {
    // The supervisor wrote before it ended (and bubblewrap ends after it):
    // what is there now is all there will be.
    if (start_record_unread_) {
      const SupervisorStart started = read_supervisor_start(report_.get());
      if (started.command > 0) command_group_ = started.command;
    }
    const WaitStatusReport told = read_wait_status_report(report_.get());
    if (!start_line_read_) sandbox_started_ = told.started;
    status_ = reconcile_reported_wait_status(status, told.status);
    report_.reset();
    std::optional<int> killed_by;
    if (command_group_ > 0 && told.status.empty()) {
      // The supervisor was killed before it told how its command ended: the
      // command died with it (its parent-death signal), but what it left in
      // its group would run on and hold its pipes. The id stays the group's
      // while anything of it is left.
      if (!killed_outright_) ::kill(-command_group_, SIGKILL);
      if (WIFSIGNALED(status)) killed_by = WTERMSIG(status);
    } else if (start_untold_ && told.status.empty()) {
      // Killed before it told even whether its command started: the command
      // may have run (and killed it), and died with it.
      if (WIFSIGNALED(status)) killed_by = WTERMSIG(status);
    } else if (sandbox_started_ && told.status.empty()) {
      // The supervisor in the sandbox started the command and was killed
      // before it told how it ended: bubblewrap passed its signal N on as
      // 128+N (or died of it, and its own supervisor with it).
      killed_by = killing_signal(status);
    }
    // Where this process signalled the child, the run ended by its timeout
    // or its limit: it is no other killer's doing.
    if (killed_by && !signalled_) {
      supervisor_killed_by_ = killed_by;
      status_ = *killed_by;
    }
  }
  return status_;
}

std::vector<std::expected<int, IoFailure>> run_silently_together(const std::string& program,
                                                                const std::vector<std::vector<std::string>>& runs,
                                                                Deadline deadline) {
  std::vector<std::expected<ChildProcess, IoFailure>> children;
  children.reserve(runs.size());
  for (const auto& args : runs) {
    ChildSpec spec;
    spec.program = program;
    spec.args = args;
    spec.env["PATH"] = "/usr/bin:/bin";
    children.push_back(ChildProcess::spawn(spec));
  }
  std::vector<std::expected<int, IoFailure>> statuses;
  statuses.reserve(runs.size());
  for (auto& child : children) {
    if (!child) {
      statuses.push_back(std::unexpected(child.error()));
      continue;
    }
    auto exited = child->wait_exit(deadline);
    if (!exited) {
      statuses.push_back(std::unexpected(exited.error()));
      continue;
    }
    if (!*exited) {
      child->signal_group(SIGKILL);
      (void)child->signal_child(SIGKILL);
      (void)child->reap(std::chrono::steady_clock::now() + kEndGrace);
      statuses.push_back(std::unexpected(IoFailure::custom(std::errc::timed_out, "probe did not finish in time")));
      continue;
    }
    child->signal_group(SIGKILL);
    statuses.push_back(child->reap(std::chrono::steady_clock::now() + kEndGrace));
  }
  return statuses;
}

}  // namespace zelk::process
