/*
 * Turns a parsed JSON graph document into a GraphDefinition or returns the first error found.
 * validate_graph drives the work: it checks the top-level members, reads the fanout groups and
 * policy guards, then reads the steps in document order while collecting their ids, so that
 * context references can only point backwards. Rules that relate steps to groups wait for
 * check_fanout_groups, which needs the finished list. Errors raised here go through fail, which
 * takes the error's field from the message's first word, so a message has to begin with the path
 * it concerns.
 */
#include "zelk/parser/graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>

#include "zelk/parser/field_readers.h"
#include "zelk/parser/skill_source.h"
#include "zelk/parser/text.h"
#include "zelk/parser/tool_ref.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;
using kernel::FanoutBranchFailurePolicy;
using kernel::FanoutGateAction;
using kernel::FanoutSyncStrategy;

// Gives std::unexpected, so the same call can be returned from functions with different result
// types.
std::unexpected<FieldError> fail(std::string message) {
  return std::unexpected(field_error_from_message(std::move(message)));
}

// `action` of a gate: pause or escalate.
FieldResult<FanoutGateAction> read_gate_action(const JsonValue* value, const std::string& path) {
  // A missing or null action passes both tests below and ends at the last message, which makes the
  // member required. Only a value of another type gets the "must be a string" text.
  if (given(value) && !value->is_string()) return fail(fmt::format("{} must be a string.", path));
  if (given(value)) {
    if (auto index = index_of(kernel::json_enum_names(FanoutGateAction{}), value->as_string())) {
      // The cast relies on json_enum_names listing the texts in the order of the enumerators,
      // counted from 0. Reordering one without the other would silently swap the actions.
      return static_cast<FanoutGateAction>(*index);
    }
  }
  return fail(fmt::format("{} must be pause or escalate.", path));
}

// Tests key presence, not value, so "prompt": null is refused as well. The gate readers call this
// before reading any member, so this error wins over a missing step or field.
FieldResult<void> refuse_predicate_keys(const JsonObject& gate, const std::string& path) {
  for (const char* key : {"contains", "matches", "semantic", "prompt", "sentiment"}) {
    if (gate.contains(key)) {
      return fail(fmt::format("{}.{} is not supported; graph policy must evaluate structured fields.", path, key));
    }
  }
  return {};
}

// The comparison of a guard or condition: exactly one of equals / not_equals, by key presence.
FieldResult<void> read_comparison(const JsonObject& object, const std::string& path,
                                  std::optional<JsonValue>& equals, std::optional<JsonValue>& not_equals) {
  // Uses member without given, because null is a legitimate value to compare with: "equals": null
  // counts as declared. Both out parameters must arrive empty, since the checks below read them to
  // see what was declared.
  if (const JsonValue* v = member(object, "equals")) equals = *v;
  if (const JsonValue* v = member(object, "not_equals")) not_equals = *v;
  if (equals && not_equals) return fail(fmt::format("{} must not declare both equals and not_equals.", path));
  if (!equals && !not_equals) return fail(fmt::format("{} must declare equals or not_equals.", path));
  return {};
}

// A non-array fails with "must be an array.", an empty one with "must contain at least one step.".
FieldResult<const base::JsonArray*> read_entry_array(const JsonValue* value, const std::string& path) {
  // Absent and null give nullptr, meaning nothing declared. A non-null pointer therefore leads to
  // at least one entry, and it points into the document.
  if (!given(value)) return nullptr;
  if (!value->is_array()) return fail(fmt::format("{} must be an array.", path));
  if (value->as_array().empty()) return fail(fmt::format("{} must contain at least one step.", path));
  return &value->as_array();
}

