// The record tables of the authority-proof options and the public-work
// policy and requests in kernel input documents.
#include "zelk/kernel/kernel_input.h"

#include "zelk/base/record.h"

namespace zelk::kernel {

using base::defaulted;
using base::JsonContent;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;
using base::skip_unknown;

// No entry is required, so an empty object leaves no required member unfilled.
const RecordSpec<AuthorityProofSandboxDeclaration>& json_record_spec(const AuthorityProofSandboxDeclaration*) {
  // Two entries pass a second, snake_case spelling after the camelCase one: "cwdPolicy" with
  // "cwd_policy", and "requireEnforcement" with "require_enforcement". The single-word names need
  // no second form. Keep both strings when editing these entries, or documents written in one of
  // the spellings stop matching.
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

// Only "id" is required, so a gate can be given by its identifier alone, with "type" and "reason"
// as additions.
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

// Both members are required: a decision is read together with the gate it belongs to, and neither
// half stands on its own.
const RecordSpec<AuthorityProofApproval>& json_record_spec(const AuthorityProofApproval*) {
  static const RecordSpec<AuthorityProofApproval> spec("struct AuthorityProofApproval",
                                                       {
                                                           required<&AuthorityProofApproval::gate>("gate"),
                                                           required<&AuthorityProofApproval::approved>("approved"),
                                                       },
                                                       skip_unknown());
  return spec;
}

// Of the twelve members only "skillName" and "sourceType" are required. Nine are optional, and
// "grants" is the single defaulted one.
const RecordSpec<BuildAuthorityProofOptions>& json_record_spec(const BuildAuthorityProofOptions*) {
  using O = BuildAuthorityProofOptions;
  // The table is built once, on the first call, and shared afterwards. Because it is local to the
  // function, its construction does not depend on the order in which the globals of different
  // source files are initialised. The alias `O` only shortens the member pointers.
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

// All members are optional, so a policy may set just the lists it cares about and `{}` is a
// complete record as far as this table goes.
const RecordSpec<PublicWorkPolicy>& json_record_spec(const PublicWorkPolicy*) {
  using P = PublicWorkPolicy;
  // The JSON names here are snake_case and equal the field names, unlike the camelCase names of
  // the other tables in this file. Changing them to match their neighbours would stop existing
  // policy documents from matching.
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

// Nothing is required. "labels" goes through `defaulted` while the three text-like members beside
// it go through `optional`, so the two kinds of entry are not interchangeable when the field types
// change.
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

// The single member is optional, so an outcome without a status is still a record the table
// accepts as complete.
const RecordSpec<PublicRecentOutcome>& json_record_spec(const PublicRecentOutcome*) {
  static const RecordSpec<PublicRecentOutcome> spec(
      "struct PublicRecentOutcome", {optional<&PublicRecentOutcome::status>("status")}, skip_unknown());
  return spec;
}

}  // namespace zelk::kernel
