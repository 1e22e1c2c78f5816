/*
 * Reads a parsed JSON value as a JSON-RPC message and turns a request into a result, an error or
 * an invocation that still has to be run. `read_jsonrpc_message` yields the method and params that
 * `handle_request` takes, and `jsonrpc_result` or `jsonrpc_error` puts the id back around the
 * answer. A tools/call goes through `call_tool`, whose checks end in an invocation;
 * `run_tool_call` executes it and `tool_call_answer` shapes its end. The configuration is held
 * const, so the call counter is the one piece of handler state that requests change.
 */
#include "zelk/mcp/request_handler.h"

#include <algorithm>
#include <exception>
#include <new>

#include <fmt/format.h>

#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"

namespace zelk::mcp {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kGrantIdVariable = "ZELK_PROVIDER_PERMISSION_GRANT_ID";
constexpr std::string_view kGrantedScopesVariable = "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES";

// Methods the server knows and does not serve: answered "method not found"
// with the method's name, as every unknown method is.
JsonRpcError method_not_found(std::string_view method) {
  return JsonRpcError{kJsonRpcMethodNotFound, std::string(method)};
}

JsonValue empty_list(std::string_view member) { return JsonObject{{std::string(member), JsonArray{}}}; }

// Lists scopes for the refusal texts. An empty list gives an empty string, which those texts then
// show as "[]".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) {
    if (!out.empty()) out += ", ";
    out += item;
  }
  return out;
}

// The granted scopes: split at ",", line feeds, tabs and spaces, each piece
// trimmed, empty pieces dropped, order and repeats kept.
std::vector<std::string> granted_scopes(std::string_view value) {
  std::vector<std::string> scopes;
  size_t start = 0;
  // The bound includes size() so that an empty last piece is still a valid substr. When no
  // separator is left, `end` becomes size() and `start` size() + 1, which ends the loop. For "
  // b,,a\tc \n" the result is b, a, c.
  while (start <= value.size()) {
    size_t end = value.find_first_of(",\n\t ", start);
    if (end == std::string_view::npos) end = value.size();
    std::string_view piece = base::trim_unicode(value.substr(start, end - start));
    if (!piece.empty()) scopes.emplace_back(piece);
    start = end + 1;
  }
  return scopes;
}

// Returns nothing when the call may go on, else the refusal. A tool without required scopes passes
// before the environment is looked at, so it needs no grant id. The variables come from the
// environment kept in the tool's target.
std::optional<JsonRpcError> check_operator_grant(const McpServedTool& tool) {
  if (tool.required_scopes.empty()) return std::nullopt;
  const base::Environment& env = tool.target->env;
  const std::string required = join(tool.required_scopes);
  const std::string_view grant_id = base::trim_unicode(env.get(kGrantIdVariable).value_or(""));
  // A grant id of nothing but white space counts as absent, and scopes listed without an id do not
  // help.
  if (grant_id.empty()) {
    return JsonRpcError{kJsonRpcInvalidParams,
                        fmt::format("MCP tool '{}' requires scopes [{}], but no operator provider grant id was "
                                    "supplied in {}",
                                    tool.name, required, kGrantIdVariable)};
  }
  const std::vector<std::string> granted = granted_scopes(env.get(kGrantedScopesVariable).value_or(""));
  // Every required scope must be among the granted ones, compared byte for byte: "B" is not met by
  // "b", nor "a.b" by "a.*". The first one lacking ends the search, but the text lists all
  // required and all granted scopes.
  for (const std::string& scope : tool.required_scopes) {
    if (std::find(granted.begin(), granted.end(), scope) != granted.end()) continue;
    return JsonRpcError{kJsonRpcInvalidParams,
                        fmt::format("MCP tool '{}' requires scopes [{}], but operator grant '{}' only provides [{}]",
                                    tool.name, required, grant_id, join(granted))};
  }
  return std::nullopt;
}

// What a client learns of a tool. The required scopes and the target stay out of the listing.
JsonObject render_tool(const McpServedTool& tool) {
  return JsonObject{{"description", tool.description}, {"inputSchema", tool.input_schema}, {"name", tool.name}};
}

}  // namespace

