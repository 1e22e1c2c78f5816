// The managed agent: answers an agent act itself by giving the act's
// instructions, inputs and current context to a hosted model over the
// Messages API, running the tools the model calls (only those the act
// allows, one at a time, through local tool resolution) and taking the
// payload the model submits through the final-result tool. Every model
// request goes through the guarded transport with the API key only in its
// `x-api-key` header; the key is never part of an error text, the payload or
// the last tool output.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/agent_act.h"
#include "zelk/adapters/http_transport.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/process/credentials.h"
#include "zelk/process/protected_paths.h"

namespace zelk::adapters {

// The model provider's fixed endpoint; nothing in the program changes it.
inline constexpr std::string_view kManagedAgentEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr int kManagedAgentMaxRounds = 16;
inline constexpr std::string_view kFinalResultToolName = "zelk_final_result";
// The skill name its failures are reported under.
inline constexpr std::string_view kManagedAgentSkill = "managed-agent";

struct ManagedAgentContext;

// Runs the tool `reference` with `inputs` for the act: its output (a failed
// run included), nothing when no local tool answers the reference, or the
// error that ends the act. Tool resolution lives above this layer, so the
// caller supplies it (tools::run_managed_agent_tool).
using AgentToolRunner = std::function<std::expected<std::optional<SkillOutput>, RuntimeError>(
    const std::string& reference, const base::JsonObject& inputs, const ManagedAgentContext& context)>;

// What the loop works with for one act; read-only while it runs.
struct ManagedAgentContext {
  std::string api_key;
  std::string model;
  std::filesystem::path skill_directory;  // every tool run's fallback working directory
  process::CredentialDelivery credentials;  // handed unchanged to every tool run
  RuntimeHttpClient client;                 // built for the act, private networks refused
  base::Environment environment;            // the run's child environment map, for every tool run
  // The command's snapshot without signing variables: where tool runs put
  // their temporary directories.
  base::Environment command_environment;
  process::ProtectedPaths protected_paths;  // the run's own, which no tool's grant may reach
  AgentToolRunner run_tool;  // unset: no tool resolves
  // Tests point the loop at a loopback model server; the program never does.
  std::string endpoint = std::string(kManagedAgentEndpoint);
};

struct ManagedAgentOutcome {
  base::JsonValue payload;  // the final-result call's input as given; null without one
  // The standard output of the latest successful tool run that, trimmed, is
  // a JSON document.
  std::optional<base::JsonValue> last_tool_output;
};

// Runs the model conversation for one agent_act request: at most 16 model
// requests, each tool call checked against the act's allowed tools and run
// through `context.run_tool`. The failure is a display text: a runtime
// error's ("skill 'managed-agent' failed: anthropic returned status 429"),
// or "managed agent resolver handles agent acts only" for another kind.
std::expected<ManagedAgentOutcome, std::string> run_managed_agent_loop(const ManagedAgentContext& context,
                                                                       ResolutionRequest request);

// What the managed agent needs from the run that hands it an act.
struct ManagedAgentRun {
  base::Environment environment;          // the run's child environment map
  base::Environment command_environment;  // the command's snapshot without signing variables
  std::filesystem::path skill_directory;
  process::CredentialDelivery credentials;
  AgentToolRunner run_tool;
  process::ProtectedPaths protected_paths;  // the run's own, which no tool's grant may reach
};

// Reads the configuration from the run's environment map and, when it names
// the provider "anthropic" (any ASCII case) with a model and a key, builds
// the act's context with a fresh guarded client. Nothing when the managed
// agent is not configured for that provider. Fails with `SkillFailed` of
// "managed-agent": "managed agent config error: {}" or "managed agent
// transport error: {}".
std::expected<std::optional<ManagedAgentContext>, RuntimeError> prepare_managed_agent(ManagedAgentRun run);

// The act as a resolution host runs it: the payload that answers it (its
// actor is the agent), nothing when the managed agent does not handle it,
// or `SkillFailed` of "managed-agent" carrying the configuration error or the
// loop's failure text.
std::expected<std::optional<base::JsonValue>, RuntimeError> run_managed_agent_act(const ResolutionRequest& request,
                                                                                 ManagedAgentRun run);

}  // namespace zelk::adapters
