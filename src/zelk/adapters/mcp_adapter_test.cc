/*
 * Checks the MCP adapter at two levels: whole calls against real server processes, then its pure
 * helper functions on literal values. The process tests build a request in the fixture, change the
 * part under test and send it through run(), which turns an adapter error into a test failure and
 * otherwise hands back the output to compare. What a server did is read back from outside: from
 * its answer text, from a pid file, or from directories left under the fixture's temp path.
 * Confined runs need bubblewrap and swap the fixture's workspace for the directory of the peer
 * servers, so that the server script can be opened inside the sandbox.
 */
#include "zelk/adapters/mcp_adapter.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <limits>
#include <set>

#include "support/test_support.h"
#include "zelk/adapters/mcp_peers_testing.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/process/supervisor.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace mcp_peers;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using kernel::SandboxProfile;
using zelk::testing::TempDir;

// Dereferences the result unchecked, so it takes only values that JSON can write; a NaN, for one,
// has to go through the function under test instead.
std::string compact(const JsonValue& value) { return *base::to_compact_json(value); }

// A skill directory inside a workspace; the run's environment holds the
// signing variables and a stray variable, neither of which a server may see.
class McpAdapter : public ::testing::Test {
 protected:
  // The root is resolved before other paths are built from it, because tests compare path text in
  // metadata and messages, and a symlink in the temp path could make two names of one directory
  // differ. The temp directory is a sibling of the workspace, not inside it.
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(skill_dir());
    fs::create_directories(system_temp());
  }
  fs::path workspace() const { return root_ / "ws"; }
  fs::path skill_dir() const { return workspace() / "skill"; }
  fs::path system_temp() const { return root_ / "tmp"; }

  // HOME and ZELK_CWD both follow the chosen workspace, while the skill directory stays under the
  // fixture's own. TMPDIR goes into command_env alone: that steers sandbox temp directories to
  // where sandbox_temp_dirs() counts them, and lets the environment test show that an undeclared
  // run does not pass it on to the server.
  AdapterRequest request(std::string command, std::vector<std::string> args, std::string tool,
                         const fs::path& workspace_dir) const {
    AdapterRequest r;
    r.source.type = parser::SourceKind::kMcp;
    r.source.server = parser::SourceServer{std::move(command), std::move(args), std::nullopt};
    r.source.tool = std::move(tool);
    // Generous enough for a server to start; tests about deadlines set their own value.
    r.source.timeout_seconds = 30;
    r.name = "tool";
    r.skill_dir = skill_dir();
    r.env = base::Environment(base::Environment::Map{{"PATH", "/usr/bin:/bin"},
                                                     {"HOME", workspace_dir.string()},
                                                     {"ZELK_CWD", workspace_dir.string()},
                                                     {"ZELK_RECEIPT_SIGN_KID", "kid"},
                                                     {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "c2VlZA=="},
                                                     {"OTHER", "other value"}});
    r.command_env = base::Environment(base::Environment::Map{{"TMPDIR", system_temp().string()}});
    return r;
  }
  // server-everything over stdio. Under bubblewrap only the workspace and the
  // skill directory are visible, so confined runs take the peers directory
  // as their workspace.
  AdapterRequest everything(std::string tool, bool peers_workspace = false) const {
    return request("node", {kEverythingServer.string(), "stdio"}, std::move(tool),
                   peers_workspace ? kPeers : workspace());
  }
  AdapterRequest framed(std::vector<std::string> args, bool peers_workspace = false) const {
    // The script has to come first, since python3 takes what follows it as the script's own
    // options.
    args.insert(args.begin(), kFramedServer.string());
    return request("python3", std::move(args), "t", peers_workspace ? kPeers : workspace());
  }

  // Counts sandbox directories still present under the run's TMPDIR, so zero after a call means
  // that none was left behind.
  int sandbox_temp_dirs() const {
    int n = 0;
    for (const auto& entry : fs::directory_iterator(system_temp())) {
      n += entry.path().filename().string().starts_with("zelk-local-sandbox-");
    }
    return n;
  }

  TempDir dir_;
  // Set in SetUp(); the path helpers and request() build on it.
  fs::path root_;
};

