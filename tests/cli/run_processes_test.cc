// End-to-end tests of the processes a run starts: sandboxed commands work
// from any workspace and however zelk itself was started, nothing a run
// starts outlives it, whether zelk ends normally, is stopped by SIGINT or
// SIGTERM, or is killed, and zelk touches no process it did not start.
// Every command gets a mark in its environment (`--input mark=...`), so all
// it starts can be found in /proc.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <thread>

#include "skill_fixture.h"
#include "zelk/process/child_process.h"
#include "zelk/process/sandbox_seccomp.h"

namespace zelk {
namespace {

using namespace std::chrono_literals;
using testing::processes_with_environment_after;

constexpr const char* kLoader = "/lib64/ld-linux-x86-64.so.2";

class RunProcessesTest : public SkillRunTest {
 protected:
  // A skill whose runner runs `script` with sh in the skill directory,
  // confined by `sandbox` (YAML under the runner, empty for none); `out` of
  // the directory is there for what the script writes.
  fs::path make_runner(const std::string& name, const std::string& script, const std::string& sandbox,
                       const std::string& extra = "") {
    const fs::path dir = tmp_.path() / name;
    write_skill_package(dir, "test skill",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [run.sh]\n" + extra + sandbox);
    write_file(dir / "run.sh", script);
    fs::create_directories(dir / "out");
    return dir;
  }

  // Waits up to `limit` for `path` to exist.
  static bool appears(const fs::path& path, std::chrono::milliseconds limit = 30s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!fs::exists(path) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return fs::exists(path);
  }

  // The processes still carrying `mark` a while after zelk ended; any found
  // are killed afterwards, so a failure leaves nothing behind either.
  static std::vector<pid_t> left_running(const std::string& mark) {
    std::vector<pid_t> left = processes_with_environment_after("ZELK_INPUT_MARK=" + mark, 10s);
    for (pid_t pid : left) ::kill(pid, SIGKILL);
    return left;
  }

  testing::RunOptions options() const { return {tmp_.path(), signing_env(), std::nullopt, 120s}; }

  // What starts zelk in the test directory, in a process group of its own,
  // its standard output and error in the files "stdout" and "stderr" there,
  // and `ignored` signals ignored, as a shell leaves SIGINT and SIGQUIT for
  // a background job or a parent that ignores SIGCHLD leaves that. A
  // `filter` (a classic BPF program) is loaded before zelk starts, as a
  // container's system-call profile would be. Everything is prepared before
  // the fork, so the child makes system calls only.
  struct ZelkStart {
    std::vector<std::string> strings;
    std::vector<std::string> entries;
    std::vector<char*> argv;
    std::vector<char*> envp;
    std::string out, err, cwd;
    std::vector<int> ignored;
    std::optional<std::string> filter;

    [[noreturn]] void exec_in_child() const {
      ::setpgid(0, 0);
      if (filter && !testing::load_seccomp_filter(*filter)) ::_exit(126);
      for (const int signal : ignored) ::signal(signal, SIG_IGN);
      const int null = ::open("/dev/null", O_RDONLY);
      const int o = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int e = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (null < 0 || o < 0 || e < 0 || ::dup2(null, 0) < 0 || ::dup2(o, 1) < 0 || ::dup2(e, 2) < 0 ||
          ::chdir(cwd.c_str()) != 0)
        ::_exit(127);
      ::execve(ZELK_BINARY, argv.data(), envp.data());
      ::_exit(127);
    }
  };

  std::unique_ptr<ZelkStart> zelk_start(const std::vector<std::string>& args, const std::vector<int>& ignored = {},
                                        const std::optional<std::string>& filter = std::nullopt) const {
    auto start = std::make_unique<ZelkStart>();
    start->strings = {ZELK_BINARY};
    start->strings.insert(start->strings.end(), args.begin(), args.end());
    std::map<std::string, std::string> env = signing_env();
    env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    env["HOME"] = (tmp_.path() / ".home").string();
    for (const auto& [name, value] : env) start->entries.push_back(name + "=" + value);
    auto pointers = [](std::vector<std::string>& texts) {
      std::vector<char*> out;
      for (std::string& t : texts) out.push_back(t.data());
      out.push_back(nullptr);
      return out;
    };
    start->argv = pointers(start->strings);
    start->envp = pointers(start->entries);
    start->out = (tmp_.path() / "stdout").string();
    start->err = (tmp_.path() / "stderr").string();
    start->cwd = tmp_.path().string();
    start->ignored = ignored;
    start->filter = filter;
    return start;
  }

  // Starts zelk as `zelk_start` says. The caller reaps it (`wait_status`).
  pid_t start_zelk_ignoring(const std::vector<std::string>& args, const std::vector<int>& ignored = {},
                            const std::optional<std::string>& filter = std::nullopt) const {
    const std::unique_ptr<ZelkStart> start = zelk_start(args, ignored, filter);
    const pid_t pid = ::fork();
    if (pid == 0) start->exec_in_child();
    return pid;
  }

  // zelk started where a container's init or a process manager starts it:
  // its parent (a child of the test, in the test's session) is a child
  // subreaper, so whatever zelk leaves is adopted by that parent, not by
  // init, and a stopped process it adopts is never continued. The parent
  // tells zelk's pid and then its raw wait status on `reports`, and holds
  // what it adopted until `hold` closes; it then kills those and exits.
  struct UnderSubreaper {
    pid_t parent = -1;
    process::UniqueFd reports;
    process::UniqueFd hold;
  };

  UnderSubreaper start_zelk_under_subreaper(const std::vector<std::string>& args) const {
    const std::unique_ptr<ZelkStart> start = zelk_start(args);
    int reports[2], hold[2];
    if (::pipe2(reports, O_CLOEXEC) != 0 || ::pipe2(hold, O_CLOEXEC) != 0) return {};
    const pid_t parent = ::fork();
    if (parent == 0) {
      ::close(reports[0]);
      ::close(hold[1]);
      if (::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0) != 0) ::_exit(125);
      const pid_t zelk = ::fork();
      if (zelk == 0) start->exec_in_child();
      int status = 0;
      if (::write(reports[1], &zelk, sizeof zelk) != sizeof zelk) ::_exit(124);
      while (::waitpid(zelk, &status, 0) < 0 && errno == EINTR) {
      }
      if (::write(reports[1], &status, sizeof status) != sizeof status) ::_exit(124);
      char byte;
      while (::read(hold[0], &byte, 1) != 0) {
      }
      // Everything adopted is a child now: killed and reaped, in rounds, as
      // a dying one hands on what it had.
      for (int round = 0; round < 1000; ++round) {
        const int listed = ::open("/proc/thread-self/children", O_RDONLY);
        char text[4096];
        const ssize_t n = listed < 0 ? 0 : ::read(listed, text, sizeof text);
        if (listed >= 0) ::close(listed);
        long pid = 0;
        for (ssize_t i = 0; i <= n; ++i) {
          if (i < n && text[i] >= '0' && text[i] <= '9') {
            pid = pid * 10 + (text[i] - '0');
          } else {
            if (pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
            pid = 0;
          }
        }
        while (::waitpid(-1, nullptr, WNOHANG) > 0) {
        }
        if (::waitpid(-1, nullptr, WNOHANG) < 0 && errno == ECHILD) ::_exit(0);
        ::usleep(10000);
      }
      ::_exit(0);
    }
    ::close(reports[1]);
    ::close(hold[0]);
    return {parent, process::UniqueFd(reports[0]), process::UniqueFd(hold[1])};
  }

  // The raw wait status of `pid`; its group is killed (and the test fails)
  // when it runs for a minute.
  static int wait_status(pid_t pid) {
    int status = 0;
    const auto until = std::chrono::steady_clock::now() + 60s;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > until) {
        ADD_FAILURE() << "zelk did not end";
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, &status, 0);
        break;
      }
      std::this_thread::sleep_for(5ms);
    }
    return status;
  }

