/*
 * Checks the approval step in three stages: bound inputs become a gate, the host's answer becomes
 * an outcome with events, and the outcome becomes wrapped outputs. A scripted host stands in for
 * whoever answers, so a test picks the answer and then reads the events back as text. Expected
 * values are literal JSON, which pins member names, their order and which members are left out.
 * Refusals are compared as whole messages, step id included.
 */
#include "zelk/runner/approval_step.h"

#include <gtest/gtest.h>

#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;

// Uses EXPECT because a fatal ASSERT cannot be used in a function that returns a value. After a
// failed check it returns an empty object, so as_object is not called on something else.
JsonObject object(std::string_view text) {
  auto value = base::deserialize_json_value(text);
  EXPECT_TRUE(value.has_value() && value->is_object()) << text;
  return value && value->is_object() ? value->as_object() : JsonObject{};
}

// Answers with a fixed payload and remembers every event it sees.
class ScriptedHost final : public ResolutionHost {
 public:
  // std::nullopt scripts a gate that nobody has answered.
  explicit ScriptedHost(std::optional<ResolutionAnswer> answer) : answer_(std::move(answer)) {}
  std::expected<void, adapters::RuntimeError> record_event(ExecutionEvent event) override {
    // Message and data are joined into one string, so a single comparison covers both. The data is
    // dereferenced unchecked: an event sent to this host must carry some.
    events.push_back(event.message + " " + base::to_compact_json(*event.data).value_or(""));
    return {};
  }
  ResolutionOutcome resolve(ResolutionRequest) override { return answer_; }
  std::vector<std::string> events;

 private:
  std::optional<ResolutionAnswer> answer_;
};

TEST(ApprovalGate, InputsBecomeTheGateAndItsIdempotencyKey) {
  // "ticket" is not one of the three gate inputs, so it lands in the summary. No gate_type was
  // given, and the text leaves out "type" rather than writing null.
  auto gate = approval_gate_request("s", object(R"({"gate_id": "g", "reason": "r", "ticket": 7})"));
  ASSERT_TRUE(gate.has_value());
  EXPECT_EQ(serialize_approval_gate(*gate).value(), R"({"id":"g","reason":"r","summary":{"ticket":7}})");
  // The reverse case: a type but no further input, so "summary" is left out instead of appearing
  // as {}.
  auto bare = approval_gate_request("s", object(R"({"gate_id": "g", "reason": "r", "gate_type": "manual"})"));
  EXPECT_EQ(serialize_approval_gate(*bare).value(), R"({"id":"g","reason":"r","type":"manual"})");

  // Each row breaks one rule, so its message can come from that rule alone. A missing, an empty
  // and a wrongly typed gate_id are told apart.
  const std::pair<const char*, const char*> refused[] = {
      {R"({"reason": "r"})", "gate_id input is required"},
      {R"({"gate_id": 1, "reason": "r"})", "gate_id must be a string"},
      {R"({"gate_id": "g"})", "reason input is required"},
      {R"({"gate_id": "", "reason": "r"})", "gate_id must not be empty"},
      {R"({"gate_id": "g", "reason": "r", "gate_type": false})", "gate_type must be a string"},
  };
  for (const auto& [inputs, message] : refused) {
    auto refusal = approval_gate_request("s", object(inputs));
    ASSERT_FALSE(refusal.has_value()) << inputs;
    EXPECT_EQ(refusal.error().message(), std::string("graph step 's' has invalid run configuration: ") + message);
  }
}

TEST(ApprovalStep, AnswersBecomeOutcomesAndEvents) {
  const ApprovalGate gate{base::NonEmptyString::of("g"), base::NonEmptyString::of("r"), std::nullopt, std::nullopt};
  // Hashed from the literal text, not from serialize_approval_gate, so a change in the canonical
  // form shows up here as a changed key.
  const std::string key = base::sha256_prefixed_hex(R"({"id":"g","reason":"r"})");

  ScriptedHost approving(ResolutionAnswer{JsonValue(true), ResolutionActor::kHuman});
  auto approved = run_approval_step("s", approving, "g", gate);
  ASSERT_TRUE(approved.has_value());
  EXPECT_EQ(approved->decision, ApprovalDecision::kApproved);
  EXPECT_EQ(approved->idempotency_key, key);
  EXPECT_EQ(approving.events,
            (std::vector<std::string>{
                "approval g requested {\"gate_id\":\"g\",\"idempotency_key\":\"" + key + "\",\"request_id\":\"g\"}",
                "approval g approved {\"actor\":\"human\",\"approved\":true,\"gate_id\":\"g\",\"idempotency_key\":\"" +
                    key + "\",\"request_id\":\"g\"}"}));

  // No answer is a value with kPending, not an error, and only the "requested" event is recorded.
  ScriptedHost silent(std::nullopt);
  auto pending = run_approval_step("s", silent, "g", gate);
  EXPECT_EQ(pending->decision, ApprovalDecision::kPending);
  EXPECT_EQ(silent.events.size(), 1u);

  // A string is refused however affirmative it reads; only a boolean decides a gate.
  ScriptedHost wordy(ResolutionAnswer{JsonValue("yes"), ResolutionActor::kAgent});
  auto refused = run_approval_step("s", wordy, "g", gate);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "graph step 's' has invalid run configuration: approval response payload from Agent must be boolean, got "
            "string");
}

TEST(ApprovalStep, OutputsAreWrappedAsTheStepSays) {
  // Step b's numeric wrap_as passes graph validation and is refused only when its outputs are
  // built.
  auto graph = parser::validate_graph(*parser::load_graph_yaml(
      "name: g\nsteps:\n  - {id: a, run: {type: approval}, artifacts: {wrap_as: signoff, packet: p1}}\n"
      "  - {id: b, run: {type: approval}, artifacts: {wrap_as: 3}}\n"));
  ASSERT_TRUE(graph.has_value());
  const ApprovalOutcome outcome{ApprovalDecision::kDenied, ResolutionActor::kAgent, "sha256:k"};
  auto wrapped = approval_step_outputs(graph->steps[0], "g", outcome);
  ASSERT_TRUE(wrapped.has_value());
  EXPECT_EQ(base::to_compact_json(JsonValue(*wrapped)).value(),
            R"({"signoff":{"data":{"actor":"agent","approved":false,"gate_id":"g","idempotency_key":"sha256:k",)"
            R"("status":"denied"},"packet":"p1"}})");
  // The actor is set here but must not show up: pending output has no "actor", and "approved" is
  // null rather than false.
  const ApprovalOutcome waiting{ApprovalDecision::kPending, ResolutionActor::kHuman, "sha256:k"};
  auto pending = approval_step_outputs(graph->steps[0], "g", waiting);
  EXPECT_EQ(base::to_compact_json(*pending->at("signoff").find("data")).value(),
            R"({"approved":null,"gate_id":"g","idempotency_key":"sha256:k","status":"pending"})");
  // The outcome is the one step a accepted, so the refusal comes from step b's artifacts.
  auto refused = approval_step_outputs(graph->steps[1], "g", outcome);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "graph step 'b' has invalid run configuration: artifacts.wrap_as must be a string");
}

}  // namespace
}  // namespace zelk::runner
