/*
 * Carries out a graph step that waits on somebody's approval. The step's inputs are turned into a
 * gate, whose serialised form is hashed into an idempotency key, and the host is asked to resolve
 * it, with one event recorded before the question and another after an answer. An approval becomes
 * the step's outputs, which are also written as its standard output and sealed into a receipt. A
 * pending or denied gate ends in a graph-blocked error instead, and no receipt is made for it
 * here.
 */
#include "zelk/runner/approval_step.h"

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

std::string_view json_type_name(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::kNull: return "null";
    case JsonValue::Type::kBool: return "boolean";
    case JsonValue::Type::kNumber: return "number";
    case JsonValue::Type::kString: return "string";
    case JsonValue::Type::kArray: return "array";
    case JsonValue::Type::kObject: return "object";
  }
  // Reached just for a value outside the cases above; without it control could run off the end of
  // a function that must return a value.
  return "null";
}

// A gate's id and reason are never empty: an empty one could not be read
// back from the request a run reports.
std::expected<base::NonEmptyString, RuntimeError> required_text(const std::string& step_id, const JsonObject& inputs,
                                                                const char* name) {
  // Absent, wrongly typed and empty each get their own message. A null value counts as present, so
  // it is reported as not being a string.
  auto it = inputs.find(name);
  if (it == inputs.end())
    return std::unexpected(RuntimeError::invalid_run_step(step_id, fmt::format("{} input is required", name)));
  if (!it->second.is_string()) {
    return std::unexpected(RuntimeError::invalid_run_step(step_id, fmt::format("{} must be a string", name)));
  }
  auto text = base::NonEmptyString::from(it->second.as_string());
  if (!text) return std::unexpected(RuntimeError::invalid_run_step(step_id, fmt::format("{} must not be empty", name)));
  return std::move(*text);
}

// An optional string member of the step's artifacts object.
std::expected<std::optional<std::string>, RuntimeError> artifact_text(const parser::GraphStep& step, const char* name) {
  // A missing artifacts object and a missing member both succeed with no value; a member of the
  // wrong type is the one failure. Callers therefore check first for an error and then for a
  // value.
  if (!step.artifacts) return std::nullopt;
  auto it = step.artifacts->find(name);
  if (it == step.artifacts->end()) return std::nullopt;
  if (!it->second.is_string()) {
    return std::unexpected(
        RuntimeError::invalid_run_step(step.id, fmt::format("{} must be a string", fmt::format("artifacts.{}", name))));
  }
  return it->second.as_string();
}

// Used for both the requested and the resolved event, so the two can be matched by the same gate
// id, key and request id.
JsonObject gate_event_data(const ApprovalGate& gate, const std::string& key, const std::string& request_id) {
  JsonObject data{{"gate_id", gate.id.str()}, {"idempotency_key", key}, {"request_id", request_id}};
  if (gate.type) data["gate_type"] = *gate.type;
  return data;
}

}  // namespace

std::expected<ApprovalGate, RuntimeError> approval_gate_request(const std::string& step_id, const JsonObject& inputs) {
  // The id is checked before the reason, so inputs lacking both are refused for gate_id.
  auto id = required_text(step_id, inputs, "gate_id");
  if (!id) return std::unexpected(id.error());
  auto reason = required_text(step_id, inputs, "reason");
  if (!reason) return std::unexpected(reason.error());
  ApprovalGate gate{std::move(*id), std::move(*reason), std::nullopt, std::nullopt};
  if (auto it = inputs.find("gate_type"); it != inputs.end()) {
    // Optional, but a wrong type is still refused and not ignored. Unlike the id and reason, an
    // empty string is accepted here.
    if (!it->second.is_string()) {
      return std::unexpected(RuntimeError::invalid_run_step(step_id, fmt::format("{} must be a string", "gate_type")));
    }
    gate.type = it->second.as_string();
  }
  // Inputs without a meaning of their own are kept for whoever decides: {gate_id, reason, amount:
  // 5} gives the summary {amount: 5}. With nothing left over the summary stays unset, so it is
  // absent from the serialised gate and not an empty object.
  JsonObject summary;
  for (const auto& [name, value] : inputs) {
    if (name != "gate_id" && name != "reason" && name != "gate_type") summary.emplace(name, value);
  }
  if (!summary.empty()) gate.summary = std::move(summary);
  return gate;
}

// The digest of this text is the idempotency key, so the order of members and the omission of
// unset ones are part of the key. Changing either gives the same gate a different key.
base::WriteResult<std::string> serialize_approval_gate(const ApprovalGate& gate) {
  base::JsonWriter writer;
  writer.begin_object().member("id", gate.id.str()).member("reason", gate.reason.str());
  if (gate.type) writer.member("type", *gate.type);
  if (gate.summary) writer.key("summary").value(JsonValue(*gate.summary));
  writer.end_object();
  return writer.finish();
}

