/*
 * Builds the outputs object that a step run carries, and rebuilds a step's output from a stored
 * effect record. Mapping starts from the base members that extract_step_artifacts_and_signals
 * supplies and adds the step's declarations, looked up in the claim, the JSON object the step
 * printed. Later declarations replace earlier ones of the same name, while leftover claim members
 * only fill free names. Reserved names guard the base members throughout. Replay works from the
 * stored record alone and does not consult the step's declarations.
 */
#include "zelk/runner/step_outputs.h"

#include <algorithm>
#include <array>
#include <string>

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/parser/text.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// Used in two ways: a declared output with one of these names is an error, while a printed member
// with one is passed over quietly. The match is exact, so "Status" is not reserved.
constexpr std::array<std::string_view, 5> kReservedOutputNames = {"raw", "skill_claim", "stdout", "stderr", "status"};

// The object member `name` of an optional object, or nullptr: declarations of
// another type declare nothing.
const JsonObject* object_member(const std::optional<JsonObject>& holder, std::string_view name) {
  // The result points into the holder and is valid only as long as it is.
  if (!holder) return nullptr;
  const auto it = holder->find(std::string(name));
  return it != holder->end() && it->second.is_object() ? &it->second.as_object() : nullptr;
}

bool is_reserved_output_name(std::string_view name) {
  return std::find(kReservedOutputNames.begin(), kReservedOutputNames.end(), name) != kReservedOutputNames.end();
}

// A stored member that must be a string when present.
std::expected<const std::string*, RuntimeError> stored_text(std::string_view step_id, const JsonObject& stored,
                                                            std::string_view name) {
  // Three outcomes: an error for a member of another type, a null pointer for an absent one, and
  // otherwise a pointer into the stored object. Callers must check the result first and the
  // pointer second.
  const auto it = stored.find(std::string(name));
  if (it == stored.end()) return nullptr;
  if (!it->second.is_string()) {
    return std::unexpected(
        RuntimeError::invalid_run_step(std::string(step_id), fmt::format("effect replay output {} must be a string", name)));
  }
  return &it->second.as_string();
}

}  // namespace

// Success means the name is free to use, so callers return early when the result holds an error.
std::expected<void, RuntimeError> reserved_output_name_error(std::string_view step_id, std::string_view name,
                                                             std::string_view label) {
  if (!is_reserved_output_name(name)) return {};
  return std::unexpected(RuntimeError::invalid_run_step(
      std::string(step_id), fmt::format("{} name {} is reserved", label, parser::quote_text(name))));
}

// Returns a copy, so the caller may move from it without changing the claim. For
// {"output":{"n":1},"payload":{"n":2}} the name "n" gives 1; a top-level "n" would win over both.
std::optional<JsonValue> find_claim_value(const JsonObject& claim, std::string_view name) {
  const std::string key(name);
  if (auto it = claim.find(key); it != claim.end()) return it->second;
  for (const char* holder : {"output", "outputs", "payload"}) {
    const auto it = claim.find(holder);
    if (it == claim.end() || !it->second.is_object()) continue;
    if (const JsonValue* value = it->second.find(key)) return *value;
  }
  return std::nullopt;
}

