// The tool manifest as an author writes it ("manifest.json" in a tool
// directory): RawToolManifest with its blocks, and the readers that check its
// form only. Member names are exact, a known member given twice is refused, and
// null in a member that allows it means unset. `tool build` reads a manifest
// with these rules and writes the normalised document from the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"
#include "zelk/kernel/sandbox.h"

namespace zelk::tools {

// A free-form JSON value (risk, defaults, the zelk block, source arguments).
using JsonPayload = base::JsonValue;
// Name to payload, in key order; a repeated key keeps its last value.
using PayloadMap = base::JsonObject;
using TextMap = std::map<std::string, std::string>;

enum class ToolSourceType { kCliTool, kMcp, kA2a, kCatalog, kHttp };
enum class ToolInputMode { kArgs, kStdin, kNone };
// "cli-tool", "mcp", "a2a", "catalog", "http".
std::span<const std::string_view> json_enum_names(ToolSourceType);
// "args", "stdin", "none".
std::span<const std::string_view> json_enum_names(ToolInputMode);

struct ToolSandbox {
  kernel::SandboxProfile profile = kernel::SandboxProfile::kReadonly;
  std::optional<kernel::SandboxCwdPolicy> cwd_policy;
  std::vector<std::string> env_allowlist;
  std::optional<bool> network;
  std::vector<std::string> writable_paths;
  std::optional<bool> require_enforcement;
};

struct ToolMcpServer {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
};

// The `source` block. An http tool's `url`, `method`, `headers` and
// `allow_private_network` stand at the block's top level, where the
// definition parser reads them. Members the block does not declare (`task`,
// `outputs`, camelCase spellings, ...) are kept in `extra` and written back
// after the declared ones, so every source the parser accepts can be built.
struct ToolSource {
  ToolSourceType type = ToolSourceType::kCliTool;
  std::optional<std::string> command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::optional<ToolInputMode> input_mode;
  std::optional<uint64_t> timeout_seconds;
  std::optional<ToolSandbox> sandbox;
  std::optional<ToolMcpServer> server;
  std::optional<std::string> catalog_ref;
  std::optional<std::string> tool;
  std::optional<PayloadMap> arguments;
  std::optional<std::string> agent_card_url;
  std::optional<std::string> agent_identity;
  std::optional<std::string> url;
  std::optional<std::string> method;
  std::optional<TextMap> headers;  // absent and empty differ
  std::optional<bool> allow_private_network;
  PayloadMap extra;
};

struct ToolInput {
  std::string type;
  bool required = false;
  std::optional<std::string> description;
  std::optional<JsonPayload> default_value;  // a null default is no default
  std::optional<bool> artifact;
};

// One entry of an output block's `outputs`. `extra` is empty when read from a
// file (unknown members are refused).
struct ToolOutputBinding {
  std::optional<std::string> packet;
  std::optional<std::string> wrap_as;
  PayloadMap extra;
};

// The `output` block. `extra` holds members written after the declared ones;
// only the block the build derives from the zelk artifact contract has any.
struct ToolOutput {
  std::optional<std::string> packet;
  std::optional<std::string> wrap_as;
  TextMap named_emits;
  std::map<std::string, ToolOutputBinding> outputs;
  PayloadMap extra;
};

struct ToolRetryPolicy {
  uint64_t max_attempts = 0;
};

struct ToolIdempotencyPolicy {
  std::optional<std::string> key;
};

struct RuntimeCommand {
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  TextMap env;
};

struct RawToolManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  ToolSource source;
  std::map<std::string, ToolInput> inputs;
  std::optional<ToolOutput> output;
  std::vector<std::string> scopes;
  std::optional<JsonPayload> risk;
  std::optional<RuntimeCommand> runtime;
  std::optional<ToolRetryPolicy> retry;
  std::optional<ToolIdempotencyPolicy> idempotency;
  std::optional<bool> mutating;
  std::optional<PayloadMap> zelk;
};

// Reads one manifest text: one JSON value (object or the 13-element array
// form) and white space only around it. Refusals are the JSON reader's texts
// with their position; top-level members it does not know are skipped.
base::ReadResult<RawToolManifest> parse_raw_tool_manifest(std::string_view text);

// Reads one whole JSON text as a payload.
base::ReadResult<JsonPayload> parse_json_payload_document(std::string_view text);

// Reads one whole JSON text as a RuntimeCommand (object, or the array form of
// three or four elements).
base::ReadResult<RuntimeCommand> read_runtime_command(std::string_view text);

}  // namespace zelk::tools
