/*
 * Routes a decoded kernel input to the operation for its variant alternative and turns the outcome
 * into one JSON value. `is_policy_input` tells which of the two dispatchers fits; each runs
 * `std::visit` with its own visitor, whose operators unpack the input, call the kernel function
 * and encode the result where it is not JSON already. `std::visit` needs a visitor that accepts
 * every alternative, so each visitor carries a catch-all template for the other family, and
 * reaching it aborts the process.
 */
#include "zelk/kernel/dispatch.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace zelk::kernel {

namespace {

// The `%.*s` precision must be an int and lets a string_view print without a terminating null.
// Being `[[noreturn]]`, it lets the catch-all templates end without producing a JSON value.
[[noreturn]] void unreachable(std::string_view what) {
  std::fprintf(stderr, "internal error: entered unreachable code: %.*s\n", static_cast<int>(what.size()),
               what.data());
  std::abort();
}

// Turns the decoded list into the container whose `contains` the gate checks call; a repeated key
// makes no difference to that lookup.
ResolvedGateKeys key_set(const std::vector<std::string>& keys) { return ResolvedGateKeys(keys.begin(), keys.end()); }

// Overload resolution prefers an exact non-template operator to the template, so a policy input
// reaches its own operator and the rest fall through. A policy alternative added without an
// operator here still compiles, then aborts when visited.
struct PolicyVisitor {
  base::JsonValue operator()(const input::AdmitLocalSkill& in) const {
    return write_policy_decision(admit_local_skill(in.skill, in.options));
  }
  base::JsonValue operator()(const input::AdmitRetryPolicy& in) const {
    return write_policy_decision(admit_retry_policy(in.request));
  }
  base::JsonValue operator()(const input::AdmitGraphStepScopes& in) const {
    return admit_graph_step_scopes(in.request);
  }
  base::JsonValue operator()(const input::NormalizeSandboxDeclaration& in) const {
    const NormalizedSandbox sandbox = normalize_sandbox_declaration(in.sandbox);
    base::JsonObject doc;
    doc.emplace("profile", std::string(sandbox_profile_name(sandbox.profile)));
    doc.emplace("cwdPolicy", std::string(sandbox_cwd_policy_name(sandbox.cwd_policy)));
    // The key is left out when no allowlist is set, while an empty allowlist is still written, so
    // a reader can tell the two apart.
    if (sandbox.env_allowlist) doc.emplace("envAllowlist", json_string_array(*sandbox.env_allowlist));
    doc.emplace("network", sandbox.network);
    doc.emplace("writablePaths", json_string_array(sandbox.writable_paths));
    doc.emplace("requireEnforcement", sandbox.require_enforcement);
    return doc;
  }
  base::JsonValue operator()(const input::SandboxRequiresApproval& in) const {
    return sandbox_requires_approval(in.sandbox);
  }
  base::JsonValue operator()(const input::AdmitSandbox& in) const {
    // An option left unset counts as false, so neither approval nor skipping is ever assumed.
    const SandboxAdmission admission = admit_sandbox(in.sandbox, in.options.approved_escalation.value_or(false),
                                                     in.options.skip_escalation.value_or(false));
    base::JsonObject doc;
    doc.emplace("status", std::string(sandbox_admission_status_name(admission.status)));
    doc.emplace("reasons", json_string_array(admission.reasons));
    return doc;
  }
  base::JsonValue operator()(const input::BuildLocalScopeAdmission& in) const {
    return write_scope_admission(build_local_scope_admission(in.auth, in.grants, in.options));
  }
  base::JsonValue operator()(const input::BuildAuthorityProofMetadata& in) const {
    return build_authority_proof_metadata(in.options);
  }
  base::JsonValue operator()(const input::ValidateCredentialBinding& in) const {
    return write_policy_decision(validate_credential_binding(in.request));
  }
  base::JsonValue operator()(const input::EvaluatePublicPullRequestCandidate& in) const {
    return evaluate_public_pull_request_candidate(in.request, in.policy);
  }
  base::JsonValue operator()(const input::EvaluatePublicCommentOpportunity& in) const {
    return evaluate_public_comment_opportunity(in.request, in.policy);
  }
  base::JsonValue operator()(const input::NormalizePublicWorkPolicy& in) const {
    return write_normalized_public_work_policy(normalize_public_work_policy(in.policy));
  }
  template <class StateMachineInput>
  base::JsonValue operator()(const StateMachineInput&) const {
    unreachable("policy dispatch only receives policy inputs");
  }
};

struct StateMachineVisitor {
  base::JsonValue operator()(const input::CreateSingleStepState& in) const {
    return write_single_step_state(create_single_step_state(in.step_id));
  }
  base::JsonValue operator()(const input::TransitionSingleStep& in) const {
    return write_single_step_state(transition_single_step(in.state, in.event));
  }
  base::JsonValue operator()(const input::CreateSequentialGraphState& in) const {
    return write_sequential_graph_state(create_sequential_graph_state(in.graph_id, in.steps));
  }
  base::JsonValue operator()(const input::PlanSequentialGraphTransition& in) const {
    // Built from the same `in.steps` that is passed beside it, so the index and the list describe
    // the same steps.
    const StepIndex index = index_steps_by_id(in.steps);
    // An absent key list reaches the planner as nullptr, whereas a present one, even if empty,
    // arrives as a pointer to a container. The optional is declared outside the `if` so that this
    // pointer stays valid during the call.
    std::optional<ResolvedGateKeys> keys;
    if (in.resolved_fanout_gate_keys) keys = key_set(*in.resolved_fanout_gate_keys);
    return write_sequential_graph_action(plan_sequential_graph_transition(
        in.state.steps, in.steps, index, in.fanout_policies, keys ? &*keys : nullptr));
  }
  base::JsonValue operator()(const input::TransitionSequentialGraph& in) const {
    // The transition edits its argument in place and the visited input is const, so it works on a
    // copy.
    SequentialGraphState state = in.state;
    transition_sequential_graph(state, in.event);
    return write_sequential_graph_state(state);
  }
  base::JsonValue operator()(const input::EvaluateFanoutSync& in) const {
    // Here nullptr and an empty set have the same effect: the evaluation treats no gate as
    // resolved.
    std::optional<ResolvedGateKeys> keys;
    if (in.resolved_gate_keys) keys = key_set(*in.resolved_gate_keys);
    return write_fanout_sync_decision(evaluate_fanout_sync(in.policy, in.results, keys ? &*keys : nullptr));
  }
  base::JsonValue operator()(const input::FanoutSyncDecisionKey& in) const {
    // Just the group id and the fired rule enter the key: group "g" with rule "all.min_success"
    // gives "g:all.min_success".
    return fanout_sync_decision_key(in.decision.group_id, in.decision.rule_fired);
  }
  template <class PolicyInput>
  base::JsonValue operator()(const PolicyInput&) const {
    unreachable("state-machine dispatch only receives state-machine inputs");
  }
};

}  // namespace

// Relies on the variant listing its policy alternatives first. One placed after the state-machine
// types would be reported as not policy, and the state-machine visitor would abort on it.
bool is_policy_input(const KernelInput& input) { return input.index() < kPolicyKindCount; }

// The visitor's JSON value converts to a successful result; no path in either dispatcher builds a
// `KernelEvalError`.
KernelEvalResult dispatch_policy_input(const KernelInput& input) { return std::visit(PolicyVisitor{}, input); }

KernelEvalResult dispatch_state_machine_input(const KernelInput& input) {
  return std::visit(StateMachineVisitor{}, input);
}

}  // namespace zelk::kernel