// Reads one entry of fanout.groups, using only the entry itself. Whether steps use the group, and
// whether its gates name members of it, is left to check_fanout_groups. The strategy is read first
// because the quorum rule and the default failure policy both depend on it.
FieldResult<GraphFanoutGroup> read_fanout_group(const std::string& id, const JsonValue& value) {
  const std::string g = "fanout.groups." + id;
  if (!value.is_object()) return fail(fmt::format("{} must be an object.", g));
  const JsonObject& object = value.as_object();
  GraphFanoutGroup group;
  group.group_id = id;

  PARSER_TRY(strategy, optional_graph_string(member(object, "strategy"), g + ".strategy"));
  // Without a strategy the group keeps the default that GraphFanoutGroup starts with, and the
  // tests below use that value.
  if (*strategy) {
    auto index = index_of(kernel::json_enum_names(FanoutSyncStrategy{}), **strategy);
    if (!index) return fail(fmt::format("{}.strategy must be all, any, or quorum.", g));
    group.strategy = static_cast<FanoutSyncStrategy>(*index);
  }

  PARSER_TRY(min_success, optional_graph_number(member(object, "min_success"), g + ".min_success"));
  if (*min_success) {
    // PARSER_TRY expands to several statements, so it needs the braces of this body, which also
    // keep the name n local.
    PARSER_TRY(n, positive_integer(**min_success, g + ".min_success"));
    // The loader's node budget keeps a graph far below 2^32 steps, so a larger
    // value kept as the largest one still fails the branch-count check.
    group.min_success = static_cast<uint32_t>(std::min<uint64_t>(*n, UINT32_MAX));
  }
  // Runs after min_success is read, so a count that is present but malformed has already been
  // reported with its own error. Under the other strategies the count stays optional.
  if (group.strategy == FanoutSyncStrategy::kQuorum && !group.min_success) {
    return fail(fmt::format("{}.min_success must be a positive integer for quorum sync.", g));
  }

  PARSER_TRY(policy, optional_graph_string(member(object, "on_branch_failure"), g + ".on_branch_failure"));
  // An absent or null policy follows the strategy settled above: halt under all, continue under
  // the others.
  if (!*policy) {
    group.on_branch_failure = group.strategy == FanoutSyncStrategy::kAll ? FanoutBranchFailurePolicy::kHalt
                                                                         : FanoutBranchFailurePolicy::kContinue;
  } else if (auto index = index_of(kernel::json_enum_names(FanoutBranchFailurePolicy{}), **policy)) {
    group.on_branch_failure = static_cast<FanoutBranchFailurePolicy>(*index);
  } else {
    return fail(fmt::format("{}.on_branch_failure must be halt or continue.", g));
  }

  PARSER_TRY(thresholds, read_entry_array(member(object, "threshold_gates"), g + ".threshold_gates"));
  if (*thresholds) {
    // The list is created only when gates were declared, so an empty optional means none, and an
    // engaged one holds at least one gate because read_entry_array refuses an empty array.
    group.threshold_gates.emplace();
    for (size_t i = 0; i < (*thresholds)->size(); ++i) {
      // The index becomes part of the path, so an error in the first gate of group g starts with
      // fanout.groups.g.threshold_gates.0.
      PARSER_TRY(gate, read_threshold_gate((**thresholds)[i], fmt::format("{}.threshold_gates.{}", g, i)));
      group.threshold_gates->push_back(std::move(*gate));
    }
  }
  PARSER_TRY(conflicts, read_entry_array(member(object, "conflict_gates"), g + ".conflict_gates"));
  if (*conflicts) {
    group.conflict_gates.emplace();
    for (size_t i = 0; i < (*conflicts)->size(); ++i) {
      PARSER_TRY(gate, read_conflict_gate((**conflicts)[i], fmt::format("{}.conflict_gates.{}", g, i)));
      group.conflict_gates->push_back(std::move(*gate));
    }
  }
  return group;
}

}  // namespace

