// Evaluation of a decoded kernel input: the twelve policy operations and the
// seven state-machine operations, each answering one JSON value.
#pragma once

#include <expected>
#include <string>

#include "zelk/base/json_value.h"
#include "zelk/kernel/kernel_input.h"

namespace zelk::kernel {

// Raised only when an answer cannot be rendered as JSON; `code` is one of
// "invalid_document", "invalid_input", "serialize_output".
struct KernelEvalError {
  std::string code;
  std::string message;
};

using KernelEvalResult = std::expected<base::JsonValue, KernelEvalError>;

// True for the twelve policy kinds.
bool is_policy_input(const KernelInput& input);

// Evaluates a policy kind. Handing it a state-machine kind is a programming
// error and stops the program.
KernelEvalResult dispatch_policy_input(const KernelInput& input);

// Evaluates a state-machine kind. Handing it a policy kind is a programming
// error and stops the program.
KernelEvalResult dispatch_state_machine_input(const KernelInput& input);

}  // namespace zelk::kernel
