/*
 * Exercises the functions a step uses to read what earlier steps produced: binding context
 * entries, resolving dotted references, printing a value and summarising fanout members. Fixtures
 * are written as JSON text and parsed, and results are mostly compared as parsed values, so the
 * spacing of the expected text does not matter. Binding and resolving read the same kind of
 * outputs under different rules: skill_claim can be bound as context, but a step reference never
 * finds it.
 */
#include "zelk/runner/step_references.h"

#include <limits>

#include <gtest/gtest.h>

#include "zelk/base/json_value_read.h"
#include "zelk/runner/step_run_testing.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;
using kernel::SequentialGraphStepStatus;

// Text that does not parse marks the test as failed without stopping it, because a function that
// returns a value cannot use ASSERT. The caller then goes on with a default JsonValue.
JsonValue json(const char* text) {
  auto value = base::deserialize_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(JsonValue());
}

// The text must be a JSON object. It becomes the run's outputs only: the receipt is sealed over a
// default SkillOutput, so nothing in these tests may rely on the receipt reflecting the outputs.
StepRun run_of(const std::string& step_id, const char* outputs) {
  return testing::sealed_step_run(step_id, json(outputs).as_object());
}

// A step whose context entries are given as (input, source step, field path).
parser::GraphStep step_reading(std::vector<parser::ContextEdge> edges, const char* inputs = "{}") {
  parser::GraphStep step;
  step.id = "act";
  step.inputs = json(inputs).as_object();
  step.context_edges = std::move(edges);
  return step;
}

TEST(BindStepContextInputs, BindsEachEntryOverTheDeclaredInputs) {
  struct Case {
    const char* name;
    std::vector<parser::ContextEdge> edges;
    const char* inputs;
    const char* expected;
  };
  const Case cases[] = {
      {"a field found", {{"prior", "plan", "summary"}}, "{}", R"({"prior": "ok"})"},
      {"a missing field binds null", {{"prior", "plan", "absent"}}, "{}", R"({"prior": null})"},
      {"a path descends into objects", {{"items", "plan", "result.items"}}, "{}", R"({"items": [1, 2]})"},
      {"a path through a string binds null", {{"x", "plan", "summary.length"}}, "{}", R"({"x": null})"},
      {"dots inside a member name are path separators", {{"x", "plan", "a.b"}}, "{}", R"({"x": 2})"},
      {"the context entry wins over a declared input", {{"prior", "plan", "summary"}}, R"({"prior": 1, "k": 2})",
       R"({"prior": "ok", "k": 2})"},
      {"the raw claim is bindable", {{"claim", "plan", "skill_claim.summary"}}, "{}", R"({"claim": "claimed"})"},
      {"no entries keep the declared inputs", {}, R"({"k": [true]})", R"({"k": [true]})"},
  };
  // The outputs hold both a nested a.b with the value 2 and a member literally named "a.b" with
  // the value 9. Reading "a.b" can therefore give 2 only if the path is split at the dot.
  const StepRun plan = run_of("plan", R"({"summary": "ok", "result": {"items": [1, 2]}, "a": {"b": 2}, "a.b": 9,
                                         "skill_claim": {"summary": "claimed"}})");
  // The map only points at the run, so plan must outlive every binding made through it.
  const std::map<std::string, const StepRun*> runs{{"plan", &plan}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto bound = bind_step_context_inputs(step_reading(c.edges, c.inputs), runs);
    // ASSERT is needed because the next line dereferences the result, which is undefined when it
    // holds an error.
    ASSERT_TRUE(bound.has_value()) << bound.error().message();
    EXPECT_EQ(JsonValue(*bound), json(c.expected));
  }
}

TEST(BindStepContextInputs, ASourceStepThatHasNotRunBlocksNamingTheSource) {
  const StepRun other = run_of("other", "{}");
  // Entries bind in the order of their names: "a" (from other) before "b" (from plan).
  const parser::GraphStep step = step_reading({{"a", "other", "x"}, {"b", "plan", "x"}});
  // With no runs, binding stops at entry a and names its source, other. Once other has run, its
  // outputs still lack x, but a missing field binds null instead of failing, so the error moves on
  // to plan. The message names the source step and not act, the step being bound.
  const std::pair<std::map<std::string, const StepRun*>, const char*> cases[] = {
      {{}, "graph step 'other' is blocked: context source step has not run"},
      {{{"other", &other}}, "graph step 'plan' is blocked: context source step has not run"},
  };
  for (const auto& [runs, error] : cases) {
    auto bound = bind_step_context_inputs(step, runs);
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().message(), error);
  }
}

