/*
 * Moves a graph run and its steps through their statuses and writes both out as JSON. An event
 * enters through transition_sequential_graph, std::visit picks the matching overload in Apply, and
 * that overload edits the caller's state directly. Step results and the graph's own status are
 * separate, so finishing the last step does not complete the graph until a Complete event arrives.
 */
#include "zelk/kernel/sequential_graph.h"

#include <array>
#include <limits>
#include <utility>

namespace zelk::kernel {

namespace {

// Each position is an enum value, used for naming and for parsing, so a new status must go at the
// same place here and in the enum.
constexpr std::array<std::string_view, 6> kGraphStatusNames = {"pending", "running", "succeeded",
                                                                "failed",  "paused",  "escalated"};
constexpr std::array<std::string_view, 5> kStepStatusNames = {"pending", "running", "succeeded", "failed", "skipped"};

// The pointer leads into state.steps and is valid only while that vector is not resized; an
// unknown id gives nullptr.
SequentialGraphStepState* find_step(SequentialGraphState& state, const std::string& step_id) {
  for (SequentialGraphStepState& step : state.steps) {
    if (step.step_id == step_id) return &step;
  }
  return nullptr;
}

bool is_finished(SequentialGraphStepStatus status) {
  return status == SequentialGraphStepStatus::kSucceeded || status == SequentialGraphStepStatus::kFailed ||
         status == SequentialGraphStepStatus::kSkipped;
}

using Status = SequentialGraphStepStatus;

// Holds a reference, so the const operators can still change the graph. Each alternative of
// SequentialGraphEvent needs an overload here, or std::visit does not compile.
struct Apply {
  SequentialGraphState& state;

  void operator()(const graph_event::StartStep& e) const {
    // Failed and skipped steps may start again; a running one may not, so a repeated start is not
    // counted as another attempt. Start, fail, start takes attempts from 0 to 1 to 2.
    if (SequentialGraphStepState* step = find_step(state, e.step_id);
        step != nullptr && (step->status == Status::kPending || step->status == Status::kFailed ||
                            step->status == Status::kSkipped)) {
      step->status = Status::kRunning;
      if (step->attempts < std::numeric_limits<uint32_t>::max()) ++step->attempts;
      step->started_at = e.at;
      // The end time, outputs and error of an earlier attempt are cleared so that a running step
      // does not show them.
      step->completed_at.reset();
      step->outputs.reset();
      step->error.reset();
    }
    state.status = SequentialGraphStatus::kRunning;
  }

  void operator()(const graph_event::StepSucceeded& e) const {
    SequentialGraphStepState* step = find_step(state, e.step_id);
    const StepAdmissionWitness& witness = e.admission_witness;
    // Success needs a witness that names this step and carries the same receipt id as the event.
    // The empty checks matter because two empty ids would compare equal. On a mismatch the step
    // keeps its status.
    if (step == nullptr || step->status != Status::kRunning || witness.step_id.empty() ||
        witness.step_id != step->step_id || witness.receipt_id.empty() || witness.receipt_id != e.receipt_id) {
      return;
    }
    step->status = Status::kSucceeded;
    step->completed_at = e.at;
    step->receipt_id = e.receipt_id;
    step->outputs = e.outputs;
    step->error.reset();
  }

  void operator()(const graph_event::StepFailed& e) const {
    SequentialGraphStepState* step = find_step(state, e.step_id);
    // Only a running step can fail, so a late failure cannot overwrite a success.
    if (step == nullptr || step->status != Status::kRunning) return;
    step->status = Status::kFailed;
    step->completed_at = e.at;
    step->outputs.reset();
    step->error = e.error;
  }

  void operator()(const graph_event::StepSkipped& e) const {
    SequentialGraphStepState* step = find_step(state, e.step_id);
    // Skipping is limited to pending steps, which protects the record of one that has already
    // started.
    if (step == nullptr || step->status != Status::kPending) return;
    step->status = Status::kSkipped;
    step->completed_at = e.at;
    step->outputs.reset();
    step->error.reset();
  }

