// End-to-end runs of `zelk skill` over graphs whose steps are nested http and
// mcp skills (neither kind runs as a skill's own runner): the http peers
// answer on a public address inside a private network namespace (nothing
// leaves the machine), the MCP peer is the pinned server-everything over
// stdio. Every run that succeeds is sealed, stored and accepted by `zelk
// verify`; refusals store nothing and send nothing.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/adapters/mcp_peers_testing.h"

namespace zelk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kSecret = "s3cret-token-value";

// The http runner of a skill that sends one request to `url`.
std::string http_runner(const std::string& url, const std::string& extra = "") {
  return "  main:\n    type: http\n    url: " + url + "\n" + extra;
}

// The mcp runner of a skill that calls `tool` of server-everything.
std::string mcp_runner(const std::string& tool, const std::string& extra = "") {
  return "  main:\n    type: mcp\n    server:\n      command: node\n      args: ['" +
         adapters::mcp_peers::kEverythingServer.string() + "', stdio]\n    tool: " + tool + "\n" + extra;
}

class AdapterSkillTest : public SkillRunTest {
 protected:
  // A skill package in `dir` whose one runner is `runner_yaml`.
  static void make_skill(const fs::path& dir, const std::string& runner_yaml) {
    write_skill_package(dir, "adapter test", "runners:\n" + runner_yaml);
  }

  // A graph skill in `dir` whose one step `call` runs the nested skill
  // `dir/step`, whose one runner is `runner_yaml`; `step_extra` adds members
  // to the step ("inputs: {...}").
  static void make_flow(const fs::path& dir, const std::string& runner_yaml, const std::string& step_extra = "") {
    make_skill(dir / "step", runner_yaml);
    write_skill_package(dir, "adapter flow",
                        "runners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n"
                        "        - {id: call, skill: step" + (step_extra.empty() ? "" : ", " + step_extra) + "}\n");
  }

  // Every stored receipt's text, one after the other.
  std::string stored_text() const {
    std::string text;
    for (const fs::path& file : stored_receipts(store())) text += read_file(file);
    return text;
  }
};