parser::SourceSandbox declared(SandboxProfile profile) {
  parser::SourceSandbox sandbox;
  sandbox.profile = profile;
  return sandbox;
}

// An error from the adapter is recorded as a test failure here, and an empty output is returned so
// that the caller's checks can still run. Tests that expect an error must therefore call
// invoke_mcp_adapter() themselves.
SkillOutput run(AdapterRequest request) {
  auto output = invoke_mcp_adapter(std::move(request));
  EXPECT_TRUE(output.has_value()) << output.error().message();
  return output ? *output : SkillOutput{};
}

TEST_F(McpAdapter, CallsServerEverythingWithRenderedArguments) {
  AdapterRequest echo = everything("echo");
  // "who" is present in both maps, so the answer shows which one wins: "{{greeting}}" falls back
  // to the inputs and gives "hello", "{{ who }}" takes "overlay" and not "inputs". The blanks
  // inside the braces do not count as part of the name.
  echo.source.arguments = JsonObject{{"message", "{{greeting}}, {{ who }}"}};
  echo.inputs = {{"greeting", "hello"}, {"who", "inputs"}};
  echo.input_overlay = {{"who", "overlay"}};
  SkillOutput output = run(echo);
  EXPECT_EQ(output.status, SkillOutputStatus::kSuccess);
  EXPECT_EQ(output.exit_code, 0);
  EXPECT_EQ(output.stdout_text, "Echo: hello, overlay");
  EXPECT_EQ(output.stderr_text, "");
  // The command is hashed as bare text, without JSON quotes, while the arguments are hashed as one
  // JSON array that includes the script path.
  const JsonObject expected_mcp{
      {"server_args_hash", base::sha256_hex(compact(JsonArray{kEverythingServer.string(), "stdio"}))},
      {"server_command_hash", base::sha256_hex("node")},
      {"tool", "echo"}};
  EXPECT_EQ(output.metadata.at("mcp"), JsonValue(expected_mcp));

  // The image is no text: it is shown as its own JSON, after the text item.
  output = run(everything("get-tiny-image"));
  EXPECT_EQ(output.status, SkillOutputStatus::kSuccess);
  std::vector<std::string> lines;
  // Splits at newlines. The bound is inclusive so that text after a final newline still gives a
  // last, empty line; when no newline is left, min() turns npos into the text's size, and the next
  // start lies past it and ends the loop.
  for (size_t start = 0; start <= output.stdout_text.size();) {
    const size_t end = std::min(output.stdout_text.find('\n', start), output.stdout_text.size());
    lines.push_back(output.stdout_text.substr(start, end - start));
    start = end + 1;
  }
  ASSERT_GE(lines.size(), 2u) << output.stdout_text;
  // Compact JSON escapes newlines, so the whole image item fits on the line after the first text.
  auto image = base::deserialize_json_value(lines[1]);
  ASSERT_TRUE(image.has_value()) << output.stdout_text;
  EXPECT_EQ(image->find("type")->as_string(), "image");
  EXPECT_EQ(image->find("mimeType")->as_string(), "image/png");
}

