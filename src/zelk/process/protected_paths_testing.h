// What the process tests hand a sandbox to keep in place of a run's
// gathering: reads scripted as a reader would make them through base's
// definition opener, and the reads of a skill's own definition.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "zelk/base/definition_opener.h"
#include "zelk/process/protected_paths.h"

namespace zelk::process::testing {

// One read: `path` reached (or listed, with `list`) under these terms.
struct ScriptedRead {
  std::filesystem::path path;
  base::Naming naming = base::Naming::kLookedFor;
  base::Trust trust = base::Trust::kNothing;
  std::string kind = "definition";
  std::filesystem::path named_by;
  bool list = false;
};

// A gathering that makes `reads`, in order.
std::shared_ptr<const DefinitionGathering> scripted_gathering(std::vector<ScriptedRead> reads);

// What a run of the skill in `skill_dir` keeps of its own, with the state
// directories `state`: its directory where it lies, its X.yaml and its
// SKILL.md as its loaders read them.
ProtectedPaths protecting_skill(std::vector<std::filesystem::path> state, const std::filesystem::path& skill_dir);

}  // namespace zelk::process::testing
