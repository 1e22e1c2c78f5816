// The graph checkpoint file "zelk.graph_skill_state.v1": everything a graph
// run needs to continue in a later invocation (inputs, the kernel's graph
// state, every step attempt with its output, receipt and admission witness,
// fanout sync points, the journal), its text form, reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"
#include "zelk/kernel/sequential_graph.h"
#include "zelk/kernel/step_witness.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/journal.h"

namespace zelk::runner {

// One executed step attempt, failed ones included.
struct StepRun {
  std::string step_id;
  uint32_t attempt = 1;
  std::string skill;
  std::optional<std::string> runner;
  std::optional<std::string> fanout_group;
  adapters::SkillOutput output;
  base::JsonObject outputs;
  receipt::Receipt receipt;
  kernel::StepAdmissionWitness admission_witness;
  // The receipt documents of the step's nested graph run, stored with the
  // run's own. Only the runner sets them: whatever a step's adapter puts in
  // its output never reaches the store. The checkpoint keeps them in the
  // output's metadata under kNestedGraphReceiptsKey.
  base::JsonArray nested_graph_receipts;
};

inline constexpr std::string_view kNestedGraphReceiptsKey = "nested_graph_receipts";

struct GraphCheckpoint {
  std::string graph_name;
  kernel::SequentialGraphState state;
  std::vector<StepRun> steps;  // in the order the run recorded them
  std::vector<receipt::FanoutReceiptSyncPoint> sync_points;
  ExecutionJournal journal;
};

inline constexpr std::string_view kGraphSkillStateSchema = "zelk.graph_skill_state.v1";
// A run's checkpoint file is its sanitised run id followed by this.
inline constexpr std::string_view kCheckpointFileSuffix = ".graph-state.json";

// The whole document of one checkpoint file.
struct GraphSkillRunState {
  std::string schema = std::string(kGraphSkillStateSchema);
  std::string run_id;
  std::string runner_name;
  base::JsonObject graph_inputs;
  GraphCheckpoint checkpoint;
  // The skill whose run it is (graph_run_skill of its directory), the only
  // one that may continue it. Written last, when set, so that the array form
  // of a checkpoint before it still reads; older checkpoints have none, and
  // older readers skip it.
  std::optional<std::string> skill_dir;
};

// The checkpoint carries values that other readers accepted with their
// nesting limit of 127 levels (inputs, adapter answers, step outputs, the
// receipts of nested graphs) inside levels of its own; the deepest of them,
// a nested graph's receipt, lies under seven: the document, `checkpoint`,
// `steps`, the step, `output`, `metadata` and `nested_graph_receipts`. Its
// reader allows what every such value needs there, and no more.
inline constexpr uint32_t kCheckpointEnvelopeLevels = 7;
inline constexpr uint32_t kMaxGraphStateLevels = base::JsonReader::kDefaultDepth - 1 + kCheckpointEnvelopeLevels;

// The largest checkpoint read or written: a bound on what a run keeps, far
// above what a graph of a few hundred steps needs.
inline constexpr size_t kMaxGraphStateBytes = 64 * 1024 * 1024;

// The text form: two-space pretty JSON, members in declared order (the kernel
// records with their camelCase names), no newline after the closing brace.
// The text is read back before it is returned, so a document the reader
// would refuse (an empty sync-point text, nesting past kMaxGraphStateLevels,
// a non-finite number, more than kMaxGraphStateBytes) is never produced:
// `Json` "serializing graph state" with the reader's refusal instead.
std::expected<std::string, adapters::RuntimeError> serialize_graph_skill_run_state(const GraphSkillRunState& state);

// Reads a checkpoint text: unknown members skipped, repeated ones refused,
// records also in their array form, white space only after the document.
// Checks no value (schema, run id and runner are the resumer's business).
base::ReadResult<GraphSkillRunState> parse_graph_skill_run_state(std::string_view bytes);

// Replaces the checkpoint `file_name` in the runs directory of `store` (the
// store and its runs directory made when missing, the runs directory reached
// below the store's one descriptor following no link) through an atomic
// write, mode 0600, not flushed to stable storage. Failures are `Io` with the
// contexts "creating {runs directory}" (a symbolic link in its place is
// refused naming it), "writing {temporary}" and "replacing {path} with
// {temporary}", or the `Json` refusal above; after any of them the previous
// checkpoint is untouched.
std::expected<void, adapters::RuntimeError> write_graph_checkpoint(const receipt::RunStore& store,
                                                                   std::string_view file_name,
                                                                   const GraphSkillRunState& state);

// The checkpoint `file_name` in the runs directory of `store`, read as it is
// written: the runs directory below the store's one descriptor, the file
// below that, following no link, a regular file of at most
// kMaxGraphStateBytes. kLink naming a symbolic link in the place of the
// runs directory or of the file, which is never read through; ENOENT when
// the store, its runs directory or the file is not there; the error of the
// read otherwise (EISDIR, EINVAL for another file type, EFBIG).
std::expected<std::string, base::StoreDirectoryError> read_graph_checkpoint(const receipt::RunStore& store,
                                                                           std::string_view file_name);

// Removes the temporary checkpoint files that writers killed before their
// rename left in the runs directory of `store`; once per run is enough. A
// store or runs directory not there has none. A symbolic link in the runs
// directory's place is refused naming it (`Io` "reading {runs directory}"):
// a run that would keep its checkpoints there stops before it starts.
std::expected<void, adapters::RuntimeError> remove_dead_checkpoint_writer_files(const receipt::RunStore& store);

}  // namespace zelk::runner
