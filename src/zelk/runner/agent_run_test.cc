/*
 * Runs whole skills through the public entry point while a scripted server on the loopback plays
 * the model. The fixture writes a skill and its runner profile, supplies the run's complete
 * environment, and uses the managed agent seam to point the agent at that server. Successful runs
 * are then searched for the API key and the signing seed in the result, the stored files and the
 * request bodies. The failure test checks the error text and that no store index appears.
 */
#include "zelk/runner/agent_run.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/adapters/agent_managed.h"
#include "zelk/adapters/agent_model_testing.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using adapters::testing::ModelServer;
using adapters::testing::final_result;
using adapters::testing::model_response;
using base::JsonValue;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Its spelling must be unlikely to turn up by chance, because the tests search all output for it.
const std::string kKey = "sk-run-KEY-5c1e0b";

// Skill runs of agent runners and agent-task graph steps answered by the
// managed agent, against a scripted loopback model server.
class ManagedAgentRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical, so that paths passed through the environment and paths built by the tests agree
    // even if the temporary directory is reached through a link.
    project_ = fs::canonical(dir_.path());
    // An Ed25519 seed is 32 bytes long. The encoded form is kept in a member because the leak
    // check looks for that exact text.
    seed_ = base::base64_encode(std::string(32, '\x07'));
    // This map is the whole environment handed to the run. It deliberately holds secrets next to
    // harmless variables, so that the tool's dump can show which of them reach a child process.
    env_ = base::Environment::Map{{"PATH", "/usr/bin:/bin"},
                                  {"HOME", (project_ / "home").string()},
                                  {"ZELK_CWD", project_.string()},
                                  {"ZELK_RECEIPT_DIR", (project_ / "receipts").string()},
                                  {"ZELK_RECEIPT_SIGN_KID", "k"},
                                  {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", seed_},
                                  {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"},
                                  {"ZELK_AGENT_PROVIDER", "Anthropic"},
                                  {"ZELK_AGENT_MODEL", "m"},
                                  {"ZELK_AGENT_API_KEY", kKey}};
    // A confined tool that shows the model the environment it was given.
    write_file(project_ / "tools" / "sh" / "env" / "manifest.json",
               R"({"name":"sh.env","source":{"type":"cli-tool","command":"/bin/sh","args":["-c","env | sort"],)"
               R"("sandbox":{"profile":"readonly","require_enforcement":true}},"inputs":{}})");
  }

  // `profile` is pasted under `runners:`, so its first line must be indented by two spaces.
  // Calling this again with the same skill name rewrites both files.
  SkillRunResult run(const std::string& skill, const std::string& profile, ModelServer& model) {
    write_file(project_ / skill / "SKILL.md", "---\nname: " + skill + "\ndescription: d\n---\n");
    write_file(project_ / skill / "X.yaml", "skill: " + skill + "\nrunners:\n" + profile);
    SkillRunRequest request;
    request.skill_path = (project_ / skill).string();
    request.cwd = project_;
    request.env = base::Environment(env_);
    SkillRunOptions options;
    // The lambda holds the server by reference, so `model` has to outlive the run. Without this
    // override the agent would not talk to the scripted server.
    options.managed_agent_seam = [&model](adapters::ManagedAgentContext& context) {
      context.endpoint = model.endpoint();
      context.client = adapters::testing::loopback_model_client();
    };
    return run_skill(request, options);
  }

  // Every text the run left behind: the result, the store and the requests.
  void expect_key_and_seed_nowhere(const SkillRunResult& result, const ModelServer& model) {
    // A failed run contributes its error message, so that text is searched too.
    std::string everything = result ? base::to_compact_json(*result).value_or("") : result.error().message();
    // The iterator throws if the directory is missing, so this check fits only runs that have
    // stored a receipt.
    for (const auto& entry : fs::recursive_directory_iterator(project_ / "receipts")) {
      if (entry.is_regular_file()) everything += read_file(entry.path());
    }
    for (const auto& request : model.received()) {
      // The key is expected in this header and nowhere else, which is why only the body joins the
      // searched text.
      EXPECT_EQ(request.header("x-api-key"), kKey);
      everything += request.body;
    }
    EXPECT_EQ(everything.find(kKey), std::string::npos);
    EXPECT_EQ(everything.find(seed_), std::string::npos);
    // The tool prints its environment and the dump goes back to the model in a request body, so a
    // signing variable passed on to the tool would show up here by name.
    EXPECT_EQ(everything.find("ZELK_RECEIPT_SIGN"), std::string::npos);
  }

  TempDir dir_;
  fs::path project_;
  std::string seed_;
  base::Environment::Map env_;
};

