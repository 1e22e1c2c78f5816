/*
 * Drives the client and its sessions against real child processes: a Python peer whose flags
 * choose how it behaves, the node server-everything, and shell scripts that stand in for
 * bubblewrap or for a hostile server. A test usually checks two things, the result of the call and
 * what became of the process, whose pid comes from a file the server wrote or from the text it
 * answered. Adding a cleanup directory to a request makes its call one-shot; without one it goes
 * through the test's session manager. Ageing is tested with a clock the test moves by hand, and
 * tests that need the embedded supervisor switch it on and then off again.
 */
#include "zelk/adapters/mcp_client.h"

#include <sys/wait.h>

#include <chrono>
#include <cmath>
#include <future>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/adapters/mcp_peers_testing.h"
#include "zelk/adapters/mcp_session.h"
#include "zelk/process/supervisor.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/temp_files.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace mcp_peers;
using zelk::testing::TempDir;

const base::Environment::Map kPath = {{"PATH", "/usr/bin:/bin"}};
// The tests' private directories are of no kind a sweep takes.
const base::TempDirMakerOf no_left_dirs = [](std::string_view) { return std::optional<base::TempDirMaker>(); };

// The script path comes first and the test's flags after it. The arguments are part of the session
// key, so two calls share a kept server only when their flags are equal. No cleanup directory is
// set, which makes calls pooled by default.
process::PreparedLocalProcess framed_server(std::vector<std::string> args) {
  process::PreparedLocalProcess server;
  server.program = "python3";
  server.args = {kFramedServer.string()};
  server.args.insert(server.args.end(), args.begin(), args.end());
  server.cwd = kPeers.string();
  server.env = kPath;
  return server;
}

// server-everything on standard input and output, started by node itself or,
// with a `prefix`, by a shell that runs the prefix and then execs node (so
// the prefix can record the server's pid).
process::PreparedLocalProcess everything_server(const std::string& prefix = "") {
  const fs::path& entry = kEverythingServer;
  // EXPECT and not ASSERT, because a fatal assertion returns without a value and this function
  // must return one.
  EXPECT_TRUE(fs::exists(entry)) << "the node peers are installed by scripts/bootstrap (npm ci in tests/peers)";
  process::PreparedLocalProcess server;
  server.program = "node";
  server.args = {entry.string(), "stdio"};
  if (!prefix.empty()) {
    server.program = "/bin/sh";
    // The word after the script becomes $0, so the path reaches node without being spliced into
    // the shell text. With the prefix "echo $$ > 'pid'; " the shell writes its pid and then
    // becomes node under that same pid.
    server.args = {"-c", prefix + "exec node \"$0\" stdio", entry.string()};
  }
  server.cwd = kPeers.string();
  server.env = kPath;
  return server;
}

// The default of 20s converts to 20000 ms without a cast, since going from seconds to milliseconds
// loses nothing.
McpToolCallRequest call(process::PreparedLocalProcess server, std::string tool, base::JsonObject arguments = {},
                        McpTimeout timeout = 20s) {
  McpToolCallRequest request;
  request.server = std::move(server);
  request.tool_name = std::move(tool);
  request.arguments = std::move(arguments);
  request.timeout = timeout;
  return request;
}

// The text of the result's only (or first) content item.
std::string first_text(const McpCallResult& result) {
  // An error becomes text too, so a comparison fails with the error's message instead of reading a
  // result that is not there.
  if (!result) return "error: " + result.error().message();
  const base::JsonArray& content = result->at("content").as_array();
  if (content.empty()) return "no content";
  // The first item must have a "text" string: the client checks no more than an item's type.
  return content[0].find("text")->as_string();
}

