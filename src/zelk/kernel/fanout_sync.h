// The sync decision of a fanout group: from the group's policy and one result
// per branch, whether the graph proceeds past the group or stops (halt, pause,
// escalate), which rule decided and why.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/sequential_graph.h"

namespace zelk::kernel {

enum class FanoutSyncStrategy { kAll, kAny, kQuorum };
enum class FanoutBranchFailurePolicy { kHalt, kContinue };
enum class FanoutGateAction { kPause, kEscalate };
enum class FanoutSyncAction { kProceed, kHalt, kPause, kEscalate };

std::span<const std::string_view> json_enum_names(FanoutSyncStrategy);
std::span<const std::string_view> json_enum_names(FanoutBranchFailurePolicy);
std::span<const std::string_view> json_enum_names(FanoutGateAction);
std::span<const std::string_view> json_enum_names(FanoutSyncAction);

// "all", "any", "quorum".
std::string_view fanout_strategy_name(FanoutSyncStrategy strategy);
// "halt", "continue".
std::string_view fanout_branch_failure_name(FanoutBranchFailurePolicy policy);
// "pause", "escalate".
std::string_view fanout_gate_action_name(FanoutGateAction action);
// "proceed", "halt", "pause", "escalate".
std::string_view fanout_sync_action_name(FanoutSyncAction action);

struct FanoutThresholdGate {
  std::string step;
  std::string field;
  base::JsonNumber above;
  FanoutGateAction action = FanoutGateAction::kPause;
};

struct FanoutConflictGate {
  std::string field;
  std::vector<std::string> steps;
  FanoutGateAction action = FanoutGateAction::kPause;
};

struct FanoutGroupPolicy {
  std::string group_id;
  FanoutSyncStrategy strategy = FanoutSyncStrategy::kAll;
  std::optional<uint32_t> min_success;
  FanoutBranchFailurePolicy on_branch_failure = FanoutBranchFailurePolicy::kHalt;
  std::optional<std::vector<FanoutThresholdGate>> threshold_gates;
  std::optional<std::vector<FanoutConflictGate>> conflict_gates;
};

struct FanoutBranchResult {
  std::string step_id;
  SequentialGraphStepStatus status = SequentialGraphStepStatus::kPending;
  std::optional<StepOutputs> outputs;
};

struct FanoutThresholdGateFired {
  std::optional<std::string> step_id;
  std::string field;
  std::optional<base::JsonValue> value;
  std::optional<base::JsonNumber> compared_to;
  FanoutGateAction action = FanoutGateAction::kPause;
};

struct FanoutConflictGateFired {
  std::string field;
  std::optional<base::JsonObject> values;
  FanoutGateAction action = FanoutGateAction::kPause;
};

using FanoutSyncGate = std::variant<FanoutThresholdGateFired, FanoutConflictGateFired>;

struct FanoutSyncDecision {
  std::string group_id;
  FanoutSyncAction decision = FanoutSyncAction::kProceed;
  FanoutSyncStrategy strategy = FanoutSyncStrategy::kAll;
  std::string rule_fired;
  std::string reason;
  uint64_t branch_count = 0;
  uint64_t success_count = 0;
  uint64_t failure_count = 0;
  uint64_t required_successes = 0;
  std::optional<FanoutSyncGate> gate;
};

// Settled gate decision keys; a fired pause or escalate gate whose key is
// listed is passed over.
using ResolvedGateKeys = std::set<std::string>;

// Decides the group: branch failure, then threshold gates, conflict gates and
// the minimum number of successes, the first rule that decides wins. Never fails.
FanoutSyncDecision evaluate_fanout_sync(const FanoutGroupPolicy& policy, const std::vector<FanoutBranchResult>& results,
                                        const ResolvedGateKeys* resolved_gate_keys);

// "<group id>:<rule fired>", nothing escaped.
std::string fanout_sync_decision_key(std::string_view group_id, std::string_view rule_fired);

// The value a dotted path names inside `outputs`, or nothing.
const base::JsonValue* lookup_output_path(const std::optional<StepOutputs>& outputs, std::string_view path);

// The decision document with camelCase members; the gate only when one fired.
base::JsonValue write_fanout_sync_decision(const FanoutSyncDecision& decision);

}  // namespace zelk::kernel
