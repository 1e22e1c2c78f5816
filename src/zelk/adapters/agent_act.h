// Resolution requests: what a run asks of whoever started it when it cannot
// go on alone: answers to questions ("input"), a decision on an approval gate
// ("approval") or the result of an agent act ("agent_act", an invocation with
// its context envelope). The one reader takes them from parsed JSON (external
// adapter frames, recorded step outputs); the one writer gives the JSON form
// every document about a pending request carries.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "zelk/adapters/agent_context.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/text_values.h"

namespace zelk::adapters {

// "agent" or "agent-task": the kind of step or runner an act comes from.
enum class AgentActSourceType { kAgent, kAgentTask };
std::span<const std::string_view> json_enum_names(AgentActSourceType);

struct AgentActInvocation {
  base::NonEmptyString id;
  AgentActSourceType source_type = AgentActSourceType::kAgent;
  std::optional<base::NonEmptyString> agent;
  std::optional<base::NonEmptyString> task;
  AgentContextEnvelope envelope;
  friend bool operator==(const AgentActInvocation&, const AgentActInvocation&) = default;
};
const base::RecordSpec<AgentActInvocation>& json_record_spec(const AgentActInvocation*);

struct ApprovalGate {
  base::NonEmptyString id;
  base::NonEmptyString reason;
  std::optional<std::string> type;  // may be empty
  std::optional<base::JsonObject> summary;
  friend bool operator==(const ApprovalGate&, const ApprovalGate&) = default;
};
const base::RecordSpec<ApprovalGate>& json_record_spec(const ApprovalGate*);

struct Question {
  base::NonEmptyString id;
  base::NonEmptyString prompt;
  std::optional<std::string> description;  // may be empty
  bool required = false;                   // required in JSON: there is no default
  base::NonEmptyString type;               // not interpreted here
  friend bool operator==(const Question&, const Question&) = default;
};
const base::RecordSpec<Question>& json_record_spec(const Question*);

// The three bodies, each with the request's own id beside it.
struct InputRequest {
  base::NonEmptyString id;
  std::vector<Question> questions;  // may be empty
  friend bool operator==(const InputRequest&, const InputRequest&) = default;
};
const base::RecordSpec<InputRequest>& json_record_spec(const InputRequest*);

struct ApprovalRequest {
  base::NonEmptyString id;
  ApprovalGate gate;
  friend bool operator==(const ApprovalRequest&, const ApprovalRequest&) = default;
};
const base::RecordSpec<ApprovalRequest>& json_record_spec(const ApprovalRequest*);

struct AgentActRequest {
  base::NonEmptyString id;
  AgentActInvocation invocation;
  friend bool operator==(const AgentActRequest&, const AgentActRequest&) = default;
};
const base::RecordSpec<AgentActRequest>& json_record_spec(const AgentActRequest*);

struct ResolutionRequest {
  enum class Kind { kInput, kApproval, kAgentAct };
  std::variant<InputRequest, ApprovalRequest, AgentActRequest> body;

  Kind kind() const { return static_cast<Kind>(body.index()); }
  // The request's id, whatever its kind.
  const std::string& id() const;
  // The invocation of an agent_act request, else nullptr.
  const AgentActInvocation* invocation() const;

  friend bool operator==(const ResolutionRequest&, const ResolutionRequest&) = default;
  static base::ReadResult<ResolutionRequest> read_json(base::JsonReader& reader);
  static base::ReadResult<ResolutionRequest> read_json(const base::JsonContent& content);
};

// "input", "approval" or "agent_act".
std::string_view resolution_request_kind_name(ResolutionRequest::Kind kind);

// Reads a request: an object tagged by `kind`, with `id` and the kind's one
// body member. The first refusal anywhere inside refuses the whole request.
base::ReadResult<ResolutionRequest> read_resolution_request(const base::JsonContent& value);
// The same from a whole JSON text.
base::ReadResult<ResolutionRequest> read_resolution_request_text(std::string_view text);

// The written form of a request. Fails only on a non-finite number in a
// gate's summary, the envelope's inputs or a context entry's data.
base::WriteResult<base::JsonValue> write_resolution_request(const ResolutionRequest& request);

}  // namespace zelk::adapters
