#include "zelk/process/child_lifetime.h"

#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <new>

#include "zelk/base/file_io.h"
#include "zelk/process/child_process.h"
#include "zelk/process/stop_signals.h"
#include "zelk/process/supervisor.h"

namespace zelk::process {
namespace {

using Clock = std::chrono::steady_clock;

// How often a sweep looks at the children it has told to end, for one that
// is stopped (which nothing it can wait on shows) or has ended.
constexpr auto kSweepCheckInterval = std::chrono::milliseconds(20);

// A child started and not yet reaped.
struct ListedChild {
  bool supervised = false;
  pid_t command_group = 0;  // a supervisor's command's, once it has told it
  // What a sweep has done to it so far.
  bool swept = false;           // told to end everything
  bool killed_outright = false;
};

// The children started and not yet reaped. Built on first use, so nothing
// runs before main; never destroyed, so a thread still reaping at exit
// finds it.
struct LiveChildren {
  pid_t owner = ::getpid();
  std::mutex mutex;
  std::condition_variable reaped;
  std::map<pid_t, ListedChild> pids;
  bool closed = false;
};

// A process forked (not started anew) from this one gets a copy of this
// list: the children listed are not its own, so it starts its own list.
LiveChildren& live_children() {
  static LiveChildren* children = new LiveChildren;
  if (children->owner != ::getpid()) children = new LiveChildren;
  return *children;
}

void close_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  rlimit files{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

// What the child of `vfork` reads and writes; `error` is how it tells the
// parent (whose memory it shares until it runs its program) what failed.
struct ChildStart {
  const ChildLaunch* launch;
  pid_t parent;
  volatile int error;
  volatile bool at_exec;
};

[[noreturn]] void fail_start(ChildStart& start, int error) {
  start.error = error;
  ::_exit(127);
}

// The child's side of the start, between vfork and execve: system calls
// only, on the parent's memory.
[[noreturn]] void become_child(ChildStart& start) {
  auto fail = [&](int error) { fail_start(start, error); };
  const ChildLaunch& launch = *start.launch;
  if (::setpgid(0, 0) != 0) fail(errno);
  if (::prctl(PR_SET_PDEATHSIG, launch.death_signal, 0, 0, 0) != 0) fail(errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != start.parent) ::_exit(127);
  // Sources move above the descriptors being set, so none is overwritten
  // before it is placed.
  const int targets = 5 + launch.more_count;
  int first_five[5];
  auto source = [&](int target) -> int& {
    return target < 5 ? first_five[target] : launch.more_descriptors[target - 5];
  };
  for (int i = 0; i < targets; ++i) {
    int& s = source(i);
    if (i < 5) s = launch.descriptors[i];
    if (s >= 0 && s < targets) {
      s = ::fcntl(s, F_DUPFD_CLOEXEC, targets);
      if (s < 0) fail(errno);
    }
  }
  int first_closed = 3;
  for (int target = 0; target < targets; ++target) {
    if (source(target) >= 0) {
      if (::dup2(source(target), target) < 0) fail(errno);
      if (target >= first_closed) first_closed = target + 1;
    } else if (target < 3) {
      // path access: /dev/null, for a standard descriptor the command is given none on
      const int null = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (null < 0) fail(errno);
      if (null != target) {
        if (::dup2(null, target) < 0) fail(errno);
        ::close(null);
      }
    } else {
      ::close(target);
    }
  }
  close_from(first_closed);
  if (launch.open_files != 0) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) fail(errno);
    files.rlim_cur = std::min<rlim_t>(launch.open_files, files.rlim_max);
    if (::setrlimit(RLIMIT_NOFILE, &files) != 0) fail(errno);
  }
  // path access: the working directory the command is started in
  if (launch.cwd != nullptr && ::chdir(launch.cwd) != 0) fail(errno);
  struct sigaction disposition {};
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal == SIGKILL || signal == SIGSTOP) continue;
    disposition.sa_handler = ignored_since_start(signal) ? SIG_IGN : SIG_DFL;
    ::sigaction(signal, &disposition, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // path access: the program the command runs, as the caller resolved it
  ::execve(launch.path, launch.argv, launch.envp);
  start.at_exec = true;
  fail_start(start, errno);
}

[[gnu::noinline]] pid_t vfork_child(ChildStart& start) {
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(start);
  return pid;
}

// Starts `launch` from the calling thread, the one that starts them all:
// the pid, or what failed (the child that failed is reaped). Whatever may
// run short of memory runs before the start: a child that started is
// listed whatever happens.
std::expected<pid_t, LaunchFailure> start_listed_child(const ChildLaunch& launch, bool supervised) {
  using Listing = decltype(LiveChildren::pids);
  Listing made;
  made.emplace(0, ListedChild{supervised});
  Listing::node_type entry = made.extract(made.begin());
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  // Listed under the same lock as the start, so a sweep either refuses this
  // child or sees it.
  if (live.closed) return std::unexpected(LaunchFailure{ECANCELED});
  if (const int refused = ready_to_start_child(); refused != 0) return std::unexpected(LaunchFailure{refused});
  ChildStart start{&launch, ::getpid(), 0, false};
  const pid_t pid = vfork_child(start);
  if (pid < 0) return std::unexpected(LaunchFailure{errno});
  if (start.error != 0) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(LaunchFailure{start.error, start.at_exec});
  }
  // A node made already: inserting it allocates nothing.
  entry.key() = pid;
  live.pids.insert(std::move(entry));
  return pid;
}