TEST(McpClient, MapsEveryAnswerOfAFramedServer) {
  const std::string exceeded = "MCP message exceeded size limit.";
  struct Case {
    std::string mode;
    bool one_shot;
    McpCallError::Kind kind;  // ignored when `text` is set
    std::string message;      // error message, or the expected first text (a prefix)
    // When set, the kind is not compared and `message` need only begin the answer's text;
    // otherwise the message must match exactly.
    bool success = false;
    // Compared for failures; those without a JSON-RPC code expect the 0 that McpCallError defaults
    // to.
    int32_t code = 0;
  };
  // The two oversize-call rows differ because a one-shot call passes on the transport's text and a
  // pooled one reports the generic failure. The oversize-initialize rows agree, since both paths
  // share open_session, which passes that text on either way.
  const Case cases[] = {
      {"text", true, {}, "pid=", true},
      {"text", false, {}, "pid=", true},
      {"asks-client", false, {}, "ping={} roots=-32601", true},
      {"error", true, McpCallError::Kind::kServerError, "MCP server returned error.", false, -32602},
      {"error", false, McpCallError::Kind::kServerError, "MCP server returned error.", false, -32602},
      {"exit", true, McpCallError::Kind::kFailed, "MCP client initialization failed."},
      {"exit", false, McpCallError::Kind::kFailed, "MCP client initialization failed."},
      {"oversize-initialize", true, McpCallError::Kind::kFailed, exceeded},
      {"oversize-initialize", false, McpCallError::Kind::kFailed, exceeded},
      {"oversize-call", true, McpCallError::Kind::kFailed, exceeded},
      {"oversize-call", false, McpCallError::Kind::kFailed, "MCP server request failed."},
      {"no-content", true, McpCallError::Kind::kFailed, "MCP server request failed."},
      {"flood", true, McpCallError::Kind::kFailed, "MCP server request failed."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.one_shot ? " one-shot" : " pooled"));
    TempDir dir;
    // Made for pooled cases as well, where the request does not get it: there it has to survive
    // the call, which shows that the removal in one-shot cases comes from the cleanup list.
    auto held = zelk::base::make_own_temp_dir(dir.path(), "private-tmp-", no_left_dirs);
    ASSERT_TRUE(held.has_value()) << held.error().message();
    const fs::path private_tmp = held->path;
    const fs::path pid_file = dir.path() / "pid";
    // Each server outlives the end of its input and SIGTERM, so only the
    // whole ending sequence gets rid of it.
    McpToolCallRequest request =
        call(framed_server({"--mode", c.mode, "--ignore-term", "--pid-file", pid_file.string()}), "anything",
             {{"q", 5}});
    if (c.one_shot) request.server.cleanup_dirs.push_back(std::move(*held));
    // Outlives the block below, so the process can be checked again once the manager is gone.
    pid_t pid = -1;
    {
      McpSessionManager manager;
      McpCallResult result = call_mcp_tool_over_stdio(std::move(request), manager);
      if (c.success) {
        ASSERT_TRUE(result.has_value()) << result.error().message();
        EXPECT_TRUE(first_text(result).starts_with(c.message)) << first_text(result);
        if (c.mode == "text") {
          // The answer repeats the arguments as the server received them, so this shows that the
          // number 5 crossed the pipe unchanged.
          EXPECT_TRUE(first_text(result).ends_with("arguments={\"q\": 5}")) << first_text(result);
        }
      } else {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), c.kind);
        EXPECT_EQ(result.error().message(), c.message);
        EXPECT_EQ(result.error().code(), c.code);
      }
      // Only a server that answered is kept; temporary directories go with the call.
      const bool kept = !c.one_shot && c.success;
      EXPECT_EQ(manager.size(), kept ? 1u : 0u);
      EXPECT_EQ(fs::exists(private_tmp), !c.one_shot);
      pid = pid_from_file(pid_file);
      // A server that is not kept must already be gone when the call returns, not just when the
      // manager goes.
      EXPECT_EQ(reaped(pid), !kept);
    }
    // Leaving the block destroyed the manager, so by now a kept server has been ended as well.
    EXPECT_TRUE(reaped(pid));
  }
}

TEST(McpClient, KeepsOnlyTheMembersOfAToolResult) {
  McpSessionManager manager;
  McpCallResult result = call_mcp_tool_over_stdio(call(framed_server({"--mode", "is-error"}), "t"), manager);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // A tool that reports its own failure is still a result, not an McpCallError. Comparing the
  // whole object means that one member too many would fail the test too.
  base::JsonObject expected{{"content", base::JsonArray{base::JsonObject{{"type", "text"}, {"text", "b"}}}},
                            {"isError", true}};
  EXPECT_EQ(*result, expected);
}