  std::string printed() const { return read_file(tmp_.path() / "stdout") + read_file(tmp_.path() / "stderr"); }

  // The `--json` run ended with `status` as a run of a command that printed
  // `out` and exited 0: sealed "closed", nothing on standard error.
  void expect_sealed(int status, const std::string& out) const {
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << printed();
    EXPECT_EQ(read_file(tmp_.path() / "stderr"), "");
    const JsonValue doc = parse_json(read_file(tmp_.path() / "stdout"));
    EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed"));
    EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue(out));
  }

  // A skill in `name` served by `zelk mcp serve`, whose tool runs `script`
  // with sh, unconfined.
  fs::path make_served(const std::string& name, const std::string& script) {
    const fs::path dir = tmp_.path() / name;
    write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: a served skill\n"
                                 "source: {type: cli-tool, command: sh, args: [run.sh]}\n---\n# " + name + "\n");
    write_file(dir / "run.sh", script);
    fs::create_directories(dir / "out");
    return dir;
  }
};

// A signal mask of /proc/<pid>/status ("SigIgn", "SigCgt"): bit n-1 for signal n.
uint64_t status_mask(const fs::path& status_file, const std::string& field) {
  const std::string text = read_file(status_file);
  const size_t at = text.find(field + ":\t");
  if (at == std::string::npos) return ~uint64_t{0};
  return std::stoull(text.substr(at + field.size() + 2, 16), nullptr, 16);
}

uint64_t signal_bit(int signal) { return uint64_t{1} << (signal - 1); }

// Every process from `pid` down, `pid` first.
std::vector<pid_t> process_tree(pid_t pid) {
  std::vector<pid_t> tree = {pid};
  for (size_t i = 0; i < tree.size(); ++i) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(tree[i]) + "/task", ec)) {
      std::istringstream children(read_file(task.path() / "children"));
      for (pid_t child; children >> child;) tree.push_back(child);
    }
  }
  return tree;
}

const std::string kUnconfined;
const std::string kBoxed = "    sandbox:\n      profile: workspace-write\n      writable_paths: [out]\n";

// Ctrl-C reaches zelk's whole process group, SIGTERM zelk alone: either way
// zelk ends the groups of what it started (the shell here ignores SIGTERM
// and needs the SIGKILL that follows), collects the descendant that left its
// group, and then dies of the signal it was sent.
TEST_F(RunProcessesTest, StopSignalsEndWhatTheRunStartedAndThenZelkBySameSignal) {
  const std::string script =
      "trap '' TERM\nsleep 100 &\nsetsid sleep 100 &\necho ready > out/ready\nwhile :; do sleep 1; done\n";
  for (const int stop : {SIGINT, SIGTERM}) {
    for (const std::string& sandbox : {kUnconfined, kBoxed}) {
      SCOPED_TRACE(std::string(strsignal(stop)) + (sandbox.empty() ? " unconfined" : " sandboxed"));
      const fs::path dir = make_runner("s", script, sandbox);
      fs::remove(dir / "out/ready");
      const std::string mark = testing::unique_mark();
      const pid_t pid = testing::start_zelk({"skill", "./s", "--input", "mark=" + mark}, options());
      ASSERT_GT(pid, 0);
      const bool ready = appears(dir / "out/ready");
      ::kill(stop == SIGINT ? -pid : pid, stop);
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
      ASSERT_TRUE(ready);
      EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
      EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
    }
  }
}

// Stopped while its command runs, zelk records and prints nothing more, even
// when the command cleans up and exits 0 on SIGTERM, and dies of the signal:
// every time, sandboxed or not.
TEST_F(RunProcessesTest, AStopSignalEndsTheRunWhereItStandsEveryTime) {
  const std::string script = "trap 'echo cleaned-up; exit 0' TERM\necho ready > out/ready\nsleep 100 & wait\n";
  for (const std::string& sandbox : {kUnconfined, kBoxed}) {
    const fs::path dir = make_runner("t", script, sandbox);
    for (int round = 0; round < (sandbox.empty() ? 6 : 1); ++round) {
      for (const int stop : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(std::string(strsignal(stop)) + (sandbox.empty() ? " unconfined " : " sandboxed ") +
                     std::to_string(round));
        fs::remove(dir / "out/ready");
        fs::remove_all(store());
        const std::string mark = testing::unique_mark();
        const pid_t pid = start_zelk_ignoring({"skill", "./t", "--input", "mark=" + mark});
        ASSERT_GT(pid, 0);
        const bool ready = appears(dir / "out/ready");
        ::kill(pid, stop);
        const int status = wait_status(pid);
        ASSERT_TRUE(ready);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
        EXPECT_EQ(printed(), "");
        EXPECT_FALSE(fs::exists(store())) << "recorded after the stop";
        EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
      }
    }
  }
}

// A graph step stopped in the middle: its checkpoint stays as it was before
// the step, though the step's command cleaned up and exited 0, and the
// continuation runs that step again and then the rest.
TEST_F(RunProcessesTest, AStopSignalLeavesAGraphRunsCheckpointAsItWasBeforeTheStep) {
  const fs::path dir = tmp_.path() / "g";
  auto step = [](const std::string& id, const std::string& script) {
    return "        - {id: " + id + ", run: {type: cli-tool, command: sh, args: [-c, '" + script + "']}}\n";
  };
  const std::string second =
      "echo started >> second.log; if [ -e resumed ]; then echo second; "
      "else trap \"echo cleaned-up; exit 0\" TERM; echo ready > ready; sleep 100 & wait; fi";
  const std::string steps =
      step("first", "echo ran >> first.log") + step("second", second) + step("third", "echo third");
  write_skill_package(dir, "graph test",
                      "runners:\n  flow:\n    type: graph\n    graph:\n      name: g\n      steps:\n" + steps);
  for (const int stop : {SIGINT, SIGTERM}) {
    SCOPED_TRACE(strsignal(stop));
    fs::remove_all(store());
    for (const char* name : {"first.log", "second.log", "ready", "resumed"}) fs::remove(dir / name);
    const pid_t pid = start_zelk_ignoring({"skill", "./g"});
    ASSERT_GT(pid, 0);
    const bool ready = appears(dir / "ready");
    std::vector<fs::path> runs;
    for (const auto& entry : fs::directory_iterator(store() / "runs")) runs.push_back(entry.path());
    ASSERT_EQ(runs.size(), 1u);
    const std::string before = read_file(runs[0]);
    ::kill(pid, stop);
    const int status = wait_status(pid);
    ASSERT_TRUE(ready);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == stop) << status;
    EXPECT_EQ(printed(), "");
    EXPECT_EQ(read_file(runs[0]), before);
    std::vector<fs::path> left;
    for (const auto& entry : fs::recursive_directory_iterator(store())) left.push_back(entry.path());
    EXPECT_EQ(left, (std::vector<fs::path>{store() / "runs", runs[0]}));

    const std::string file = runs[0].filename().string();
    const std::string run_id = file.substr(0, file.find(".graph-state.json"));
    write_file(dir / "resumed", "");
    const JsonValue doc = run_json({"skill", "./g", "--run-id", run_id, "--answers", answers("{}")}, 0);
    EXPECT_EQ(at(at(doc, "payload"), "graph_status"), JsonValue("Succeeded"));
    EXPECT_EQ(at(at(at(at(doc, "payload"), "step_outputs"), "second"), "stdout"), JsonValue("second\n"));
    EXPECT_EQ(read_file(dir / "first.log"), "ran\n");
    EXPECT_EQ(read_file(dir / "second.log"), "started\nstarted\n");
    expect_store_verifies();
  }
}

