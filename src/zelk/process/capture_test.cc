/*
 * Runs real shell scripts through spawn_and_capture_process and checks the captured bytes, the raw
 * wait status, the timeout and cleanup results, and which processes are left. Most tests take a
 * request from one helper, change the fields that matter, move it into the call and examine the
 * output. Scripts that leave a background process write its pid to a file, which is polled after
 * the call to see that process end. Time bounds sit well below the scripts' own sleeps, so passing
 * one shows that the call did not simply wait the script out.
 */
#include "zelk/process/capture.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using zelk::testing::TempDir;

// The script runs as a second shell below the resource-limit wrapper, since resource_limits keeps
// its default of true. Only PATH is in the environment, so whatever else a script reads must be
// added to env by the test.
ProcessSpawnRequest shell(std::string script, std::optional<std::chrono::nanoseconds> timeout = 10s) {
  ProcessSpawnRequest r;
  r.program = "/bin/sh";
  r.args = {"-c", std::move(script)};
  r.label = "cli-tool";
  r.stdin_context = "writing cli-tool stdin";
  r.timeout = timeout;
  r.env = {{"PATH", "/usr/bin:/bin"}};
  r.capture_limit = 1 << 20;
  return r;
}

// Waits up to a second for the process whose pid `pid_file` holds to end.
bool ends_soon(const fs::path& pid_file) {
  // The script must have written the pid before the call returned: std::stoi throws on an empty
  // file.
  pid_t pid = std::stoi(zelk::testing::read_file(pid_file));
  // Polling is needed because a killed process may still be visible for a moment after the signal
  // was sent.
  for (int i = 0; i < 100 && zelk::testing::process_runs(pid); ++i) std::this_thread::sleep_for(10ms);
  return !zelk::testing::process_runs(pid);
}

TEST(SpawnAndCapture, CapturesBothStreamsExitCodeAndExactEnvironment) {
  TempDir dir;
  // HOME is deliberately not put in env, so `${HOME-unset}` prints "unset" only if nothing leaks
  // in from this process's environment.
  auto r = shell("printf out; printf err >&2; printf '%s|%s|%s' \"$(pwd)\" \"$ONLY\" \"${HOME-unset}\" >&2; exit 3");
  r.env["ONLY"] = "given";
  r.cwd = dir.path().string();
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->stdout_stream.bytes, "out");
  // The shell has no PWD to go by and reports the physical directory, so a temporary path that
  // contains links must be resolved before comparing.
  EXPECT_EQ(out->stderr_stream.bytes, "err" + fs::canonical(dir.path()).string() + "|given|unset");
  ASSERT_TRUE(WIFEXITED(out->wait_status));
  EXPECT_EQ(WEXITSTATUS(out->wait_status), 3);
  EXPECT_FALSE(out->timed_out);
}

TEST(SpawnAndCapture, KeepsExactlyTheLimitAndFlagsOneByteMore) {
  struct Case {
    int bytes;
    bool exceeded;
  };
  // With 4096 bytes the last read fits the room left and the flag stays false; with 4097 one byte
  // is dropped and sets it. 200000 is more than a default pipe holds, so the child can finish only
  // if reading goes on past the limit.
  for (Case c : {Case{4096, false}, Case{4097, true}, Case{200000, true}}) {
    auto r = shell("head -c " + std::to_string(c.bytes) + " /dev/zero; head -c 10 /dev/zero >&2");
    r.capture_limit = 4096;
    auto out = spawn_and_capture_process(std::move(r));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_EQ(out->stdout_stream.bytes.size(), 4096u) << c.bytes;
    EXPECT_EQ(out->stdout_stream.exceeded, c.exceeded) << c.bytes;
    // The limit counts per stream: a full stdout takes nothing from the room of stderr.
    EXPECT_EQ(out->stderr_stream.bytes.size(), 10u);
    EXPECT_FALSE(out->stderr_stream.exceeded);
    EXPECT_EQ(out->wait_status, 0);
  }
}

