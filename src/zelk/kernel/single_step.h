// The single-step state machine: pending, admitted, running, then succeeded
// or failed. An event that does not fit leaves the state unchanged.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/base/json_value.h"
#include "zelk/kernel/step_witness.h"

namespace zelk::kernel {

enum class SingleStepStatus { kPending, kAdmitted, kRunning, kSucceeded, kFailed };
std::span<const std::string_view> json_enum_names(SingleStepStatus);

// "pending", "admitted", "running", "succeeded", "failed".
std::string_view single_step_status_name(SingleStepStatus status);

struct SingleStepState {
  std::string step_id;
  SingleStepStatus status = SingleStepStatus::kPending;
  std::optional<std::string> started_at;
  std::optional<std::string> completed_at;
  std::optional<std::string> error;
};

struct SingleStepAdmit {};
struct SingleStepStart {
  std::string at;
};
struct SingleStepSucceed {
  std::string at;
  StepAdmissionWitness admission_witness;
};
struct SingleStepFail {
  std::string at;
  std::string error;
};
using SingleStepEvent = std::variant<SingleStepAdmit, SingleStepStart, SingleStepSucceed, SingleStepFail>;

// A pending state for `step_id`.
SingleStepState create_single_step_state(std::string step_id);

// The state after `event`; the given state unchanged when the event does not apply.
SingleStepState transition_single_step(SingleStepState state, const SingleStepEvent& event);

// The state document: members left out when absent.
base::JsonValue write_single_step_state(const SingleStepState& state);

}  // namespace zelk::kernel
