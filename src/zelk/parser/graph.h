// Graph documents: steps run in order by the local sequential graph runner,
// runs of consecutive steps grouped into fanout groups with gates, graph-level
// guards and context wiring between steps. validate_graph turns a loaded
// document into a GraphDefinition or the first FieldError it meets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/fanout_sync.h"
#include "zelk/parser/errors.h"

namespace zelk::parser {

// A fanout group is the sync policy the kernel decides the group by, read from
// the document: the reader fills every member the kernel asks for (the
// on_branch_failure default follows the strategy), so a run hands the groups
// to the kernel as they are. A threshold gate's bound is always a float, and a
// gate list left out of the document is absent, never empty. The records
// below stay the parser's own: the kernel sees only the planner's view of a
// step (id, context, attempts, group), not the validated step with its
// backoff, conditions and guards.
using GraphThresholdGate = kernel::FanoutThresholdGate;
using GraphConflictGate = kernel::FanoutConflictGate;
using GraphFanoutGroup = kernel::FanoutGroupPolicy;

// A group's list of gates, empty when the document declared none.
template <class Gate>
std::span<const Gate> declared_gates(const std::optional<std::vector<Gate>>& gates) {
  return gates ? std::span<const Gate>(*gates) : std::span<const Gate>();
}

// A graph-level guard: `step` runs only when the output named by `field`
// ("<step>.<output>") equals / does not equal the literal. Exactly one of the
// two comparisons is set; a set comparison may hold JSON null.
struct GraphGuard {
  std::string step;
  std::string field;
  std::optional<base::JsonValue> equals;
  std::optional<base::JsonValue> not_equals;
};

// A step's own `when` condition; the step is skipped when it does not hold.
struct StepCondition {
  std::string field;
  std::optional<base::JsonValue> equals;
  std::optional<base::JsonValue> not_equals;
};

// One context entry: the value of `output` of the earlier step `from_step` reaches the step as `input`.
struct ContextEdge {
  std::string input;
  std::string from_step;
  std::string output;
};

struct StepRetry {
  uint64_t max_attempts = 1;
  std::optional<uint64_t> backoff_ms;
};

// One validated step. Exactly one of `skill`, `tool` and `run` is set.
struct GraphStep {
  std::string id;
  std::optional<std::string> label;
  std::optional<std::string> skill;
  std::optional<std::string> tool;
  std::optional<base::JsonObject> run;  // holds a string member "type"
  std::optional<std::string> instructions;
  std::optional<base::JsonObject> artifacts;
  std::optional<std::string> runner;  // only on skill steps
  base::JsonObject inputs;
  std::map<std::string, std::string> context;
  std::vector<ContextEdge> context_edges;  // one per context entry, in key order
  std::vector<std::string> context_skills;
  std::vector<std::string> scopes;
  std::optional<std::vector<std::string>> allowed_tools;
  std::optional<StepRetry> retry;
  std::optional<base::JsonObject> policy;
  std::optional<std::string> fanout_group;
  std::optional<StepCondition> when;
  bool mutating = false;  // read from the member `mutation`
  std::optional<std::string> idempotency_key;
};

struct GraphDefinition {
  std::string name;
  std::optional<std::string> owner;
  std::vector<GraphStep> steps;                            // at least one
  std::map<std::string, GraphFanoutGroup> fanout_groups;   // by group id
  std::optional<std::vector<GraphGuard>> guards;           // at least one when present
  base::JsonObject raw;                                    // the document as handed in
};

// Validates a graph document. `raw`, when given, is stored as the raw document
// instead of `document`. Returns the first violation in the fixed member order.
FieldResult<GraphDefinition> validate_graph(const base::JsonObject& document,
                                            std::optional<base::JsonObject> raw = std::nullopt);

// Validates one step object at `path` ("steps.<i>") against the ids of the steps before it.
FieldResult<GraphStep> validate_graph_step(const base::JsonObject& step, const std::string& path,
                                           const std::set<std::string>& earlier_ids);

// Gate and guard readers, exposed for their own tests; `path` names the entry.
FieldResult<GraphThresholdGate> read_threshold_gate(const base::JsonValue& value, const std::string& path);
FieldResult<GraphConflictGate> read_conflict_gate(const base::JsonValue& value, const std::string& path);
FieldResult<GraphGuard> read_graph_guard(const base::JsonValue& value, const std::string& path);
// Nothing for a missing or null `when`.
FieldResult<std::optional<StepCondition>> read_step_condition(const base::JsonValue* value, const std::string& path);
// Parses "<step-id>.<output-field>" of the context entry `key` of the step at `step_path`.
FieldResult<ContextEdge> parse_context_reference(const std::string& step_path,
                                                 const std::set<std::string>& earlier_ids,
                                                 const std::string& key, const std::string& value);

// The cross-checks between steps and groups, run once every step has been accepted.
FieldResult<void> check_fanout_groups(const std::vector<GraphStep>& steps,
                                      const std::map<std::string, GraphFanoutGroup>& groups);

}  // namespace zelk::parser