TEST(McpClient, ReadsAnAnswerAtTheMessageLimitWholeOrByteByByte) {
  // The same answer size is tried in one go and in single bytes, so neither large reads nor many
  // small ones may miscount the limit.
  for (const std::string mode : {"at-limit", "at-limit-bytewise"}) {
    McpSessionManager manager;
    McpCallResult result = call_mcp_tool_over_stdio(call(framed_server({"--mode", mode}), "t"), manager);
    ASSERT_TRUE(result.has_value()) << mode << ": " << result.error().message();
    const std::string text = first_text(result);
    // Comparing with a run of x of the same length checks the content; the next line checks the
    // length, so that text and surrounding body together make exactly the limit.
    EXPECT_EQ(text, std::string(text.size(), 'x')) << mode;
    EXPECT_EQ(text.size(), kMcpClientMessageLimit - 73) << mode;  // the body around the text is 73 bytes
  }
}

TEST(McpClient, RefusesAmbientCredentialsAndReportsSpawnFailures) {
  McpSessionManager manager;
  McpToolCallRequest with_credentials = call(framed_server({}), "t");
  with_credentials.ambient_credential_env = {{"API_TOKEN", "secret"}};
  // With no time at all, the credential error still has to win over a timeout, because the refusal
  // comes before the deadline is even computed.
  with_credentials.timeout = McpTimeout(0);
  McpCallResult refused = call_mcp_tool_over_stdio(std::move(with_credentials), manager);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), McpCallError::Kind::kFailed);
  EXPECT_EQ(refused.error().message(),
            "MCP process credential delivery must use structured credential refs, not ambient child environment.");

  process::PreparedLocalProcess missing;
  missing.program = "/nonexistent/mcp-server";
  missing.cwd = kPeers.string();
  missing.env = kPath;
  McpCallResult failed = call_mcp_tool_over_stdio(call(std::move(missing), "t"), manager);
  ASSERT_FALSE(failed.has_value());
  // The message names the command and the directory as prepared, followed by the system's reason
  // for not starting it.
  EXPECT_EQ(failed.error().message(), "MCP server failed to spawn command '/nonexistent/mcp-server' in cwd '" +
                                          kPeers.string() + "': No such file or directory (os error 2)");
}

TEST(McpClient, ArgumentsThatCannotBeWrittenEndTheServerUnasked) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  // NaN has no JSON form, so the call fails while the parameters are written. That happens after
  // the handshake, which is why the pid file exists and the process can be checked.
  McpSessionManager manager;
  McpCallResult result = call_mcp_tool_over_stdio(
      call(framed_server({"--ignore-term", "--pid-file", pid_file.string()}), "t", {{"x", std::nan("")}}), manager);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), McpCallError::Kind::kFailed);
  EXPECT_EQ(result.error().message(), "MCP request conversion failed.");
  EXPECT_EQ(manager.size(), 0u);
  EXPECT_TRUE(reaped(pid_from_file(pid_file)));
}

TEST(McpClient, ASilentServerTimesOutAndIsEndedAndReaped) {
  struct Case {
    std::string mode;  // silent: no answer at all; silent-call: no answer to tools/call
    uint64_t timeout_ms;
    bool one_shot;
  };
  // 50 ms run out in the start or the handshake, while 500 ms are meant to leave room for the
  // handshake and run out in tools/call. Both phases share one deadline and must report the same
  // message, with the whole timeout in it.
  const Case cases[] = {{"silent", 50, true}, {"silent", 50, false}, {"silent-call", 500, true},
                        {"silent-call", 500, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode + (c.one_shot ? " one-shot" : " pooled"));
    TempDir dir;
    const fs::path pid_file = dir.path() / "pid";
    McpToolCallRequest request =
        call(framed_server({"--mode", c.mode, "--ignore-term", "--pid-file", pid_file.string()}), "t", {},
             McpTimeout(c.timeout_ms));
    if (c.one_shot) {
      request.server.cleanup_dirs.push_back(
          *zelk::base::make_own_temp_dir(dir.path(), "nothing-here-", no_left_dirs));
    }
    McpSessionManager manager;
    McpCallResult result = call_mcp_tool_over_stdio(std::move(request), manager);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().kind(), McpCallError::Kind::kTimeout);
    EXPECT_EQ(result.error().message(), "MCP call timed out after " + std::to_string(c.timeout_ms) + "ms.");
    EXPECT_EQ(manager.size(), 0u);
    // Within the timeout a slow start may not have got as far as the pid
    // file; either way no child of this process is left, running or not.
    if (fs::exists(pid_file)) {
      // The server ignores SIGTERM, so being gone here means that the ending went on to a signal
      // it cannot ignore.
      EXPECT_TRUE(reaped(pid_from_file(pid_file)));
    }
    EXPECT_TRUE(no_children_left());
  }
}

