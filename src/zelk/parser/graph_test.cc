/*
 * Feeds small YAML graph documents through the loader and validate_graph, then checks either the
 * exact first error or the record that was built. Rejection tests pass tables of document, message
 * and field to expect_errors, which runs validate_yaml on each row; acceptance tests call
 * validate_yaml themselves and look into the GraphDefinition. Many rows hold more than one fault,
 * so they pin the order of the checks as well as their wording. Moving a check in the validator
 * can therefore fail a row even though both faults are still caught.
 */
#include "zelk/parser/graph.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

using base::JsonValue;

// Loads the text and validates it, passing the same document a second time as the raw one, so that
// `raw` in the result can be compared with what the YAML held. Text the loader refuses counts as a
// test failure here, with the YAML and the loader's message in the output.
FieldResult<GraphDefinition> validate_yaml(const std::string& yaml) {
  auto document = load_graph_yaml(yaml);
  EXPECT_TRUE(document.has_value()) << yaml << " -> " << document.error().message();
  // EXPECT_TRUE does not leave the function, so this return keeps the empty result from being
  // dereferenced below. The placeholder error lets the caller carry on: a rejection row then fails
  // on its message too, and an acceptance test fails its own has_value check.
  if (!document) return std::unexpected(FieldError::invalid("test", "unreadable"));
  return validate_graph(*document, *document);
}

// One document that must be refused. Both expected texts are compared whole, so a changed word or
// a shifted index in a path fails the row.
struct ErrorCase {
  std::string yaml;
  std::string message;  // the displayed error
  std::string field;    // the error's field
};

// Runs the rows in order and prints the YAML of a failing one, since the rows have no names of
// their own.
void expect_errors(const std::vector<ErrorCase>& cases) {
  for (const ErrorCase& c : cases) {
    auto graph = validate_yaml(c.yaml);
    // ASSERT_FALSE returns from this helper, which has to be void for that. A document that is
    // wrongly accepted thus ends the table, and error() is not called on a result that holds a
    // value. The EXPECT checks after it let the later rows run.
    ASSERT_FALSE(graph.has_value()) << c.yaml;
    EXPECT_EQ(graph.error().message(), c.message) << c.yaml;
    EXPECT_EQ(graph.error().field, c.field) << c.yaml;
  }
}

// A valid document with the single step `a`. It ends in a newline so that a test can append
// another top-level member, as the guard test does with `policy`.
const std::string kOneStep = "name: g\nsteps: [{id: a, skill: s}]\n";

// The recurring `steps: [5]` is a fault in itself, reported as steps.0 in the last row. Rows that
// pair it with a bad fanout or policy therefore show that both are read before the contents of the
// steps. `schedule: x` with `sync: y` reports sync, so the validator's own order counts, not the
// order in the text or the alphabet. `sync: null` is refused as well: the key being there is
// enough.
TEST(GraphDocument, ReportsTheFirstFaultInMemberOrder) {
  expect_errors({
      {"sync: null\nname: g\n", "sync is not supported by the local sequential graph runner.", "sync"},
      {"schedule: x\nsync: y\n", "sync is not supported by the local sequential graph runner.", "sync"},
      {"schedules: []\n", "schedules is not supported by the local sequential graph runner.", "schedules"},
      {"---\n", "name is required.", "name"},
      {"name: ''\nsteps: 5\n", "name is required.", "name"},
      {"name: g\nowner: 5\n", "owner must be a string.", "owner"},
      {"name: g\n", "steps must be an array.", "steps"},
      {"name: g\nsteps: []\n", "steps must contain at least one step.", "steps"},
      {"name: g\nsteps: [5]\nfanout: {}\n", "fanout.groups must be an object.", "fanout.groups"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {strategy: All}}}\n",
       "fanout.groups.g.strategy must be all, any, or quorum.", "fanout.groups.g.strategy"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {strategy: quorum}}}\n",
       "fanout.groups.g.min_success must be a positive integer for quorum sync.", "fanout.groups.g.min_success"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {min_success: 0}}}\n",
       "fanout.groups.g.min_success must be a positive integer.", "fanout.groups.g.min_success"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {on_branch_failure: Halt}}}\n",
       "fanout.groups.g.on_branch_failure must be halt or continue.", "fanout.groups.g.on_branch_failure"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {threshold_gates: []}}}\n",
       "fanout.groups.g.threshold_gates must contain at least one step.", "fanout.groups.g.threshold_gates"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {conflict_gates: {}}}}\n",
       "fanout.groups.g.conflict_gates must be an array.", "fanout.groups.g.conflict_gates"},
      {"name: g\nsteps: [5]\npolicy: {zeta: 1, alpha: 2}\n",
       "policy has unknown field 'alpha'; only 'guards' is supported.", "policy"},
      {"name: g\nsteps: [5]\npolicy: {guards: []}\n", "policy.guards must contain at least one step.",
       "policy.guards"},
      {"name: g\nsteps: [5]\n", "steps.0 must be an object.", "steps.0"},
  });
}

