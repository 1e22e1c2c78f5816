// Running a tool by reference: the catalog adapter resolves a "catalog"
// source's catalog_ref (or a managed agent's tool call) through the tool
// roots, reads the tool's manifest and runs the tool through the adapter its
// own source names: cli-tool tools through the cli-tool runner (the one
// spawner, under the tool's sandbox), http tools through the http adapter.
// Any other kind gives a failed output. The tool's artifact contract then
// reshapes a JSON object on its standard output.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/agent_managed.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/process/credentials.h"
#include "zelk/process/protected_paths.h"

namespace zelk::tools {

struct ToolCall {
  std::string reference;
  base::JsonObject inputs;
  base::JsonObject resolved_inputs;  // laid over `inputs` where the http adapter reads them
  base::Environment run_environment;  // its ZELK_CWD, ZELK_PROJECT_DIR and ZELK_TOOL_ROOTS place the lookup
  // The command's snapshot without signing variables: where a cli-tool
  // tool's temporary directories go.
  base::Environment command_environment;
  process::ProtectedPaths protected_paths;  // the run's own, which no tool's grant may reach
  std::filesystem::path skill_directory;
  process::CredentialDelivery credential_delivery;  // reaches http tools only
  std::string skill_name;                           // failures are reported under it
  bool allow_explicit_paths = false;
};

// Resolves `call.reference` and runs the tool. Nothing when no tool answers
// the reference (not found, or a reference without a namespace); the tool's
// output, a failed run included; or a `RuntimeError`: `SkillFailed` (skill
// name, the catalog error) for a refused explicit path or a manifest that
// cannot be read, the adapter's own errors, and `Json` when reshaped output
// cannot be written. Failed outputs made here measure their duration from
// `started`. Signing variables never reach the tool, whatever the map holds.
std::expected<std::optional<adapters::SkillOutput>, adapters::RuntimeError> resolve_and_run_tool(
    const ToolCall& call, std::chrono::steady_clock::time_point started);

// The manifest a tool step or catalog source naming `reference` (trimmed)
// runs, for a run with `run_environment` in `skill_directory`; none when no
// tool answers it.
std::optional<std::filesystem::path> find_tool_manifest(const std::string& reference,
                                                        const base::Environment& run_environment,
                                                        const std::filesystem::path& skill_directory);

// The body of the adapter table's "catalog" entry, also called by the step
// runner for tool steps: runs the source's trimmed catalog_ref with explicit
// paths allowed. A blank or absent ref and a tool that is not found give
// failed outputs; a source of another kind is `UnsupportedAdapter`.
std::expected<adapters::SkillOutput, adapters::RuntimeError> run_catalog_tool(adapters::AdapterRequest request);

// The adapter table's entry; forwards to `run_catalog_tool`.
std::expected<adapters::SkillOutput, adapters::RuntimeError> invoke_catalog_adapter(adapters::AdapterRequest request);

// The managed agent's tool runner (an `adapters::AgentToolRunner`): the
// reference with explicit paths refused, the call's input as both inputs and
// resolved inputs, the act's environment maps, skill directory and
// credentials, and the reference as the skill name.
std::expected<std::optional<adapters::SkillOutput>, adapters::RuntimeError> run_managed_agent_tool(
    const std::string& reference, const base::JsonObject& inputs, const adapters::ManagedAgentContext& context);

}  // namespace zelk::tools
