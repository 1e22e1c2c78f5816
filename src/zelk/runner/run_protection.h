// What a run keeps out of reach of the commands it starts, chosen in one
// place for every kind of run (skill runs, served runs, harness cases, and
// each nested graph run): the directories it writes or keeps state in and
// the definitions it trusts.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "zelk/adapters/adapter_request.h"
#include "zelk/base/environment.h"
#include "zelk/parser/skill_source.h"
#include "zelk/process/protected_paths.h"
#include "zelk/receipt/directories.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

// What a run's protected paths are chosen from, all borrowed.
struct ProtectedRun {
  const receipt::ReceiptPaths& store;             // where the run stores its receipts and checkpoints
  const RunEnvironment& env;                      // the run's child environment
  const base::Environment& command_env;           // the command's snapshot
  const std::optional<std::string>& receipt_dir;  // the run's own receipt directory, if it names one
  const std::filesystem::path& skill_dir;         // the skill run, base of relative effect-state paths
  const parser::SkillSource& source;              // what it runs
  // A graph file run on its own (harness fixtures): the definition read in
  // place of the skill directory's X.yaml and SKILL.md.
  const std::filesystem::path* graph_file = nullptr;
};

// Everything no sandbox grant of a process the run starts may reach, each
// chosen by the code that writes or reads it. State: the project's .zelk
// and the receipt directory of `store` (with its runs and ledgers), the
// directory of the payment effect state, zelk's home as the run reads it
// and as the command's registry installs write it, and for a graph with
// registry steps the directory they install into (a graph without any
// never reads or writes it). Definitions: the manifest of the command's
// payment finality supervisor, and the gathering (runner/definition_gathering)
// of what the run and a later run's readers read from the project the run
// stands in, from the run's own skill or graph file and from each bind.
// Never fails: what cannot be read is not trusted by a later step either.
process::ProtectedPaths protect_run(const ProtectedRun& run);

struct GraphRunContext;

// protect_run of a graph run of `source` in `skill_dir` under `context`
// (its store, environment maps and receipt directory); a nested graph run
// adds its own to the outer run's. `graph_file`: as in ProtectedRun.
process::ProtectedPaths protect_graph_run(const GraphRunContext& context, const std::filesystem::path& skill_dir,
                                          const parser::SkillSource& source,
                                          const std::filesystem::path* graph_file = nullptr);

// protect_run of a run of one process step: `request` (its source, skill
// directory and environment maps) stored into `store`.
process::ProtectedPaths protect_step_run(const adapters::AdapterRequest& request, const receipt::ReceiptPaths& store,
                                         const std::optional<std::string>& receipt_dir);

}  // namespace zelk::runner
