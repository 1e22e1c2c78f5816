// The adapter table's "mcp" entry: one step of an mcp source calls one tool
// of a local MCP server. The server command is prepared under the source's
// sandbox, the tool arguments are rendered from double-brace templates over
// the step's inputs, and the call's result becomes the step's output: the
// result's text as stdout, the server command's hashes and the sandbox that
// was applied as metadata. Every failure of the server or the call is a
// failed output, not an error; no server outlives the call.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/mcp_client.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"

namespace zelk::adapters {

inline constexpr McpTimeout kDefaultMcpTimeout{60000};
inline constexpr McpTimeout kMcpTimeoutFloor{50};

// Calls the source's tool once with `manager` holding the servers of this
// invocation. Outputs: success with the result text (exit code 0); failure
// with exit code 1 and the text when the tool reports an error ("isError");
// failure with a fixed stderr text when the source lacks a server or tool,
// the sandbox refuses the server, or the call fails or times out. Errors:
// `UnsupportedAdapter` for another kind, preparation failures other than
// sandbox refusals, and JSON that cannot be written.
std::expected<SkillOutput, RuntimeError> run_mcp_adapter(McpSessionManager& manager, AdapterRequest request);

// The adapter table's entry: runs the request with a manager of its own,
// which ends every server it still holds before this returns.
std::expected<SkillOutput, RuntimeError> invoke_mcp_adapter(AdapterRequest request);

// One top-level argument value with its "{{name}}" references filled from
// `input_overlay`, else `inputs`: a string that is one whole reference takes
// the input's value (null when absent); references inside a longer string
// take its text; anything but a string stays as it is.
std::expected<base::JsonValue, RuntimeError> render_mcp_tool_arguments(const base::JsonValue& value,
                                                                       const base::JsonObject& input_overlay,
                                                                       const base::JsonObject& inputs);

// The call timeout: `timeout_seconds` in milliseconds (saturating), 60 s
// when absent, never below 50 ms.
McpTimeout mcp_call_timeout(std::optional<uint64_t> timeout_seconds);

// The stdout of a tool result: the texts of its "content" items joined by
// "\n", an item that is not text as its compact JSON; a result without a
// "content" list as its whole compact JSON.
std::expected<std::string, RuntimeError> mcp_result_text(const base::JsonValue& result);

// {"mcp": {"tool", "server_command_hash", "server_args_hash"}}, plus
// "sandbox" when given. The hashes are the SHA-256 hex of the command alone
// and of the arguments as a compact JSON array.
std::expected<base::JsonObject, RuntimeError> hash_mcp_server_command(const parser::SkillSource& source,
                                                                      const std::optional<base::JsonObject>& sandbox);

// A path as the metadata shows it: repeated separators and "." components
// (but a leading one) dropped, ".." kept, no trailing separator, invalid
// UTF-8 replaced by U+FFFD and "\" written as "/".
std::string normalize_mcp_path(const std::filesystem::path& path);

}  // namespace zelk::adapters
