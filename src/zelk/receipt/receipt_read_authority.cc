// The member tables of a receipt's authority: terms, bounds, conditions,
// approvals, effect limits and guards, attenuation and subset proofs.
#include "zelk/receipt/receipt_read.h"

#include "zelk/base/record.h"

namespace zelk::receipt {

using base::defaulted;
using base::optional;
using base::RecordSpec;
using base::required;

// Ties each JSON member name to its field. All tables here share three rules: a required member
// must appear, an optional one may be absent or null, and a defaulted one may be absent but not
// null. So `"attenuation":null` is refused, while `"mandate_ref":null` is read.
const RecordSpec<ReceiptAuthority>& json_record_spec(const ReceiptAuthority*) {
  // The order of entries is part of the format, because array form matches elements to members by
  // position. Here `enforcement` is required and last, so an array of 7 elements is refused with
  // "invalid length 7". Moving an entry would change which array texts can be read.
  static const RecordSpec<ReceiptAuthority> spec("struct ReceiptAuthority", {
      required<&ReceiptAuthority::actor_ref>("actor_ref"),
      defaulted<&ReceiptAuthority::grant_refs>("grant_refs"),
      defaulted<&ReceiptAuthority::scope_refs>("scope_refs"),
      defaulted<&ReceiptAuthority::authority_proof_refs>("authority_proof_refs"),
      required<&ReceiptAuthority::attenuation>("attenuation"),
      optional<&ReceiptAuthority::mandate_ref>("mandate_ref"),
      defaulted<&ReceiptAuthority::terms>("terms"),
      required<&ReceiptAuthority::enforcement>("enforcement"),
  });
  // The table is a function-local static, built once on the first call and kept until the program
  // ends, so the returned reference stays valid. The pointer argument only selects the overload
  // and is never read.
  return spec;
}

// Both members may be absent, so `{}` is a valid attenuation, though the authority must still
// carry the member itself. Array form has no such freedom: an optional member needs an element, if
// only null, so both positions must be filled.
const RecordSpec<AuthorityAttenuation>& json_record_spec(const AuthorityAttenuation*) {
  static const RecordSpec<AuthorityAttenuation> spec("struct AuthorityAttenuation", {
      optional<&AuthorityAttenuation::parent_authority_ref>("parent_authority_ref"),
      optional<&AuthorityAttenuation::subset_proof>("subset_proof"),
  });
  return spec;
}

// `compared_terms` is required although it is a list: a proof must write `[]` when it compared
// nothing, where a defaulted list could be left out. In array form `proof_ref` at index 4 needs an
// element too, so four elements fail with "invalid length 4".
const RecordSpec<AuthoritySubsetProof>& json_record_spec(const AuthoritySubsetProof*) {
  static const RecordSpec<AuthoritySubsetProof> spec("struct AuthoritySubsetProof", {
      required<&AuthoritySubsetProof::parent_authority_ref>("parent_authority_ref"),
      required<&AuthoritySubsetProof::comparison_algorithm>("comparison_algorithm"),
      required<&AuthoritySubsetProof::result>("result"),
      required<&AuthoritySubsetProof::compared_terms>("compared_terms"),
      optional<&AuthoritySubsetProof::proof_ref>("proof_ref"),
      required<&AuthoritySubsetProof::checked_at>("checked_at"),
  });
  return spec;
}

// One element of a proof's `compared_terms`. With every member required, the short form is always
// three elements, such as `["c","p","equal"]`. The relation may be `equal` or `subset`, while the
// `result` of the whole proof accepts `subset` alone.
const RecordSpec<AuthoritySubsetComparison>& json_record_spec(const AuthoritySubsetComparison*) {
  static const RecordSpec<AuthoritySubsetComparison> spec("struct AuthoritySubsetComparison", {
      required<&AuthoritySubsetComparison::child_term_id>("child_term_id"),
      required<&AuthoritySubsetComparison::parent_term_id>("parent_term_id"),
      required<&AuthoritySubsetComparison::relation>("relation"),
  });
  return spec;
}

// Only `profile_hash` must be given. The three lists come last and are defaulted, so `["h"]` is a
// complete array form and leaves them at their defaults.
const RecordSpec<ReceiptEnforcement>& json_record_spec(const ReceiptEnforcement*) {
  static const RecordSpec<ReceiptEnforcement> spec("struct ReceiptEnforcement", {
      required<&ReceiptEnforcement::profile_hash>("profile_hash"),
      defaulted<&ReceiptEnforcement::redaction_refs>("redaction_refs"),
      defaulted<&ReceiptEnforcement::setup_refs>("setup_refs"),
      defaulted<&ReceiptEnforcement::teardown_refs>("teardown_refs"),
  });
  return spec;
}

// `verbs` and `bounds` must be present but may be empty, as `[]` and `{}`. The required
// `issued_by_ref` sits at index 10, after the optional `expires_at` at index 9. An array of 8
// elements is therefore refused with "invalid length 9": `capabilities` at index 8 can default,
// `expires_at` cannot.
const RecordSpec<AuthorityTerm>& json_record_spec(const AuthorityTerm*) {
  static const RecordSpec<AuthorityTerm> spec("struct AuthorityTerm", {
      required<&AuthorityTerm::term_id>("term_id"),
      required<&AuthorityTerm::principal_ref>("principal_ref"),
      required<&AuthorityTerm::resource_ref>("resource_ref"),
      required<&AuthorityTerm::resource_family>("resource_family"),
      required<&AuthorityTerm::verbs>("verbs"),
      required<&AuthorityTerm::bounds>("bounds"),
      defaulted<&AuthorityTerm::conditions>("conditions"),
      defaulted<&AuthorityTerm::approvals>("approvals"),
      defaulted<&AuthorityTerm::capabilities>("capabilities"),
      optional<&AuthorityTerm::expires_at>("expires_at"),
      required<&AuthorityTerm::issued_by_ref>("issued_by_ref"),
      optional<&AuthorityTerm::credential_ref>("credential_ref"),
  });
  return spec;
}

// Nothing is required, so `{}` reads as bounds with every member left out. In array form the
// optional `max_child_depth` at index 11 still needs an element, so all 12 must be written. With
// three elements the refusal says length 6, the place of `max_cost_units`, since indexes 3 to 5
// can default.
const RecordSpec<AuthorityBounds>& json_record_spec(const AuthorityBounds*) {
  static const RecordSpec<AuthorityBounds> spec("struct AuthorityBounds", {
      defaulted<&AuthorityBounds::repo_path_globs>("repo_path_globs"),
      defaulted<&AuthorityBounds::branch_patterns>("branch_patterns"),
      defaulted<&AuthorityBounds::filesystem_roots>("filesystem_roots"),
      defaulted<&AuthorityBounds::network_destinations>("network_destinations"),
      defaulted<&AuthorityBounds::deployment_environments>("deployment_environments"),
      defaulted<&AuthorityBounds::token_audiences>("token_audiences"),
      optional<&AuthorityBounds::max_cost_units>("max_cost_units"),
      defaulted<&AuthorityBounds::effect_limits>("effect_limits"),
      defaulted<&AuthorityBounds::effects>("effects"),
      optional<&AuthorityBounds::max_runtime_ms>("max_runtime_ms"),
      optional<&AuthorityBounds::max_fanout>("max_fanout"),
      optional<&AuthorityBounds::max_child_depth>("max_child_depth"),
  });
  return spec;
}

// `parameters` is optional and last, so the object form may omit it but the array form may not:
// `["c","within_budget",[]]` fails with "invalid length 3".
const RecordSpec<AuthorityCondition>& json_record_spec(const AuthorityCondition*) {
  static const RecordSpec<AuthorityCondition> spec("struct AuthorityCondition", {
      required<&AuthorityCondition::condition_id>("condition_id"),
      required<&AuthorityCondition::predicate>("predicate"),
      defaulted<&AuthorityCondition::refs>("refs"),
      optional<&AuthorityCondition::parameters>("parameters"),
  });
  return spec;
}

// The defaulted `criterion_ids` comes last, so `[REF,null,null]` is complete, while `[REF]` stops
// at index 1, where `approved_by_ref` needs at least a null.
const RecordSpec<AuthorityApproval>& json_record_spec(const AuthorityApproval*) {
  static const RecordSpec<AuthorityApproval> spec("struct AuthorityApproval", {
      required<&AuthorityApproval::approval_ref>("approval_ref"),
      optional<&AuthorityApproval::approved_by_ref>("approved_by_ref"),
      optional<&AuthorityApproval::approved_at>("approved_at"),
      defaulted<&AuthorityApproval::criterion_ids>("criterion_ids"),
  });
  return spec;
}

// The six flags at the end are defaulted, so an array may stop after `authorization_form` at index
// 12, making 13 elements the shortest form. A flag may be left out but not null. `channels` is
// required even when empty, and stands between optional members, which matters for counting
// positions.
const RecordSpec<AuthorityEffectLimit>& json_record_spec(const AuthorityEffectLimit*) {
  static const RecordSpec<AuthorityEffectLimit> spec("struct AuthorityEffectLimit", {
      required<&AuthorityEffectLimit::family>("family"),
      required<&AuthorityEffectLimit::unit>("unit"),
      optional<&AuthorityEffectLimit::max_per_call_units>("max_per_call_units"),
      optional<&AuthorityEffectLimit::max_per_run_units>("max_per_run_units"),
      optional<&AuthorityEffectLimit::max_per_period_units>("max_per_period_units"),
      optional<&AuthorityEffectLimit::period>("period"),
      required<&AuthorityEffectLimit::channels>("channels"),
      optional<&AuthorityEffectLimit::realm>("realm"),
      optional<&AuthorityEffectLimit::peer>("peer"),
      optional<&AuthorityEffectLimit::operation>("operation"),
      optional<&AuthorityEffectLimit::preflight_ttl_ms>("preflight_ttl_ms"),
      optional<&AuthorityEffectLimit::approval_threshold_units>("approval_threshold_units"),
      optional<&AuthorityEffectLimit::authorization_form>("authorization_form"),
      defaulted<&AuthorityEffectLimit::preflight_required>("preflight_required"),
      defaulted<&AuthorityEffectLimit::commitment_required>("commitment_required"),
      defaulted<&AuthorityEffectLimit::idempotency_required>("idempotency_required"),
      defaulted<&AuthorityEffectLimit::recovery_required>("recovery_required"),
      defaulted<&AuthorityEffectLimit::receipt_before_success>("receipt_before_success"),
      defaulted<&AuthorityEffectLimit::single_use_capability>("single_use_capability"),
  });
  return spec;
}

// Both lists are defaulted, so `["f"]` is enough, but a list written as null is refused.
const RecordSpec<AuthorityEffectGuard>& json_record_spec(const AuthorityEffectGuard*) {
  static const RecordSpec<AuthorityEffectGuard> spec("struct AuthorityEffectGuard", {
      required<&AuthorityEffectGuard::family>("family"),
      defaulted<&AuthorityEffectGuard::guard_kinds>("guard_kinds"),
      defaulted<&AuthorityEffectGuard::proof_kinds>("proof_kinds"),
  });
  return spec;
}

}  // namespace zelk::receipt