// A run that stops at the limit ends the flooding group there, long before
// its day-long timeout: the test returns only because the flood was stopped.
TEST(SpawnAndCapture, StoppingAtTheLimitEndsTheGroupOnceAStreamPassesIt) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "sleeper.pid";
  for (const std::string& flood : {"head -c 200000 /dev/zero", "head -c 200000 /dev/zero >&2"}) {
    // The background sleep and the final `wait` keep the group alive after the flood, so the
    // script cannot end by itself within the test.
    auto r = shell("sleep 86400 & echo $! > '" + pid_file.string() + "'; " + flood + "; wait", 24h);
    r.capture_limit = 4096;
    r.stop_at_capture_limit = true;
    auto out = spawn_and_capture_process(std::move(r));
    ASSERT_TRUE(out.has_value()) << out.error().message();
    // Overflow goes through the same SIGTERM and SIGKILL steps as a timeout, but only a passed
    // deadline sets timed_out.
    EXPECT_FALSE(out->timed_out) << flood;
    EXPECT_TRUE(out->stdout_stream.exceeded || out->stderr_stream.exceeded) << flood;
    // The unflooded stream stays empty, so the sum is the limit whichever stream was flooded.
    EXPECT_EQ(out->stdout_stream.bytes.size() + out->stderr_stream.bytes.size(), 4096u) << flood;
    EXPECT_TRUE(WIFSIGNALED(out->wait_status)) << flood;
    EXPECT_TRUE(ends_soon(pid_file)) << flood;
  }
  // Up to the limit, the run is left alone.
  auto r = shell("head -c 4096 /dev/zero; exit 4");
  // Exactly 4096 bytes do not count as passing the limit, so no signal is sent and the script's
  // own exit code 4 comes through.
  r.capture_limit = 4096;
  r.stop_at_capture_limit = true;
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(out->stdout_stream.exceeded);
  ASSERT_TRUE(WIFEXITED(out->wait_status));
  EXPECT_EQ(WEXITSTATUS(out->wait_status), 4);
}

// Past the limit the run is reported at once, even while a process outside
// the group still holds the pipe: here one that holds it until the test lets
// it go (which a helper does in the end, so the test ends either way).
TEST(SpawnAndCapture, StoppingAtTheLimitWaitsForNoOtherHolderOfThePipes) {
  TempDir dir;
  const fs::path gate = dir.path() / "gate";
  zelk::testing::write_file(gate, "");
  for (const std::string flood : {"head -c 200000 /dev/zero", "head -c 200000 /dev/zero >&2"}) {
    // setsid moves the flooding shell to a session of its own, out of reach of the group signals.
    // The single quotes leave $GATE to that inner shell, which finds it in the environment.
    auto r = shell("setsid sh -c '" + flood + "; while [ -e \"$GATE\" ]; do sleep 0.02; done' & wait", 24h);
    r.env["GATE"] = gate.string();
    r.capture_limit = 4096;
    r.stop_at_capture_limit = true;
    std::atomic<bool> released{false}, done{false};
    std::thread release([&] {
      // At most 600 waits of 50 ms, so 30 seconds, unless `done` cuts them short.
      for (int i = 0; i < 600 && !done; ++i) std::this_thread::sleep_for(50ms);
      // Set before the gate goes: a call that returned only because the holder was let go then
      // finds the flag already true.
      released = true;
      fs::remove(gate);
    });
    auto out = spawn_and_capture_process(std::move(r));
    // Must be read before `done` is set, because `done` makes the helper set `released` as well.
    const bool reported_while_held = !released;
    done = true;
    release.join();
    // The helper removed the gate in either case, and the next round's holder needs it to exist.
    zelk::testing::write_file(gate, "");
    ASSERT_TRUE(out.has_value()) << out.error().message();
    EXPECT_TRUE(reported_while_held) << flood;
    EXPECT_TRUE(out->stdout_stream.exceeded || out->stderr_stream.exceeded) << flood;
    EXPECT_EQ(out->stdout_stream.bytes.size() + out->stderr_stream.bytes.size(), 4096u) << flood;
    EXPECT_FALSE(out->timed_out) << flood;
  }
  // Removes the gate the last round put back, which also ends a holder that missed the short gap
  // between two rounds.
  fs::remove(gate);
}

