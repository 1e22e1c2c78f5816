/*
 * Checks the fanout sync decision from JSON request to JSON answer, so policy parsing, rule
 * evaluation and the writing of the result are tested in one pass. Policies and branch results are
 * JSON literals spliced into one request, and the answer is compared either as a short decision,
 * rule and reason line or as the whole document. Together the cases pin the order of the rules,
 * the exact reason texts, how numbers are compared and shown, and which gates a resolved key can
 * pass.
 */
#include "zelk/kernel/fanout_sync.h"

#include <gtest/gtest.h>

#include "zelk/base/json_value_read.h"
#include "zelk/kernel/kernel_test_support.h"

namespace zelk::kernel {
namespace {

// The pieces are joined as raw text, so `extra` has to begin with its own comma, as in
// `,"resolvedGateKeys":[...]`, or the request is no longer valid JSON.
std::string decide(const std::string& policy, const std::string& results, const std::string& extra = "") {
  const std::string out = testing::evaluate_text(R"({"kind":"state-machine.evaluateFanoutSync","policy":)" + policy +
                                                 R"(,"results":)" + results + extra + "}");
  return out;
}

// The decision, the rule fired and the reason of a decision document; the
// whole text when it is not one.
std::string decision_rule_and_reason(const std::string& document) {
  // An answer that does not parse or lacks one of the three strings comes back whole, so a failed
  // expectation prints the real answer instead of an empty string.
  auto decision = base::deserialize_json_value(document);
  if (!decision || !decision->is_object()) return document;
  std::string out;
  for (const char* key : {"decision", "ruleFired", "reason"}) {
    const base::JsonValue* member = decision->find(key);
    if (member == nullptr || !member->is_string()) return document;
    out += (out.empty() ? "" : " | ") + member->as_string();
  }
  return out;
}

// Each case reaches a different rule or edge of the decision. A quorum of five over three
// successes halts, so the minimum is not lowered to the branch count. A failed branch under "halt"
// wins over a threshold gate that would have paused (9 above 0). 9007199254740993 exceeds
// 9007199254740992 although the reason shows both as the same number, so the comparison must not
// go through a double.
TEST(FanoutSync, DecidesByTheFirstRuleThatFires) {
  const std::string halt_all = R"({"groupId":"g","strategy":"all","onBranchFailure":"halt"})";
  // With "any" and "continue" a failed branch does not end the decision early, so the gates get
  // their turn. The threshold gate on `s` passes when `s` failed or is not among the results,
  // which lets the conflict cases get to the second gate. That gate lists no steps, and branches
  // `a` and `b` are compared all the same.
  const std::string gates =
      R"({"groupId":"g","strategy":"any","onBranchFailure":"continue","thresholdGates":[{"step":"s","field":"metrics.score","above":5.25,"action":"escalate"}],"conflictGates":[{"field":"verdict","steps":[],"action":"pause"}]})";
  struct Case {
    const char* label;
    std::string policy;
    std::string results;
    const char* expected;
  } cases[] = {
      {"no results", halt_all, "[]", "proceed | all.min_success | 0/0 branches succeeded; required 0"},
      {"any none succeeded", R"({"groupId":"g","strategy":"any","onBranchFailure":"halt"})",
       R"([{"stepId":"a","status":"pending"},{"stepId":"b","status":"skipped"},{"stepId":"c","status":"running"}])",
       "halt | any.min_success | 0/3 branches succeeded; required 1"},
      {"quorum five", R"({"groupId":"g","strategy":{"quorum":null},"minSuccess":5,"onBranchFailure":"halt"})",
       R"([["a","succeeded",null],["b","succeeded",null],["c","succeeded",null]])",
       "halt | quorum.min_success | 3/3 branches succeeded; required 5"},
      {"branch failure first", R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","thresholdGates":[{"step":"a","field":"x","above":0,"action":"pause"}]})",
       R"([{"stepId":"a","status":"succeeded","outputs":{"x":9}},{"stepId":"b","status":"failed"},{"stepId":"c","status":"succeeded"}])",
       "halt | branch_failure.halt | 1/3 branches failed and on_branch_failure is halt"},
      {"threshold above float", gates,
       R"([{"stepId":"s","status":"succeeded","outputs":{"metrics":{"score":5.5}}},{"stepId":"t","status":"failed"}])",
       "escalate | threshold.s.metrics.score.above | s.metrics.score=5.5 exceeded 5.25"},
      {"threshold dotted key is not a path", gates,
       R"([{"stepId":"s","status":"succeeded","outputs":{"metrics.score":9}}])",
       "halt | threshold.s.metrics.score.missing | threshold field s.metrics.score was not produced"},
      {"threshold non numeric", gates, R"([{"stepId":"s","status":"succeeded","outputs":{"metrics":{"score":"7"}}}])",
       "halt | threshold.s.metrics.score.non_numeric | threshold field s.metrics.score must be numeric"},
      {"threshold failed branch passes, conflict fires", gates,
       R"([{"stepId":"s","status":"failed"},{"stepId":"a","status":"succeeded","outputs":{"verdict":"yes"}},{"stepId":"b","status":"succeeded"}])",
       "pause | conflict.verdict | fanout branches disagreed on structured field verdict"},
      {"conflict agrees across number kinds and member order", gates,
       R"([{"stepId":"a","status":"succeeded","outputs":{"verdict":{"n":1,"m":[2.0]}}},{"stepId":"b","status":"succeeded","outputs":{"verdict":{"m":[2],"n":1.0}}}])",
       "proceed | any.min_success | 2/2 branches succeeded; required 1"},
      {"exact integer comparison", R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","thresholdGates":[{"step":"s","field":"n","above":9007199254740992,"action":"pause"}]})",
       R"([{"stepId":"s","status":"succeeded","outputs":{"n":9007199254740993}}])",
       "pause | threshold.s.n.above | s.n=9007199254740992 exceeded 9007199254740992"},
      {"float threshold shown whole", R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","thresholdGates":[{"step":"s","field":"n","above":1e21,"action":"pause"}]})",
       R"([{"stepId":"s","status":"succeeded","outputs":{"n":1e22}}])",
       "pause | threshold.s.n.above | s.n=10000000000000000000000 exceeded 1000000000000000000000"},
      {"small value positional", R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","thresholdGates":[{"step":"s","field":"n","above":-0.5,"action":"pause"}]})",
       R"([{"stepId":"s","status":"succeeded","outputs":{"n":0.0000001}}])",
       "pause | threshold.s.n.above | s.n=0.0000001 exceeded -0.5"},
  };
  // EXPECT_EQ does not stop the loop, so one run reports each failing case by its label.
  for (const Case& c : cases) EXPECT_EQ(decision_rule_and_reason(decide(c.policy, c.results)), c.expected) << c.label;
}

// A resolved key lets the group move past a pause that was already settled, but cannot lift a
// halt.
TEST(FanoutSync, ResolvedKeysPassPausingGatesButNotHalts) {
  const std::string policy =
      R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","thresholdGates":[{"step":"s","field":"score","above":5,"action":"pause"},{"step":"s","field":"gone","above":1,"action":"pause"}]})";
  const std::string results = R"([{"stepId":"s","status":"succeeded","outputs":{"score":7}}])";
  // Both gates would fire here, the second because `gone` was never produced. The answer is the
  // first one's pause, so gates are tried in the order the policy lists them.
  EXPECT_EQ(decision_rule_and_reason(decide(policy, results)),
            "pause | threshold.s.score.above | s.score=7 exceeded 5");
  // A key is the group id, a colon and the rule that fired. With both keys listed, the score gate
  // (7 above 5) is passed over, yet the missing field still halts: its key has no effect because
  // that rule's outcome is not a pause or an escalation.
  const std::string resolved = R"(,"resolvedGateKeys":["g:threshold.s.score.above","g:threshold.s.gone.missing"])";
  EXPECT_EQ(decision_rule_and_reason(decide(policy, results, resolved)),
            "halt | threshold.s.gone.missing | threshold field s.gone was not produced");
}

// Compares whole documents, so member names, their sorted order and the absence of unset members
// are all fixed.
TEST(FanoutSync, WritesTheFiredGate) {
  // A null output counts as produced but not numeric. The decision is therefore "halt" while the
  // gate still reports its configured "escalate", and `value` is written as null instead of being
  // left out.
  EXPECT_EQ(decide(R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","thresholdGates":[{"step":"s","field":"v","above":1,"action":"escalate"}]})",
                   R"([{"stepId":"s","status":"succeeded","outputs":{"v":null}}])"),
            R"({"branchCount":1,"decision":"halt","failureCount":0,"gate":{"action":"escalate","field":"v","stepId":"s","type":"threshold","value":null},)"
            R"("groupId":"g","reason":"threshold field s.v must be numeric","requiredSuccesses":1,"ruleFired":"threshold.s.v.non_numeric",)"
            R"("strategy":"all","successCount":1})");
  // Branch `a` succeeded without outputs, which counts as disagreeing with `b`. Only `b` appears
  // under `values`, since `a` has nothing to show.
  EXPECT_EQ(decide(R"({"groupId":"g","strategy":"all","onBranchFailure":"halt","conflictGates":[{"field":"v","steps":["a","b"],"action":"pause"}]})",
                   R"([{"stepId":"b","status":"succeeded","outputs":{"v":1}},{"stepId":"a","status":"succeeded"}])"),
            R"({"branchCount":2,"decision":"pause","failureCount":0,"gate":{"action":"pause","field":"v","type":"conflict","values":{"b":1}},)"
            R"("groupId":"g","reason":"fanout branches disagreed on structured field v","requiredSuccesses":2,"ruleFired":"conflict.v",)"
            R"("strategy":"all","successCount":2})");
  EXPECT_EQ(testing::evaluate_text(R"(["state-machine.fanoutSyncDecisionKey",["",""]])"), R"(":")");
}

}  // namespace
}  // namespace zelk::kernel