// Started as a shell's background job, with SIGINT and SIGQUIT ignored, zelk
// keeps them ignored, for itself and for its command: a Ctrl-C meant for the
// foreground job passes the run by. SIGTERM still stops it.
TEST_F(RunProcessesTest, StopSignalsIgnoredAtStartStayIgnoredForZelkAndItsCommand) {
  const std::string script =
      "grep ^SigIgn: /proc/self/status > out/ignored\necho ready > out/ready\n"
      "while [ ! -e out/go ]; do sleep 0.02; done\necho done\n";
  for (const std::string& sandbox : {kUnconfined, kBoxed}) {
    SCOPED_TRACE(sandbox.empty() ? "unconfined" : "sandboxed");
    const fs::path dir = make_runner("i", script, sandbox);
    fs::remove(dir / "out/ready");
    fs::remove(dir / "out/go");
    const pid_t pid = start_zelk_ignoring({"skill", "./i", "--json"}, {SIGINT, SIGQUIT});
    ASSERT_GT(pid, 0);
    const bool ready = appears(dir / "out/ready");
    const fs::path status_file = "/proc/" + std::to_string(pid) + "/status";
    const uint64_t zelk_ignores = status_mask(status_file, "SigIgn");
    const uint64_t zelk_catches = status_mask(status_file, "SigCgt");
    ::kill(pid, SIGINT);
    ::kill(pid, SIGQUIT);
    write_file(dir / "out/go", "");
    const int status = wait_status(pid);
    ASSERT_TRUE(ready);
    EXPECT_EQ(zelk_ignores & (signal_bit(SIGINT) | signal_bit(SIGQUIT)), signal_bit(SIGINT) | signal_bit(SIGQUIT));
    EXPECT_EQ(zelk_catches & (signal_bit(SIGINT) | signal_bit(SIGTERM)), signal_bit(SIGTERM));
    EXPECT_EQ(status_mask(dir / "out/ignored", "SigIgn") & ~signal_bit(SIGPIPE),
              signal_bit(SIGINT) | signal_bit(SIGQUIT));
    expect_sealed(status, "done\n");
  }
}

// A parent that ignores SIGCHLD (and execs zelk) leaves zelk able to wait
// for its commands, unconfined and sandboxed alike.
TEST_F(RunProcessesTest, ZelkStartedWithSigchldIgnoredRunsItsCommands) {
  for (const std::string& sandbox : {kUnconfined, kBoxed}) {
    SCOPED_TRACE(sandbox.empty() ? "unconfined" : "sandboxed");
    make_runner("c", "echo hello\n", sandbox);
    expect_sealed(wait_status(start_zelk_ignoring({"skill", "./c", "--json"}, {SIGCHLD})), "hello\n");
  }
}

// SIGKILL leaves zelk no say: what it started must end by itself, the
// command's whole group with it.
TEST_F(RunProcessesTest, AKilledZelkTakesWhatItStartedWithIt) {
  const std::string script = "sleep 100 &\nsleep 100 &\necho ready > out/ready\nwait\n";
  for (const std::string& sandbox : {kUnconfined, kBoxed}) {
    SCOPED_TRACE(sandbox.empty() ? "unconfined" : "sandboxed");
    const fs::path dir = make_runner("k", script, sandbox);
    fs::remove(dir / "out/ready");
    const std::string mark = testing::unique_mark();
    const pid_t pid = testing::start_zelk({"skill", "./k", "--input", "mark=" + mark}, options());
    ASSERT_GT(pid, 0);
    const bool ready = appears(dir / "out/ready");
    ::kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(ready);
    EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
  }
}

// Killed outright, zelk still takes everything its commands started with
// it, also what left their groups: a daemon whose parent has exited, and a
// descendant whose parent still runs. For a run of `zelk skill`, the
// fixture of `zelk dev`, and a call `zelk mcp serve` has in flight.
TEST_F(RunProcessesTest, AKilledZelkTakesTheDaemonsItsCommandsStartedWithIt) {
  auto script = [](const std::string& ready) {
    return "(setsid sleep 100 &); setsid sleep 100 & sleep 100 & echo ready > " + ready + "; sleep 100";
  };
  const fs::path ws = tmp_.path() / "ws";
  write_file(ws / "tools/daemons/t/manifest.json",
             R"({"source": {"command": "sh", "args": ["-c", ")" + script(R"(\"$READY\")") + R"("]}})");
  write_file(ws / "tools/daemons/t/fixtures/daemons.yaml", "name: daemons\ntarget: {kind: tool, ref: daemons.t}\n");
  const fs::path served_dir = make_served("served", script("out/ready"));
  for (const std::string road : {"skill", "skill sandboxed", "dev", "mcp serve"}) {
    SCOPED_TRACE(road);
    const std::string mark = testing::unique_mark();
    testing::RunOptions o = options();
    std::optional<process::ChildProcess> served;
    pid_t pid = -1;
    fs::path ready;
    if (road == "mcp serve") {
      ready = served_dir / "out/ready";
      fs::remove(ready);
      process::ChildSpec spec;
      spec.program = ZELK_BINARY;
      spec.args = {"mcp", "serve", served_dir.string()};
      spec.env = {o.env.begin(), o.env.end()};
      spec.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
      spec.env["HOME"] = (tmp_.path() / ".home").string();
      spec.cwd = tmp_.path().string();
      spec.stdin_mode = process::Stdio::kPipe;
      auto child = process::ChildProcess::spawn(spec);
      ASSERT_TRUE(child.has_value()) << child.error().text;
      served.emplace(std::move(*child));
      // The call's arguments are the command's inputs; its standard input
      // stays open, so the call is still in flight when zelk is killed.
      process::UniqueFd in = served->take_stdin();
      const std::string call = testing::mcp_stdio_call("served", R"({"mark":")" + mark + "\"}");
      ASSERT_EQ(::write(in.get(), call.data(), call.size()), static_cast<ssize_t>(call.size()));
      pid = served->pid();
      ASSERT_TRUE(appears(ready));
    } else if (road == "dev") {
      // A fixture's tool sees zelk's own environment.
      ready = tmp_.path() / "ready";
      fs::remove(ready);
      o.cwd = ws;
      o.env["READY"] = ready.string();
      o.env["ZELK_INPUT_MARK"] = mark;
      pid = testing::start_zelk({"dev", "--json"}, o);
    } else {
      const fs::path dir = make_runner("k", script("out/ready"), road == "skill" ? kUnconfined : kBoxed);
      ready = dir / "out/ready";
      fs::remove(ready);
      pid = testing::start_zelk({"skill", "./k", "--input", "mark=" + mark}, o);
    }
    ASSERT_GT(pid, 0);
    const bool started = appears(ready);
    ::kill(pid, SIGKILL);
    if (served) {
      EXPECT_EQ(served->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(0), SIGKILL);
    } else {
      int status = 0;
      ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    }
    EXPECT_TRUE(started);
    EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
  }
}

