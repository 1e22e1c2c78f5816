#include "zelk/harness/case_runner.h"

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

}  // namespace
}  // namespace zelk::harness