// A server that stops its supervisor never answers and takes neither the
// end of its input, nor SIGTERM, nor the signal that ends everything: once
// the call has timed out it is killed outright with its group, and nothing
// of it is left, stopped or running. Should the call not end, the test
// kills the supervisor after 30 s, so it never hangs.
TEST(McpClient, AServerThatStopsItsSupervisorIsKilledOnceTheCallTimesOut) {
  process::use_embedded_supervisor(true);
  TempDir dir;
  const fs::path supervisor_file = dir.path() / "supervisor";
  // The mark is inherited through the environment by the shell and its sleep, so whatever is left
  // can be found by it, even after its parent has died.
  const std::string mark = zelk::testing::unique_mark();
  process::PreparedLocalProcess server;
  server.program = "/bin/sh";
  // $PPID is the supervisor, the shell's parent, and $0 is the file given after the script. The
  // pid is written under another name and renamed, so a reader never finds a half-written file,
  // and this is done before the supervisor is stopped. The background sleep gives the group a
  // second process to clear away.
  server.args = {"-c", "sleep 100 & echo $PPID > \"$0.new\"; mv \"$0.new\" \"$0\"; kill -STOP $PPID; wait",
                 supervisor_file.string()};
  server.cwd = dir.path().string();
  server.env = {{"PATH", "/usr/bin:/bin"}, {"MARK", mark}};
  McpSessionManager manager;
  // Run on another thread so that this one can stop waiting after 30 s, which a direct call could
  // not do.
  auto called = std::async(std::launch::async, [&] {
    return call_mcp_tool_over_stdio(call(std::move(server), "t", {}, McpTimeout(500)), manager);
  });
  const bool stopped = called.wait_for(30s) == std::future_status::ready;
  // SIGKILL also takes a stopped process. It has to come before get(), which would otherwise wait
  // for a call that does not end.
  if (!stopped && fs::exists(supervisor_file)) ::kill(pid_from_file(supervisor_file), SIGKILL);
  const McpCallResult result = called.get();
  // Switched off before the assertions, as a failed ASSERT leaves the test at once.
  process::use_embedded_supervisor(false);
  EXPECT_TRUE(stopped) << "the call did not end";
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().message(), "MCP call timed out after 500ms.");
  ASSERT_TRUE(fs::exists(supervisor_file));
  EXPECT_TRUE(reaped(pid_from_file(supervisor_file)));
  const std::vector<pid_t> left = zelk::testing::processes_with_environment_after("MARK=" + mark, 10s);
  // Survivors are killed before the check, so a failing run does not leave them behind.
  for (pid_t pid : left) ::kill(pid, SIGKILL);
  EXPECT_EQ(left, std::vector<pid_t>{});
}

TEST(McpClient, AnAnswerJustBeforeTheDeadlineSucceedsThoughEndingTheServerOutlastsIt) {
  // The server answers 150 ms before the deadline and then ignores both the
  // end of its input and SIGTERM, so ending it takes 200 ms past its answer.
  constexpr auto kTimeout = 2000ms;
  // The server is told a point in wall-clock time, which another process can read as milliseconds
  // since the epoch. The time the call takes is measured on the steady clock, which does not jump.
  const auto start = std::chrono::system_clock::now();
  const auto steady_start = std::chrono::steady_clock::now();
  const auto answer_at = std::chrono::duration_cast<std::chrono::milliseconds>(
      (start + kTimeout - 150ms).time_since_epoch());
  TempDir dir;
  McpToolCallRequest request = call(
      framed_server({"--mode", "text", "--ignore-term", "--answer-at-ms", std::to_string(answer_at.count())}), "t",
      {}, McpTimeout(kTimeout.count()));
  request.server.cleanup_dirs.push_back(
      *zelk::base::make_own_temp_dir(dir.path(), "gone-", no_left_dirs));
  McpSessionManager manager;
  McpCallResult result = call_mcp_tool_over_stdio(std::move(request), manager);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // An answer at 1850 ms and 200 ms of ending come to about 2050 ms, more than the 2000 ms
  // timeout. Together with the success above, this shows that the deadline stops counting once the
  // answer is in hand.
  EXPECT_GT(std::chrono::steady_clock::now() - steady_start, kTimeout);
  EXPECT_TRUE(reaped(pid_in(first_text(result), "pid")));
}

