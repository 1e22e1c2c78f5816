#include "zelk/process/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/test_support.h"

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

}  // namespace
}  // namespace zelk::process
