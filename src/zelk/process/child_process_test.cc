#include "zelk/process/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <sstream>
#include <thread>

#include "support/test_support.h"
#include "zelk/process/marked_process_testing.h"
#include "zelk/process/capture.h"
#include "zelk/process/child_lifetime.h"
#include "zelk/process/sandbox_seccomp.h"
#include "zelk/process/stop_signals.h"
#include "zelk/process/supervisor.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;

// Starts two children, ends every child of the process and checks what
// happened: 0, or the number of the first check that failed. A supervised
// child gets SIGTERM through its supervisor, and SIGKILL as the end of
// everything, with the same outcome.
int end_all_children_and_check(bool supervised) {
  if (supervised) use_embedded_supervisor(true);
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.stdout_mode = Stdio::kPipe;
  // One ends at SIGTERM; the other ignores it (and says so once its trap is
  // set) and must be killed.
  spec.args = {"-c", "echo ready; sleep 60"};
  auto obedient = ChildProcess::spawn(spec);
  spec.args = {"-c", "trap '' TERM; echo ready; sleep 60 & wait; sleep 60"};
  auto stubborn = ChildProcess::spawn(spec);
  if (!obedient || !stubborn) return 10;
  for (ChildProcess* child : {&*obedient, &*stubborn}) {
    UniqueFd out = child->take_stdout();
    if (zelk::testing::read_until(out.get(), "ready", 10000ms).find("ready") == std::string::npos) return 11;
  }
  // Their owners wait for them as a capture loop would.
  auto own = [](ChildProcess& child) {
    (void)child.wait_exit(std::nullopt);
    (void)child.reap(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  };
  std::thread first(own, std::ref(*obedient));
  std::thread second(own, std::ref(*stubborn));
  const auto start = std::chrono::steady_clock::now();
  const size_t left = end_all_child_groups(100ms, 5000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  first.join();
  second.join();
  if (left != 0) return 12;
  const int a = obedient->wait_status();
  const int b = stubborn->wait_status();
  if (!WIFSIGNALED(a) || WTERMSIG(a) != SIGTERM) return 13;
  if (!WIFSIGNALED(b) || WTERMSIG(b) != SIGKILL) return 14;
  if (took < 100ms) return 15;
  auto refused = ChildProcess::spawn(spec);
  if (refused || refused.error().kind != std::errc::operation_canceled) return 16;
  if (end_all_child_groups(100ms, 100ms) != 0) return 17;
  return 0;
}

// Nothing may start after the sweep, so it runs in a child of the test program.
TEST(ChildProcessDeathTest, EndingAllGroupsTermsKillsWaitsForTheOwnersAndRefusesNewChildren) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const bool supervised : {false, true}) {
    EXPECT_EXIT(std::_Exit(end_all_children_and_check(supervised)), ::testing::ExitedWithCode(0), "") << supervised;
  }
}

// The parent of `pid`, or 0.
pid_t parent_of(pid_t pid) {
  const std::string stat = zelk::testing::read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  if (close == std::string::npos || close + 4 >= stat.size()) return 0;
  return static_cast<pid_t>(std::atol(stat.c_str() + close + 4));
}

// Waits up to ten seconds for the pid written in `file` to stop running.
bool pid_in_file_ends(const std::filesystem::path& file) {
  const pid_t pid = static_cast<pid_t>(std::stol(zelk::testing::read_file(file)));
  for (int i = 0; i < 1000 && zelk::testing::process_runs(pid); ++i) std::this_thread::sleep_for(10ms);
  return !zelk::testing::process_runs(pid);
}

bool appears_within(const std::filesystem::path& path, std::chrono::milliseconds limit) {
  for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
    if (std::filesystem::exists(path)) return true;
    std::this_thread::sleep_for(10ms);
  }
  return std::filesystem::exists(path);
}

// The test's directory and mark, which the commands get as DIR and MARK.
using testing::Marked;
using testing::marked_shell;
// The statement of each death test runs in a fork of the test program (the
// process being tied, stopped or killed), so it sees the test's directory.
using ChildLifetimeDeathTest = testing::MarkedDeathTest;

