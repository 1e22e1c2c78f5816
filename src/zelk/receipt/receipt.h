// The receipt record model: the sealed record of one run ("zelk.receipt.v1")
// and every record it carries, as plain structs. Readers, writers and the
// canonical form live in their own files and all work on these types.
//
// Absence is explicit: an optional member is a std::optional, a defaulted list
// is a plain vector (empty when absent). Text members the readers require to be
// non-empty are NonEmptyString / DateTimeString, so no record built in code can
// hold a value that reading its written text would refuse.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/base/text_values.h"
#include "zelk/kernel/fanout_sync.h"

namespace zelk::receipt {

using base::DateTimeString;
using base::JsonNumber;
using base::JsonObject;
using base::JsonValue;
using base::NonEmptyString;
using base::Reference;
using base::ReferenceProofKind;

inline constexpr std::string_view kReceiptSchemaName = "zelk.receipt.v1";
inline constexpr std::string_view kCanonicalizationName = "zelk.receipt.c14n.v1";

// Enumerations of the model, values in declaration order (their written
// names are in receipt_names.h). The single-valued markers are members with a
// default, so code building a record never has to set them; reading refuses
// any other name.
enum class ReceiptSchema { kV1 };             // "zelk.receipt.v1"
enum class SignatureAlgorithm { kEd25519 };   // "Ed25519"
enum class CommitmentAlgorithm { kSha256 };   // "sha256"
enum class SubsetProofResult { kSubset };     // "subset"
enum class VerificationSchema { kV1 };        // "zelk.verification.v1"
enum class ReceiptIssuerType { kLocal, kHosted, kCi, kVerifier };
enum class CommitmentScope { kInput, kOutput, kStdout, kStderr, kError };
enum class DecisionChoice { kOpen, kContinue, kSpawnChild, kEscalate, kDefer, kClose, kDecline, kMonitor };
enum class ActForm { kRevision, kReply, kReview, kObservation, kVerification };
// The status of a criterion binding; not the status of a verification check.
enum class CriterionStatus { kVerified, kFailed, kPending, kNotApplicable, kUnknown };
enum class VerificationCheckStatus { kPassed, kFailed, kPending, kNotApplicable, kMissing };
enum class ClosureDisposition { kClosed, kDeferred, kSuperseded, kDeclined, kBlocked, kFailed, kKilled, kTimedOut };
// A sync point records the kernel's own fanout decision values.
using kernel::FanoutSyncAction;
using kernel::FanoutSyncStrategy;
enum class AuthorityResourceFamily {
  kGithubRepo, kWorkspace, kFilesystem, kNetwork, kDeployment,
  kCredential, kEffect, kArtifact, kHarness, kPublication,
};
enum class AuthorityVerb {
  kRead, kWrite, kComment, kReview, kApprove, kMerge, kCreate, kUpdate, kDelete,
  kExecute, kVerify, kEstimate, kPrepare, kCommit, kReverse, kPublish, kSpawnChild,
};
enum class AuthorityCapability {
  kFilesystemRead, kFilesystemWrite, kNetworkEgress, kSecretRead, kProcessSpawn,
  kProviderMutation, kPublicPublication, kChildHarnessSpawn, kEffectSingleUseCapability,
};
enum class AuthorityConditionPredicate {
  kSignalVerified, kDecisionSelected, kHostPostureValid, kApprovalPresent, kWithinTimeWindow,
  kWithinBudget, kSandboxEnforced, kEffectProofPresent, kEffectRecoveryAvailable,
};
enum class SubsetRelation { kEqual, kSubset };
enum class AuthorizationForm { kSingleUseCapability, kExternalSigner };
enum class EffectGuardKind { kReceiptBeforeSuccess, kNonReplay };

struct ReceiptIssuer {
  ReceiptIssuerType type = ReceiptIssuerType::kLocal;
  NonEmptyString kid;                // key id of the signing key
  NonEmptyString public_key_sha256;  // "sha256:<hex>" of the public key on a signed receipt
  friend bool operator==(const ReceiptIssuer&, const ReceiptIssuer&) = default;
};

struct ReceiptSignature {
  SignatureAlgorithm alg = SignatureAlgorithm::kEd25519;
  NonEmptyString value;  // "base64:...", "sig:<digest>" or "sig:pending"
  friend bool operator==(const ReceiptSignature&, const ReceiptSignature&) = default;
};

struct ReceiptIdempotency {
  NonEmptyString intent_key;
  NonEmptyString trigger_fingerprint;
  NonEmptyString content_hash;
  friend bool operator==(const ReceiptIdempotency&, const ReceiptIdempotency&) = default;
};

struct ReceiptInputContext {
  NonEmptyString source;
  std::string preview;  // may be empty
  NonEmptyString value_hash;
  friend bool operator==(const ReceiptInputContext&, const ReceiptInputContext&) = default;
};

struct ReceiptCommitment {
  CommitmentScope scope = CommitmentScope::kInput;
  CommitmentAlgorithm algorithm = CommitmentAlgorithm::kSha256;
  NonEmptyString value;
  NonEmptyString canonicalization;
  friend bool operator==(const ReceiptCommitment&, const ReceiptCommitment&) = default;
};

struct Subject {
  NonEmptyString kind;
  Reference ref;
  std::optional<ReceiptInputContext> input_context;  // left out when absent
  std::vector<ReceiptCommitment> commitments;
  friend bool operator==(const Subject&, const Subject&) = default;
};

struct AuthorityEffectLimit {
  NonEmptyString family;
  NonEmptyString unit;
  std::optional<uint64_t> max_per_call_units;
  std::optional<uint64_t> max_per_run_units;
  std::optional<uint64_t> max_per_period_units;
  std::optional<NonEmptyString> period;
  std::vector<NonEmptyString> channels;  // required, may be empty
  std::optional<NonEmptyString> realm;
  std::optional<NonEmptyString> peer;
  std::optional<NonEmptyString> operation;
  std::optional<uint64_t> preflight_ttl_ms;
  std::optional<uint64_t> approval_threshold_units;
  std::optional<AuthorizationForm> authorization_form;
  // Flags: written only when true.
  bool preflight_required = false;
  bool commitment_required = false;
  bool idempotency_required = false;
  bool recovery_required = false;
  bool receipt_before_success = false;
  bool single_use_capability = false;
  friend bool operator==(const AuthorityEffectLimit&, const AuthorityEffectLimit&) = default;
};

// Both lists are left out of the written text when empty.
struct AuthorityEffectGuard {
  NonEmptyString family;
  std::vector<EffectGuardKind> guard_kinds;
  std::vector<ReferenceProofKind> proof_kinds;
  friend bool operator==(const AuthorityEffectGuard&, const AuthorityEffectGuard&) = default;
};

// Every member is left out of the written text when empty or absent.
struct AuthorityBounds {
  std::vector<NonEmptyString> repo_path_globs;
  std::vector<NonEmptyString> branch_patterns;
  std::vector<NonEmptyString> filesystem_roots;
  std::vector<NonEmptyString> network_destinations;
  std::vector<NonEmptyString> deployment_environments;
  std::vector<NonEmptyString> token_audiences;
  std::optional<JsonNumber> max_cost_units;  // keeps the kind it was read as
  std::vector<AuthorityEffectLimit> effect_limits;
  std::vector<AuthorityEffectGuard> effects;
  std::optional<uint64_t> max_runtime_ms;
  std::optional<uint32_t> max_fanout;
  std::optional<uint32_t> max_child_depth;
  friend bool operator==(const AuthorityBounds&, const AuthorityBounds&) = default;
};

struct AuthorityCondition {
  NonEmptyString condition_id;
  AuthorityConditionPredicate predicate = AuthorityConditionPredicate::kSignalVerified;
  std::vector<Reference> refs;           // left out when empty
  std::optional<JsonObject> parameters;  // left out when absent; {} when present and empty
  friend bool operator==(const AuthorityCondition&, const AuthorityCondition&) = default;
};

struct AuthorityApproval {
  Reference approval_ref;
  std::optional<Reference> approved_by_ref;    // left out when absent
  std::optional<DateTimeString> approved_at;   // left out when absent
  std::vector<NonEmptyString> criterion_ids;   // left out when empty
  friend bool operator==(const AuthorityApproval&, const AuthorityApproval&) = default;
};

struct AuthorityTerm {
  NonEmptyString term_id;
  Reference principal_ref;
  Reference resource_ref;
  AuthorityResourceFamily resource_family = AuthorityResourceFamily::kGithubRepo;
  std::vector<AuthorityVerb> verbs;  // required, may be empty; duplicates kept
  AuthorityBounds bounds;
  std::vector<AuthorityCondition> conditions;
  std::vector<AuthorityApproval> approvals;
  std::vector<AuthorityCapability> capabilities;
  std::optional<DateTimeString> expires_at;  // left out when absent
  Reference issued_by_ref;
  std::optional<Reference> credential_ref;  // left out when absent
  friend bool operator==(const AuthorityTerm&, const AuthorityTerm&) = default;
};

struct AuthoritySubsetComparison {
  NonEmptyString child_term_id;
  NonEmptyString parent_term_id;
  SubsetRelation relation = SubsetRelation::kEqual;
  friend bool operator==(const AuthoritySubsetComparison&, const AuthoritySubsetComparison&) = default;
};

struct AuthoritySubsetProof {
  Reference parent_authority_ref;
  NonEmptyString comparison_algorithm;
  SubsetProofResult result = SubsetProofResult::kSubset;
  std::vector<AuthoritySubsetComparison> compared_terms;  // required, may be empty
  std::optional<Reference> proof_ref;                     // left out when absent
  DateTimeString checked_at;
  friend bool operator==(const AuthoritySubsetProof&, const AuthoritySubsetProof&) = default;
};

// Both members are written as null when absent; {} is a root authority.
struct AuthorityAttenuation {
  std::optional<Reference> parent_authority_ref;
  std::optional<AuthoritySubsetProof> subset_proof;
  friend bool operator==(const AuthorityAttenuation&, const AuthorityAttenuation&) = default;
};

struct ReceiptEnforcement {
  NonEmptyString profile_hash;
  std::vector<Reference> redaction_refs;
  std::vector<Reference> setup_refs;
  std::vector<Reference> teardown_refs;
  friend bool operator==(const ReceiptEnforcement&, const ReceiptEnforcement&) = default;
};

struct ReceiptAuthority {
  Reference actor_ref;
  std::vector<Reference> grant_refs;
  std::vector<Reference> scope_refs;
  std::vector<Reference> authority_proof_refs;
  AuthorityAttenuation attenuation;
  std::optional<Reference> mandate_ref;  // left out when absent
  std::vector<AuthorityTerm> terms;
  ReceiptEnforcement enforcement;
  friend bool operator==(const ReceiptAuthority&, const ReceiptAuthority&) = default;
};

struct SuccessCriterion {
  NonEmptyString criterion_id;
  NonEmptyString statement;
  bool required = false;
  friend bool operator==(const SuccessCriterion&, const SuccessCriterion&) = default;
};

struct Intent {
  NonEmptyString purpose;
  NonEmptyString legitimacy;
  std::vector<SuccessCriterion> success_criteria;
  std::vector<NonEmptyString> constraints;
  std::vector<Reference> derived_from;
  friend bool operator==(const Intent&, const Intent&) = default;
};

struct CriterionBinding {
  NonEmptyString criterion_id;
  CriterionStatus status = CriterionStatus::kPending;
  std::vector<Reference> evidence_refs;
  std::vector<Reference> verification_refs;
  std::optional<NonEmptyString> summary;  // left out when absent
  friend bool operator==(const CriterionBinding&, const CriterionBinding&) = default;
};

struct Closure {
  ClosureDisposition disposition = ClosureDisposition::kClosed;
  NonEmptyString reason_code;
  NonEmptyString summary;
  DateTimeString closed_at;
  friend bool operator==(const Closure&, const Closure&) = default;
};

// Plain texts: the empty string is a valid value. Each is written as null when absent.
struct RunnerProvenance {
  std::optional<std::string> provider;
  std::optional<std::string> model;
  std::optional<std::string> prompt_version;
  friend bool operator==(const RunnerProvenance&, const RunnerProvenance&) = default;
};

// Optional references are written as null when absent.
struct DecisionInputs {
  std::vector<Reference> signal_refs;
  std::optional<Reference> target_ref;
  std::vector<Reference> opportunity_refs;
  std::optional<Reference> selection_ref;
  friend bool operator==(const DecisionInputs&, const DecisionInputs&) = default;
};

struct DecisionJustification {
  NonEmptyString summary;
  std::vector<Reference> evidence_refs;
  friend bool operator==(const DecisionJustification&, const DecisionJustification&) = default;
};

// Every member is always written; absent optionals as null.
struct Decision {
  NonEmptyString decision_id;
  DecisionChoice choice = DecisionChoice::kOpen;
  DecisionInputs inputs;
  Intent proposed_intent;
  std::optional<NonEmptyString> selected_act_id;
  std::optional<Reference> selected_harness_ref;
  DecisionJustification justification;
  std::optional<Closure> closure;
  std::vector<Reference> artifact_refs;
  friend bool operator==(const Decision&, const Decision&) = default;
};

struct VerificationCheck {
  NonEmptyString check_id;
  std::vector<NonEmptyString> criterion_ids;  // required, may be empty
  VerificationCheckStatus status = VerificationCheckStatus::kPending;
  std::optional<NonEmptyString> summary;      // left out when absent
  std::vector<Reference> checked_refs;
  std::vector<Reference> evidence_refs;       // required, may be empty
  std::optional<DateTimeString> verified_at;  // left out when absent
  friend bool operator==(const VerificationCheck&, const VerificationCheck&) = default;
};

struct Verification {
  std::optional<VerificationSchema> schema;  // never added by reading or writing
  std::optional<NonEmptyString> verification_id;
  VerificationCheckStatus status = VerificationCheckStatus::kPending;
  std::vector<VerificationCheck> checks;      // required, may be empty
  std::optional<DateTimeString> verified_at;
  std::vector<Reference> evidence_refs;       // required, may be empty
  friend bool operator==(const Verification&, const Verification&) = default;
};

struct VerificationDetails {
  std::vector<NonEmptyString> criterion_ids;  // required, may be empty
  Verification verification;
  std::optional<Reference> deployment_ref;    // left out when absent
  friend bool operator==(const VerificationDetails&, const VerificationDetails&) = default;
};

struct TargetSurface {
  Reference surface_ref;
  bool mutating = false;
  std::optional<NonEmptyString> rationale;  // left out when absent
  friend bool operator==(const TargetSurface&, const TargetSurface&) = default;
};

struct ChangeRequest {
  NonEmptyString request_id;
  NonEmptyString summary;
  std::vector<TargetSurface> target_surfaces;
  std::vector<SuccessCriterion> success_criteria;
  friend bool operator==(const ChangeRequest&, const ChangeRequest&) = default;
};

struct ChangePlan {
  NonEmptyString plan_id;
  NonEmptyString summary;
  std::vector<NonEmptyString> steps;
  std::vector<NonEmptyString> risks;
  friend bool operator==(const ChangePlan&, const ChangePlan&) = default;
};

struct RevisionDetails {
  ChangeRequest change_request;
  ChangePlan change_plan;
  std::vector<TargetSurface> target_surfaces;
  std::vector<NonEmptyString> invariants;
  std::optional<Verification> verification;  // left out when absent
  std::vector<Reference> handoff_refs;
  std::vector<Reference> revision_refs;
  friend bool operator==(const RevisionDetails&, const RevisionDetails&) = default;
};

// Optional members are left out when absent. Which detail member a form must
// carry is judged by the strict proof checks, not by the record.
struct ReceiptAct {
  NonEmptyString id;
  ActForm form = ActForm::kObservation;
  Intent intent;
  NonEmptyString summary;
  std::vector<CriterionBinding> criterion_bindings;
  std::optional<RunnerProvenance> by;
  std::vector<Reference> source_refs;
  std::vector<Reference> target_refs;
  std::vector<Reference> artifact_refs;
  std::optional<Reference> context_ref;
  Closure closure;
  std::optional<RevisionDetails> revision;
  std::optional<VerificationDetails> verification;
  friend bool operator==(const ReceiptAct&, const ReceiptAct&) = default;
};

struct Seal {
  ClosureDisposition disposition = ClosureDisposition::kClosed;
  NonEmptyString reason_code;
  NonEmptyString summary;
  DateTimeString closed_at;
  DateTimeString last_observed_at;
  std::vector<CriterionBinding> criteria;
  friend bool operator==(const Seal&, const Seal&) = default;
};

// One fanout sync decision of a group. `gate` keeps the kernel's camelCase
// member names ("type", "field", "action", "stepId", "value", "comparedTo", "values").
struct FanoutReceiptSyncPoint {
  NonEmptyString group_id;
  FanoutSyncStrategy strategy = FanoutSyncStrategy::kAll;
  FanoutSyncAction decision = FanoutSyncAction::kProceed;
  NonEmptyString rule_fired;
  NonEmptyString reason;
  uint64_t branch_count = 0;
  uint64_t success_count = 0;
  uint64_t failure_count = 0;
  uint64_t required_successes = 0;
  std::vector<NonEmptyString> branch_receipts;
  std::optional<JsonObject> gate;  // left out when absent
  friend bool operator==(const FanoutReceiptSyncPoint&, const FanoutReceiptSyncPoint&) = default;
};

struct Lineage {
  std::optional<Reference> parent;    // left out when absent
  std::optional<Reference> previous;  // left out when absent
  std::vector<Reference> children;
  std::vector<FanoutReceiptSyncPoint> sync;
  std::optional<Reference> resume_ref;  // left out when absent
  friend bool operator==(const Lineage&, const Lineage&) = default;
};

// The sixteen members in declaration order.
struct Receipt {
  ReceiptSchema schema = ReceiptSchema::kV1;
  NonEmptyString id;                // content address, "sha256:<hex>"
  DateTimeString created_at;
  NonEmptyString canonicalization;  // sealing sets "zelk.receipt.c14n.v1"
  ReceiptIssuer issuer;
  ReceiptSignature signature;
  NonEmptyString digest;            // body digest, the signed text
  ReceiptIdempotency idempotency;
  Subject subject;
  ReceiptAuthority authority;
  std::vector<Reference> signals;
  std::vector<Decision> decisions;
  std::vector<ReceiptAct> acts;
  Seal seal;
  std::optional<Lineage> lineage;     // left out when absent
  std::optional<JsonObject> metadata;  // left out when absent; outside the id and digest
  friend bool operator==(const Receipt&, const Receipt&) = default;
};

}  // namespace zelk::receipt