// Reads one threshold gate in a fixed order: refused keys, step, field, above, action. The first
// problem in that order is the one reported. The step is only read as text here;
// check_fanout_groups later tests that it belongs to the group.
FieldResult<GraphThresholdGate> read_threshold_gate(const JsonValue& value, const std::string& path) {
  if (!value.is_object()) return fail(fmt::format("{} must be an object.", path));
  const JsonObject& gate = value.as_object();
  // The result carries no value; it is bound to a name only because PARSER_TRY needs one to return
  // the error.
  PARSER_TRY(refused, refuse_predicate_keys(gate, path));
  GraphThresholdGate out;
  PARSER_TRY(step, required_graph_string(member(gate, "step"), path + ".step"));
  out.step = std::move(*step);
  PARSER_TRY(field, required_graph_string(member(gate, "field"), path + ".field"));
  out.field = std::move(*field);
  PARSER_TRY(above, optional_graph_number(member(gate, "above"), path + ".above"));
  // Tests whether a number was given, not its value, so a threshold of 0 is accepted.
  if (!*above) return fail(fmt::format("{}.above is required.", path));
  out.above = base::JsonNumber::from_float(**above);
  PARSER_TRY(action, read_gate_action(member(gate, "action"), path + ".action"));
  out.action = *action;
  return out;
}

FieldResult<GraphConflictGate> read_conflict_gate(const JsonValue& value, const std::string& path) {
  if (!value.is_object()) return fail(fmt::format("{} must be an object.", path));
  const JsonObject& gate = value.as_object();
  PARSER_TRY(refused, refuse_predicate_keys(gate, path));
  GraphConflictGate out;
  PARSER_TRY(field, required_graph_string(member(gate, "field"), path + ".field"));
  out.field = std::move(*field);
  // Unlike a threshold gate's step, this list may be absent or empty; check_fanout_groups then has
  // no step to test for this gate.
  PARSER_TRY(steps, optional_string_list(member(gate, "steps"), path + ".steps"));
  if (*steps) out.steps = std::move(**steps);
  PARSER_TRY(action, read_gate_action(member(gate, "action"), path + ".action"));
  out.action = *action;
  return out;
}

FieldResult<GraphGuard> read_graph_guard(const JsonValue& value, const std::string& path) {
  if (!value.is_object()) return fail(fmt::format("{} must be an object.", path));
  const JsonObject& object = value.as_object();
  GraphGuard guard;
  // The comparison is checked before step and field, so a guard lacking all of them is reported
  // for its missing equals or not_equals.
  PARSER_TRY(comparison, read_comparison(object, path, guard.equals, guard.not_equals));
  PARSER_TRY(step, required_graph_string(member(object, "step"), path + ".step"));
  guard.step = std::move(*step);
  PARSER_TRY(field, required_graph_string(member(object, "field"), path + ".field"));
  guard.field = std::move(*field);
  return guard;
}

// Absent and null both succeed with std::nullopt, meaning the step has no condition. An empty
// object is a condition and fails, because it declares no comparison.
FieldResult<std::optional<StepCondition>> read_step_condition(const JsonValue* value, const std::string& path) {
  PARSER_TRY(object, optional_graph_object(value, path));
  if (!*object) return std::nullopt;
  StepCondition condition;
  PARSER_TRY(comparison, read_comparison(**object, path, condition.equals, condition.not_equals));
  PARSER_TRY(field, required_graph_string(member(**object, "field"), path + ".field"));
  condition.field = std::move(*field);
  return condition;
}

// Splits a reference such as "fetch.body.title" at its first dot into step "fetch" and output
// "body.title"; later dots stay in the output part. earlier_ids must hold only the steps before
// the current one, which keeps the edges free of cycles.
FieldResult<ContextEdge> parse_context_reference(const std::string& step_path, const std::set<std::string>& earlier_ids,
                                                 const std::string& key, const std::string& value) {
  const std::string entry = fmt::format("{}.context.{}", step_path, key);
  size_t dot = value.find('.');
  // Both halves must be non-empty: "fetch", ".body" and "fetch." are all refused here.
  if (dot == std::string::npos || dot == 0 || dot + 1 == value.size()) {
    return fail(fmt::format("{} must use '<step-id>.<output-field>' syntax.", entry));
  }
  std::string step = value.substr(0, dot);
  if (!earlier_ids.contains(step)) return fail(fmt::format("{} references unknown or later step '{}'.", entry, step));
  return ContextEdge{key, std::move(step), value.substr(dot + 1)};
}

