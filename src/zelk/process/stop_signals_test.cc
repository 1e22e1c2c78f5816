#include "zelk/process/stop_signals.h"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "zelk/process/marked_process_testing.h"
#include "zelk/base/atomic_file.h"
#include "zelk/process/capture.h"
#include "zelk/process/child_process.h"
#include "zelk/process/supervisor.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using testing::Marked;
using testing::marked_shell;
using StopSignalsDeathTest = testing::MarkedDeathTest;

// Two runs are stopped: one whose command cleans up and exits 0 on SIGTERM,
// and one whose command must be killed, and whose owner takes its time to
// reap it. The first run must not record what it did (here, a file of its
// output) while the process ends what it started and then dies.
[[noreturn]] void run_record_and_stop(const Marked& m, int signal, bool with_children) {
  const fs::path& dir = m.dir;
  take_over_signals();
  use_embedded_supervisor(true);
  if (with_children) {
    std::thread([m] {
      auto ran = spawn_and_capture_process(marked_shell(
          m, "trap 'echo cleaned-up; exit 0' TERM; echo > \"$DIR/ready-a\"; sleep 100 & wait", 100s));
      (void)base::write_file_atomically_by_path(m.dir, "recorded", ran ? ran->stdout_stream.bytes : "failed",
                                                base::WriteSync::kNone);
    }).detach();
    std::thread([m] {
      ChildSpec spec;
      spec.program = "/bin/sh";
      spec.args = {"-c", "trap '' TERM; echo > \"$DIR/ready-b\"; sleep 100"};
      spec.env = {{"PATH", "/usr/bin:/bin"}, {"DIR", m.dir.string()}, {"MARK", m.mark}};
      auto child = ChildProcess::spawn(spec);
      if (!child) return;
      (void)child->wait_exit(std::nullopt);
      for (int i = 0; i < 100 && !fs::exists(m.dir / "recorded"); ++i) std::this_thread::sleep_for(10ms);
      (void)child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60));
    }).detach();
    for (int i = 0; i < 1000 && !(fs::exists(dir / "ready-a") && fs::exists(dir / "ready-b")); ++i) {
      std::this_thread::sleep_for(10ms);
    }
  }
  ::kill(::getpid(), signal);
  std::this_thread::sleep_for(30s);
  std::_Exit(11);
}

TEST_F(StopSignalsDeathTest, NothingIsRecordedAfterAStopSignalAndTheProcessDiesOfIt) {
  for (const bool with_children : {true, false}) {
    for (const int signal : {SIGINT, SIGTERM}) {
      SCOPED_TRACE(std::string(strsignal(signal)) + (with_children ? " with children" : " before any child"));
      fs::remove(dir_.path() / "ready-a");
      fs::remove(dir_.path() / "ready-b");
      fs::remove(dir_.path() / "recorded");
      EXPECT_EXIT(run_record_and_stop(m_, signal, with_children), ::testing::KilledBySignal(signal),
                  "");
      EXPECT_EQ(fs::exists(dir_.path() / "ready-a") && fs::exists(dir_.path() / "ready-b"), with_children);
      EXPECT_FALSE(fs::exists(dir_.path() / "recorded"));
    }
  }
  EXPECT_EQ(marked_left(), std::vector<pid_t>{});
}

// The signals ignored in `/proc/<self>/status` of a program started as a
// child, as a mask with bit n-1 for signal n; ~0 when unreadable.
uint64_t ignored_in_a_child() {
  ProcessSpawnRequest r;
  r.program = "/bin/grep";
  r.args = {"^SigIgn:", "/proc/self/status"};
  r.label = "cli-tool";
  r.resource_limits = false;
  r.capture_limit = 1024;
  auto ran = spawn_and_capture_process(r);
  if (!ran) return ~uint64_t{0};
  const std::string& line = ran->stdout_stream.bytes;
  const size_t tab = line.find('\t');
  return tab == std::string::npos ? ~uint64_t{0} : std::stoull(line.substr(tab + 1), nullptr, 16);
}

