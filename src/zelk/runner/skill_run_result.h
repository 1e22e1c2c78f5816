// The skill-run result document "zelk.skill_run.v1": its sealed form (a run
// sealed into a receipt), its needs-agent form (a run waiting for an answer),
// how the skill command reads it back and how it is shown as text lines.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/receipt/receipt.h"

namespace zelk::runner {

inline constexpr std::string_view kSkillRunSchema = "zelk.skill_run.v1";

// The sealed form: closure, execution, payload, receipt, receipt_id, run_id,
// schema, skill_name ("skill" when the manifest names none) and status
// "sealed". The structured output appears as payload and, inside execution,
// as structured_output and skill_claim.
base::JsonValue build_skill_run_result(const parser::RunnerManifest& manifest, const std::string& run_id,
                                       const adapters::SkillOutput& output, const base::JsonValue& structured_output,
                                       const receipt::Receipt& receipt, base::JsonValue receipt_json);

// The needs-agent form: one request element made of `request`'s members (when
// it is an object) with `id` set and `kind` defaulting to "agent_act".
base::JsonValue build_needs_agent_result(const std::string& run_id, const std::string& act_id,
                                         const base::JsonValue& request);

enum class SkillRunStatus { kSealed, kNeedsAgent, kOther };

struct SkillRunOutcome {
  std::vector<std::string> receipt_ids;
  std::vector<base::JsonValue> pending_requests;
  base::JsonValue document;
  SkillRunStatus status = SkillRunStatus::kOther;
};

// Reads a returned document; never fails.
SkillRunOutcome read_run_result(const base::JsonValue& document);

// The summary text of a result member: its "summary", else the "summary" of
// its "forecast_packet".
std::optional<std::string> result_field_text(const base::JsonObject& object);

// The "run_id" member when it is a string.
std::optional<std::string> result_run_id(const base::JsonObject& object);

// What the text form of a result needs from the command line.
struct RerunHint {
  std::string skill;  // the typed reference
  std::optional<std::string> runner;
  std::optional<std::string> receipt_dir;
  std::optional<std::string> answers;
};

// The text lines of a result (status, skill, run_id, receipt_id, registry
// provenance, summary, pending requests and the rerun hint), each ending in a
// newline; a document that is not an object is one line of compact JSON.
std::string render_skill_run_text(const base::JsonValue& document, const RerunHint& hint);

}  // namespace zelk::runner
