/*
 * Turns the typed facts of a graph run into the flat shape the journal holds: an event type, a
 * readable sentence and a JSON object whose "kind" names the fact. emit_runtime_event converts
 * each event once through the ToExecutionEvent visitor, then journals the result and reports it to
 * the host. Several kinds share one event type, so a reader tells them apart by "kind", not by
 * type. Nothing here keeps state between calls; the journal and the host belong to the caller.
 */
#include "zelk/runner/runtime_events.h"

#include <fmt/format.h>

#include "zelk/receipt/receipt_names.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;
using receipt::ClosureDisposition;
using Type = ExecutionEventType;

std::string disposition_name(ClosureDisposition disposition) { return std::string(receipt::enum_name(disposition)); }

// An act without a step gets no "step_id" key at all, rather than a null one, so readers must test
// for the key.
JsonObject act_event_data(std::string_view kind, const std::string& act_id, const std::optional<std::string>& step_id) {
  JsonObject data;
  data["kind"] = std::string(kind);
  data["act_id"] = act_id;
  if (step_id) data["step_id"] = *step_id;
  return data;
}

// Takes the common base, so both sealing events can be passed as they are and differ in the data
// only by `kind`. The caller's message is left out here because it becomes the message of the
// event itself.
JsonObject closure_event_data(std::string_view kind, const runtime_event::Closure& closure) {
  JsonObject data;
  data["kind"] = std::string(kind);
  data["receipt_id"] = closure.receipt_id;
  data["harness_id"] = closure.harness_id;
  data["disposition"] = disposition_name(closure.disposition);
  return data;
}

ExecutionEvent event(Type type, std::string message, JsonObject data) {
  return ExecutionEvent{type, std::move(message), JsonValue(std::move(data))};
}

// Visitor with an overload for each alternative of RuntimeEvent; an alternative added to the
// variant that matches none of them stops std::visit from compiling.
struct ToExecutionEvent {
  ExecutionEvent operator()(const runtime_event::HarnessOpened& e) const {
    JsonObject data{{"kind", "harness_opened"}, {"harness_id", e.harness_id}};
    return event(Type::kExecuting, fmt::format("harness {} opened for graph {}", e.harness_id, e.graph_name),
                 std::move(data));
  }
  ExecutionEvent operator()(const runtime_event::DecisionRecorded& e) const {
    JsonObject data{{"kind", "decision_recorded"}, {"decision_id", e.decision_id}, {"harness_id", e.harness_id}};
    return event(Type::kResolutionResolved, fmt::format("decision {} recorded", e.decision_id), std::move(data));
  }
  ExecutionEvent operator()(const runtime_event::ActStarted& e) const {
    std::string message =
        e.step_id ? fmt::format("step {} started", *e.step_id) : fmt::format("act {} started", e.act_id);
    return event(Type::kStepStarted, std::move(message), act_event_data("act_started", e.act_id, e.step_id));
  }
  // Every disposition but kClosed makes the event a warning. With a step the message says only
  // "failed": step "b" ending in kTimedOut reads "step b failed", and the exact outcome is found
  // in the data. Without a step the message names the disposition too.
  ExecutionEvent operator()(const runtime_event::ActClosed& e) const {
    const bool closed = e.disposition == ClosureDisposition::kClosed;
    std::string message;
    if (e.step_id) {
      message = closed ? fmt::format("step {} completed", *e.step_id) : fmt::format("step {} failed", *e.step_id);
    } else {
      message = closed ? fmt::format("act {} closed", e.act_id)
                       : fmt::format("act {} closed with {}", e.act_id, disposition_name(e.disposition));
    }
    JsonObject data = act_event_data("act_closed", e.act_id, e.step_id);
    data["disposition"] = disposition_name(e.disposition);
    return event(closed ? Type::kStepCompleted : Type::kWarning, std::move(message), std::move(data));
  }
  // Reported under the step-completed type although the data has no "step_id"; code that matches
  // completions to steps has to check "kind" first.
  ExecutionEvent operator()(const runtime_event::ChildHarnessLinked& e) const {
    JsonObject data{{"kind", "child_harness_linked"}, {"child_harness_id", e.child_harness_id}};
    if (e.parent_harness_id) data["parent_harness_id"] = *e.parent_harness_id;
    if (e.receipt_id) data["receipt_id"] = *e.receipt_id;
    return event(Type::kStepCompleted, fmt::format("child harness {} linked", e.child_harness_id), std::move(data));
  }
  ExecutionEvent operator()(const runtime_event::AdapterInvoked& e) const {
    JsonObject data{{"kind", "adapter_invoked"}, {"adapter_type", e.adapter_type}, {"step_id", e.step_id}};
    return event(Type::kExecuting, fmt::format("adapter {} invoked for step {}", e.adapter_type, e.step_id),
                 std::move(data));
  }
  ExecutionEvent operator()(const runtime_event::ReceiptSealed& e) const {
    return event(Type::kCompleted, e.message, closure_event_data("receipt_sealed", e));
  }
  // Has the same type as a normal seal, so kCompleted does not mean success; "kind" and
  // "disposition" tell the two apart.
  ExecutionEvent operator()(const runtime_event::AbnormalSeal& e) const {
    return event(Type::kCompleted, e.message, closure_event_data("abnormal_seal", e));
  }
  ExecutionEvent operator()(const runtime_event::VerificationRecorded& e) const {
    JsonObject data{{"kind", "verification_recorded"}, {"receipt_id", e.receipt_id}, {"status", e.status}};
    return event(Type::kCompleted, fmt::format("verification recorded for receipt {}", e.receipt_id), std::move(data));
  }
  ExecutionEvent operator()(const runtime_event::PublicationProjected& e) const {
    JsonObject data{
        {"kind", "publication_projected"}, {"receipt_id", e.receipt_id}, {"projection_id", e.projection_id}};
    return event(Type::kCompleted, fmt::format("publication projected for receipt {}", e.receipt_id), std::move(data));
  }
};

}  // namespace

std::string step_act_id(std::string_view step_id) { return fmt::format("act_{}", step_id); }

ExecutionEvent runtime_execution_event(const RuntimeEvent& event) { return std::visit(ToExecutionEvent{}, event); }

std::expected<void, adapters::RuntimeError> emit_runtime_event(ExecutionJournal& journal, ResolutionHost& host,
                                                               const RuntimeEvent& event) {
  ExecutionEvent recorded = runtime_execution_event(event);
  // The copy must be taken before the move below, or the journal would receive a moved-from event.
  // Appending ahead of the host call also keeps the entry when the host refuses.
  journal.entries.push_back(JournalEntry{recorded});
  return host.record_event(std::move(recorded));
}

}  // namespace zelk::runner
