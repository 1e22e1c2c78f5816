#include "zelk/adapters/mcp_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <limits>

#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/process/local_process.h"
#include "zelk/process/redaction.h"
#include "zelk/process/sandbox_paths.h"
#include "zelk/process/sandbox_posture.h"

namespace zelk::adapters {
namespace {

using Clock = std::chrono::steady_clock;

bool is_template_name(std::string_view name) {
  if (name.empty()) return false;
  for (char c : name) {
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '-' && c != '.' && c != '_') return false;
  }
  return true;
}

const base::JsonValue* find_template_input(std::string_view name, const base::JsonObject& input_overlay,
                                           const base::JsonObject& inputs) {
  const std::string key(name);
  if (auto it = input_overlay.find(key); it != input_overlay.end()) return &it->second;
  if (auto it = inputs.find(key); it != inputs.end()) return &it->second;
  return nullptr;
}

std::expected<std::string, RuntimeError> compact_json(const base::JsonValue& value, std::string_view context) {
  auto text = base::to_compact_json(value);
  if (!text) return std::unexpected(RuntimeError::json(std::string(context), text.error().message()));
  return std::move(*text);
}

// Whole milliseconds since `start`, 0 when the clock went backwards.
uint64_t elapsed_ms(Clock::time_point start) {
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return elapsed < 0 ? 0 : static_cast<uint64_t>(elapsed);
}

SkillOutput failed_output(std::string stderr_text, base::JsonObject metadata) {
  SkillOutput output;
  output.status = SkillOutputStatus::kFailure;
  output.stderr_text = std::move(stderr_text);
  output.metadata = std::move(metadata);
  return output;
}

std::string call_failure_text(const McpCallError& error) {
  switch (error.kind()) {
    case McpCallError::Kind::kServerError:
      return fmt::format("MCP tool returned error {}.", error.code());
    case McpCallError::Kind::kTimeout:
      return error.message();
    case McpCallError::Kind::kFailed:
    case McpCallError::Kind::kSandboxViolation:
      break;
  }
  return "MCP adapter failed.";
}

// What actually confines the server, as the preparation applied it, with
// where it runs.
std::expected<base::JsonObject, RuntimeError> applied_sandbox(const process::PreparedLocalProcess& prepared,
                                                              const base::Environment& env) {
  auto workspace = process::resolve_sandbox_base_dir(env);
  if (!workspace) return std::unexpected(from_process_error(workspace.error()));
  auto root = process::workspace_or_current_dir(*workspace, "resolving workspace cwd");
  if (!root) return std::unexpected(from_process_error(root.error()));
  base::JsonObject sandbox = prepared.metadata;
  sandbox["cwd"] = normalize_mcp_path(prepared.cwd);
  sandbox["workspace_root"] = normalize_mcp_path(*root);
  return sandbox;
}

}  // namespace

McpTimeout mcp_call_timeout(std::optional<uint64_t> timeout_seconds) {
  if (!timeout_seconds) return kDefaultMcpTimeout;
  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  const uint64_t ms = *timeout_seconds > kMax / 1000 ? kMax : *timeout_seconds * 1000;
  return std::max(McpTimeout(ms), kMcpTimeoutFloor);
}

std::expected<base::JsonValue, RuntimeError> render_mcp_tool_arguments(const base::JsonValue& value,
                                                                       const base::JsonObject& input_overlay,
                                                                       const base::JsonObject& inputs) {
  if (!value.is_string()) return value;
  const std::string_view text = value.as_string();
  const std::string_view trimmed = base::trim_unicode(text);
  if (trimmed.size() >= 4 && trimmed.starts_with("{{") && trimmed.ends_with("}}")) {
    const std::string_view name = base::trim_unicode(trimmed.substr(2, trimmed.size() - 4));
    if (is_template_name(name)) {
      const base::JsonValue* found = find_template_input(name, input_overlay, inputs);
      return found != nullptr ? *found : base::JsonValue();
    }
  }
  std::string out;
  size_t pos = 0;
  while (true) {
    const size_t open = text.find("{{", pos);
    if (open == std::string_view::npos) {
      out.append(text.substr(pos));
      break;
    }
    out.append(text.substr(pos, open - pos));
    const size_t close = text.find("}}", open + 2);
    if (close == std::string_view::npos) {
      out.append(text.substr(open));
      break;
    }
    const std::string_view inner = text.substr(open + 2, close - open - 2);
    const std::string_view name = base::trim_unicode(inner);
    if (!is_template_name(name)) {
      out.append(text.substr(open, close + 2 - open));
    } else if (const base::JsonValue* found = find_template_input(name, input_overlay, inputs)) {
      auto rendered = process::render_input_value(*found);
      if (!rendered) {
        return std::unexpected(RuntimeError::json("serializing MCP template input", rendered.error().detail()));
      }
      out += *rendered;
    }
    pos = close + 2;
  }
  return base::JsonValue(std::move(out));
}

std::expected<std::string, RuntimeError> mcp_result_text(const base::JsonValue& result) {
  if (result.is_string()) return result.as_string();
  const base::JsonValue* content = result.find("content");
  if (!result.is_object() || content == nullptr || !content->is_array()) {
    return compact_json(result, "serializing MCP tool result");
  }
  std::string text;
  bool first = true;
  for (const base::JsonValue& item : content->as_array()) {
    if (!first) text += '\n';
    first = false;
    const base::JsonValue* type = item.find("type");
    const base::JsonValue* item_text = item.find("text");
    if (item.is_object() && type != nullptr && type->is_string() && type->as_string() == "text" &&
        item_text != nullptr && item_text->is_string()) {
      text += item_text->as_string();
      continue;
    }
    auto json = compact_json(item, "serializing MCP content entry");
    if (!json) return std::unexpected(json.error());
    text += *json;
  }
  return text;
}