std::expected<StepMaterial, RuntimeError> map_declared_step_outputs(const parser::GraphStep& step,
                                                                    const adapters::SkillOutput& output,
                                                                    bool process_outputs) {
  StepMaterial material = extract_step_artifacts_and_signals(output);
  JsonObject& outputs = material.outputs;
  const JsonObject& claim = material.claim;
  // Without a claim there is nothing to look up, so the base outputs are returned and declared
  // names are not checked either.
  if (claim.empty()) return material;

  if (const JsonObject* declared = object_member(step.run, "outputs")) {
    for (const auto& [name, ignored] : *declared) {
      if (auto reserved = reserved_output_name_error(step.id, name, "declared run output"); !reserved) {
        return std::unexpected(reserved.error());
      }
      // Only the declared name matters here, not the value beside it. A name the claim lacks is
      // left out without an error.
      if (auto value = find_claim_value(claim, name)) outputs.insert_or_assign(name, std::move(*value));
    }
  }

  if (step.artifacts) {
    if (auto wrap = step.artifacts->find("wrap_as"); wrap != step.artifacts->end() && wrap->second.is_string()) {
      const std::string& name = wrap->second.as_string();
      if (auto reserved = reserved_output_name_error(step.id, name, "artifact output"); !reserved) {
        return std::unexpected(reserved.error());
      }
      auto value = find_claim_value(claim, name);
      // Unlike the other declarations, this one sets its name even when nothing is found: with
      // wrap_as "report", a claim {"x":1} gives report = {"data":{"x":1}}. A value found under the
      // name is stored as it is.
      outputs.insert_or_assign(name, value ? std::move(*value) : JsonValue(JsonObject{{"data", JsonValue(claim)}}));
    }
    if (const JsonObject* emits = object_member(step.artifacts, "named_emits")) {
      for (const auto& [name, ignored] : *emits) {
        if (auto reserved = reserved_output_name_error(step.id, name, "artifact output"); !reserved) {
          return std::unexpected(reserved.error());
        }
        auto value = find_claim_value(claim, name);
        if (!value) continue;
        // Emits end up with a "data" member without being wrapped twice: {"x":1} becomes
        // {"data":{"x":1}}, while {"data":5} stays unchanged.
        const bool wrapped = value->find("data") != nullptr;
        outputs.insert_or_assign(name, wrapped ? std::move(*value) : JsonValue(JsonObject{{"data", std::move(*value)}}));
      }
    }
  }

  // Runs last and uses try_emplace, so a printed member cannot replace a declared output, such as
  // an emit already wrapped in "data".
  if (process_outputs) {
    for (const auto& [key, value] : claim) {
      if (!is_reserved_output_name(key)) outputs.try_emplace(key, value);
    }
  }
  return material;
}

std::expected<adapters::SkillOutput, RuntimeError> map_effect_replay_outputs(std::string_view step_id,
                                                                             const JsonObject& stored) {
  adapters::SkillOutput output;
  if (auto it = stored.find("status"); it != stored.end()) {
    if (!it->second.is_string()) {
      return std::unexpected(
          RuntimeError::invalid_run_step(std::string(step_id), "effect replay output status must be a string"));
    }
    const std::string& status = it->second.as_string();
    // "success" changes nothing, as it is the default; a text other than these two is refused
    // rather than taken as a failure.
    if (status == "failure") {
      output.status = adapters::SkillOutputStatus::kFailure;
    } else if (status != "success") {
      return std::unexpected(RuntimeError::invalid_run_step(
          std::string(step_id), fmt::format("effect replay output status {} is not supported", parser::quote_text(status))));
    }
  }

  auto stdout_text = stored_text(step_id, stored, "stdout");
  if (!stdout_text) return std::unexpected(stdout_text.error());
  if (*stdout_text != nullptr) {
    output.stdout_text = **stdout_text;
  } else {
    // Works on a copy because the stored record is read only. A record {"status":"success","id":7}
    // gives the text {"id":7}.
    JsonObject payload = stored;
    for (const char* name : {"stdout", "stderr", "status"}) payload.erase(name);
    auto text = base::to_compact_json(JsonValue(std::move(payload)));
    if (!text) return std::unexpected(RuntimeError::json("serializing effect replay stdout", text.error().message()));
    output.stdout_text = std::move(*text);
  }

  auto stderr_text = stored_text(step_id, stored, "stderr");
  if (!stderr_text) return std::unexpected(stderr_text.error());
  if (*stderr_text != nullptr) output.stderr_text = **stderr_text;

  // Derived from the status alone. A stored "exit_code" is not read; it is treated like other
  // members and lands in the default standard output.
  output.exit_code = output.status == adapters::SkillOutputStatus::kSuccess ? 0 : 1;
  return output;
}

}  // namespace zelk::runner