// A free-text key such as `prompt` is refused even when its value is null, and before the gate's
// own members are looked at: the first row also has an empty step, which goes unreported. Further
// down, a missing action gives the same message as the unknown word `Pause`, while the number 1
// gets the type message.
TEST(GraphDocument, ReadsGatesAndRefusesFreeTextPredicates) {
  // Left open inside the gate list, so each row built on it has to close the list and the three
  // mappings with `]}}}`.
  const std::string base = "name: g\nsteps: [5]\nfanout: {groups: {g: {threshold_gates: [";
  expect_errors({
      {base + "{prompt: null, step: ''}]}}}\n",
       "fanout.groups.g.threshold_gates.0.prompt is not supported; graph policy must evaluate structured fields.",
       "fanout.groups.g.threshold_gates.0.prompt"},
      {base + "{sentiment: x, contains: y}]}}}\n",
       "fanout.groups.g.threshold_gates.0.contains is not supported; graph policy must evaluate structured fields.",
       "fanout.groups.g.threshold_gates.0.contains"},
      {base + "{field: f}]}}}\n", "fanout.groups.g.threshold_gates.0.step is required.",
       "fanout.groups.g.threshold_gates.0.step"},
      {base + "{step: a, field: f}]}}}\n", "fanout.groups.g.threshold_gates.0.above is required.",
       "fanout.groups.g.threshold_gates.0.above"},
      {base + "{step: a, field: f, above: '5'}]}}}\n", "fanout.groups.g.threshold_gates.0.above must be a finite number.",
       "fanout.groups.g.threshold_gates.0.above"},
      {base + "{step: a, field: f, above: 5, action: Pause}]}}}\n",
       "fanout.groups.g.threshold_gates.0.action must be pause or escalate.",
       "fanout.groups.g.threshold_gates.0.action"},
      {base + "{step: a, field: f, above: 5}]}}}\n",
       "fanout.groups.g.threshold_gates.0.action must be pause or escalate.",
       "fanout.groups.g.threshold_gates.0.action"},
      {base + "{step: a, field: f, above: 5, action: 1}]}}}\n",
       "fanout.groups.g.threshold_gates.0.action must be a string.", "fanout.groups.g.threshold_gates.0.action"},
      {"name: g\nsteps: [5]\nfanout: {groups: {g: {conflict_gates: [{field: f, steps: [a, 1]}]}}}\n",
       "fanout.groups.g.conflict_gates.0.steps must be an array of strings.",
       "fanout.groups.g.conflict_gates.0.steps"},
  });
}

// The comparison keys are checked before step and field: `{equals: 1, not_equals: 2}` has neither
// of those, yet the error is about the two comparisons. In the first row the two identical guards
// pass and the fault is found at index 2, so duplicates are allowed.
TEST(GraphDocument, ReadsGuardsByKeyPresence) {
  expect_errors({
      {"name: g\nsteps: [5]\npolicy: {guards: [{step: a, field: a.x, equals: 1}, {step: a, field: a.x, equals: 1}, x]}\n",
       "policy.guards.2 must be an object.", "policy.guards.2"},
      {"name: g\nsteps: [5]\npolicy: {guards: [{equals: 1, not_equals: 2}]}\n",
       "policy.guards.0 must not declare both equals and not_equals.", "policy.guards.0"},
      {"name: g\nsteps: [5]\npolicy: {guards: [{step: a, field: a.x}]}\n",
       "policy.guards.0 must declare equals or not_equals.", "policy.guards.0"},
      {"name: g\nsteps: [5]\npolicy: {guards: [{step: '', field: a.x, equals: 1}]}\n",
       "policy.guards.0.step is required.", "policy.guards.0.step"},
  });
  // A null literal still counts as a comparison. `equals` must hold a JSON null, which differs
  // from an `equals` that was never declared.
  auto graph = validate_yaml(kOneStep + "policy: {guards: [{step: a, field: a.x, equals: null}]}\n");
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  ASSERT_TRUE(graph->guards.has_value());
  // Asserted rather than expected, because the next line dereferences the optional.
  ASSERT_TRUE((*graph->guards)[0].equals.has_value());
  EXPECT_TRUE((*graph->guards)[0].equals->is_null());
  EXPECT_FALSE((*graph->guards)[0].not_equals.has_value());
}