std::expected<base::JsonObject, RuntimeError> hash_mcp_server_command(const parser::SkillSource& source,
                                                                      const std::optional<base::JsonObject>& sandbox) {
  const parser::SourceServer server = source.server.value_or(parser::SourceServer{});
  base::JsonArray args(server.args.begin(), server.args.end());
  auto args_json = compact_json(base::JsonValue(std::move(args)), "serializing MCP server args");
  if (!args_json) return std::unexpected(args_json.error());
  base::JsonObject metadata;
  metadata["mcp"] = base::JsonObject{{"server_args_hash", base::sha256_hex(*args_json)},
                                     {"server_command_hash", base::sha256_hex(server.command)},
                                     {"tool", source.tool.value_or("")}};
  if (sandbox) metadata["sandbox"] = *sandbox;
  return metadata;
}

std::string normalize_mcp_path(const std::filesystem::path& path) {
  std::string out;
  bool first = true;
  for (const std::filesystem::path& part : path) {
    const std::string name = part.string();
    if (name == "/") {
      out = "/";
    } else if (!name.empty() && (name != "." || first)) {
      if (!out.empty() && out.back() != '/') out += '/';
      out += name;
    }
    first = false;
  }
  out = base::utf8_lossy(out);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

std::expected<SkillOutput, RuntimeError> run_mcp_adapter(McpSessionManager& manager, AdapterRequest request) {
  const Clock::time_point start = Clock::now();
  const parser::SkillSource& source = request.source;
  if (source.type != parser::SourceKind::kMcp) {
    return std::unexpected(RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(source.type))));
  }
  if (!source.server || !source.tool || source.tool->empty()) {
    SkillOutput output = failed_output("MCP source requires server and tool metadata.", {});
    output.duration_ms = elapsed_ms(start);
    return output;
  }

  base::JsonObject arguments;
  if (source.arguments) {
    for (const auto& [name, value] : *source.arguments) {
      auto rendered = render_mcp_tool_arguments(value, request.input_overlay, request.inputs);
      if (!rendered) return std::unexpected(rendered.error());
      arguments.emplace(name, std::move(*rendered));
    }
  } else {
    arguments = overlaid_inputs(request);
  }

  // The server's own texts could hold a delivered value; none may reach the output.
  auto redacted = [&](std::string_view text) { return process::redact_credential_values(request.credential, text); };

  // Refused before the server starts, or when its sandbox did not prove itself.
  auto sandbox_denied = [&](std::string_view violation) -> std::expected<SkillOutput, RuntimeError> {
    base::JsonObject declared = process::describe_sandbox_posture(
        source.sandbox, source.sandbox ? source.sandbox->writable_paths : std::vector<std::string>{}, std::nullopt,
        false);
    auto metadata = hash_mcp_server_command(source, declared.empty() ? std::nullopt : std::optional(declared));
    if (!metadata) return std::unexpected(metadata.error());
    SkillOutput output = failed_output(redacted(fmt::format("MCP sandbox denied: {}", violation)), *metadata);
    output.duration_ms = elapsed_ms(start);
    return output;
  };
  auto prepared = process::prepare_mcp_sandbox(source, request.skill_dir, request.env, request.command_env,
                                               request.protected_paths);
  if (!prepared) {
    if (prepared.error().kind() != process::ProcessError::Kind::kSandboxViolation) {
      return std::unexpected(from_process_error(prepared.error()));
    }
    return sandbox_denied(prepared.error().context());
  }
  auto failure_metadata = hash_mcp_server_command(source, std::nullopt);
  if (!failure_metadata) return std::unexpected(failure_metadata.error());

  McpToolCallRequest call;
  call.server = std::move(*prepared);
  call.tool_name = *source.tool;
  call.arguments = std::move(arguments);
  call.timeout = mcp_call_timeout(source.timeout_seconds);
  call.ambient_credential_env = request.credential.process_env;
  McpCallResult result = call_mcp_tool_over_stdio(call, manager);

  if (!result) {
    if (result.error().kind() == McpCallError::Kind::kSandboxViolation) return sandbox_denied(result.error().message());
    SkillOutput output = failed_output(redacted(call_failure_text(result.error())), std::move(*failure_metadata));
    output.duration_ms = elapsed_ms(start);
    return output;
  }
  // What confined the server that answered.
  auto sandbox = applied_sandbox(call.server, request.env);
  if (!sandbox) return std::unexpected(sandbox.error());
  auto success_metadata = hash_mcp_server_command(source, *sandbox);
  if (!success_metadata) return std::unexpected(success_metadata.error());
  auto text = mcp_result_text(base::JsonValue(*result));
  if (!text) return std::unexpected(text.error());
  // A tool that reports its own failure failed the step, whatever it wrote.
  const auto is_error = result->find("isError");
  const bool tool_failed = is_error != result->end() && is_error->second.is_bool() && is_error->second.as_bool();
  SkillOutput output;
  output.status = tool_failed ? SkillOutputStatus::kFailure : SkillOutputStatus::kSuccess;
  output.stdout_text = redacted(*text);
  output.exit_code = tool_failed ? 1 : 0;
  output.metadata = std::move(*success_metadata);
  output.duration_ms = elapsed_ms(start);
  return output;
}

std::expected<SkillOutput, RuntimeError> invoke_mcp_adapter(AdapterRequest request) {
  McpSessionManager manager;
  return run_mcp_adapter(manager, std::move(request));
}

}  // namespace zelk::adapters