TEST_F(ManagedAgentRun, AnswersAnAgentRunnerThroughItsToolLoop) {
  // The replies are used in order: the first asks for a tool call, the second gives the final
  // answer. The tool is `sh.env` in the manifest and the profile but `sh_env` towards the model.
  ModelServer model({
      {200, model_response({{"u1", "sh_env", "{}"}})},
      final_result(R"({"verdict":"ok"})"),
  });
  auto result = run("reviewer", "  r:\n    type: agent\n    allowed_tools: [sh.env]\n", model);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->find("status")->as_string(), "sealed");
  EXPECT_EQ(*base::to_compact_json(*result->find("payload")), R"({"verdict":"ok"})");
  // No run id was requested, so this one is derived from the runner name `r`.
  EXPECT_EQ(result->find("run_id")->as_string(), "run_agent-r-output");

  const auto received = model.received();
  // One request starts the act and one returns the tool's output.
  ASSERT_EQ(received.size(), 2u);
  auto second = base::deserialize_json_value(received[1].body);
  ASSERT_TRUE(second.has_value());
  // The third message of the second request, after the opening one and the model's tool call,
  // holds the tool result, whose content is the dump.
  const std::string env_dump =
      second->find("messages")->as_array().at(2).find("content")->as_array().at(0).find("content")->as_string();
  // The tool ran with the run's child environment, not the process's.
  EXPECT_NE(env_dump.find("PATH=/usr/bin:/bin\n"), std::string::npos) << env_dump;
  expect_key_and_seed_nowhere(result, model);
}

TEST_F(ManagedAgentRun, AnswersAnAgentTaskStepOfAGraph) {
  ModelServer model({final_result(R"({"summary":"fine"})")});
  auto result = run("flow",
                    "  g:\n    type: graph\n    graph:\n      name: checks\n      steps:\n"
                    "        - {id: check, run: {type: agent-task, task: review}, instructions: Look closely}\n",
                    model);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  EXPECT_EQ(result->find("status")->as_string(), "sealed");
  // A graph reports each step under its id, and the agent's answer appears there as compact JSON
  // text rather than as an object.
  const JsonValue& stdout_text = *result->find("payload")->find("step_outputs")->find("check")->find("stdout");
  EXPECT_EQ(stdout_text.as_string(), R"({"summary":"fine"})");
  ASSERT_EQ(model.received().size(), 1u);
  // The step's instructions must reach the model, not just the receipt.
  EXPECT_NE(model.received()[0].body.find("Look closely"), std::string::npos);
  expect_key_and_seed_nowhere(result, model);
}

TEST_F(ManagedAgentRun, AModelFailureEndsTheRunAndStoresNothing) {
  struct Case {
    std::string profile;
    std::string error;
  };
  // The same failure reads differently by route: the runner path puts "skill run failed" in front,
  // while the graph path repeats the managed agent's prefix.
  const std::vector<Case> cases = {
      {"  r:\n    type: agent\n", "skill run failed: skill 'managed-agent' failed: anthropic returned status 429"},
      {"  g:\n    type: graph\n    graph:\n      name: checks\n      steps:\n"
       "        - {id: check, run: {type: agent-task}}\n",
       "skill 'managed-agent' failed: skill 'managed-agent' failed: anthropic returned status 429"},
  };
  for (const Case& c : cases) {
    // A fresh server for each case keeps the request count below from adding up.
    ModelServer model({{429, R"({"error":"slow down"})"}});
    auto result = run("limited", c.profile, model);
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(), c.error);
    // A single request shows that status 429 is not retried.
    EXPECT_EQ(model.received().size(), 1u);
    // The index is the sign of a stored receipt, so its absence shows that the failed run sealed
    // nothing into the store.
    EXPECT_FALSE(fs::exists(project_ / "receipts" / "index.json"));
  }
}

}  // namespace
}  // namespace zelk::runner