// The rows also show that `context` is handled in two stages. A non-string value, `{x: 1}`, is
// reported ahead of the blank label, but the malformed reference `{x: nope}` only after the bad
// `inputs`. So the shape of the map is checked early and its references are resolved later.
TEST(GraphSteps, ReportTheFirstFaultOfAStepInMemberOrder) {
  // Puts a valid step `a` in front of the step under test. The paths therefore start with steps.1,
  // `id: a` is a duplicate, and `a.out`-style references have an earlier step to name.
  auto step = [](const std::string& fields) { return "name: g\nsteps:\n  - {id: a, skill: s}\n  - {" + fields + "}\n"; };
  // A null skill counts when looking for too many kinds but does not satisfy the need for one:
  // `skill: null, tool: fs.read` is more than one, while `skill: null` alone is not exactly one.
  // The reference `b.body` made by step b itself fails as unknown or later, since a step's own id
  // is not among the earlier ids.
  expect_errors({
      {step("stage: 1, sync: 1"), "steps.1.sync is not supported by the local sequential graph runner.", "steps.1.sync"},
      {step("stage: 1, id: ''"), "steps.1.stage is not supported by the local sequential graph runner.",
       "steps.1.stage"},
      {step("mode: 5"), "steps.1.mode must be a string.", "steps.1.mode"},
      {step("mode: fanout, fanout_group: 5"), "steps.1.fanout_group is required when mode is fanout.",
       "steps.1.fanout_group"},
      {step("mode: ''"), "steps.1.mode '' is not supported by the local graph runner.", "steps.1.mode"},
      {step("skill: null, tool: fs.read"), "steps.1 must not declare more than one of run, skill, or tool.", "steps.1"},
      {step("id: b, skill: null"), "steps.1 must declare exactly one of skill, tool, or run.", "steps.1"},
      {step("id: '', skill: s"), "steps.1.id is required.", "steps.1.id"},
      {step("id: a, skill: s"), "steps.1.id 'a' must be unique.", "steps.1.id"},
      {step("id: b, skill: ' '"), "steps.1.skill must not be empty.", "steps.1.skill"},
      {step("id: b, run: {type: 5}"), "steps.1.run.type is required.", "steps.1.run.type"},
      // A cli-tool step's own sandbox is read as a source's sandbox is.
      {step("id: b, run: {type: cli-tool, command: x, sandbox: {profile: sealed}}"),
       "steps.1.run.sandbox.profile must be readonly, workspace-write, network, or unrestricted-local-dev.",
       "steps.1.run.sandbox.profile"},
      {step("id: b, run: {type: cli-tool, command: x, sandbox: {network: true}}"),
       "steps.1.run.sandbox.profile is required.", "steps.1.run.sandbox.profile"},
      {step("id: b, run: {type: cli-tool, command: x, sandbox: readonly}"), "steps.1.run.sandbox must be an object.",
       "steps.1.run.sandbox"},
      {step("id: b, run: {type: cli-tool, command: x,\n"
            "          sandbox: {profile: readonly, env_allowlist: [ZELK_RECEIPT_SIGN_KID]}}"),
       "steps.1.run.sandbox.env_allowlist cannot include reserved zelk environment variable ZELK_RECEIPT_SIGN_KID.",
       "steps.1.run.sandbox.env_allowlist"},
      {step("id: b, tool: 'fs/\"x\"'"),
       "steps.1.tool \"fs/\\\"x\\\"\" is not an admissible catalog tool ref: tool ref must not contain path traversal "
       "or separators.",
       "steps.1.tool"},
      {step("id: b, tool: fs.read, runner: r"), "steps.1.runner is only valid for nested skill steps.",
       "steps.1.runner"},
      {step("id: b, tool: fs.read, context: {x: 1}, label: ' '"), "steps.1.context.x must be a string.",
       "steps.1.context.x"},
      {step("id: b, tool: fs.read, context_skills: [c]"),
       "steps.1.context_skills is only valid for agent-task steps or nested agent skills.", "steps.1.context_skills"},
      {step("id: b, run: {type: agent}, context_skills: [c]"),
       "steps.1.context_skills is only valid for agent-task steps or nested agent skills.", "steps.1.context_skills"},
      {step("id: b, tool: fs.read, context: {x: nope}, inputs: 5"), "steps.1.inputs must be an object.",
       "steps.1.inputs"},
      {step("id: b, tool: fs.read, context: {x: nope}"), "steps.1.context.x must use '<step-id>.<output-field>' syntax.",
       "steps.1.context.x"},
      {step("id: b, tool: fs.read, context: {x: .body}"),
       "steps.1.context.x must use '<step-id>.<output-field>' syntax.", "steps.1.context.x"},
      {step("id: b, tool: fs.read, context: {x: a.}"), "steps.1.context.x must use '<step-id>.<output-field>' syntax.",
       "steps.1.context.x"},
      {step("id: b, tool: fs.read, context: {x: b.body}"), "steps.1.context.x references unknown or later step 'b'.",
       "steps.1.context.x"},
      {step("id: b, skill: s, allowed_tools: [fs.read, fs]"),
       "steps.1.allowed_tools entry \"fs\" is not an admissible agent tool ref: tool ref must include a namespace, for "
       "example fs.read.",
       "steps.1.allowed_tools"},
      {step("id: b, skill: s, retry: 3"), "steps.1.retry must be an object.", "steps.1.retry"},
      {step("id: b, skill: s, retry: {max_attempts: 0}"), "steps.1.retry.max_attempts must be a positive integer.",
       "steps.1.retry.max_attempts"},
      {step("id: b, skill: s, retry: {backoff_ms: -1}"), "steps.1.retry.backoff_ms must be a non-negative integer.",
       "steps.1.retry.backoff_ms"},
      {step("id: b, skill: s, when: true"), "steps.1.when must be an object.", "steps.1.when"},
      {step("id: b, skill: s, when: {field: a.x}"), "steps.1.when must declare equals or not_equals.", "steps.1.when"},
      {step("id: b, skill: s, mutation: 'true'"), "steps.1.mutation must be a boolean.", "steps.1.mutation"},
      {step("id: b, skill: s, idempotency_key: ''"), "steps.1.idempotency_key must not be empty.",
       "steps.1.idempotency_key"},
  });
}

