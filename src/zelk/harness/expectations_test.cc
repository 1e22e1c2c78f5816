/*
 * Pins the results of the harness checks as exact text. A small replayed graph is built from YAML
 * and run, its receipts are joined with an `expect` block that goes through the fixture reader,
 * and the outcome is flattened to "ok" or the error message, so one table row covers parsing and
 * checking together. Fixture output checks are flattened in the same way. The replay answer
 * helpers are called directly, without a run.
 */
#include "zelk/harness/expectations.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "support/json_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/harness/harness_case.h"

namespace zelk::harness {
namespace {

using base::JsonValue;

// A replayed three-step graph case (local-development signatures), its
// second answer present or missing.
HarnessRunResult replayed_graph(bool second_answer) {
  // The ship answer is present in both variants. If a run went on past the missing build answer, a
  // third step receipt would appear and the size check in the first test would catch it.
  std::string text =
      "name: flow\nkind: graph\ntarget: flow.yaml\n"
      "metadata:\n  graph_shape: fixture_replay\n  graph_replay_steps:\n"
      "    - {step_id: plan, task: plan}\n    - {step_id: build, task: build}\n    - {step_id: ship, task: ship}\n"
      "caller:\n  answers:\n    agent_task.plan.output: {ok: 1}\n    agent_task.ship.output: done\n";
  // The text ends inside `answers`, so the four leading spaces make this line one more answer.
  if (second_answer) text += "    agent_task.build.output: [1]\n";
  auto harness_case = build_harness_case(text);
  EXPECT_TRUE(harness_case) << harness_case.error().message();
  HarnessRunContext context;
  auto ran = run_harness_case(*harness_case, "flow.yaml", context);
  EXPECT_TRUE(ran) << ran.error().message();
  return std::move(*ran);
}

std::string check(const HarnessRunResult& ran, const std::string& expect_yaml, bool regenerate = false,
                  std::string* err = nullptr) {
  // `expect_yaml` is pasted below `expect:`, so its lines must come indented.
  auto fixture = parse_harness_fixture_yaml("name: n\nkind: graph\ntarget: t\nexpect:\n" + expect_yaml);
  EXPECT_TRUE(fixture) << fixture.error();
  // Filled by position, so the order has to follow the members of HarnessCaseRun: what the run
  // produced first, then what the fixture expects.
  const HarnessCaseRun run{ran.receipt, ran.step_receipts, ran.status, fixture->expect.status, fixture->expect.steps,
                           fixture->expect.receipt};
  // The check context keeps only a pointer to this object, so it has to live until the check
  // returns.
  receipt::ReceiptSigningContext local;
  ExpectationCheckContext context{&local, regenerate, [&](std::string_view text) {
                                    if (err) *err += text;
                                  }};
  auto checked = check_harness_expectations(run, context);
  return checked ? "ok" : checked.error().message();
}

TEST(HarnessExpectations, ReplayedGraphStopsAtTheMissingAnswer) {
  const HarnessRunResult ran = replayed_graph(false);
  ASSERT_EQ(ran.step_receipts.size(), 2u);
  EXPECT_EQ(ran.step_receipts[1].seal.disposition, receipt::ClosureDisposition::kDeferred);
  EXPECT_EQ(ran.step_receipts[1].seal.reason_code.str(), "process_deferred");
  EXPECT_EQ(ran.step_receipts[1].seal.summary.str(), "missing replay answer for agent_task.build.output");
  // The deferral of one step carries up to the graph's own receipt, and the run reports
  // needs_agent, not failure.
  EXPECT_EQ(ran.receipt.seal.disposition, receipt::ClosureDisposition::kDeferred);
  EXPECT_EQ(ran.status, HarnessExpectedStatus::kNeedsAgent);
}

TEST(HarnessExpectations, ReportTheFirstDifference) {
  const HarnessRunResult ran = replayed_graph(true);
  ASSERT_EQ(ran.step_receipts.size(), 3u);
  ASSERT_TRUE(ran.receipt.lineage);
  const std::string first = ran.receipt.lineage->children[0].uri.str();
  const std::string second = ran.receipt.lineage->children[1].uri.str();
  const std::string third = ran.receipt.lineage->children[2].uri.str();
  const std::string all = first + "," + second + "," + third;
  const std::string id = ran.receipt.id.str();
  struct Case {
    std::string expect;
    std::string result;
  } cases[] = {
      {"  status: sealed\n", "ok"},
      {"  status: failure\n", "harness expectation mismatch at expect.status: expected failure, actual sealed"},
      {"  receipt: {receipt_id: sha256:00}\n",
       "harness expectation mismatch at expect.receipt.receipt_id: expected sha256:00, actual " + id},
      {"  receipt: {receipt_id: '" + id + "', state: sealed, disposition: closed, reason_code: flow_closed}\n", "ok"},
      {"  receipt: {disposition: blocked}\n",
       "harness expectation mismatch at expect.receipt.disposition: expected blocked, actual closed"},
      {"  receipt: {child_receipt_refs: ['" + first + "', '" + second + "', '" + third + "']}\n", "ok"},
      // One entry holding commas is one element, not three.
      {"  receipt: {child_receipt_refs: ['" + all + "']}\n",
       "harness expectation mismatch at expect.receipt.child_receipt_refs: expected " + all + ", actual " + all},
      {"  steps: [plan, build, ship]\n", "ok"},
      {"  steps: [plan, ship]\n", "harness expectation mismatch at expect.steps: expected plan,ship, actual plan,build,ship"},
  };
  for (const Case& c : cases) EXPECT_EQ(check(ran, c.expect), c.result) << c.expect;
}

TEST(HarnessExpectations, StepNamesLoseEveryLeadingActPrefix) {
  HarnessRunResult ran = replayed_graph(true);
  ran.step_receipts.pop_back();
  // Prefixes are stripped until none is left: act_act_build becomes build, and act_ becomes an
  // empty name, which still counts as a step. With only `steps` expected, changing these receipts
  // after sealing does not fail the check.
  ran.step_receipts[0].acts.front().id = base::NonEmptyString::of("act_act_build");
  ran.step_receipts[1].acts.front().id = base::NonEmptyString::of("act_");
  EXPECT_EQ(check(ran, "  steps: [build, '']\n"), "ok");
}

TEST(HarnessExpectations, RegenerationSkipsReceiptMembersButNeverTheProof) {
  const HarnessRunResult ran = replayed_graph(true);
  std::string err;
  EXPECT_EQ(check(ran, "  receipt: {receipt_id: wrong}\n", true, &err), "ok");
  EXPECT_TRUE(err.starts_with("REGEN id=hrn_flow_graph receipt_id=" + ran.receipt.id.str() + " body_digest=sha256:"))
      << err;
  EXPECT_EQ(check(ran, "  receipt: {}\n  steps: [x]\n", true),
            "harness expectation mismatch at expect.steps: expected x, actual plan,build,ship");

  // The summary changes after sealing, so the proof no longer fits the content. The `receipt`
  // block names no members, which leaves the proof as the only cause of failure.
  HarnessRunResult tampered = ran;
  tampered.receipt.seal.summary = base::NonEmptyString::of("changed after sealing");
  for (bool regenerate : {false, true}) {
    EXPECT_TRUE(check(tampered, "  receipt: {}\n", regenerate).starts_with("receipt proof failed for " +
                                                                          tampered.receipt.id.str() + ": [ReceiptFinding {"));
  }

  struct Switch {
    const char* value;  // nullptr: unset
    bool on;
  } switches[] = {{nullptr, false}, {"", false}, {"0", false}, {"1", true}, {"true", false}};
  // The variable belongs to the whole process, so each row sets or clears it first, and it is
  // cleared after the loop to keep it from reaching later tests.
  for (const Switch& s : switches) {
    if (s.value) {
      ::setenv("ZELK_REGEN_FIXTURES", s.value, 1);
    } else {
      ::unsetenv("ZELK_REGEN_FIXTURES");
    }
    EXPECT_EQ(regeneration_requested(), s.on) << (s.value ? s.value : "unset");
  }
  ::unsetenv("ZELK_REGEN_FIXTURES");
}

using zelk::testing::parse_json;

// Writes path, kind and actual value per assertion; `expected` and `message` are left out and so
// are not pinned. A missing actual value prints as null, and an empty path makes the entry start
// with a space, as in the row for subset 3.
std::string assertions_text(const std::vector<FixtureAssertion>& assertions) {
  std::string out;
  for (const auto& a : assertions) {
    out += a.path + " " + std::string(assertion_kind_name(a.kind)) + " " +
           base::to_compact_json(a.actual.value_or(JsonValue())).value_or("?") + ";";
  }
  return out;
}

TEST(FixtureOutput, ChecksStatusExactPacketAndSubset) {
  // Without a status, success is expected, so `{}` reports a failed run, while `[]` is not an
  // object and checks nothing. In a subset, null matches an absent member, arrays must match whole
  // ([1] does not match [1, 2]), and members may be found at the top or inside `data`.
  struct Case {
    const char* expect;
    bool failed;
    const char* output;
    const char* assertions;
  } cases[] = {
      {"{}", true, "1", "expect.status status_mismatch \"failure\";"},
      {"[]", true, "1", ""},
      {R"({"status": 0})", false, "1", ""},
      {R"({"output": {"subset": {"a": null}}})", false, R"({"b": 1})", ""},
      {R"({"output": {"subset": {"items": [1]}}})", false, R"({"items": [1, 2]})", "items subset_miss [1,2];"},
      {R"({"output": {"subset": {"x": 1}}})", false, R"({"schema": "s", "data": {"x": 1}})", ""},
      {R"({"output": {"subset": {"data": {"x": 1}}}})", false, R"({"schema": "s", "data": {"x": 1}})", ""},
      {R"({"output": {"matches_packet": "p", "subset": {"x": 1}}})", false, R"({"data": {"x": 1}})",
       "expect.output.matches_packet exact_mismatch \"\";"},
      {R"({"output": {"subset": 3}})", false, "4", " subset_miss 4;"},
      {R"({"output": {"exact": 1}})", false, "2", "expect.output.exact exact_mismatch 2;"},
      // The integer 1 and the float 1.0 are different values at any depth (both written as 1).
      {R"({"output": {"exact": 1}})", false, "1.0", "expect.output.exact exact_mismatch 1;"},
      {R"({"output": {"exact": 1.0}})", false, "1", "expect.output.exact exact_mismatch 1;"},
      {R"({"output": {"exact": 1.0}})", false, "1.0", ""},
      {R"({"output": {"exact": [{"n": 1}]}})", false, R"([{"n": 1.0}])", "expect.output.exact exact_mismatch [{\"n\":1}];"},
      {R"({"output": {"subset": {"n": 1}}})", false, R"({"n": 1.0})", "n subset_miss 1;"},
      {R"({"output": {"subset": {"n": [2.5, 1]}}})", false, R"({"n": [2.5, 1.0]})", "n subset_miss [2.5,1];"},
      {R"({"output": {"subset": {"n": 1}}})", false, R"({"n": 1, "m": 1.0})", ""},
  };
  for (const Case& c : cases) {
    const JsonValue expect = parse_json(c.expect);
    EXPECT_EQ(assertions_text(check_fixture_output(&expect, c.failed, parse_json(c.output))), c.assertions) << c.expect;
  }
}

}  // namespace
}  // namespace zelk::harness