TEST_F(McpAdapter, TheServerSeesOnlyTheAllowListAndNeverTheSigningVariables) {
  // Gathers names alone, because the values depend on the machine and the temp paths. An answer
  // that is not JSON fails the check and gives an empty set.
  auto names_seen = [](const SkillOutput& output) {
    std::set<std::string> names;
    auto env = base::deserialize_json_value(output.stdout_text);
    EXPECT_TRUE(env.has_value()) << output.stdout_text << output.stderr_text;
    if (env) {
      for (const auto& [name, value] : env->as_object()) names.insert(name);
    }
    return names;
  };
  // The request also carries OTHER, the two signing variables and a TMPDIR for commands; with no
  // sandbox declared, none of the four reaches the server.
  EXPECT_EQ(names_seen(run(everything("get-env"))), (std::set<std::string>{"HOME", "PATH", "ZELK_CWD"}));

  AdapterRequest allow_listed = everything("get-env", true);
  parser::SourceSandbox sandbox = declared(SandboxProfile::kReadonly);
  // The list adds to what a server gets and does not replace it: PATH and HOME are still expected
  // below although only OTHER is named.
  sandbox.env_allowlist = std::vector<std::string>{"OTHER"};
  allow_listed.source.sandbox = sandbox;
  // Bubblewrap adds PWD, the directory it enters.
  EXPECT_EQ(names_seen(run(allow_listed)),
            (std::set<std::string>{"HOME", "OTHER", "PATH", "PWD", "TEMP", "TMP", "TMPDIR", "ZELK_CWD"}));

  // Naming a signing variable in the allow list refuses the whole run; it is not dropped quietly
  // from the list.
  AdapterRequest reserved = everything("get-env", true);
  sandbox.env_allowlist = std::vector<std::string>{"ZELK_RECEIPT_SIGN_KID"};
  reserved.source.sandbox = sandbox;
  SkillOutput denied = run(reserved);
  EXPECT_EQ(denied.status, SkillOutputStatus::kFailure);
  EXPECT_EQ(denied.stderr_text,
            "MCP sandbox denied: sandbox env_allowlist cannot include reserved zelk environment variable "
            "ZELK_RECEIPT_SIGN_KID");
  EXPECT_EQ(denied.stdout_text, "");
}

TEST_F(McpAdapter, ALongOperationPastItsTimeoutFailsAndEndsTheServerGroup) {
  const fs::path pid_file = root_ / "pid";
  // The shell writes its own pid and then uses exec, which keeps the pid, so the file names the
  // node process itself. The argument after the script text becomes $0, which is how the server
  // path gets through without quoting.
  AdapterRequest slow = request(
      "/bin/sh", {"-c", "echo $$ > '" + pid_file.string() + "'; exec node \"$0\" stdio", kEverythingServer.string()},
      "trigger-long-running-operation", workspace());
  // The operation would take 60 s against a timeout of 1 s, so the 30 s bound below tells a call
  // that was cut off from one that was waited out.
  slow.source.arguments = JsonObject{{"duration", 60}, {"steps", 1}};
  slow.source.timeout_seconds = 1;
  const auto start = std::chrono::steady_clock::now();
  SkillOutput output = run(slow);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  EXPECT_EQ(output.status, SkillOutputStatus::kFailure);
  EXPECT_EQ(output.exit_code, std::nullopt);
  EXPECT_EQ(output.stderr_text, "MCP call timed out after 1000ms.");
  // A call that timed out reports no sandbox, though the hashes of the command are still there.
  EXPECT_EQ(output.metadata.count("sandbox"), 0u);
  EXPECT_EQ(output.metadata.count("mcp"), 1u);
  const pid_t pid = pid_from_file(pid_file);
  // The reaping is checked first because a process that has died but was not waited for still
  // belongs to its group. Signal 0 then only asks whether the group of that number has a member
  // left, and a failure means that it has none.
  EXPECT_TRUE(reaped(pid));
  EXPECT_NE(::kill(-pid, 0), 0);
}

