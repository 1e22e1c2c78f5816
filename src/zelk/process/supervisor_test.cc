#include "zelk/process/supervisor.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/process/child_process.h"
#include "zelk/process/wait_status_report.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;

ChildSpec supervised_shell(const std::string& script, const std::string& mark) {
  ChildSpec spec;
  spec.program = "/bin/sh";
  spec.args = {"-c", script};
  spec.env = {{"PATH", "/usr/bin:/bin"}, {"MARK", mark}};
  spec.stdout_mode = Stdio::kPipe;
  return spec;
}

// The supervisor changes nothing of how a child ends or fails to start: a
// child run without one ends and fails the same.
TEST(Supervisor, TellsHowItsCommandEndedOrWhyItCouldNotStart) {
  zelk::testing::TempDir dir;
  const std::filesystem::path not_executable = dir.path() / "plain";
  zelk::testing::write_file(not_executable, "#!/bin/sh\n");
  struct Case {
    std::string program;
    std::string script;
    int status;  // the raw wait status, when it starts
    std::string error;  // why it did not start
  };
  const Case cases[] = {
      {"/bin/sh", "exit 3", 3 << 8, ""},
      {"/bin/sh", "exit 137", 137 << 8, ""},
      {"/bin/sh", "kill -9 $$", SIGKILL, ""},
      {"/bin/sh", "kill -TERM $$", SIGTERM, ""},
      {"/nonexistent/program", "", 0, "No such file or directory (os error 2)"},
      {"no-such-program-anywhere", "", 0, "No such file or directory (os error 2)"},
      {not_executable.string(), "", 0, "Permission denied (os error 13)"},
  };
  for (const bool supervised : {false, true}) {
    set_wait_status_reporter(supervised ? std::optional<std::string>(ZELK_BINARY) : std::nullopt);
    for (const Case& c : cases) {
      SCOPED_TRACE(c.program + " " + c.script + (supervised ? " supervised" : ""));
      ChildSpec spec = supervised_shell(c.script, "");
      spec.program = c.program;
      auto child = ChildProcess::spawn(spec);
      if (!c.error.empty()) {
        ASSERT_FALSE(child.has_value());
        EXPECT_EQ(child.error().text, c.error);
        continue;
      }
      ASSERT_TRUE(child.has_value()) << child.error().text;
      EXPECT_EQ(child->reap().value_or(-1), c.status);
    }
  }
  set_wait_status_reporter(std::nullopt);
}

// SIGTERM for the group reaches the command's group through its
// supervisor; SIGKILL ends the command and all it started, in its group or
// out of it, before the supervisor itself ends.
TEST(Supervisor, PassesSigtermOnAndEndsEverythingAtSigkill) {
  set_wait_status_reporter(ZELK_BINARY);
  const std::string mark = zelk::testing::unique_mark();
  auto child = ChildProcess::spawn(
      supervised_shell("trap 'echo got TERM; exit 0' TERM; echo ready; sleep 100 & wait", mark));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "ready\n", 10000ms), "ready\n");
  EXPECT_TRUE(child->signal_group(SIGTERM));
  EXPECT_EQ(zelk::testing::read_until(out.get(), "got TERM\n", 10000ms), "got TERM\n");
  EXPECT_EQ(child->reap().value_or(-1), 0);

  auto stubborn = ChildProcess::spawn(supervised_shell(
      "trap '' TERM; (setsid sleep 100 &); setsid sleep 100 & sleep 100 & echo ready; wait", mark));
  ASSERT_TRUE(stubborn.has_value()) << stubborn.error().text;
  out = stubborn->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "ready\n", 10000ms), "ready\n");
  EXPECT_TRUE(stubborn->signal_group(SIGTERM));
  EXPECT_FALSE(stubborn->wait_exit(std::chrono::steady_clock::now() + 200ms).value_or(true));
  EXPECT_TRUE(stubborn->signal_group(SIGKILL));
  EXPECT_EQ(stubborn->reap().value_or(-1), SIGKILL);
  const std::vector<pid_t> left = zelk::testing::processes_with_environment("MARK=" + mark);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(left, std::vector<pid_t>{});
  set_wait_status_reporter(std::nullopt);
}

// Started by a shell that dies with the process that started it (so no
// parent-death signal reaches the supervisor), under either of its two
// names, with a command that leaves processes in its group and out of it.
int supervise_then_die(const std::string& entry, const std::string& mark, const std::filesystem::path& ready) {
  set_wait_status_reporter(ZELK_BINARY);
  const std::string command = "sleep 100 & (setsid sleep 100 &); setsid sleep 100 & echo ready > " + ready.string() +
                              "; wait";
  const std::string program = entry == kWaitStatusReporterName ? "sh" : "/bin/sh sh";
  ChildSpec spec = supervised_shell(
      std::string(kWaitStatusReporterPath) + " " + entry + " " + program + " -c '" + command + "' & wait", mark);
  spec.wait_status_reporter = true;
  auto child = ChildProcess::spawn(spec);
  if (!child) return 10;
  for (int i = 0; i < 1000 && !std::filesystem::exists(ready); ++i) ::usleep(10000);
  ::kill(::getpid(), SIGKILL);
  return 11;
}

// The pipe is the command's lifeline: once its reader is gone (zelk ended,
// however), the supervisor ends everything the command started, and itself.
TEST(SupervisorDeathTest, EndsEverythingWhenItsPipesReaderGoes) {
  GTEST_FLAG_SET(death_test_style, "fast");
  for (const std::string_view entry : {kWaitStatusReporterName, kSupervisorName}) {
    SCOPED_TRACE(entry);
    zelk::testing::TempDir dir;
    const std::string mark = zelk::testing::unique_mark();
    EXPECT_EXIT(supervise_then_die(std::string(entry), mark, dir.path() / "ready"), ::testing::KilledBySignal(SIGKILL),
                "");
    EXPECT_TRUE(std::filesystem::exists(dir.path() / "ready"));
    const std::vector<pid_t> left = zelk::testing::processes_with_environment_after("MARK=" + mark, 10000ms);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    EXPECT_EQ(left, std::vector<pid_t>{});
  }
}

// A signal the supervisor was started with ignored (as a shell starts a
// background job) stays ignored for its command.
TEST(Supervisor, LeavesItsCommandTheSignalsItWasStartedWithIgnored) {
  set_wait_status_reporter(ZELK_BINARY);
  ChildSpec spec = supervised_shell(std::string("trap '' INT; exec ") + std::string(kWaitStatusReporterPath) + " " +
                                        std::string(kSupervisorName) + " /bin/sh sh -c 'kill -INT $$; echo survived'",
                                    "");
  spec.wait_status_reporter = true;
  auto child = ChildProcess::spawn(spec);
  set_wait_status_reporter(std::nullopt);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "survived\n", 10000ms), "survived\n");
  EXPECT_EQ(child->reap().value_or(-1), 0);
}

}  // namespace
}  // namespace zelk::process