bool ignored_here(int signal) {
  struct sigaction current {};
  return ::sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

// Started as a shell starts a background job (SIGINT and SIGQUIT ignored)
// under nohup (SIGHUP too): those stay ignored here and in every child;
// SIGTERM is still taken over, and what the process itself ignores later
// (SIGPIPE, as the program does) children get at its default.
int check_ignored_at_start() {
  for (const int signal : {SIGINT, SIGQUIT, SIGHUP}) ::signal(signal, SIG_IGN);
  take_over_signals();
  ::signal(SIGPIPE, SIG_IGN);
  if (!ignored_here(SIGINT)) return 10;
  struct sigaction term {};
  if (::sigaction(SIGTERM, nullptr, &term) != 0 || term.sa_handler == SIG_DFL || term.sa_handler == SIG_IGN) return 11;
  const uint64_t ignored = ignored_in_a_child();
  auto bit = [](int signal) { return uint64_t{1} << (signal - 1); };
  if (ignored != (bit(SIGINT) | bit(SIGQUIT) | bit(SIGHUP))) return 12;
  // A Ctrl-C meant for the foreground job passes this one by.
  ::kill(::getpid(), SIGINT);
  ::kill(::getpid(), SIGHUP);
  if (ignored_in_a_child() != ignored) return 13;
  return 0;
}

TEST_F(StopSignalsDeathTest, StopSignalsIgnoredAtStartStayIgnoredHereAndInChildren) {
  EXPECT_EXIT(std::_Exit(check_ignored_at_start()), ::testing::ExitedWithCode(0), "");
}

// A parent that ignored SIGCHLD would have the children reaped unseen.
int run_with_sigchld_ignored_at_start(const Marked& m) {
  ::signal(SIGCHLD, SIG_IGN);
  take_over_signals();
  auto ran = spawn_and_capture_process(marked_shell(m, "echo ran; exit 3", 100s));
  if (!ran) return 10;
  if (ran->wait_status != (3 << 8) || ran->stdout_stream.bytes != "ran\n") return 11;
  auto probed =
      run_silently_together("/bin/sh", {{"-c", "exit 0"}, {"-c", "exit 4"}}, std::chrono::steady_clock::now() + 20s);
  if (probed.size() != 2 || !probed[0] || !probed[1] || *probed[0] != 0 || *probed[1] != (4 << 8)) return 12;
  return 0;
}

TEST_F(StopSignalsDeathTest, ChildrenAreWaitedForWhenSigchldWasIgnoredAtStart) {
  EXPECT_EXIT(std::_Exit(run_with_sigchld_ignored_at_start(m_)), ::testing::ExitedWithCode(0), "");
}

// The thread that stops the process is made with the first child; when it
// cannot be, that child is refused with the reason, and the next start
// tries again.
int start_without_room_for_the_stopping_thread() {
  take_over_signals();
  ChildSpec spec;
  spec.program = "/bin/true";
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) return 10;
  const int lowest_free = ::dup(0);
  if (lowest_free < 0) return 11;
  ::close(lowest_free);
  // Room for one more descriptor (the child opens its null streams one at a
  // time) but not for the pipe the stopping thread is woken through.
  rlimit one_free = files;
  one_free.rlim_cur = static_cast<rlim_t>(lowest_free + 1);
  if (::setrlimit(RLIMIT_NOFILE, &one_free) != 0) return 12;
  auto refused = ChildProcess::spawn(spec);
  ::setrlimit(RLIMIT_NOFILE, &files);
  if (refused) return 13;
  if (refused.error().text != "Too many open files (os error 24)") return 14;
  auto started = ChildProcess::spawn(spec);
  if (!started) return 15;
  auto status = started->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!status || *status != 0) return 16;
  return 0;
}

TEST_F(StopSignalsDeathTest, NoChildStartsWithoutTheThreadThatWouldStopIt) {
  EXPECT_EXIT(std::_Exit(start_without_room_for_the_stopping_thread()), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zelk::process