// Checks the envelope from the outside in. A batch is an array and therefore already fails the
// object test.
std::optional<JsonRpcMessage> read_jsonrpc_message(const JsonValue& value) {
  if (!value.is_object()) return std::nullopt;
  const JsonValue* version = value.find("jsonrpc");
  if (version == nullptr || !version->is_string() || version->as_string() != "2.0") return std::nullopt;
  const JsonValue* id = value.find("id");
  const bool has_id = id != nullptr && (id->is_string() || id->is_number());
  // An id that is present but null, an array or another type makes the whole message invalid.
  // Without this test it would pass for a notification and get no id to answer under.
  if (id != nullptr && !has_id) return std::nullopt;
  JsonRpcMessage message;
  // "method" is looked at before "result" and "error", so a message that carries both kinds of
  // member is read as a request or notification.
  if (const JsonValue* method = value.find("method")) {
    if (!method->is_string()) return std::nullopt;
    message.kind = has_id ? JsonRpcMessage::Kind::kRequest : JsonRpcMessage::Kind::kNotification;
    message.method = method->as_string();
    if (const JsonValue* params = value.find("params")) message.params = *params;
  } else if (has_id && (value.find("result") != nullptr || value.find("error") != nullptr)) {
    message.kind = JsonRpcMessage::Kind::kResponse;
  } else {
    return std::nullopt;
  }
  if (has_id) message.id = *id;
  return message;
}

std::string not_a_jsonrpc_message_text() { return "MCP message is not a JSON-RPC 2.0 message."; }

JsonRpcError server_busy_error() {
  return JsonRpcError{kJsonRpcInternalError, "MCP server is busy: too many tool calls are waiting. Try again later."};
}

JsonRpcError memory_shortage_error() {
  return JsonRpcError{kJsonRpcInternalError,
                      "MCP server is out of memory: the request could not be served. Try again later."};
}

JsonValue jsonrpc_result(JsonValue id, JsonValue result) {
  return JsonObject{{"id", std::move(id)}, {"jsonrpc", "2.0"}, {"result", std::move(result)}};
}

JsonValue jsonrpc_error(JsonValue id, const JsonRpcError& error) {
  return JsonObject{{"error", JsonObject{{"code", static_cast<int64_t>(error.code)}, {"message", error.message}}},
                    {"id", std::move(id)},
                    {"jsonrpc", "2.0"}};
}

McpServerHandler::McpServerHandler(std::shared_ptr<const McpServerConfig> config, std::string run_suffix)
    : config_(std::move(config)), run_suffix_(std::move(run_suffix)) {}

std::unique_ptr<McpServerHandler> McpServerHandler::with_random_suffix(std::shared_ptr<const McpServerConfig> config) {
  return std::make_unique<McpServerHandler>(std::move(config), base::random_hex(6));
}

JsonObject McpServerHandler::server_info() const {
  return JsonObject{{"capabilities", JsonObject{{"tools", JsonObject{}}}},
                    {"protocolVersion", std::string(kMcpProtocolVersion)},
                    {"serverInfo", JsonObject{{"name", config_->name}, {"version", config_->version}}}};
}

std::expected<JsonObject, JsonRpcError> McpServerHandler::list_tools() const {
  JsonArray tools;
  tools.reserve(config_->tools.size());
  for (const McpServedTool& tool : config_->tools) tools.emplace_back(render_tool(tool));
  return JsonObject{{"tools", std::move(tools)}};
}

// Numbers start at 1 and stop at UINT64_MAX instead of wrapping to 0.
uint64_t McpServerHandler::next_call_number() {
  uint64_t current = calls_.load(std::memory_order_relaxed);
  // A failed exchange reloads `current`, so the limit is tested again on the fresh value. Relaxed
  // order is enough because the counter guards no other data; the exchange alone keeps two threads
  // from taking the same number below the limit.
  while (current != UINT64_MAX && !calls_.compare_exchange_weak(current, current + 1, std::memory_order_relaxed)) {
  }
  return current == UINT64_MAX ? UINT64_MAX : current + 1;
}

