// The adapter table's "cli-tool" entry: runs a source's local command once
// through the process layer (sandbox preparation, resource limits, bounded
// capture, timeout) and turns what happened into a SkillOutput.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/skill_source.h"
#include "zelk/runner/runtime_error.h"
#include "zelk/runner/skill_output.h"

namespace zelk::runner {

// What an adapter receives; owned by it once handed over.
struct AdapterRequest {
  parser::SkillSource source;
  std::string name;
  std::filesystem::path skill_dir;
  base::JsonObject inputs;
  base::Environment env;  // the run's child environment map
};

inline constexpr uint64_t kDefaultCliToolTimeoutSeconds = 60;
inline constexpr size_t kCliToolCaptureLimit = 1048576;

// Runs the command. A non-zero exit, a signal, a timeout or output over the
// capture limit give status Failure, not an error; preparation, spawn and
// capture failures are errors.
std::expected<SkillOutput, RuntimeError> run_cli_tool(AdapterRequest request);

}  // namespace zelk::runner
