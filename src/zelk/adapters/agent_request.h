// Agent-act requests built from a step's or runner's source: the act's id,
// its invocation and the context envelope inside it, with the defaults that
// apply when the source leaves something out (instructions, tools, output
// contract). Graph steps, skill runs and the harness all build their acts here.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/agent_act.h"
#include "zelk/adapters/agent_context.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"

namespace zelk::adapters {

inline constexpr std::string_view kPendingRunId = "zk_pending";
inline constexpr std::string_view kDefaultAgentInstructions =
    "Resolve the zelk agent act using the supplied inputs and context.";
inline constexpr std::string_view kNativeManagedTrustBoundary =
    "native-managed: zelk executes the model and tool loop directly, receipts the result, and only yields to a "
    "surface for explicit human resolution outside this path";

// The source of one act as the runner or the run driver prepares it.
struct AgentStepSource {
  std::string skill_name;  // may be empty
  std::optional<std::string> agent;
  std::optional<std::string> task;
  base::JsonObject settings;  // its `instructions` and `allowed_tools` are read
  std::vector<ContextEntry> context;
  std::filesystem::path skill_directory;
  base::JsonObject inputs;
  base::Environment environment;  // its ZELK_TOOL_ROOTS fills the execution location
  std::optional<base::JsonObject> outputs;
};

// The output key of the source's act (see agent_act_keys.h).
std::string agent_output_key(const AgentStepSource& source, AgentActSourceType source_type);

// The invocation with its envelope, under the act id `act_id`. Fails only on
// the declared outputs: `Json` "serializing agent output contract" or
// "parsing agent output contract".
std::expected<AgentActInvocation, RuntimeError> build_agent_context_envelope(const AgentStepSource& source,
                                                                            AgentActSourceType source_type,
                                                                            const std::string& act_id);

// The agent_act request whose id is `act_id` (in graphs the run's key for
// the step, else the source's output key), or the envelope builder's error.
std::expected<ResolutionRequest, RuntimeError> build_step_agent_act_request(const AgentStepSource& source,
                                                                           AgentActSourceType source_type,
                                                                           const std::string& act_id);

}  // namespace zelk::adapters
