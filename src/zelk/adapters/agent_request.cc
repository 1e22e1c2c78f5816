/*
 * Turns one act source into the request handed to whoever resolves the act. The small helpers each
 * settle one part of the envelope, substituting a default or leaving a gap where the source has
 * nothing usable, and the envelope builder puts their results together. The request builder then
 * wraps that invocation. Everything is read from a const source and copied, so one source can
 * build several acts. Only the output contract can fail; odd settings are passed over silently.
 */
#include "zelk/adapters/agent_request.h"

#include "zelk/adapters/agent_act_keys.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

using base::JsonValue;
using base::NonEmptyString;

// Never returns empty text, since the envelope holds the skill as a NonEmptyString; an unnamed
// source is labelled by its kind.
std::string act_skill_name(const AgentStepSource& source, AgentActSourceType type) {
  if (!source.skill_name.empty()) return source.skill_name;
  return type == AgentActSourceType::kAgentTask ? "agent-task" : "skill";
}

// Trimming only decides whether the text counts as blank. The text itself is returned untrimmed,
// so " check it " keeps its spaces, while "   ", a number or a missing member gives the default.
std::string act_instructions(const base::JsonObject& settings) {
  auto it = settings.find("instructions");
  if (it != settings.end() && it->second.is_string() && !base::trim_unicode(it->second.as_string()).empty()) {
    return it->second.as_string();
  }
  return std::string(kDefaultAgentInstructions);
}

// Unusable entries are dropped one by one rather than failing the act: [1, "", "fs.read", {}]
// yields just fs.read. A bare string in place of the array yields no tools.
std::vector<NonEmptyString> act_allowed_tools(const base::JsonObject& settings) {
  std::vector<NonEmptyString> tools;
  auto it = settings.find("allowed_tools");
  if (it == settings.end() || !it->second.is_array()) return tools;
  for (const JsonValue& entry : it->second.as_array()) {
    if (!entry.is_string()) continue;
    if (auto text = NonEmptyString::from(entry.as_string())) tools.push_back(std::move(*text));
  }
  return tools;
}

// Tool roots stay unset, not an empty list, when the variable is missing or holds nothing but
// colons.
ExecutionLocation act_execution_location(const AgentStepSource& source) {
  ExecutionLocation location{NonEmptyString::of(base::utf8_lossy(source.skill_directory.native())), std::nullopt};
  std::optional<std::string_view> roots = source.environment.get("ZELK_TOOL_ROOTS");
  if (!roots) return location;
  std::vector<NonEmptyString> found;
  std::string_view rest = *roots;
  while (true) {
    const size_t colon = rest.find(':');
    std::string_view root = rest.substr(0, colon);
    if (auto text = NonEmptyString::from(base::utf8_lossy(root))) found.push_back(std::move(*text));
    // Must come before the prefix is removed: npos + 1 wraps to 0, so nothing would be cut off and
    // the loop would never end.
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  if (!found.empty()) location.tool_roots = std::move(found);
  return location;
}

// The declared outputs go through JSON text so that the contract reader gets parsed content. No
// declaration is a success holding nullopt. Text that will not parse and a contract of the wrong
// shape share the "parsing" context.
std::expected<std::optional<OutputContract>, RuntimeError> act_output_contract(const AgentStepSource& source) {
  if (!source.outputs) return std::nullopt;
  auto text = base::to_compact_json(JsonValue(*source.outputs));
  if (!text) return std::unexpected(RuntimeError::json("serializing agent output contract", text.error().message()));
  auto content = base::parse_json_content(*text);
  if (!content) return std::unexpected(RuntimeError::json("parsing agent output contract", content.error().message));
  auto contract = read_output_contract(*content);
  if (!contract) return std::unexpected(RuntimeError::json("parsing agent output contract", contract.error().message));
  return std::move(*contract);
}

// Absent and empty text both become nullopt, so an empty agent or task is left out of the
// invocation.
std::optional<NonEmptyString> present_text(const std::optional<std::string>& text) {
  return text ? NonEmptyString::from(*text) : std::nullopt;
}

}  // namespace

std::string agent_output_key(const AgentStepSource& source, AgentActSourceType source_type) {
  return agent_output_key(source.skill_name, source.task, source_type);
}

std::expected<AgentActInvocation, RuntimeError> build_agent_context_envelope(const AgentStepSource& source,
                                                                            AgentActSourceType source_type,
                                                                            const std::string& act_id) {
  // Done first, so a bad contract returns before the rest of the envelope is built.
  auto contract = act_output_contract(source);
  if (!contract) return std::unexpected(std::move(contract.error()));
  AgentActInvocation invocation{
      .id = NonEmptyString::of(act_id),
      .source_type = source_type,
      .agent = present_text(source.agent),
      .task = present_text(source.task),
      .envelope = AgentContextEnvelope{
          .run_id = NonEmptyString::of(std::string(kPendingRunId)),
          .step_id = std::nullopt,
          .skill = NonEmptyString::of(act_skill_name(source, source_type)),
          .instructions = NonEmptyString::of(act_instructions(source.settings)),
          .inputs = source.inputs,
          .allowed_tools = act_allowed_tools(source.settings),
          .current_context = source.context,
          .historical_context = {},
          .provenance = {},
          .context = std::nullopt,
          .voice_profile = std::nullopt,
          .quality_profile = std::nullopt,
          .execution_location = act_execution_location(source),
          .output = std::move(*contract),
          .trust_boundary = NonEmptyString::of(std::string(kNativeManagedTrustBoundary)),
      }};
  return invocation;
}

std::expected<ResolutionRequest, RuntimeError> build_step_agent_act_request(const AgentStepSource& source,
                                                                           AgentActSourceType source_type,
                                                                           const std::string& act_id) {
  auto invocation = build_agent_context_envelope(source, source_type, act_id);
  if (!invocation) return std::unexpected(std::move(invocation.error()));
  // The same id names the request and the invocation inside it; the two have to stay equal.
  return ResolutionRequest{AgentActRequest{NonEmptyString::of(act_id), std::move(*invocation)}};
}

}  // namespace zelk::adapters
