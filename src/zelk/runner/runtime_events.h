// Progress events of a graph run: each runner event becomes one journal
// event (type, message, data), is appended to the run's journal and handed to
// the run's resolution host, whose answer decides whether the run goes on.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "zelk/adapters/runtime_error.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/journal.h"
#include "zelk/runner/resolution_host.h"

namespace zelk::runner {

namespace runtime_event {
struct HarnessOpened {
  std::string harness_id;
  std::string graph_name;
};
struct DecisionRecorded {
  std::string decision_id;
  std::string harness_id;
};
struct ActStarted {
  std::string act_id;
  std::optional<std::string> step_id;
};
struct ActClosed {
  std::string act_id;
  std::optional<std::string> step_id;
  receipt::ClosureDisposition disposition = receipt::ClosureDisposition::kClosed;
};
struct ChildHarnessLinked {
  std::string child_harness_id;
  std::optional<std::string> parent_harness_id;
  std::optional<std::string> receipt_id;
};
struct AdapterInvoked {
  std::string adapter_type;
  std::string step_id;
};
// The sealing events carry the caller's message.
struct Closure {
  std::string receipt_id;
  std::string harness_id;
  receipt::ClosureDisposition disposition = receipt::ClosureDisposition::kClosed;
  std::string message;
};
struct ReceiptSealed : Closure {};
struct AbnormalSeal : Closure {};
struct VerificationRecorded {
  std::string receipt_id;
  std::string status;
};
struct PublicationProjected {
  std::string receipt_id;
  std::string projection_id;
};
}  // namespace runtime_event

using RuntimeEvent =
    std::variant<runtime_event::HarnessOpened, runtime_event::DecisionRecorded, runtime_event::ActStarted,
                 runtime_event::ActClosed, runtime_event::ChildHarnessLinked, runtime_event::AdapterInvoked,
                 runtime_event::ReceiptSealed, runtime_event::AbnormalSeal, runtime_event::VerificationRecorded,
                 runtime_event::PublicationProjected>;

// "act_<step id>": the act id of a graph step.
std::string step_act_id(std::string_view step_id);

// The journal event of a runner event. Cannot fail.
ExecutionEvent runtime_execution_event(const RuntimeEvent& event);

// Appends the event to `journal`, then hands a copy to the host and returns
// its answer; the event stays in the journal whatever the host says.
std::expected<void, adapters::RuntimeError> emit_runtime_event(ExecutionJournal& journal, ResolutionHost& host,
                                                               const RuntimeEvent& event);

}  // namespace zelk::runner
