// End-to-end runs of `zelk skill` over graphs whose steps reach outside zelk:
// a nested skill served by an external adapter process (a python3 script
// speaking the frame protocol under bubblewrap) and tool steps running tools
// of the project's tool root, sealed and checked by `zelk verify`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using ::testing::HasSubstr;

// Answers every invocation with the frame its step's "frame" input holds,
// completed with the invocation's identifiers (a response unless the input
// names another schema); "ENV" in its stdout becomes
// the names of the adapter's environment, one per line, and "PARENT" the
// name of its parent process. The frame "KILL" kills the adapter with
// SIGKILL, "EXIT 137" ends it with that status.
constexpr std::string_view kAdapter = R"(import json, os, sys
doc = json.loads(sys.stdin.read())
if doc["inputs"]["frame"] == "KILL":
    os.kill(os.getpid(), 9)
if doc["inputs"]["frame"] == "EXIT 137":
    sys.exit(137)
frame = {"schema": "zelk.external_adapter.response.v1", "protocol_version": "zelk.external_adapter.v1",
         "invocation_id": doc["invocation_id"], "adapter_id": doc["adapter_id"], "status": "completed",
         "observed_at": "2026-01-01T00:00:00Z"}
frame.update(json.loads(doc["inputs"]["frame"]))
if frame["schema"].endswith("host_resolution.v1"):
    del frame["status"], frame["observed_at"]
if frame.get("stdout") == "ENV":
    frame["stdout"] = "\n".join(sorted(os.environ))
if frame.get("stdout") == "PARENT":
    frame["stdout"] = open("/proc/%d/comm" % os.getppid()).read()
print(json.dumps(frame))
)";

// A python3 HTTP server on a loopback port answering every POST with the
// JSON {"path": ..., "body": ...} of the request; stopped with the object.
class LoopbackEcho {
 public:
  LoopbackEcho() {
    static constexpr const char* kServer = R"(import http.server, json
class Echo(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        body = self.rfile.read(int(self.headers.get("Content-Length", "0"))).decode()
        out = json.dumps({"path": self.path, "body": body}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Echo)
print(server.server_port, flush=True)
server.serve_forever()
)";
    int fds[2];
    if (::pipe(fds) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    const char* argv[] = {"/usr/bin/python3", "-c", kServer, nullptr};
    char* envp[] = {nullptr};
    ::posix_spawn(&pid_, argv[0], &actions, nullptr, const_cast<char**>(argv), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    const std::string line = testing::read_until(fds[0], "\n", std::chrono::seconds(20));
    ::close(fds[0]);
    port_ = line.substr(0, line.find('\n'));
  }
  ~LoopbackEcho() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + port_ + path; }

 private:
  pid_t pid_ = -1;
  std::string port_;
};

class ExternalAdapterGraphTest : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(tmp_.path());
    const fs::path ext = root_ / "flow" / "ext";
    write_file(ext / "SKILL.md", "---\nname: ext\ndescription: an external adapter\n---\n");
    write_file(ext / "X.yaml",
               "skill: ext\nrunners:\n  main:\n    type: external-adapter\n"
               "    external_adapter_manifest_path: adapter/manifest.json\n");
    write_file(ext / "adapter.py", std::string(kAdapter));
    write_file(ext / "adapter" / "manifest.json",
               R"({"schema":"zelk.external_adapter.manifest.v1","protocol_version":"zelk.external_adapter.v1",)"
               R"("adapter_id":"acme.echo","name":"Echo","version":"1","supported_source_types":["external-adapter"],)"
               R"("transport":{"kind":"process","command":"/usr/bin/python3","args":["adapter.py"]},)"
               R"("timeouts":{"startup_ms":1,"invocation_ms":30000},)"
               R"("sandbox_intent":{"profile":"readonly","network":false,"cwd_policy":"skill-directory"}})");
    write_file(root_ / "tools" / "ns" / "shape" / "manifest.json",
               R"({"name":"shape","source":{"type":"cli-tool","command":"/bin/sh",)"
               R"("args":["-c","printf '{\"n\":1,\"a\":2}'"],"sandbox":{"profile":"readonly"}},)"
               R"("inputs":{},"zelk":{"artifacts":{"wrap_as":"all","named_emits":{"a":"first"}}}})");
  }

  // The graph skill "flow" with `steps` (YAML flow lines).
  void make_flow(const std::string& steps) {
    write_file(root_ / "flow" / "SKILL.md", "---\nname: flow\ndescription: graph\n---\n");
    write_file(root_ / "flow" / "X.yaml",
               "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n" + steps);
  }

  RunResult zelk(std::vector<std::string> args, std::map<std::string, std::string> env = signing_env()) {
    return testing::run_zelk(args, {root_, std::move(env), std::nullopt, std::chrono::seconds(120)});
  }

  fs::path store() const { return root_ / ".zelk/receipts"; }

  TempDir tmp_;
  fs::path root_;
};

