#include "zelk/harness/case_runner.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"
#include "zelk/harness/publish_gate.h"
#include "zelk/runner/effect_family.h"
#include "zelk/runner/run_driver.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

std::vector<std::string> checkpoint_files(const fs::path& receipts) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(receipts / "runs", ec)) names.push_back(entry.path().filename());
  return names;
}

// Cases share their run id when their inputs are equal, and so with a user's
// run of the skill; a case can never be continued, so a checkpoint under that
// id neither stops it nor is touched by it, and it leaves none behind.
TEST(HarnessCases, CasesThatStopForInputNeitherWaitOnNorLeaveACheckpoint) {
  TempDir dir;
  const fs::path skill = dir.path() / "rel";
  const fs::path receipts = dir.path() / "receipts";
  write_file(skill / "SKILL.md", "---\nname: rel\ndescription: release\n---\n");
  write_file(skill / "X.yaml",
             "runners:\n  flow:\n    type: graph\n    graph:\n      name: release\n      steps:\n"
             "        - {id: gate, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n"
             "harness:\n  cases:\n"
             "    - {name: waits, expect: {status: needs_agent}}\n"
             "    - {name: waits-again, expect: {status: needs_agent}}\n"
             "    - {name: answered, caller: {approvals: {ship: true}}, expect: {status: sealed}}\n");
  base::Environment env;
  add_publish_harness_signer(env);
  const runner::EffectFamilyRegistry families;
  const HarnessRunRequest harness{env, skill.string(), receipts.string()};
  runner::SkillRunRequest user;
  user.skill_path = skill.string();
  user.cwd = dir.path();
  user.receipt_dir = receipts.string();
  user.env = env;
  auto status_of = [](const runner::SkillRunResult& result) {
    return result ? actual_run_status(*result) : result.error().message();
  };

  // A user's run waits for its answer; two harness runs leave it as it was.
  ASSERT_EQ(status_of(runner::run_skill(user, {})), "needs_agent");
  const std::vector<std::string> waiting = checkpoint_files(receipts);
  ASSERT_EQ(waiting.size(), 1u);
  const std::string saved = read_file(receipts / "runs" / waiting[0]);
  for (int round = 0; round < 2; ++round) {
    auto summary = run_harness_cases(families, harness);
    ASSERT_TRUE(summary) << summary.error().message();
    EXPECT_EQ(summary->failures, std::vector<std::string>{});
    EXPECT_EQ(summary->status, "passed");
    EXPECT_EQ(read_file(receipts / "runs" / waiting[0]), saved);
  }

  // Without it, the harness writes no checkpoint, and the user's next run is not refused.
  fs::remove(receipts / "runs" / waiting[0]);
  auto summary = run_harness_cases(families, harness);
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->status, "passed");
  EXPECT_EQ(checkpoint_files(receipts), std::vector<std::string>{});
  EXPECT_EQ(status_of(runner::run_skill(user, {})), "needs_agent");
}

// A case answers its run's requests from its `caller`: `answers` by request
// id, then `approvals` for the gates `answers` leaves open, as an answers
// file would. Members written beside `caller` are not the case's answers.
TEST(HarnessCases, CasesRunWithTheAnswersTheirCallerGives) {
  struct Case {
    const char* row;
    const char* runner;
    const char* caller;
    const char* status;  // the run's own, when the answers reach it
  };
  const Case cases[] = {
      {"approvals only", "gates", "{approvals: {g1: true, g2: true}}", "sealed"},
      {"answers only", "gates", "{answers: {g1: true, g2: true}}", "sealed"},
      {"answers win over approvals", "gates", "{answers: {g1: false}, approvals: {g1: true, g2: true}}",
       "policy_denied"},
      {"approvals fill the gates answers leave", "gates", "{answers: {g1: true}, approvals: {g2: true}}", "sealed"},
      {"a denied gate", "gates", "{approvals: {g1: false}}", "policy_denied"},
      {"an unanswered gate", "gates", "{approvals: {g2: true}}", "needs_agent"},
      {"agent-task step", "review", "{answers: {agent_task.check.output: {ok: true}}}", "sealed"},
      {"agent runner", "helper", "{answers: {agent.helper.output: {ok: true}}}", "sealed"},
      {"agent-task runner", "plan", "{answers: {agent_task.plan.output: {ok: true}}}", "sealed"},
      {"agent runner answered failed", "helper",
       "{answers: {agent.helper.output: {closure: {disposition: failed}}}}", "failure"},
  };
  TempDir dir;
  const fs::path skill = dir.path() / "answered";
  write_file(skill / "SKILL.md", "---\nname: answered\ndescription: d\n---\n");
  std::string profile =
      "runners:\n"
      "  gates:\n    type: graph\n    graph:\n      name: gates\n      steps:\n"
      "        - {id: one, run: {type: approval}, inputs: {gate_id: g1, reason: first}}\n"
      "        - {id: two, run: {type: approval}, inputs: {gate_id: g2, reason: second}}\n"
      "  review:\n    type: graph\n    graph:\n      name: review\n      steps:\n"
      "        - {id: ask, run: {type: agent-task, task: check}}\n"
      "  helper:\n    type: agent\n    agent: helper\n    instructions: Help\n"
      "  plan:\n    type: agent-task\n    agent: planner\n    task: plan\n"
      "harness:\n  cases:\n";
  std::vector<std::string> names;
  for (const Case& c : cases) {
    profile += fmt::format("    - {{name: {}, runner: {}, caller: {}, expect: {{status: {}}}}}\n", c.row, c.runner,
                           c.caller, c.status);
    names.push_back(c.row);
  }
  profile += "    - {name: beside caller, runner: gates, approvals: {g1: true, g2: true}, expect: {status: sealed}}\n";
  names.push_back("beside caller");
  write_file(skill / "X.yaml", profile);
  base::Environment env;
  add_publish_harness_signer(env);
  const runner::EffectFamilyRegistry families;

  auto summary = run_harness_cases(families, HarnessRunRequest{env, skill.string(), (dir.path() / "r").string()});
  ASSERT_TRUE(summary) << summary.error().message();
  EXPECT_EQ(summary->case_names, names);
  EXPECT_EQ(summary->failures, std::vector<std::string>{"beside caller: expected status sealed, got needs_agent"});
  // Every run that sealed is listed; those that stop for an answer seal nothing.
  EXPECT_EQ(summary->receipt_ids.size(), names.size() - 2);
  EXPECT_EQ(summary->graph_case_count, 8u);
}

}  // namespace
}  // namespace zelk::harness