TEST(ResolveStepReference, ReadsTheLatestRunOfTheStep) {
  // Both runs of plan carry attempt 1 and the same timestamp, so their place in the vector is what
  // makes the last one the latest. Hence plan.r.n must give 2, not 1.
  const std::vector<StepRun> runs = {run_of("plan", R"({"status": "failure", "r": {"n": 1}})"),
                                     run_of("other", R"({"status": "x"})"),
                                     run_of("plan", R"({"status": "success", "r": {"n": 2}, "skill_claim": {"a": 1}})")};
  struct Case {
    const char* reference;
    const char* expected;  // nullptr: nothing
  };
  // A step id alone names no output field, so plan finds nothing. The paths plan.r.n.deeper and
  // plan.status.x fail because they try to descend into a number and a string.
  const Case cases[] = {
      {"plan.status", R"("success")"},
      {"plan.r.n", "2"},
      {"plan.r", R"({"n": 2})"},
      {"other.status", R"("x")"},
      {"plan", nullptr},
      {"plan.skill_claim", nullptr},
      {"plan.skill_claim.a", nullptr},
      {"plan.missing", nullptr},
      {"plan.r.n.deeper", nullptr},
      {"plan.status.x", nullptr},
      {"absent.status", nullptr},
      {"", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reference);
    const JsonValue* value = resolve_step_reference(c.reference, runs);
    // A null expected text has to be handled before json() is reached, since that needs real text
    // to parse.
    if (c.expected == nullptr) {
      EXPECT_EQ(value, nullptr);
      continue;
    }
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(*value, json(c.expected));
  }
}

TEST(JsonValueText, WritesCompactJsonInKeyOrderOrAPlaceholder) {
  // The members go in as b, a and come out as a, b. The space inside the string "x y" stays, while
  // those between tokens go.
  EXPECT_EQ(json_value_text(json(R"({"b": 1, "a": [true, "x y"]})")), R"({"a":[true,"x y"],"b":1})");
  EXPECT_EQ(json_value_text(JsonValue(2.0)), "2");
  // JSON has no form for NaN, and one such element turns the whole array into the placeholder, not
  // just its own place in it.
  EXPECT_EQ(json_value_text(JsonValue(base::JsonArray{JsonValue(std::numeric_limits<double>::quiet_NaN())})),
            "<unprintable>");
}

TEST(FanoutBranchSummaries, SummarisesEachValidMemberFromItsState) {
  std::vector<parser::GraphStep> steps(4);
  steps[0].id = "a";
  steps[1].id = "b";
  steps[2].id = "c";
  steps[3].id = "d";
  kernel::StepIndex index;
  // Step c exists in steps but has no entry here, so there is no way to reach a state for it.
  index.positions = {{"a", 0}, {"b", 1}, {"d", 3}};
  std::vector<kernel::SequentialGraphStepState> states(4);
  states[0] = {.step_id = "a", .status = SequentialGraphStepStatus::kSucceeded, .outputs = json(R"({"n": 1})").as_object()};
  states[1] = {.step_id = "b", .status = SequentialGraphStepStatus::kSkipped};
  states[3] = {.step_id = "not d", .status = SequentialGraphStepStatus::kSucceeded};
  // Position 9 is no step: passed over; c has no index entry and d's slot holds another step: both failed.
  const std::vector<size_t> positions = {0, 9, 1, 2, 3};

  // Both settings run over the same states: the statuses must stay the same, and only the outputs
  // may appear or vanish.
  for (bool include_outputs : {false, true}) {
    SCOPED_TRACE(include_outputs);
    auto summaries = fanout_branch_summaries(positions, steps, index, states, include_outputs);
    // Five positions give four summaries, because 9 lies beyond the four steps. The results close
    // up over the gap, so summaries[1] is b although b stands third in positions.
    ASSERT_EQ(summaries.size(), 4u);
    EXPECT_EQ(summaries[0].step_id, "a");
    EXPECT_EQ(summaries[0].status, SequentialGraphStepStatus::kSucceeded);
    EXPECT_EQ(summaries[0].outputs.has_value(), include_outputs);
    if (include_outputs) {
      EXPECT_EQ(JsonValue(*summaries[0].outputs), json(R"({"n": 1})"));
    }
    EXPECT_EQ(summaries[1].status, SequentialGraphStepStatus::kSkipped);
    // The state of b was given no outputs, so its summary has none even when outputs are asked
    // for.
    EXPECT_FALSE(summaries[1].outputs.has_value());
    EXPECT_EQ(summaries[2].step_id, "c");
    EXPECT_EQ(summaries[2].status, SequentialGraphStepStatus::kFailed);
    EXPECT_EQ(summaries[3].step_id, "d");
    EXPECT_EQ(summaries[3].status, SequentialGraphStepStatus::kFailed);
    EXPECT_FALSE(summaries[3].outputs.has_value());
  }
}

}  // namespace
}  // namespace zelk::runner
