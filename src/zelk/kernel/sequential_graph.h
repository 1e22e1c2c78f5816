// The sequential graph state machine: one state per graph run, one step state
// per step definition, and the events that move them. The graph runner keeps
// a SequentialGraphState per run and applies events to it in place.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/step_witness.h"

namespace zelk::kernel {

enum class SequentialGraphStatus { kPending, kRunning, kSucceeded, kFailed, kPaused, kEscalated };
enum class SequentialGraphStepStatus { kPending, kRunning, kSucceeded, kFailed, kSkipped };

std::span<const std::string_view> json_enum_names(SequentialGraphStatus);
std::span<const std::string_view> json_enum_names(SequentialGraphStepStatus);

// "pending", "running", "succeeded", "failed", "paused", "escalated".
std::string_view graph_status_name(SequentialGraphStatus status);
// "pending", "running", "succeeded", "failed", "skipped".
std::string_view graph_step_status_name(SequentialGraphStepStatus status);
// Exact, case-sensitive lookups of the names above.
std::optional<SequentialGraphStatus> parse_graph_status(std::string_view name);
std::optional<SequentialGraphStepStatus> parse_graph_step_status(std::string_view name);

// Outputs of a step run, ordered by key.
using StepOutputs = base::JsonObject;

struct SequentialGraphStepState {
  std::string step_id;
  SequentialGraphStepStatus status = SequentialGraphStepStatus::kPending;
  uint32_t attempts = 0;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> receipt_id;
  std::optional<StepOutputs> outputs;
  std::optional<std::string> error;
};

struct SequentialGraphState {
  std::string graph_id;
  SequentialGraphStatus status = SequentialGraphStatus::kPending;
  std::vector<SequentialGraphStepState> steps;
};

// The graph's own retry policy: attempts in all, the first run included.
struct GraphRetryPolicy {
  uint32_t max_attempts = 0;
};

struct SequentialGraphStepDefinition {
  std::string id;
  std::optional<std::vector<std::string>> context_from;
  std::optional<GraphRetryPolicy> retry;
  std::optional<std::string> fanout_group;
};

namespace graph_event {
struct StartStep {
  std::string step_id;
  std::string at;
};
struct StepSucceeded {
  std::string step_id;
  std::string at;
  std::string receipt_id;
  StepAdmissionWitness admission_witness;
  std::optional<StepOutputs> outputs;
};
struct StepFailed {
  std::string step_id;
  std::string at;
  std::string error;
};
struct StepSkipped {
  std::string step_id;
  std::string at;
};
struct Complete {};
struct PauseGraph {
  std::string reason;
};
struct EscalateGraph {
  std::string reason;
};
struct FailGraph {
  std::string error;
};
}  // namespace graph_event

using SequentialGraphEvent =
    std::variant<graph_event::StartStep, graph_event::StepSucceeded, graph_event::StepFailed, graph_event::StepSkipped,
                 graph_event::Complete, graph_event::PauseGraph, graph_event::EscalateGraph, graph_event::FailGraph>;

// A pending graph with one pending step state (0 attempts) per definition, in order.
SequentialGraphState create_sequential_graph_state(std::string graph_id,
                                                   const std::vector<SequentialGraphStepDefinition>& steps);

// Applies `event` to `state` in place; an event that does not apply changes
// nothing. Step events reach the first step state with the event's step id.
// Attempts saturate at the largest 32-bit count instead of wrapping.
void transition_sequential_graph(SequentialGraphState& state, const SequentialGraphEvent& event);

// The state documents: optional members left out when absent.
base::JsonValue write_sequential_graph_step_state(const SequentialGraphStepState& step);
base::JsonValue write_sequential_graph_state(const SequentialGraphState& state);

}  // namespace zelk::kernel
