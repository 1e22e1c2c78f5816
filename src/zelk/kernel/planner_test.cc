/*
 * Checks which transition the planner picks for a sequential graph, by comparing its exact JSON
 * answer. The helpers build the request as text from step definitions, step states and optional
 * extra members, and the evaluator runs it. The tests go from single steps, through groups whose
 * members run as one batch, to finished groups judged by a sync policy. Each call passes the whole
 * graph state, so a test moves the graph on by writing new states.
 */
#include <gtest/gtest.h>

#include "zelk/kernel/kernel_test_support.h"

namespace zelk::kernel {
namespace {

// Plans against a graph given by its step definitions and step states.
std::string plan(const std::string& steps, const std::string& states, const std::string& extra = "") {
  // The parts are spliced in as raw JSON: `states` inside the state object, `steps` beside it.
  // `extra` follows directly, so it must start with a comma when not empty.
  return testing::evaluate_text(R"({"kind":"state-machine.planSequentialGraphTransition","state":{"graphId":"g","status":"running","steps":)" +
                                states + R"(},"steps":)" + steps + extra + "}");
}

// `more` is also spliced in raw and needs its leading comma, as in `,"outputs":{"score":7}`.
std::string state(const char* id, const char* status, int attempts, const char* more = "") {
  return std::string(R"({"stepId":")") + id + R"(","status":")" + status + R"(","attempts":)" + std::to_string(attempts) +
         more + "}";
}

// A running step blocks everything, even with no definitions, and the first one in state order is
// named. The next attempt is the count so far plus one: `maxAttempts` 3 after 2 attempts gives
// attempt 3. Without a retry setting one failed attempt spends the budget. A skipped step is
// passed over but doesn't satisfy a later step's context.
TEST(GraphPlanner, WalksStepsInOrder) {
  struct Case {
    const char* label;
    std::string steps;
    std::string states;
    const char* expected;
  } cases[] = {
      {"no definitions", "[]", "[]", R"({"type":"complete"})"},
      {"running wins", "[]", "[" + state("x", "running", 1) + "," + state("y", "running", 1) + "]",
       R"({"reason":"step is already running","stepId":"x","type":"blocked"})"},
      {"first run", R"([{"id":"lint"}])", "[" + state("lint", "pending", 0) + "]",
       R"({"attempt":1,"contextFrom":[],"stepId":"lint","type":"run_step"})"},
      {"waiting for context", R"([{"id":"a"},{"id":"b","contextFrom":["a"]}])",
       "[" + state("a", "skipped", 0) + "," + state("b", "pending", 0) + "]",
       R"({"reason":"waiting for context from a","stepId":"b","type":"blocked"})"},
      {"context met", R"([{"id":"a"},{"id":"b","contextFrom":["a"]}])",
       "[" + state("a", "succeeded", 1) + "," + state("b", "pending", 0) + "]",
       R"({"attempt":1,"contextFrom":["a"],"stepId":"b","type":"run_step"})"},
      {"unknown context", R"([{"id":"b","contextFrom":["nope"]}])", "[" + state("b", "pending", 0) + "]",
       R"({"reason":"waiting for context from nope","stepId":"b","type":"blocked"})"},
      {"budget spent", R"([{"id":"a"}])", "[" + state("a", "failed", 1) + "]",
       R"({"reason":"step failed and retry budget is exhausted","stepId":"a","type":"failed"})"},
      {"retry", R"([{"id":"a","retry":{"maxAttempts":3}}])", "[" + state("a", "failed", 2) + "]",
       R"({"attempt":3,"contextFrom":[],"stepId":"a","type":"run_step"})"},
      {"zero budget", R"([{"id":"a","retry":{"maxAttempts":0}}])", "[" + state("a", "failed", 0) + "]",
       R"({"reason":"step failed and retry budget is exhausted","stepId":"a","type":"failed"})"},
      {"missing state", R"([{"id":"a"},{"id":"b"}])", "[" + state("a", "succeeded", 1) + "]",
       R"({"reason":"step state is missing","stepId":"b","type":"failed"})"},
      {"duplicate ids use the later state for context", R"([{"id":"a"},{"id":"a"},{"id":"c","contextFrom":["a"]}])",
       "[" + state("a", "succeeded", 1) + "," + state("a", "skipped", 0) + "," + state("c", "pending", 0) + "]",
       R"({"reason":"waiting for context from a","stepId":"c","type":"blocked"})"},
  };
  for (const Case& c : cases) EXPECT_EQ(plan(c.steps, c.states), c.expected) << c.label;
}

TEST(GraphPlanner, OffersReadyGroupMembersAsOneBatch) {
  const std::string group = R"([{"id":"a","fanoutGroup":"g1"},{"id":"b","fanoutGroup":"g1","contextFrom":["z"]},{"id":"c","fanoutGroup":"g1"}])";
  // `c` is ready, but `b` waits for `z`, so the group is blocked as a whole and no smaller batch
  // is offered.
  EXPECT_EQ(plan(group, "[" + state("a", "succeeded", 1) + "," + state("b", "pending", 0) + "," + state("c", "pending", 0) + "]"),
            R"({"reason":"waiting for context from z","stepId":"b","type":"blocked"})");
  const std::string pair = R"([{"id":"c","fanoutGroup":"g1"},{"id":"a","fanoutGroup":"g1","retry":{"maxAttempts":2}},{"id":"s","fanoutGroup":"g1"}])";
  // The batch leaves out `c`, which succeeded. It holds `a`, with one of two attempts left, and
  // also `s`: in a group a skipped member is offered to run.
  EXPECT_EQ(plan(pair, "[" + state("c", "succeeded", 1) + "," + state("a", "failed", 1) + "," + state("s", "skipped", 0) + "]"),
            R"({"attempts":{"a":2,"s":1},"contextFrom":{"a":[],"s":[]},"groupId":"g1","stepIds":["a","s"],"type":"run_fanout"})");
  const std::string twins = R"([{"id":"d","fanoutGroup":"g"},{"id":"d","fanoutGroup":"g","contextFrom":[]}])";
  // Twins stay separate in `stepIds` but share one entry in the maps keyed by id.
  EXPECT_EQ(plan(twins, "[" + state("d", "pending", 0) + "," + state("d", "failed", 0) + "]"),
            R"({"attempts":{"d":1},"contextFrom":{"d":[]},"groupId":"g","stepIds":["d","d"],"type":"run_fanout"})");
}

TEST(GraphPlanner, DecidesFinishedGroupsBySyncPolicy) {
  const std::string steps = R"([{"id":"a","fanoutGroup":"g1"},{"id":"b","fanoutGroup":"g1"},{"id":"after"}])";
  // With no policy given, two successes out of two let the walk go on to the step after the group.
  EXPECT_EQ(plan(steps, "[" + state("a", "succeeded", 1) + "," + state("b", "succeeded", 1) + "," + state("after", "pending", 0) + "]"),
            R"({"attempt":1,"contextFrom":[],"stepId":"after","type":"run_step"})");
  // The defaults are strategy `all` and halt on failure, so one failure in two ends the run.
  // `stepId` names the group's first member, `a`, although `b` failed.
  EXPECT_EQ(
      plan(steps, "[" + state("a", "succeeded", 1) + "," + state("b", "failed", 1) + "," + state("after", "pending", 0) + "]"),
      R"({"reason":"1/2 branches failed and on_branch_failure is halt","stepId":"a","syncDecision":{"branchCount":2,"decision":"halt",)"
      R"("failureCount":1,"groupId":"g1","reason":"1/2 branches failed and on_branch_failure is halt","requiredSuccesses":2,)"
      R"("ruleFired":"branch_failure.halt","strategy":"all","successCount":1},"type":"failed"})");
  // The policy is looked up by `g1`, but its own `groupId`, `other`, is what the decision reports.
  const std::string policy =
      R"(,"fanoutPolicies":{"g1":{"groupId":"other","strategy":"any","onBranchFailure":"continue","thresholdGates":[{"step":"a","field":"score","above":5,"action":"pause"}]}})";
  const std::string scored = "[" + state("a", "succeeded", 1, R"(,"outputs":{"score":7})") + "," + state("b", "succeeded", 1) +
                             "," + state("after", "pending", 0) + "]";
  // Both branches succeeded and `any` needs just one, yet the gate still pauses, because 7 is
  // above 5.
  EXPECT_EQ(plan(steps, scored, policy),
            R"({"reason":"a.score=7 exceeded 5","stepId":"a","syncDecision":{"branchCount":2,"decision":"pause","failureCount":0,)"
            R"("gate":{"action":"pause","comparedTo":5,"field":"score","stepId":"a","type":"threshold","value":7},"groupId":"other",)"
            R"("reason":"a.score=7 exceeded 5","requiredSuccesses":1,"ruleFired":"threshold.a.score.above","strategy":"any",)"
            R"("successCount":2},"type":"paused"})");
  // The key joins the policy's `groupId` and the fired rule with a colon. Once it is listed as
  // resolved, the same scores no longer pause the graph.
  EXPECT_EQ(plan(steps, scored, policy + R"(,"resolvedFanoutGateKeys":["other:threshold.a.score.above"])"),
            R"({"attempt":1,"contextFrom":[],"stepId":"after","type":"run_step"})");
}

}  // namespace
}  // namespace zelk::kernel