TEST(SpawnAndCapture, StdinIsWrittenWhileOutputIsDrained) {
  // More than a pipe's buffer in both directions: a spawner that wrote input
  // before reading output would deadlock here.
  std::string input(300000, 'x');
  auto r = shell("cat; cat /dev/null >&2");
  r.stdin_bytes = input;
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The input of 300000 bytes is below the helper's limit of 1 MiB, so the echo must come back
  // uncut.
  EXPECT_EQ(out->stdout_stream.bytes, input);
  EXPECT_EQ(out->wait_status, 0);
  EXPECT_FALSE(out->stdin_unwritten.has_value());
}

// The write meets a closed pipe: SIGPIPE must neither end this process nor
// stay blocked or pending on the calling thread afterwards.
TEST(SpawnAndCapture, ChildThatNeverReadsStdinEndsTheInputWithoutFailing) {
  struct sigaction previous {};
  struct sigaction by_default {};
  // Under the default action a stray SIGPIPE would end the test process; an inherited "ignore"
  // would hide a missing guard.
  by_default.sa_handler = SIG_DFL;
  ::sigaction(SIGPIPE, &by_default, &previous);
  auto r = shell("exec 0<&-; sleep 0.1");
  // 1 MiB is more than the pipe buffers, so the input cannot be all out before the child closes
  // its end.
  r.stdin_bytes = std::string(1 << 20, 'y');
  auto out = spawn_and_capture_process(std::move(r));
  sigset_t mask;
  ::pthread_sigmask(SIG_BLOCK, nullptr, &mask);
  // Looked at before the old action is restored, since setting a signal to be ignored discards a
  // pending one.
  sigset_t pending;
  ::sigpending(&pending);
  ::sigaction(SIGPIPE, &previous, nullptr);
  // Assertions wait until the old SIGPIPE action is back, because a failing ASSERT leaves the test
  // at once.
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->wait_status, 0);
  EXPECT_FALSE(out->timed_out);
  ASSERT_TRUE(out->stdin_unwritten.has_value());
  // The write loop itself drops EPIPE without recording an error; this text is made afterwards,
  // from the input being incomplete.
  EXPECT_EQ(out->stdin_unwritten->text, "Broken pipe (os error 32)");
  EXPECT_EQ(sigismember(&mask, SIGPIPE), 0);
  EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST(SpawnAndCapture, ChildThatNeverReadsStdinAndKeepsRunningIsEndedByTheTimeout) {
  auto r = shell("sleep 30", 300ms);
  // Once the pipe is full it never becomes writable again, so the poll loop has only the deadline
  // to wake it.
  r.stdin_bytes = std::string(1 << 20, 'y');
  auto begin = std::chrono::steady_clock::now();
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
}

TEST(SpawnAndCapture, TimeoutEndsTheWholeGroupEvenWhenSigtermIsIgnored) {
  TempDir dir;
  fs::path pid_file = dir.path() / "grandchild.pid";
  // The timeout leaves a loaded machine time to reach the trap: a shell ended
  // by SIGTERM before it has the trap says nothing about the SIGKILL step.
  auto r = shell("trap '' TERM; sleep 30 & echo $! > '" + pid_file.string() + "'; wait", 2s);
  auto begin = std::chrono::steady_clock::now();
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 10s);
  EXPECT_TRUE(out->timed_out);
  ASSERT_TRUE(WIFSIGNALED(out->wait_status));
  // An ignored SIGTERM stays ignored across fork and exec, so neither the shell nor its sleep
  // reacts to the first step; only the SIGKILL after the grace of 100 ms ends them.
  EXPECT_EQ(WTERMSIG(out->wait_status), SIGKILL);
  EXPECT_TRUE(ends_soon(pid_file));  // killed with its group
}

