// The request handler of `zelk mcp serve`, shared by both transports: the
// JSON-RPC envelope of the messages, the server's answers to every MCP
// method, and the admission of tool calls (arguments, tool lookup, the
// operator grant's scopes, the run id). Admission never runs a skill: the
// transport runs the admitted call on a thread of its own and turns its end
// into the answer with `tool_call_answer`.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/mcp/served_tool.h"
#include "zelk/mcp/tool_call.h"

namespace zelk::mcp {

// The protocol revision the server answers every initialize with.
inline constexpr std::string_view kMcpProtocolVersion = "2025-06-18";

// A JSON-RPC error answer (no "data" member).
struct JsonRpcError {
  int32_t code = 0;
  std::string message;
};

inline constexpr int32_t kJsonRpcParseError = -32700;
inline constexpr int32_t kJsonRpcInvalidRequest = -32600;
inline constexpr int32_t kJsonRpcMethodNotFound = -32601;
inline constexpr int32_t kJsonRpcInvalidParams = -32602;
inline constexpr int32_t kJsonRpcInternalError = -32603;

// One message of the client, by its JSON-RPC 2.0 shape.
struct JsonRpcMessage {
  enum class Kind { kRequest, kNotification, kResponse };
  Kind kind = Kind::kRequest;
  base::JsonValue id;      // requests and responses: a string or a number
  std::string method;      // requests and notifications
  base::JsonValue params;  // null when absent
};

// The message `value` holds, or nothing when it is no JSON-RPC 2.0 message
// ("jsonrpc" "2.0"; a request or notification has a string "method", a request
// and a response a string or number "id", a response "result" or "error").
std::optional<JsonRpcMessage> read_jsonrpc_message(const base::JsonValue& value);

// The text that names a message no JSON-RPC message was found in.
std::string not_a_jsonrpc_message_text();

// The answer to a tools/call that comes while every place a call may wait in
// is taken: -32603 with a fixed text. Such a call is not admitted and never runs.
JsonRpcError server_busy_error();

// The answer to a request the server could not serve for want of memory:
// -32603 with a fixed text. The server goes on serving.
JsonRpcError memory_shortage_error();

// Short of memory, a server tries again this often, at most this many times,
// to answer that it is (and as often to read on).
inline constexpr std::chrono::milliseconds kShortagePause{50};
inline constexpr int kShortageAttempts = 20;

base::JsonValue jsonrpc_result(base::JsonValue id, base::JsonValue result);
base::JsonValue jsonrpc_error(base::JsonValue id, const JsonRpcError& error);

// What a request comes to: a result now, an error now, or a call to run.
using McpRequestOutcome = std::variant<base::JsonValue, JsonRpcError, McpToolInvocation>;

class McpServerHandler {
 public:
  // `run_suffix` ends every run id of this handler: 12 hexadecimal digits.
  McpServerHandler(std::shared_ptr<const McpServerConfig> config, std::string run_suffix);
  // A handler whose run suffix comes from 6 bytes of the OS random source.
  static std::unique_ptr<McpServerHandler> with_random_suffix(std::shared_ptr<const McpServerConfig> config);

  McpServerHandler(const McpServerHandler&) = delete;
  McpServerHandler& operator=(const McpServerHandler&) = delete;

  // Answers one request. Safe to call from several threads at once.
  McpRequestOutcome handle_request(std::string_view method, const base::JsonValue& params);

  // The initialize result: protocol revision, the tools capability, server name and version.
  base::JsonObject server_info() const;
  // The tools/list result: every tool in table order.
  std::expected<base::JsonObject, JsonRpcError> list_tools() const;
  // Admits a tools/call: the invocation to run, or the refusal.
  std::expected<McpToolInvocation, JsonRpcError> call_tool(const base::JsonValue& params);

  const McpServerConfig& config() const { return *config_; }

 private:
  uint64_t next_call_number();

  std::shared_ptr<const McpServerConfig> config_;
  std::string run_suffix_;
  std::atomic<uint64_t> calls_{0};
};

// The tools/call answer of a finished call: the result (one text item per
// text, "structuredContent", "isError"), or -32603 with the run error's text.
std::expected<base::JsonObject, JsonRpcError> tool_call_answer(
    const std::expected<McpToolCallOutcome, adapters::RuntimeError>& outcome);

// Runs an admitted call and answers it; a call that ends by an exception is
// -32603 "MCP tool task failed: {}", or memory_shortage_error() when memory
// ran short.
std::expected<base::JsonObject, JsonRpcError> run_tool_call(McpToolInvocation invocation);

// What a server runs an admitted call with: run_tool_call, or what a test
// puts in its place.
using McpCallRunner = std::function<std::expected<base::JsonObject, JsonRpcError>(McpToolInvocation)>;

}  // namespace zelk::mcp
