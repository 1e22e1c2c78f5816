#include "zelk/receipt/receipt_read.h"

#include "zelk/base/record.h"

namespace zelk::receipt {

using base::CountCodec;
using base::defaulted;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;

const RecordSpec<Receipt>& json_record_spec(const Receipt*) {
  static const RecordSpec<Receipt> spec("struct Receipt", {
      required<&Receipt::schema>("schema"),
      required<&Receipt::id>("id"),
      required<&Receipt::created_at>("created_at"),
      required<&Receipt::canonicalization>("canonicalization"),
      required<&Receipt::issuer>("issuer"),
      required<&Receipt::signature>("signature"),
      required<&Receipt::digest>("digest"),
      required<&Receipt::idempotency>("idempotency"),
      required<&Receipt::subject>("subject"),
      required<&Receipt::authority>("authority"),
      defaulted<&Receipt::signals>("signals"),
      defaulted<&Receipt::decisions>("decisions"),
      defaulted<&Receipt::acts>("acts"),
      required<&Receipt::seal>("seal"),
      optional<&Receipt::lineage>("lineage"),
      optional<&Receipt::metadata>("metadata"),
  });
  return spec;
}

const RecordSpec<ReceiptIssuer>& json_record_spec(const ReceiptIssuer*) {
  static const RecordSpec<ReceiptIssuer> spec("struct ReceiptIssuer", {
      required<&ReceiptIssuer::type>("type"),
      required<&ReceiptIssuer::kid>("kid"),
      required<&ReceiptIssuer::public_key_sha256>("public_key_sha256"),
  });
  return spec;
}

const RecordSpec<ReceiptSignature>& json_record_spec(const ReceiptSignature*) {
  static const RecordSpec<ReceiptSignature> spec("struct ReceiptSignature", {
      required<&ReceiptSignature::alg>("alg"),
      required<&ReceiptSignature::value>("value"),
  });
  return spec;
}

const RecordSpec<ReceiptIdempotency>& json_record_spec(const ReceiptIdempotency*) {
  static const RecordSpec<ReceiptIdempotency> spec("struct ReceiptIdempotency", {
      required<&ReceiptIdempotency::intent_key>("intent_key"),
      required<&ReceiptIdempotency::trigger_fingerprint>("trigger_fingerprint"),
      required<&ReceiptIdempotency::content_hash>("content_hash"),
  });
  return spec;
}

const RecordSpec<Subject>& json_record_spec(const Subject*) {
  static const RecordSpec<Subject> spec("struct Subject", {
      required<&Subject::kind>("kind"),
      required<&Subject::ref>("ref"),
      optional<&Subject::input_context>("input_context"),
      defaulted<&Subject::commitments>("commitments"),
  });
  return spec;
}

const RecordSpec<ReceiptInputContext>& json_record_spec(const ReceiptInputContext*) {
  static const RecordSpec<ReceiptInputContext> spec("struct ReceiptInputContext", {
      required<&ReceiptInputContext::source>("source"),
      required<&ReceiptInputContext::preview>("preview"),
      required<&ReceiptInputContext::value_hash>("value_hash"),
  });
  return spec;
}

const RecordSpec<ReceiptCommitment>& json_record_spec(const ReceiptCommitment*) {
  static const RecordSpec<ReceiptCommitment> spec("struct ReceiptCommitment", {
      required<&ReceiptCommitment::scope>("scope"),
      required<&ReceiptCommitment::algorithm>("algorithm"),
      required<&ReceiptCommitment::value>("value"),
      required<&ReceiptCommitment::canonicalization>("canonicalization"),
  });
  return spec;
}

const RecordSpec<ReceiptAuthority>& json_record_spec(const ReceiptAuthority*) {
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
  return spec;
}

const RecordSpec<AuthorityAttenuation>& json_record_spec(const AuthorityAttenuation*) {
  static const RecordSpec<AuthorityAttenuation> spec("struct AuthorityAttenuation", {
      optional<&AuthorityAttenuation::parent_authority_ref>("parent_authority_ref"),
      optional<&AuthorityAttenuation::subset_proof>("subset_proof"),
  });
  return spec;
}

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

const RecordSpec<AuthoritySubsetComparison>& json_record_spec(const AuthoritySubsetComparison*) {
  static const RecordSpec<AuthoritySubsetComparison> spec("struct AuthoritySubsetComparison", {
      required<&AuthoritySubsetComparison::child_term_id>("child_term_id"),
      required<&AuthoritySubsetComparison::parent_term_id>("parent_term_id"),
      required<&AuthoritySubsetComparison::relation>("relation"),
  });
  return spec;
}

const RecordSpec<ReceiptEnforcement>& json_record_spec(const ReceiptEnforcement*) {
  static const RecordSpec<ReceiptEnforcement> spec("struct ReceiptEnforcement", {
      required<&ReceiptEnforcement::profile_hash>("profile_hash"),
      defaulted<&ReceiptEnforcement::redaction_refs>("redaction_refs"),
      defaulted<&ReceiptEnforcement::setup_refs>("setup_refs"),
      defaulted<&ReceiptEnforcement::teardown_refs>("teardown_refs"),
  });
  return spec;
}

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

const RecordSpec<AuthorityCondition>& json_record_spec(const AuthorityCondition*) {
  static const RecordSpec<AuthorityCondition> spec("struct AuthorityCondition", {
      required<&AuthorityCondition::condition_id>("condition_id"),
      required<&AuthorityCondition::predicate>("predicate"),
      defaulted<&AuthorityCondition::refs>("refs"),
      optional<&AuthorityCondition::parameters>("parameters"),
  });
  return spec;
}

const RecordSpec<AuthorityApproval>& json_record_spec(const AuthorityApproval*) {
  static const RecordSpec<AuthorityApproval> spec("struct AuthorityApproval", {
      required<&AuthorityApproval::approval_ref>("approval_ref"),
      optional<&AuthorityApproval::approved_by_ref>("approved_by_ref"),
      optional<&AuthorityApproval::approved_at>("approved_at"),
      defaulted<&AuthorityApproval::criterion_ids>("criterion_ids"),
  });
  return spec;
}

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

const RecordSpec<AuthorityEffectGuard>& json_record_spec(const AuthorityEffectGuard*) {
  static const RecordSpec<AuthorityEffectGuard> spec("struct AuthorityEffectGuard", {
      required<&AuthorityEffectGuard::family>("family"),
      defaulted<&AuthorityEffectGuard::guard_kinds>("guard_kinds"),
      defaulted<&AuthorityEffectGuard::proof_kinds>("proof_kinds"),
  });
  return spec;
}

const RecordSpec<Decision>& json_record_spec(const Decision*) {
  static const RecordSpec<Decision> spec("struct Decision", {
      required<&Decision::decision_id>("decision_id"),
      required<&Decision::choice>("choice"),
      required<&Decision::inputs>("inputs"),
      required<&Decision::proposed_intent>("proposed_intent"),
      optional<&Decision::selected_act_id>("selected_act_id"),
      optional<&Decision::selected_harness_ref>("selected_harness_ref"),
      required<&Decision::justification>("justification"),
      optional<&Decision::closure>("closure"),
      defaulted<&Decision::artifact_refs>("artifact_refs"),
  });
  return spec;
}

const RecordSpec<DecisionInputs>& json_record_spec(const DecisionInputs*) {
  static const RecordSpec<DecisionInputs> spec("struct DecisionInputs", {
      defaulted<&DecisionInputs::signal_refs>("signal_refs"),
      optional<&DecisionInputs::target_ref>("target_ref"),
      defaulted<&DecisionInputs::opportunity_refs>("opportunity_refs"),
      optional<&DecisionInputs::selection_ref>("selection_ref"),
  });
  return spec;
}

const RecordSpec<DecisionJustification>& json_record_spec(const DecisionJustification*) {
  static const RecordSpec<DecisionJustification> spec("struct DecisionJustification", {
      required<&DecisionJustification::summary>("summary"),
      defaulted<&DecisionJustification::evidence_refs>("evidence_refs"),
  });
  return spec;
}

const RecordSpec<Intent>& json_record_spec(const Intent*) {
  static const RecordSpec<Intent> spec("struct Intent", {
      required<&Intent::purpose>("purpose"),
      required<&Intent::legitimacy>("legitimacy"),
      defaulted<&Intent::success_criteria>("success_criteria"),
      defaulted<&Intent::constraints>("constraints"),
      defaulted<&Intent::derived_from>("derived_from"),
  });
  return spec;
}

const RecordSpec<SuccessCriterion>& json_record_spec(const SuccessCriterion*) {
  static const RecordSpec<SuccessCriterion> spec("struct SuccessCriterion", {
      required<&SuccessCriterion::criterion_id>("criterion_id"),
      required<&SuccessCriterion::statement>("statement"),
      required<&SuccessCriterion::required>("required"),
  });
  return spec;
}

const RecordSpec<CriterionBinding>& json_record_spec(const CriterionBinding*) {
  static const RecordSpec<CriterionBinding> spec("struct CriterionBinding", {
      required<&CriterionBinding::criterion_id>("criterion_id"),
      required<&CriterionBinding::status>("status"),
      defaulted<&CriterionBinding::evidence_refs>("evidence_refs"),
      defaulted<&CriterionBinding::verification_refs>("verification_refs"),
      optional<&CriterionBinding::summary>("summary"),
  });
  return spec;
}

const RecordSpec<Closure>& json_record_spec(const Closure*) {
  static const RecordSpec<Closure> spec("struct Closure", {
      required<&Closure::disposition>("disposition"),
      required<&Closure::reason_code>("reason_code"),
      required<&Closure::summary>("summary"),
      required<&Closure::closed_at>("closed_at"),
  });
  return spec;
}

const RecordSpec<RunnerProvenance>& json_record_spec(const RunnerProvenance*) {
  static const RecordSpec<RunnerProvenance> spec("struct RunnerProvenance", {
      optional<&RunnerProvenance::provider>("provider"),
      optional<&RunnerProvenance::model>("model"),
      optional<&RunnerProvenance::prompt_version>("prompt_version"),
  });
  return spec;
}

const RecordSpec<ReceiptAct>& json_record_spec(const ReceiptAct*) {
  static const RecordSpec<ReceiptAct> spec("struct ReceiptAct", {
      required<&ReceiptAct::id>("id"),
      required<&ReceiptAct::form>("form"),
      required<&ReceiptAct::intent>("intent"),
      required<&ReceiptAct::summary>("summary"),
      defaulted<&ReceiptAct::criterion_bindings>("criterion_bindings"),
      optional<&ReceiptAct::by>("by"),
      defaulted<&ReceiptAct::source_refs>("source_refs"),
      defaulted<&ReceiptAct::target_refs>("target_refs"),
      defaulted<&ReceiptAct::artifact_refs>("artifact_refs"),
      optional<&ReceiptAct::context_ref>("context_ref"),
      required<&ReceiptAct::closure>("closure"),
      optional<&ReceiptAct::revision>("revision"),
      optional<&ReceiptAct::verification>("verification"),
  });
  return spec;
}

const RecordSpec<RevisionDetails>& json_record_spec(const RevisionDetails*) {
  static const RecordSpec<RevisionDetails> spec("struct RevisionDetails", {
      required<&RevisionDetails::change_request>("change_request"),
      required<&RevisionDetails::change_plan>("change_plan"),
      defaulted<&RevisionDetails::target_surfaces>("target_surfaces"),
      defaulted<&RevisionDetails::invariants>("invariants"),
      optional<&RevisionDetails::verification>("verification"),
      defaulted<&RevisionDetails::handoff_refs>("handoff_refs"),
      defaulted<&RevisionDetails::revision_refs>("revision_refs"),
  });
  return spec;
}

const RecordSpec<ChangeRequest>& json_record_spec(const ChangeRequest*) {
  static const RecordSpec<ChangeRequest> spec("struct ChangeRequest", {
      required<&ChangeRequest::request_id>("request_id"),
      required<&ChangeRequest::summary>("summary"),
      defaulted<&ChangeRequest::target_surfaces>("target_surfaces"),
      defaulted<&ChangeRequest::success_criteria>("success_criteria"),
  });
  return spec;
}

const RecordSpec<ChangePlan>& json_record_spec(const ChangePlan*) {
  static const RecordSpec<ChangePlan> spec("struct ChangePlan", {
      required<&ChangePlan::plan_id>("plan_id"),
      required<&ChangePlan::summary>("summary"),
      defaulted<&ChangePlan::steps>("steps"),
      defaulted<&ChangePlan::risks>("risks"),
  });
  return spec;
}

const RecordSpec<TargetSurface>& json_record_spec(const TargetSurface*) {
  static const RecordSpec<TargetSurface> spec("struct TargetSurface", {
      required<&TargetSurface::surface_ref>("surface_ref"),
      required<&TargetSurface::mutating>("mutating"),
      optional<&TargetSurface::rationale>("rationale"),
  });
  return spec;
}

const RecordSpec<VerificationDetails>& json_record_spec(const VerificationDetails*) {
  static const RecordSpec<VerificationDetails> spec("struct VerificationDetails", {
      required<&VerificationDetails::criterion_ids>("criterion_ids"),
      required<&VerificationDetails::verification>("verification"),
      optional<&VerificationDetails::deployment_ref>("deployment_ref"),
  });
  return spec;
}

const RecordSpec<Verification>& json_record_spec(const Verification*) {
  static const RecordSpec<Verification> spec("struct Verification", {
      optional<&Verification::schema>("schema"),
      optional<&Verification::verification_id>("verification_id"),
      required<&Verification::status>("status"),
      required<&Verification::checks>("checks"),
      optional<&Verification::verified_at>("verified_at"),
      required<&Verification::evidence_refs>("evidence_refs"),
  });
  return spec;
}

const RecordSpec<VerificationCheck>& json_record_spec(const VerificationCheck*) {
  static const RecordSpec<VerificationCheck> spec("struct VerificationCheck", {
      required<&VerificationCheck::check_id>("check_id"),
      required<&VerificationCheck::criterion_ids>("criterion_ids"),
      required<&VerificationCheck::status>("status"),
      optional<&VerificationCheck::summary>("summary"),
      defaulted<&VerificationCheck::checked_refs>("checked_refs"),
      required<&VerificationCheck::evidence_refs>("evidence_refs"),
      optional<&VerificationCheck::verified_at>("verified_at"),
  });
  return spec;
}

const RecordSpec<Seal>& json_record_spec(const Seal*) {
  static const RecordSpec<Seal> spec("struct Seal", {
      required<&Seal::disposition>("disposition"),
      required<&Seal::reason_code>("reason_code"),
      required<&Seal::summary>("summary"),
      required<&Seal::closed_at>("closed_at"),
      required<&Seal::last_observed_at>("last_observed_at"),
      defaulted<&Seal::criteria>("criteria"),
  });
  return spec;
}

const RecordSpec<Lineage>& json_record_spec(const Lineage*) {
  static const RecordSpec<Lineage> spec("struct Lineage", {
      optional<&Lineage::parent>("parent"),
      optional<&Lineage::previous>("previous"),
      defaulted<&Lineage::children>("children"),
      defaulted<&Lineage::sync>("sync"),
      optional<&Lineage::resume_ref>("resume_ref"),
  });
  return spec;
}

// The four counts are "usize" counts, not "u64" limits, in their refusals.
const RecordSpec<FanoutReceiptSyncPoint>& json_record_spec(const FanoutReceiptSyncPoint*) {
  using P = FanoutReceiptSyncPoint;
  static const RecordSpec<P> spec("struct FanoutReceiptSyncPoint", {
      required<&P::group_id>("group_id"),
      required<&P::strategy>("strategy"),
      required<&P::decision>("decision"),
      required<&P::rule_fired>("rule_fired"),
      required<&P::reason>("reason"),
      required<&P::branch_count, CountCodec>("branch_count"),
      required<&P::success_count, CountCodec>("success_count"),
      required<&P::failure_count, CountCodec>("failure_count"),
      required<&P::required_successes, CountCodec>("required_successes"),
      defaulted<&P::branch_receipts>("branch_receipts"),
      optional<&P::gate>("gate"),
  });
  return spec;
}

ReadResult<Receipt> read_receipt(base::JsonReader& reader) { return base::read_json<Receipt>(reader); }

ReadResult<Receipt> read_receipt(std::string_view text) { return base::read_json_text<Receipt>(text); }

ReadResult<std::vector<FanoutReceiptSyncPoint>> read_fanout_receipt_sync_points(base::JsonReader& reader) {
  return base::read_json<std::vector<FanoutReceiptSyncPoint>>(reader);
}

}  // namespace zelk::receipt