// Processes zelk did not start are none of its business: a shell's
// background jobs, which zelk inherits when the shell runs it with exec (in
// the shell's group, or in groups of their own under job control), and the
// orphan one of them leaves while zelk runs its command, run on after the
// command and after zelk.
TEST_F(RunProcessesTest, ProcessesZelkDidNotStartAreLeftAlone) {
  // The command lets the second job go and ends once that job's orphan is there.
  const std::string command = "touch ../go\nwhile [ ! -e ../orphan ]; do sleep 0.02; done\necho ran\n";
  make_runner("h", command, kUnconfined);
  make_served("served", command);
  const std::string helpers =
      "sleep 100 </dev/null >/dev/null 2>&1 & echo $! > helper\n"
      "(while [ ! -e go ]; do sleep 0.02; done; sh -c 'sleep 100 & echo $! > orphan.new'; mv orphan.new orphan; "
      "exec sleep 100) </dev/null >/dev/null 2>&1 & echo $! > job\n";
  struct Case {
    std::string name;
    std::string shell;
    std::string script;
    std::optional<std::string> input;
    std::string out;  // a part of what zelk prints
  };
  const Case cases[] = {
      {"sh, zelk skill", "/bin/sh", helpers + "exec \"$0\" skill ./h --json", std::nullopt, R"("stdout": "ran\n")"},
      {"bash under job control, zelk skill", "/bin/bash", "set -m\n" + helpers + "exec \"$0\" skill ./h --json",
       std::nullopt, R"("stdout": "ran\n")"},
      {"sh, zelk mcp serve", "/bin/sh", helpers + "exec \"$0\" mcp serve ./served", testing::mcp_stdio_call("served", "{}"),
       R"("text":"ran\n")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* file : {"helper", "job", "orphan", "go"}) fs::remove(tmp_.path() / file);
    testing::RunOptions o = options();
    o.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    o.env["HOME"] = (tmp_.path() / ".home").string();
    o.stdin_text = c.input;
    RunResult r = testing::run_program(c.shell, {"-c", c.script, ZELK_BINARY}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_THAT(r.out, ::testing::HasSubstr(c.out));
    for (const char* name : {"helper", "job", "orphan"}) {
      const pid_t pid = std::stoi(read_file(tmp_.path() / name));
      EXPECT_TRUE(testing::process_runs(pid)) << name;
      ::kill(pid, SIGKILL);
    }
  }
}

// Nothing but zelk itself carries zelk's name, so what kills every process
// of that name (`killall -9 zelk`) kills zelk alone, and what zelk started
// still ends with it.
TEST_F(RunProcessesTest, KillingEveryProcessNamedZelkLeavesNothingOfTheRun) {
  const std::string script = "sleep 100 &\n(setsid sleep 100 &)\necho ready > out/ready\nsleep 100\n";
  make_runner("n", script, kUnconfined);
  const std::string mark = testing::unique_mark();
  const pid_t pid = testing::start_zelk({"skill", "./n", "--input", "mark=" + mark}, options());
  ASSERT_GT(pid, 0);
  const bool ready = appears(tmp_.path() / "n/out/ready");
  std::vector<pid_t> named_zelk;
  for (pid_t p : process_tree(pid)) {
    if (read_file("/proc/" + std::to_string(p) + "/comm") == "zelk\n") named_zelk.push_back(p);
  }
  for (pid_t p : named_zelk) ::kill(p, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(ready);
  EXPECT_EQ(named_zelk, std::vector<pid_t>{pid});
  EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
}

// A descendant that left the command's group (setsid) is collected when the
// run ends: when the command ends by itself, and when its timeout ends it.
TEST_F(RunProcessesTest, DescendantsThatLeftTheGroupEndWithTheRun) {
  struct Case {
    std::string script;
    std::string extra;
    std::string disposition;
  };
  const Case cases[] = {
      {"setsid sleep 100 &\necho started\n", "", "closed"},
      {"setsid sleep 100 &\nsleep 100\n", "    timeout_seconds: 1\n", "failed"},
  };
  for (const Case& c : cases) {
    for (const std::string& sandbox : {kUnconfined, kBoxed}) {
      SCOPED_TRACE(c.script + (sandbox.empty() ? " unconfined" : " sandboxed"));
      make_runner("d", c.script, sandbox, c.extra);
      const std::string mark = testing::unique_mark();
      // zelk's own mark: what it forks for itself is gone when it has ended.
      testing::RunOptions o = options();
      o.env["ZELK_TEST_OWN_MARK"] = mark;
      RunResult r = testing::run_zelk({"skill", "./d", "--input", "mark=" + mark, "--json"}, o);
      EXPECT_EQ(testing::processes_with_environment("ZELK_TEST_OWN_MARK=" + mark), std::vector<pid_t>{});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_EQ(at(at(parse_json(r.out), "closure"), "disposition"), JsonValue(c.disposition)) << r.out;
      EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
    }
  }
}

// Bubblewrap needs nothing created in the sandbox for the wait-status
// reporter: a workspace of "/" binds the host's root read-only, and a
// writable grant on /run must not leave anything behind on the host. The
// reporter still tells that the command was killed (no exit code). The
// sandbox keeps its own /proc and /tmp beneath that root: neither this
// process nor a file of the host's /tmp can be seen from it.
TEST_F(RunProcessesTest, SandboxedRunsWorkFromTheRootWorkspaceAndLeaveNothingOnTheHost) {
  const fs::path host_tmp_file = fs::path("/tmp") / ("zelk-host-tmp-" + std::to_string(::getpid()));
  write_file(host_tmp_file, "host\n");
  const std::string kill_self = "test -e /proc/" + std::to_string(::getpid()) + " && echo host /proc\n" +
                                "test -e " + host_tmp_file.string() + " && echo host /tmp\n" +
                                "echo ran\nkill -9 $$\n";
  auto listing = [](const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename().string());
    return names;
  };
  struct Case {
    std::string name;
    std::string sandbox;
    bool from_root;  // started in "/"; else ZELK_CWD=/
  };
  const Case cases[] = {
      {"started in /", "    sandbox:\n      profile: readonly\n", true},
      {"ZELK_CWD=/", "    sandbox:\n      profile: readonly\n", false},
      {"grant /run", "    sandbox:\n      profile: workspace-write\n      writable_paths: [/run]\n", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path dir = make_runner("r", kill_self, c.sandbox);
    testing::RunOptions o = options();
    o.env["ZELK_RECEIPT_DIR"] = store().string();
    if (c.from_root) {
      o.cwd = "/";
      o.env["HOME"] = (tmp_.path() / ".home").string();
    } else {
      o.env["ZELK_CWD"] = "/";
    }
    const std::set<std::string> run_before = listing("/run");
    RunResult r = testing::run_zelk({"skill", dir.string(), "--json"}, o);
    EXPECT_EQ(r.status, 0) << r.err;
    const JsonValue doc = parse_json(r.out);
    EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("ran\n")) << r.out;
    EXPECT_EQ(at(at(doc, "execution"), "stderr"), JsonValue("")) << r.out;
    EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue()) << r.out;
    EXPECT_EQ(listing("/run"), run_before);
  }
  fs::remove(host_tmp_file);
}

// The tests of this file that run as the suite's user and again as user
// 65534, whose TMPDIR is theirs.
using RunProcessesByUser = ByUser<RunProcessesTest>;
INSTANTIATE_TEST_SUITE_P(Users, RunProcessesByUser, kEveryUser, who_name);

// A command may leave directories in its TMPDIR that nobody may write to,
// as module caches do, or that nobody may even list: its run's private
// directory goes all the same, and so does one a killed run left, under
// each name runs give theirs (held, made aside before it is named, or from
// before runs held theirs), when the next run sweeps. A link inside is
// removed, never followed, and what it points at keeps its modes; a
// directory a live process is making aside stays.
TEST_P(RunProcessesByUser, APrivateTemporaryDirectoryGoesWhateverModesItsCommandLeft) {
  make_runner("cache",
              "mkdir -p \"$TMPDIR/cache/mod\" && touch \"$TMPDIR/cache/mod/f\" && chmod 555 \"$TMPDIR/cache/mod\" &&\n"
              "mkdir \"$TMPDIR/shut\" && touch \"$TMPDIR/shut/f\" && chmod 000 \"$TMPDIR/shut\" &&\n"
              "stat -c %a \"$TMPDIR/cache/mod\" \"$TMPDIR/shut\"\n",
              "    sandbox:\n      profile: readonly\n");
  const fs::path temp = tmp_.path() / "temp";
  const fs::path outside = tmp_.path() / "outside";
  write_file(outside / "f", "keep\n");
  const std::string gone = std::to_string(testing::dead_pid());
  const std::string live = std::to_string(::getpid());
  const std::vector<std::string> left = {
      "zelk-local-sandbox-" + gone + "-1700000000000000000-" + std::string(32, 'a'),
      "zelk-local-sandbox-" + gone + "-1700000000000000001-" + std::string(32, 'b') + ".making-" + gone,
      "zelk-local-sandbox-" + gone + "-1700000000000000002-" + std::string(16, 'c'),
      "zelk-cli-inputs-" + gone + "-1700000000000000003-" + std::string(32, 'd'),
  };
  const std::string making = "zelk-local-sandbox-" + live + "-1700000000000000004-" + std::string(32, 'e') +
                             ".making-" + live;
  for (const std::string& name : left) {
    write_file(temp / name / "cache/mod/f", "x");
    write_file(temp / name / "shut/f", "x");
    fs::create_directory_symlink(outside, temp / name / "cache/mod/out");
  }
  fs::create_directories(temp / making);
  // Modes last: the files are handed to user 65534 as they are.
  for (const std::string& name : left) {
    ASSERT_EQ(::chmod((temp / name / "cache/mod").c_str(), 0555), 0);
    ASSERT_EQ(::chmod((temp / name / "shut").c_str(), 0), 0);
  }
  ASSERT_EQ(::chmod(outside.c_str(), 0555), 0);
  auto env = signing_env();
  env["TMPDIR"] = temp.string();
  RunResult r = zelk({"skill", "./cache", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(r.err, "");
  const JsonValue doc = parse_json(r.out);
  EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("555\n0\n")) << r.out;
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed")) << r.out;
  std::vector<std::string> remaining;
  for (const auto& entry : fs::directory_iterator(temp)) remaining.push_back(entry.path().filename().string());
  EXPECT_EQ(remaining, std::vector<std::string>{making});
  struct stat st {};
  ASSERT_EQ(::stat(outside.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);
  EXPECT_EQ(st.st_uid, uid_of(who_));
  EXPECT_EQ(read_file(outside / "f"), "keep\n");
}

// MCP hosts often start servers from "/": a sandboxed skill served from
// there answers its call.
TEST_F(RunProcessesTest, McpServeStartedFromTheRootRunsSandboxedSkills) {
  const fs::path dir = tmp_.path() / "served";
  write_file(dir / "SKILL.md",
             "---\nname: served\ndescription: a sandboxed skill\n"
             "source: {type: cli-tool, command: /bin/sh, args: [-c, 'echo boxed'], sandbox: {profile: readonly}}\n"
             "---\n# served\n");
  testing::RunOptions o = options();
  o.cwd = "/";
  o.env["HOME"] = (tmp_.path() / ".home").string();
  o.env["ZELK_RECEIPT_DIR"] = store().string();
  o.stdin_text = testing::mcp_stdio_call("served");
  RunResult r = testing::run_zelk({"mcp", "serve", dir.string()}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  const JsonValue answer = parse_json(r.out.substr(r.out.find('\n') + 1));
  const JsonValue& result = at(answer, "result");
  EXPECT_EQ(at(result, "isError"), JsonValue(false)) << r.out;
  ASSERT_TRUE(at(result, "content").is_array()) << r.out;
  EXPECT_EQ(at(at(result, "content").as_array().at(0), "text"), JsonValue("boxed\n")) << r.out;
}

// Started through the dynamic loader, /proc/self/exe names the loader, not
// zelk: the reporter must still be zelk's own program.
TEST_F(RunProcessesTest, TheReporterIsZelkItselfWhenStartedThroughTheLoader) {
  if (!fs::exists(kLoader)) GTEST_SKIP() << kLoader;
  make_runner("r", "echo ran\nkill -9 $$\n", "    sandbox:\n      profile: readonly\n");
  testing::RunOptions o = options();
  o.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  o.env["HOME"] = (tmp_.path() / ".home").string();
  RunResult r = testing::run_program(kLoader, {ZELK_BINARY, "skill", "./r", "--json"}, o);
  EXPECT_EQ(r.status, 0) << r.err;
  const JsonValue doc = parse_json(r.out);
  EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("ran\n")) << r.out;
  EXPECT_EQ(at(at(doc, "execution"), "stderr"), JsonValue("")) << r.out;
  EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue()) << r.out;
}

// A tool fixture whose flood comes from a process outside the tool's group,
// which keeps the pipe open until the test lets it go: the fixture is
// reported as soon as the cap is passed, while that holder still holds on.
TEST_F(RunProcessesTest, AFloodingDevToolIsReportedWhileAnotherProcessStillHoldsItsPipe) {
  const fs::path ws = tmp_.path() / "ws";
  const fs::path gate = tmp_.path() / "gate";
  write_file(gate, "");
  write_file(ws / "tools/flood/t/manifest.json",
             R"({"source": {"command": "sh", "args": ["-c", "setsid sh -c 'yes | head -c 3000000; )"
             R"(while [ -e \"$GATE\" ]; do sleep 0.05; done' & wait"]}})");
  write_file(ws / "tools/flood/t/fixtures/flood.yaml", "name: flood\ntarget: {kind: tool, ref: flood.t}\n");
  testing::RunOptions o = options();
  o.cwd = ws;
  o.env["GATE"] = gate.string();
  std::atomic<bool> released{false};
  std::atomic<bool> done{false};
  // Lets the holder go in the end, so the test ends even where zelk waits for it.
  std::thread release([&] {
    for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(50ms);
    released = true;
    fs::remove(gate);
  });
  RunResult r = testing::run_zelk({"dev", "--json"}, o);
  const bool reported_while_held = !released;
  done = true;
  release.join();
  EXPECT_TRUE(reported_while_held);
  EXPECT_EQ(r.status, 1) << r.err;
  const JsonValue report = parse_json(r.out);
  const auto& fixtures = at(report, "fixtures").as_array();
  ASSERT_EQ(fixtures.size(), 1u) << r.out;
  EXPECT_EQ(at(fixtures[0], "assertions"),
            parse_json(R"([{"path": "process", "expected": "bounded tool process", "actual": "overflow",
                           "kind": "exact_mismatch", "message": "Tool output exceeded 1048576 bytes."}])"));
}

