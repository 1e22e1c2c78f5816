// One harness case: built from a fixture document, run (a graph natively or
// replayed from recorded answers, an agent-task answer, or a skill by the
// runner its profile selects) with the harness's fixed clock and signing, and
// reported as the sealed receipt, the step receipts and the outcome status.
// A harness case never asks a model or a person: answers come from the
// fixture's `caller` map.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/harness/fixture_document.h"
#include "zelk/harness/harness_error.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/effect_family.h"

namespace zelk::harness {

// Every receipt of a harness case carries this time, whatever the date.
inline constexpr std::string_view kHarnessRunTimestamp = "2026-05-18T00:00:00Z";

struct HarnessCase {
  std::string name;  // never empty
  HarnessFixtureKind kind = HarnessFixtureKind::kSkill;
  std::string target;  // empty only for agent_task
  std::optional<std::string> runner;
  base::JsonObject inputs;
  std::map<std::string, std::string> env;
  base::JsonObject caller;  // "answers" and "approvals"
  base::JsonObject metadata;
  RawHarnessExpectation expect;
};

// Reads the fixture text and checks it, in this order: empty name, kind mcp,
// missing target (all kinds but agent_task), empty runner, an `env` entry the
// operator owns, extra `expect.receipt` members (the first by name).
std::expected<HarnessCase, HarnessError> build_harness_case(std::string_view text);

// The recorded answer of an agent or agent-task request as a step output:
// success with the answer's compact JSON, or failure with "missing replay
// answer for {id}". Fails only when the answer cannot be written as JSON.
std::expected<adapters::SkillOutput, adapters::RuntimeError> lookup_replay_answer(const base::JsonObject& caller,
                                                                                  const std::string& request_id);

// The answer keys (act ids) of agent-task steps given as (step id, task):
// "agent_task.{sanitised task}.output", where a later step repeating a key
// gets its sanitised step id inserted before ".output".
std::vector<std::string> replay_answer_keys(const std::vector<std::pair<std::string, std::string>>& step_tasks);

// What every runner service of one case borrows.
struct HarnessRunContext {
  base::Environment env;          // the runtime map without signing variables
  base::Environment command_env;  // the command's snapshot without signing variables
  receipt::ReceiptSigningContext signing;
  const runner::EffectFamilyRegistry* effect_families = nullptr;
  // The fixture file the case was read from, a definition of its run as
  // much as the skill's own (none: cases declared in X.yaml).
  std::optional<std::filesystem::path> fixture_file;
};

struct HarnessRunResult {
  receipt::Receipt receipt;
  std::vector<receipt::Receipt> step_receipts;
  HarnessExpectedStatus status = HarnessExpectedStatus::kSealed;
  std::optional<std::string> output_text;  // the run's output, when it recorded one
  // The executed steps of a graph case in run order, their receipts as
  // sealed under the graph receipt: where the payment ledger finds its evidence.
  std::vector<runner::StepRun> step_runs;
};

// Runs the case against `target` (already resolved) by its kind.
std::expected<HarnessRunResult, HarnessError> run_harness_case(const HarnessCase& harness_case,
                                                               const std::filesystem::path& target,
                                                               const HarnessRunContext& context);

// The case outcome a sealed disposition stands for.
HarnessExpectedStatus status_of_disposition(receipt::ClosureDisposition disposition);

}  // namespace zelk::harness
