#include "zelk/process/supervisor.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/process/child_process.h"
#include "zelk/process/supervisor_testing.h"
#include "zelk/process/wait_status_report.h"

namespace zelk::process {
namespace {

using namespace std::chrono_literals;
using zelk::process::testing::run_supervisor;
using zelk::process::testing::SupervisorRun;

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
    use_embedded_supervisor(supervised);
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
      EXPECT_EQ(child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(-1), c.status);
    }
  }
  use_embedded_supervisor(false);
}

// SIGTERM for the group reaches the command's group through its
// supervisor; SIGKILL ends the command and all it started, in its group or
// out of it, before the supervisor itself ends.
TEST(Supervisor, PassesSigtermOnAndEndsEverythingAtSigkill) {
  use_embedded_supervisor(true);
  const std::string mark = zelk::testing::unique_mark();
  auto child = ChildProcess::spawn(
      supervised_shell("trap 'echo got TERM; exit 0' TERM; echo ready; sleep 100 & wait", mark));
  ASSERT_TRUE(child.has_value()) << child.error().text;
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "ready\n", 10000ms), "ready\n");
  EXPECT_TRUE(child->signal_group(SIGTERM));
  EXPECT_EQ(zelk::testing::read_until(out.get(), "got TERM\n", 10000ms), "got TERM\n");
  EXPECT_EQ(child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(-1), 0);

  auto stubborn = ChildProcess::spawn(supervised_shell(
      "trap '' TERM; (setsid sleep 100 &); setsid sleep 100 & sleep 100 & echo ready; wait", mark));
  ASSERT_TRUE(stubborn.has_value()) << stubborn.error().text;
  out = stubborn->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "ready\n", 10000ms), "ready\n");
  EXPECT_TRUE(stubborn->signal_group(SIGTERM));
  EXPECT_FALSE(stubborn->wait_exit(std::chrono::steady_clock::now() + 200ms).value_or(true));
  EXPECT_TRUE(stubborn->signal_group(SIGKILL));
  EXPECT_EQ(stubborn->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(-1), SIGKILL);
  const std::vector<pid_t> left = zelk::testing::processes_with_environment("MARK=" + mark);
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(left, std::vector<pid_t>{});
  use_embedded_supervisor(false);
}

// The supervisor runs from a memory file holding the program zelk carries,
// sealed so that nothing can write, grow or shrink it, open only for
// reading, and closed at every exec but where it is handed over.
TEST(Supervisor, RunsFromASealedMemoryFile) {
  use_embedded_supervisor(true);
  const std::optional<int> program = supervisor_program().value_or(std::nullopt);
  ASSERT_TRUE(program.has_value());
  EXPECT_EQ(supervisor_program().value_or(std::nullopt), program) << "made once";
  const int seals = ::fcntl(*program, F_GET_SEALS);
  for (const int seal : {F_SEAL_WRITE, F_SEAL_GROW, F_SEAL_SHRINK, F_SEAL_SEAL}) EXPECT_NE(seals & seal, 0) << seal;
  EXPECT_EQ(::fcntl(*program, F_GETFL) & O_ACCMODE, O_RDONLY);
  EXPECT_NE(::fcntl(*program, F_GETFD) & FD_CLOEXEC, 0);
  const std::string path = "/proc/self/fd/" + std::to_string(*program);
  // Even a descriptor opened anew for writing cannot change it.
  const int writer = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (writer >= 0) {
    EXPECT_EQ(::pwrite(writer, "x", 1, 0), -1);
    EXPECT_EQ(errno, EPERM);
    ::close(writer);
  }
  char magic[4] = {};
  EXPECT_EQ(::pread(*program, magic, sizeof magic, 0), 4);
  EXPECT_EQ(std::string(magic, 4), "\x7f" "ELF");
  EXPECT_EQ(::access(path.c_str(), X_OK), 0);
  use_embedded_supervisor(false);
  EXPECT_EQ(supervisor_program().value_or(-1), std::nullopt);
}