TEST(McpClient, EndsAServerThatIgnoresSigtermAndTheGrandchildHoldingItsPipes) {
  // Set up before the server starts: a grandchild whose parent has died then comes to this
  // process, which can see how it ended.
  SubreaperScope subreaper;
  McpToolCallRequest request =
      call(framed_server({"--mode", "text", "--ignore-term", "--grandchild"}), "t", {}, McpTimeout(20000));
  TempDir dir;
  // Makes the call one-shot, so the server has to be gone when the call returns; a pooled one
  // would be kept after its answer.
  request.server.cleanup_dirs.push_back(
      *zelk::base::make_own_temp_dir(dir.path(), "gone-", no_left_dirs));
  McpSessionManager manager;
  McpCallResult result = call_mcp_tool_over_stdio(std::move(request), manager);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  const std::string text = first_text(result);
  EXPECT_TRUE(reaped(pid_in(text, "pid"))) << text;
  EXPECT_TRUE(grandchild_was_killed(pid_in(text, "grandchild"))) << text;
}

TEST(McpClient, KeptServersAreReusedAndEndedWithTheManager) {
  pid_t pid = -1;
  {
    McpSessionManager manager;
    // Equal tags make equal keys, so the second call must be answered by the first call's process.
    McpCallResult first = call_mcp_tool_over_stdio(call(framed_server({"--tag", "a"}), "t"), manager);
    McpCallResult second = call_mcp_tool_over_stdio(call(framed_server({"--tag", "a"}), "t"), manager);
    ASSERT_TRUE(first.has_value() && second.has_value());
    pid = pid_in(first_text(first), "pid");
    EXPECT_EQ(pid_in(first_text(second), "pid"), pid);
    EXPECT_EQ(manager.size(), 1u);
    // Between calls the kept server has to be running still; it goes with the manager at the end
    // of the block.
    EXPECT_FALSE(reaped(pid));
  }
  EXPECT_TRUE(reaped(pid));
}

TEST(McpClient, KeepsAtMostEightServersDroppingTheLeastRecentlyUsed) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  McpSessionManager manager([&now] { return now; });
  auto call_tagged = [&](int tag) {
    // One second per call gives each use its own time, so the least recently used server is never
    // a tie. The nine or so seconds in total stay far below the idle limit, which leaves capacity
    // as the one reason to drop a server.
    now += 1s;
    McpCallResult result =
        call_mcp_tool_over_stdio(call(framed_server({"--tag", std::to_string(tag)}), "t"), manager);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? pid_in(first_text(result), "pid") : -1;
  };
  std::vector<pid_t> pids;
  for (int tag = 0; tag < 8; ++tag) pids.push_back(call_tagged(tag));
  // Tags 0 to 7 were used at seconds 1 to 8 and tag 0 again at second 9. Tag 8 at second 10 makes
  // nine entries, of which tag 1, used at second 2, is the oldest.
  EXPECT_EQ(call_tagged(0), pids[0]);  // used again: now the most recent
  pids.push_back(call_tagged(8));
  EXPECT_EQ(manager.size(), 8u);
  EXPECT_TRUE(reaped(pids[1]));
  for (int tag : {0, 2, 3, 4, 5, 6, 7, 8}) EXPECT_FALSE(reaped(pids[tag])) << tag;
}

TEST(McpClient, DropsServersIdleForMoreThanFiveMinutes) {
  auto now = std::chrono::steady_clock::time_point{} + 1h;
  McpSessionManager manager([&now] { return now; });
  auto call_tagged = [&](const std::string& tag) {
    McpCallResult result = call_mcp_tool_over_stdio(call(framed_server({"--tag", tag}), "t"), manager);
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? pid_in(first_text(result), "pid") : -1;
  };
  pid_t a = call_tagged("a");
  now += 300s;  // exactly the idle limit: kept
  // The idle servers are looked for on this call: a has been unused for 300 s, which is not more
  // than the limit, so it stays beside b.
  pid_t b = call_tagged("b");
  EXPECT_EQ(manager.size(), 2u);
  EXPECT_FALSE(reaped(a));
  now += 1s;
  // Now a has been unused for 301 s and is dropped, while b has been unused for 1 s. With c added,
  // two are kept again.
  call_tagged("c");
  EXPECT_EQ(manager.size(), 2u);
  EXPECT_TRUE(reaped(a));
  EXPECT_FALSE(reaped(b));
}

