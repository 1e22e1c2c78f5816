// Runs every command of the built zelk with known secrets in its environment
// and in its sealed configuration, then looks for each secret, in every form
// a program might write it, in everything the command printed or left behind
// and in what its children saw: their environment, their argv and the
// environment blocks of all their ancestors, zelk's own among them.
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/payment_fixture.h"
#include "hardening/loopback_listener.h"
#include "support/json_support.h"
#include "support/test_support.h"
#include "zelk/adapters/agent_managed.h"
#include "zelk/adapters/agent_model_testing.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/effect_state_test_support.h"
#include "zelk/process/child_process.h"
#include "zelk/process/python_peer_testing.h"
#include "zelk/registry/registry_testing.h"
#include "zelk/runner/run_driver.h"
#include "zelk/workspace/workspace_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;
using testing::TempDir;
using testing::read_file;
using testing::write_file;

// 32 bytes any Ed25519 seed may be; the signing variables hold their base64.
std::string seed_bytes(int salt) {
  std::string b;
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<char>(salt ^ (i * 37)));
  return b;
}

struct Secret {
  std::string name;   // what a finding is reported as
  std::string value;  // as zelk is given it
  std::string raw = {};  // the bytes a base64 value stands for, when they are the secret
};

std::vector<Secret> secrets() {
  return {
      {"signing seed", base::base64_encode(seed_bytes(0x9d)), seed_bytes(0x9d)},
      {"payment admission signing key", base::base64_encode(seed_bytes(0x3c)), seed_bytes(0x3c)},
      {"public API token", "pubtok-7f3a9c41e2b85d06"},
      {"agent API key", "agentkey-5c2e8b7d19f4a360"},
      {"provider API key", "provkey-93d1a7e04c6b2f58"},
      {"hosted effect-state bearer token", "efftok-4b8e2c6a0f9d1753"},
      {"secret-env credential", "secenv-a07c3e5f9b1d2864"},
      {"sealed agent key", "sealkey-6d2f8a0c4e9b1375"},
      {"sealed public token", "sealtok-0e9c5a7b3f1d8246"},
  };
}

// The value of the secret named `name`.
std::string secret_value(const std::string& name) {
  for (const Secret& s : secrets())
    if (s.name == name) return s.value;
  return {};
}

std::string hex(std::string_view bytes, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Each way a value may be written down: as is, base64 (padded, unpadded,
// URL-safe), hex of its bytes, and JSON-escaped; for a seed also the raw
// bytes and their hex.
std::vector<std::string> written_forms(const Secret& secret) {
  std::vector<std::string> forms = {secret.value};
  auto add_encodings = [&forms](std::string_view bytes) {
    const std::string b64 = base::base64_encode(bytes);
    std::string unpadded = b64.substr(0, b64.find('='));
    std::string url = unpadded;
    for (char& c : url) c = c == '+' ? '-' : c == '/' ? '_' : c;
    for (std::string form : {b64, unpadded, url, hex(bytes, false), hex(bytes, true)}) forms.push_back(std::move(form));
  };
  add_encodings(secret.value);
  const std::string json = base::to_compact_json(base::JsonValue(secret.value)).value_or("\"\"");
  forms.push_back(json.substr(1, json.size() - 2));
  if (!secret.raw.empty()) {
    forms.push_back(secret.raw);
    forms.push_back(hex(secret.raw, false));
    forms.push_back(hex(secret.raw, true));
  }
  return forms;
}

// The skill whose child writes down what it can see: its environment, its
// argv, and the environment and argv of every ancestor up to pid 1.
constexpr const char* kDumpScript = R"(n=$(date +%s%N)
d="$(dirname "$0")/dumps"
env > "$d/env-$n.txt"
{
  echo "== argv"; tr '\0' '\n' < /proc/$$/cmdline
  pid=$PPID
  while [ -n "$pid" ] && [ "$pid" -gt 0 ]; do
    echo "== ancestor $pid"
    tr '\0' '\n' < /proc/$pid/environ 2>/dev/null
    tr '\0' '\n' < /proc/$pid/cmdline 2>/dev/null
    pid=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$pid/status)
  done
} > "$d/dump-$n.txt"
echo '{"dumped": true}'
)";

