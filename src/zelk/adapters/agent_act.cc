/*
 * Turns resolution requests from JSON into typed structs and back. Reading is driven by tables:
 * the union spec picks a body type by `kind`, and the json_record_spec overloads name the members
 * of each nested record. Writing is done by hand: write_resolution_request puts down the shared
 * members and adds the body's own member through the helpers at the top. A new member therefore
 * needs an entry in its spec and a line in its writer, or it is lost on the way back out.
 */
#include "zelk/adapters/agent_act.h"

#include "zelk/base/record.h"

namespace zelk::adapters {
namespace {

using base::JsonObject;
using base::JsonValue;

// In the order of the enumerators: kAgent is "agent", kAgentTask is "agent-task".
constexpr std::string_view kAgentActSourceTypeNames[] = {"agent", "agent-task"};
// One order serves this table, ResolutionRequest::Kind and the alternatives of the `body` variant,
// because kind() is a cast of body.index(). An ApprovalRequest has index 1 and so is written as
// "approval"; moving an entry in just one of the three would write wrong tags.
constexpr std::string_view kResolutionKindNames[] = {"input", "approval", "agent_act"};

// Takes its tags from the table the writer uses, so the names read and written cannot drift apart.
// The static is built on the first call and shared by later ones.
const base::TaggedUnionSpec<ResolutionRequest>& resolution_request_spec() {
  static const base::TaggedUnionSpec<ResolutionRequest> spec(
      "internally tagged enum ResolutionRequest", "kind",
      {
          base::record_variant<ResolutionRequest, InputRequest>(kResolutionKindNames[0]),
          base::record_variant<ResolutionRequest, ApprovalRequest>(kResolutionKindNames[1]),
          base::record_variant<ResolutionRequest, AgentActRequest>(kResolutionKindNames[2]),
      });
  return spec;
}

// Fails only where the envelope does, which is why that is converted before anything else is
// built. An absent agent or task is left out, not written as null.
base::WriteResult<JsonValue> invocation_to_json(const AgentActInvocation& invocation) {
  auto envelope = agent_context_envelope_to_json(invocation.envelope);
  if (!envelope) return std::unexpected(envelope.error());
  JsonObject out{
      {"id", invocation.id.str()},
      {"source_type", std::string(base::enum_name(invocation.source_type))},
      {"envelope", std::move(*envelope)},
  };
  if (invocation.agent) out.emplace("agent", invocation.agent->str());
  if (invocation.task) out.emplace("task", invocation.task->str());
  return JsonValue(std::move(out));
}

// A gate type of "" is written, since only an absent one is dropped; the same goes for an empty
// summary object.
base::WriteResult<JsonValue> gate_to_json(const ApprovalGate& gate) {
  JsonObject out{{"id", gate.id.str()}, {"reason", gate.reason.str()}};
  if (gate.type) out.emplace("type", *gate.type);
  if (gate.summary) {
    JsonValue summary(*gate.summary);
    // The summary is free-form JSON and the one part of a gate that may hold a number, so a NaN or
    // infinity nested in it fails the gate here.
    if (auto ok = base::check_json_writable(summary); !ok) return std::unexpected(ok.error());
    out.emplace("summary", std::move(summary));
  }
  return JsonValue(std::move(out));
}

// Returns a plain value rather than a result: a question holds only texts and a bool, so nothing
// in it can fail to be written. The questions keep their order.
JsonValue questions_to_json(const std::vector<Question>& questions) {
  base::JsonArray out;
  out.reserve(questions.size());
  for (const auto& q : questions) {
    JsonObject o{{"id", q.id.str()}, {"prompt", q.prompt.str()}, {"required", q.required}, {"type", q.type.str()}};
    if (q.description) o.emplace("description", *q.description);
    out.emplace_back(std::move(o));
  }
  return out;
}

}  // namespace

// The argument has no name because only its type matters: it selects the overload.
std::span<const std::string_view> json_enum_names(AgentActSourceType) { return kAgentActSourceTypeNames; }

// The pointer only selects the overload by type and is not read, as in the other json_record_spec
// functions below.
const base::RecordSpec<AgentActInvocation>& json_record_spec(const AgentActInvocation*) {
  using R = AgentActInvocation;
  static const base::RecordSpec<R> spec("struct AgentActInvocation", {
                                                                         base::required<&R::id>("id"),
                                                                         base::required<&R::source_type>("source_type"),
                                                                         base::optional<&R::agent>("agent"),
                                                                         base::optional<&R::task>("task"),
                                                                         base::required<&R::envelope>("envelope"),
                                                                     });
  return spec;
}

// `id` and `reason` refuse an empty text through NonEmptyString, while `type` is a plain string
// and may be "".
const base::RecordSpec<ApprovalGate>& json_record_spec(const ApprovalGate*) {
  using R = ApprovalGate;
  static const base::RecordSpec<R> spec("struct ApprovalGate", {
                                                                   base::required<&R::id>("id"),
                                                                   base::required<&R::reason>("reason"),
                                                                   base::optional<&R::type>("type"),
                                                                   base::optional<&R::summary>("summary"),
                                                               });
  return spec;
}

// `required` must be present in the JSON, so the struct's false never stands in for a missing
// member.
const base::RecordSpec<Question>& json_record_spec(const Question*) {
  using R = Question;
  static const base::RecordSpec<R> spec("struct Question", {
                                                               base::required<&R::id>("id"),
                                                               base::required<&R::prompt>("prompt"),
                                                               base::optional<&R::description>("description"),
                                                               base::required<&R::required>("required"),
                                                               base::required<&R::type>("type"),
                                                           });
  return spec;
}

const base::RecordSpec<InputRequest>& json_record_spec(const InputRequest*) {
  using R = InputRequest;
  static const base::RecordSpec<R> spec("struct variant ResolutionRequest::Input",
                                        {
                                            base::required<&R::id>("id"),
                                            base::required<&R::questions>("questions"),
                                        });
  return spec;
}

// The request and its gate each have an id, and the two may differ, as "g" around a gate "deploy".
const base::RecordSpec<ApprovalRequest>& json_record_spec(const ApprovalRequest*) {
  using R = ApprovalRequest;
  static const base::RecordSpec<R> spec("struct variant ResolutionRequest::Approval",
                                        {
                                            base::required<&R::id>("id"),
                                            base::required<&R::gate>("gate"),
                                        });
  return spec;
}

const base::RecordSpec<AgentActRequest>& json_record_spec(const AgentActRequest*) {
  using R = AgentActRequest;
  static const base::RecordSpec<R> spec("struct variant ResolutionRequest::AgentAct",
                                        {
                                            base::required<&R::id>("id"),
                                            base::required<&R::invocation>("invocation"),
                                        });
  return spec;
}

const std::string& ResolutionRequest::id() const {
  // Compiles only while every body type has an `id`. The spelled-out return type matters: without
  // it the lambda would return a copy, and the caller would get a reference to a dead temporary.
  return std::visit([](const auto& b) -> const std::string& { return b.id.str(); }, body);
}

// The pointer leads into this request's body, so it must not outlive the request or an assignment
// to `body`.
const AgentActInvocation* ResolutionRequest::invocation() const {
  const auto* act = std::get_if<AgentActRequest>(&body);
  return act ? &act->invocation : nullptr;
}

base::ReadResult<ResolutionRequest> ResolutionRequest::read_json(base::JsonReader& reader) {
  return resolution_request_spec().read(reader);
}

base::ReadResult<ResolutionRequest> ResolutionRequest::read_json(const base::JsonContent& content) {
  return resolution_request_spec().read(content);
}

// `kind` must be one of the enumerators, since its number is the index into the table.
std::string_view resolution_request_kind_name(ResolutionRequest::Kind kind) {
  return kResolutionKindNames[static_cast<size_t>(kind)];
}

base::ReadResult<ResolutionRequest> read_resolution_request(const base::JsonContent& value) {
  return ResolutionRequest::read_json(value);
}

// Parses the whole text before looking at its shape, so bad syntax is reported ahead of a wrong
// member. Both kinds of error leave through the same result type.
base::ReadResult<ResolutionRequest> read_resolution_request_text(std::string_view text) {
  auto content = base::parse_json_content(text);
  if (!content) return std::unexpected(std::move(content.error()));
  return read_resolution_request(*content);
}

// Any failing part ends the call with that part's error, so a caller never sees a half-written
// request.
base::WriteResult<JsonValue> write_resolution_request(const ResolutionRequest& request) {
  JsonObject out{
      {"kind", std::string(resolution_request_kind_name(request.kind()))},
      {"id", request.id()},
  };
  if (const auto* input = std::get_if<InputRequest>(&request.body)) {
    out.emplace("questions", questions_to_json(input->questions));
  } else if (const auto* approval = std::get_if<ApprovalRequest>(&request.body)) {
    auto gate = gate_to_json(approval->gate);
    if (!gate) return std::unexpected(gate.error());
    out.emplace("gate", std::move(*gate));
  } else {
    // No test is needed for the last of three alternatives. With a fourth one added to the
    // variant, std::get would throw here, so it would need its own branch.
    auto invocation = invocation_to_json(std::get<AgentActRequest>(request.body).invocation);
    if (!invocation) return std::unexpected(invocation.error());
    out.emplace("invocation", std::move(*invocation));
  }
  return JsonValue(std::move(out));
}

}  // namespace zelk::adapters