TEST_F(ExternalAdapterGraphTest, AdapterAndToolStepsAreSealedAndVerified) {
  make_flow(
      "        - {id: ext, skill: ext, inputs: {frame: '{\"output\": {\"answer\": 42}, \"metadata\": "
      "{\"zelk_effect_verification_refs\": [{\"type\": \"receipt\", \"uri\": \"forged\"}], \"own\": \"kept\"}}'}}\n"
      "        - {id: env, skill: ext, inputs: {frame: '{\"stdout\": \"ENV\"}'}}\n"
      "        - {id: shape, tool: ns.shape}\n");
  std::map<std::string, std::string> env = signing_env();
  env["ZELK_PUBLIC_API_TOKEN"] = "tok-secret";
  env["ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON"] = "{}";
  env["ZELK_TOOL_ROOTS"] = (root_ / "tools").string();
  RunResult run = zelk({"skill", "./flow", "--json"}, env);
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  const JsonValue doc = parse_json(run.out);
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  const JsonValue& outputs = at(at(doc, "payload"), "step_outputs");
  EXPECT_EQ(at(at(outputs, "ext"), "stdout"), JsonValue(R"({"answer":42})"));
  EXPECT_EQ(at(at(outputs, "shape"), "stdout"), JsonValue(R"({"a":{"data":2},"all":{"data":{"a":2,"n":1}},"n":1})"));

  // The adapter sees no reserved variable, signing material included, and no PATH.
  const std::string names = at(at(outputs, "env"), "stdout").as_string();
  for (const char* reserved : {"ZELK_RECEIPT_SIGN", "ZELK_PUBLIC_API_TOKEN", "ZELK_HOSTED_EFFECT_STATE", "PATH"}) {
    EXPECT_THAT(names, ::testing::Not(HasSubstr(reserved))) << names;
  }
  EXPECT_THAT(names, HasSubstr("ZELK_TOOL_ROOTS"));

  // Three step receipts and the graph's; the adapter's forged member is in none.
  const auto receipts = stored_receipts(store());
  EXPECT_EQ(receipts.size(), 4u);
  for (const fs::path& receipt : receipts) {
    EXPECT_THAT(read_file(receipt), ::testing::Not(HasSubstr("forged"))) << receipt;
  }
  RunResult verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("verification: ok\n"));
}

