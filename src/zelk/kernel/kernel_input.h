// The kernel's input documents: the nineteen operations tagged by "kind",
// their payloads and every record they carry, read from buffered JSON content
// by the record toolkit. The state records' specs also serve other readers
// (graph checkpoints read SequentialGraphState with them).
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/base/json_content.h"
#include "zelk/base/record_fwd.h"
#include "zelk/kernel/admission.h"
#include "zelk/kernel/authority_proof.h"
#include "zelk/kernel/connected_auth.h"
#include "zelk/kernel/credential_binding.h"
#include "zelk/kernel/fanout_sync.h"
#include "zelk/kernel/graph_planner.h"
#include "zelk/kernel/public_work.h"
#include "zelk/kernel/sandbox.h"
#include "zelk/kernel/sequential_graph.h"
#include "zelk/kernel/single_step.h"

namespace zelk::kernel {

// The nineteen kinds in index order; the first twelve are policy operations.
inline constexpr std::array<std::string_view, 19> kKernelInputKinds = {
    "policy.admitLocalSkill",
    "policy.admitRetryPolicy",
    "policy.admitGraphStepScopes",
    "policy.normalizeSandboxDeclaration",
    "policy.sandboxRequiresApproval",
    "policy.admitSandbox",
    "policy.buildLocalScopeAdmission",
    "policy.buildAuthorityProofMetadata",
    "policy.validateCredentialBinding",
    "policy.evaluatePublicPullRequestCandidate",
    "policy.evaluatePublicCommentOpportunity",
    "policy.normalizePublicWorkPolicy",
    "state-machine.createSingleStepState",
    "state-machine.transitionSingleStep",
    "state-machine.createSequentialGraphState",
    "state-machine.planSequentialGraphTransition",
    "state-machine.transitionSequentialGraph",
    "state-machine.evaluateFanoutSync",
    "state-machine.fanoutSyncDecisionKey",
};
// Splits the kinds by index: 0 to 11 start with "policy." and 12 to 18 with "state-machine.". A
// policy kind added to the array must go before index 12 and raise this number, which shifts the
// later indices in KernelInput and in the table of read_kernel_input too.
inline constexpr size_t kPolicyKindCount = 12;

namespace input {
// The structs in this namespace that appear in KernelInput are the operation payloads, and none of
// them stores its kind, since the variant's index already tells it. Adding an operation takes a
// struct here, an entry at the same position in kKernelInputKinds and KernelInput, a larger array
// size, a json_record_spec overload and a line in read_kernel_input.
struct AdmitLocalSkill {
  LocalAdmissionSkill skill;
  LocalAdmissionOptions options;
};
struct AdmitRetryPolicy {
  RetryAdmissionRequest request;
};
struct AdmitGraphStepScopes {
  GraphScopeAdmissionRequest request;
};
// Has the same single field as SandboxRequiresApproval. The two stay separate types so that each
// operation has its own alternative and its own name in the specs.
struct NormalizeSandboxDeclaration {
  // Empty when the document gives no sandbox, which is accepted input. Test it before use.
  std::optional<SandboxDeclaration> sandbox;
};
struct SandboxRequiresApproval {
  std::optional<SandboxDeclaration> sandbox;
};
// A nested record, not an operation, so it is absent from KernelInput. Both flags are optional,
// which keeps "not given" apart from an explicit false.
struct SandboxAdmissionOptions {
  std::optional<bool> approved_escalation;
  std::optional<bool> skip_escalation;
};
struct AdmitSandbox {
  std::optional<SandboxDeclaration> sandbox;
  SandboxAdmissionOptions options;
};
struct BuildLocalScopeAdmission {
  // Kept as a generic JSON value because no record table is applied to it at this stage. Code that
  // uses it has to check its shape itself.
  std::optional<base::JsonValue> auth;
  // Ends up empty both when the key is left out and when an empty list is sent, so the two cases
  // cannot be told apart afterwards.
  std::vector<LocalAdmissionGrant> grants;
  LocalScopeAdmissionOptions options;
};
struct BuildAuthorityProofMetadata {
  BuildAuthorityProofOptions options;
};
struct ValidateCredentialBinding {
  CredentialBindingRequest request;
};
struct EvaluatePublicPullRequestCandidate {
  PublicPullRequestCandidateRequest request;
  PublicWorkPolicy policy;
};
struct EvaluatePublicCommentOpportunity {
  // Has no json_record_spec among the declarations below. The reader supplies a codec for this
  // field, because the candidate's members are mixed with the request's own in one JSON object.
  PublicCommentOpportunityRequest request;
  PublicWorkPolicy policy;
};
struct NormalizePublicWorkPolicy {
  // The key may be missing, in which case the operation works on a default PublicWorkPolicy.
  PublicWorkPolicy policy;
};
struct CreateSingleStepState {
  std::string step_id;
};
// Both parts are required: the caller passes the current state in with the event, and nothing is
// remembered between documents.
struct TransitionSingleStep {
  SingleStepState state;
  SingleStepEvent event;
};
struct CreateSequentialGraphState {
  std::string graph_id;
  std::vector<SequentialGraphStepDefinition> steps;
};
struct PlanSequentialGraphTransition {
  SequentialGraphState state;
  // Sent again with every planning request, next to the state. Reading does not compare the two,
  // so a mismatch between them is not caught at this point.
  std::vector<SequentialGraphStepDefinition> steps;
  FanoutPolicies fanout_policies;
  // Three cases survive decoding: no list given, an empty list, and a list with keys. The same
  // holds for resolved_gate_keys in EvaluateFanoutSync.
  std::optional<std::vector<std::string>> resolved_fanout_gate_keys;
};
struct TransitionSequentialGraph {
  SequentialGraphState state;
  SequentialGraphEvent event;
};
struct EvaluateFanoutSync {
  FanoutGroupPolicy policy;
  std::vector<FanoutBranchResult> results;
  std::optional<std::vector<std::string>> resolved_gate_keys;
};
// Carries just the two texts under "decision". They are plain strings read without a non-empty
// check, so {"groupId": "", "ruleFired": ""} is accepted.
struct DecisionKeyInput {
  std::string group_id;
  std::string rule_fired;
};
// Keeps one level of nesting, so the texts are found under "decision" and not beside the kind:
// {"decision": {"groupId": "g", "ruleFired": "r"}}.
struct FanoutSyncDecisionKey {
  DecisionKeyInput decision;
};
}  // namespace input

// One decoded operation; the variant's index is the kind's index.
using KernelInput =
    std::variant<input::AdmitLocalSkill, input::AdmitRetryPolicy, input::AdmitGraphStepScopes,
                 input::NormalizeSandboxDeclaration, input::SandboxRequiresApproval, input::AdmitSandbox,
                 input::BuildLocalScopeAdmission, input::BuildAuthorityProofMetadata, input::ValidateCredentialBinding,
                 input::EvaluatePublicPullRequestCandidate, input::EvaluatePublicCommentOpportunity,
                 input::NormalizePublicWorkPolicy, input::CreateSingleStepState, input::TransitionSingleStep,
                 input::CreateSequentialGraphState, input::PlanSequentialGraphTransition,
                 input::TransitionSequentialGraph, input::EvaluateFanoutSync, input::FanoutSyncDecisionKey>;

// True when `kind` names one of the nineteen operations.
bool is_kernel_input_kind(std::string_view kind);

// Reads one operation (object with "kind", or array with the kind first).
base::ReadResult<KernelInput> read_kernel_input(const base::JsonContent& content);

// Reads a whole kernel document: the envelope {"input": ...} first, then the
// bare operation. Any failure is "data did not match any variant of untagged
// enum KernelDocument".
base::ReadResult<KernelInput> read_kernel_document(const base::JsonContent& document);

// Record specs, found by the record toolkit through ADL. The tables are spread
// over kernel_input*.cc by topic; each file builds its own and names the rest.
const base::RecordSpec<SandboxDeclaration>& json_record_spec(const SandboxDeclaration*);
// The pointer parameter carries a type and no data. It lets overload resolution pick the table,
// and it makes argument-dependent lookup search the namespace of the record, so each overload must
// be declared in the same namespace as its type.
const base::RecordSpec<LocalAdmissionGrant>& json_record_spec(const LocalAdmissionGrant*);
// This table and those of CredentialEnvelope and CredentialGrantReference refuse unknown keys,
// unlike the other admission tables, so a new field in these records makes older readers reject
// the document.
const base::RecordSpec<ScopeAdmission>& json_record_spec(const ScopeAdmission*);
const base::RecordSpec<CredentialEnvelope>& json_record_spec(const CredentialEnvelope*);
const base::RecordSpec<CredentialGrantReference>& json_record_spec(const CredentialGrantReference*);
const base::RecordSpec<StepAdmissionWitness>& json_record_spec(const StepAdmissionWitness*);
const base::RecordSpec<AuthorityAdmissionWitness>& json_record_spec(const AuthorityAdmissionWitness*);
const base::RecordSpec<SingleStepState>& json_record_spec(const SingleStepState*);
// Shared beyond kernel input, as graph checkpoints are read with it. Making a key required here
// can make stored checkpoints unreadable.
const base::RecordSpec<SequentialGraphState>& json_record_spec(const SequentialGraphState*);
const base::RecordSpec<SequentialGraphStepState>& json_record_spec(const SequentialGraphStepState*);
const base::RecordSpec<SequentialGraphStepDefinition>& json_record_spec(const SequentialGraphStepDefinition*);
const base::RecordSpec<GraphRetryPolicy>& json_record_spec(const GraphRetryPolicy*);
const base::RecordSpec<FanoutGroupPolicy>& json_record_spec(const FanoutGroupPolicy*);
const base::RecordSpec<FanoutBranchResult>& json_record_spec(const FanoutBranchResult*);
const base::RecordSpec<FanoutThresholdGate>& json_record_spec(const FanoutThresholdGate*);
const base::RecordSpec<FanoutConflictGate>& json_record_spec(const FanoutConflictGate*);
const base::RecordSpec<LocalAdmissionSource>& json_record_spec(const LocalAdmissionSource*);
const base::RecordSpec<LocalAdmissionSkill>& json_record_spec(const LocalAdmissionSkill*);
const base::RecordSpec<LocalExecutionPolicy>& json_record_spec(const LocalExecutionPolicy*);
const base::RecordSpec<LocalAdmissionOptions>& json_record_spec(const LocalAdmissionOptions*);
// Its spec is named "struct RetryPolicy", without the prefix of the C++ type, so search for that
// text when tracing a message back to this table.
const base::RecordSpec<AdmissionRetryPolicy>& json_record_spec(const AdmissionRetryPolicy*);
const base::RecordSpec<RetryAdmissionRequest>& json_record_spec(const RetryAdmissionRequest*);
const base::RecordSpec<GraphScopeGrant>& json_record_spec(const GraphScopeGrant*);
const base::RecordSpec<GraphScopeAdmissionRequest>& json_record_spec(const GraphScopeAdmissionRequest*);
const base::RecordSpec<CredentialBindingRequest>& json_record_spec(const CredentialBindingRequest*);
const base::RecordSpec<LocalScopeAdmissionOptions>& json_record_spec(const LocalScopeAdmissionOptions*);
const base::RecordSpec<AuthorityProofSandboxDeclaration>& json_record_spec(const AuthorityProofSandboxDeclaration*);
const base::RecordSpec<AuthorityProofApprovalGate>& json_record_spec(const AuthorityProofApprovalGate*);
const base::RecordSpec<AuthorityProofApproval>& json_record_spec(const AuthorityProofApproval*);
const base::RecordSpec<BuildAuthorityProofOptions>& json_record_spec(const BuildAuthorityProofOptions*);
const base::RecordSpec<PublicWorkPolicy>& json_record_spec(const PublicWorkPolicy*);
// Used in two ways: for a whole candidate object, and for the members left over once a comment
// opportunity's own keys are taken out.
const base::RecordSpec<PublicPullRequestCandidateRequest>& json_record_spec(const PublicPullRequestCandidateRequest*);
const base::RecordSpec<PublicRecentOutcome>& json_record_spec(const PublicRecentOutcome*);
namespace input {
// Declared inside input because SandboxAdmissionOptions lives there. Argument-dependent lookup
// would not find an overload placed in the enclosing kernel namespace.
const base::RecordSpec<SandboxAdmissionOptions>& json_record_spec(const SandboxAdmissionOptions*);
}  // namespace input

// Reads a graph event or a single-step event (tagged by "type").
base::ReadResult<SequentialGraphEvent> read_sequential_graph_event(const base::JsonContent& content);
// Passed as a template argument to ContentCodec in kernel_input.cc, so its signature must stay
// exactly a function from const JsonContent& to ReadResult of the event.
base::ReadResult<SingleStepEvent> read_single_step_event(const base::JsonContent& content);

}  // namespace zelk::kernel