// Reads and checks one step, where p is its path, such as steps.0. Checks return at once, so their
// order decides which of several mistakes is reported. Some depend on earlier reads: the runner
// and context_skills rules need skill and run to be settled. That the step's fanout group exists
// cannot be judged here, since the groups are not passed in.
FieldResult<GraphStep> validate_graph_step(const JsonObject& object, const std::string& p,
                                           const std::set<std::string>& earlier_ids) {
  // Refused by key presence, so a null value does not get past it, nor past the stage test below.
  if (object.contains("sync")) return fail(fmt::format("{}.sync is not supported by the local sequential graph runner.", p));
  if (object.contains("stage")) {
    return fail(fmt::format("{}.stage is not supported by the local sequential graph runner.", p));
  }
  // A missing or null mode is accepted without further checks.
  if (const JsonValue* mode = member(object, "mode"); given(mode)) {
    if (!mode->is_string()) return fail(fmt::format("{}.mode must be a string.", p));
    const std::string& text = mode->as_string();
    if (text == "fanout") {
      const JsonValue* group = member(object, "fanout_group");
      // Only asks for a text here; check_fanout_groups tests that the group exists.
      if (!group || !group->is_string()) return fail(fmt::format("{}.fanout_group is required when mode is fanout.", p));
    } else if (text != "sequential") {
      return fail(fmt::format("{}.mode '{}' is not supported by the local graph runner.", p, text));
    }
  }
  // Counts keys, null values included, so a step with a run object and "tool": null is refused.
  // The later count looks at values and refuses a step whose only kind is null, such as "tool":
  // null alone.
  int kinds = int(object.contains("run")) + int(object.contains("skill")) + int(object.contains("tool"));
  if (kinds > 1) return fail(fmt::format("{} must not declare more than one of run, skill, or tool.", p));

  GraphStep step;
  PARSER_TRY(id, required_graph_string(member(object, "id"), p + ".id"));
  // earlier_ids holds the ids of the steps before this one, so of two equal ids the second is
  // reported.
  if (earlier_ids.contains(*id)) return fail(fmt::format("{}.id '{}' must be unique.", p, *id));
  step.id = std::move(*id);
  PARSER_TRY(skill, optional_non_blank_string(member(object, "skill"), p + ".skill"));
  step.skill = std::move(*skill);
  PARSER_TRY(tool, optional_non_blank_string(member(object, "tool"), p + ".tool"));
  step.tool = std::move(*tool);
  PARSER_TRY(run, optional_graph_object(member(object, "run"), p + ".run"));
  // The readers above map null to absent, so this sum counts kinds that hold a real value. After
  // it, exactly one of skill, tool and run is set, which the rules below build on.
  if (int(step.skill.has_value()) + int(step.tool.has_value()) + int(*run != nullptr) != 1) {
    return fail(fmt::format("{} must declare exactly one of skill, tool, or run.", p));
  }
  if (*run) {
    const JsonValue* type = member(**run, "type");
    if (!type || !type->is_string()) return fail(fmt::format("{}.run.type is required.", p));
    // A cli-tool step's own sandbox confines its command: it is read as a
    // source's sandbox is, so a malformed one is refused here, not ignored.
    if (type->as_string() == "cli-tool") {
      // Only the outcome matters: the parsed sandbox is dropped, and step.run keeps the JSON as
      // written. The inner message is appended to the step's path so that the error is located
      // within the graph.
      if (auto sandbox = validate_sandbox_block(member(**run, "sandbox")); !sandbox) {
        return fail(fmt::format("{}.run.{}", p, sandbox.error().message()));
      }
    }
    step.run = **run;
  }
  if (step.tool) {
    ToolRefVerdict verdict = validate_tool_ref(*step.tool);
    if (!verdict.admitted) {
      return fail(fmt::format("{}.tool {} is not an admissible catalog tool ref: {}.", p, quote_text(*step.tool),
                              verdict.reason));
    }
  }
  PARSER_TRY(runner, optional_non_blank_string(member(object, "runner"), p + ".runner"));
  // Needs step.skill to be set already. A runner on a tool or run step is refused, while a null
  // runner counts as none.
  if (*runner && !step.skill) return fail(fmt::format("{}.runner is only valid for nested skill steps.", p));
  step.runner = std::move(*runner);

  // The entries are only stored as text at this point. They are resolved into context_edges
  // further down, so a problem in label, artifacts or inputs is reported before an unknown step
  // reference.
  PARSER_TRY(context, optional_graph_object(member(object, "context"), p + ".context"));
  if (*context) {
    for (const auto& [name, value] : **context) {
      if (!value.is_string()) return fail(fmt::format("{}.context.{} must be a string.", p, name));
      step.context.emplace(name, value.as_string());
    }
  }
  PARSER_TRY(context_skills, optional_string_list(member(object, "context_skills"), p + ".context_skills"));
  if (*context_skills) step.context_skills = std::move(**context_skills);
  // An empty list is allowed on a step of any kind. A non-empty one needs a skill, or a run whose
  // type is agent-task; a tool step has neither and is refused.
  if (!step.context_skills.empty() && !step.skill) {
    const JsonValue* type = step.run ? member(*step.run, "type") : nullptr;
    // as_string needs no type check here, because a run whose type is not a text was refused
    // above.
    if (!type || type->as_string() != "agent-task") {
      return fail(fmt::format("{}.context_skills is only valid for agent-task steps or nested agent skills.", p));
    }
  }
  PARSER_TRY(label, optional_non_blank_string(member(object, "label"), p + ".label"));
  step.label = std::move(*label);
  PARSER_TRY(instructions, optional_graph_string(member(object, "instructions"), p + ".instructions"));
  step.instructions = std::move(*instructions);
  PARSER_TRY(artifacts, optional_graph_object(member(object, "artifacts"), p + ".artifacts"));
  if (*artifacts) step.artifacts = **artifacts;
  PARSER_TRY(inputs, optional_graph_object(member(object, "inputs"), p + ".inputs"));
  if (*inputs) step.inputs = **inputs;

  // Turns each stored text into an edge, so context_edges follows the iteration order of
  // step.context and has one edge per entry.
  for (const auto& [name, value] : step.context) {
    PARSER_TRY(edge, parse_context_reference(p, earlier_ids, name, value));
    step.context_edges.push_back(std::move(*edge));
  }
  PARSER_TRY(scopes, optional_string_list(member(object, "scopes"), p + ".scopes"));
  if (*scopes) step.scopes = std::move(**scopes);
  PARSER_TRY(allowed_tools, optional_string_list(member(object, "allowed_tools"), p + ".allowed_tools"));
  if (*allowed_tools) {
    // All entries are checked before the list is moved into the step; a single bad entry refuses
    // the step.
    for (const std::string& entry : **allowed_tools) {
      ToolRefVerdict verdict = validate_tool_ref(entry);
      if (!verdict.admitted) {
        return fail(fmt::format("{}.allowed_tools entry {} is not an admissible agent tool ref: {}.", p,
                                quote_text(entry), verdict.reason));
      }
    }
    step.allowed_tools = std::move(**allowed_tools);
  }

  PARSER_TRY(retry, optional_graph_object(member(object, "retry"), p + ".retry"));
  if (*retry) {
    // An empty retry object still sets step.retry, with the values StepRetry starts with. This
    // differs from an absent or null retry, which leaves it unset.
    StepRetry policy;
    PARSER_TRY(attempts, optional_graph_number(member(**retry, "max_attempts"), p + ".retry.max_attempts"));
    if (*attempts) {
      PARSER_TRY(n, positive_integer(**attempts, p + ".retry.max_attempts"));
      policy.max_attempts = *n;
    }
    PARSER_TRY(backoff, optional_graph_number(member(**retry, "backoff_ms"), p + ".retry.backoff_ms"));
    if (*backoff) {
      // Zero is a valid backoff, whereas max_attempts above must be at least 1.
      PARSER_TRY(n, non_negative_integer(**backoff, p + ".retry.backoff_ms"));
      policy.backoff_ms = *n;
    }
    step.retry = policy;
  }
  PARSER_TRY(policy, optional_graph_object(member(object, "policy"), p + ".policy"));
  if (*policy) step.policy = **policy;
  PARSER_TRY(fanout_group, optional_graph_string(member(object, "fanout_group"), p + ".fanout_group"));
  step.fanout_group = std::move(*fanout_group);
  PARSER_TRY(when, read_step_condition(member(object, "when"), p + ".when"));
  step.when = std::move(*when);
  PARSER_TRY(mutation, optional_graph_bool(member(object, "mutation"), p + ".mutation"));
  // Absent and null both mean false; a value of another type has already returned an error.
  step.mutating = mutation->value_or(false);
  PARSER_TRY(idempotency_key, optional_non_blank_string(member(object, "idempotency_key"), p + ".idempotency_key"));
  step.idempotency_key = std::move(*idempotency_key);
  return step;
}