// Receipts an adapter names in its response metadata, unreadable or
// genuinely signed by another run, are neither read nor stored: the run
// seals as usual and its store and index hold only its own receipts.
TEST_F(ExternalAdapterGraphTest, ReceiptsInAnAdaptersMetadataNeverReachTheStore) {
  make_flow("        - {id: ext, skill: ext, inputs: {frame: '{\"output\": {\"n\": 1}}'}}\n");
  const fs::path elsewhere = root_ / "elsewhere";
  std::map<std::string, std::string> env = signing_env();
  env["ZELK_RECEIPT_DIR"] = elsewhere.string();
  ASSERT_EQ(zelk({"skill", "./flow"}, env).status, 0);
  const auto foreign_files = stored_receipts(elsewhere);
  ASSERT_FALSE(foreign_files.empty());
  std::string foreign = read_file(foreign_files.front());
  const std::string foreign_id = at(parse_json(foreign), "id").as_string();
  std::replace(foreign.begin(), foreign.end(), '\n', ' ');

  make_flow("        - {id: ext, skill: ext, inputs: {frame: '{\"output\": {\"n\": 2}, \"metadata\": "
            "{\"nested_graph_receipts\": [{\"schema\": \"x\"}, " + foreign + "]}}'}}\n");
  RunResult run = zelk({"skill", "./flow", "--json"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_EQ(at(parse_json(run.out), "status"), JsonValue("sealed"));
  // The step's receipt and the graph's, and the index names those two.
  const auto receipts = stored_receipts(store());
  EXPECT_EQ(receipts.size(), 2u);
  std::vector<std::string> stored_ids;
  for (const fs::path& file : receipts) stored_ids.push_back(at(parse_json(read_file(file)), "id").as_string());
  EXPECT_THAT(stored_ids, ::testing::Not(::testing::Contains(foreign_id)));
  std::vector<std::string> indexed;
  const JsonValue index = parse_json(read_file(store() / "index.json"));
  for (const JsonValue& entry : at(index, "entries").as_array()) {
    indexed.push_back(at(entry, "receipt_id").as_string());
  }
  EXPECT_THAT(indexed, ::testing::UnorderedElementsAreArray(stored_ids));
}

TEST_F(ExternalAdapterGraphTest, HttpAndA2aToolsAreBuiltThenRunAsSteps) {
  LoopbackEcho server;
  write_file(
      root_ / "tools" / "web" / "post" / "manifest.json",
      R"({"name": "web.post", "source": {"type": "http", "url": ")" + server.url("/hook") +
          R"(", "method": "POST", "allow_private_network": true}, "inputs": {"q": {"type": "string", "required": true}}})");
  write_file(root_ / "tools" / "web" / "agent" / "manifest.json",
             R"({"name": "web.agent", "source": {"type": "a2a", "agent_card_url": "https://a.test/card",)"
             R"( "task": "summarise"}, "inputs": {}})");
  RunResult built = zelk({"tool", "build", "--all"}, {});
  ASSERT_EQ(built.status, 0) << built.err << built.out;
  EXPECT_THAT(read_file(root_ / "tools" / "web" / "post" / "manifest.json"),
              HasSubstr("\"schema\": \"zelk.tool.manifest.v1\""));

  std::map<std::string, std::string> env = signing_env();
  env["ZELK_TOOL_ROOTS"] = (root_ / "tools").string();
  env["ZELK_HTTP_ALLOW_PRIVATE_NETWORK"] = "1";  // the operator's grant for a loopback address
  make_flow("        - {id: post, tool: web.post, inputs: {q: hello}}\n");
  RunResult posted = zelk({"skill", "./flow", "--json"}, env);
  ASSERT_EQ(posted.status, 0) << posted.err << posted.out;
  const JsonValue echoed =
      parse_json(at(at(at(at(parse_json(posted.out), "payload"), "step_outputs"), "post"), "stdout").as_string());
  EXPECT_EQ(at(echoed, "path"), JsonValue("/hook"));
  EXPECT_THAT(at(echoed, "body").as_string(), HasSubstr("hello"));

  make_flow("        - {id: ask, tool: web.agent}\n");
  RunResult asked = zelk({"skill", "./flow"}, env);
  EXPECT_EQ(asked.status, 1);
  EXPECT_EQ(asked.err,
            "zelk: skill 'ask' failed: Resolved catalog tool 'web.agent' uses the a2a adapter, which this runtime "
            "does not run itself.\n");
}

// An answer whose metadata reaches the 127 levels the frame reader allows
// is kept in the run's checkpoint, deeper by the levels around it, and sealed.
TEST_F(ExternalAdapterGraphTest, AnAnswerAsDeepAsTheFrameReaderAllowsIsSealedAndVerified) {
  const std::string deep = std::string(125, '[') + std::string(125, ']');
  make_flow("        - {id: ext, skill: ext, inputs: {frame: '{\"metadata\": {\"deep\": " + deep + "}}'}}\n");
  RunResult run = zelk({"skill", "./flow"});
  ASSERT_EQ(run.status, 0) << run.err << run.out;
  EXPECT_EQ(run.err, "");
  EXPECT_THAT(run.out, HasSubstr("status: sealed\n"));
  EXPECT_EQ(stored_receipts(store()).size(), 2u);
  RunResult verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("verification: ok\n"));
}