// A command that leaves a sleeper in its group, a daemon whose parent has
// gone ("(setsid sleep &)"), and a descendant out of its group whose parent
// still runs; each writes its pid to a file of the directory (suffix `tag`),
// then the command says it is ready and waits.
std::string leaving_everywhere(const std::string& tag) {
  const std::string dir = "\"$DIR/";
  return "sleep 100 & echo $! > " + dir + "group" + tag + "\"; "
         "(setsid sleep 100 & echo $! > " + dir + "daemon" + tag + "\") ; "
         "setsid sleep 100 & echo $! > " + dir + "setsid" + tag + "\"; "
         "echo ready > " + dir + "ready" + tag + "\"; wait";
}

// Starts such a command under a supervisor, writes its pid, waits until it
// runs when asked to, and dies by SIGKILL, which nothing can handle.
int start_then_die(const Marked& m, bool at_once) {
  use_embedded_supervisor(true);
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", leaving_everywhere("")};
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"DIR", m.dir.string()}, {"MARK", m.mark}};
  auto child = ChildProcess::spawn(spec);
  if (!child) return 10;
  zelk::testing::write_file(m.dir / "pid", std::to_string(child->pid()));
  if (!at_once && !appears_within(m.dir / "ready", 10000ms)) return 11;
  ::kill(::getpid(), SIGKILL);
  return 12;
}

// Whatever the command started ends with the process, also what left its
// group: a daemon (adopted by the supervisor) and a descendant whose parent
// still ran when the process died.
TEST_F(ChildLifetimeDeathTest, EverythingAChildStartedEndsWithTheProcessHoweverSoonItDies) {
  for (const bool at_once : {true, false}) {
    for (const char* file : {"pid", "ready", "group", "daemon", "setsid"}) std::filesystem::remove(dir_.path() / file);
    EXPECT_EXIT(start_then_die(m_, at_once), ::testing::KilledBySignal(SIGKILL), "") << at_once;
    EXPECT_TRUE(pid_in_file_ends(dir_.path() / "pid")) << at_once;
    if (!at_once) {
      for (const char* file : {"group", "daemon", "setsid"}) EXPECT_TRUE(pid_in_file_ends(dir_.path() / file)) << file;
    }
    EXPECT_EQ(marked_left(), std::vector<pid_t>{}) << at_once;
  }
}

// 0, or the number of the first check that failed.
int collect_descendants_that_left(const Marked& m) {
  use_embedded_supervisor(true);
  const std::filesystem::path dir = m.dir;
  auto run = [&](const std::string& script, std::chrono::nanoseconds timeout = 20s) {
    return spawn_and_capture_process(marked_shell(m, script, timeout));
  };
  auto running = [&](const char* name) { return zelk::testing::process_runs(std::stoi(zelk::testing::read_file(dir / name))); };
  // It ends with its run: the command ends by itself.
  if (!run("setsid sleep 100 & echo $! > \"$DIR/a\"")) return 10;
  if (running("a")) return 11;
  // It ends at the run's timeout.
  auto timed_out = run("setsid sleep 100 & echo $! > \"$DIR/b\"; sleep 100", 3s);
  if (!timed_out || !timed_out->timed_out) return 12;
  if (running("b")) return 13;
  // Orphaned while its run goes on, it is left alone when another run ends.
  zelk::testing::write_file(dir / "gate", "");
  std::thread long_run([&] {
    (void)run("sh -c 'setsid sleep 100 & echo $! > \"$DIR/c.new\"; mv \"$DIR/c.new\" \"$DIR/c\"'; "
              "while [ -e \"$DIR/gate\" ]; do sleep 0.02; done");
  });
  // Once the inner shell has exited, the sleeper is its run's supervisor's orphan.
  auto adopted = [&] {
    const pid_t parent = parent_of(std::stoi(zelk::testing::read_file(dir / "c")));
    return zelk::testing::read_file("/proc/" + std::to_string(parent) + "/comm") == std::string(kSupervisorName) + "\n";
  };
  bool started = appears_within(dir / "c", 10000ms);
  for (int i = 0; started && i < 1000 && !adopted(); ++i) std::this_thread::sleep_for(10ms);
  started = started && adopted();
  if (started) (void)run("true");
  const bool spared = started && running("c");
  std::filesystem::remove(dir / "gate");
  long_run.join();
  if (!started) return 14;
  if (!spared) return 15;
  if (running("c")) return 16;
  return 0;
}

