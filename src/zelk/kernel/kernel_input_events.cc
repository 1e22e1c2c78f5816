// The single-step and graph events of kernel input documents: tagged by
// "type", each variant's payload read by its own record table.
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

// Event payloads: "struct variant <Union>::<Variant>" with the variant's members.
const RecordSpec<SingleStepAdmit>& json_record_spec(const SingleStepAdmit*) {
  // A function-local static is built on the first call, under the language's thread-safe
  // initialisation, and every later call answers the same object, so the reference stays valid
  // until static objects are destroyed at exit. The member list is `{}` because this event carries
  // nothing beyond its tag.
  static const RecordSpec<SingleStepAdmit> spec("struct variant SingleStepEvent::Admit", {}, skip_unknown());
  return spec;
}
// The pointer parameter is unnamed and never read. Its type alone selects the overload, so a null
// pointer of the payload type is enough to ask for the table.
const RecordSpec<SingleStepStart>& json_record_spec(const SingleStepStart*) {
  // The template argument is a compile-time pointer to the field and the string is the JSON name.
  // Renaming the field without editing this entry fails to compile, while editing the string
  // compiles and changes which documents match.
  static const RecordSpec<SingleStepStart> spec("struct variant SingleStepEvent::Start",
                                                {required<&SingleStepStart::at>("at")}, skip_unknown());
  return spec;
}
// Field and JSON name are paired by hand, as with `admission_witness` and "admissionWitness";
// nothing here derives one spelling from the other.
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
// The graph payload overloads sit in the same namespace as their types, so argument-dependent
// lookup can find them from a template in another namespace. Moving one out of `graph_event` would
// take it out of that lookup.
const RecordSpec<StartStep>& json_record_spec(const StartStep*) {
  static const RecordSpec<StartStep> spec("struct variant SequentialGraphEvent::StartStep",
                                          {required<&StartStep::step_id>("stepId"), required<&StartStep::at>("at")},
                                          skip_unknown());
  return spec;
}
// Success is the only graph event whose table lists a receipt and a witness, both required.
// "outputs" is the one optional entry, so a step that produced none can leave it out.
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
// The members are the same as for StartStep, so the payload alone cannot tell the two apart; the
// "type" word decides which one is read.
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
// PauseGraph and EscalateGraph both list a single required "reason". They stay separate types so
// that the tag's meaning survives in the resulting variant.
const RecordSpec<EscalateGraph>& json_record_spec(const EscalateGraph*) {
  static const RecordSpec<EscalateGraph> spec("struct variant SequentialGraphEvent::EscalateGraph",
                                              {required<&EscalateGraph::reason>("reason")}, skip_unknown());
  return spec;
}
// Unlike StepFailed, this event concerns the graph as a whole, so it lists neither "stepId" nor
// "at".
const RecordSpec<FailGraph>& json_record_spec(const FailGraph*) {
  static const RecordSpec<FailGraph> spec("struct variant SequentialGraphEvent::FailGraph",
                                          {required<&FailGraph::error>("error")}, skip_unknown());
  return spec;
}
}  // namespace graph_event

ReadResult<SingleStepEvent> read_single_step_event(const JsonContent& content) {
  // Each entry ties a tag word to the payload type whose table reads the rest. For example,
  // {"type":"fail","at":...,"error":...} selects SingleStepFail, whose table lists "at" and
  // "error". A new event needs both a payload table and an entry here.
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
  // Tag words are snake_case, although the member names inside the payloads are camelCase:
  // "step_succeeded" goes with "stepId" and "receiptId". The payload tables do not list "type"
  // themselves.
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

}  // namespace zelk::kernel
