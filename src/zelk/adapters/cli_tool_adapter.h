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
#include "zelk/process/credentials.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"

namespace zelk::adapters {

// What an adapter receives; owned by it once handed over.
struct AdapterRequest {
  parser::SkillSource source;
  std::string name;
  std::filesystem::path skill_dir;
  base::JsonObject inputs;
  base::Environment env;  // the run's child environment map
  // The command's own snapshot (without signing variables): its TMPDIR is
  // where the process's temporary directories go, whatever the run's map says.
  base::Environment command_env;
  // The run's credentials: the observation the run driver records and the
  // values to redact. A cli-tool child never receives process-env values.
  process::CredentialDelivery credential;
};

inline constexpr uint64_t kDefaultCliToolTimeoutSeconds = 60;
inline constexpr size_t kCliToolCaptureLimit = 1048576;

// Runs the command. A non-zero exit, a signal, a timeout or output over the
// capture limit give status Failure, not an error; a request carrying
// process-env credentials, preparation, spawn and capture failures are errors.
std::expected<SkillOutput, RuntimeError> run_cli_tool(AdapterRequest request);

// The adapter table's entry: drops the request's credentials, then runs it,
// so a command reached through the table never sees credential values.
std::expected<SkillOutput, RuntimeError> invoke_cli_tool_adapter(AdapterRequest request);

}  // namespace zelk::adapters