// Covers what is accepted and easily mistaken for a fault: an empty run type (a missing or
// non-string one is an error), an explicit null fanout_group, and an id made of one space,
// although a skill of one space is refused.
TEST(GraphSteps, BuildTheRecordWithItsDefaults) {
  auto graph = validate_yaml(
      "name: g\ndescription: ignored\nsteps:\n"
      "  - {id: fetch, run: {type: ''}, mode: sequential, fanout_group: null}\n"
      "  - {id: ' ', skill: s, runner: r, context: {z: fetch.body.text, a: fetch.body}, context_skills: [c],\n"
      "     retry: {}, mutation: true, mutating: false, allowed_tools: [], when: {field: fetch.ok, equals: null}}\n");
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const GraphStep& first = graph->steps[0];
  EXPECT_FALSE(first.mutating);
  // Absent and empty are kept apart: this step has no allowed_tools at all, while the second
  // declares `[]` and must get a present, empty list.
  EXPECT_FALSE(first.allowed_tools.has_value());
  EXPECT_TRUE(first.inputs.empty());
  const GraphStep& second = graph->steps[1];
  EXPECT_EQ(second.id, " ");
  EXPECT_EQ(second.runner, "r");
  ASSERT_EQ(second.context_edges.size(), 2u);
  // The YAML lists z before a, but the edges follow the key order of the map, so a comes first.
  EXPECT_EQ(second.context_edges[0].input, "a");
  // A reference is split at its first dot: `fetch.body.text` gives the step `fetch` and the output
  // `body.text`.
  EXPECT_EQ(second.context_edges[1].output, "body.text");
  EXPECT_EQ(second.context_edges[1].from_step, "fetch");
  // `retry: {}` still creates a record, with one attempt and no backoff.
  ASSERT_TRUE(second.retry.has_value());
  EXPECT_EQ(second.retry->max_attempts, 1u);
  EXPECT_FALSE(second.retry->backoff_ms.has_value());
  // The step says `mutation: true` and `mutating: false`; the flag follows `mutation`.
  EXPECT_TRUE(second.mutating);
  ASSERT_TRUE(second.allowed_tools.has_value());
  EXPECT_TRUE(second.allowed_tools->empty());
  ASSERT_TRUE(second.when.has_value());
  EXPECT_TRUE(second.when->equals.has_value());
  // An unknown top-level member is not an error. It has no field in the definition and survives in
  // the raw document.
  EXPECT_EQ(graph->raw.at("description"), JsonValue("ignored"));
  EXPECT_TRUE(graph->fanout_groups.empty());
}

