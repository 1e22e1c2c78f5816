#include "zelk/runner/resolution_host.h"

#include <fmt/format.h>

#include "zelk/base/record.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// The first of `keys` found in the member `section` of `document`, when that
// member is a non-empty object.
const JsonValue* lookup(const JsonObject& document, std::string_view section, std::string_view first,
                        std::string_view second) {
  auto it = document.find(std::string(section));
  if (it == document.end() || !it->second.is_object() || it->second.as_object().empty()) return nullptr;
  if (const JsonValue* found = it->second.find(first)) return found;
  return it->second.find(second);
}

// The three request bodies, each with the tag member it arrives with.
struct QuestionRecord {
  base::NonEmptyString id;
  base::NonEmptyString prompt;
  std::optional<std::string> description;
  bool required = false;
  base::NonEmptyString type;
};

const base::RecordSpec<QuestionRecord>& json_record_spec(const QuestionRecord*) {
  using base::optional;
  using base::required;
  static const base::RecordSpec<QuestionRecord> spec("struct Question",
                                                     {
                                                         required<&QuestionRecord::id>("id"),
                                                         required<&QuestionRecord::prompt>("prompt"),
                                                         optional<&QuestionRecord::description>("description"),
                                                         required<&QuestionRecord::required>("required"),
                                                         required<&QuestionRecord::type>("type"),
                                                     });
  return spec;
}

struct GateRecord {
  base::NonEmptyString id;
  base::NonEmptyString reason;
  std::optional<std::string> type;
  std::optional<JsonObject> summary;
};

const base::RecordSpec<GateRecord>& json_record_spec(const GateRecord*) {
  using base::optional;
  using base::required;
  static const base::RecordSpec<GateRecord> spec("struct ApprovalGate", {
                                                                            required<&GateRecord::id>("id"),
                                                                            required<&GateRecord::reason>("reason"),
                                                                            optional<&GateRecord::type>("type"),
                                                                            optional<&GateRecord::summary>("summary"),
                                                                        });
  return spec;
}

struct InputBody {
  std::string id;
  std::vector<QuestionRecord> questions;
};
const base::RecordSpec<InputBody>& json_record_spec(const InputBody*) {
  using base::required;
  static const base::RecordSpec<InputBody> spec(
      "struct variant ResolutionRequest::Input",
      {required<&InputBody::id>("id"), required<&InputBody::questions>("questions")});
  return spec;
}

struct ApprovalBody {
  std::string id;
  GateRecord gate;
};
const base::RecordSpec<ApprovalBody>& json_record_spec(const ApprovalBody*) {
  using base::required;
  static const base::RecordSpec<ApprovalBody> spec(
      "struct variant ResolutionRequest::Approval",
      {required<&ApprovalBody::id>("id"), required<&ApprovalBody::gate>("gate")});
  return spec;
}

struct AgentActBody {
  std::string id;
  JsonObject invocation;
};
const base::RecordSpec<AgentActBody>& json_record_spec(const AgentActBody*) {
  using base::required;
  static const base::RecordSpec<AgentActBody> spec(
      "struct variant ResolutionRequest::AgentAct",
      {required<&AgentActBody::id>("id"), required<&AgentActBody::invocation>("invocation")});
  return spec;
}

constexpr std::string_view kRequestKinds[] = {"input", "approval", "agent_act"};

base::ReadResult<ResolutionRequest> read_request_content(const base::JsonContent& content) {
  namespace msg = base::read_messages;
  if (!content.is_object()) {
    return std::unexpected(base::content_invalid_type(content, "internally tagged enum ResolutionRequest"));
  }
  std::vector<base::JsonContent::Member> body;
  const base::JsonContent* kind = nullptr;
  for (const auto& m : content.as_object()) {
    if (m.first != "kind") {
      body.push_back(m);
      continue;
    }
    if (kind != nullptr) return std::unexpected(base::ReadError{msg::duplicate_field("kind")});
    kind = &m.second;
  }
  if (kind == nullptr) return std::unexpected(base::ReadError{msg::missing_field("kind")});
  if (!kind->is_string()) return std::unexpected(base::content_invalid_type(*kind, "variant identifier"));
  auto index = base::match_name(kind->as_string(), kRequestKinds);
  if (!index) return std::unexpected(index.error());

  ResolutionRequest request;
  request.kind = static_cast<ResolutionRequest::Kind>(*index);
  switch (request.kind) {
    case ResolutionRequest::Kind::kInput: {
      auto read = json_record_spec(static_cast<const InputBody*>(nullptr)).read_payload_members(body);
      if (!read) return std::unexpected(read.error());
      request.id = read->id;
      for (const QuestionRecord& q : read->questions) {
        JsonObject question{
            {"id", q.id.str()}, {"prompt", q.prompt.str()}, {"required", q.required}, {"type", q.type.str()}};
        if (q.description) question["description"] = *q.description;
        request.questions.push_back(std::move(question));
      }
      break;
    }
    case ResolutionRequest::Kind::kApproval: {
      auto read = json_record_spec(static_cast<const ApprovalBody*>(nullptr)).read_payload_members(body);
      if (!read) return std::unexpected(read.error());
      const GateRecord& gate = read->gate;
      request.id = read->id;
      request.gate = ApprovalGate{gate.id.str(), gate.reason.str(), gate.summary, gate.type};
      break;
    }
    case ResolutionRequest::Kind::kAgentAct: {
      auto read = json_record_spec(static_cast<const AgentActBody*>(nullptr)).read_payload_members(body);
      if (!read) return std::unexpected(read.error());
      request.id = read->id;
      request.invocation = std::move(read->invocation);
      break;
    }
  }
  return request;
}

}  // namespace