TEST_F(ChildLifetimeDeathTest, DescendantsThatLeftTheGroupEndWithTheirRunAndNoSooner) {
  EXPECT_EXIT(std::_Exit(collect_descendants_that_left(m_)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(marked_left(), std::vector<pid_t>{});
}

// Runs a command that ignores SIGTERM and leaves a descendant out of its
// group, and sends this process `signal` once it runs.
int run_then_stop(const Marked& m, int signal) {
  use_embedded_supervisor(true);
  take_over_signals();
  std::thread owner([&] {
    (void)spawn_and_capture_process(marked_shell(
        m, "trap '' TERM; setsid sleep 100 & sleep 100 & echo ready > \"$DIR/ready\"; while :; do sleep 1; done", 100s));
  });
  owner.detach();
  if (!appears_within(m.dir / "ready", 10000ms)) return 10;
  ::kill(::getpid(), signal);
  std::this_thread::sleep_for(30s);
  return 11;
}

TEST_F(ChildLifetimeDeathTest, AStopSignalEndsWhatWasStartedAndThenTheProcessBySameSignal) {
  for (const int signal : {SIGINT, SIGTERM}) {
    std::filesystem::remove(dir_.path() / "ready");
    EXPECT_EXIT(run_then_stop(m_, signal), ::testing::KilledBySignal(signal), "") << signal;
    EXPECT_EQ(marked_left(), std::vector<pid_t>{}) << signal;
  }
}

// Runs a command that stops its supervisor (`when`: at once, or once the
// supervisor passes it the sweep's SIGTERM), with a sleeper in its group,
// and its owner waiting for it as a capture loop would; then ends every
// child. 0, or the number of the first check that failed.
int end_all_with_a_stopped_supervisor(const Marked& m, const std::string& when) {
  use_embedded_supervisor(true);
  ChildSpec spec;
  spec.program = "/bin/sh";
  const std::string stop = when == "at once" ? "kill -STOP $PPID; " : "trap 'kill -STOP $PPID' TERM; ";
  spec.args = {"-c", "trap '' TERM; sleep 100 & echo $! > \"$DIR/group\"; " + stop +
                         "echo ready > \"$DIR/ready\"; wait"};
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"DIR", m.dir.string()}, {"MARK", m.mark}};
  auto child = ChildProcess::spawn(spec);
  if (!child) return 10;
  if (!appears_within(m.dir / "ready", 10000ms)) return 11;
  const bool stopped_at_once = when == "at once";
  for (int i = 0; stopped_at_once && i < 1000 && !started_child_stopped(child->pid()); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  if (started_child_stopped(child->pid()) != stopped_at_once) return 12;
  // Its owner looks for no stop before a deadline of its own (here 20 s,
  // after which it kills the child outright, so the test ends).
  std::thread owner([&] {
    (void)child->wait_exit(std::chrono::steady_clock::now() + 20s);
    (void)child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  });
  const auto start = std::chrono::steady_clock::now();
  const size_t left = end_all_child_groups(100ms, 5000ms);
  const auto took = std::chrono::steady_clock::now() - start;
  owner.join();
  if (left != 0) return 13;
  // At once, not at the limit: a loaded machine may take a while.
  if (took >= 3s) return 14;
  if (zelk::testing::process_runs(child->pid())) return 15;
  if (!pid_in_file_ends(m.dir / "group")) return 16;
  return 0;
}

// A supervisor stopped under its command, before the sweep or while it
// runs, takes neither its SIGTERM nor the end of everything: the sweep
// kills it outright with its command's group instead of waiting out its
// limit, and nothing is left.
TEST_F(ChildLifetimeDeathTest, EndingAllGroupsKillsAStoppedSupervisorAndItsCommandsGroupAtOnce) {
  for (const char* when : {"at once", "at SIGTERM"}) {
    for (const char* file : {"ready", "group"}) std::filesystem::remove(dir_.path() / file);
    EXPECT_EXIT(std::_Exit(end_all_with_a_stopped_supervisor(m_, when)), ::testing::ExitedWithCode(0), "") << when;
    EXPECT_EQ(marked_left(), std::vector<pid_t>{}) << when;
  }
}

// This process may have children it did not start (a shell's background
// job, inherited when the shell ran it with exec), and those may leave
// orphans of their own: running commands never touches them.
int leave_alone_what_was_not_started(const Marked& m) {
  use_embedded_supervisor(true);
  const std::string script = "sleep 100 & echo $! > \"$DIR/orphan\"";
  pid_t inherited = 0;
  const char* sleeper[] = {"/bin/sleep", "100", nullptr};
  const char* orphaning[] = {"/bin/sh", "-c", script.c_str(), nullptr};
  const std::string dir = "DIR=" + m.dir.string(), mark = "MARK=" + m.mark;
  char* env[] = {const_cast<char*>(dir.c_str()), const_cast<char*>(mark.c_str()), nullptr};
  pid_t parent_of_orphan = 0;
  if (::posix_spawn(&inherited, sleeper[0], nullptr, nullptr, const_cast<char**>(sleeper), env) != 0) return 10;
  if (::posix_spawn(&parent_of_orphan, orphaning[0], nullptr, nullptr, const_cast<char**>(orphaning), env) != 0) return 11;
  if (::waitpid(parent_of_orphan, nullptr, 0) != parent_of_orphan) return 12;
  const pid_t orphan = std::stoi(zelk::testing::read_file(m.dir / "orphan"));
  if (!spawn_and_capture_process(marked_shell(m, "true"))) return 13;
  if (!spawn_and_capture_process(marked_shell(m, "sleep 100", 200ms))) return 14;
  const bool both_run = zelk::testing::process_runs(inherited) && zelk::testing::process_runs(orphan);
  ::kill(inherited, SIGKILL);
  ::kill(orphan, SIGKILL);
  return both_run ? 0 : 15;
}

TEST_F(ChildLifetimeDeathTest, ProcessesItDidNotStartAreLeftAlone) {
  EXPECT_EXIT(std::_Exit(leave_alone_what_was_not_started(m_)), ::testing::ExitedWithCode(0), "");
  EXPECT_EQ(marked_left(), std::vector<pid_t>{});
}

// A supervisor killed under its command (by whoever: here the command
// itself) takes the command with it, but not what the command left in its
// group: those are ended as soon as the supervisor is seen gone, and the
// run's output is waited for only a short grace, not its whole timeout. The
// run says which signal killed the supervisor, whose wait status it keeps.
TEST(ChildLifetime, AKilledSupervisorsCommandGroupEndsAtOnce) {
  use_embedded_supervisor(true);
  zelk::testing::TempDir dir;
  const Marked m{dir.path(), zelk::testing::unique_mark()};
  for (const int signal : {SIGKILL, SIGINT}) {
    SCOPED_TRACE(signal);
    // What the command wrote last has no line feed: the run's line starts a
    // line of its own.
    const std::string script = "sleep 100 & echo $! > \"$DIR/group\"; setsid sleep 100 & echo $! > \"$DIR/setsid\"; "
                               "printf started >&2; sleep 100 & kill -" + std::to_string(signal) + " $PPID; wait";
    auto captured = spawn_and_capture_process(marked_shell(m, script, 60s));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->supervisor_killed_by, std::optional<int>(signal));
    EXPECT_TRUE(WIFSIGNALED(captured->wait_status) && WTERMSIG(captured->wait_status) == signal)
        << captured->wait_status;
    EXPECT_EQ(captured->stderr_stream.bytes, "started\n" + killed_supervisor_text(signal) + "\n");
    EXPECT_FALSE(captured->timed_out);
    // The sleeper that left the group still holds the pipes: the run ended
    // long before its timeout all the same.
    EXPECT_LT(captured->duration_ms, 30000U);
    EXPECT_TRUE(pid_in_file_ends(dir.path() / "group"));
    const pid_t left_group = static_cast<pid_t>(std::stol(zelk::testing::read_file(dir.path() / "setsid")));
    ::kill(left_group, SIGKILL);
    const std::vector<pid_t> left = zelk::testing::processes_with_environment_after("MARK=" + m.mark, 10000ms);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(left, std::vector<pid_t>{});
  }
  use_embedded_supervisor(false);
}