// One command of a sweep, run with the sweep's environment less `unset`,
// plus `extra`.
struct Command {
  std::vector<std::string> args;
  std::optional<std::string> stdin_text;
  bool runs_a_child;
  std::vector<std::string> unset = {};
  std::map<std::string, std::string> extra = {};
  // Names the secret that a `zelk skill` run of an agent step sends as its
  // model requests' API key. The program's model endpoint is the provider's
  // fixed host, so such a run is made here, through the run driver, with the
  // managed agent pointed at the loopback model server.
  std::string model_key = {};
};

// What the model answers the agent runs: first a refusal that quotes the
// key, then for each of three runs a call of the dumping tool and the
// result, the first of which quotes the key too.
std::vector<adapters::testing::ModelReply> model_script() {
  const std::string key = secret_value("agent API key");
  std::vector<adapters::testing::ModelReply> script = {
      {401, R"({"type":"error","error":{"type":"authentication_error","message":"invalid x-api-key )" + key + "\"}}"}};
  for (int i = 0; i < 3; ++i) {
    script.push_back({200, adapters::testing::model_response({{"u1", "leak_dump", "{}"}})});
    const std::string summary = i == 0 ? "used " + key : "done";
    script.push_back(adapters::testing::final_result(R"({"summary":")" + summary + "\"}"));
  }
  return script;
}