TEST_F(ExternalAdapterGraphTest, AdapterFailuresEndTheRunWithTheirText) {
  const std::pair<std::string, std::string> cases[] = {
      {"{\"exit_code\": 2147483648}",
       "zelk: skill 'main' failed: external adapter response exit_code 2147483648 does not fit in a runtime process "
       "exit code\n"},
      {"{\"adapter_id\": \"other\"}",
       "zelk: skill 'main' failed: external adapter response adapter_id was 'other', expected 'acme.echo'\n"},
      // In its sandbox an adapter killed by a signal is still told from one
      // that exits with the number a shell would show for it.
      {"KILL",
       "zelk: skill 'main' failed: external adapter process exited before returning an accepted response: signal: 9 "
       "(SIGKILL)\n"},
      {"EXIT 137",
       "zelk: skill 'main' failed: external adapter process exited before returning an accepted response: exit "
       "status: 137\n"},
  };
  for (const auto& [frame, error] : cases) {
    make_flow("        - {id: ext, skill: ext, inputs: {frame: '" + frame + "'}}\n");
    RunResult run = zelk({"skill", "./flow"});
    EXPECT_EQ(run.status, 1) << frame;
    EXPECT_EQ(run.err, error) << frame;
  }
}

// Where the system will not run the supervisor's memory file (an exec-time
// policy, stood in for by a preloaded refusal with EACCES or EPERM), the
// sandboxed steps of a run go on as bubblewrap's own children, whether the
// run's first start is an external adapter's or a tool's.
TEST_F(ExternalAdapterGraphTest, SandboxedStepsRunWhereTheSystemWillNotRunTheSupervisor) {
  write_file(root_ / "tools" / "ns" / "parent" / "manifest.json",
             R"({"name":"parent","source":{"type":"cli-tool","command":"/bin/sh",)"
             R"("args":["-c","cat /proc/$PPID/comm"],"sandbox":{"profile":"readonly"}},"inputs":{}})");
  const std::string adapter_step = "        - {id: ext, skill: ext, inputs: {frame: '{\"stdout\": \"PARENT\"}'}}\n";
  const std::string tool_step = "        - {id: tool, tool: ns.parent}\n";
  for (const char* refusal : {"EACCES", "EPERM"}) {
    for (const bool adapter_first : {true, false}) {
      SCOPED_TRACE(std::string(refusal) + (adapter_first ? " adapter first" : " tool first"));
      make_flow(adapter_first ? adapter_step + tool_step : tool_step + adapter_step);
      std::map<std::string, std::string> env = signing_env();
      env["ZELK_TOOL_ROOTS"] = (root_ / "tools").string();
      env["LD_PRELOAD"] = ZELK_REFUSE_MEMFD_EXEC;
      env["ZELK_TEST_MEMFD_EXEC_REFUSAL"] = refusal;
      // A sanitizer build would otherwise refuse a library loaded ahead of its runtime.
      env["ASAN_OPTIONS"] = "verify_asan_link_order=0";
      RunResult run = zelk({"skill", "./flow", "--json"}, env);
      ASSERT_EQ(run.status, 0) << run.err << run.out;
      EXPECT_EQ(run.err, "");
      const JsonValue doc = parse_json(run.out);
      const JsonValue& outputs = at(at(doc, "payload"), "step_outputs");
      EXPECT_EQ(at(at(outputs, "ext"), "stdout"), JsonValue("bwrap\n"));
      EXPECT_EQ(at(at(outputs, "tool"), "stdout"), JsonValue("bwrap\n"));
    }
  }
}

TEST_F(ExternalAdapterGraphTest, AHostResolutionFrameEndsASkillRunAsAFailedStep) {
  make_flow(
      "        - {id: ext, skill: ext, inputs: {frame: '{\"schema\": \"zelk.external_adapter.host_resolution.v1\", "
      "\"frame_id\": \"f1\", \"requested_at\": \"now\", \"request\": {\"kind\": \"approval\", \"id\": "
      "\"ship\", \"gate\": {\"id\": \"ship\", \"reason\": \"release\"}}}'}}\n");
  // The request goes to the skill run's host; the step's failed output (the
  // adapter did not finish) then ends the run, in JSON mode too.
  RunResult run = zelk({"skill", "./flow", "--json"});
  EXPECT_EQ(run.status, 1) << run.err;
  const JsonValue doc = parse_json(run.out);
  EXPECT_EQ(at(at(doc, "error"), "message"),
            JsonValue("skill 'ext' failed: external adapter requested host resolution"));
}

}  // namespace
}  // namespace zelk
