// What a later run trusts, gathered by the very readers that later read it:
// the skill loaders, tool lookup, the nested-skill and export-shim
// resolvers, the adapter manifest reader and `zelk dev`'s fixture and
// target readers, each opening through base's definition opener while a
// record is kept, so that whatever they pass, follow or miss on the way is
// recorded for the sandbox to keep. It starts from every definition in a
// project's places (parser/tool_places: one list, read alike for the run's
// project and every project at or above a bind), not only the running
// skill's, and follows every reference a definition makes that a later run
// follows: a graph's skill steps by path and its tool steps, a runner's
// adapter manifest, a fixture's target of any kind, a shim's source. What
// does not exist when the run starts is the command's to make, but for the
// parts of what the run's own steps execute later.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include "zelk/parser/skill_source.h"
#include "zelk/process/protected_paths.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

// One run's part of what is gathered: the project its lookup starts from
// (the directory a later run stands in), and what it runs: the source in
// `skill_dir` (its X.yaml and SKILL.md there), or a graph file run on its
// own in place of them, with the run's environment for the lookups its own
// steps make (roots the user configured included).
struct GatheredRun {
  std::filesystem::path project;
  std::filesystem::path skill_dir;
  parser::SkillSource source;
  std::optional<std::filesystem::path> graph_file;
  RunEnvironment env;
};

// The gathering of what a later run reads for `run`, and of what a later
// run would read in each bind a command is granted: the project's and the
// run's definitions as above (the skills the run's own steps name by path,
// as the run runs them, with their X.yaml and SKILL.md as the run's own
// parts), and for every bind, as every project at or above it would read
// it, the skills at its skill places, the tools in its places, the fixture
// and shim places of such a project whose places hold a definition, and
// what each leads to. Each definition is read once per gathering however
// many roads reach it (directories are walked once, each skill, place and
// fixture parsed once), and no length of a chain of references exhausts
// the stack.
std::shared_ptr<const process::DefinitionGathering> gather_run_definitions(GatheredRun run);

}  // namespace zelk::runner