// The thread every child is started from: it lives as long as the process,
// so the children's parent-death signal fires only when the process ends
// (it would fire when the starting thread ended). Every signal stays
// blocked in it, and in what it forks until that sets its own.
struct Starter {
  std::mutex mutex;
  std::condition_variable changed;
  struct Job {
    const ChildLaunch* launch;
    bool supervised;
    std::expected<pid_t, LaunchFailure> result = std::unexpected(LaunchFailure{});
    bool done = false;
  };
  std::deque<Job*> jobs;
  bool running = false;
  pid_t owner = ::getpid();
};

// A process forked from this one has no starting thread: it starts its own.
Starter& starter() {
  static Starter* s = new Starter;
  if (s->owner != ::getpid()) s = new Starter;
  return *s;
}

// Nothing it runs ends it: a start that runs short of memory (before the
// child is started, see `start_listed_child`) fails with ENOMEM, and the
// next one is tried as any other.
void* run_starter(void*) {
  sigset_t all;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, nullptr);
  Starter& s = starter();
  std::unique_lock lock(s.mutex);
  while (true) {
    s.changed.wait(lock, [&] { return !s.jobs.empty(); });
    Starter::Job* job = s.jobs.front();
    s.jobs.pop_front();
    lock.unlock();
    try {
      job->result = start_listed_child(*job->launch, job->supervised);
    } catch (...) {
      job->result = std::unexpected(LaunchFailure{ENOMEM});
    }
    lock.lock();
    job->done = true;
    s.changed.notify_all();
  }
}

}  // namespace

int start_detached_thread(void* (*body)(void*), void* argument) {
  pthread_attr_t attributes;
  if (const int failed = ::pthread_attr_init(&attributes); failed != 0) return failed;
  ::pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
  pthread_t thread;
  const int failed = ::pthread_create(&thread, &attributes, body, argument);
  ::pthread_attr_destroy(&attributes);
  return failed;
}

std::expected<pid_t, LaunchFailure> launch_child(const ChildLaunch& launch, bool supervised) {
  Starter& s = starter();
  Starter::Job job{&launch, supervised};
  std::unique_lock lock(s.mutex);
  if (!s.running) {
    // Made by the system alone: nothing here can throw while it is made.
    if (const int failed = start_detached_thread(run_starter, nullptr); failed != 0) {
      return std::unexpected(LaunchFailure{failed});
    }
    s.running = true;
  }
  try {
    s.jobs.push_back(&job);
  } catch (const std::bad_alloc&) {
    return std::unexpected(LaunchFailure{ENOMEM});
  }
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return job.done; });
  return job.result;
}