std::expected<ApprovalOutcome, RuntimeError> run_approval_step(const std::string& step_id, ResolutionHost& host,
                                                               const std::string& request_id,
                                                               const ApprovalGate& gate) {
  // Host errors are flattened to text and reported under this step's id, which the caller would
  // otherwise lose.
  auto fail = [&](const RuntimeError& error) {
    return std::unexpected(RuntimeError::invalid_run_step(step_id, adapters::format_runtime_error(error)));
  };
  auto text = serialize_approval_gate(gate);
  if (!text) {
    return std::unexpected(
        RuntimeError::invalid_run_step(step_id, fmt::format("approval gate serialization failed while {}: {}",
                                                            "serializing approval gate", text.error().message())));
  }
  ApprovalOutcome outcome;
  // The request id is not hashed, so equal gates share a key whatever request they were asked
  // under.
  outcome.idempotency_key = base::sha256_prefixed_hex(*text);

  // Recorded before the host is asked; if recording fails, the question is never put.
  if (auto recorded = host.record_event(ExecutionEvent{ExecutionEventType::kResolutionRequested,
                                                       fmt::format("approval {} requested", gate.id.str()),
                                                       gate_event_data(gate, outcome.idempotency_key, request_id)});
      !recorded) {
    return fail(recorded.error());
  }
  auto answer = host.resolve(ResolutionRequest{adapters::ApprovalRequest{base::NonEmptyString::of(request_id), gate}});
  if (!answer) return fail(answer.error());
  // With no answer yet, the outcome carries just the key and no resolved event is recorded.
  if (!*answer) return outcome;

  const ResolutionAnswer& given = **answer;
  // Nothing is coerced, so the string "true" is refused with "must be boolean, got string" and
  // cannot pass as consent.
  if (!given.payload.is_bool()) {
    return std::unexpected(RuntimeError::invalid_run_step(
        step_id, fmt::format("approval response payload from {} must be boolean, got {}",
                             resolution_actor_display(given.actor), json_type_name(given.payload))));
  }
  const bool approved = given.payload.as_bool();
  JsonObject data = gate_event_data(gate, outcome.idempotency_key, request_id);
  data["actor"] = std::string(resolution_actor_name(given.actor));
  data["approved"] = approved;
  // Denials are recorded as well as approvals, and a decision that could not be recorded is not
  // returned.
  if (auto recorded = host.record_event(ExecutionEvent{
          ExecutionEventType::kResolutionResolved,
          fmt::format("approval {} {}", gate.id.str(), approved ? "approved" : "denied"), JsonValue(std::move(data))});
      !recorded) {
    return fail(recorded.error());
  }
  outcome.decision = approved ? ApprovalDecision::kApproved : ApprovalDecision::kDenied;
  outcome.actor = given.actor;
  return outcome;
}

// Shapes the result as one top-level member, for example {"approval": {"data": {...}, "packet":
// "..."}}, where `packet` appears only if the step's artifacts name one.
std::expected<JsonObject, RuntimeError> approval_step_outputs(const parser::GraphStep& step, const std::string& gate_id,
                                                              const ApprovalOutcome& outcome) {
  JsonObject data{{"gate_id", gate_id}, {"idempotency_key", outcome.idempotency_key}};
  switch (outcome.decision) {
    case ApprovalDecision::kApproved:
    case ApprovalDecision::kDenied:
      data["actor"] = std::string(resolution_actor_name(outcome.actor));
      data["approved"] = outcome.decision == ApprovalDecision::kApproved;
      data["status"] = outcome.decision == ApprovalDecision::kApproved ? "approved" : "denied";
      break;
    case ApprovalDecision::kPending:
      // Null keeps an undecided gate distinct from a denied one, whose value is false.
      data["approved"] = JsonValue();
      data["status"] = "pending";
      break;
  }
  JsonObject wrapper{{"data", std::move(data)}};
  auto packet = artifact_text(step, "packet");
  if (!packet) return std::unexpected(packet.error());
  if (*packet) wrapper["packet"] = **packet;
  auto wrap_as = artifact_text(step, "wrap_as");
  if (!wrap_as) return std::unexpected(wrap_as.error());
  // `wrap_as` replaces the default key "approval", so later readers of the outputs must use the
  // name the step chose.
  return JsonObject{{wrap_as->value_or("approval"), std::move(wrapper)}};
}

StepResult handle_approval_step(StepHandlerContext& context) {
  const parser::GraphStep& step = context.step;
  auto gate = approval_gate_request(step.id, context.inputs);
  if (!gate) return std::unexpected(gate.error());
  // The gate's id doubles as the request id; it was already checked to be non-empty, as the
  // request's type requires.
  auto outcome = run_approval_step(step.id, context.host, gate->id.str(), *gate);
  if (!outcome) return std::unexpected(outcome.error());
  // Approvals fail closed: only an approved gate lets the graph go on.
  if (outcome->decision == ApprovalDecision::kPending) {
    return std::unexpected(
        RuntimeError::graph_blocked(step.id, fmt::format("approval {} requires resolution", gate->id.str())));
  }
  if (outcome->decision == ApprovalDecision::kDenied) {
    return std::unexpected(RuntimeError::graph_blocked(step.id, fmt::format("approval {} denied", gate->id.str())));
  }
  auto outputs = approval_step_outputs(step, gate->id.str(), *outcome);
  if (!outputs) return std::unexpected(outputs.error());
  // Works on a copy, because the outputs are still needed as an object for the step run below.
  auto text = base::to_compact_json(JsonValue(*outputs));
  if (!text) return std::unexpected(RuntimeError::json("serializing approval run output", text.error().message()));

  adapters::SkillOutput output;
  output.stdout_text = std::move(*text);
  output.exit_code = 0;
  StepMaterial material = extract_step_artifacts_and_signals(output);
  StepCompletion completion;
  completion.harness_name = context.harness_name;
  completion.step_id = step.id;
  // The completion holds pointers to these locals, so it must be sealed before `output` is moved
  // into the step run; moving it earlier would seal a receipt over emptied text.
  completion.output = &output;
  completion.material = &material;
  completion.created_at = context.run.run_timestamp;
  completion.attempt = context.attempt;
  auto sealed = record_step_completion(completion, context.run.signing);
  if (!sealed) return std::unexpected(sealed.error());
  return make_step_run(step, context.attempt, "run:approval", std::move(output), std::move(*outputs),
                       std::move(*sealed));
}

}  // namespace zelk::runner
