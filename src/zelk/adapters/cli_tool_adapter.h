// The adapter table's "cli-tool" entry: runs a source's local command once
// through the process layer (sandbox preparation, resource limits, bounded
// capture, timeout) and turns what happened into a SkillOutput.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"

namespace zelk::adapters {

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