// A command that kills its supervisor at once may do so before the
// supervisor has told that it started it: the run says the same of it.
// (Which comes first is the machine's choice, mostly the supervisor's
// telling; the test runs it a number of times.)
TEST(ChildLifetime, ASupervisorKilledBeforeItToldTheStartIsNamedAlike) {
  use_embedded_supervisor(true);
  zelk::testing::TempDir dir;
  const Marked m{dir.path(), zelk::testing::unique_mark()};
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    ProcessSpawnRequest request = marked_shell(m, "kill -KILL $PPID", 60s);
    request.resource_limits = false;
    auto captured = spawn_and_capture_process(std::move(request));
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_EQ(captured->supervisor_killed_by, std::optional<int>(SIGKILL));
    EXPECT_EQ(captured->stderr_stream.bytes, killed_supervisor_text(SIGKILL) + "\n");
  }
  use_embedded_supervisor(false);
}

// A supervisor stopped under its command (by the command, with SIGSTOP or
// SIGTSTP, or by the user) takes neither the SIGTERM of the timeout nor the
// signal that ends everything: it is killed outright with its command's
// group, and the run ends at its timeout, leaving nothing running or
// stopped. Should the run not end, the test kills the supervisor itself
// after 30 s, so it never hangs.
TEST(ChildLifetime, AStoppedSupervisorIsKilledWithItsCommandsGroupAtTheTimeout) {
  use_embedded_supervisor(true);
  zelk::testing::TempDir dir;
  const Marked m{dir.path(), zelk::testing::unique_mark()};
  struct Case {
    const char* name;
    std::string stop;  // what the command does once it is ready; "": the test stops it
  };
  const Case cases[] = {
      {"SIGSTOP from the command", "kill -STOP $PPID"},
      {"SIGTSTP from the command", "kill -TSTP $PPID"},
      {"SIGSTOP from the user", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"group", "supervisor"}) std::filesystem::remove(dir.path() / file);
    const std::string script = "sleep 100 & echo $! > \"$DIR/group\"; echo $PPID > \"$DIR/supervisor.new\"; "
                               "mv \"$DIR/supervisor.new\" \"$DIR/supervisor\"; " + c.stop + "\nwait";
    auto run = std::async(std::launch::async, [&] { return spawn_and_capture_process(marked_shell(m, script, 2s)); });
    const bool ready = appears_within(dir.path() / "supervisor", 10000ms);
    const pid_t supervisor = ready ? static_cast<pid_t>(std::stol(zelk::testing::read_file(dir.path() / "supervisor"))) : 0;
    if (ready && c.stop.empty()) ::kill(supervisor, SIGSTOP);
    if (run.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      if (ready) ::kill(supervisor, SIGKILL);
    }
    auto captured = run.get();
    ASSERT_TRUE(ready);
    ASSERT_TRUE(captured.has_value()) << captured.error().message();
    EXPECT_TRUE(captured->timed_out);
    // Killed by this process at the timeout: that is the run's ending, and
    // no other killer's.
    EXPECT_TRUE(WIFSIGNALED(captured->wait_status) && WTERMSIG(captured->wait_status) == SIGKILL)
        << captured->wait_status;
    EXPECT_EQ(captured->supervisor_killed_by, std::nullopt);
    EXPECT_EQ(captured->stderr_stream.bytes, "");
    EXPECT_FALSE(zelk::testing::process_runs(supervisor));
    EXPECT_TRUE(pid_in_file_ends(dir.path() / "group"));
    const std::vector<pid_t> left = zelk::testing::processes_with_environment_after("MARK=" + m.mark, 10000ms);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(left, std::vector<pid_t>{});
  }
  use_embedded_supervisor(false);
}

