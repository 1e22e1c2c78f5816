#include "zelk/process/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "support/test_support.h"
#include "zelk/process/capture.h"
#include "zelk/process/stop_signals.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;

// Starts two children, ends every child of the process and checks what
// happened: 0, or the number of the first check that failed.
int end_all_children_and_check() {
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
    if (testing::read_until(out.get(), "ready", 10000ms).find("ready") == std::string::npos) return 11;
  }
  // Their owners wait for them as a capture loop would.
  auto own = [](ChildProcess& child) {
    (void)child.wait_exit(std::nullopt);
    (void)child.reap();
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
  EXPECT_EXIT(std::_Exit(end_all_children_and_check()), ::testing::ExitedWithCode(0), "");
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
struct Marked {
  std::filesystem::path dir;
  std::string mark;
};

ProcessSpawnRequest marked_shell(const Marked& m, const std::string& script, std::chrono::nanoseconds timeout = 20s) {
  ProcessSpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", script};
  r.label = "cli-tool";
  r.timeout = timeout;
  r.env = {{"PATH", "/usr/bin:/bin"}, {"DIR", m.dir.string()}, {"MARK", m.mark}};
  r.capture_limit = 1 << 16;
  return r;
}

// The statement of each death test runs in a fork of the test program (the
// process being tied, stopped or killed), so it sees the test's directory.
class ChildLifetimeDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
  // What still runs with the test's mark a while after; killed afterwards,
  // so a failure leaves nothing behind.
  std::vector<pid_t> marked_left() const {
    std::vector<pid_t> left = zelk::testing::processes_with_environment_after("MARK=" + m_.mark, 10000ms);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return left;
  }

  zelk::testing::TempDir dir_;
  const Marked m_{dir_.path(), zelk::testing::unique_mark()};
};

// Starts a command whose group holds two sleepers, writes its pid, waits
// until it runs when asked to, and dies by SIGKILL, which nothing can handle.
int start_then_die(const Marked& m, bool at_once) {
  tie_children_to_this_process();
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", "sleep 100 & sleep 100 & echo ready > \"$DIR/ready\"; wait"};
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"DIR", m.dir.string()}, {"MARK", m.mark}};
  auto child = ChildProcess::spawn(spec);
  if (!child) return 10;
  zelk::testing::write_file(m.dir / "pid", std::to_string(child->pid()));
  if (!at_once && !appears_within(m.dir / "ready", 10000ms)) return 11;
  ::kill(::getpid(), SIGKILL);
  return 12;
}

TEST_F(ChildLifetimeDeathTest, AChildAndItsGroupEndWithTheProcessHoweverSoonItDies) {
  for (const bool at_once : {true, false}) {
    std::filesystem::remove(dir_.path() / "pid");
    std::filesystem::remove(dir_.path() / "ready");
    EXPECT_EXIT(start_then_die(m_, at_once), ::testing::KilledBySignal(SIGKILL), "") << at_once;
    EXPECT_TRUE(pid_in_file_ends(dir_.path() / "pid")) << at_once;
    EXPECT_EQ(marked_left(), std::vector<pid_t>{}) << at_once;
  }
}

// 0, or the number of the first check that failed.
int collect_descendants_that_left(const Marked& m) {
  tie_children_to_this_process();
  const std::filesystem::path dir = m.dir;
  auto run = [&](const std::string& script, std::chrono::nanoseconds timeout = 20s) {
    return spawn_and_capture_process(marked_shell(m, script, timeout));
  };
  auto running = [&](const char* name) { return zelk::testing::process_runs(std::stoi(zelk::testing::read_file(dir / name))); };
  // It ends with its run: the command ends by itself.
  if (!run("setsid sleep 100 & echo $! > \"$DIR/a\"")) return 10;
  if (running("a")) return 11;
  // It ends at the run's timeout.
  auto timed_out = run("setsid sleep 100 & echo $! > \"$DIR/b\"; sleep 100", 500ms);
  if (!timed_out || !timed_out->timed_out) return 12;
  if (running("b")) return 13;
  // Orphaned while its run goes on, it is left alone when another run ends.
  zelk::testing::write_file(dir / "gate", "");
  std::thread long_run([&] {
    (void)run("sh -c 'setsid sleep 100 & echo $! > \"$DIR/c.new\"; mv \"$DIR/c.new\" \"$DIR/c\"'; "
              "while [ -e \"$DIR/gate\" ]; do sleep 0.02; done");
  });
  // Once the inner shell has exited, the sleeper is this process's orphan.
  bool started = appears_within(dir / "c", 10000ms);
  for (int i = 0; started && i < 1000 && parent_of(std::stoi(zelk::testing::read_file(dir / "c"))) != ::getpid(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  started = started && parent_of(std::stoi(zelk::testing::read_file(dir / "c"))) == ::getpid();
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
  take_over_signals();
  tie_children_to_this_process();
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

}  // namespace
}  // namespace zelk::process