class LeakSweep : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(home());
    fs::create_directories(temp());
    make_skill("dump", "");
    make_skill("boxed", "    sandbox:\n      profile: workspace-write\n      writable_paths: ['dumps']\n");
    write_file(project() / "flow/SKILL.md", "---\nname: flow\ndescription: leak sweep graph\n---\n");
    write_file(project() / "flow/X.yaml",
               "skill: flow\nrunners:\n  flow:\n    type: graph\n    graph:\n      name: flow\n      steps:\n"
               "        - {id: one, run: {type: cli-tool, command: sh, args: [" +
                   (project() / "dump/dump.sh").string() + "]}}\n");
    write_file(project() / "served/SKILL.md", "---\nname: served\nsource: {type: cli-tool, command: sh, args: [" +
                                                 (project() / "dump/dump.sh").string() + "]}\n---\n");
    // Children of the other kinds: an MCP server, an external adapter and a
    // thread-outbox provider, each the dumper (which then fails its protocol).
    make_child_dir("mcpflow/mcpserver");
    write_file(project() / "mcpflow/mcpserver/X.yaml",
               "skill: mcpserver\nrunners:\n  r:\n    type: mcp\n    tool: x\n    server:\n      command: sh\n"
               "      args: ['" + (project() / "mcpflow/mcpserver/dump.sh").string() + "']\n");
    make_child_dir("extflow/adapter");
    write_file(project() / "extflow/adapter/X.yaml",
               "skill: adapter\nrunners:\n  r:\n    type: external-adapter\n"
               "    external_adapter_manifest_path: manifest.json\n");
    write_file(project() / "extflow/adapter/manifest.json",
               R"({"schema":"zelk.external_adapter.manifest.v1","protocol_version":"zelk.external_adapter.v1",)"
               R"("adapter_id":"acme.dump","name":"Dump","version":"1","supported_source_types":["external-adapter"],)"
               R"("transport":{"kind":"process","command":"/bin/sh","args":[")" + (project() / "extflow/adapter/dump.sh").string() +
               R"("]},"timeouts":{"startup_ms":1,"invocation_ms":30000},)"
               R"("sandbox_intent":{"profile":"workspace-write","network":false,"cwd_policy":"skill-directory",)"
               R"("writable_paths":["dumps"]}})");
    make_child_dir("post/outbox");
    write_file(project() / "post/outbox/X.yaml",
               "skill: outbox\nrunners:\n  r:\n    type: thread-outbox-provider\n"
               "    thread_outbox_provider:\n      manifest_path: manifest.json\n      operation: push\n");
    write_file(project() / "post/outbox/manifest.json",
               R"({"schema":"zelk.thread_outbox_provider.manifest.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
               R"("adapter_id":"outbox.acme","provider":"acme","name":"Acme outbox","version":"1.0.0",)"
               R"("supported_operations":["push"],"transport":{"kind":"process","command":"/bin/sh","args":[")" +
               (project() / "post/outbox/dump.sh").string() +
               R"("]},"receipt_capabilities":{"idempotent_push":true,"readback":false,"stable_provider_event_hash":false},)"
               R"("redaction_capabilities":{"redacts_credentials":true,"redacts_provider_payloads":false,)"
               R"("supports_redaction_refs":false}})");
    write_file(project() / "extflow/SKILL.md", "---\nname: extflow\ndescription: adapter graph\n---\n");
    write_file(project() / "extflow/X.yaml",
               "skill: extflow\nrunners:\n  r:\n    type: graph\n    graph:\n      name: extflow\n      steps:\n"
               "        - {id: ext, skill: adapter, inputs: {frame: x}}\n");
    write_file(project() / "mcpflow/SKILL.md", "---\nname: mcpflow\ndescription: mcp graph\n---\n");
    write_file(project() / "mcpflow/X.yaml",
               "skill: mcpflow\nrunners:\n  r:\n    type: graph\n    graph:\n      name: mcpflow\n      steps:\n"
               "        - {id: mcp, skill: mcpserver}\n");
    write_file(project() / "post/SKILL.md", "---\nname: post\ndescription: outbox graph\n---\n");
    write_file(project() / "post/X.yaml",
               "skill: post\nrunners:\n  r:\n    type: graph\n    graph:\n      name: post\n      steps:\n"
               "        - {id: post, skill: outbox, inputs: {outbox_entry: {entry_id: e1, text: hi},"
               " thread: {thread_locator: 'acme://thread/1'}}}\n");
    // What `zelk dev` runs: a tool fixture and a skill fixture, both dumpers.
    make_child_dir("tools/leak/dump");
    write_file(project() / "tools/leak/dump/manifest.json",
               R"({"name": "leak.dump", "source": {"type": "cli-tool", "command": "sh", "args": [")" +
                   (project() / "tools/leak/dump/dump.sh").string() + "\"]}}");
    write_file(project() / "tools/leak/dump/fixtures/dump.yaml", "name: dump\ntarget: {kind: tool, ref: leak.dump}\n");
    make_skill("skills/devdump", "");
    write_file(project() / "fixtures/skill.yaml", "name: devdump\ntarget: {kind: skill, ref: devdump}\n");
    // The doctor that `zelk dev` runs first wants every skill with runners to have fixtures.
    write_file(project() / "skills/devdump/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
    // An agent step the managed agent does not drive: the act is handed back.
    write_file(project() / "asker/SKILL.md", "---\nname: asker\ndescription: leak sweep\n---\n");
    write_file(project() / "asker/X.yaml",
               "skill: asker\nrunners:\n  r:\n    type: agent\n    agent: reviewer\n    instructions: Help out\n");
    write_file(project() / "cases/dump.yaml", "name: dump-case\nkind: skill\ntarget: ../dump\n");
    // An agent step the managed agent answers, calling the dumping tool.
    write_file(project() / "helper/SKILL.md", "---\nname: helper\ndescription: leak sweep\n---\n");
    write_file(project() / "helper/X.yaml",
               "skill: helper\nrunners:\n  r:\n    type: agent\n    allowed_tools: [leak.dump]\n");
    // A payment step, its rail a dumper too, for the hosted effect state.
    const fs::path paying = project() / "paying";
    testing::write_payment_skill(paying, {{.id = "pay"}});
    write_file(paying / "packet.json", testing::settled_packet());
    write_file(paying / "rail.sh", "sh '" + (project() / "dump/dump.sh").string() + "' > /dev/null\n" +
                                       read_file(paying / "rail.sh"));
    // The sealed secrets are set once; every later command runs over them.
    for (const auto& [key, value] :
         std::vector<std::pair<std::string, std::string>>{{"agent.api_key", secret_value("sealed agent key")},
                                                          {"public.api_token", secret_value("sealed public token")}}) {
      RunResult r = zelk({"config", "set", key, value});
      ASSERT_EQ(r.status, 0) << r.err;
    }
  }

  // A skill directory with its own dumper and the dumps directory it fills.
  void make_child_dir(const std::string& name) {
    const fs::path dir = project() / name;
    write_file(dir / "SKILL.md", "---\nname: " + dir.filename().string() + "\ndescription: leak sweep\n---\n");
    write_file(dir / "dump.sh", kDumpScript);
    fs::create_directories(dir / "dumps");
  }

  void make_skill(const std::string& name, const std::string& sandbox) {
    make_child_dir(name);
    write_file(project() / name / "X.yaml", "skill: " + fs::path(name).filename().string() + "\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
                                                 "    args: [dump.sh]\n" + sandbox);
  }

  std::map<std::string, std::string> environment() const {
    const std::string handles =
        R"([{"credential_ref":{"type":"credential","uri":"zelk:credential:gh"},"provider":"github","purpose":"registry"}])";
    return {
        {"HOME", home().string()},
        {"TMPDIR", temp().string()},
        {"ZELK_RECEIPT_SIGN_KID", "leak-kid"},
        {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", secret_value("signing seed")},
        {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"},
        {"ZELK_PUBLIC_API_TOKEN", secret_value("public API token")},
        {"ZELK_AGENT_API_KEY", secret_value("agent API key")},
        {"ZELK_AGENT_PROVIDER", "acme"},
        {"ACME_API_KEY", secret_value("provider API key")},
        {"ZELK_PAYMENT_ADMISSION_KID", "pay-kid"},
        {"ZELK_PAYMENT_ADMISSION_SIGNING_KEY", secret_value("payment admission signing key")},
        {"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON",
         R"({"kind":"hosted_transactional","tenant_id":"t","store_ref":"zelk:hosted-effect-state","bearer_token":")" +
             secret_value("hosted effect-state bearer token") + "\"}"},
        {"ZELK_HOSTED_CREDENTIAL_HANDLES_JSON", handles},
        {"LEAK_SWEEP_TOKEN", secret_value("secret-env credential")},
    };
  }

  // environment() less the names in `unset`, plus `extra`.
  std::map<std::string, std::string> environment(const std::vector<std::string>& unset,
                                                 const std::map<std::string, std::string>& extra) const {
    auto env = environment();
    for (const std::string& name : unset) env.erase(name);
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  // Runs zelk in the project with environment(unset, extra).
  RunResult zelk(const std::vector<std::string>& args, std::optional<std::string> stdin_text = std::nullopt,
                 const std::vector<std::string>& unset = {}, const std::map<std::string, std::string>& extra = {}) {
    return testing::run_zelk(args,
                             {project(), environment(unset, extra), std::move(stdin_text), std::chrono::seconds(120)});
  }

  // The `zelk skill` run of `c.args[1]`, made here through the run driver with
  // the managed agent pointed at the loopback model server; its output is
  // the run's document, or its failure text.
  RunResult run_with_model(const Command& c) {
    auto env = environment(c.unset, c.extra);
    env["PATH"] = "/usr/bin:/bin";
    runner::SkillRunRequest request;
    request.skill_path = (project() / c.args.at(1)).string();
    request.cwd = project();
    request.env = base::Environment(base::Environment::Map(env.begin(), env.end()));
    runner::SkillRunOptions options;
    options.managed_agent_seam = [this](adapters::ManagedAgentContext& context) {
      context.endpoint = model_.endpoint();
      context.client = adapters::testing::loopback_model_client();
    };
    auto result = runner::run_skill(request, options);
    if (!result) return RunResult{1, false, "", adapters::format_run_error(result.error())};
    return RunResult{0, false, base::to_pretty_json(*result).value_or(""), ""};
  }

  // Runs `commands` in order and gathers every place a secret showed: their
  // output, each file under the project, HOME and TMPDIR (once, after the
  // first command that left it), and the agent runs' model requests less the
  // one API key header each must carry.
  std::set<std::string> sweep(const std::vector<Command>& commands) {
    std::set<std::string> findings;
    for (const Command& c : commands) {
      std::string label;
      for (const std::string& a : c.args) label += (label.empty() ? "" : " ") + a;
      const int dumps_before = count_dumps();
      const size_t asked_before = model_.received().size();
      RunResult r = c.model_key.empty() ? zelk(c.args, c.stdin_text, c.unset, c.extra) : run_with_model(c);
      EXPECT_FALSE(r.timed_out) << label;
      if (c.runs_a_child) {
        EXPECT_GT(count_dumps(), dumps_before) << label << ": no child ran\n" << r.out << r.err;
      }
      for (std::string& f : findings_in(label + " stdout", r.out)) findings.insert(std::move(f));
      for (std::string& f : findings_in(label + " stderr", r.err)) findings.insert(std::move(f));
      for (std::string& f : findings_in_files()) findings.insert(f);
      if (c.model_key.empty()) continue;
      const auto asked = model_.received();
      EXPECT_GT(asked.size(), asked_before) << label << ": the model was not asked\n" << r.out << r.err;
      for (size_t i = asked_before; i < asked.size(); ++i) {
        std::string rest = asked[i].path + "\n" + asked[i].body;
        int keys = 0;
        for (const auto& [name, value] : asked[i].headers) {
          if (name == "x-api-key") {
            ++keys;
            EXPECT_EQ(value, secret_value(c.model_key)) << label;
          } else {
            rest += "\n" + name + ": " + value;
          }
        }
        EXPECT_EQ(keys, 1) << label;
        for (std::string& f : findings_in(label + " model request", rest)) findings.insert(std::move(f));
      }
    }
    return findings;
  }

  // Every place `text` (named `where`) holds a form of one of `among`.
  static std::vector<std::string> findings_in(const std::string& where, const std::string& text,
                                              const std::vector<Secret>& among = secrets()) {
    std::vector<std::string> found;
    for (const Secret& s : among) {
      for (const std::string& form : written_forms(s)) {
        if (text.find(form) != std::string::npos) {
          found.push_back(s.name + " in " + where);
          break;
        }
      }
    }
    return found;
  }

  // The findings in every file under the project, HOME and TMPDIR.
  std::vector<std::string> findings_in_files(const std::vector<Secret>& among = secrets()) const {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tmp_.path(), fs::directory_options::skip_permission_denied, ec);
         it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ec) break;
      if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
      const std::string where = fs::relative(it->path(), tmp_.path()).string();
      for (std::string& f : findings_in(where, read_file(it->path()), among)) {
        // The provider's own environment is where its credential is delivered.
        if (f == "secret-env credential in " + where && where.starts_with("project/post/outbox/dumps/env-")) continue;
        found.push_back(std::move(f));
      }
    }
    return found;
  }

  // The environments the children of skill directory `name` dumped.
  std::string read_all_env_dumps(const std::string& name) const {
    std::string all;
    for (const auto& e : fs::directory_iterator(project() / name / "dumps"))
      if (e.path().filename().string().starts_with("env-")) all += read_file(e.path());
    return all;
  }

  // The number of dumps the children have written so far.
  int count_dumps() const {
    int n = 0;
    std::error_code ec;
    for (const auto& e : fs::recursive_directory_iterator(project(), ec))
      if (e.path().filename().string().starts_with("dump-")) ++n;
    return n;
  }

  fs::path project() const { return tmp_.path() / "project"; }
  fs::path home() const { return tmp_.path() / "home"; }
  fs::path temp() const { return tmp_.path() / "temp"; }

  TempDir tmp_;
  adapters::testing::ModelServer model_{model_script()};
};