// A server whose sandbox does not prove itself never starts there: a
// bubblewrap that cannot start, or one that leaves the server on the host
// (the reporter refuses to start it). The run's rules decide: the violation,
// or the server started on its declared policy alone, the prepared server
// then saying so. A bubblewrap that works here (its probe runs pass) but
// fails to set up the server's sandbox is named with what it said, whatever
// the rules allow, and the server never starts.
TEST(McpClient, AServerWhoseSandboxDoesNotProveItselfFollowsTheEnforcementRules) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "tmp");
  // Writes an executable shell script that is then run in place of bubblewrap.
  auto stand_in = [&](const std::string& name, const std::string& body) {
    const fs::path path = root / name;
    zelk::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  };
  const std::string cannot_start = stand_in("broken", "exit 1");
  // Skips bubblewrap's options up to "--" and runs the command behind them directly, so nothing
  // confines it.
  const std::string unconfined = stand_in("lax", "while [ \"$1\" != -- ]; do shift; done; shift; exec \"$@\"");
  // Passes two kinds of command line on to the real bubblewrap, so that it counts as working here,
  // and answers any other with an error text and exit status 1.
  const std::string fails_here = stand_in(
      "fails-here",
      "case \"$*\" in *'-- /bin/grep '*|*'-- /bin/cat /etc/passwd') exec /usr/bin/bwrap \"$@\";; esac\n"
      "echo 'bwrap: eventfd(): Too many open files' >&2; exit 1");
  // The server writes this file when it runs, so its absence shows that the server did not start.
  const fs::path pid_file = root / "pid";
  parser::SkillSource source;
  source.type = parser::SourceKind::kMcp;
  source.server = parser::SourceServer{"python3", {kFramedServer.string(), "--pid-file", pid_file.string()}, std::nullopt};
  parser::SourceSandbox sandbox;
  sandbox.profile = kernel::SandboxProfile::kReadonly;
  source.sandbox = sandbox;
  const base::Environment command_env(base::Environment::Map{{"TMPDIR", (root / "tmp").string()}});
  process::use_embedded_supervisor(true);
  for (const std::string& bubblewrap : {cannot_start, unconfined, fails_here}) {
    for (const bool allowed : {false, true}) {
      SCOPED_TRACE(bubblewrap + (allowed ? " with the switch" : " without the switch"));
      // The file is shared by the six rounds; one left from an earlier round would look like a
      // start in this one.
      fs::remove(pid_file);
      base::Environment env(base::Environment::Map{{"PATH", "/usr/bin:/bin"}, {"ZELK_CWD", kPeers.string()}});
      // The switch that allows a run on the declared policy alone; without it, an unproven sandbox
      // is a violation.
      if (allowed) env.set("ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY", "local");
      // Naming the script in the search puts it in the place of the system's bubblewrap for this
      // server.
      auto server =
          process::prepare_mcp_sandbox(source, kPeers, env, command_env, {}, process::EnforcerSearch{{bubblewrap}, {}});
      ASSERT_TRUE(server.has_value()) << server.error().message();
      McpToolCallRequest request = call(std::move(*server), "t");
      McpSessionManager manager;
      // Passed as an lvalue, because the call rewrites request.server when it falls back and the
      // checks below read it.
      McpCallResult result = call_mcp_tool_over_stdio(request, manager);
      // Handled before the switch is looked at, since the outcome must be the same with it and
      // without it.
      if (bubblewrap == fails_here) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), McpCallError::Kind::kSandboxViolation);
        EXPECT_EQ(result.error().message(), "bubblewrap " + fails_here +
                                                " could not set up the sandbox (exit status: 1): bwrap: eventfd(): Too "
                                                "many open files");
        EXPECT_FALSE(fs::exists(pid_file));
        continue;
      }
      if (!allowed) {
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().kind(), McpCallError::Kind::kSandboxViolation);
        EXPECT_EQ(result.error().message(),
                  "local sandbox profile 'readonly' requires Linux bubblewrap or macOS sandbox-exec for filesystem "
                  "and network enforcement; set ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY=local only for scoped local "
                  "development runs that may proceed without OS sandbox enforcement");
        EXPECT_FALSE(fs::exists(pid_file));
        continue;
      }
      EXPECT_TRUE(first_text(result).starts_with("pid=")) << first_text(result);
      EXPECT_TRUE(fs::exists(pid_file));
      // After the fallback the prepared command is the bare server and no longer bubblewrap with
      // the server as its argument.
      EXPECT_EQ(request.server.program, "python3");
      EXPECT_EQ(request.server.metadata.at("runtime").find("enforcer")->as_string(), "declared-policy-only");
    }
  }
  process::use_embedded_supervisor(false);
}