// A long-lived `zelk mcp serve` whose call fails to start (an argument over
// the kernel's string limit) answers that call with the system's error and
// runs every later command under a supervisor all the same: an unconfined
// one, and the one inside a sandbox.
TEST_F(RunProcessesTest, ACommandThatCannotStartLeavesLaterCommandsSupervised) {
  const std::string parent_name = "cat /proc/$PPID/comm";
  write_file(tmp_.path() / "loose/SKILL.md",
             "---\nname: loose\ndescription: an unconfined skill\n"
             "source: {type: cli-tool, command: /bin/sh, args: ['-c', '" + parent_name + "', sh, '{{big}}']}\n"
             "---\n# loose\n");
  write_file(tmp_.path() / "boxed/SKILL.md",
             "---\nname: boxed\ndescription: a sandboxed skill\n"
             "source: {type: cli-tool, command: /bin/sh, args: ['-c', '" + parent_name + "'], "
             "sandbox: {profile: readonly}}\n---\n# boxed\n");
  auto call = [](int id, const std::string& tool, const std::string& arguments) {
    return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
           R"(","arguments":)" + arguments + "}}\n";
  };
  // Each call goes in once the one before it is answered, as calls of a
  // host that waits for its answers do.
  process::ChildSpec spec;
  spec.program = ZELK_BINARY;
  spec.args = {"mcp", "serve", "./loose", "./boxed"};
  const testing::RunOptions o = options();
  spec.env = {o.env.begin(), o.env.end()};
  spec.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  spec.env["HOME"] = (tmp_.path() / ".home").string();
  spec.env["ZELK_RECEIPT_DIR"] = store().string();
  spec.cwd = tmp_.path().string();
  spec.stdin_mode = process::Stdio::kPipe;
  spec.stdout_mode = process::Stdio::kPipe;
  auto served = process::ChildProcess::spawn(spec);
  ASSERT_TRUE(served.has_value()) << served.error().text;
  process::UniqueFd in = served->take_stdin();
  process::UniqueFd out = served->take_stdout();
  std::string printed_out;
  auto answered = [&](int id, const std::string& message) {
    ASSERT_EQ(::write(in.get(), message.data(), message.size()), static_cast<ssize_t>(message.size()));
    const std::string marker = "\"id\":" + std::to_string(id) + ",";
    while (printed_out.find(marker) == std::string::npos || printed_out.back() != '\n') {
      const std::string more = testing::read_until(out.get(), "\n", 60000ms);
      if (more.empty()) break;
      printed_out += more;
    }
  };
  answered(2, testing::mcp_stdio_call("loose", R"({"big":")" + std::string(140000, 'x') + R"("})"));
  answered(3, call(3, "loose", R"({"big":"small"})"));
  answered(4, call(4, "boxed", "{}"));
  in.reset();
  EXPECT_EQ(served->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60)).value_or(-1), 0) << printed_out;
  std::map<int64_t, JsonValue> answers;
  std::istringstream lines(printed_out);
  for (std::string line; std::getline(lines, line);) {
    const JsonValue answer = parse_json(line);
    answers[at(answer, "id").as_number().as_signed()] = answer;
  }
  ASSERT_EQ(answers.size(), 4u) << printed_out;
  EXPECT_EQ(at(answers[2], "error"),
            parse_json(R"({"code": -32603, "message": "runtime I/O failed while spawning cli-tool process `/bin/sh` in )" +
                       (tmp_.path() / "loose").string() + R"x(: Argument list too long (os error 7)"})x"))
      << printed_out;
  for (const int64_t id : {3, 4}) {
    SCOPED_TRACE(id);
    const JsonValue& result = at(answers[id], "result");
    EXPECT_EQ(at(result, "isError"), JsonValue(false)) << printed_out;
    ASSERT_TRUE(at(result, "content").is_array()) << printed_out;
    EXPECT_EQ(at(at(result, "content").as_array().at(0), "text"), JsonValue("zelk-supervise\n")) << printed_out;
  }
}