TEST_F(McpAdapter, EveryAnswerOfAFramedServerBecomesAnOutput) {
  struct Case {
    std::string mode;
    std::optional<uint64_t> timeout_seconds;
    SkillOutputStatus status;
    std::optional<int32_t> exit_code;
    std::string stdout_text;  // a suffix
    std::string stderr_text;
    // True where the tool gave a result, even one marked as an error; false where the call itself
    // failed.
    bool sandbox_shown;
  };
  // The last row also covers the timeout floor: 0 seconds becomes 50 ms, as its message shows. The
  // "exit" and "oversize-call" rows share one fixed text, so the output does not tell these two
  // causes apart.
  const Case cases[] = {
      {"text", 30, SkillOutputStatus::kSuccess, 0,
       R"(arguments={"list": ["{{q}}"], "n": 5, "open": "{{q", "phrase": "Find 5 now", "words": "{{ not a name }}"})", "",
       true},
      {"is-error", 30, SkillOutputStatus::kFailure, 1, "b", "", true},
      {"error", 30, SkillOutputStatus::kFailure, std::nullopt, "", "MCP tool returned error -32602.", false},
      {"exit", 30, SkillOutputStatus::kFailure, std::nullopt, "", "MCP adapter failed.", false},
      {"oversize-call", 30, SkillOutputStatus::kFailure, std::nullopt, "", "MCP adapter failed.", false},
      {"silent", 0, SkillOutputStatus::kFailure, std::nullopt, "", "MCP call timed out after 50ms.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    AdapterRequest r = framed({"--mode", c.mode});
    r.source.timeout_seconds = c.timeout_seconds;
    // With q = 5, "n" is one whole reference despite the outer blanks and becomes the number 5,
    // while "phrase" becomes the string "Find 5 now". The other three stay as written: a name with
    // blanks in it, a reference that is never closed, and a string inside a list, since only
    // top-level strings are rendered.
    r.source.arguments = JsonObject{{"n", " {{ q }} "},
                                    {"phrase", "Find {{q}} now"},
                                    {"words", "{{ not a name }}"},
                                    {"open", "{{q"},
                                    {"list", JsonArray{"{{q}}"}}};
    r.inputs = {{"q", 5}};
    SkillOutput output = run(std::move(r));
    EXPECT_EQ(output.status, c.status);
    EXPECT_EQ(output.exit_code, c.exit_code);
    EXPECT_TRUE(output.stdout_text.ends_with(c.stdout_text)) << output.stdout_text;
    // An empty suffix matches any text, so rows without expected output need this exact check.
    if (c.stdout_text.empty()) EXPECT_EQ(output.stdout_text, "");
    EXPECT_EQ(output.stderr_text, c.stderr_text);
    EXPECT_EQ(output.metadata.count("sandbox"), c.sandbox_shown ? 1u : 0u);
    EXPECT_EQ(output.metadata.count("mcp"), 1u);
  }
  // Asked once after the loop, so it covers the servers of all the rows.
  EXPECT_TRUE(no_children_left());
}

TEST_F(McpAdapter, AnAnswerJustBeforeTheDeadlineIsNoTimeout) {
  // The answer comes 300 ms before the deadline; ending the server, which
  // ignores SIGTERM, runs past it.
  const auto answer_at = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() + 2s - 300ms).time_since_epoch());
  AdapterRequest r = framed({"--ignore-term", "--answer-at-ms", std::to_string(answer_at.count())});
  r.source.timeout_seconds = 2;
  SkillOutput output = run(std::move(r));
  EXPECT_EQ(output.status, SkillOutputStatus::kSuccess);
  EXPECT_EQ(output.stderr_text, "");
  EXPECT_TRUE(reaped(pid_in(output.stdout_text, "pid"))) << output.stdout_text;
}

TEST_F(McpAdapter, EndsAServerThatIgnoresSigtermAndTheGrandchildHoldingItsPipes) {
  // A subreaper inherits orphaned descendants, so this process can still learn how the grandchild
  // ended after its parent is gone. It has to be in place before the server starts.
  SubreaperScope subreaper;
  SkillOutput output = run(framed({"--ignore-term", "--grandchild"}));
  ASSERT_EQ(output.status, SkillOutputStatus::kSuccess) << output.stderr_text;
  EXPECT_TRUE(reaped(pid_in(output.stdout_text, "pid"))) << output.stdout_text;
  EXPECT_TRUE(grandchild_was_killed(pid_in(output.stdout_text, "grandchild"))) << output.stdout_text;
}

TEST_F(McpAdapter, ShowsTheSandboxThatWasApplied) {
  // Nothing declared, nothing confines: only where the server ran is shown.
  SkillOutput undeclared = run(framed({}));
  ASSERT_EQ(undeclared.status, SkillOutputStatus::kSuccess) << undeclared.stderr_text;
  EXPECT_EQ(compact(undeclared.metadata.at("sandbox")),
            compact(JsonObject{{"cwd", skill_dir().string()}, {"workspace_root", workspace().string()}}));

  AdapterRequest readonly = framed({}, true);
  readonly.source.sandbox = declared(SandboxProfile::kReadonly);
  SkillOutput confined = run(readonly);
  ASSERT_EQ(confined.status, SkillOutputStatus::kSuccess) << confined.stderr_text;
  // Compared as exact text: object members come in sorted order, while the allow list keeps the
  // order of its entries. The cwd is the fixture's skill directory although the workspace root is
  // the peers directory.
  const std::string expected =
      R"({"approval":{"approved":false,"required":false},"cwd":")" + skill_dir().string() +
      R"(","env":{"allowlist":["PATH","HOME","TMPDIR","TMP","TEMP","SystemRoot","WINDIR","COMSPEC","PATHEXT"],)"
      R"("mode":"default-allowlist"},"filesystem":{"enforcement":"bubblewrap-mount-namespace","private_tmp":true,)"
      R"("readonly_paths":true,"writable_paths_enforced":false},"network":{"declared":false,)"
      R"("enforcement":"isolated-namespace"},"profile":"readonly","require_enforcement":false,)"
      R"("runtime":{"command":"/usr/bin/bwrap","enforcer":"bubblewrap"},"workspace_root":")" +
      kPeers.string() + R"(","writable_paths":[]})";
  EXPECT_EQ(compact(confined.metadata.at("sandbox")), expected);
  // The private temp directory has to be gone by the time the call returns.
  EXPECT_EQ(sandbox_temp_dirs(), 0);
}

