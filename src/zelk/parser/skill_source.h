// Source blocks: what carries out a skill, tool or runner (a local program, an
// MCP tool, an HTTP call, an inline graph, ...), with its sandbox declaration
// and act declaration. One routine validates every source block of the system
// into a SkillSource; every InvalidField it raises carries the label "skill".
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/kernel/sandbox.h"
#include "zelk/parser/errors.h"
#include "zelk/parser/graph.h"

namespace zelk::parser {

enum class SourceKind {
  kCliTool,
  kMcp,
  kCatalog,
  kA2a,
  kAgent,
  kAgentTask,
  kHarnessHook,
  kGraph,
  kHttp,
  kExternalAdapter,
  kThreadOutboxProvider,
};

// "cli-tool", "mcp", "catalog", "a2a", "agent", "agent-task", "harness-hook",
// "graph", "http", "external-adapter", "thread-outbox-provider".
std::string_view source_kind_name(SourceKind kind);
// The kind of an exact type text, or nothing.
std::optional<SourceKind> parse_source_kind(std::string_view text);

// How a local process receives its inputs.
enum class InputMode { kArgs, kStdin, kNone };
// "args", "stdin", "none".
std::string_view input_mode_name(InputMode mode);

// The checked and normalised sandbox declaration of a source.
struct SourceSandbox {
  kernel::SandboxProfile profile = kernel::SandboxProfile::kReadonly;
  kernel::SandboxCwdPolicy cwd_policy = kernel::SandboxCwdPolicy::kSkillDirectory;
  std::optional<std::vector<std::string>> env_allowlist;  // absent and empty differ
  std::vector<std::string> writable_paths;                // as declared, not resolved
  bool network = false;                                   // defaults to true for the network profile
  std::optional<bool> require_enforcement;                // exactly as declared
  std::optional<bool> approved_escalation;                // never set by the parser
  base::JsonObject raw;                                   // the block as written
};

// The MCP server started for an mcp source.
struct SourceServer {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
};

// The HTTP call of an http source. `method` is kept as written (any case).
struct SourceHttp {
  std::string url;
  std::optional<std::string> method;
  std::optional<std::map<std::string, std::string>> headers;
  std::optional<bool> allow_private_network;
};

// How a run of the source is described as a governed act: literal texts and
// names of output members / graph steps the texts are taken from.
struct ActDeclaration {
  std::optional<std::string> form, form_from, purpose, purpose_from, legitimacy, legitimacy_from, reason_from,
      target_from, decision_from, effect_from, effect_type, effect_prefix, actor_from, authority_from,
      previous_from, reason_step, effect_step;
};

struct SkillSource {
  SourceKind type = SourceKind::kAgent;
  std::optional<std::string> command;  // always set for cli-tool
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<uint64_t> timeout_seconds;
  std::optional<InputMode> input_mode;
  std::optional<SourceSandbox> sandbox;  // the block's own, else the zelk block's
  std::optional<SourceServer> server;    // mcp only
  std::optional<std::string> catalog_ref;
  std::optional<std::string> tool;
  std::optional<base::JsonObject> arguments;
  std::optional<std::string> agent_card_url;
  std::optional<std::string> agent_identity;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  std::optional<std::string> hook;
  std::optional<base::JsonObject> outputs;
  std::optional<GraphDefinition> graph;  // graph only
  std::optional<SourceHttp> http;        // http only
  std::optional<ActDeclaration> act;
  base::JsonObject raw;  // the whole block as given
};

// Validates a source block; `zelk` is the definition's zelk block, consulted
// only for its `sandbox` member. Returns the first violation.
FieldResult<SkillSource> validate_skill_source(const base::JsonObject& source, const base::JsonObject* zelk);

// Validates a sandbox declaration (nothing for no value; a JSON null is refused).
FieldResult<std::optional<SourceSandbox>> validate_sandbox_block(const base::JsonValue* value);

// Reads an act declaration (nothing for no value; a JSON null is refused).
FieldResult<std::optional<ActDeclaration>> read_act_declaration(const base::JsonValue* value);

}  // namespace zelk::parser