// The supervisor of an unconfined command killed under it, by the user or by
// the command itself: zelk ends the command's group at once, waits for its
// output only a short grace (a sleeper that left the group still holds it),
// and records the step as failed, saying what killed the supervisor. That
// sleeper is out of reach once its supervisor is gone (the test ends it).
TEST_F(RunProcessesTest, AKilledSupervisorFailsTheStepAndEndsTheCommandsGroup) {
  struct Case {
    std::string name;
    std::string kill;  // what the command does once it is ready
    int signal;        // the test sends it when the command does not
  };
  const Case cases[] = {
      {"the command kills it", "kill -KILL $PPID", SIGKILL},
      {"the user kills it", "", SIGKILL},
      {"the user interrupts it", "", SIGINT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "echo started\nsleep 100 & echo $! > out/group\nsetsid sleep 100 & echo $! > out/setsid\n"
                               "sleep 100 & echo $PPID > out/supervisor.new\nmv out/supervisor.new out/supervisor\n" +
                               c.kill + "\nwait\n";
    const fs::path dir = make_runner("s", script, kUnconfined, "    timeout_seconds: 100\n");
    fs::remove(dir / "out/supervisor");
    const std::string mark = testing::unique_mark();
    // zelk would wait the step's whole timeout for the sleeper out of the
    // group: the test gives up on it well before that.
    const pid_t pid = start_zelk_ignoring({"skill", "./s", "--input", "mark=" + mark, "--json"});
    ASSERT_GT(pid, 0);
    const bool ready = appears(dir / "out/supervisor");
    if (ready && c.kill.empty()) ::kill(std::stoi(read_file(dir / "out/supervisor")), c.signal);
    const int status = wait_status(pid);
    ASSERT_TRUE(ready);
    ::kill(std::stoi(read_file(dir / "out/setsid")), SIGKILL);
    EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << printed();
    const JsonValue doc = parse_json(read_file(tmp_.path() / "stdout"));
    EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("failed")) << printed();
    EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("started\n")) << printed();
    EXPECT_EQ(at(at(doc, "execution"), "stderr"),
              JsonValue(c.signal == SIGKILL
                            ? "zelk-supervise was killed by signal 9 (SIGKILL) before it told how the command ended\n"
                            : "zelk-supervise was killed by signal 2 (SIGINT) before it told how the command ended\n"))
        << printed();
    EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue()) << printed();
  }
}