// What the supervisor writes on its pipe, byte for byte, and how it exits:
// an unconfined command's start record (its errno as a native 32-bit
// integer) or the started line in a sandbox, then the command's raw wait
// status; the exit code a shell gives for that ending.
// Inside a sandbox the command is looked up in PATH as the C library of the
// zelk program does: a file it may not run is passed over for the next
// directory's, a script without "#!" runs with /bin/sh, and only files it may
// not run is "Permission denied".
TEST(Supervisor, LooksItsSandboxedCommandUpAsTheProgramsLibraryDoes) {
  zelk::testing::TempDir dir;
  const std::filesystem::path denied = dir.path() / "denied";
  const std::filesystem::path scripts = dir.path() / "scripts";
  zelk::testing::write_file(denied / "tool", "#!/bin/sh\necho from-denied\n");
  zelk::testing::write_file(scripts / "tool", "echo from-script \"$1\"\nexit 4\n");
  ::chmod((scripts / "tool").c_str(), 0755);
  const std::string search = "PATH=" + denied.string() + ":" + scripts.string() + ":/usr/bin:/bin";
  const SupervisorRun found = run_supervisor({"zelk-wait-status", "tool", "an argument"}, {search});
  EXPECT_EQ(found.report, "started\n1024\n");
  EXPECT_EQ(found.out, "from-script an argument\n");
  EXPECT_EQ(found.err, "");
  const SupervisorRun only_denied =
      run_supervisor({"zelk-wait-status", "tool"}, {"PATH=" + denied.string() + ":/usr/bin:/bin"});
  EXPECT_EQ(only_denied.report, "started\n256\n");
  EXPECT_EQ(only_denied.err, "zelk-wait-status: execvp tool: Permission denied\n");
  const SupervisorRun by_path = run_supervisor({"zelk-wait-status", (scripts / "tool").string(), "x"}, {search});
  EXPECT_EQ(by_path.out, "from-script x\n");
}

TEST(Supervisor, WritesItsRecordsOnItsPipe) {
  auto start_record = [](int32_t error) { return std::string(reinterpret_cast<const char*>(&error), sizeof error); };
  // The command first writes its own pid, negated, before its program runs;
  // one that starts is named by its pid again right after the start record
  // (native 32-bit integers, which differ from run to run).
  const std::string notice = "<notice>";
  const std::string command_pid = "<pid>";
  struct Case {
    std::vector<std::string> args;
    std::string report;
    int exit_code;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"zelk-supervise", "/bin/sh", "sh", "-c", "echo out; exit 3"}, notice + start_record(0) + command_pid + "768\n", 3, "out\n", ""},
      {{"zelk-supervise", "/bin/sh", "sh", "-c", "kill -TERM $$"}, notice + start_record(0) + command_pid + "15\n", 143, "", ""},
      {{"zelk-supervise", "/nonexistent/program", "program"}, notice + start_record(ENOENT), 127, "", ""},
      // A sandbox's supervisor tells nothing, hands its command the pipe and
      // its own program, and ends as the command did (-1: by its signal).
      {{"zelk-supervise", "--keep-descriptors", "/bin/sh", "sh", "-c", "echo inside >&3; test -r /proc/self/fd/4 && exit 5"},
       "inside\n",
       5,
       "",
       ""},
      {{"zelk-supervise", "--keep-descriptors", "/bin/sh", "sh", "-c", "kill -9 $$"}, "", -1, "", ""},
      {{"zelk-supervise", "--keep-descriptors", "/nonexistent/program", "program"},
       "",
       127,
       "",
       "zelk-supervise: execve /nonexistent/program: No such file or directory\n"},
      {{"zelk-wait-status", "sh", "-c", "echo out; kill -9 $$"}, "started\n9\n", 137, "out\n", ""},
      {{"zelk-wait-status", "no-such-program-anywhere"},
       "started\n256\n",
       1,
       "",
       "zelk-wait-status: execvp no-such-program-anywhere: No such file or directory\n"},
      {{"zelk-wait-status"}, "", 1, "", "zelk-wait-status: no command to run\n"},
      {{"zelk-supervise", "/bin/sh"}, "", 1, "", "zelk-supervise: no command to run\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    SupervisorRun run = run_supervisor(c.args, {"PATH=/usr/bin:/bin"});
    int32_t announced = 0;
    if (c.report.starts_with(notice) && run.report.size() >= sizeof(int32_t)) {
      std::memcpy(&announced, run.report.data(), sizeof announced);
      EXPECT_LT(announced, 0);
      run.report.replace(0, sizeof announced, notice);
    }
    const size_t pid_at = notice.size() + sizeof(int32_t);
    if (c.report.find(command_pid) == pid_at && run.report.size() >= pid_at + sizeof(int32_t)) {
      int32_t pid = 0;
      std::memcpy(&pid, run.report.data() + pid_at, sizeof pid);
      EXPECT_EQ(pid, -announced);
      run.report.replace(pid_at, sizeof pid, command_pid);
    }
    EXPECT_EQ(run.report, c.report);
    EXPECT_EQ(run.exit_code, c.exit_code);
    EXPECT_EQ(run.out, c.out);
    EXPECT_EQ(run.err, c.err);
  }
}