// Under bubblewrap a server starts through the wait-status reporter, as every
// sandboxed command does: it gets the reporter's program with the rest.
TEST_F(McpAdapter, ASandboxedServerStartsThroughTheReporter) {
  // The switch belongs to the process and not to the request, so it is turned off right after the
  // run, before any check, to leave later tests unaffected.
  process::use_embedded_supervisor(true);
  AdapterRequest readonly = framed({}, true);
  readonly.source.sandbox = declared(SandboxProfile::kReadonly);
  SkillOutput confined = run(readonly);
  process::use_embedded_supervisor(false);
  EXPECT_EQ(confined.status, SkillOutputStatus::kSuccess) << confined.stderr_text;
  EXPECT_EQ(sandbox_temp_dirs(), 0);
}

TEST_F(McpAdapter, RefusalsStartNoServer) {
  // A server that started would write this file, so its absence shows that the refusal came first.
  const fs::path pid_file = root_ / "pid";
  auto source = [&] { return framed({"--pid-file", pid_file.string()}); };
  const std::string missing = "MCP source requires server and tool metadata.";
  AdapterRequest no_tool = source();
  no_tool.source.tool.reset();
  AdapterRequest empty_tool = source();
  empty_tool.source.tool = "";
  AdapterRequest no_server = source();
  no_server.source.server.reset();
  AdapterRequest credentials = source();
  credentials.credential.process_env = {{"API_TOKEN", "tok"}};
  AdapterRequest outside = source();
  parser::SourceSandbox workspace_write = declared(SandboxProfile::kWorkspaceWrite);
  workspace_write.writable_paths = {"/etc"};
  outside.source.sandbox = workspace_write;
  struct Case {
    const char* name;
    AdapterRequest request;
    std::string stderr_text;
    std::vector<std::string> metadata;
  };
  // The last column shows how much is reported at each refusal: nothing when the source is
  // incomplete, the command hashes when credentials were delivered, and the sandbox as well when
  // the policy refuses. An empty tool name counts as a missing one.
  const Case cases[] = {
      {"no tool", no_tool, missing, {}},
      {"empty tool", empty_tool, missing, {}},
      {"no server", no_server, missing, {}},
      {"delivered credentials", credentials, "MCP adapter failed.", {"mcp"}},
      {"a writable path outside the workspace", outside,
       "MCP sandbox denied: workspace-write sandbox has writable path(s) outside workspace: /etc; grant a path inside "
       "workspace '" + workspace().string() + "', or run with a workspace (ZELK_CWD) that holds it",
       {"mcp", "sandbox"}},
  };
  for (const Case& c : cases) {
    SkillOutput output = run(c.request);
    EXPECT_EQ(output.status, SkillOutputStatus::kFailure) << c.name;
    EXPECT_EQ(output.stderr_text, c.stderr_text) << c.name;
    std::vector<std::string> members;
    for (const auto& [name, value] : output.metadata) members.push_back(name);
    EXPECT_EQ(members, c.metadata) << c.name;
    EXPECT_FALSE(fs::exists(pid_file)) << c.name;
  }
  // The refusal names what was declared, not what would have enforced it.
  SkillOutput denied = run(outside);
  // Points into the metadata of the denied output, which must stay alive while it is read.
  const JsonValue* runtime = denied.metadata.at("sandbox").find("runtime");
  ASSERT_NE(runtime, nullptr);
  EXPECT_EQ(compact(*runtime),
            R"({"enforcer":"declared-policy-only","reason":"local sandbox profile 'workspace-write' requires Linux )"
            R"(bubblewrap or macOS sandbox-exec for filesystem and network enforcement"})");
  EXPECT_EQ(sandbox_temp_dirs(), 0);

  // The wrong kind of source is an error and not a failed output, so this calls the adapter
  // directly; run() would report it as a test failure.
  AdapterRequest http = source();
  http.source.type = parser::SourceKind::kHttp;
  auto refused = invoke_mcp_adapter(http);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported adapter 'http'");
}

