// The sandbox posture: a small JSON object stating side by side what a source
// declared and what actually confines its process (profile, cwd policy,
// environment allow-list, network, writable paths, the enforcer). It travels
// as the metadata of the process's output.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/process/sandbox_enforcer.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::process {

// The posture of a prepared process: the empty object without a declaration.
// `writable_paths` are the rendered (not resolved) grants. Never fails.
base::JsonObject describe_sandbox_posture(const SandboxDecl& sandbox, const std::vector<std::string>& writable_paths,
                                          const std::optional<SandboxEnforcer>& enforcer, bool private_tmp);

}  // namespace zelk::process
