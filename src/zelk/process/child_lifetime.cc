#include "zelk/process/child_lifetime.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "zelk/process/child_process.h"
#include "zelk/process/stop_signals.h"

namespace zelk::process {
namespace {

using Clock = std::chrono::steady_clock;

// How long the collection after a reap waits for the child's group to empty
// and for the descendants it killed to be gone.
constexpr auto kCollectLimit = std::chrono::seconds(2);

// Set by `tie_children_to_this_process`.
std::atomic<bool> tied{false};
std::atomic<bool> adopting{false};

// The children started and not yet reaped, each with the clock tick (of the
// clock /proc gives start times in) at which it was started. Built on first
// use, so nothing runs before main; never destroyed, so a thread still
// reaping at exit finds it.
struct LiveChildren {
  pid_t owner = ::getpid();
  std::mutex mutex;
  std::condition_variable reaped;
  std::map<pid_t, uint64_t> pids;
  bool closed = false;
  // The keeper process and this process's end of its socket.
  pid_t keeper = -1;
  int keeper_socket = -1;
};

// A process forked (not started anew) from this one gets a copy of this
// list: the children listed are not its own, so it starts its own list.
LiveChildren& live_children() {
  static LiveChildren* children = new LiveChildren;
  if (children->owner != ::getpid()) children = new LiveChildren;
  return *children;
}

// Clock ticks since boot, the unit of a process's start time in /proc.
uint64_t boot_ticks() {
  static const long per_second = ::sysconf(_SC_CLK_TCK) > 0 ? ::sysconf(_SC_CLK_TCK) : 100;
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const uint64_t ns = static_cast<uint64_t>(now.tv_sec) * 1'000'000'000u + static_cast<uint64_t>(now.tv_nsec);
  return ns / (1'000'000'000u / static_cast<uint64_t>(per_second));
}

// A record on the keeper's socket.
struct KeeperRecord {
  int32_t op;
  int32_t pid;
};
constexpr int32_t kKeeperAdd = 1;   // a child's group, registered by the child
constexpr int32_t kKeeperDrop = 2;  // the group has ended
constexpr size_t kKeeperSlots = size_t{1} << 20;

void send_to_keeper(int socket, int32_t op, pid_t pid) {
  const KeeperRecord record{op, static_cast<int32_t>(pid)};
  while (::send(socket, &record, sizeof record, MSG_NOSIGNAL) < 0 && errno == EINTR) {
  }
}

void close_from(int first) {
  if (::close_range(static_cast<unsigned>(first), ~0U, 0) == 0) return;
  rlimit files{};
  const rlim_t last = ::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY ? files.rlim_cur : 65536;
  for (rlim_t fd = static_cast<rlim_t>(first); fd < last; ++fd) ::close(static_cast<int>(fd));
}

// The keeper: a process of its own session, forked from the starting thread
// (so every signal but SIGKILL stays blocked in it), that lists the groups
// children register and, once this process's end of the socket closes,
// kills those still listed. Runs nothing but system calls.
[[noreturn]] void keep_child_groups(int socket) {
  ::setsid();
  // It holds a copy of this process's memory: nobody may read it.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  if (socket != 3) {
    ::dup2(socket, 3);
    socket = 3;
  }
  const int null = ::open("/dev/null", O_RDWR);
  for (int fd = 0; fd <= 2 && null >= 0; ++fd) ::dup2(null, fd);
  close_from(4);
  (void)!::chdir("/");
  void* memory = ::mmap(nullptr, kKeeperSlots * sizeof(pid_t), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  pid_t* groups = memory == MAP_FAILED ? nullptr : static_cast<pid_t*>(memory);
  size_t count = 0;
  while (true) {
    KeeperRecord record{};
    const ssize_t n = ::recv(socket, &record, sizeof record, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof record)) break;
    if (groups == nullptr || record.pid <= 0) continue;
    if (record.op == kKeeperAdd && count < kKeeperSlots) {
      groups[count++] = record.pid;
    } else if (record.op == kKeeperDrop) {
      for (size_t i = 0; i < count; ++i) {
        if (groups[i] == record.pid) {
          groups[i] = groups[--count];
          break;
        }
      }
    }
  }
  for (size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
  ::_exit(0);
}

// Starts the keeper when there is none yet. Called with the live list locked.
void start_keeper(LiveChildren& live) {
  if (live.keeper > 0) return;
  if (live.keeper_socket >= 0) ::close(live.keeper_socket);
  live.keeper_socket = -1;
  int ends[2];
  if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) return;
  const pid_t pid = ::fork();
  if (pid == 0) keep_child_groups(ends[1]);
  ::close(ends[1]);
  if (pid < 0) {
    ::close(ends[0]);
    return;
  }
  live.keeper = pid;
  live.keeper_socket = ends[0];
}

// What the child of `vfork` reads and writes; `error` is how it tells the
// parent (whose memory it shares until it runs its program) what failed.
struct ChildStart {
  const ChildLaunch* launch;
  pid_t parent;
  int keeper_socket;
  volatile int error;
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
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) fail(errno);
  // The parent may have died before the signal was armed.
  if (::getppid() != start.parent) ::_exit(127);
  if (start.keeper_socket >= 0) send_to_keeper(start.keeper_socket, kKeeperAdd, ::getpid());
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
  if (launch.cwd != nullptr && ::chdir(launch.cwd) != 0) fail(errno);
  struct sigaction by_default {};
  by_default.sa_handler = SIG_DFL;
  for (int signal = 1; signal < NSIG; ++signal) {
    if (signal != SIGKILL && signal != SIGSTOP) ::sigaction(signal, &by_default, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(launch.path, launch.argv, launch.envp);
  fail_start(start, errno);
}

[[gnu::noinline]] pid_t vfork_child(ChildStart& start) {
  const pid_t pid = ::vfork();
  if (pid == 0) become_child(start);
  return pid;
}

// Runs on the starting thread.
std::expected<pid_t, int> start_child(const ChildLaunch& launch) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  // Listed under the same lock as the start, so a sweep either refuses this
  // child or sees it, and a collection never takes it for an orphan.
  if (live.closed) return std::unexpected(ECANCELED);
  if (tied.load()) {
    (void)install_stop_signals();
    start_keeper(live);
  }
  ChildStart start{&launch, ::getpid(), live.keeper_socket, 0};
  const uint64_t tick = boot_ticks();
  const pid_t pid = vfork_child(start);
  if (pid < 0) return std::unexpected(errno);
  if (start.error != 0) {
    if (live.keeper_socket >= 0) send_to_keeper(live.keeper_socket, kKeeperDrop, pid);
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    return std::unexpected(static_cast<int>(start.error));
  }
  live.pids.emplace(pid, tick);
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
    std::expected<pid_t, int> result = std::unexpected(0);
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

[[noreturn]] void run_starter() {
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
    job->result = start_child(*job->launch);
    lock.lock();
    job->done = true;
    s.changed.notify_all();
  }
}

// A process's status line fields from /proc/<pid>/stat.
struct ProcessStat {
  char state = '?';
  pid_t parent = 0;
  pid_t group = 0;
  uint64_t start = 0;
};

std::optional<ProcessStat> read_process_stat(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[1024];
  const ssize_t n = ::read(fd, buffer, sizeof buffer - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view text(buffer, static_cast<size_t>(n));
  // The name may hold anything, ")" included: the fields follow the last one.
  const size_t close = text.rfind(')');
  if (close == std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> fields;
  size_t at = close + 1;
  while (at < text.size() && fields.size() < 20) {
    while (at < text.size() && text[at] == ' ') ++at;
    const size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) fields.push_back(text.substr(at, end - at));
    at = end;
  }
  // state, ppid, pgrp, then 16 more up to the start time.
  if (fields.size() < 20 || fields[0].empty()) return std::nullopt;
  ProcessStat stat;
  stat.state = fields[0][0];
  auto number = [](std::string_view field, auto& value) {
    return std::from_chars(field.data(), field.data() + field.size(), value).ec == std::errc();
  };
  if (!number(fields[1], stat.parent) || !number(fields[2], stat.group) || !number(fields[19], stat.start)) {
    return std::nullopt;
  }
  return stat;
}

// The pids of this process's children, from every thread's children list,
// or (where the kernel keeps no such list) from every process's parent.
std::vector<pid_t> children_of_this_process() {
  std::vector<pid_t> children;
  bool listed = false;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    listed = true;
    while (dirent* task = ::readdir(tasks)) {
      if (task->d_name[0] == '.') continue;
      const std::string path = std::string("/proc/self/task/") + task->d_name + "/children";
      const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0) {
        if (errno == ENOENT && std::string_view(task->d_name) == std::to_string(::getpid())) listed = false;
        continue;
      }
      std::string text;
      char buffer[4096];
      for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
      ::close(fd);
      pid_t pid = 0;
      for (const char* p = text.data(); p < text.data() + text.size();) {
        auto [next, error] = std::from_chars(p, text.data() + text.size(), pid);
        if (error == std::errc()) children.push_back(pid);
        p = next == p ? p + 1 : next;
      }
    }
    ::closedir(tasks);
  }
  if (listed) return children;
  children.clear();
  const pid_t self = ::getpid();
  if (DIR* all = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(all)) {
      pid_t pid = 0;
      const std::string_view name = entry->d_name;
      if (std::from_chars(name.data(), name.data() + name.size(), pid).ptr != name.data() + name.size()) continue;
      if (auto stat = read_process_stat(pid); stat && stat->parent == self) children.push_back(pid);
    }
    ::closedir(all);
  }
  return children;
}