// A system that refuses to run the supervisor only when a start execs it
// does so after the server's sandbox was prepared to start through it: the
// server starts again as bubblewrap's own child, confined all the same.
TEST(McpClient, ASandboxedServerWhoseSupervisorIsRefusedStartsUnderBubblewrapAlone) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "tmp");
  parser::SkillSource source;
  source.type = parser::SourceKind::kMcp;
  source.server = parser::SourceServer{"python3", {kFramedServer.string()}, std::nullopt};
  parser::SourceSandbox sandbox;
  sandbox.profile = kernel::SandboxProfile::kReadonly;
  source.sandbox = sandbox;
  const base::Environment env(base::Environment::Map{{"PATH", "/usr/bin:/bin"}, {"ZELK_CWD", kPeers.string()}});
  const base::Environment command_env(base::Environment::Map{{"TMPDIR", (root / "tmp").string()}});
  process::use_embedded_supervisor(true);
  auto server = process::prepare_mcp_sandbox(source, kPeers, env, command_env, {});
  ASSERT_TRUE(server.has_value()) << server.error().message();
  // Shows that the server was prepared to start through the supervisor; otherwise there would be
  // nothing to fall back from.
  ASSERT_TRUE(server->wait_status_reporter);
  // Comes after the preparation, so the prepared server still counts on the supervisor and the
  // change has to happen inside the call.
  EXPECT_TRUE(process::supervisor_cannot_run(EPERM));
  McpToolCallRequest request = call(std::move(*server), "t");
  McpSessionManager manager;
  McpCallResult result = call_mcp_tool_over_stdio(request, manager);
  process::use_embedded_supervisor(false);
  EXPECT_TRUE(first_text(result).starts_with("pid=")) << first_text(result);
  // Cleared by the fallback, while the enforcer is still bubblewrap: the supervisor was given up,
  // not the sandbox.
  EXPECT_FALSE(request.server.wait_status_reporter);
  EXPECT_EQ(request.server.metadata.at("runtime").find("enforcer")->as_string(), "bubblewrap");
}

TEST(McpSession, DrainsATalkativeServerKeepingTheLastMegabyteOfItsStandardError) {
  process::ChildSpec spec;
  spec.program = "python3";
  // 3,145,728 bytes are far more than a pipe holds, so a server whose standard error nobody read
  // would block in its write and not get to answer.
  spec.args = {kFramedServer.string(), "--stderr-bytes", std::to_string(3 * 1048576)};
  spec.env = kPath;
  auto session = McpSession::start(spec);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  ASSERT_TRUE((*session)->request("initialize", "{}", deadline).has_value());
  auto answer = (*session)->request("tools/call", R"({"name":"t","arguments":{}})", deadline);
  ASSERT_TRUE(answer.has_value());
  // Just the tail is kept, and its length has to be exactly the limit.
  EXPECT_EQ((*session)->stderr_tail(), std::string(kMcpStderrTailLimit, 'e'));
}

// A server that wrote more than one read takes and ended before it was
// told to: once ended, all it wrote is in hand, and how it ended.
TEST(McpSession, EndingAServerThatHasEndedReadsAllItWrote) {
  process::ChildSpec spec;
  spec.program = "sh";
  // 40000 zero bytes turned into e fit in a Linux pipe's default 64 KiB, so the shell can finish
  // writing and exit with nobody reading.
  spec.args = {"-c", "head -c 40000 /dev/zero | tr '\\0' e >&2; exit 3"};
  spec.env = kPath;
  auto session = McpSession::start(spec);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  // Ended by then, all it wrote waiting in the pipe.
  std::this_thread::sleep_for(500ms);
  (*session)->end();
  EXPECT_EQ((*session)->stderr_tail(), std::string(40000, 'e'));
  // A normal exit with 3 is the shell's own end; had end() killed it, the status would show a
  // signal instead.
  EXPECT_TRUE(WIFEXITED((*session)->wait_status()));
  EXPECT_EQ(WEXITSTATUS((*session)->wait_status()), 3);
}