TEST(McpAdapterParts, RendersTemplatesInTopLevelStrings) {
  // "q" is in both maps to show that the overlay wins. "none" is present but null, as opposed to
  // "absent", which is in neither map.
  const JsonObject overlay{{"q", "over"}};
  const JsonObject inputs{{"q", "in"}, {"n", 5}, {"obj", JsonObject{{"a", 1}}}, {"none", JsonValue()}};
  struct Case {
    JsonValue value;
    JsonValue expected;
  };
  // A whole reference keeps the type of its input, so an object stays an object, but inside longer
  // text it is written as compact JSON: "{{obj}}!" gives {"a":1}!. Null and absent inputs both
  // become empty text there. "{{env.HOME}}" has a valid name that no input holds and gives null,
  // whereas "{{}}" and "{{q b}}" are not references and stay as written.
  const Case cases[] = {
      {" {{ n }} ", 5},
      {"{{obj}}", JsonObject{{"a", 1}}},
      {"{{absent}}", JsonValue()},
      {"{{q}}", "over"},
      {"Find {{ n }} now", "Find 5 now"},
      {"{{obj}}!", R"({"a":1}!)"},
      {"[{{none}}][{{absent}}]", "[][]"},
      {"a {{q b}} c", "a {{q b}} c"},
      {"open {{n", "open {{n"},
      {"{{n}} and {{q}}", "5 and over"},
      {"{{env.HOME}}", JsonValue()},
      {"{{}}", "{{}}"},
      {JsonArray{"{{n}}"}, JsonArray{"{{n}}"}},
      {7, 7},
  };
  for (const Case& c : cases) {
    auto rendered = render_mcp_tool_arguments(c.value, overlay, inputs);
    ASSERT_TRUE(rendered.has_value()) << compact(c.value);
    EXPECT_EQ(compact(*rendered), compact(c.expected)) << compact(c.value);
  }
  // The leading "x" makes this a longer string, so the number has to be written as text, and NaN
  // has no form in JSON.
  auto unwritable = render_mcp_tool_arguments("x{{f}}", {}, {{"f", std::nan("")}});
  ASSERT_FALSE(unwritable.has_value());
  EXPECT_EQ(unwritable.error().message(),
            "JSON serialization failed while serializing MCP template input: non-finite numbers are not valid JSON");
}