// One GET with a secret header, as a graph step: the echoed secret is
// redacted in the step's output, and the inputs travel in the path and the
// query.
TEST_F(AdapterSkillTest, AnHttpStepRunsAsOneSealedStep) {
  adapters::loopback::in_private_network([&] {
    make_flow(tmp_.path() / "lookup",
              http_runner("https://public.test/echo/{id}",
                          "    headers:\n      Authorization: Bearer ${secret:API_TOKEN}\n"),
              "inputs: {id: 'a@b', q: 'x&y'}");
    auto env = signing_env();
    env["API_TOKEN"] = kSecret;
    const JsonValue doc = run_json({"skill", "./lookup", "--credential", "acme:bearer:vault/api", "--secret-env",
                                    "API_TOKEN"},
                                   0, env);
    EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
    const JsonValue& call = at(at(at(doc, "payload"), "step_outputs"), "call");
    EXPECT_EQ(at(call, "method"), JsonValue("GET"));
    EXPECT_EQ(at(call, "target"), JsonValue("/echo/a%40b?q=x%26y"));
    EXPECT_THAT(base::to_compact_json(at(call, "headers")).value(),
                HasSubstr(R"(["Authorization","Bearer [redacted-credential]"])"));
    EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed"));
    // The step and the graph.
    EXPECT_EQ(stored_receipts(store()).size(), 2u);
    EXPECT_THAT(stored_text(), Not(HasSubstr(kSecret)));
    expect_store_verifies();
    EXPECT_EQ(adapters::loopback::server_log("_log"), R"(["/echo/a%40b"])");

    // A status outside 2xx fails the step, and with it the run.
    make_flow(tmp_.path() / "missing", http_runner("http://public.test/status/404"));
    RunResult failed = zelk({"skill", "./missing"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    EXPECT_EQ(failed.err, "zelk: skill 'call' failed: status 404: status 404\n");
  });
}

// Refusals end the run with their text before anything is sent or stored.
TEST_F(AdapterSkillTest, HttpStepRefusalsSendNothing) {
  adapters::loopback::in_private_network([&] {
    make_flow(tmp_.path() / "loopback", http_runner("http://127.0.0.1/echo"));
    make_flow(tmp_.path() / "named-loopback", http_runner("http://loop.test/echo"));
    make_flow(tmp_.path() / "asks-private", http_runner("http://127.0.0.1/echo", "    allow_private_network: true\n"));
    make_flow(tmp_.path() / "plain-secret",
              http_runner("http://public.test/echo", "    headers:\n      Authorization: Bearer ${secret:API_TOKEN}\n"));
    const std::vector<std::string> credential = {"--credential", "acme:bearer:vault/api", "--secret-env", "API_TOKEN"};
    struct Case {
      std::string skill;
      bool with_credential;
      std::string err;
    };
    const Case cases[] = {
        {"./loopback", false,
         "zelk: skill 'http' failed: http request failed: runtime HTTP url host '127.0.0.1' is not publicly "
         "routable\n"},
        {"./named-loopback", false,
         "zelk: skill 'http' failed: http request failed: runtime HTTP transport failed: error sending request for "
         "url (http://loop.test/echo)\n"},
        {"./asks-private", false,
         "zelk: skill 'http' failed: http source requested private-network access but operator grant "
         "ZELK_HTTP_ALLOW_PRIVATE_NETWORK=1 is not set\n"},
        {"./plain-secret", true, "zelk: skill 'http' failed: http source sends credentials only over https\n"},
    };
    for (const Case& c : cases) {
      auto env = signing_env();
      env["API_TOKEN"] = kSecret;
      std::vector<std::string> args = {"skill", c.skill};
      if (c.with_credential) args.insert(args.end(), credential.begin(), credential.end());
      RunResult r = zelk(args, env);
      EXPECT_EQ(r.status, 1) << c.skill;
      EXPECT_EQ(r.out, "") << c.skill;
      EXPECT_EQ(r.err, c.err) << c.skill;
    }
    EXPECT_FALSE(fs::exists(store()));
    EXPECT_EQ(adapters::loopback::server_log("_log"), "[]");

    // The operator's grant lets the source that asks for it reach loopback.
    auto granted = signing_env();
    granted["ZELK_HTTP_ALLOW_PRIVATE_NETWORK"] = "1";
    const JsonValue doc = run_json({"skill", "./asks-private"}, 0, granted);
    EXPECT_EQ(at(at(at(at(doc, "payload"), "step_outputs"), "call"), "target"), JsonValue("/echo"));
    expect_store_verifies();
  });
}

// A tool call of server-everything as a graph step: rendered arguments, the
// result text as output; the server sees no signing variable; a call past
// its timeout fails the run.
TEST_F(AdapterSkillTest, AnMcpStepRunsAsOneSealedStep) {
  make_flow(tmp_.path() / "echo", mcp_runner("echo", "    arguments:\n      message: 'say {{word}}'\n"),
            "inputs: {word: hello}");
  const JsonValue doc = run_json({"skill", "./echo"}, 0);
  EXPECT_EQ(at(at(at(at(doc, "payload"), "step_outputs"), "call"), "stdout"), JsonValue("Echo: say hello"));
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed"));

  make_flow(tmp_.path() / "env", mcp_runner("get-env"));
  const JsonValue env_doc = run_json({"skill", "./env"}, 0);
  const JsonValue& seen = at(at(at(env_doc, "payload"), "step_outputs"), "call");
  EXPECT_NE(at(seen, "PATH"), JsonValue());
  for (const auto& [name, value] : seen.as_object()) {
    EXPECT_FALSE(name.starts_with("ZELK_RECEIPT_SIGN_")) << name;
  }
  // Each run stores its step and its graph.
  EXPECT_EQ(stored_receipts(store()).size(), 4u);
  EXPECT_THAT(stored_text(), Not(HasSubstr(signing_key().seed_base64)));
  expect_store_verifies();

  make_flow(tmp_.path() / "slow", mcp_runner("trigger-long-running-operation",
                                             "    timeout_seconds: 1\n    arguments:\n      duration: 30\n"
                                             "      steps: 3\n"));
  RunResult slow = zelk({"skill", "./slow"});
  EXPECT_EQ(slow.status, 1);
  EXPECT_EQ(slow.err, "zelk: skill 'call' failed: MCP call timed out after 1000ms.\n");

  // A source without its server is refused when the profile is read.
  make_flow(tmp_.path() / "serverless", "  main:\n    type: mcp\n    tool: echo\n");
  RunResult refused = zelk({"skill", "./serverless"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err, "zelk: graph validation failed: source.server is required.\n");
}

// A graph whose steps run a nested http skill and a nested mcp skill, the
// second reading the first's answer. The nested http step goes through the
// proxy of the command's environment.
TEST_F(AdapterSkillTest, AGraphRunsHttpAndMcpSteps) {
  adapters::loopback::in_private_network([&] {
    const fs::path flow = tmp_.path() / "flow";
    make_skill(flow / "fetch", http_runner("https://public.test/echo/{id}"));
    make_skill(flow / "say", mcp_runner("echo", "    arguments:\n      message: '{{method}}'\n"));
    write_file(flow / "SKILL.md", "---\nname: flow\ndescription: adapter graph\n---\n");
    write_file(flow / "X.yaml",
               "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n"
               "        - {id: fetch, skill: fetch, inputs: {id: seven}}\n"
               "        - {id: say, skill: say, context: {method: fetch.method}}\n");
    auto env = signing_env();
    env["HTTPS_PROXY"] = "http://127.0.0.1:3128";
    const JsonValue doc = run_json({"skill", "./flow"}, 0, env);
    EXPECT_EQ(at(doc, "status"), JsonValue("sealed")) << base::to_compact_json(doc).value();
    const JsonValue& outputs = at(at(doc, "payload"), "step_outputs");
    EXPECT_EQ(at(at(outputs, "say"), "stdout"), JsonValue("Echo: GET"));
    EXPECT_EQ(adapters::loopback::server_log("_log"), R"(["/echo/seven"])");
    EXPECT_EQ(adapters::loopback::server_log("_proxylog"), R"(["public.test:443"])");
    // Two steps and the graph.
    EXPECT_EQ(stored_receipts(store()).size(), 3u);
    expect_store_verifies();
  });
}

}  // namespace
}  // namespace zelk