// How a start is made to fail, for the test below.
enum class FailedStart {
  kArgumentTooLong,    // one argument over the kernel's 128 KiB string limit
  kNoDescriptorLeft,   // every descriptor this process may have is taken
  kMemoryFileRefused,  // the system's policy refuses memory files (EMFILE)
  kFileSizeLimit,      // a file-size limit below the supervisor program's size
};

// `sh -c script` with its standard output a pipe.
ChildSpec shell_with_output(const std::string& script) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env = {{"PATH", "/usr/bin:/bin"}};
  spec.stdout_mode = Stdio::kPipe;
  return spec;
}

// The name of the parent of a shell child started now, as it prints it;
// "<error text>" when the child does not start.
std::string parent_name_of_a_child() {
  auto child = ChildProcess::spawn(shell_with_output("cat /proc/$PPID/comm"));
  if (!child) return "<" + child.error().text + ">";
  UniqueFd out = child->take_stdout();
  const std::string name = zelk::testing::read_until_closed(out.get(), 10000ms).value_or("<still open>");
  (void)child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  return name;
}

// Fails one start by `road`, then starts another: 0 when the failed one
// failed with `error` ("" for none: it ran) and the next one ran under a
// supervisor when `supervised_after`, else the number of the first check
// that failed.
int fail_one_start_then_start_another(FailedStart road, const std::string& error, bool supervised_after) {
  // A supervisor program of its own, made at this process's first start.
  use_embedded_supervisor(false);
  use_embedded_supervisor(true);
  const std::string own_name = zelk::testing::read_file("/proc/self/comm");
  std::string failed;
  if (road == FailedStart::kArgumentTooLong) {
    ChildSpec spec;
    spec.program = "/bin/sh";
    spec.args = {"-c", "true", "sh", std::string(140000, 'x')};
    spec.env = {{"PATH", "/usr/bin:/bin"}};
    auto child = ChildProcess::spawn(spec);
    failed = child ? "" : child.error().text;
  } else if (road == FailedStart::kNoDescriptorLeft) {
    rlimit files{};
    if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 10;
    const rlimit lowered{256, files.rlim_max};
    if (::setrlimit(RLIMIT_NOFILE, &lowered) != 0) return 11;
    std::vector<int> taken;
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) taken.push_back(fd);
    failed = parent_name_of_a_child();
    failed = failed.starts_with("<") ? failed.substr(1, failed.size() - 2) : "";
    for (const int fd : taken) ::close(fd);
  } else if (road == FailedStart::kFileSizeLimit) {
    rlimit size{};
    if (::getrlimit(RLIMIT_FSIZE, &size) != 0) return 10;
    const rlimit lowered{16384, size.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &lowered) != 0) return 11;
    const std::string name = parent_name_of_a_child();
    failed = name.starts_with("<") ? name.substr(1, name.size() - 2) : "";
  } else {
    const std::optional<std::string> filter = call_refusing_filter_program(SYS_memfd_create, EMFILE);
    if (!filter) return 12;
    if (!zelk::testing::load_seccomp_filter(*filter)) return 13;
    const std::string name = parent_name_of_a_child();
    failed = name.starts_with("<") ? name.substr(1, name.size() - 2) : "";
  }
  if (failed != error) {
    std::fprintf(stderr, "failed start: %s\n", failed.c_str());
    return 14;
  }
  const std::string next = parent_name_of_a_child();
  if (next != (supervised_after ? std::string(kSupervisorName) + "\n" : own_name)) {
    std::fprintf(stderr, "next start's parent: %s\n", next.c_str());
    return 15;
  }
  return 0;
}

