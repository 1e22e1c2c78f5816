// Admission rules for running a skill locally and for a graph step's retry
// and scopes. Each answers a decision; none fails.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/connected_auth.h"
#include "zelk/kernel/policy_decision.h"
#include "zelk/kernel/sandbox.h"

namespace zelk::kernel {

struct LocalAdmissionSource {
  std::string type;
  std::optional<std::string> command;
  std::optional<std::vector<std::string>> args;
  std::optional<int64_t> timeout_seconds;
  std::optional<SandboxDeclaration> sandbox;
};

struct LocalAdmissionSkill {
  std::string name;
  LocalAdmissionSource source;
  std::optional<base::JsonValue> auth;
  std::optional<base::JsonValue> runtime;
};

struct LocalExecutionPolicy {
  std::optional<bool> strict_cli_tool_inline_code;
};

// Every member unset takes the rule's default.
struct LocalAdmissionOptions {
  std::optional<std::vector<std::string>> allowed_source_types;
  std::optional<int64_t> max_timeout_seconds;
  std::optional<std::vector<LocalAdmissionGrant>> connected_grants;
  std::optional<std::string> connected_auth_checked_at;
  std::optional<bool> skip_connected_auth;
  std::optional<bool> approved_sandbox_escalation;
  std::optional<bool> skip_sandbox_escalation;
  std::optional<LocalExecutionPolicy> execution_policy;
};

// May the skill's source run locally: source type, time-out, the sandbox and
// inline code of program-running sources, and a connected-auth grant.
PolicyDecision admit_local_skill(const LocalAdmissionSkill& skill, const LocalAdmissionOptions& options);

// The retry a step declares: attempts in all, zero and negative counts as given.
struct AdmissionRetryPolicy {
  int64_t max_attempts = 0;
};

struct RetryAdmissionRequest {
  std::string step_id;
  std::optional<AdmissionRetryPolicy> retry;
  std::optional<bool> mutating;
  std::optional<std::string> idempotency_key;
};

// A mutating step may be retried only under a non-empty idempotency key.
PolicyDecision admit_retry_policy(const RetryAdmissionRequest& request);

struct GraphScopeGrant {
  std::optional<std::string> grant_id;
  std::vector<std::string> scopes;
};

struct GraphScopeAdmissionRequest {
  std::string step_id;
  std::vector<std::string> requested_scopes;
  GraphScopeGrant grant;
};

// The graph-step scope decision document: status, reasons, stepId, the two
// scope sets and grantId when the grant has one. A bare "*" grants everything.
base::JsonValue admit_graph_step_scopes(const GraphScopeAdmissionRequest& request);

}  // namespace zelk::kernel