// A golden input of the end-to-end tests, by its path under tests/cli.
std::string golden(const std::string& name) { return std::string(ZELK_SOURCE_DIR) + "/tests/cli/" + name; }

std::string mcp_session(const std::string& tool) { return testing::mcp_stdio_call(tool); }

TEST_F(LeakSweep, NoCommandShowsASecretAnywhere) {
  // The hosted public API: publish sends it the token from the environment,
  // then the sealed one.
  workspace::PublicApiPeer api(R"({"/v1/receipts/notarize": [{"json": {"status": "ok", "digest": "d",
      "public_hash": "h", "mode": "m", "published": true}}]})");
  ASSERT_TRUE(api.ready());
  write_file(project() / "r.json", "{}\n");
  const std::map<std::string, std::string> local_api = {{"ZELK_PUBLISH_ALLOW_LOCAL_API", "1"}};
  // The hosted effect-state backend, reached by a payment step.
  TempDir backend_dir;
  effects::testing::HostedPeer effect_state(backend_dir.path());
  const std::map<std::string, std::string> hosted_effect_state = {
      {"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON",
       effect_state.backend_json(secret_value("hosted effect-state bearer token"))},
      {"ZELK_PAYMENT_FINALITY_SUPERVISOR_LOCAL_TEST", "1"}};
  effect_state.script(R"([{"raw": "HTTP/1.1 200 OK\r\n\r\n{\"state\": {}, \"version\": \"Bearer )" +
                      secret_value("hosted effect-state bearer token") + R"(\"}"}])");
  // The managed agent's key: from ZELK_AGENT_API_KEY, the provider's
  // variable, or the sealed secret, in that order.
  const std::map<std::string, std::string> managed = {{"ZELK_AGENT_PROVIDER", "anthropic"}, {"ZELK_AGENT_MODEL", "m"}};
  std::map<std::string, std::string> managed_provider_key = managed;
  managed_provider_key["ANTHROPIC_API_KEY"] = secret_value("provider API key");
  const std::vector<Command> commands = {
      {{"skill", "./dump", "--json"}, std::nullopt, true},
      {{"skill", "./boxed", "--json"}, std::nullopt, true},
      {{"skill", "./flow", "--json"}, std::nullopt, true},
      {{"harness", "cases/dump.yaml"}, std::nullopt, true},
      {{"mcp", "serve", "./served"}, mcp_session("served"), true},
      {{"skill", "./mcpflow", "--json"}, std::nullopt, true},
      {{"skill", "./asker", "--json"}, std::nullopt, false},
      {{"skill", "./extflow", "--json"}, std::nullopt, true},
      // Hosted handles and a local credential exclude each other.
      {{"skill", "./post", "--credential", "acme:api_key:vault/acme", "--secret-env", "LEAK_SWEEP_TOKEN", "--json"},
       std::nullopt, true, {"ZELK_HOSTED_CREDENTIAL_HANDLES_JSON"}},
      {{"dev", "--json"}, std::nullopt, true},
      {{"verify"}, std::nullopt, false},
      {{"verify", "--json"}, std::nullopt, false},
      {{"history", "--json"}, std::nullopt, false},
      {{"list", "skills", "--json"}, std::nullopt, false},
      {{"doctor", "--json"}, std::nullopt, false},
      {{"config", "list", "--json"}, std::nullopt, false},
      {{"config", "get", "agent.api_key"}, std::nullopt, false},
      {{"config", "get", "public.api_token", "--json"}, std::nullopt, false},
      {{"verify", "--allow-local-development-signatures", "--json"}, std::nullopt, false},
      {{"policy", "lint", golden("policy/findings.json"), "--json"}, std::nullopt, false},
      {{"kernel", "eval", "--input", golden("kernel_eval/admit_graph_step_scopes.input.json"), "--json"}, std::nullopt,
       false},
      {{"parser", "eval", "--input", golden("parser_eval/artifact_contract.input.json"), "--json"}, std::nullopt, false},
      {{"payment", "admission", "issue", "--input", golden("payment_admission/request.json"), "--json"}, std::nullopt,
       false},
      {{"registry", "search", "dump", "--json"}, std::nullopt, false},
      {{"export", "claude", "./dump", "--json"}, std::nullopt, false},
      {{"publish", "nothing.json", "--json"}, std::nullopt, false},
      {{"publish", "r.json", "--api-base-url", api.loopback_url()}, std::nullopt, false, {}, local_api},
      {{"publish", "r.json", "--api-base-url", api.loopback_url(), "--json"}, std::nullopt, false,
       {"ZELK_PUBLIC_API_TOKEN"}, local_api},
      {{"init", "--json"}, std::nullopt, false},
      {{"skill", "./missing", "--json"}, std::nullopt, false},
      // The backend's first answer quotes the token where a version belongs.
      {{"skill", "./paying/pay", "--json"}, std::nullopt, false, {}, hosted_effect_state},
      {{"skill", "./paying/pay", "--json"}, std::nullopt, true, {}, hosted_effect_state},
      {{"doctor", "--json"}, std::nullopt, false, {}, hosted_effect_state},
      // The model refuses the first run's key, quoting it.
      {{"skill", "helper", "--json"}, std::nullopt, false, {}, managed, "agent API key"},
      {{"skill", "helper", "--json"}, std::nullopt, true, {}, managed, "agent API key"},
      {{"skill", "helper", "--json"}, std::nullopt, true, {"ZELK_AGENT_API_KEY"}, managed_provider_key,
       "provider API key"},
      {{"skill", "helper", "--json"}, std::nullopt, true, {"ZELK_AGENT_API_KEY"}, managed, "sealed agent key"},
  };
  const std::set<std::string> findings = sweep(commands);
  // The children read zelk's block: the names are there, the values are not.
  std::string dumps;
  for (const auto& e : fs::recursive_directory_iterator(project()))
    if (e.path().filename().string().starts_with("dump-")) dumps += read_file(e.path());
  const std::string token = secret_value("public API token");
  EXPECT_NE(dumps.find("\nZELK_PUBLIC_API_TOKEN=" + std::string(token.size(), '*') + "\n"), std::string::npos);
  // Each token went to the API in its Authorization header, and nowhere else.
  std::string requests = api.requests();
  for (const char* name : {"public API token", "sealed public token"}) {
    const std::string header = R"(["authorization", "Bearer )" + secret_value(name) + "\"]";
    const std::size_t at = requests.find(header);
    EXPECT_NE(at, std::string::npos) << name << " was not sent\n" << requests;
    if (at != std::string::npos) requests.erase(at, header.size());
  }
  EXPECT_THAT(findings_in("the API's requests", requests), ::testing::IsEmpty());
  // The effect-state token went to its backend once in every request's
  // Authorization line, and nowhere else.
  const std::string authorization =
      "\r\nAuthorization: Bearer " + secret_value("hosted effect-state bearer token") + "\r\n";
  const std::vector<std::string> sent = effect_state.requests();
  EXPECT_THAT(sent, ::testing::Contains(::testing::StartsWith("PUT ")));
  for (std::string request : sent) {
    const size_t at = request.find(authorization);
    EXPECT_NE(at, std::string::npos) << request;
    if (at != std::string::npos) request.erase(at + 2, authorization.size() - 2);
    EXPECT_THAT(findings_in("an effect-state request", request), ::testing::IsEmpty());
  }
  // The provider did get its credential: the allowance above is not idle.
  EXPECT_NE(read_all_env_dumps("post/outbox").find("=" + secret_value("secret-env credential") + "\n"),
            std::string::npos);
  EXPECT_THAT(findings, ::testing::IsEmpty());
}

