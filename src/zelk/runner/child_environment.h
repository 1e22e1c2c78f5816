// The environment map a skill run hands to everything it starts: the run's
// snapshot without signing material, plus the few variables a child needs to
// find its way (PATH, working directory, the skill's tool roots).
#pragma once

#include <filesystem>

#include "zelk/base/environment.h"

namespace zelk::runner {

// The run's working directory and its environment map with every
// "ZELK_RECEIPT_SIGN_" variable removed: all a run sees after signing is set up.
struct ChildRunContext {
  std::filesystem::path cwd;
  base::Environment env;
};

// Adds PATH, SystemRoot and PATHEXT (from `process_env`, the command's own
// environment snapshot, when valid UTF-8), ZELK_CWD and ZELK_PROJECT_DIR (the
// run's working directory) and ZELK_TOOL_ROOTS (the skill's existing tools
// directories joined with ":", marked as added by zelk) to a copy of the
// context's map, each only when missing. Never fails.
base::Environment build_skill_child_environment(const ChildRunContext& context,
                                                const std::filesystem::path& skill_dir,
                                                const base::Environment& process_env);

}  // namespace zelk::runner
