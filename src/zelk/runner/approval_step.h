// Approval steps: a gate (id, reason, type, the other inputs as summary) put
// to the run's resolution host. Approvals fail closed: an unanswered gate
// stops the graph until someone answers it, a denied gate blocks it, and
// only an approved gate lets the step complete with its approval record.
#pragma once

#include <expected>
#include <string>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {

enum class ApprovalDecision { kApproved, kDenied, kPending };

struct ApprovalOutcome {
  ApprovalDecision decision = ApprovalDecision::kPending;
  ResolutionActor actor = ResolutionActor::kHuman;  // meaningless while pending
  std::string idempotency_key;
};

// The gate of the step's bound inputs "gate_id", "reason", "gate_type"; every
// other input goes into its summary.
std::expected<ApprovalGate, adapters::RuntimeError> approval_gate_request(const std::string& step_id,
                                                                          const base::JsonObject& inputs);

// The canonical gate text: compact, members id, reason, type, summary.
base::WriteResult<std::string> serialize_approval_gate(const ApprovalGate& gate);

// Records "approval {} requested", asks the host, checks a boolean answer and
// records "approval {} approved|denied". Every failure is the step's
// InvalidRunStep carrying the failure's text.
std::expected<ApprovalOutcome, adapters::RuntimeError> run_approval_step(const std::string& step_id,
                                                                         ResolutionHost& host,
                                                                         const std::string& request_id,
                                                                         const ApprovalGate& gate);

// {wrap_as or "approval": {"data": {...}, "packet": ...}}.
std::expected<base::JsonObject, adapters::RuntimeError> approval_step_outputs(const parser::GraphStep& step,
                                                                              const std::string& gate_id,
                                                                              const ApprovalOutcome& outcome);

StepResult handle_approval_step(StepHandlerContext& context);

}  // namespace zelk::runner