// The supervisor hands its command the environment it was given, while the
// block that /proc shows of the supervisor itself has every value blanked;
// it carries its own name and keeps no descriptor of zelk's for the command.
// The start record as zelk reads it: the command's own notice of its pid
// comes first, so a supervisor killed before it told (by its command, at
// once) still names the group whose leftovers zelk must end.
TEST(Supervisor, ItsStartIsReadWithTheCommandsOwnNotice) {
  const auto words = [](std::initializer_list<int32_t> list) {
    std::string bytes;
    for (int32_t word : list) bytes.append(reinterpret_cast<const char*>(&word), sizeof word);
    return bytes;
  };
  struct Case {
    const char* name;
    std::string bytes;
    bool told;
    int error;
    pid_t command;
  };
  const Case cases[] = {
      {"nothing", "", false, 0, 0},
      {"a torn notice", words({-4242}).substr(0, 2), false, 0, 0},
      {"the notice alone: killed before it told", words({-4242}), false, 0, 4242},
      {"notice and start", words({-4242, 0, 4242}), true, 0, 4242},
      {"notice and a failed start", words({-4242, ENOENT}), true, ENOENT, 0},
      {"a start without notice", words({0, 4242}), true, 0, 4242},
      {"a failed start without notice", words({EACCES}), true, EACCES, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    ASSERT_EQ(::write(fds[1], c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
    ::close(fds[1]);
    const SupervisorStart start = read_supervisor_start(fds[0]);
    ::close(fds[0]);
    EXPECT_EQ(start.told, c.told);
    EXPECT_EQ(start.error, c.error);
    EXPECT_EQ(start.command, c.command);
  }
}

TEST(Supervisor, HandsItsEnvironmentOnAndShowsNoneOfIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "reading the environment of a process that is not dumpable needs root";
  const std::string path = "/usr/bin:/bin";
  const std::string token = "s3cr3t-value";
  const std::string script =
      "echo \"$TOKEN\"; tr '\\0' '\\n' < /proc/$PPID/environ; cat /proc/$PPID/comm; ls /proc/$$/fd";
  for (const char* word : {"zelk-supervise", "zelk-wait-status"}) {
    SCOPED_TRACE(word);
    std::vector<std::string> args = {word};
    if (args[0] == "zelk-supervise") args.push_back("/bin/sh");
    for (const std::string& a : {"sh", "-c", script.c_str()}) args.push_back(a);
    const SupervisorRun run = run_supervisor(args, {"PATH=" + path, "TOKEN=" + token});
    EXPECT_EQ(run.out, token + "\nPATH=" + std::string(path.size(), '*') + "\nTOKEN=" + std::string(token.size(), '*') +
                           "\nzelk-supervise\n0\n1\n2\n");
  }
}

// Started by a shell that dies with the process that started it (so no
// parent-death signal reaches the supervisor), under either of its two
// names, with a command that leaves processes in its group and out of it.
int supervise_then_die(const std::string& entry, const std::string& mark, const std::filesystem::path& ready) {
  use_embedded_supervisor(true);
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
  use_embedded_supervisor(true);
  ChildSpec spec = supervised_shell(std::string("trap '' INT; exec ") + std::string(kWaitStatusReporterPath) + " " +
                                        std::string(kSupervisorName) + " /bin/sh sh -c 'kill -INT $$; echo survived'",
                                    "");
  spec.wait_status_reporter = true;
  auto child = ChildProcess::spawn(spec);
  use_embedded_supervisor(false);
  ASSERT_TRUE(child.has_value()) << child.error().text;
  UniqueFd out = child->take_stdout();
  EXPECT_EQ(zelk::testing::read_until(out.get(), "survived\n", 10000ms), "survived\n");
  EXPECT_EQ(child->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(-1), 0);
}

}  // namespace
}  // namespace zelk::process
