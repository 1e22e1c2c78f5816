/*
 * Settles the requests of a running graph, or leaves them open, through interchangeable hosts. A
 * resolve call ends in one of three ways: an answer with its actor, an empty optional that leaves
 * the request open, or an error. The skill-run host tries its prepared answers, then the managed
 * agent, then its queue, while the fixture host reads a borrowed document and queues nothing.
 * Requests that leave as JSON go through the adapter's writer, whose failure is passed on as a
 * runtime error.
 */
#include "zelk/runner/resolution_host.h"

#include <fmt/format.h>


namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// The first of `keys` found in the member `section` of `document`, when that
// member is a non-empty object.
const JsonValue* lookup(const JsonObject& document, std::string_view section, std::string_view first,
                        std::string_view second) {
  // A section that is missing, not an object or empty counts as no match, so a malformed section
  // leaves the request open instead of failing it.
  auto it = document.find(std::string(section));
  if (it == document.end() || !it->second.is_object() || it->second.as_object().empty()) return nullptr;
  if (const JsonValue* found = it->second.find(first)) return found;
  return it->second.find(second);
}

}  // namespace

std::expected<base::JsonArray, RuntimeError> write_host_request_packets(const std::vector<ResolutionRequest>& requests) {
  base::JsonArray packets;
  packets.reserve(requests.size());
  for (const ResolutionRequest& request : requests) {
    auto written = adapters::write_resolution_request(request);
    // Returning here drops the packets already written, so the caller gets the full list or an
    // error.
    if (!written) return std::unexpected(RuntimeError::json("serializing MCP host result", written.error().message()));
    packets.push_back(std::move(*written));
  }
  return packets;
}

std::string_view resolution_actor_display(ResolutionActor actor) {
  return actor == ResolutionActor::kHuman ? "Human" : "Agent";
}

std::string_view resolution_actor_name(ResolutionActor actor) {
  return actor == ResolutionActor::kHuman ? "human" : "agent";
}

// The default hooks accept and discard what they are given, so a host overrides them just when it
// wants to listen or to end the run with an error.
std::expected<void, RuntimeError> ResolutionHost::record_event(ExecutionEvent) { return {}; }

std::expected<void, RuntimeError> ResolutionHost::receive_text(std::string) { return {}; }

ResolutionOutcome SilentResolutionHost::resolve(ResolutionRequest) { return std::nullopt; }

ResolutionOutcome PendingQueueHost::resolve(ResolutionRequest request) {
  // Requests are not compared with earlier ones, so a repeated id takes a second place in the
  // queue.
  pending_.push_back(std::move(request));
  return std::nullopt;
}

std::expected<std::optional<adapters::ManagedAgentOutcome>, RuntimeError> answer_with_managed_agent(
    const ResolutionRequest& request, const ManagedAgentAccess& access) {
  auto context = adapters::prepare_managed_agent(access.run);
  if (!context) return std::unexpected(std::move(context.error()));
  // An empty context means the agent is not configured, which is no error: the caller goes on as
  // if there were no agent.
  if (!*context) return std::nullopt;
  // The seam changes the context in place, so it has to run before the loop uses it.
  if (access.seam) access.seam(**context);
  auto outcome = adapters::run_managed_agent_loop(**context, request);
  if (!outcome) {
    // The loop's failure is already a display text, most often of this very
    // kind. It is wrapped whole like every other failure of the act, so a
    // failed model call names the managed agent twice.
    return std::unexpected(RuntimeError::skill_failed(std::string(adapters::kManagedAgentSkill), outcome.error()));
  }
  return std::move(*outcome);
}

ResolutionOutcome SkillRunHost::resolve(ResolutionRequest request) {
  // Prepared answers come before the kind check, so they settle approvals and inputs as well as
  // agent acts, and a matching id spares the managed agent's run. The value is handed on
  // unchecked, whatever its shape.
  if (auto it = answers_.find(request.id()); it != answers_.end()) {
    return ResolutionAnswer{it->second, ResolutionActor::kAgent, answers_provenance_};
  }
  if (managed_agent_ && request.kind() == ResolutionRequest::Kind::kAgentAct) {
    auto answered = answer_with_managed_agent(request, *managed_agent_);
    if (!answered) return std::unexpected(std::move(answered.error()));
    // An agent that gives no outcome falls through to the queue below. Its answer carries no
    // provenance, since it was not read from an answers file.
    if (*answered) return ResolutionAnswer{std::move((*answered)->payload), ResolutionActor::kAgent, std::nullopt};
  }
  auto written = adapters::write_resolution_request(request);
  if (!written)
    return std::unexpected(RuntimeError::json("serializing graph resolution request", written.error().message()));
  // The id is stored beside the written form so that a reader of the queue need not dig it out of
  // the JSON.
  pending_.push_back(Pending{request.id(), std::move(*written)});
  return std::nullopt;
}

ResolutionOutcome HarnessFixtureHost::resolve(ResolutionRequest request) {
  const std::string& id = request.id();
  switch (request.kind()) {
    // Input requests stay open without a look at the document, even if it holds an entry under
    // their id.
    case ResolutionRequest::Kind::kInput: return std::nullopt;
    case ResolutionRequest::Kind::kAgentAct: {
      // An agent act has a single id to search by, so it fills both key slots.
      const JsonValue* found = lookup(document_, "answers", id, id);
      if (found == nullptr) return std::nullopt;
      return ResolutionAnswer{*found, ResolutionActor::kAgent};
    }
    case ResolutionRequest::Kind::kApproval: break;
  }
  const std::string& gate = std::get<adapters::ApprovalRequest>(request.body).gate.id.str();
  // Approvals are searched by gate id first and answers by request id first. With {"approvals":
  // {"g1": true}, "answers": {"r1": false}}, request r1 at gate g1 gets true, because the second
  // lookup runs only when the first finds nothing.
  const JsonValue* found = lookup(document_, "approvals", gate, id);
  if (found == nullptr) found = lookup(document_, "answers", id, gate);
  if (found == nullptr) return std::nullopt;
  if (found->is_bool()) return ResolutionAnswer{*found, ResolutionActor::kHuman};

  // An object answer decides only through its boolean `approved`; its
  // `payload` never stands in for the decision.
  const JsonValue* decision = found->is_object() ? found->find("approved") : nullptr;
  // An entry that exists but cannot be read as a decision is an error, not an open request, so a
  // mistyped fixture does not pass for a missing one.
  if (decision == nullptr || !decision->is_bool()) {
    return std::unexpected(RuntimeError::receipt_invalid(fmt::format(
        "harness fixture approval answer for request {} gate {}: must be a boolean or object with a boolean approved "
        "field",
        id, gate)));
  }
  ResolutionActor actor = ResolutionActor::kHuman;
  // The decision came out of an object, so found is an object here. Without an actor member the
  // human default stands.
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