// A supervisor killed under its command (here by the command) is named in
// the same words by every kind of step: a cli-tool command's (in its
// sandbox, where bubblewrap passes the signal on as 128+N), a thread-outbox
// provider's and an external adapter's in its sandbox. The provider and the
// adapter never read their requests, which are larger than a pipe holds:
// each ends before its request is written whole, and the write it leaves
// unfinished is not what is reported.
TEST_F(RunProcessesTest, AKilledSupervisorIsNamedInTheSameWordsByEveryKindOfStep) {
  const std::string killed = "zelk-supervise was killed by signal 9 (SIGKILL) before it told how the command ended";
  const std::string readonly = "    sandbox:\n      profile: readonly\n";
  make_runner("k", "echo started\nkill -KILL $PPID\nsleep 100\n", readonly);
  const JsonValue doc = run_json({"skill", "./k"}, 0);
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("failed"));
  EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("started\n"));
  EXPECT_EQ(at(at(doc, "execution"), "stderr"), JsonValue(killed + "\n"));
  EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue());

  // The two others run as graph steps; each kills its supervisor from a script of its own.
  const fs::path flow = tmp_.path() / "flow";
  const std::string script = "kill -KILL $PPID\nsleep 100\n";
  write_skill_package(flow / "outbox", "posts an entry",
                      "runners:\n  main:\n    type: thread-outbox-provider\n    thread_outbox_provider:\n"
                      "      manifest_path: provider/manifest.json\n      operation: push\n");
  write_file(flow / "outbox/provider/manifest.json",
             R"({"schema":"zelk.thread_outbox_provider.manifest.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
             R"("adapter_id":"outbox.acme","provider":"acme","name":"Acme outbox","version":"1.0.0",)"
             R"("supported_operations":["push"],"transport":{"kind":"process","command":"/bin/sh",)"
             R"("args":["provider/provider.sh"]},"receipt_capabilities":{"idempotent_push":true,"readback":false,)"
             R"("stable_provider_event_hash":false},"redaction_capabilities":{"redacts_credentials":true,)"
             R"("redacts_provider_payloads":false,"supports_redaction_refs":false}})");
  write_file(flow / "outbox/provider/provider.sh", script);
  write_skill_package(flow / "ext", "an external adapter",
                      "runners:\n  main:\n    type: external-adapter\n"
                      "    external_adapter_manifest_path: adapter/manifest.json\n");
  write_file(flow / "ext/adapter/manifest.json",
             R"({"schema":"zelk.external_adapter.manifest.v1","protocol_version":"zelk.external_adapter.v1",)"
             R"("adapter_id":"acme.echo","name":"Echo","version":"1","supported_source_types":["external-adapter"],)"
             R"("transport":{"kind":"process","command":"/bin/sh","args":[")" + (flow / "ext/adapter.sh").string() +
                 R"("]},"timeouts":{"startup_ms":1,"invocation_ms":30000},)"
                 R"("sandbox_intent":{"profile":"readonly","network":false,"cwd_policy":"skill-directory"}})");
  write_file(flow / "ext/adapter.sh", script);
  const std::string more_than_a_pipe_holds(100000, 'x');
  const std::pair<std::string, std::string> steps[] = {
      {"{id: post, skill: outbox, inputs: {outbox_entry: {entry_id: e1, text: " + more_than_a_pipe_holds +
           "}, thread: {thread_locator: 'acme://t/1'}}}",
       "skill 'main' failed: thread outbox provider process failed with signal: 9 (SIGKILL): " + killed + "\n"},
      {"{id: ext, skill: ext, inputs: {frame: none, text: " + more_than_a_pipe_holds + "}}",
       "skill 'main' failed: external adapter process exited before returning an accepted response: " + killed},
  };
  for (const auto& [step, error] : steps) {
    SCOPED_TRACE(step);
    write_skill_package(flow, "graph", "runners:\n  main:\n    type: graph\n    graph:\n      name: flow\n"
                                       "      steps:\n        - " + step + "\n");
    const RunResult run = zelk({"skill", "./flow"});
    EXPECT_EQ(run.status, 1) << run.err;
    EXPECT_EQ(run.err, "zelk: " + error + "\n");
  }
}

// A supervisor stopped under its command (by the command itself, with
// SIGSTOP or SIGTSTP, or by the user) takes no signal but SIGKILL: the step
// fails at its one-second timeout all the same, and nothing of the run is
// left, running or stopped.
TEST_F(RunProcessesTest, AStoppedSupervisorFailsTheStepAtItsTimeoutAndLeavesNothing) {
  struct Case {
    std::string name;
    std::string stop;  // what the command does once it is ready; "": the user stops it
  };
  const Case cases[] = {
      {"the command stops it", "kill -STOP $PPID"},
      {"the command suspends it", "kill -TSTP $PPID"},
      {"the user stops it", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string script = "echo started\nsleep 100 & echo $PPID > out/supervisor.new\n"
                               "mv out/supervisor.new out/supervisor\n" + c.stop + "\nwait\n";
    const fs::path dir = make_runner("t", script, kUnconfined, "    timeout_seconds: 1\n");
    fs::remove(dir / "out/supervisor");
    const std::string mark = testing::unique_mark();
    const pid_t pid = start_zelk_ignoring({"skill", "./t", "--input", "mark=" + mark, "--json"});
    ASSERT_GT(pid, 0);
    const bool ready = appears(dir / "out/supervisor");
    const pid_t supervisor = ready ? std::stoi(read_file(dir / "out/supervisor")) : 0;
    if (ready && c.stop.empty()) ::kill(supervisor, SIGSTOP);
    const int status = wait_status(pid);
    // Its environment shows no mark: it is looked for by its pid.
    const bool supervisor_left = ready && testing::process_runs(supervisor);
    if (supervisor_left) ::kill(supervisor, SIGKILL);
    ASSERT_TRUE(ready);
    EXPECT_FALSE(supervisor_left);
    EXPECT_EQ(left_running(mark), std::vector<pid_t>{});
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << printed();
    const JsonValue doc = parse_json(read_file(tmp_.path() / "stdout"));
    EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("failed")) << printed();
    EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("started\n")) << printed();
    EXPECT_EQ(at(at(doc, "execution"), "stderr"), JsonValue("")) << printed();
    EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue()) << printed();
  }
}

// The state letter of `pid` in /proc ('T' stopped), or 0 when it is gone.
char process_state(pid_t pid) {
  const std::string stat = read_file("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() ? stat[close + 2] : 0;
}

// Reads one value of `size` bytes from `fd` within `limit`; false when none came.
bool read_report(int fd, void* value, size_t size, std::chrono::milliseconds limit) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, static_cast<int>(limit.count())) == 1 &&
         ::read(fd, value, size) == static_cast<ssize_t>(size);
}