// True when a run still going may have started a process that started at
// `tick`: one that was itself started no later.
bool may_belong_to_a_running_child(const LiveChildren& live, uint64_t tick) {
  for (const auto& [pid, started] : live.pids) {
    if (started <= tick) return true;
  }
  return false;
}

// Collects the adopted descendants: reaps those that have ended and kills
// (with their groups) those no running child may have started. With a
// `group`, also waits for that group to empty; at most `kCollectLimit`.
void collect_adopted(std::optional<pid_t> group) {
  if (!adopting.load()) return;
  static std::mutex collecting;
  std::lock_guard one(collecting);
  LiveChildren& live = live_children();
  const auto until = Clock::now() + kCollectLimit;
  while (true) {
    bool pending = false;
    {
      std::lock_guard lock(live.mutex);
      for (pid_t child : children_of_this_process()) {
        if (live.pids.contains(child)) continue;
        const auto stat = read_process_stat(child);
        if (!stat) continue;
        if (stat->state == 'Z' || stat->state == 'X') {
          if (::waitpid(child, nullptr, WNOHANG) == child && child == live.keeper) live.keeper = -1;
          continue;
        }
        if (child == live.keeper || may_belong_to_a_running_child(live, stat->start)) continue;
        if (stat->group == child) ::kill(-child, SIGKILL);
        ::kill(child, SIGKILL);
        pending = true;
      }
    }
    if (group && ::kill(-*group, 0) == 0) pending = true;
    if (!pending || Clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

}  // namespace

std::expected<pid_t, int> launch_child(const ChildLaunch& launch) {
  Starter& s = starter();
  Starter::Job job{&launch};
  std::unique_lock lock(s.mutex);
  if (!s.running) {
    try {
      std::thread(run_starter).detach();
    } catch (const std::system_error& failure) {
      return std::unexpected(failure.code().value());
    }
    s.running = true;
  }
  s.jobs.push_back(&job);
  s.changed.notify_all();
  s.changed.wait(lock, [&] { return job.done; });
  return job.result;
}

void release_child_group(pid_t pid) {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  if (live.keeper_socket >= 0) send_to_keeper(live.keeper_socket, kKeeperDrop, pid);
}

void child_reaped(pid_t pid) {
  LiveChildren& live = live_children();
  {
    std::lock_guard lock(live.mutex);
    if (live.pids.erase(pid) != 0) live.reaped.notify_all();
  }
  collect_adopted(pid);
}

std::size_t end_all_child_groups(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit) {
  LiveChildren& live = live_children();
  std::size_t left = 0;
  {
    std::unique_lock lock(live.mutex);
    live.closed = true;
    auto signal_all = [&](int signal) {
      for (const auto& [pid, started] : live.pids) {
        if (::kill(-pid, signal) != 0) ::kill(pid, signal);
      }
    };
    if (!live.pids.empty()) {
      signal_all(SIGTERM);
      if (!live.reaped.wait_for(lock, grace, [&] { return live.pids.empty(); })) {
        signal_all(SIGKILL);
        live.reaped.wait_for(lock, reap_limit, [&] { return live.pids.empty(); });
      }
    }
    left = live.pids.size();
  }
  collect_adopted(std::nullopt);
  return left;
}

void end_child_keeper() {
  LiveChildren& live = live_children();
  std::lock_guard lock(live.mutex);
  live.closed = true;
  if (live.keeper_socket >= 0) ::close(live.keeper_socket);
  live.keeper_socket = -1;
  if (live.keeper > 0) {
    while (::waitpid(live.keeper, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  live.keeper = -1;
}

void tie_children_to_this_process() {
  tied.store(true);
  adopting.store(::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) == 0);
}

}  // namespace zelk::process