std::expected<ResolutionRequest, std::string> read_resolution_request(const JsonValue& value) {
  auto text = base::to_compact_json(value);
  if (!text) return std::unexpected(text.error().message());
  auto content = base::parse_json_content(*text);
  if (!content) return std::unexpected(content.error().to_string());
  auto request = read_request_content(*content);
  if (!request) return std::unexpected(request.error().to_string());
  return std::move(*request);
}

std::string_view resolution_actor_display(ResolutionActor actor) {
  return actor == ResolutionActor::kHuman ? "Human" : "Agent";
}

std::string_view resolution_actor_name(ResolutionActor actor) {
  return actor == ResolutionActor::kHuman ? "human" : "agent";
}

std::string_view resolution_request_kind_name(ResolutionRequest::Kind kind) {
  switch (kind) {
    case ResolutionRequest::Kind::kInput: return "input";
    case ResolutionRequest::Kind::kApproval: return "approval";
    case ResolutionRequest::Kind::kAgentAct: return "agent_act";
  }
  return "approval";
}

base::WriteResult<JsonValue> write_resolution_request(const ResolutionRequest& request) {
  JsonObject document;
  document["kind"] = std::string(resolution_request_kind_name(request.kind));
  document["id"] = request.id;
  switch (request.kind) {
    case ResolutionRequest::Kind::kInput: document["questions"] = request.questions; break;
    case ResolutionRequest::Kind::kApproval: {
      JsonObject gate;
      gate["id"] = request.gate.id;
      gate["reason"] = request.gate.reason;
      if (request.gate.type) gate["type"] = *request.gate.type;
      if (request.gate.summary) gate["summary"] = *request.gate.summary;
      document["gate"] = std::move(gate);
      break;
    }
    case ResolutionRequest::Kind::kAgentAct: document["invocation"] = request.invocation; break;
  }
  JsonValue value(std::move(document));
  // Writing is where a non-finite number shows; the text itself is not kept.
  if (auto text = base::to_compact_json(value); !text) return std::unexpected(text.error());
  return value;
}

std::expected<void, RuntimeError> ResolutionHost::record_event(ExecutionEvent) { return {}; }

std::expected<void, RuntimeError> ResolutionHost::receive_text(std::string) { return {}; }

ResolutionOutcome SilentResolutionHost::resolve(ResolutionRequest) { return std::nullopt; }

ResolutionOutcome PendingQueueHost::resolve(ResolutionRequest request) {
  pending_.push_back(std::move(request));
  return std::nullopt;
}

ResolutionOutcome SkillRunHost::resolve(ResolutionRequest request) {
  if (auto it = answers_.find(request.id); it != answers_.end()) {
    return ResolutionAnswer{it->second, ResolutionActor::kAgent};
  }
  auto written = write_resolution_request(request);
  if (!written)
    return std::unexpected(RuntimeError::json("serializing graph resolution request", written.error().message()));
  pending_.push_back(Pending{request.id, std::move(*written)});
  return std::nullopt;
}

ResolutionOutcome HarnessFixtureHost::resolve(ResolutionRequest request) {
  const std::string& id = request.id;
  switch (request.kind) {
    case ResolutionRequest::Kind::kInput: return std::nullopt;
    case ResolutionRequest::Kind::kAgentAct: {
      const JsonValue* found = lookup(document_, "answers", id, id);
      if (found == nullptr) return std::nullopt;
      return ResolutionAnswer{*found, ResolutionActor::kAgent};
    }
    case ResolutionRequest::Kind::kApproval: break;
  }
  const std::string& gate = request.gate.id;
  const JsonValue* found = lookup(document_, "approvals", gate, id);
  if (found == nullptr) found = lookup(document_, "answers", id, gate);
  if (found == nullptr) return std::nullopt;
  if (found->is_bool()) return ResolutionAnswer{*found, ResolutionActor::kHuman};

  const JsonValue* decision = nullptr;
  if (found->is_object()) {
    decision = found->find("approved");
    if (decision == nullptr) decision = found->find("payload");
  }
  if (decision == nullptr || !decision->is_bool()) {
    return std::unexpected(RuntimeError::receipt_invalid(fmt::format(
        "harness fixture approval answer for request {} gate {}: must be a boolean or object with a boolean approved "
        "field",
        id, gate)));
  }
  ResolutionActor actor = ResolutionActor::kHuman;
  if (const JsonValue* named = found->find("actor")) {
    if (named->is_string() && named->as_string() == "agent") {
      actor = ResolutionActor::kAgent;
    } else if (!named->is_string() || named->as_string() != "human") {
      return std::unexpected(RuntimeError::receipt_invalid(
          fmt::format("harness fixture approval answer for request {} gate {} has invalid actor", id, gate)));
    }
  }
  return ResolutionAnswer{*decision, actor};
}

}  // namespace zelk::runner