TEST(SpawnAndCapture, ZeroTimeoutTerminatesAtOnce) {
  // The deadline equals the start time, so the loop finds no time left on its first pass unless
  // the child has already exited.
  auto out = spawn_and_capture_process(shell("sleep 30", 0s));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_TRUE(out->timed_out);
  EXPECT_TRUE(WIFSIGNALED(out->wait_status));
}

TEST(SpawnAndCapture, GrandchildHoldingThePipeDoesNotHoldTheCapture) {
  TempDir dir;
  fs::path pid_file = dir.path() / "grandchild.pid";
  // The child exits at once; its background grandchild keeps stdout open.
  auto r = shell("sleep 30 & echo $! > '" + pid_file.string() + "'; echo done", 20s);
  auto begin = std::chrono::steady_clock::now();
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // Far below both the timeout of 20 seconds and the sleep of 30: the child's exit ends the wait,
  // and the group kill then closes the pipe.
  EXPECT_LT(std::chrono::steady_clock::now() - begin, 5s);
  EXPECT_FALSE(out->timed_out);
  EXPECT_EQ(out->stdout_stream.bytes, "done\n");
  EXPECT_TRUE(ends_soon(pid_file));
}

TEST(SpawnAndCapture, EscapedHolderOfThePipeIsWaitedForOnlyUntilTheTimeout) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "escaped.pid";
  const fs::path gate = dir.path() / "gate";
  zelk::testing::write_file(gate, "");
  // setsid takes the grandchild out of the group, so the group kill misses
  // it; it holds the pipe until the gate goes, and then ends by itself.
  auto r = shell("setsid sh -c 'while [ -e \"$GATE\" ]; do sleep 0.02; done' & echo $! > '" + pid_file.string() +
                     "'; echo done",
                 500ms);
  r.env["GATE"] = gate.string();
  auto begin = std::chrono::steady_clock::now();
  auto out = spawn_and_capture_process(std::move(r));
  // Taken before the gate is removed, so the time covers a call during which the holder kept the
  // pipe open.
  auto took = std::chrono::steady_clock::now() - begin;
  // Comes before the assertions so that the escaped process ends even when one of them fails.
  fs::remove(gate);
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_LT(took, 5s);
  EXPECT_EQ(out->stdout_stream.bytes, "done\n");
  // Giving up on the drain at the deadline is not a failure: the shell had exited by itself and
  // its status stands.
  EXPECT_EQ(out->wait_status, 0);
  EXPECT_TRUE(ends_soon(pid_file));
}

