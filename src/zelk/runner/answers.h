// Continuing a graph run: the answers file, where a run's checkpoint lies,
// reading it back with its checks (its step receipts re-verified, since the
// file is unsigned), and the run state rebuilt from it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/parser/graph.h"
#include "zelk/receipt/signing.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/graph_run_state.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {

inline constexpr size_t kMaxAnswersFileBytes = 10'485'760;

// An answers file as read: its JSON document and the evidence reference that
// names the bytes read ({artifact, "sha256:<hex>", label "answers file"}),
// which receipts of the acts it answers carry.
struct AnswersDocument {
  base::JsonValue document;
  base::Reference provenance;
};

// Reads `--answers <path>`. Fails with `Io` "reading {path}" or `Json`
// "parsing answers file {path}".
std::expected<AnswersDocument, adapters::SkillRunError> read_answers_document(const std::string& path);

struct AnswersFile {
  base::JsonObject answers;
  base::Reference provenance;
};

// The answers map of a graph run's `--answers <path>`: the file's JSON
// object, or its `answers` member when it has one. Fails as
// read_answers_document, or with the run failures "answers file must be a
// JSON object" and "answers field must be a JSON object".
std::expected<AnswersFile, adapters::SkillRunError> read_answers_file(const std::string& path);

// "<receipt dir>/runs/<sanitised run id>.graph-state.json". Touches no file.
std::filesystem::path graph_runs_state_path(const std::filesystem::path& receipt_dir, const std::string& run_id);

// The texts a checkpoint is refused with, "{}" where their values go: the
// path and the cause (the reader's refusal, or one of the two step texts
// below); the run id with the expected and found values; the run id; the run
// id and the path.
inline constexpr std::string_view kMalformedCheckpointText =
    "graph state file {} is malformed; the run cannot resume safely without a valid checkpoint: {}";
inline constexpr std::string_view kCheckpointSchemaMismatchText =
    "graph state schema mismatch for run {}: expected {}, got {}";
inline constexpr std::string_view kCheckpointRunIdMismatchText = "graph state run_id mismatch: expected {}, got {}";
inline constexpr std::string_view kCheckpointRunnerMismatchText =
    "graph state runner_name mismatch for run {}: expected {}, got {}";
inline constexpr std::string_view kGraphRunFinishedText = "graph run {} already finished";
inline constexpr std::string_view kUnfinishedCheckpointText =
    "graph run {} has an unfinished checkpoint at {}; continue it with --run-id and --answers, or remove it to start "
    "again";
// The run id, the checkpoint's graph, the path and the graph about to run.
inline constexpr std::string_view kOtherGraphCheckpointText =
    "graph run {} has an unfinished checkpoint of graph '{}' at {}; to run graph '{}' beside it, give this skill's "
    "runner a name of its own: the generated run id is made from the runner name and the inputs";
// The run id, the checkpoint's skill, the path, the checkpoint's skill again
// and the skill about to run. A skill that moved (a checkout whose path
// changed) meets this with its own run: the way out comes first.
inline constexpr std::string_view kOtherSkillCheckpointText =
    "graph run {} has an unfinished checkpoint of skill '{}' at {}; continue it by running skill '{}' from that path, "
    "or remove the checkpoint to start again; to run skill '{}' beside it, give this skill's runner a name of its "
    "own: the generated run id is made from the runner name and the inputs";
// The run id, the checkpoint's skill, the skill that would continue it, the
// checkpoint's skill again and the path.
inline constexpr std::string_view kCheckpointOtherSkillText =
    "graph run {} belongs to skill '{}': only that skill can continue it, not skill '{}'; run it from '{}', or "
    "remove the checkpoint at {} to start again";
// Causes of a malformed checkpoint found past reading: step id, attempt, the
// witness's step and receipt ids, the step's receipt id; step id, attempt,
// the store's proof refusal.
inline constexpr std::string_view kCheckpointWitnessMismatchText =
    "step {} attempt {}: its admission witness names step {} and receipt {}, not its receipt {}";
inline constexpr std::string_view kCheckpointStepReceiptText = "step {} attempt {}: {}";

// The name a checkpoint gives the skill whose run it is: the real path of
// its directory `skill_dir` (relative to the working directory), the same
// however the skill was named and from whatever directory it is run.
std::string graph_run_skill(const std::filesystem::path& skill_dir);

// Who is about to run under a run id: `skill` (graph_run_skill) with its
// runner `runner_name`, whose graph is `graph_name`.
struct GraphRunMaker {
  std::string skill;
  std::string runner_name;
  std::string graph_name;
};

// Reads the checkpoint `file_name` that a continuation of `run_id` by
// `maker` resumes from, below the runs directory of `store`
// (read_graph_checkpoint; named by its path in messages), and
// checks, in order: readable (`Io` "reading {path}", a symbolic link in the
// place of the checkpoint or of the runs directory refused naming it, never
// read through), well formed, schema, run id,
// runner name, not finished ("graph run {id} already finished"), the skill (a
// checkpoint of the same graph that names another skill is that skill's
// alone; one of another graph is refused by its resume, and one that names
// no skill is not judged by it), and every step receipt: it must pass the
// store's proof check under `signing` and be the receipt its admission
// witness names. Other failures are run failures.
std::expected<GraphSkillRunState, adapters::SkillRunError> read_graph_skill_run_state(
    const receipt::RunStore& store, std::string_view file_name, const std::string& run_id, const GraphRunMaker& maker,
    const receipt::ReceiptSigningContext& signing);

// For a run by `maker` about to start afresh under `run_id`: succeeds when
// `store` holds no checkpoint `file_name` or one whose run finished (it will
// be replaced); any other file there is a run waiting to be continued, and is
// refused, naming its graph when that is another, else its skill when that
// is another. A symbolic link in the checkpoint's place (or the runs
// directory's) is never read through: `Io` "reading {path}" naming it.
std::expected<void, adapters::SkillRunError> check_fresh_graph_run(const receipt::RunStore& store,
                                                                   std::string_view file_name,
                                                                   const std::string& run_id,
                                                                   const GraphRunMaker& maker);

// The inputs a resumed run is bound with: the checkpoint's when it has any,
// else the request's.
base::JsonObject resumed_graph_inputs(const GraphSkillRunState& state, const base::JsonObject& request_inputs);

// The loop's run state rebuilt from a checkpoint for `graph` (planner
// definitions and positions from the graph's current steps, each step id
// mapped to its latest attempt). Only the graph's name is compared:
// `CheckpointGraphMismatch` when it differs.
std::expected<GraphRunState, adapters::RuntimeError> resume_graph_state(const parser::GraphDefinition& graph,
                                                                        GraphCheckpoint checkpoint);

}  // namespace zelk::runner