  void operator()(const graph_event::Complete&) const {
    // Failed and skipped steps count as finished too, so only a pending or running step blocks
    // completion; a graph without steps completes at once.
    for (const SequentialGraphStepState& step : state.steps) {
      if (!is_finished(step.status)) return;
    }
    state.status = SequentialGraphStatus::kSucceeded;
  }

  // These three set the graph status whatever it was before, leave the steps alone and do not
  // store the event's text.
  void operator()(const graph_event::PauseGraph&) const { state.status = SequentialGraphStatus::kPaused; }
  void operator()(const graph_event::EscalateGraph&) const { state.status = SequentialGraphStatus::kEscalated; }
  void operator()(const graph_event::FailGraph&) const { state.status = SequentialGraphStatus::kFailed; }
};

}  // namespace

std::span<const std::string_view> json_enum_names(SequentialGraphStatus) { return kGraphStatusNames; }
std::span<const std::string_view> json_enum_names(SequentialGraphStepStatus) { return kStepStatusNames; }

std::string_view graph_status_name(SequentialGraphStatus status) {
  return kGraphStatusNames[static_cast<size_t>(status)];
}

std::string_view graph_step_status_name(SequentialGraphStepStatus status) {
  return kStepStatusNames[static_cast<size_t>(status)];
}

std::optional<SequentialGraphStatus> parse_graph_status(std::string_view name) {
  for (size_t i = 0; i < kGraphStatusNames.size(); ++i) {
    if (kGraphStatusNames[i] == name) return static_cast<SequentialGraphStatus>(i);
  }
  return std::nullopt;
}

std::optional<SequentialGraphStepStatus> parse_graph_step_status(std::string_view name) {
  for (size_t i = 0; i < kStepStatusNames.size(); ++i) {
    if (kStepStatusNames[i] == name) return static_cast<SequentialGraphStepStatus>(i);
  }
  return std::nullopt;
}

SequentialGraphState create_sequential_graph_state(std::string graph_id,
                                                   const std::vector<SequentialGraphStepDefinition>& steps) {
  SequentialGraphState state;
  state.graph_id = std::move(graph_id);
  state.steps.reserve(steps.size());
  // Only the id is copied from a definition. The retry policy is not part of the state, so
  // attempts are counted here but not limited.
  for (const SequentialGraphStepDefinition& definition : steps) {
    SequentialGraphStepState step;
    step.step_id = definition.id;
    state.steps.push_back(std::move(step));
  }
  return state;
}

void transition_sequential_graph(SequentialGraphState& state, const SequentialGraphEvent& event) {
  std::visit(Apply{state}, event);
}

base::JsonValue write_sequential_graph_step_state(const SequentialGraphStepState& step) {
  base::JsonObject doc;
  doc.emplace("stepId", step.step_id);
  doc.emplace("status", std::string(graph_step_status_name(step.status)));
  doc.emplace("attempts", static_cast<uint64_t>(step.attempts));
  if (step.started_at) doc.emplace("startedAt", *step.started_at);
  if (step.completed_at) doc.emplace("completedAt", *step.completed_at);
  if (step.receipt_id) doc.emplace("receiptId", *step.receipt_id);
  if (step.outputs) doc.emplace("outputs", *step.outputs);
  if (step.error) doc.emplace("error", *step.error);
  return doc;
}

base::JsonValue write_sequential_graph_state(const SequentialGraphState& state) {
  base::JsonArray steps;
  steps.reserve(state.steps.size());
  for (const SequentialGraphStepState& step : state.steps) steps.push_back(write_sequential_graph_step_state(step));
  base::JsonObject doc;
  doc.emplace("graphId", state.graph_id);
  doc.emplace("status", std::string(graph_status_name(state.status)));
  doc.emplace("steps", std::move(steps));
  return doc;
}

}  // namespace zelk::kernel
