/*
 * Checks the conversion of runner events against a table of expected messages, type tags and JSON
 * text, then checks that emitting to a host that refuses returns the host's error and still leaves
 * the event in the journal. The table needs neither journal nor host, since the conversion depends
 * on the event alone.
 */
#include "zelk/runner/runtime_events.h"

#include <gtest/gtest.h>

#include "zelk/base/json_writer.h"

namespace zelk::runner {
namespace {

using receipt::ClosureDisposition;

TEST(RuntimeEvents, EachKindHasItsMessageTypeAndData) {
  struct Case {
    RuntimeEvent event;
    std::string message;
    std::string_view type;
    // Compared as exact text, so key order counts: the keys stand in alphabetical order here,
    // although the conversion sets "kind" first.
    std::string data;
  };
  // Acts appear with and without a step, since that changes both the wording and the keys. The
  // inner braces of the two sealing cases fill their Closure base.
  const Case cases[] = {
      {runtime_event::ActStarted{"act_build", "build"}, "step build started", "step_started",
       R"({"act_id":"act_build","kind":"act_started","step_id":"build"})"},
      {runtime_event::ActStarted{"act_x", std::nullopt}, "act act_x started", "step_started",
       R"({"act_id":"act_x","kind":"act_started"})"},
      {runtime_event::ActClosed{"act_b", "b", ClosureDisposition::kClosed}, "step b completed", "step_completed",
       R"({"act_id":"act_b","disposition":"closed","kind":"act_closed","step_id":"b"})"},
      {runtime_event::ActClosed{"act_b", "b", ClosureDisposition::kFailed}, "step b failed", "warning",
       R"({"act_id":"act_b","disposition":"failed","kind":"act_closed","step_id":"b"})"},
      {runtime_event::ActClosed{"act_x", std::nullopt, ClosureDisposition::kTimedOut},
       "act act_x closed with timed_out", "warning",
       R"({"act_id":"act_x","disposition":"timed_out","kind":"act_closed"})"},
      {runtime_event::ReceiptSealed{{"sha256:r", "hrn_g_graph", ClosureDisposition::kClosed, "graph g completed"}},
       "graph g completed", "completed",
       R"({"disposition":"closed","harness_id":"hrn_g_graph","kind":"receipt_sealed","receipt_id":"sha256:r"})"},
      {runtime_event::AbnormalSeal{{"sha256:r", "hrn_g_graph", ClosureDisposition::kBlocked, "graph g blocked at s"}},
       "graph g blocked at s", "completed",
       R"({"disposition":"blocked","harness_id":"hrn_g_graph","kind":"abnormal_seal","receipt_id":"sha256:r"})"},
      {runtime_event::ChildHarnessLinked{"c", std::nullopt, "sha256:r"}, "child harness c linked", "step_completed",
       R"({"child_harness_id":"c","kind":"child_harness_linked","receipt_id":"sha256:r"})"},
      {runtime_event::AdapterInvoked{"http", "s"}, "adapter http invoked for step s", "executing",
       R"({"adapter_type":"http","kind":"adapter_invoked","step_id":"s"})"},
  };
  for (const Case& c : cases) {
    const ExecutionEvent event = runtime_execution_event(c.event);
    EXPECT_EQ(event.message, c.message);
    // The message labels a failure, as the loop itself gives no hint which case was running.
    EXPECT_EQ(execution_event_tag(event.type), c.type) << c.message;
    EXPECT_EQ(base::to_compact_json(*event.data).value(), c.data) << c.message;
  }
}

// Uses a host that rejects every event, so the journal entry can't depend on the host's consent.
TEST(RuntimeEvents, ARefusedEventStaysInTheJournal) {
  class Refusing final : public ResolutionHost {
   public:
    std::expected<void, adapters::RuntimeError> record_event(ExecutionEvent) override {
      return std::unexpected(adapters::RuntimeError::receipt_invalid("host is closed"));
    }
    // Plays no part in the outcome: emit_runtime_event calls only record_event.
    ResolutionOutcome resolve(ResolutionRequest) override { return std::nullopt; }
  } host;
  ExecutionJournal journal;
  auto emitted = emit_runtime_event(journal, host, runtime_event::ActStarted{"act_s", "s"});
  ASSERT_FALSE(emitted.has_value());
  // The text before the colon comes from the receipt_invalid error, the rest from the host, which
  // shows that the host's error comes back unchanged.
  EXPECT_EQ(emitted.error().message(), "receipt validation failed: host is closed");
  // An ASSERT, because the next line indexes the first entry and must not run on an empty journal.
  ASSERT_EQ(journal.entries.size(), 1u);
  EXPECT_EQ(journal.entries[0].event.message, "step s started");
}

}  // namespace
}  // namespace zelk::runner
