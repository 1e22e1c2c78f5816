// The member tables of a receipt's decisions, intents, success criteria,
// closures, acts and verifications.
#include "zelk/receipt/receipt_read.h"

#include "zelk/base/record.h"

namespace zelk::receipt {

using base::defaulted;
using base::optional;
using base::RecordSpec;
using base::required;

// `closure` is optional and `artifact_refs` defaulted, so the shortest array form has 8 elements,
// the last of them possibly a null closure. With 7 the refusal is "invalid length 7".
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

// `{}` is valid, yet `[]` is refused with "invalid length 1": `signal_refs` at index 0 can
// default, but the optional `target_ref` at index 1 needs an element. For the same reason a full
// array form has all four.
const RecordSpec<DecisionInputs>& json_record_spec(const DecisionInputs*) {
  static const RecordSpec<DecisionInputs> spec("struct DecisionInputs", {
      defaulted<&DecisionInputs::signal_refs>("signal_refs"),
      optional<&DecisionInputs::target_ref>("target_ref"),
      defaulted<&DecisionInputs::opportunity_refs>("opportunity_refs"),
      optional<&DecisionInputs::selection_ref>("selection_ref"),
  });
  return spec;
}

// The summary alone is enough, as `{"summary":"s"}` or `["s"]`, because the evidence list is
// defaulted and last.
const RecordSpec<DecisionJustification>& json_record_spec(const DecisionJustification*) {
  static const RecordSpec<DecisionJustification> spec("struct DecisionJustification", {
      required<&DecisionJustification::summary>("summary"),
      defaulted<&DecisionJustification::evidence_refs>("evidence_refs"),
  });
  return spec;
}

// The two required strings come first and the three lists can default, so two elements complete
// the array form. `["p"]` stops at index 1, `legitimacy`.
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

// `required` names two things here: the toolkit's entry maker and this record's own field. The
// qualified `&SuccessCriterion::required` picks the field. That field must be written out; leaving
// it away is refused, not read as false.
const RecordSpec<SuccessCriterion>& json_record_spec(const SuccessCriterion*) {
  static const RecordSpec<SuccessCriterion> spec("struct SuccessCriterion", {
      required<&SuccessCriterion::criterion_id>("criterion_id"),
      required<&SuccessCriterion::statement>("statement"),
      required<&SuccessCriterion::required>("required"),
  });
  return spec;
}

// In array form `["c","pending"]` is refused with length 4, not 2, since the lists at indexes 2
// and 3 default and `summary` at index 4 is the first member that needs an element.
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

// Every member is required, so object and array form both carry all four. Decisions may leave
// their closure out; acts may not, and null does not stand in for it.
const RecordSpec<Closure>& json_record_spec(const Closure*) {
  static const RecordSpec<Closure> spec("struct Closure", {
      required<&Closure::disposition>("disposition"),
      required<&Closure::reason_code>("reason_code"),
      required<&Closure::summary>("summary"),
      required<&Closure::closed_at>("closed_at"),
  });
  return spec;
}

// All members are optional and none is defaulted, which makes `{}` valid and `[]` invalid at
// length 0. An empty string is accepted as a value here.
const RecordSpec<RunnerProvenance>& json_record_spec(const RunnerProvenance*) {
  static const RecordSpec<RunnerProvenance> spec("struct RunnerProvenance", {
      optional<&RunnerProvenance::provider>("provider"),
      optional<&RunnerProvenance::model>("model"),
      optional<&RunnerProvenance::prompt_version>("prompt_version"),
  });
  return spec;
}

// The form and the detail members are not tied together by this table: an act of form `revision`
// reads even when `revision` is null. The last member is optional, so the array form needs all 13
// elements.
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

// The two lists after `verification` default, so five elements suffice. With two, the refusal
// names length 4, the index of `verification`, having passed over the defaulted indexes 2 and 3.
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

// `["r","s"]` is a complete array form, since both lists follow the required members and default.
const RecordSpec<ChangeRequest>& json_record_spec(const ChangeRequest*) {
  static const RecordSpec<ChangeRequest> spec("struct ChangeRequest", {
      required<&ChangeRequest::request_id>("request_id"),
      required<&ChangeRequest::summary>("summary"),
      defaulted<&ChangeRequest::target_surfaces>("target_surfaces"),
      defaulted<&ChangeRequest::success_criteria>("success_criteria"),
  });
  return spec;
}

// Like the change request, it is complete with two elements, such as `["p","s"]`.
const RecordSpec<ChangePlan>& json_record_spec(const ChangePlan*) {
  static const RecordSpec<ChangePlan> spec("struct ChangePlan", {
      required<&ChangePlan::plan_id>("plan_id"),
      required<&ChangePlan::summary>("summary"),
      defaulted<&ChangePlan::steps>("steps"),
      defaulted<&ChangePlan::risks>("risks"),
  });
  return spec;
}

// `mutating` has to be stated as a JSON boolean; the string `"true"` is refused. An array without
// the trailing `rationale` fails with "invalid length 2", so write null there.
const RecordSpec<TargetSurface>& json_record_spec(const TargetSurface*) {
  static const RecordSpec<TargetSurface> spec("struct TargetSurface", {
      required<&TargetSurface::surface_ref>("surface_ref"),
      required<&TargetSurface::mutating>("mutating"),
      optional<&TargetSurface::rationale>("rationale"),
  });
  return spec;
}

// `criterion_ids` must be written even when empty. `deployment_ref` may be absent from an object
// but needs a null in array form.
const RecordSpec<VerificationDetails>& json_record_spec(const VerificationDetails*) {
  static const RecordSpec<VerificationDetails> spec("struct VerificationDetails", {
      required<&VerificationDetails::criterion_ids>("criterion_ids"),
      required<&VerificationDetails::verification>("verification"),
      optional<&VerificationDetails::deployment_ref>("deployment_ref"),
  });
  return spec;
}

// `schema` may be left out or null, but when given it must be `zelk.verification.v1`. `checks` and
// `evidence_refs` are required lists: `[]` is accepted, absence is not. All six elements are
// needed in array form because the last member is required.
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

// Here `evidence_refs` is required while `checked_refs` may default, so five elements fail at
// index 5. The status words differ from those of a criterion binding: `passed` is valid here and
// `verified` is not, and for a binding it is the reverse.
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

}  // namespace zelk::receipt
