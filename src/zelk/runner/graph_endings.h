// How a graph run of a skill ends when it seals: completed, blocked or denied.
// The graph receipt is sealed over the run's step receipts, everything is
// stored, the checkpoint is written a last time with the sealing event at the
// end of its journal (the finished mark), and the result document is built
// from the run's summary.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/graph_loop.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {

// What a graph run lends its endings, all borrowed.
struct GraphEndingRun {
  const PreparedRun& prepared;
  const std::string& run_id;
  const std::string& skill;  // graph_run_skill of the skill directory
  const base::JsonObject& graph_inputs;
  const parser::GraphDefinition& graph;  // the bound graph
  const GraphRunContext& run_context;
  const std::filesystem::path& checkpoint_path;
  ResolutionHost& host;
};

// The completed ending, from the final checkpoint: sealed with "graph_closed",
// plus the governed turn when the runner declares an act.
SkillRunResult finish_completed_graph(const GraphEndingRun& run, GraphCheckpoint final_checkpoint);

// The blocked and denied endings, from the checkpoint before the pass that
// stopped: sealed with disposition blocked and "graph_blocked" or
// "authority_denied". `stop` is the GraphBlocked or AuthorityDenied error.
SkillRunResult finish_graph_checkpoint_run(const GraphEndingRun& run, GraphCheckpoint previous,
                                           const adapters::RuntimeError& stop);

// The run's output: the summary as compact JSON, Success only for a succeeded graph.
std::expected<adapters::SkillOutput, adapters::RuntimeError> skill_output_from_json(const base::JsonValue& value,
                                                                                    bool succeeded);

// The governed turn of a completed run whose runner declares an act, sealed
// at `sealed_at`; nothing without an act or without a purpose.
std::expected<std::optional<receipt::Receipt>, adapters::RuntimeError> seal_governed_graph_turn(
    const parser::RunnerDefinition& runner, const base::JsonObject& graph_inputs, const std::vector<StepRun>& step_runs,
    const std::string& run_id, const std::string& sealed_at, const receipt::ReceiptSigningContext& signing);

// The checkpoint of a run state.
GraphCheckpoint capture_graph_checkpoint(const std::string& graph_name, GraphRunState state);

}  // namespace zelk::runner