TEST(McpAdapterParts, ComputesTheCallTimeout) {
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The last two rows sit on either side of the overflow: kMax / 1000 seconds still fit, as
  // 18446744073709551000 ms, and one second more would exceed 64 bits and stops at the maximum.
  const std::pair<std::optional<uint64_t>, uint64_t> cases[] = {
      {std::nullopt, 60000}, {0, 50}, {2, 2000}, {kMax / 1000, kMax / 1000 * 1000}, {kMax / 1000 + 1, kMax}};
  for (const auto& [seconds, ms] : cases) EXPECT_EQ(mcp_call_timeout(seconds).count(), ms);
}

TEST(McpAdapterParts, JoinsTheResultTextsAndShowsOtherItemsAsJson) {
  const JsonObject image{{"type", "image"}, {"data", "AA=="}, {"mimeType", "image/png"}};
  struct Case {
    JsonValue result;
    std::string expected;
  };
  // An empty list gives empty text even for an error result. An item of type "text" whose text is
  // a number is shown as JSON like any other item. Without a "content" list the whole result is
  // shown, and a bare string comes out without quotes.
  const Case cases[] = {
      {JsonObject{{"content", JsonArray{JsonObject{{"type", "text"}, {"text", "a"}}, image}}},
       "a\n" + compact(image)},
      {JsonObject{{"content", JsonArray{}}, {"isError", true}}, ""},
      {JsonObject{{"content", JsonArray{JsonObject{{"type", "text"}, {"text", 1}}}}}, R"({"text":1,"type":"text"})"},
      {JsonObject{{"structuredContent", JsonObject{{"a", 1}}}}, R"({"structuredContent":{"a":1}})"},
      {"plain", "plain"},
  };
  for (const Case& c : cases) {
    auto text = mcp_result_text(c.result);
    ASSERT_TRUE(text.has_value());
    EXPECT_EQ(*text, c.expected);
  }
}

TEST(McpAdapterParts, HashesTheCommandAndItsArgumentsApart) {
  parser::SkillSource source;
  source.server = parser::SourceServer{"npx", {"-y", "pkg"}, "sub"};
  source.tool = "t";
  auto first = hash_mcp_server_command(source, std::nullopt);
  // Only the arguments change between the two calls, so the command hash must stay the same; no
  // arguments hash as "[]", not as empty text.
  source.server->args = {};
  auto second = hash_mcp_server_command(source, JsonObject{{"profile", "readonly"}});
  ASSERT_TRUE(first.has_value() && second.has_value());
  const JsonValue& a = first->at("mcp");
  const JsonValue& b = second->at("mcp");
  EXPECT_EQ(a.find("server_command_hash")->as_string(), base::sha256_hex("npx"));
  EXPECT_EQ(b.find("server_command_hash")->as_string(), base::sha256_hex("npx"));
  EXPECT_EQ(a.find("server_args_hash")->as_string(), base::sha256_hex(R"(["-y","pkg"])"));
  EXPECT_EQ(b.find("server_args_hash")->as_string(), base::sha256_hex("[]"));
  EXPECT_EQ(first->count("sandbox"), 0u);
  EXPECT_EQ(second->at("sandbox"), JsonValue(JsonObject{{"profile", "readonly"}}));
}

TEST(McpAdapterParts, NormalizesDisplayPaths) {
  // ".." is kept because dropping "a/.." would name another place if "a" were a symlink. The root
  // keeps its one separator although trailing ones are dropped, and the byte 0xff, which UTF-8
  // does not allow, becomes U+FFFD.
  const std::pair<std::string, std::string> cases[] = {
      {"/a//b/./c/", "/a/b/c"}, {"./a/./b", "./a/b"}, {"/a/../b", "/a/../b"}, {"a\\b", "a/b"},
      {"/", "/"},               {"/a/\xff", "/a/\uFFFD"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(normalize_mcp_path(path), shown) << path;
}

}  // namespace
}  // namespace zelk::adapters
