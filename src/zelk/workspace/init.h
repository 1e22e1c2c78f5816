// `zelk init`: gives a project its ".zelk" directory with "project.json" (a
// stable project id, created once and never rewritten) and the "skills" and
// "tools" directories; `init -g` gives the per-user home its install state
// (and, when asked, the official skills cache directory). Concurrent first
// runs agree on one id: a state file comes into place by a rename that never
// replaces, and a losing run reports the winner's id.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zelk/base/environment.h"
#include "zelk/home/state_error.h"

namespace zelk::workspace {

struct InitOptions {
  bool json = false;
  bool global = false;    // the home instead of the project
  bool prefetch = false;  // global only: create the official skills cache
};

struct InitError {
  enum class Kind { kState, kSerialize };
  Kind kind = Kind::kState;
  home::WorkspaceStateError state{};
  std::string detail;  // kSerialize: why the result cannot be written as JSON

  // The state error's own text, or "failed to serialize init result: {}".
  std::string message() const;
};

// ZELK_CWD joined onto `cwd` when relative, else the nearest directory from
// `cwd` up holding "pnpm-workspace.yaml", else INIT_CWD joined onto `cwd`
// when relative, else `cwd`.
std::filesystem::path find_project_root(const base::Environment& env, const std::filesystem::path& cwd);

// The project's ".zelk": ZELK_PROJECT_DIR (relative to the project root),
// else the nearest ".zelk" from `cwd` up that holds "project.json", else
// ".zelk" in the project root.
std::filesystem::path resolve_project_directory(const base::Environment& env, const std::filesystem::path& cwd);

// The home `init -g` prepares: ZELK_HOME (relative to the project root),
// else ".zelk" in HOME, else in USERPROFILE, else "./.zelk".
std::filesystem::path resolve_init_home(const base::Environment& env, const std::filesystem::path& cwd);

// Creates or reuses the project state and the "skills" and "tools"
// directories (global: the install state and the cache); returns the report
// text. What was made before a failure stays.
std::expected<std::string, InitError> run_init_command(const InitOptions& options, const base::Environment& env,
                                                       const std::filesystem::path& cwd);

}  // namespace zelk::workspace