// Installs from a hosted registry send no token: its search, read and
// acquire requests carry none, and publishing, the one request that does,
// sends it only to the public API's own base. Neither the token in the
// environment nor the sealed one reaches the install tree, any other file
// or any output. The registry is reached on a public address inside a
// private network namespace, so the client's guard stays on.
TEST_F(LeakSweep, AHostedRegistryInstallSendsNoToken) {
  if (std::getenv(adapters::loopback::kInsideVariable) == nullptr) {
    adapters::loopback::rerun_inside_private_network();
    return;
  }
  TempDir registry_dir;
  const registry::testing::OpensslSigner signer;
  registry::testing::store_version(registry_dir.path() / "store",
                                   registry::testing::signed_stored_version(signer, "acme-key"));
  const fs::path log = registry_dir.path() / "requests.json";
  const process::testing::PythonPeer peer(
      "registry_peer.py", {(registry_dir.path() / "store").string(), signer.key_path(), log.string(), "8080"});
  ASSERT_TRUE(peer.first_line().starts_with("ready ")) << peer.first_line();
  const std::map<std::string, std::string> hosted = {
      {"ZELK_REGISTRY_URL", std::string("http://") + adapters::loopback::kPublicAddress + ":8080"},
      {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer.public_key_base64()},
      {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key"},
      {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme"}};
  std::map<std::string, std::string> with_id = hosted;
  with_id["ZELK_INSTALLATION_ID"] = "inst_leak";
  const std::string api_base = "http://127.0.0.1:8080";
  write_file(project() / "pkg/SKILL.md", std::string(registry::testing::kSkillMarkdown));
  write_file(project() / "pkg/X.yaml", std::string(registry::testing::kProfile));
  const std::set<std::string> findings = sweep({
      {{"registry", "install", "acme/tool@1.0.0", "--installation-id", "inst_leak", "--json"}, std::nullopt, false, {},
       hosted},
      {{"add", "acme/tool@1.0.0", "--to", "added"}, std::nullopt, false, {"ZELK_PUBLIC_API_TOKEN"}, with_id},
      {{"skill", "acme/tool@1.0.0", "--json"}, std::nullopt, false, {}, hosted},
      {{"registry", "search", "tool", "--json"}, std::nullopt, false, {}, hosted},
      {{"registry", "read", "acme/tool", "--json"}, std::nullopt, false, {"ZELK_PUBLIC_API_TOKEN"}, hosted},
      {{"registry", "publish", "pkg", "--registry", api_base},
       std::nullopt,
       false,
       {},
       {{"ZELK_PUBLIC_API_BASE_URL", api_base}, {"ZELK_REGISTRY_ALLOW_LOCAL_API", "1"}}},
  });
  EXPECT_TRUE(fs::exists(project() / "skills/acme/tool/1.0.0/SKILL.md"));
  EXPECT_TRUE(fs::exists(project() / "added/acme/tool/1.0.0/SKILL.md"));

  const base::JsonValue sent = testing::parse_json(read_file(log));
  std::vector<std::string> authorized;
  std::string rest;
  for (const base::JsonValue& request : sent.as_array()) {
    const base::JsonObject& r = request.as_object();
    rest += r.at("method").as_string() + " " + r.at("target").as_string() + "\n" + r.at("body").as_string() + "\n";
    for (const base::JsonValue& header : r.at("headers").as_array()) {
      const std::string name = header.as_array()[0].as_string();
      const std::string value = header.as_array()[1].as_string();
      if (base::ascii_lower(name) == "authorization") {
        authorized.push_back(r.at("method").as_string() + " " + r.at("target").as_string() + " " + value);
      } else {
        rest += name + ": " + value + "\n";
      }
    }
  }
  EXPECT_EQ(authorized, std::vector<std::string>{"POST /v1/skills Bearer " + secret_value("public API token")});
  EXPECT_EQ(sent.as_array().size(), 6u);
  EXPECT_THAT(findings_in("the registry's requests", rest), ::testing::IsEmpty());
  EXPECT_THAT(findings, ::testing::IsEmpty());
}

// The bearer token of `mcp serve --http-listen` is shown on its start lines
// and travels in the client's Authorization header; it reaches no later
// line, no file and no child.
TEST_F(LeakSweep, TheMcpHttpTokenStaysOnItsStartLines) {
  // Port 0: the server takes whatever port the system gives it, read back
  // below once it listens, so no other program can take it first.
  process::ChildSpec spec;
  spec.program = ZELK_BINARY;
  spec.args = {"mcp", "serve", "./served", "--http-listen", "127.0.0.1:0"};
  const auto env = environment();
  spec.env = base::Environment::Map(env.begin(), env.end());
  spec.env["PATH"] = "/usr/bin:/bin";
  spec.cwd = project().string();
  spec.stderr_mode = process::Stdio::kPipe;
  auto server = process::ChildProcess::spawn(spec);
  ASSERT_TRUE(server.has_value());
  process::UniqueFd err = server->take_stderr();
  std::string started;
  for (int i = 0; i < 100 && std::count(started.begin(), started.end(), '\n') < 2; ++i) {
    started += testing::read_until(err.get(), "\n", std::chrono::milliseconds(200));
  }
  std::smatch match;
  ASSERT_TRUE(std::regex_search(started, match, std::regex("^zelk MCP HTTP bearer token: ([0-9a-f]{64})\n"))) << started;
  const std::vector<Secret> token = {{"MCP HTTP token", match[1]}};
  // The start lines come before the listener; it follows unless the server ends.
  int port = 0;
  while ((port = testing::listening_port_of(server->pid())) == 0 && !server->has_exited().value_or(true)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_NE(port, 0) << started;

  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  auto post = [&](const std::string& body, const std::string& session) {
    std::vector<std::string> args = {"-s", "-D", (tmp_.path() / "head").string(), "--max-time", "60",
                                     "-H", "Authorization: Bearer " + token[0].value,
                                     "-H", "Accept: application/json, text/event-stream",
                                     "-H", "Content-Type: application/json", "-d", body};
    if (!session.empty()) args.insert(args.end(), {"-H", "Mcp-Session-Id: " + session});
    args.push_back(url);
    return testing::run_program("/usr/bin/curl", args, {}).out;
  };
  const std::string session_lines = mcp_session("served");
  const std::string init = session_lines.substr(0, session_lines.find('\n'));
  const std::string answer = post(init, "");
  std::smatch id;
  const std::string head = read_file(tmp_.path() / "head");
  ASSERT_TRUE(std::regex_search(head, id, std::regex("Mcp-Session-Id: ([^\r\n]+)", std::regex::icase))) << head << answer;
  const int dumps_before = count_dumps();
  const std::string call = post(R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"served","arguments":{}}})",
                                id[1]);
  EXPECT_GT(count_dumps(), dumps_before) << call;
  ::kill(server->pid(), SIGTERM);
  (void)server->reap(std::chrono::steady_clock::now() + std::chrono::seconds(60));
  const std::string later = testing::read_until(err.get(), std::string(1, '\0'), std::chrono::milliseconds(200));

  std::vector<std::string> findings = findings_in("later stderr", later, token);
  for (std::string& f : findings_in("answers", answer + call, token)) findings.push_back(std::move(f));
  for (std::string& f : findings_in_files(token)) findings.push_back(std::move(f));
  EXPECT_THAT(findings, ::testing::IsEmpty());
}

}  // namespace
}  // namespace zelk