namespace zelk::harness {
namespace {

TEST(ReplayAnswers, AreKeyedByActIdsAndWrittenAsCompactJson) {
  // Two steps share the task review: the second gets its step id in the key, so their answers stay
  // apart. Spaces turn into underscores.
  EXPECT_EQ(replay_answer_keys({{"a", "review"}, {"check 2", "review"}, {"c", "write summary"}}),
            (std::vector<std::string>{"agent_task.review.output", "agent_task.review.check_2.output",
                                      "agent_task.write_summary.output"}));
  // Held by value, because the parsed document is a temporary that ends with this statement.
  const base::JsonObject caller = base::deserialize_json_value(
                                      R"({"answers": {"t": "ok", "o": {"b": 1, "a": 2}, "n": null}})")
                                      ->as_object();
  // An answer of null counts as missing, the same as no entry. Object members come out sorted by
  // name, a before b, whatever their order in the source.
  struct Case {
    const char* id;
    const char* stdout_text;
    const char* stderr_text;
  } cases[] = {{"t", "\"ok\"", ""}, {"o", R"({"a":2,"b":1})", ""}, {"n", "", "missing replay answer for n"},
               {"x", "", "missing replay answer for x"}};
  for (const Case& c : cases) {
    auto output = lookup_replay_answer(caller, c.id);
    // A missing answer is a normal output with stderr text, not an error, and it still records the
    // id asked for.
    ASSERT_TRUE(output);
    EXPECT_EQ(output->stdout_text, c.stdout_text);
    EXPECT_EQ(output->stderr_text, c.stderr_text);
    EXPECT_EQ(output->metadata.at("agent_request_id"), JsonValue(c.id));
  }
}

}  // namespace
}  // namespace zelk::harness