// A start that fails for its own reasons (an argument the kernel will not
// take) or for a passing shortage (no descriptor left, which also keeps the
// supervisor's memory file from being made) fails with the system's error
// and leaves the next start supervised. A memory file the system refuses
// while descriptors are there is its policy, and one larger than the
// file-size limit is refused too (the limit's SIGXFSZ never ends the
// process): children run without a supervisor.
TEST(ChildProcessDeathTest, OnlyASupervisorTheSystemRefusesTurnsSupervisionOff) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    FailedStart road;
    std::string error;
    bool supervised_after;
  };
  const Case cases[] = {
      {"argument too long", FailedStart::kArgumentTooLong, "Argument list too long (os error 7)", true},
      {"no descriptor left", FailedStart::kNoDescriptorLeft, "Too many open files (os error 24)", true},
      {"memory files refused", FailedStart::kMemoryFileRefused, "", false},
      {"file-size limit below the program", FailedStart::kFileSizeLimit, "", false},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(std::_Exit(fail_one_start_then_start_another(c.road, c.error, c.supervised_after)),
                ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

// Starts a command with every exec refused with `error` (a system-call
// filter stands in for a file system that fails the supervisor's program):
// 0 when the start failed with `expected`, else the number of the check
// that failed.
int start_with_exec_failing(int error, const std::string& expected) {
  use_embedded_supervisor(true);
  const std::optional<std::string> filter = call_refusing_filter_program(SYS_execve, error);
  if (!filter) return 10;
  if (!zelk::testing::load_seccomp_filter(*filter)) return 11;
  auto child = ChildProcess::spawn(shell_with_output("echo ran"));
  if (child) return 12;
  if (child.error().text != expected) {
    std::fprintf(stderr, "failed start: %s\n", child.error().text.c_str());
    return 13;
  }
  return 0;
}

// A supervisor whose own start fails for another reason than the five by
// which the system refuses it (an I/O error reading its program, its file
// busy, a loop of links) fails that start, which says that the supervisor
// could not be started and why: the command never ran, and is not blamed.
// Arguments too long would refuse the command alike: that is the command's.
TEST(ChildProcessDeathTest, ASupervisorThatCannotStartIsNamedWithTheReason) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::pair<int, std::string> cases[] = {
      {EIO, "zelk-supervise could not be started: Input/output error (os error 5)"},
      {ETXTBSY, "zelk-supervise could not be started: Text file busy (os error 26)"},
      {ELOOP, "zelk-supervise could not be started: Too many levels of symbolic links (os error 40)"},
      {ENOMEM, "zelk-supervise could not be started: Cannot allocate memory (os error 12)"},
      {E2BIG, "Argument list too long (os error 7)"},
  };
  for (const auto& [error, expected] : cases) {
    EXPECT_EXIT(std::_Exit(start_with_exec_failing(error, expected)), ::testing::ExitedWithCode(0), "") << error;
  }
}

// What runs beside a command is no copy of this program: nothing that
// looks for it by name (`ps -C`, `killall`) finds anything but it.
TEST(ChildLifetime, WhatRunsBesideACommandHasANameOfItsOwn) {
  const std::string own_name = zelk::testing::read_file("/proc/self/comm");
  use_embedded_supervisor(true);
  auto child = ChildProcess::spawn(shell_with_output("echo ready; exec sleep 100"));
  use_embedded_supervisor(false);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "ready", 10000ms), "ready\n");
  EXPECT_EQ(zelk::testing::read_file("/proc/" + std::to_string(child->pid()) + "/comm"),
            std::string(kSupervisorName) + "\n");
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::istringstream children(zelk::testing::read_file(task.path() / "children"));
    for (pid_t pid; children >> pid;) {
      EXPECT_NE(zelk::testing::read_file("/proc/" + std::to_string(pid) + "/comm"), own_name) << pid;
    }
  }
  child->signal_group(SIGKILL);
  const int status = child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace
}  // namespace zelk::process
