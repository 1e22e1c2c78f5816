// The record tables of the state records in kernel input documents (also
// read by graph checkpoints): admission witnesses, single-step and graph
// states, step definitions and fan-out policies and results.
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

// The verb and both term ids are required, so a witness names its parent and child term together.
// The idempotency key and capability reference may be absent.
const RecordSpec<AuthorityAdmissionWitness>& json_record_spec(const AuthorityAdmissionWitness*) {
  using W = AuthorityAdmissionWitness;
  // The static local is initialised once, even when several threads make the first call together,
  // and the returned reference keeps pointing at that one table. The alias `W` only shortens the
  // member pointers.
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

// "authority" is optional, so a witness holding just "stepId" and "receiptId" fills everything
// this table requires.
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

// Only the id and the status are required. The timestamps and the error are optional, which lets
// one record shape serve a step at every stage, from one with no start time to one that has ended.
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

// Adds "attempts", "receiptId" and "outputs" to the members of the single-step state. "attempts"
// is required, so a graph step must state its count even when it has no start time yet.
const RecordSpec<SequentialGraphStepState>& json_record_spec(const SequentialGraphStepState*) {
  using S = SequentialGraphStepState;
  // "receiptId" is optional here but required in the StepSucceeded event: the state record also
  // has to describe steps that have no receipt. Tightening this entry would make states with such
  // steps unreadable.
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

// All three members are required, so a graph with no steps still has to carry its "steps" member.
// It cannot express that by leaving the name out.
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
  // The label given to the spec is "struct RetryPolicy", not the C++ type name GraphRetryPolicy.
  // It is a plain string, so renaming the type does not change it, and matching it to the type
  // would alter the text handed to the spec.
  static const RecordSpec<GraphRetryPolicy> spec(
      "struct RetryPolicy", {required<&GraphRetryPolicy::max_attempts>("maxAttempts")}, skip_unknown());
  return spec;
}

// A definition calls its identifier "id", whereas states, results and step events use "stepId".
// Copying an entry between these tables therefore needs its JSON name checked.
const RecordSpec<SequentialGraphStepDefinition>& json_record_spec(const SequentialGraphStepDefinition*) {
  using D = SequentialGraphStepDefinition;
  // Only "id" is required. A step with no context sources, retry policy or fan-out group is
  // written as an object with that single member.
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

// Every member is required, so a gate always states which step and field it looks at, the limit in
// "above", and the action to take. No part of it falls back to an optional value.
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

// This gate lists "steps" in the plural where the threshold gate lists "step", because a conflict
// is a matter of one field across several steps. The two records are not interchangeable: each
// requires a member the other's table does not list.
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

// The group is named by "groupId" here, while a step definition refers to a group through
// "fanoutGroup".
const RecordSpec<FanoutGroupPolicy>& json_record_spec(const FanoutGroupPolicy*) {
  using P = FanoutGroupPolicy;
  // Entries are independent of one another: "minSuccess" is optional whatever "strategy" says, and
  // each gate list can be present without the other. A rule that joins two members has to be
  // applied to the record after it is read.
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

// This is a narrower record than the graph step state: id and status are required and "outputs" is
// optional. Attempts, timestamps, receipt and error are not among its entries.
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

}  // namespace zelk::kernel
