/*
 * Decides whether a skill may run locally, whether a step may retry and whether a graph step stays
 * within its granted scopes. The local rule runs its checks in turn and gathers reasons in one
 * list, and an empty list at the end means admission. The retry rule instead returns at the first
 * case that settles it, and the scope rule turns its decision into a JSON document. The functions
 * keep no state between calls, so their order does not matter.
 */
#include "zelk/kernel/admission.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zelk/kernel/env_names.h"

namespace zelk::kernel {

namespace {

constexpr std::array<std::string_view, 8> kDefaultSourceTypes = {"agent", "agent-task", "approval", "cli-tool",
                                                                 "mcp",   "a2a",        "catalog",  "graph"};
constexpr int64_t kDefaultMaxTimeoutSeconds = 300;

// A list given in the options replaces the defaults instead of extending them, so an empty list
// admits no type at all.
bool source_type_allowed(const std::string& type, const std::optional<std::vector<std::string>>& allowed) {
  if (allowed) return std::find(allowed->begin(), allowed->end(), type) != allowed->end();
  return std::find(kDefaultSourceTypes.begin(), kDefaultSourceTypes.end(), type) != kDefaultSourceTypes.end();
}

}  // namespace

PolicyDecision admit_local_skill(const LocalAdmissionSkill& skill, const LocalAdmissionOptions& options) {
  const LocalAdmissionSource& source = skill.source;
  std::vector<std::string> reasons;
  if (!source_type_allowed(source.type, options.allowed_source_types)) {
    reasons.push_back(fmt::format("source type '{}' is not allowed for local execution", source.type));
  }
  // A source without a time-out passes unchecked. With the default maximum, 300 is accepted, 301
  // gives the second reason and 0 the first.
  if (source.timeout_seconds) {
    const int64_t maximum = options.max_timeout_seconds.value_or(kDefaultMaxTimeoutSeconds);
    if (*source.timeout_seconds <= 0) reasons.push_back("source timeout must be greater than zero seconds");
    if (*source.timeout_seconds > maximum) {
      reasons.push_back(fmt::format("source timeout exceeds local maximum of {} seconds", maximum));
    }
  }
  if (source.type == "cli-tool" || source.type == "mcp") {
    SandboxAdmission sandbox = admit_sandbox(source.sandbox, options.approved_sandbox_escalation.value_or(false),
                                             options.skip_sandbox_escalation.value_or(false));
    // Only the reason list decides the outcome below, so a status other than kAllow must bring at
    // least one reason to count as a refusal.
    if (sandbox.status != SandboxAdmissionStatus::kAllow) {
      std::move(sandbox.reasons.begin(), sandbox.reasons.end(), std::back_inserter(reasons));
    }
    if (options.execution_policy && options.execution_policy->strict_cli_tool_inline_code.value_or(false)) {
      const std::optional<InlineCodeUse> use =
          detect_inline_code(source.command, source.args.value_or(std::vector<std::string>{}));
      if (use) {
        reasons.push_back(fmt::format(
            "cli-tool source '{}' uses inline code via '{}', which is rejected by strict workspace policy; move the "
            "program into a checked-in script and invoke that file instead",
            use->program, use->argument));
      }
    }
  }
  if (!options.skip_connected_auth.value_or(false)) {
    if (const std::optional<ConnectedAuthRequirement> requirement = connected_auth_requirement(skill.auth)) {
      // A static empty list lets both branches of the conditional be lvalues, so `grants` binds
      // without copying the operator's list.
      static const std::vector<LocalAdmissionGrant> kNoGrants;
      const std::vector<LocalAdmissionGrant>& grants = options.connected_grants ? *options.connected_grants : kNoGrants;
      // The final false means that a bare "*" scope in a grant does not cover the scopes a skill
      // asks for here, unlike in admit_graph_step_scopes.
      if (find_matching_grant(*requirement, grants, options.connected_auth_checked_at, false) == nullptr) {
        reasons.push_back(fmt::format("connected auth grant required for provider '{}'", requirement->provider));
      }
    }
  }
  if (reasons.empty()) return PolicyDecision::allowed("local admission allowed");
  return PolicyDecision::denied(std::move(reasons));
}

PolicyDecision admit_retry_policy(const RetryAdmissionRequest& request) {
  // The count includes the first attempt, so 1, 0 and negative values all mean no retry and pass
  // before mutation or the key is looked at.
  if (!request.retry || request.retry->max_attempts < 2) return PolicyDecision::allowed("retry policy not requested");
  if (!request.mutating.value_or(false)) return PolicyDecision::allowed("retry policy allowed");
  if (!request.idempotency_key || request.idempotency_key->empty()) {
    return PolicyDecision::denied(
        {fmt::format("step '{}' declares mutating retry without an idempotency key", request.step_id)});
  }
  return PolicyDecision::allowed("retry policy allowed");
}

// Both lists go through scope_set first, and the normalized sets are what the checks, the messages
// and the document use. Each requested scope left uncovered is collected, so one denial names them
// all; a request without scopes is allowed whatever the grant holds.
base::JsonValue admit_graph_step_scopes(const GraphScopeAdmissionRequest& request) {
  const std::vector<std::string> requested = scope_set(request.requested_scopes);
  const std::vector<std::string> granted = scope_set(request.grant.scopes);
  std::vector<std::string> outside;
  for (const std::string& scope : requested) {
    if (!scopes_cover(granted, scope, BareWildcard::kCoversAll)) outside.push_back(scope);
  }
  PolicyDecision decision =
      !outside.empty()
          ? PolicyDecision::denied({fmt::format("step '{}' requested scope(s) outside graph grant: {}", request.step_id,
                                                join_texts(outside))})
          : PolicyDecision::allowed(requested.empty() ? "graph step requested no scopes" : "graph step scopes allowed");
  base::JsonValue doc = write_policy_decision(decision);
  // The reference points into `doc`, so the members added here join the status and reasons already
  // written.
  base::JsonObject& object = doc.as_object();
  object.emplace("stepId", request.step_id);
  object.emplace("requestedScopes", json_string_array(requested));
  object.emplace("grantedScopes", json_string_array(granted));
  if (request.grant.grant_id) object.emplace("grantId", *request.grant.grant_id);
  return doc;
}

}  // namespace zelk::kernel
