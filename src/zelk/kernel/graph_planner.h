// Sequential graph planning: from the step definitions and the current step
// states, what happens next (run a step, run a fanout group as one batch, wait,
// stop, or complete). The graph runner asks before every step and carries the
// answer out itself; the planner records nothing.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/fanout_sync.h"
#include "zelk/kernel/sequential_graph.h"

namespace zelk::kernel {

struct StepDependency {
  bool resolved = false;
  size_t position = 0;  // meaningful when resolved
  std::string name;
};

// Built once per list of definitions: the position of each id (the last of
// equal ids wins) and each definition's resolved context entries.
struct StepIndex {
  std::map<std::string, size_t> positions;
  std::vector<std::vector<StepDependency>> dependencies;
};

namespace graph_action {
struct RunStep {
  std::string step_id;
  uint32_t attempt = 0;
  std::vector<std::string> context_from;
};
struct RunFanout {
  std::string group_id;
  std::vector<std::string> step_ids;
  std::map<std::string, uint32_t> attempts;
  std::map<std::string, std::vector<std::string>> context_from;
};
struct Complete {};
// A stopping answer: failed, blocked, paused or escalated.
struct Stop {
  std::string step_id;
  std::string reason;
  std::optional<FanoutSyncDecision> sync_decision;  // always present for paused and escalated
};
struct Failed : Stop {};
struct Blocked : Stop {};
struct Paused : Stop {};
struct Escalated : Stop {};
}  // namespace graph_action

using SequentialGraphAction =
    std::variant<graph_action::RunStep, graph_action::RunFanout, graph_action::Complete, graph_action::Failed,
                 graph_action::Blocked, graph_action::Paused, graph_action::Escalated>;

using FanoutPolicies = std::map<std::string, FanoutGroupPolicy>;

StepIndex index_steps_by_id(const std::vector<SequentialGraphStepDefinition>& definitions);

// The step state of the definition at `position` with id `step_id`: the state
// at the same position when its id matches, else the state at the indexed position.
const SequentialGraphStepState* lookup_step_state(const std::vector<SequentialGraphStepState>& states,
                                                  const StepIndex& index, size_t position,
                                                  const std::string& step_id);

// The first context entry of the definition whose source has not succeeded.
std::optional<std::string> first_unmet_dependency(const std::vector<SequentialGraphStepState>& states,
                                                  const StepIndex& index, size_t position,
                                                  const SequentialGraphStepDefinition& definition);

// The next action. The graph runner passes no resolved gate keys (nullptr).
SequentialGraphAction plan_sequential_graph_transition(const std::vector<SequentialGraphStepState>& states,
                                                       const std::vector<SequentialGraphStepDefinition>& definitions,
                                                       const StepIndex& index, const FanoutPolicies& fanout_policies,
                                                       const ResolvedGateKeys* resolved_gate_keys);

// The action document, tagged by "type".
base::JsonValue write_sequential_graph_action(const SequentialGraphAction& action);

}  // namespace zelk::kernel