// The order of the checks decides which error a request with several faults gets: name, task,
// arguments, unknown tool, grant. An unknown tool with an array as arguments is thus told about
// the arguments.
std::expected<McpToolInvocation, JsonRpcError> McpServerHandler::call_tool(const JsonValue& params) {
  const JsonValue* name = params.find("name");
  if (name == nullptr || !name->is_string()) {
    return std::unexpected(JsonRpcError{kJsonRpcInvalidParams, "tools/call needs the tool's name as a string"});
  }
  // The lookup comes early because the task refusal below depends on it, yet a null result is
  // reported only after the arguments are checked.
  const McpServedTool* tool = nullptr;
  for (const McpServedTool& candidate : config_->tools) {
    if (candidate.name == name->as_string()) {
      tool = &candidate;
      break;
    }
  }
  if (params.find("task") != nullptr) {
    if (tool != nullptr) {
      return std::unexpected(JsonRpcError{kJsonRpcInvalidParams, "Tool does not support task-based invocation"});
    }
    return std::unexpected(JsonRpcError{kJsonRpcInternalError, "Task processing not implemented"});
  }
  JsonObject inputs;
  // Absent and null arguments both leave `inputs` an empty object.
  if (const JsonValue* arguments = params.find("arguments"); arguments != nullptr && !arguments->is_null()) {
    if (!arguments->is_object()) {
      return std::unexpected(JsonRpcError{kJsonRpcInvalidParams, "tools/call arguments must be an object"});
    }
    inputs = arguments->as_object();
  }
  if (tool == nullptr) {
    return std::unexpected(
        JsonRpcError{kJsonRpcMethodNotFound, fmt::format("tool not found: {}", name->as_string())});
  }
  if (auto refused = check_operator_grant(*tool)) return std::unexpected(std::move(*refused));
  // Taken after the last refusal, so refused calls use up no number.
  const uint64_t number = next_call_number();
  // The number separates the calls of one handler and the suffix separates handlers. The second
  // admitted call of "My Skill!" under suffix 0123456789ab becomes zk_mcp_My_Skill_2_0123456789ab.
  return McpToolInvocation{
      fmt::format("zk_mcp_{}_{}_{}", sanitize_mcp_identifier(tool->target->skill.name), number, run_suffix_),
      tool->target, std::move(inputs)};
}

// Params are read for tools/call alone. An initialize gets the server's own revision whatever the
// client asked for, and tools/list returns the full table whatever cursor was sent.
McpRequestOutcome McpServerHandler::handle_request(std::string_view method, const JsonValue& params) {
  // Moves either side of an expected into the matching alternative of the outcome.
  auto answer = [](std::expected<JsonObject, JsonRpcError> result) -> McpRequestOutcome {
    if (!result) return std::move(result.error());
    return JsonValue(std::move(*result));
  };
  if (method == "ping") return JsonValue(JsonObject{});
  if (method == "initialize") return JsonValue(server_info());
  if (method == "tools/list") return answer(list_tools());
  if (method == "tools/call") {
    auto admitted = call_tool(params);
    if (!admitted) return std::move(admitted.error());
    return std::move(*admitted);
  }
  if (method == "completion/complete") {
    return JsonValue(JsonObject{{"completion", JsonObject{{"values", JsonArray{}}}}});
  }
  if (method == "prompts/list") return empty_list("prompts");
  if (method == "resources/list") return empty_list("resources");
  if (method == "resources/templates/list") return empty_list("resourceTemplates");
  return method_not_found(method);
}

std::expected<JsonObject, JsonRpcError> tool_call_answer(
    const std::expected<McpToolCallOutcome, adapters::RuntimeError>& outcome) {
  // A run error becomes a JSON-RPC error, while a call that finished with `is_error` set stays a
  // result, so the client still gets its texts and structured content.
  if (!outcome) return std::unexpected(JsonRpcError{kJsonRpcInternalError, adapters::format_runtime_error(outcome.error())});
  JsonArray content;
  for (const std::string& text : outcome->texts) content.emplace_back(JsonObject{{"text", text}, {"type", "text"}});
  return JsonObject{{"content", std::move(content)},
                    {"isError", outcome->is_error},
                    {"structuredContent", outcome->structured}};
}

std::expected<JsonObject, JsonRpcError> run_tool_call(McpToolInvocation invocation) {
  // bad_alloc derives from std::exception and has to be caught first, or a shortage would get the
  // general text. Its answer carries a fixed message and no formatted one.
  try {
    return tool_call_answer(execute_mcp_tool_call(std::move(invocation)));
  } catch (const std::bad_alloc&) {
    return std::unexpected(memory_shortage_error());
  } catch (const std::exception& failure) {
    return std::unexpected(JsonRpcError{kJsonRpcInternalError, fmt::format("MCP tool task failed: {}", failure.what())});
  }
}

}  // namespace zelk::mcp
