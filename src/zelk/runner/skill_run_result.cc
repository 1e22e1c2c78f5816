/*
 * Builds the JSON document that reports a skill run, reads such a document back into a
 * SkillRunOutcome, and renders it as text. Both builders write the same schema string and differ
 * by `status`: "sealed" comes with a receipt and its closure, "needs_agent" with a `requests`
 * array and no receipt. The reader and the renderer look members up by name and type, and one that
 * is missing or of another type counts as absent. The member names thus tie the two sides
 * together: renaming one in a builder alone makes its value drop out of the outcome or the text
 * without an error.
 */
#include "zelk/runner/skill_run_result.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_names.h"
#include "zelk/runner/rerun_command.h"

namespace zelk::runner {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// Null means absent or not a string; callers cannot tell which. The pointer reaches into `object`,
// so it holds only while that object lives and the member stays unchanged.
const std::string* string_member(const JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it == object.end() || !it->second.is_string()) return nullptr;
  return &it->second.as_string();
}

const JsonObject* object_member(const JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  if (it == object.end() || !it->second.is_object()) return nullptr;
  return &it->second.as_object();
}

// The order in which the renderer prints provenance lines. A key that is not listed here is not
// printed, even when the document holds it.
constexpr std::string_view kProvenanceOrder[] = {
    "skill_id", "version", "digest", "profile_digest", "registry_source", "registry_source_fingerprint",
    "trust_tier", "registry_key_id", "trust_state"};

}  // namespace

// The `receipt_id` and `closure` members are read from `receipt`, while the `receipt` member is
// `receipt_json` as given, so both arguments must describe the same receipt.
JsonValue build_skill_run_result(const parser::RunnerManifest& manifest, const std::string& run_id,
                                 const adapters::SkillOutput& output, const JsonValue& structured_output,
                                 const receipt::Receipt& receipt, JsonValue receipt_json) {
  JsonObject execution;
  if (auto it = output.metadata.find("credential_delivery_observations"); it != output.metadata.end()) {
    execution["credential_delivery_observations"] = it->second;
  }
  // The key is present even without an exit code, holding a default JsonValue then, so a run with
  // no code is not mistaken for one that exited with 0.
  execution["exit_code"] = output.exit_code ? JsonValue(static_cast<int64_t>(*output.exit_code)) : JsonValue();
  execution["skill_claim"] = structured_output;
  execution["stderr"] = output.stderr_text;
  execution["stdout"] = output.stdout_text;
  execution["structured_output"] = structured_output;

  const receipt::Seal& seal = receipt.seal;
  JsonObject closure;
  closure["closed_at"] = seal.closed_at.str();
  closure["disposition"] = std::string(receipt::enum_name(seal.disposition));
  closure["reason_code"] = seal.reason_code.str();
  closure["summary"] = seal.summary.str();

  JsonObject document;
  document["closure"] = std::move(closure);
  document["execution"] = std::move(execution);
  document["payload"] = structured_output;
  document["receipt"] = std::move(receipt_json);
  document["receipt_id"] = receipt.id.str();
  document["run_id"] = run_id;
  document["schema"] = std::string(kSkillRunSchema);
  document["skill_name"] = manifest.skill.value_or("skill");
  document["status"] = "sealed";
  return document;
}

// The id is overwritten with `act_id`, but a kind the request already has is kept. With act_id
// "a1", {"id":"x","kind":"approval"} becomes {"id":"a1","kind":"approval"}, and a request that is
// no object becomes {"id":"a1","kind":"agent_act"}.
JsonValue build_needs_agent_result(const std::string& run_id, const std::string& act_id, const JsonValue& request) {
  JsonObject element = request.is_object() ? request.as_object() : JsonObject{};
  element["id"] = act_id;
  element.try_emplace("kind", "agent_act");
  JsonObject document;
  document["requests"] = JsonArray{JsonValue(std::move(element))};
  document["run_id"] = run_id;
  document["schema"] = std::string(kSkillRunSchema);
  document["status"] = "needs_agent";
  return document;
}

