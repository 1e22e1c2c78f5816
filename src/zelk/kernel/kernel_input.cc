#include "zelk/kernel/kernel_input.h"

#include <algorithm>
#include <utility>

#include "zelk/base/record.h"

namespace zelk::kernel {

using base::defaulted;
using base::JsonContent;
using base::ReadResult;
using base::RecordSpec;
using base::required;

namespace {

base::RecordOptions skip_unknown() { return base::RecordOptions{base::UnknownMembers::kSkip, {}}; }
base::RecordOptions refuse_unknown() { return base::RecordOptions{base::UnknownMembers::kRefuse, {}}; }

template <auto Ptr, class Codec = base::DefaultCodec<base::MemberType<Ptr>>>
base::Member<base::MemberOwner<Ptr>> optional(std::string_view key, std::string_view alias = {}) {
  return base::optional<Ptr, Codec>(key, alias);
}

// A non-empty text kept as a plain string.
struct NonEmptyTextCodec {
  using Value = std::string;
  static ReadResult<Value> read(base::JsonReader& r) { return unwrap(base::NonEmptyCodec::read(r)); }
  static ReadResult<Value> read(const JsonContent& c) { return unwrap(base::NonEmptyCodec::read(c)); }

 private:
  static ReadResult<Value> unwrap(ReadResult<base::NonEmptyString> v) {
    if (!v) return std::unexpected(std::move(v.error()));
    return v->str();
  }
};
using NonEmptyListCodec = base::ListCodec<NonEmptyTextCodec>;
using OptionalNonEmptyCodec = base::OptionalCodec<NonEmptyTextCodec>;

}  // namespace

// Records that only appear inside kernel input documents.
const RecordSpec<LocalAdmissionSource>& json_record_spec(const LocalAdmissionSource*);
const RecordSpec<LocalAdmissionSkill>& json_record_spec(const LocalAdmissionSkill*);
const RecordSpec<LocalExecutionPolicy>& json_record_spec(const LocalExecutionPolicy*);
const RecordSpec<LocalAdmissionOptions>& json_record_spec(const LocalAdmissionOptions*);
const RecordSpec<AdmissionRetryPolicy>& json_record_spec(const AdmissionRetryPolicy*);
const RecordSpec<RetryAdmissionRequest>& json_record_spec(const RetryAdmissionRequest*);
const RecordSpec<GraphScopeGrant>& json_record_spec(const GraphScopeGrant*);
const RecordSpec<GraphScopeAdmissionRequest>& json_record_spec(const GraphScopeAdmissionRequest*);
const RecordSpec<CredentialBindingRequest>& json_record_spec(const CredentialBindingRequest*);
const RecordSpec<LocalScopeAdmissionOptions>& json_record_spec(const LocalScopeAdmissionOptions*);
const RecordSpec<AuthorityProofSandboxDeclaration>& json_record_spec(const AuthorityProofSandboxDeclaration*);
const RecordSpec<AuthorityProofApprovalGate>& json_record_spec(const AuthorityProofApprovalGate*);
const RecordSpec<AuthorityProofApproval>& json_record_spec(const AuthorityProofApproval*);
const RecordSpec<BuildAuthorityProofOptions>& json_record_spec(const BuildAuthorityProofOptions*);
const RecordSpec<PublicWorkPolicy>& json_record_spec(const PublicWorkPolicy*);
const RecordSpec<PublicPullRequestCandidateRequest>& json_record_spec(const PublicPullRequestCandidateRequest*);
const RecordSpec<PublicRecentOutcome>& json_record_spec(const PublicRecentOutcome*);

namespace {

// The comment opportunity has no array form: its own members are read first,
// then the candidate's members from what is left of the same object.
struct CommentOpportunityCodec {
  using Value = PublicCommentOpportunityRequest;
  static ReadResult<Value> read(base::JsonReader& r) {
    auto c = base::read_json_content(r);
    if (!c) return std::unexpected(std::move(c.error()));
    return read(*c);
  }
  static ReadResult<Value> read(const JsonContent& c);
};

struct OwnCommentMembers {
  std::optional<std::string> source;
  std::optional<std::string> lane;
  std::optional<std::string> author_association;
  std::optional<double> comments_count;
  std::optional<double> review_comments_count;
  std::vector<PublicRecentOutcome> recent_outcomes;
};

const RecordSpec<OwnCommentMembers>& own_comment_spec() {
  static const RecordSpec<OwnCommentMembers> spec("struct PublicCommentOpportunityRequest",
                                                  {
                                                      optional<&OwnCommentMembers::source>("source"),
                                                      optional<&OwnCommentMembers::lane>("lane"),
                                                      optional<&OwnCommentMembers::author_association>(
                                                          "authorAssociation"),
                                                      optional<&OwnCommentMembers::comments_count>("commentsCount"),
                                                      optional<&OwnCommentMembers::review_comments_count>(
                                                          "reviewCommentsCount"),
                                                      defaulted<&OwnCommentMembers::recent_outcomes>("recentOutcomes"),
                                                  },
                                                  skip_unknown());
  return spec;
}

ReadResult<PublicCommentOpportunityRequest> CommentOpportunityCodec::read(const JsonContent& c) {
  if (!c.is_object()) return std::unexpected(base::content_invalid_type(c, "struct PublicCommentOpportunityRequest"));
  static constexpr std::string_view kOwnKeys[] = {"source", "lane", "authorAssociation",
                                                  "commentsCount", "reviewCommentsCount", "recentOutcomes"};
  std::vector<JsonContent::Member> own;
  std::vector<JsonContent::Member> rest;
  for (const auto& member : c.as_object()) {
    const bool is_own = std::find(std::begin(kOwnKeys), std::end(kOwnKeys), member.first) != std::end(kOwnKeys);
    (is_own ? own : rest).push_back(member);
  }
  auto mine = own_comment_spec().read_payload_members(own);
  if (!mine) return std::unexpected(std::move(mine.error()));
  auto candidate =
      json_record_spec(static_cast<const PublicPullRequestCandidateRequest*>(nullptr)).read_payload_members(rest);
  if (!candidate) return std::unexpected(std::move(candidate.error()));
  PublicCommentOpportunityRequest out;
  out.source = std::move(mine->source);
  out.lane = std::move(mine->lane);
  out.author_association = std::move(mine->author_association);
  out.comments_count = mine->comments_count;
  out.review_comments_count = mine->review_comments_count;
  out.recent_outcomes = std::move(mine->recent_outcomes);
  out.candidate = std::move(*candidate);
  return out;
}

}  // namespace

// ---- Sandbox ----

const RecordSpec<SandboxDeclaration>& json_record_spec(const SandboxDeclaration*) {
  static const RecordSpec<SandboxDeclaration> spec("struct SandboxDeclaration",
                                                   {
                                                       required<&SandboxDeclaration::profile>("profile"),
                                                       optional<&SandboxDeclaration::cwd_policy>("cwdPolicy"),
                                                       optional<&SandboxDeclaration::env_allowlist>("envAllowlist"),
                                                       optional<&SandboxDeclaration::network>("network"),
                                                       optional<&SandboxDeclaration::writable_paths>("writablePaths"),
                                                       optional<&SandboxDeclaration::require_enforcement>(
                                                           "requireEnforcement"),
                                                   },
                                                   skip_unknown());
  return spec;
}

namespace input {
const RecordSpec<SandboxAdmissionOptions>& json_record_spec(const SandboxAdmissionOptions*) {
  static const RecordSpec<SandboxAdmissionOptions> spec(
      "struct SandboxAdmissionOptions",
      {
          optional<&SandboxAdmissionOptions::approved_escalation>("approvedEscalation"),
          optional<&SandboxAdmissionOptions::skip_escalation>("skipEscalation"),
      },
      skip_unknown());
  return spec;
}
}  // namespace input

// ---- Grants, scope admission, credentials ----

const RecordSpec<LocalAdmissionGrant>& json_record_spec(const LocalAdmissionGrant*) {
  static const RecordSpec<LocalAdmissionGrant> spec("struct LocalAdmissionGrant",
                                                    {
                                                        required<&LocalAdmissionGrant::grant_id>("grant_id"),
                                                        required<&LocalAdmissionGrant::provider>("provider"),
                                                        required<&LocalAdmissionGrant::scopes>("scopes"),
                                                        optional<&LocalAdmissionGrant::status>("status"),
                                                        optional<&LocalAdmissionGrant::not_before>("not_before"),
                                                        optional<&LocalAdmissionGrant::expires_at>("expires_at"),
                                                        optional<&LocalAdmissionGrant::scope_family>("scope_family"),
                                                        optional<&LocalAdmissionGrant::authority_kind>(
                                                            "authority_kind"),
                                                        optional<&LocalAdmissionGrant::target_repo>("target_repo"),
                                                        optional<&LocalAdmissionGrant::target_locator>(
                                                            "target_locator"),
                                                    },
                                                    skip_unknown());
  return spec;
}

const RecordSpec<ScopeAdmission>& json_record_spec(const ScopeAdmission*) {
  static const RecordSpec<ScopeAdmission> spec(
      "struct ScopeAdmission",
      {
          required<&ScopeAdmission::status>("status"),
          required<&ScopeAdmission::requested_scopes, NonEmptyListCodec>("requested_scopes"),
          required<&ScopeAdmission::granted_scopes, NonEmptyListCodec>("granted_scopes"),
          optional<&ScopeAdmission::grant_id, OptionalNonEmptyCodec>("grant_id"),
          optional<&ScopeAdmission::reasons, base::OptionalCodec<NonEmptyListCodec>>("reasons"),
          optional<&ScopeAdmission::decision_summary>("decision_summary"),
      },
      refuse_unknown());
  return spec;
}

const RecordSpec<CredentialGrantReference>& json_record_spec(const CredentialGrantReference*) {
  static const RecordSpec<CredentialGrantReference> spec(
      "struct CredentialGrantReference",
      {
          required<&CredentialGrantReference::grant_id, NonEmptyTextCodec>("grant_id"),
          required<&CredentialGrantReference::scope_family, NonEmptyTextCodec>("scope_family"),
          required<&CredentialGrantReference::authority_kind>("authority_kind"),
          optional<&CredentialGrantReference::target_repo, OptionalNonEmptyCodec>("target_repo"),
          optional<&CredentialGrantReference::target_locator, OptionalNonEmptyCodec>("target_locator"),
      },
      refuse_unknown());
  return spec;
}

const RecordSpec<CredentialEnvelope>& json_record_spec(const CredentialEnvelope*) {
  static const RecordSpec<CredentialEnvelope> spec(
      "struct CredentialEnvelope",
      {
          required<&CredentialEnvelope::kind>("kind"),
          required<&CredentialEnvelope::grant_id, NonEmptyTextCodec>("grant_id"),
          required<&CredentialEnvelope::provider, NonEmptyTextCodec>("provider"),
          required<&CredentialEnvelope::auth_mode, NonEmptyTextCodec>("auth_mode"),
          required<&CredentialEnvelope::material_kind, NonEmptyTextCodec>("material_kind"),
          required<&CredentialEnvelope::provider_reference, NonEmptyTextCodec>("provider_reference"),
          required<&CredentialEnvelope::scopes, NonEmptyListCodec>("scopes"),
          optional<&CredentialEnvelope::grant_reference>("grant_reference"),
          required<&CredentialEnvelope::material_ref, NonEmptyTextCodec>("material_ref"),
      },
      refuse_unknown());
  return spec;
}

const RecordSpec<CredentialBindingRequest>& json_record_spec(const CredentialBindingRequest*) {
  static const RecordSpec<CredentialBindingRequest> spec(
      "struct CredentialBindingRequest",
      {
          optional<&CredentialBindingRequest::auth>("auth"),
          defaulted<&CredentialBindingRequest::grants>("grants"),
          required<&CredentialBindingRequest::scope_admission>("scopeAdmission"),
          optional<&CredentialBindingRequest::credential>("credential"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<LocalScopeAdmissionOptions>& json_record_spec(const LocalScopeAdmissionOptions*) {
  static const RecordSpec<LocalScopeAdmissionOptions> spec(
      "struct LocalScopeAdmissionOptions",
      {
          optional<&LocalScopeAdmissionOptions::denied_before_grant_resolution>("deniedBeforeGrantResolution"),
          optional<&LocalScopeAdmissionOptions::connected_auth_checked_at>("connectedAuthCheckedAt"),
          defaulted<&LocalScopeAdmissionOptions::wildcard_scopes_trusted>("wildcardScopesTrusted"),
      },
      skip_unknown());
  return spec;
}

// ---- Local skill, retry and graph-step scope admission ----

const RecordSpec<LocalAdmissionSource>& json_record_spec(const LocalAdmissionSource*) {
  static const RecordSpec<LocalAdmissionSource> spec(
      "struct LocalAdmissionSource",
      {
          required<&LocalAdmissionSource::type>("type"),
          optional<&LocalAdmissionSource::command>("command"),
          optional<&LocalAdmissionSource::args>("args"),
          optional<&LocalAdmissionSource::timeout_seconds>("timeoutSeconds"),
          optional<&LocalAdmissionSource::sandbox>("sandbox"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<LocalAdmissionSkill>& json_record_spec(const LocalAdmissionSkill*) {
  static const RecordSpec<LocalAdmissionSkill> spec("struct LocalAdmissionSkill",
                                                    {
                                                        required<&LocalAdmissionSkill::name>("name"),
                                                        required<&LocalAdmissionSkill::source>("source"),
                                                        optional<&LocalAdmissionSkill::auth>("auth"),
                                                        optional<&LocalAdmissionSkill::runtime>("runtime"),
                                                    },
                                                    skip_unknown());
  return spec;
}

const RecordSpec<LocalExecutionPolicy>& json_record_spec(const LocalExecutionPolicy*) {
  static const RecordSpec<LocalExecutionPolicy> spec(
      "struct LocalExecutionPolicy",
      {optional<&LocalExecutionPolicy::strict_cli_tool_inline_code>("strictCliToolInlineCode")}, skip_unknown());
  return spec;
}

const RecordSpec<LocalAdmissionOptions>& json_record_spec(const LocalAdmissionOptions*) {
  static const RecordSpec<LocalAdmissionOptions> spec(
      "struct LocalAdmissionOptions",
      {
          optional<&LocalAdmissionOptions::allowed_source_types>("allowedSourceTypes"),
          optional<&LocalAdmissionOptions::max_timeout_seconds>("maxTimeoutSeconds"),
          optional<&LocalAdmissionOptions::connected_grants>("connectedGrants"),
          optional<&LocalAdmissionOptions::connected_auth_checked_at>("connectedAuthCheckedAt"),
          optional<&LocalAdmissionOptions::skip_connected_auth>("skipConnectedAuth"),
          optional<&LocalAdmissionOptions::approved_sandbox_escalation>("approvedSandboxEscalation"),
          optional<&LocalAdmissionOptions::skip_sandbox_escalation>("skipSandboxEscalation"),
          optional<&LocalAdmissionOptions::execution_policy>("executionPolicy"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<AdmissionRetryPolicy>& json_record_spec(const AdmissionRetryPolicy*) {
  static const RecordSpec<AdmissionRetryPolicy> spec(
      "struct RetryPolicy", {required<&AdmissionRetryPolicy::max_attempts>("maxAttempts")}, skip_unknown());
  return spec;
}

const RecordSpec<RetryAdmissionRequest>& json_record_spec(const RetryAdmissionRequest*) {
  static const RecordSpec<RetryAdmissionRequest> spec(
      "struct RetryAdmissionRequest",
      {
          required<&RetryAdmissionRequest::step_id>("stepId"),
          optional<&RetryAdmissionRequest::retry>("retry"),
          optional<&RetryAdmissionRequest::mutating>("mutating"),
          optional<&RetryAdmissionRequest::idempotency_key>("idempotencyKey"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<GraphScopeGrant>& json_record_spec(const GraphScopeGrant*) {
  static const RecordSpec<GraphScopeGrant> spec("struct GraphScopeGrant",
                                                {
                                                    optional<&GraphScopeGrant::grant_id>("grant_id"),
                                                    required<&GraphScopeGrant::scopes>("scopes"),
                                                },
                                                skip_unknown());
  return spec;
}

const RecordSpec<GraphScopeAdmissionRequest>& json_record_spec(const GraphScopeAdmissionRequest*) {
  static const RecordSpec<GraphScopeAdmissionRequest> spec(
      "struct GraphScopeAdmissionRequest",
      {
          required<&GraphScopeAdmissionRequest::step_id>("stepId"),
          required<&GraphScopeAdmissionRequest::requested_scopes>("requestedScopes"),
          required<&GraphScopeAdmissionRequest::grant>("grant"),
      },
      skip_unknown());
  return spec;
}

// ---- Authority proof ----

const RecordSpec<AuthorityProofSandboxDeclaration>& json_record_spec(const AuthorityProofSandboxDeclaration*) {
  static const RecordSpec<AuthorityProofSandboxDeclaration> spec(
      "struct AuthorityProofSandboxDeclaration",
      {
          optional<&AuthorityProofSandboxDeclaration::profile>("profile"),
          optional<&AuthorityProofSandboxDeclaration::cwd_policy>("cwdPolicy", "cwd_policy"),
          optional<&AuthorityProofSandboxDeclaration::network>("network"),
          optional<&AuthorityProofSandboxDeclaration::require_enforcement>("requireEnforcement",
                                                                           "require_enforcement"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<AuthorityProofApprovalGate>& json_record_spec(const AuthorityProofApprovalGate*) {
  static const RecordSpec<AuthorityProofApprovalGate> spec("struct AuthorityProofApprovalGate",
                                                           {
                                                               required<&AuthorityProofApprovalGate::id>("id"),
                                                               optional<&AuthorityProofApprovalGate::type>("type"),
                                                               optional<&AuthorityProofApprovalGate::reason>("reason"),
                                                           },
                                                           skip_unknown());
  return spec;
}

const RecordSpec<AuthorityProofApproval>& json_record_spec(const AuthorityProofApproval*) {
  static const RecordSpec<AuthorityProofApproval> spec("struct AuthorityProofApproval",
                                                       {
                                                           required<&AuthorityProofApproval::gate>("gate"),
                                                           required<&AuthorityProofApproval::approved>("approved"),
                                                       },
                                                       skip_unknown());
  return spec;
}

const RecordSpec<BuildAuthorityProofOptions>& json_record_spec(const BuildAuthorityProofOptions*) {
  using O = BuildAuthorityProofOptions;
  static const RecordSpec<O> spec("struct BuildAuthorityProofOptions",
                                  {
                                      optional<&O::run_id>("runId"),
                                      optional<&O::connected_auth_checked_at>("connectedAuthCheckedAt"),
                                      required<&O::skill_name>("skillName"),
                                      required<&O::source_type>("sourceType"),
                                      optional<&O::auth>("auth"),
                                      defaulted<&O::grants>("grants"),
                                      optional<&O::scope_admission>("scopeAdmission"),
                                      optional<&O::credential>("credential"),
                                      optional<&O::sandbox_declaration>("sandboxDeclaration"),
                                      optional<&O::sandbox_metadata>("sandboxMetadata"),
                                      optional<&O::approval>("approval"),
                                      optional<&O::mutating>("mutating"),
                                  },
                                  skip_unknown());
  return spec;
}

// ---- Public work ----

const RecordSpec<PublicWorkPolicy>& json_record_spec(const PublicWorkPolicy*) {
  using P = PublicWorkPolicy;
  static const RecordSpec<P> spec(
      "struct PublicWorkPolicy",
      {
          optional<&P::blocked_author_patterns>("blocked_author_patterns"),
          optional<&P::blocked_head_ref_prefixes>("blocked_head_ref_prefixes"),
          optional<&P::blocked_exact_labels>("blocked_exact_labels"),
          optional<&P::blocked_label_prefixes>("blocked_label_prefixes"),
          optional<&P::trust_recovery_statuses>("trust_recovery_statuses"),
          optional<&P::require_welcome_signal_for_pull_request_comments>(
              "require_welcome_signal_for_pull_request_comments"),
      },
      skip_unknown());
  return spec;
}

const RecordSpec<PublicPullRequestCandidateRequest>& json_record_spec(const PublicPullRequestCandidateRequest*) {
  using R = PublicPullRequestCandidateRequest;
  static const RecordSpec<R> spec("struct PublicPullRequestCandidateRequest",
                                  {
                                      optional<&R::author_login>("authorLogin"),
                                      optional<&R::title>("title"),
                                      defaulted<&R::labels>("labels"),
                                      optional<&R::head_ref_name>("headRefName"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<PublicRecentOutcome>& json_record_spec(const PublicRecentOutcome*) {
  static const RecordSpec<PublicRecentOutcome> spec(
      "struct PublicRecentOutcome", {optional<&PublicRecentOutcome::status>("status")}, skip_unknown());
  return spec;
}

// ---- State records and events ----

const RecordSpec<AuthorityAdmissionWitness>& json_record_spec(const AuthorityAdmissionWitness*) {
  using W = AuthorityAdmissionWitness;
  static const RecordSpec<W> spec("struct AuthorityAdmissionWitness",
                                  {
                                      required<&W::verb>("verb"),
                                      required<&W::parent_term_id>("parentTermId"),
                                      required<&W::child_term_id>("childTermId"),
                                      optional<&W::idempotency_key>("idempotencyKey"),
                                      optional<&W::capability_ref>("capabilityRef"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<StepAdmissionWitness>& json_record_spec(const StepAdmissionWitness*) {
  static const RecordSpec<StepAdmissionWitness> spec("struct StepAdmissionWitness",
                                                     {
                                                         required<&StepAdmissionWitness::step_id>("stepId"),
                                                         required<&StepAdmissionWitness::receipt_id>("receiptId"),
                                                         optional<&StepAdmissionWitness::authority>("authority"),
                                                     },
                                                     skip_unknown());
  return spec;
}

const RecordSpec<SingleStepState>& json_record_spec(const SingleStepState*) {
  static const RecordSpec<SingleStepState> spec("struct SingleStepState",
                                                {
                                                    required<&SingleStepState::step_id>("stepId"),
                                                    required<&SingleStepState::status>("status"),
                                                    optional<&SingleStepState::started_at>("startedAt"),
                                                    optional<&SingleStepState::completed_at>("completedAt"),
                                                    optional<&SingleStepState::error>("error"),
                                                },
                                                skip_unknown());
  return spec;
}

const RecordSpec<SequentialGraphStepState>& json_record_spec(const SequentialGraphStepState*) {
  using S = SequentialGraphStepState;
  static const RecordSpec<S> spec("struct SequentialGraphStepState",
                                  {
                                      required<&S::step_id>("stepId"),
                                      required<&S::status>("status"),
                                      required<&S::attempts>("attempts"),
                                      optional<&S::started_at>("startedAt"),
                                      optional<&S::completed_at>("completedAt"),
                                      optional<&S::receipt_id>("receiptId"),
                                      optional<&S::outputs>("outputs"),
                                      optional<&S::error>("error"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<SequentialGraphState>& json_record_spec(const SequentialGraphState*) {
  static const RecordSpec<SequentialGraphState> spec("struct SequentialGraphState",
                                                     {
                                                         required<&SequentialGraphState::graph_id>("graphId"),
                                                         required<&SequentialGraphState::status>("status"),
                                                         required<&SequentialGraphState::steps>("steps"),
                                                     },
                                                     skip_unknown());
  return spec;
}

const RecordSpec<GraphRetryPolicy>& json_record_spec(const GraphRetryPolicy*) {
  static const RecordSpec<GraphRetryPolicy> spec(
      "struct RetryPolicy", {required<&GraphRetryPolicy::max_attempts>("maxAttempts")}, skip_unknown());
  return spec;
}

const RecordSpec<SequentialGraphStepDefinition>& json_record_spec(const SequentialGraphStepDefinition*) {
  using D = SequentialGraphStepDefinition;
  static const RecordSpec<D> spec("struct SequentialGraphStepDefinition",
                                  {
                                      required<&D::id>("id"),
                                      optional<&D::context_from>("contextFrom"),
                                      optional<&D::retry>("retry"),
                                      optional<&D::fanout_group>("fanoutGroup"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<FanoutThresholdGate>& json_record_spec(const FanoutThresholdGate*) {
  static const RecordSpec<FanoutThresholdGate> spec("struct FanoutThresholdGate",
                                                    {
                                                        required<&FanoutThresholdGate::step>("step"),
                                                        required<&FanoutThresholdGate::field>("field"),
                                                        required<&FanoutThresholdGate::above>("above"),
                                                        required<&FanoutThresholdGate::action>("action"),
                                                    },
                                                    skip_unknown());
  return spec;
}

const RecordSpec<FanoutConflictGate>& json_record_spec(const FanoutConflictGate*) {
  static const RecordSpec<FanoutConflictGate> spec("struct FanoutConflictGate",
                                                   {
                                                       required<&FanoutConflictGate::field>("field"),
                                                       required<&FanoutConflictGate::steps>("steps"),
                                                       required<&FanoutConflictGate::action>("action"),
                                                   },
                                                   skip_unknown());
  return spec;
}

const RecordSpec<FanoutGroupPolicy>& json_record_spec(const FanoutGroupPolicy*) {
  using P = FanoutGroupPolicy;
  static const RecordSpec<P> spec("struct FanoutGroupPolicy",
                                  {
                                      required<&P::group_id>("groupId"),
                                      required<&P::strategy>("strategy"),
                                      optional<&P::min_success>("minSuccess"),
                                      required<&P::on_branch_failure>("onBranchFailure"),
                                      optional<&P::threshold_gates>("thresholdGates"),
                                      optional<&P::conflict_gates>("conflictGates"),
                                  },
                                  skip_unknown());
  return spec;
}

const RecordSpec<FanoutBranchResult>& json_record_spec(const FanoutBranchResult*) {
  static const RecordSpec<FanoutBranchResult> spec("struct FanoutBranchResult",
                                                   {
                                                       required<&FanoutBranchResult::step_id>("stepId"),
                                                       required<&FanoutBranchResult::status>("status"),
                                                       optional<&FanoutBranchResult::outputs>("outputs"),
                                                   },
                                                   skip_unknown());
  return spec;
}

// Event payloads: "struct variant <Union>::<Variant>" with the variant's members.
const RecordSpec<SingleStepAdmit>& json_record_spec(const SingleStepAdmit*) {
  static const RecordSpec<SingleStepAdmit> spec("struct variant SingleStepEvent::Admit", {}, skip_unknown());
  return spec;
}
const RecordSpec<SingleStepStart>& json_record_spec(const SingleStepStart*) {
  static const RecordSpec<SingleStepStart> spec("struct variant SingleStepEvent::Start",
                                                {required<&SingleStepStart::at>("at")}, skip_unknown());
  return spec;
}
const RecordSpec<SingleStepSucceed>& json_record_spec(const SingleStepSucceed*) {
  static const RecordSpec<SingleStepSucceed> spec(
      "struct variant SingleStepEvent::Succeed",
      {required<&SingleStepSucceed::at>("at"), required<&SingleStepSucceed::admission_witness>("admissionWitness")},
      skip_unknown());
  return spec;
}
const RecordSpec<SingleStepFail>& json_record_spec(const SingleStepFail*) {
  static const RecordSpec<SingleStepFail> spec(
      "struct variant SingleStepEvent::Fail",
      {required<&SingleStepFail::at>("at"), required<&SingleStepFail::error>("error")}, skip_unknown());
  return spec;
}

namespace graph_event {
using base::required;
const RecordSpec<StartStep>& json_record_spec(const StartStep*) {
  static const RecordSpec<StartStep> spec("struct variant SequentialGraphEvent::StartStep",
                                          {required<&StartStep::step_id>("stepId"), required<&StartStep::at>("at")},
                                          skip_unknown());
  return spec;
}
const RecordSpec<StepSucceeded>& json_record_spec(const StepSucceeded*) {
  static const RecordSpec<StepSucceeded> spec("struct variant SequentialGraphEvent::StepSucceeded",
                                              {
                                                  required<&StepSucceeded::step_id>("stepId"),
                                                  required<&StepSucceeded::at>("at"),
                                                  required<&StepSucceeded::receipt_id>("receiptId"),
                                                  required<&StepSucceeded::admission_witness>("admissionWitness"),
                                                  optional<&StepSucceeded::outputs>("outputs"),
                                              },
                                              skip_unknown());
  return spec;
}
const RecordSpec<StepFailed>& json_record_spec(const StepFailed*) {
  static const RecordSpec<StepFailed> spec("struct variant SequentialGraphEvent::StepFailed",
                                           {required<&StepFailed::step_id>("stepId"), required<&StepFailed::at>("at"),
                                            required<&StepFailed::error>("error")},
                                           skip_unknown());
  return spec;
}
const RecordSpec<StepSkipped>& json_record_spec(const StepSkipped*) {
  static const RecordSpec<StepSkipped> spec("struct variant SequentialGraphEvent::StepSkipped",
                                            {required<&StepSkipped::step_id>("stepId"), required<&StepSkipped::at>("at")},
                                            skip_unknown());
  return spec;
}
const RecordSpec<Complete>& json_record_spec(const Complete*) {
  static const RecordSpec<Complete> spec("struct variant SequentialGraphEvent::Complete", {}, skip_unknown());
  return spec;
}
const RecordSpec<PauseGraph>& json_record_spec(const PauseGraph*) {
  static const RecordSpec<PauseGraph> spec("struct variant SequentialGraphEvent::PauseGraph",
                                           {required<&PauseGraph::reason>("reason")}, skip_unknown());
  return spec;
}
const RecordSpec<EscalateGraph>& json_record_spec(const EscalateGraph*) {
  static const RecordSpec<EscalateGraph> spec("struct variant SequentialGraphEvent::EscalateGraph",
                                              {required<&EscalateGraph::reason>("reason")}, skip_unknown());
  return spec;
}
const RecordSpec<FailGraph>& json_record_spec(const FailGraph*) {
  static const RecordSpec<FailGraph> spec("struct variant SequentialGraphEvent::FailGraph",
                                          {required<&FailGraph::error>("error")}, skip_unknown());
  return spec;
}
}  // namespace graph_event

ReadResult<SingleStepEvent> read_single_step_event(const JsonContent& content) {
  static const base::TaggedUnionSpec<SingleStepEvent> spec(
      "internally tagged enum SingleStepEvent", "type",
      {
          base::record_variant<SingleStepEvent, SingleStepAdmit>("admit"),
          base::record_variant<SingleStepEvent, SingleStepStart>("start"),
          base::record_variant<SingleStepEvent, SingleStepSucceed>("succeed"),
          base::record_variant<SingleStepEvent, SingleStepFail>("fail"),
      });
  return spec.read(content);
}

ReadResult<SequentialGraphEvent> read_sequential_graph_event(const JsonContent& content) {
  using E = SequentialGraphEvent;
  static const base::TaggedUnionSpec<E> spec("internally tagged enum SequentialGraphEvent", "type",
                                             {
                                                 base::record_variant<E, graph_event::StartStep>("start_step"),
                                                 base::record_variant<E, graph_event::StepSucceeded>("step_succeeded"),
                                                 base::record_variant<E, graph_event::StepFailed>("step_failed"),
                                                 base::record_variant<E, graph_event::StepSkipped>("step_skipped"),
                                                 base::record_variant<E, graph_event::Complete>("complete"),
                                                 base::record_variant<E, graph_event::PauseGraph>("pause_graph"),
                                                 base::record_variant<E, graph_event::EscalateGraph>("escalate_graph"),
                                                 base::record_variant<E, graph_event::FailGraph>("fail_graph"),
                                             });
  return spec.read(content);
}

namespace {

template <class U, ReadResult<U> (*Read)(const JsonContent&)>
struct UnionCodec {
  using Value = U;
  static ReadResult<Value> read(base::JsonReader& r) {
    auto c = base::read_json_content(r);
    if (!c) return std::unexpected(std::move(c.error()));
    return Read(*c);
  }
  static ReadResult<Value> read(const JsonContent& c) { return Read(c); }
};
using SingleStepEventCodec = UnionCodec<SingleStepEvent, &read_single_step_event>;
using SequentialGraphEventCodec = UnionCodec<SequentialGraphEvent, &read_sequential_graph_event>;

}  // namespace

// ---- Operation payloads ----

namespace input {

template <class P>
const RecordSpec<P>& payload_spec(std::string_view variant, std::initializer_list<base::Member<P>> members) {
  static const RecordSpec<P> spec("struct variant KernelInput::" + std::string(variant), members, skip_unknown());
  return spec;
}

const RecordSpec<AdmitLocalSkill>& json_record_spec(const AdmitLocalSkill*) {
  return payload_spec<AdmitLocalSkill>("AdmitLocalSkill", {required<&AdmitLocalSkill::skill>("skill"),
                                                           defaulted<&AdmitLocalSkill::options>("options")});
}
const RecordSpec<AdmitRetryPolicy>& json_record_spec(const AdmitRetryPolicy*) {
  return payload_spec<AdmitRetryPolicy>("AdmitRetryPolicy", {required<&AdmitRetryPolicy::request>("request")});
}
const RecordSpec<AdmitGraphStepScopes>& json_record_spec(const AdmitGraphStepScopes*) {
  return payload_spec<AdmitGraphStepScopes>("AdmitGraphStepScopes",
                                            {required<&AdmitGraphStepScopes::request>("request")});
}
const RecordSpec<NormalizeSandboxDeclaration>& json_record_spec(const NormalizeSandboxDeclaration*) {
  return payload_spec<NormalizeSandboxDeclaration>("NormalizeSandboxDeclaration",
                                                   {optional<&NormalizeSandboxDeclaration::sandbox>("sandbox")});
}
const RecordSpec<SandboxRequiresApproval>& json_record_spec(const SandboxRequiresApproval*) {
  return payload_spec<SandboxRequiresApproval>("SandboxRequiresApproval",
                                               {optional<&SandboxRequiresApproval::sandbox>("sandbox")});
}
const RecordSpec<AdmitSandbox>& json_record_spec(const AdmitSandbox*) {
  return payload_spec<AdmitSandbox>(
      "AdmitSandbox", {optional<&AdmitSandbox::sandbox>("sandbox"), defaulted<&AdmitSandbox::options>("options")});
}
const RecordSpec<BuildLocalScopeAdmission>& json_record_spec(const BuildLocalScopeAdmission*) {
  return payload_spec<BuildLocalScopeAdmission>("BuildLocalScopeAdmission",
                                                {optional<&BuildLocalScopeAdmission::auth>("auth"),
                                                 defaulted<&BuildLocalScopeAdmission::grants>("grants"),
                                                 defaulted<&BuildLocalScopeAdmission::options>("options")});
}
const RecordSpec<BuildAuthorityProofMetadata>& json_record_spec(const BuildAuthorityProofMetadata*) {
  return payload_spec<BuildAuthorityProofMetadata>("BuildAuthorityProofMetadata",
                                                   {required<&BuildAuthorityProofMetadata::options>("options")});
}
const RecordSpec<ValidateCredentialBinding>& json_record_spec(const ValidateCredentialBinding*) {
  return payload_spec<ValidateCredentialBinding>("ValidateCredentialBinding",
                                                 {required<&ValidateCredentialBinding::request>("request")});
}
const RecordSpec<EvaluatePublicPullRequestCandidate>& json_record_spec(const EvaluatePublicPullRequestCandidate*) {
  return payload_spec<EvaluatePublicPullRequestCandidate>(
      "EvaluatePublicPullRequestCandidate", {required<&EvaluatePublicPullRequestCandidate::request>("request"),
                                             defaulted<&EvaluatePublicPullRequestCandidate::policy>("policy")});
}
const RecordSpec<EvaluatePublicCommentOpportunity>& json_record_spec(const EvaluatePublicCommentOpportunity*) {
  return payload_spec<EvaluatePublicCommentOpportunity>(
      "EvaluatePublicCommentOpportunity",
      {required<&EvaluatePublicCommentOpportunity::request, CommentOpportunityCodec>("request"),
       defaulted<&EvaluatePublicCommentOpportunity::policy>("policy")});
}
const RecordSpec<NormalizePublicWorkPolicy>& json_record_spec(const NormalizePublicWorkPolicy*) {
  return payload_spec<NormalizePublicWorkPolicy>("NormalizePublicWorkPolicy",
                                                 {defaulted<&NormalizePublicWorkPolicy::policy>("policy")});
}
const RecordSpec<CreateSingleStepState>& json_record_spec(const CreateSingleStepState*) {
  return payload_spec<CreateSingleStepState>("CreateSingleStepState",
                                             {required<&CreateSingleStepState::step_id>("stepId")});
}
const RecordSpec<TransitionSingleStep>& json_record_spec(const TransitionSingleStep*) {
  return payload_spec<TransitionSingleStep>(
      "TransitionSingleStep", {required<&TransitionSingleStep::state>("state"),
                               required<&TransitionSingleStep::event, SingleStepEventCodec>("event")});
}
const RecordSpec<CreateSequentialGraphState>& json_record_spec(const CreateSequentialGraphState*) {
  return payload_spec<CreateSequentialGraphState>("CreateSequentialGraphState",
                                                  {required<&CreateSequentialGraphState::graph_id>("graphId"),
                                                   required<&CreateSequentialGraphState::steps>("steps")});
}
const RecordSpec<PlanSequentialGraphTransition>& json_record_spec(const PlanSequentialGraphTransition*) {
  using P = PlanSequentialGraphTransition;
  return payload_spec<P>("PlanSequentialGraphTransition",
                         {required<&P::state>("state"), required<&P::steps>("steps"),
                          defaulted<&P::fanout_policies>("fanoutPolicies"),
                          optional<&P::resolved_fanout_gate_keys>("resolvedFanoutGateKeys")});
}
const RecordSpec<TransitionSequentialGraph>& json_record_spec(const TransitionSequentialGraph*) {
  return payload_spec<TransitionSequentialGraph>(
      "TransitionSequentialGraph", {required<&TransitionSequentialGraph::state>("state"),
                                    required<&TransitionSequentialGraph::event, SequentialGraphEventCodec>("event")});
}
const RecordSpec<EvaluateFanoutSync>& json_record_spec(const EvaluateFanoutSync*) {
  return payload_spec<EvaluateFanoutSync>("EvaluateFanoutSync",
                                          {required<&EvaluateFanoutSync::policy>("policy"),
                                           required<&EvaluateFanoutSync::results>("results"),
                                           optional<&EvaluateFanoutSync::resolved_gate_keys>("resolvedGateKeys")});
}
const RecordSpec<DecisionKeyInput>& json_record_spec(const DecisionKeyInput*) {
  static const RecordSpec<DecisionKeyInput> spec("struct DecisionKeyInput",
                                                 {required<&DecisionKeyInput::group_id>("groupId"),
                                                  required<&DecisionKeyInput::rule_fired>("ruleFired")},
                                                 skip_unknown());
  return spec;
}
const RecordSpec<FanoutSyncDecisionKey>& json_record_spec(const FanoutSyncDecisionKey*) {
  return payload_spec<FanoutSyncDecisionKey>("FanoutSyncDecisionKey",
                                             {required<&FanoutSyncDecisionKey::decision>("decision")});
}

}  // namespace input

bool is_kernel_input_kind(std::string_view kind) {
  return std::find(kKernelInputKinds.begin(), kKernelInputKinds.end(), kind) != kKernelInputKinds.end();
}

ReadResult<KernelInput> read_kernel_input(const JsonContent& content) {
  using K = KernelInput;
  static const base::TaggedUnionSpec<K> spec(
      "internally tagged enum KernelInput", "kind",
      {
          base::record_variant<K, input::AdmitLocalSkill>(kKernelInputKinds[0]),
          base::record_variant<K, input::AdmitRetryPolicy>(kKernelInputKinds[1]),
          base::record_variant<K, input::AdmitGraphStepScopes>(kKernelInputKinds[2]),
          base::record_variant<K, input::NormalizeSandboxDeclaration>(kKernelInputKinds[3]),
          base::record_variant<K, input::SandboxRequiresApproval>(kKernelInputKinds[4]),
          base::record_variant<K, input::AdmitSandbox>(kKernelInputKinds[5]),
          base::record_variant<K, input::BuildLocalScopeAdmission>(kKernelInputKinds[6]),
          base::record_variant<K, input::BuildAuthorityProofMetadata>(kKernelInputKinds[7]),
          base::record_variant<K, input::ValidateCredentialBinding>(kKernelInputKinds[8]),
          base::record_variant<K, input::EvaluatePublicPullRequestCandidate>(kKernelInputKinds[9]),
          base::record_variant<K, input::EvaluatePublicCommentOpportunity>(kKernelInputKinds[10]),
          base::record_variant<K, input::NormalizePublicWorkPolicy>(kKernelInputKinds[11]),
          base::record_variant<K, input::CreateSingleStepState>(kKernelInputKinds[12]),
          base::record_variant<K, input::TransitionSingleStep>(kKernelInputKinds[13]),
          base::record_variant<K, input::CreateSequentialGraphState>(kKernelInputKinds[14]),
          base::record_variant<K, input::PlanSequentialGraphTransition>(kKernelInputKinds[15]),
          base::record_variant<K, input::TransitionSequentialGraph>(kKernelInputKinds[16]),
          base::record_variant<K, input::EvaluateFanoutSync>(kKernelInputKinds[17]),
          base::record_variant<K, input::FanoutSyncDecisionKey>(kKernelInputKinds[18]),
      });
  return spec.read(content);
}

ReadResult<KernelInput> read_kernel_document(const JsonContent& document) {
  if (document.is_object()) {
    const JsonContent* input = nullptr;
    size_t count = 0;
    for (const auto& [key, value] : document.as_object()) {
      if (key == "input") {
        ++count;
        input = &value;
      }
    }
    if (count == 1) {
      if (auto enveloped = read_kernel_input(*input)) return enveloped;
    }
  }
  if (auto bare = read_kernel_input(document)) return bare;
  return std::unexpected(base::untagged_mismatch("KernelDocument"));
}

}  // namespace zelk::kernel