TEST(EverythingServer, ListsAndCallsToolsOverNewlineDelimitedJson) {
  process::PreparedLocalProcess prepared = everything_server();
  process::ChildSpec spec;
  spec.program = prepared.program;
  spec.args = prepared.args;
  spec.env = prepared.env;
  auto session = McpSession::start(spec);
  ASSERT_TRUE(session.has_value()) << session.error().text;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  // The session is used directly here, so the test does the handshake that open_session otherwise
  // does: initialize, then the notification, and after that the first real request.
  auto initialized = (*session)->request(
      "initialize", R"({"protocolVersion":"2025-11-25","capabilities":{},"clientInfo":{"name":"t","version":"1"}})",
      deadline);
  ASSERT_TRUE(initialized.has_value());
  (*session)->notify("notifications/initialized");
  auto listed = (*session)->request("tools/list", "{}", deadline);
  ASSERT_TRUE(listed.has_value());
  std::set<std::string> names;
  for (const base::JsonValue& tool : listed->find("tools")->as_array()) names.insert(tool.find("name")->as_string());
  // Asks whether these names are among the tools rather than for an exact list, so further tools
  // do not fail the test.
  for (const char* name : {"echo", "get-env", "get-tiny-image", "trigger-long-running-operation"}) {
    EXPECT_TRUE(names.contains(name)) << name;
  }
}

TEST(EverythingServer, EchoesAndShowsANonTextContentItem) {
  McpSessionManager manager;
  McpCallResult echoed =
      call_mcp_tool_over_stdio(call(everything_server(), "echo", {{"message", "hello"}}), manager);
  EXPECT_EQ(first_text(echoed), "Echo: hello");

  // An equal command finds the server kept from the echo call, so one process answers both.
  McpCallResult image = call_mcp_tool_over_stdio(call(everything_server(), "get-tiny-image"), manager);
  ASSERT_TRUE(image.has_value()) << image.error().message();
  const base::JsonArray& content = image->at("content").as_array();
  // The picture is the second item. The client requires no more of an item than a string type, so
  // an image passes through with its other members intact.
  ASSERT_GE(content.size(), 2u);
  EXPECT_EQ(content[1].find("type")->as_string(), "image");
  EXPECT_EQ(content[1].find("mimeType")->as_string(), "image/png");
  EXPECT_FALSE(content[1].find("data")->as_string().empty());
}

TEST(EverythingServer, SeesOnlyTheEnvironmentItWasGivenWithoutSigningMaterial) {
  process::PreparedLocalProcess server = everything_server();
  server.env["ALLOWED_NAME"] = "allowed value";
  // The two signing names are put in on purpose: they must be missing from what the server sees,
  // so they have to be taken out on the way to the child.
  server.env["ZELK_RECEIPT_SIGN_KID"] = "kid";
  server.env["ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64"] = "c2VlZA==";
  McpSessionManager manager;
  McpCallResult result = call_mcp_tool_over_stdio(call(std::move(server), "get-env"), manager);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  auto env = base::deserialize_json_value(first_text(result));
  ASSERT_TRUE(env.has_value()) << first_text(result);
  std::set<std::string> names;
  for (const auto& [name, value] : env->as_object()) names.insert(name);
  // An exact comparison, so a variable leaking in from the test's own environment would fail it.
  // Node is started without a shell here, which could add variables of its own.
  EXPECT_EQ(names, (std::set<std::string>{"ALLOWED_NAME", "PATH"}));
  EXPECT_EQ(env->find("ALLOWED_NAME")->as_string(), "allowed value");
}

TEST(EverythingServer, ALongOperationPastTheTimeoutEndsTheCallAndTheServerGroup) {
  TempDir dir;
  const fs::path pid_file = dir.path() / "pid";
  McpSessionManager manager;
  const auto start = std::chrono::steady_clock::now();
  McpCallResult result = call_mcp_tool_over_stdio(
      call(everything_server("echo $$ > '" + pid_file.string() + "'; "), "trigger-long-running-operation",
           {{"duration", 60}, {"steps", 1}}, McpTimeout(3000)),
      manager);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind(), McpCallError::Kind::kTimeout);
  EXPECT_EQ(result.error().message(), "MCP call timed out after 3000ms.");
  // Shows that the call did not wait for the operation to finish.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  const pid_t pid = pid_from_file(pid_file);
  EXPECT_TRUE(reaped(pid));
  // Signal 0 delivers nothing and just asks whether the group exists; a result other than 0 means
  // that no such group could be reached.
  EXPECT_NE(::kill(-pid, 0), 0);  // no process of its group is left
}

}  // namespace
}  // namespace zelk::adapters
