/*
 * Takes one step through pending, admitted, running and then succeeded or failed, and writes its
 * state as JSON; an event that does not fit the current status leaves the state as it was.
 */
#include "zelk/kernel/single_step.h"

#include <utility>

namespace zelk::kernel {

namespace {
// Indexed by the numeric value of SingleStepStatus, so the order here must follow that enum.
constexpr std::string_view kStatusNames[] = {"pending", "admitted", "running", "succeeded", "failed"};
}  // namespace

std::span<const std::string_view> json_enum_names(SingleStepStatus) { return kStatusNames; }

std::string_view single_step_status_name(SingleStepStatus status) { return kStatusNames[static_cast<size_t>(status)]; }

SingleStepState create_single_step_state(std::string step_id) {
  SingleStepState state;
  state.step_id = std::move(step_id);
  return state;
}

// Works on its own copy and returns it, so the caller must keep the result. A start event on a
// pending step, for example, returns the state still pending and without a new started_at.
SingleStepState transition_single_step(SingleStepState state, const SingleStepEvent& event) {
  if (std::holds_alternative<SingleStepAdmit>(event)) {
    if (state.status == SingleStepStatus::kPending) state.status = SingleStepStatus::kAdmitted;
  } else if (const auto* start = std::get_if<SingleStepStart>(&event)) {
    if (state.status == SingleStepStatus::kAdmitted) {
      state.status = SingleStepStatus::kRunning;
      state.started_at = start->at;
    }
  } else if (const auto* succeed = std::get_if<SingleStepSucceed>(&event)) {
    const StepAdmissionWitness& witness = succeed->admission_witness;
    // The witness must name this step and carry a receipt id; otherwise the step stays running and
    // can still succeed or fail later.
    if (state.status == SingleStepStatus::kRunning && witness.step_id == state.step_id &&
        !witness.receipt_id.empty()) {
      state.status = SingleStepStatus::kSucceeded;
      state.completed_at = succeed->at;
    }
  } else if (const auto* fail = std::get_if<SingleStepFail>(&event)) {
    if (state.status == SingleStepStatus::kRunning) {
      state.status = SingleStepStatus::kFailed;
      state.completed_at = fail->at;
      state.error = fail->error;
    }
  }
  return state;
}

base::JsonValue write_single_step_state(const SingleStepState& state) {
  base::JsonObject doc;
  doc.emplace("stepId", state.step_id);
  doc.emplace("status", std::string(single_step_status_name(state.status)));
  // Absent members are left out, not written as null.
  if (state.started_at) doc.emplace("startedAt", *state.started_at);
  if (state.completed_at) doc.emplace("completedAt", *state.completed_at);
  if (state.error) doc.emplace("error", *state.error);
  return doc;
}

}  // namespace zelk::kernel