// Checks what a single step or group cannot show by itself. The first loop indexes membership, the
// second checks each group against its members, and the last checks context edges against the
// groups. Step ids must be unique, as validate_graph makes them, because group_of is keyed by id.
FieldResult<void> check_fanout_groups(const std::vector<GraphStep>& steps,
                                      const std::map<std::string, GraphFanoutGroup>& groups) {
  std::map<std::string, std::vector<size_t>> members;  // group id -> step positions
  // Positions are appended in ascending order, so front and back are a group's first and last
  // step. group_of points at texts inside steps, so steps must not change during this call.
  std::map<std::string, const std::string*> group_of;  // step id -> group id
  for (size_t i = 0; i < steps.size(); ++i) {
    const GraphStep& step = steps[i];
    // Membership depends on fanout_group alone; mode is not looked at here.
    if (!step.fanout_group) continue;
    if (!groups.contains(*step.fanout_group)) {
      return fail(fmt::format("steps.{}.fanout_group references unknown fanout group '{}'.", step.id,
                              *step.fanout_group));
    }
    members[*step.fanout_group].push_back(i);
    group_of[step.id] = &*step.fanout_group;
  }
  for (const auto& [id, group] : groups) {
    auto found = members.find(id);
    // A group without steps is refused, which also guarantees that positions has a front and a
    // back below.
    if (found == members.end()) return fail(fmt::format("fanout.groups.{} is not used by any graph step.", id));
    const std::vector<size_t>& positions = found->second;
    // Walks every step between the first and last member. With members at 2 and 4 and step 3 in
    // another group or in none, the comparison fails at 3.
    for (size_t i = positions.front(); i <= positions.back(); ++i) {
      if (steps[i].fanout_group != id) return fail(fmt::format("fanout group '{}' steps must be contiguous.", id));
    }
    // Applies under any strategy: a min_success of 3 with two members could not be reached. Equal
    // numbers pass.
    if (group.min_success && *group.min_success > positions.size()) {
      return fail(fmt::format("fanout.groups.{}.min_success cannot exceed the number of branches.", id));
    }
    // An id that no step has and the id of a step outside the group both give false, so they share
    // the error below.
    auto is_member = [&](const std::string& step_id) {
      auto it = group_of.find(step_id);
      return it != group_of.end() && *it->second == id;
    };
    for (const GraphThresholdGate& gate : declared_gates(group.threshold_gates)) {
      if (!is_member(gate.step)) {
        return fail(fmt::format("fanout.groups.{}.threshold_gates step '{}' is not in the fanout group.", id, gate.step));
      }
    }
    for (const GraphConflictGate& gate : declared_gates(group.conflict_gates)) {
      for (const std::string& step_id : gate.steps) {
        if (!is_member(step_id)) {
          return fail(fmt::format("fanout.groups.{}.conflict_gates step '{}' is not in the fanout group.", id, step_id));
        }
      }
    }
  }
  // A separate pass over steps, since context edges are stored per step and not per group. If a
  // and b are both in group g, b may not read "a.out"; a step outside g may, and b may read from
  // an earlier step that is not in g.
  for (const GraphStep& step : steps) {
    if (!step.fanout_group) continue;
    for (const ContextEdge& edge : step.context_edges) {
      auto it = group_of.find(edge.from_step);
      if (it != group_of.end() && *it->second == *step.fanout_group) {
        return fail(fmt::format("steps.{}.context.{} cannot depend on another branch in the same fanout group.",
                                step.id, edge.input));
      }
    }
  }
  return {};
}