// A command that stops its supervisor leaves it taking no signal but
// SIGKILL. A stop signal to zelk ends it all the same, with the command and
// what that started, and zelk dies of the signal within about a second,
// also where its parent is a child subreaper (as a container's init or a
// process manager is) that adopts what zelk leaves and never continues
// what is stopped. A second stop signal meanwhile changes nothing.
TEST_F(RunProcessesTest, AStopSignalEndsAStoppedSupervisorAtOnceWhateverZelksParentIs) {
  struct Case {
    const char* name;
    int signal;
    bool twice;
  };
  const Case cases[] = {
      {"SIGTERM", SIGTERM, false},
      {"SIGINT twice", SIGINT, true},
      {"SIGHUP", SIGHUP, false},
  };
  const std::string script = "sleep 100 & echo $! > out/sleep\necho $PPID > out/supervisor.new\n"
                             "mv out/supervisor.new out/supervisor\nkill -STOP $PPID\nwait\n";
  const fs::path dir = make_runner("t", script, kUnconfined, "    timeout_seconds: 30\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(dir / "out/supervisor");
    const std::string mark = testing::unique_mark();
    UnderSubreaper started = start_zelk_under_subreaper({"skill", "./t", "--input", "mark=" + mark});
    ASSERT_GT(started.parent, 0);
    pid_t zelk = 0;
    ASSERT_TRUE(read_report(started.reports.get(), &zelk, sizeof zelk, 10000ms));
    const bool ready = appears(dir / "out/supervisor");
    const pid_t supervisor = ready ? std::stoi(read_file(dir / "out/supervisor")) : 0;
    bool stopped = false;
    for (int i = 0; ready && i < 3000 && !(stopped = process_state(supervisor) == 'T'); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    const auto signalled = std::chrono::steady_clock::now();
    ::kill(zelk, c.signal);
    if (c.twice) {
      std::this_thread::sleep_for(50ms);
      ::kill(zelk, c.signal);
    }
    int status = 0;
    const bool ended = read_report(started.reports.get(), &status, sizeof status, 60000ms);
    const auto took = std::chrono::steady_clock::now() - signalled;
    const bool supervisor_left = ready && testing::process_runs(supervisor);
    const bool sleep_left = ready && testing::process_runs(std::stoi(read_file(dir / "out/sleep")));
    const std::vector<pid_t> marked = left_running(mark);
    started.hold.reset();
    int parent_status = 0;
    ASSERT_EQ(::waitpid(started.parent, &parent_status, 0), started.parent);
    if (!ended) ::kill(zelk, SIGKILL);
    ASSERT_TRUE(ready);
    ASSERT_TRUE(stopped);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signal) << status;
    // About a second, on a loaded machine; without the mend, past five.
    EXPECT_LT(took, 4s);
    EXPECT_FALSE(supervisor_left);
    EXPECT_FALSE(sleep_left);
    EXPECT_EQ(marked, std::vector<pid_t>{});
    EXPECT_EQ(printed(), "");
    EXPECT_TRUE(WIFEXITED(parent_status) && WEXITSTATUS(parent_status) == 0) << parent_status;
  }
}

// Where the system refuses memory files (a container's profile refusing
// memfd_create with EPERM, ENOSYS or EMFILE), commands run without a
// supervisor, and sandboxes without network still get their system-call
// filter: every profile runs, and the sandboxed ones stay confined (their
// skill directory is read-only).
TEST_F(RunProcessesTest, RunsGoOnWhereMemoryFilesAreRefused) {
  const std::string readonly = "    sandbox:\n      profile: readonly\n";
  for (const int refusal : {EPERM, ENOSYS, EMFILE}) {
    const std::optional<std::string> filter = process::call_refusing_filter_program(SYS_memfd_create, refusal);
    ASSERT_TRUE(filter.has_value());
    for (const std::string& sandbox : {kUnconfined, readonly, kBoxed}) {
      SCOPED_TRACE(std::to_string(refusal) + (sandbox.empty() ? " unconfined" : sandbox));
      const fs::path dir = make_runner("m", "echo ran\nif touch wrote 2>/dev/null; then echo wrote; fi\n", sandbox);
      fs::remove(dir / "wrote");
      expect_sealed(wait_status(start_zelk_ignoring({"skill", "./m", "--json"}, {}, filter)),
                    sandbox.empty() ? "ran\nwrote\n" : "ran\n");
    }
  }
}

// Where the supervisor's program fails to start for another reason than a
// refusal (an I/O error, its file busy, a loop of links; stood in for by a
// preloaded failure), the step fails, saying that the supervisor could not
// be started and why; the command never ran.
TEST_F(RunProcessesTest, ASupervisorThatCannotStartFailsTheStepSayingSo) {
  const std::pair<std::string, std::string> cases[] = {
      {"EIO", "Input/output error (os error 5)"},
      {"ETXTBSY", "Text file busy (os error 26)"},
      {"ELOOP", "Too many levels of symbolic links (os error 40)"},
  };
  const fs::path dir = make_runner("e", "echo ran > out/ran\n", kUnconfined);
  for (const auto& [failure, why] : cases) {
    SCOPED_TRACE(failure);
    std::map<std::string, std::string> env = signing_env();
    env["LD_PRELOAD"] = ZELK_REFUSE_MEMFD_EXEC;
    env["ZELK_TEST_MEMFD_EXEC_REFUSAL"] = failure;
    // A sanitizer build would otherwise refuse a library loaded ahead of its runtime.
    env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
    const RunResult run = zelk({"skill", "./e"}, env);
    EXPECT_EQ(run.status, 1) << run.err << run.out;
    EXPECT_EQ(run.err, "zelk: runtime I/O failed while spawning cli-tool process `sh` in e"
                           ": zelk-supervise could not be started: " + why + "\n");
    EXPECT_FALSE(fs::exists(dir / "out/ran"));
  }
}

// A file-size limit below the size of the supervisor's program (which is
// written into its memory file) refuses that file as a policy would: runs go
// on without a supervisor, unconfined and sandboxed, and zelk's own writes
// under the limit are untouched.
TEST_F(RunProcessesTest, RunsGoOnUnderAFileSizeLimitBelowTheSupervisorsSize) {
  const std::string readonly = "    sandbox:\n      profile: readonly\n";
  for (const std::string& sandbox : {kUnconfined, readonly}) {
    SCOPED_TRACE(sandbox.empty() ? "unconfined" : "readonly");
    make_runner("f", "echo ran\ncat /proc/$PPID/comm\n", sandbox);
    testing::RunOptions o = options();
    o.env["PATH"] = "/usr/bin:/bin";
    o.env["HOME"] = (tmp_.path() / ".home").string();
    // 40 blocks of 512 bytes: 20 KiB.
    const RunResult run = testing::run_program(
        "/bin/sh", {"-c", "ulimit -f 40 && exec \"$0\" \"$@\"", ZELK_BINARY, "skill", "./f", "--json"}, o);
    ASSERT_EQ(run.status, 0) << run.err << run.out;
    EXPECT_EQ(run.err, "");
    const JsonValue doc = parse_json(run.out);
    EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed"));
    EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue(sandbox.empty() ? "ran\nzelk\n" : "ran\nbwrap\n"));
  }
}

// Nor does a file-size limit below what zelk itself must write kill it: the
// receipt that cannot be written is a failure like any other write's, said
// on standard error, and nothing is left of it in the store.
TEST_F(RunProcessesTest, AFileSizeLimitBelowAReceiptFailsTheRunInsteadOfKillingZelk) {
  make_runner("f", "echo ran\n", kUnconfined);
  testing::RunOptions o = options();
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["HOME"] = (tmp_.path() / ".home").string();
  // 2 blocks of 512 bytes: 1 KiB, less than a sealed receipt.
  const RunResult run =
      testing::run_program("/bin/sh", {"-c", "ulimit -f 2 && exec \"$0\" \"$@\"", ZELK_BINARY, "skill", "./f"}, o);
  EXPECT_EQ(run.status, 1) << run.err << run.out;
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "zelk: receipt store cannot be written: File too large\n");
  const RunResult verify = zelk({"verify"}, verify_env());
  EXPECT_EQ(verify.status, 0) << verify.err << verify.out;
}

}  // namespace
}  // namespace zelk