void child_reaped(pid_t pid) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  if (live.pids.erase(pid) != 0) live.reaped.notify_all();
}

void child_command_group(pid_t pid, pid_t group) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  if (auto it = live.pids.find(pid); it != live.pids.end()) it->second.command_group = group;
}

bool signal_started_child(pid_t pid, bool supervised, bool group, int signal) {
  if (pid <= 0) return false;
  // A supervisor's group is the supervisor alone: it passes SIGTERM on to
  // its command's group, and SIGKILL would end it before it could end what
  // its command left.
  if (supervised) return ::kill(pid, signal == SIGKILL ? kEndEverythingSignal : signal) == 0;
  return ::kill(group ? -pid : pid, signal) == 0;
}

bool started_child_stopped(pid_t pid) {
  siginfo_t info{};
  return pid > 0 && ::waitid(P_PID, static_cast<id_t>(pid), &info, WSTOPPED | WNOHANG | WNOWAIT) == 0 &&
         info.si_pid == pid;
}

pid_t first_child_of(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/children";
  // path access: the kernel's list of a process's children in /proc
  base::OwnedFd listed(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  char text[32] = {};
  if (!listed.valid() || ::read(listed.get(), text, sizeof text - 1) <= 0) return 0;
  return static_cast<pid_t>(std::atol(text));
}

void kill_started_child_outright(pid_t pid, bool supervised, pid_t command_group) {
  if (pid <= 0) return;
  // A supervisor that is stopped has not reaped its command, so the
  // command's group id is still its group's.
  if (supervised && command_group <= 0) command_group = first_child_of(pid);
  if (supervised && command_group > 0) ::kill(-command_group, SIGKILL);
  ::kill(pid, SIGKILL);
  if (!supervised) ::kill(-pid, SIGKILL);
}

std::size_t end_all_child_groups(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit) {
  LiveChildren& live = live_children();
  std::unique_lock lock(live.mutex);
  live.closed = true;
  if (live.pids.empty()) return 0;
  const Clock::time_point give_up = Clock::now() + grace + reap_limit;
  for (const auto& [pid, child] : live.pids) {
    if (!signal_started_child(pid, child.supervised, true, SIGTERM)) {
      signal_started_child(pid, child.supervised, false, SIGTERM);
    }
  }
  if (live.reaped.wait_for(lock, grace, [&] { return live.pids.empty(); })) return 0;
  // SIGKILL to every one: a supervisor ends what its command started. One
  // that is stopped (or is stopped later by what it has not ended yet)
  // would end nothing, and is killed outright, as is one still there a
  // while after.
  const Clock::time_point told = Clock::now();
  while (true) {
    std::size_t left = 0;
    // Nothing here allocates: what the sweep has done to each child is kept
    // in its entry.
    for (auto& [pid, child] : live.pids) {
      // Reaped by its owner, which has not taken it off the list yet: its
      // pid may be another process's now.
      siginfo_t info{};
      const int waited = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
      if (waited != 0 && errno == ECHILD) continue;
      // An ended child's group id is still its group's until it is reaped.
      if (!child.swept && !signal_started_child(pid, child.supervised, true, SIGKILL)) {
        signal_started_child(pid, child.supervised, false, SIGKILL);
      }
      child.swept = true;
      if (waited == 0 && info.si_pid == pid) continue;
      ++left;
      if (!child.killed_outright && (started_child_stopped(pid) || Clock::now() - told >= kEndGrace)) {
        kill_started_child_outright(pid, child.supervised, child.command_group);
        child.killed_outright = true;
      }
    }
    const Clock::time_point now = Clock::now();
    if (left == 0 || now >= give_up) return left;
    live.reaped.wait_for(lock, std::min<Clock::duration>(kSweepCheckInterval, give_up - now));
  }
}

}  // namespace zelk::process