// Group q leaves out on_branch_failure and group y gives nothing but its strategy; quorum and any
// both default to continue. The YAML writes min_success as 2.0, which is accepted as the whole
// number 2 and fits the two branches a and b.
TEST(FanoutGroups, ApplyDefaultsByStrategy) {
  auto graph = validate_yaml(
      "name: g\nfanout:\n  groups:\n    q: {strategy: quorum, min_success: 2.0, conflict_gates: [{field: f, action: "
      "escalate}]}\n    y: {strategy: any}\nsteps:\n  - {id: a, skill: s, fanout_group: q}\n"
      "  - {id: b, skill: s, fanout_group: q}\n  - {id: c, skill: s, fanout_group: y}\n");
  ASSERT_TRUE(graph.has_value()) << graph.error().message();
  const GraphFanoutGroup& q = graph->fanout_groups.at("q");
  EXPECT_EQ(q.min_success, 2u);
  EXPECT_EQ(q.on_branch_failure, kernel::FanoutBranchFailurePolicy::kContinue);
  EXPECT_FALSE(q.threshold_gates.has_value());
  ASSERT_TRUE(q.conflict_gates.has_value());
  ASSERT_EQ(q.conflict_gates->size(), 1u);
  // A conflict gate may leave out `steps`; the list is then empty instead of being an error.
  EXPECT_TRUE((*q.conflict_gates)[0].steps.empty());
  EXPECT_EQ(graph->fanout_groups.at("y").on_branch_failure, kernel::FanoutBranchFailurePolicy::kContinue);
}

// The first row breaks two rules, since group h is unknown and group g has no step. The unknown
// reference is reported, so that pass comes before the one for unused groups.
TEST(FanoutGroups, CrossChecksRunInPassOrder) {
  auto graph = [](const std::string& groups, const std::string& steps) {
    return "name: g\nfanout: {groups: {" + groups + "}}\nsteps:\n" + steps;
  };
  // Holds two branches, a and b, despite the name. The rows that count branches depend on this:
  // min_success 3 is one too many.
  const std::string abc_in_g = "  - {id: a, skill: s, fanout_group: g}\n  - {id: b, skill: s, fanout_group: g}\n";
  // 4294967298 is 2^32 + 2. Cut down to 32 bits it would become 2 and fit the two branches of g,
  // so the row fails if the value is narrowed before it is compared.
  expect_errors({
      {graph("g: {}", "  - {id: a, skill: s, fanout_group: h}\n"),
       "steps.a.fanout_group references unknown fanout group 'h'.", "steps.a.fanout_group"},
      {graph("a: {}, g: {}", abc_in_g), "fanout.groups.a is not used by any graph step.", "fanout.groups.a"},
      {graph("g: {}", "  - {id: a, skill: s, fanout_group: g}\n  - {id: b, skill: s}\n  - {id: c, skill: s, "
                      "fanout_group: g}\n"),
       "fanout group 'g' steps must be contiguous.", "fanout"},
      {graph("g: {min_success: 3}", abc_in_g), "fanout.groups.g.min_success cannot exceed the number of branches.",
       "fanout.groups.g.min_success"},
      // Larger than the kernel's 32-bit count: still a count of branches the group lacks.
      {graph("g: {min_success: 4294967298}", abc_in_g),
       "fanout.groups.g.min_success cannot exceed the number of branches.", "fanout.groups.g.min_success"},
      {graph("g: {threshold_gates: [{step: z, field: f, above: 1, action: pause}]}", abc_in_g),
       "fanout.groups.g.threshold_gates step 'z' is not in the fanout group.", "fanout.groups.g.threshold_gates"},
      {graph("g: {conflict_gates: [{field: f, steps: [a, z], action: pause}]}", abc_in_g),
       "fanout.groups.g.conflict_gates step 'z' is not in the fanout group.", "fanout.groups.g.conflict_gates"},
      {graph("g: {}", "  - {id: a, skill: s, fanout_group: g}\n  - {id: b, skill: s, fanout_group: g, context: {x: "
                      "a.out}}\n"),
       "steps.b.context.x cannot depend on another branch in the same fanout group.", "steps.b.context.x"},
  });
  // The accepted side of the same rules: min_success may equal the branch count, a step may stand
  // before the group without breaking its run, and step c may read `a.out` because it is outside
  // the group.
  auto accepted = validate_yaml(graph("g: {min_success: 2}", "  - {id: pre, skill: s}\n" + abc_in_g +
                                                                   "  - {id: c, skill: s, context: {x: a.out}}\n"));
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
}

}  // namespace
}  // namespace zelk::parser