TEST(SpawnAndCapture, ResourceLimitsApplyToTheProgram) {
  auto out = spawn_and_capture_process(shell("ulimit -n; ulimit -t; ulimit -f"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  ResourceLimits limits = current_resource_limits();
  // The order follows the script: files, CPU seconds, then file size in 512-byte blocks.
  EXPECT_EQ(out->stdout_stream.bytes, fmt::format("{}\n{}\n{}\n", limits.open_files, limits.cpu_seconds, limits.file_size_blocks));

  // Started directly, the program keeps this process's own limits.
  auto direct = shell("ulimit -n");
  direct.resource_limits = false;
  auto unwrapped = spawn_and_capture_process(std::move(direct));
  ASSERT_TRUE(unwrapped.has_value()) << unwrapped.error().message();
  rlimit files{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
  // `ulimit -n` prints the soft limit, hence rlim_cur and not the hard limit the wrapper starts
  // from.
  EXPECT_EQ(unwrapped->stdout_stream.bytes, fmt::format("{}\n", files.rlim_cur));
}

TEST(SpawnAndCapture, WrapperValuesAreCappedAndFileSizeCountsBlocks) {
  ResourceLimits l = resource_limits_from_hard_limits(1024, UINT64_MAX, UINT64_MAX);
  EXPECT_EQ(l.open_files, 256u);
  // 536870912 / 512 = 1048576: the cap applies in bytes, before the division.
  EXPECT_EQ(l.file_size_blocks, 1048576u);
  EXPECT_EQ(l.cpu_seconds, 60u);
  l = resource_limits_from_hard_limits(64, 1000, 5);
  EXPECT_EQ(l.open_files, 64u);
  // 1000 / 512 is cut to 1, so the block limit never exceeds the hard limit in bytes.
  EXPECT_EQ(l.file_size_blocks, 1u);
  EXPECT_EQ(l.cpu_seconds, 5u);
  // "a b" and "$1" must stay single, unexpanded words: the script passes them on through "$@" as
  // positional parameters.
  EXPECT_EQ(wrap_with_resource_limits(l, "tool", {"a b", "$1"}),
            (std::vector<std::string>{"/bin/sh", "-c",
                                      "ulimit -n \"$1\" && ulimit -f \"$2\" && ulimit -t \"$3\" && shift 3 && exec \"$@\"",
                                      "zelk-resource-limits", "64", "1", "5", "tool", "a b", "$1"}));
}

TEST(SpawnAndCapture, MissingCommandPathIsAnErrorAndBareNameIsAShellFailure) {
  TempDir dir;
  auto r = shell("");
  // The slash makes this a path, resolved against cwd and looked up before anything is started.
  r.program = "bin/missing";
  r.args = {};
  r.cwd = dir.path().string();
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(), "runtime I/O failed while spawning cli-tool process `bin/missing` in " +
                                       dir.path().string() + ": command path not found");

  auto bare = shell("");
  // Without a slash there is no lookup beforehand; the wrapper shell starts, fails at exec and
  // names the program on stderr, which counts as a completed run.
  bare.program = "zelk-no-such-program";
  bare.args = {};
  auto ran = spawn_and_capture_process(std::move(bare));
  ASSERT_TRUE(ran.has_value()) << ran.error().message();
  EXPECT_NE(ran->wait_status, 0);
  EXPECT_NE(ran->stderr_stream.bytes.find("zelk-no-such-program"), std::string::npos);
}

TEST(SpawnAndCapture, CleanupPathsAreRemovedAfterTheRunAndOnFailure) {
  TempDir dir;
  fs::path scratch = dir.path() / "scratch";
  zelk::testing::write_file(scratch / "f", "x");
  // The script succeeds only if the scratch file still exists while the child runs, which shows
  // that removal comes afterwards.
  auto r = shell("test -f '" + (scratch / "f").string() + "'");
  r.cleanup_paths = {scratch, dir.path() / "never-created"};
  auto out = spawn_and_capture_process(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->wait_status, 0);
  EXPECT_FALSE(fs::exists(scratch));
  // A failed removal is reported beside the result and does not fail the run; the path that was
  // removed adds no entry.
  ASSERT_EQ(out->cleanup_errors.size(), 1u);
  EXPECT_EQ(out->cleanup_errors[0],
            (dir.path() / "never-created").string() + ": No such file or directory (os error 2)");

  fs::path kept = dir.path() / "kept";
  zelk::testing::write_file(kept / "f", "x");
  auto failing = shell("");
  failing.program = "./missing";
  failing.cleanup_paths = {kept};
  // The lookup fails before any spawn, yet the listed paths are still removed; on this way out
  // removal errors are not returned.
  EXPECT_FALSE(spawn_and_capture_process(std::move(failing)).has_value());
  EXPECT_FALSE(fs::exists(kept));
}

TEST(SpawnAndCapture, BinaryOutputIsKeptByteForByte) {
  auto out = spawn_and_capture_process(shell("printf '\\000\\377\\200a'"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The explicit length 4 is needed because the first byte is NUL, which would otherwise end the
  // literal at once.
  EXPECT_EQ(out->stdout_stream.bytes, std::string("\0\377\200a", 4));
}

}  // namespace
}  // namespace zelk::process