SkillRunOutcome read_run_result(const JsonValue& document) {
  SkillRunOutcome outcome;
  // Copied before the type check, so the outcome carries the document even when nothing else can
  // be read from it. A status other than the two below leaves the outcome's default.
  outcome.document = document;
  if (!document.is_object()) return outcome;
  const JsonObject& object = document.as_object();
  if (const auto* status = string_member(object, "status")) {
    if (*status == "sealed") outcome.status = SkillRunStatus::kSealed;
    if (*status == "needs_agent") outcome.status = SkillRunStatus::kNeedsAgent;
  }
  if (const auto* id = string_member(object, "receipt_id")) outcome.receipt_ids.push_back(*id);
  if (auto it = object.find("requests"); it != object.end() && it->second.is_array()) {
    outcome.pending_requests = it->second.as_array();
  }
  return outcome;
}

// A direct `summary` wins over the one inside `forecast_packet`. An empty string counts as found
// and ends the search.
std::optional<std::string> result_field_text(const JsonObject& object) {
  if (const auto* summary = string_member(object, "summary")) return *summary;
  if (const auto* packet = object_member(object, "forecast_packet")) {
    if (const auto* summary = string_member(*packet, "summary")) return *summary;
  }
  return std::nullopt;
}

std::optional<std::string> result_run_id(const JsonObject& object) {
  if (const auto* id = string_member(object, "run_id")) return *id;
  return std::nullopt;
}

std::string render_skill_run_text(const JsonValue& document, const RerunHint& hint) {
  if (!document.is_object()) {
    auto text = base::to_compact_json(document);
    return (text ? *text : std::string("null")) + "\n";
  }
  const JsonObject& object = document.as_object();
  std::string out;
  auto line = [&out](std::string_view text) {
    out.append(text);
    out.push_back('\n');
  };
  const auto* status = string_member(object, "status");
  line(fmt::format("status: {}", status ? *status : "unknown"));
  for (auto [name, label] : {std::pair{"skill_name", "skill"}, {"run_id", "run_id"}, {"receipt_id", "receipt_id"}}) {
    if (const auto* value = string_member(object, name)) line(fmt::format("{}: {}", label, *value));
  }
  if (const auto* provenance = object_member(object, "registry_provenance")) {
    line("registry:");
    for (auto name : kProvenanceOrder) {
      if (const auto* value = string_member(*provenance, name)) line(fmt::format("  {}: {}", name, *value));
    }
  }
  // The skill's own output is asked first, and the closure's summary serves only when neither
  // `payload` nor `structured_output` yields one.
  std::optional<std::string> summary;
  if (const auto* payload = object_member(object, "payload")) summary = result_field_text(*payload);
  if (!summary) {
    if (const auto* execution = object_member(object, "execution")) {
      if (const auto* structured = object_member(*execution, "structured_output")) {
        summary = result_field_text(*structured);
      }
    }
  }
  if (!summary) {
    if (const auto* closure = object_member(object, "closure")) {
      if (const auto* text = string_member(*closure, "summary")) summary = *text;
    }
  }
  if (summary) line(fmt::format("summary: {}", *summary));
  if (auto it = object.find("requests"); it != object.end() && it->second.is_array()) {
    const JsonArray& requests = it->second.as_array();
    // The count covers all entries, while the loop lists objects only:
    // [{"kind":"agent_act","id":"a1"}, 7] gives "pending_requests: 2" and the single line "-
    // agent_act: a1".
    line(fmt::format("pending_requests: {}", requests.size()));
    for (const auto& request : requests) {
      if (!request.is_object()) continue;
      const auto* kind = string_member(request.as_object(), "kind");
      const auto* id = string_member(request.as_object(), "id");
      line(fmt::format("- {}: {}", kind ? *kind : "<unknown>", id ? *id : "<unknown>"));
    }
    // The rerun command is built around the run id, so a document without one gets no "next" line.
    if (auto run_id = result_run_id(object)) {
      line(fmt::format("next: resolve the request, then rerun: {}",
                       build_rerun_command(*run_id, hint.skill, hint.runner, hint.receipt_dir, hint.answers)));
    }
  }
  return out;
}

}  // namespace zelk::runner