// The entry point for a whole graph document. The shape of steps is checked early, but its entries
// are read after fanout and policy, so errors in those two are reported before errors inside a
// step. The result is returned only when every check has passed.
FieldResult<GraphDefinition> validate_graph(const JsonObject& document, std::optional<JsonObject> raw) {
  // Refused by key presence, even when the value is null.
  for (const char* key : {"sync", "schedule", "schedules"}) {
    if (document.contains(key)) return fail(fmt::format("{} is not supported by the local sequential graph runner.", key));
  }
  GraphDefinition graph;
  PARSER_TRY(name, required_graph_string(member(document, "name"), "name"));
  graph.name = std::move(*name);
  PARSER_TRY(owner, optional_graph_string(member(document, "owner"), "owner"));
  graph.owner = std::move(*owner);

  const JsonValue* steps = member(document, "steps");
  // A missing, null or wrongly typed steps member gets the same message here, because steps is
  // required.
  if (!steps || !steps->is_array()) return fail("steps must be an array.");
  if (steps->as_array().empty()) return fail("steps must contain at least one step.");

  PARSER_TRY(fanout, optional_graph_object(member(document, "fanout"), "fanout"));
  if (*fanout) {
    const JsonValue* groups = member(**fanout, "groups");
    // Once fanout is given, groups must be an object. An empty one passes and simply defines no
    // groups.
    if (!groups || !groups->is_object()) return fail("fanout.groups must be an object.");
    for (const auto& [id, value] : groups->as_object()) {
      PARSER_TRY(group, read_fanout_group(id, value));
      graph.fanout_groups.emplace(id, std::move(*group));
    }
  }

  PARSER_TRY(policy, optional_graph_object(member(document, "policy"), "policy"));
  if (*policy) {
    for (const auto& [key, value] : **policy) {
      // The policy object rejects unknown keys, so a misspelt "guard" is an error instead of a
      // rule that is silently skipped.
      if (key != "guards") return fail(fmt::format("policy has unknown field '{}'; only 'guards' is supported.", key));
    }
    PARSER_TRY(guards, read_entry_array(member(**policy, "guards"), "policy.guards"));
    if (*guards) {
      std::vector<GraphGuard> list;
      for (size_t i = 0; i < (*guards)->size(); ++i) {
        PARSER_TRY(guard, read_graph_guard((**guards)[i], fmt::format("policy.guards.{}", i)));
        list.push_back(std::move(*guard));
      }
      // Set only when guards were declared; an absent or null member leaves graph.guards as it
      // started.
      graph.guards = std::move(list);
    }
  }

  std::set<std::string> ids;
  const base::JsonArray& entries = steps->as_array();
  graph.steps.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    std::string path = fmt::format("steps.{}", i);
    if (!entries[i].is_object()) return fail(fmt::format("{} must be an object.", path));
    // ids holds only the steps already read. The current step's id is added afterwards, so a step
    // that refers to itself is refused like one that refers to a later step.
    PARSER_TRY(step, validate_graph_step(entries[i].as_object(), path, ids));
    // The id is copied before the step is moved into the list on the next line; the other way
    // round it would be read from a moved-from object.
    ids.insert(step->id);
    graph.steps.push_back(std::move(*step));
  }
  // Runs after the last push_back, because it records positions in the list and pointers to texts
  // inside it.
  PARSER_TRY(checked, check_fanout_groups(graph.steps, graph.fanout_groups));
  // A raw form handed in by the caller is kept in place of document; without one, a copy of
  // document is stored.
  graph.raw = raw ? std::move(*raw) : document;
  return graph;
}

}  // namespace zelk::parser
