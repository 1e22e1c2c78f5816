/*
 * Turns a skill reference into a tool that the server can offer. `describe_skill_as_mcp_tool`
 * resolves the path, reads, parses and validates the markdown, then derives the input schema and
 * required scopes from it and bundles the skill, paths, environment and signer into a const
 * target. Any failing step ends the work with a runtime error that names the stage. A signer can
 * be loaded once with `load_served_signer` and passed in for several tools, and
 * `duplicate_tool_name` checks a finished table.
 */
#include "zelk/mcp/served_tool.h"

#include <array>
#include <set>
#include <system_error>

#include "zelk/base/command_input.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"

namespace zelk::mcp {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// A SKILL.md is a small document; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxSkillMarkdownBytes = 16u << 20;

constexpr std::array<std::string_view, 6> kSchemaTypeNames{"string", "number", "integer",
                                                           "boolean", "array", "object"};

// The file a reference stands for: SKILL.md inside a directory, else the path itself.
fs::path skill_markdown_candidate(const fs::path& reference) {
  // path access: the skill reference the user gave zelk mcp serve
  return base::directory_exists(reference) ? reference / "SKILL.md" : reference;
}

// Builds the schema of one input. A declared type outside the six names is left out, which leaves
// the property open to values of any type.
JsonObject input_property(const parser::InputDeclaration& input) {
  JsonObject property;
  for (std::string_view name : kSchemaTypeNames) {
    if (input.type == name) property["type"] = input.type;
  }
  if (input.description) property["description"] = *input.description;
  if (input.default_value) property["default"] = *input.default_value;
  return property;
}

}  // namespace

// Lenient by design of its checks: a null object, absent "scopes" or a value that is no array
// gives an empty list, and items that are not strings or are blank are skipped. Repeats are kept;
// the caller drops them.
std::vector<std::string> skill_required_scopes(const JsonObject* object) {
  std::vector<std::string> scopes;
  if (object == nullptr) return scopes;
  auto it = object->find("scopes");
  if (it == object->end() || !it->second.is_array()) return scopes;
  for (const JsonValue& item : it->second.as_array()) {
    if (!item.is_string()) continue;
    std::string_view trimmed = base::trim_unicode(item.as_string());
    if (!trimmed.empty()) scopes.emplace_back(trimmed);
  }
  return scopes;
}

// "required" is present even when no input is required, as an empty array. "additionalProperties"
// false means the schema admits no argument that the skill did not declare.
JsonObject skill_input_schema(const parser::InputDeclarations& inputs) {
  JsonObject properties;
  base::JsonArray required;
  for (const auto& [name, input] : inputs) {
    properties[name] = input_property(input);
    if (input.required) required.emplace_back(name);
  }
  return JsonObject{{"type", "object"},
                    {"properties", std::move(properties)},
                    {"required", std::move(required)},
                    {"additionalProperties", false}};
}

// Gives the first name, in table order, that an earlier tool already has: for a, b, b, a it is b.
// The set views the names inside `tools` and copies none.
std::optional<std::string> duplicate_tool_name(const std::vector<McpServedTool>& tools) {
  std::set<std::string_view> seen;
  for (const McpServedTool& tool : tools) {
    if (!seen.insert(tool.name).second) return tool.name;
  }
  return std::nullopt;
}

// The signing library has to be prepared before the signer is loaded.
std::expected<std::shared_ptr<const McpServedSigner>, std::string> load_served_signer(const base::Environment& env) {
  const std::string shortage = "out of memory";
  try {
    if (!receipt::prepare_signing_library()) {
      return std::unexpected("the cryptography library could not be set up: " + shortage);
    }
    McpServedSigner signer = receipt::load_receipt_signer(env);
    // Only a memory shortage fails here. Other load errors stay inside the returned signer object,
    // so a caller gets a non-null pointer that may hold an error.
    if (!signer && signer.error().kind == receipt::ReceiptSigningError::Kind::kSignerKeyOutOfMemory) {
      return std::unexpected(signer.error().message());
    }
    return std::make_shared<const McpServedSigner>(std::move(signer));
  } catch (const std::bad_alloc&) {
    return std::unexpected("production receipt signer could not be loaded: " + shortage);
  }
}

std::expected<McpServedTool, RuntimeError> describe_skill_as_mcp_tool(std::string_view reference,
                                                                      const std::optional<std::string>& receipt_dir,
                                                                      const base::Environment& env,
                                                                      std::shared_ptr<const McpServedSigner> signer) {
  const fs::path written{std::string(reference)};
  // Checked before resolving, so that a missing file is reported under the path as the user wrote
  // it.
  const fs::path candidate = skill_markdown_candidate(written);
  // path access: the skill reference the user gave zelk mcp serve
  if (!base::can_stat(candidate)) return std::unexpected(RuntimeError::skill_file_missing(candidate.string()));
  std::error_code ec;
  // path access: the skill reference the user gave zelk mcp serve
  const fs::path canonical = fs::canonical(written, ec);
  if (ec) return std::unexpected(RuntimeError::io("canonicalizing skill path", base::os_error_text(ec)));
  const fs::path markdown_path = skill_markdown_candidate(canonical);
  // path access: the skill reference the user gave zelk mcp serve
  if (!base::can_stat(markdown_path)) {
    return std::unexpected(RuntimeError::skill_file_missing(markdown_path.string()));
  }
  // path access: the skill the user gave zelk mcp serve
  auto text = base::read_command_input(markdown_path, kMaxSkillMarkdownBytes, base::InputEncoding::kUtf8);
  if (!text) return std::unexpected(RuntimeError::io("reading skill markdown", text.error().message()));
  auto document = parser::parse_skill_markdown(*text);
  if (!document) return std::unexpected(RuntimeError::parse_graph(document.error().message()));
  auto skill = parser::validate_skill_profile(*document, parser::SkillValidationMode::kStrict);
  if (!skill) return std::unexpected(RuntimeError::validate_graph(skill.error().message()));

  McpServedTool tool;
  tool.name = skill->name;
  tool.description = skill->description ? *skill->description : "zelk skill " + skill->name;
  tool.input_schema = skill_input_schema(skill->inputs);
  const JsonObject* auth = skill->auth && skill->auth->is_object() ? &skill->auth->as_object() : nullptr;
  const JsonObject* zelk = skill->zelk ? &*skill->zelk : nullptr;
  // Scopes from "auth" come first, then those from `zelk` not seen yet: [a, b] and [b, c] give [a,
  // b, c]. The set stores its own copy, so the string can be moved into the list afterwards.
  std::set<std::string> seen;
  for (const JsonObject* source : {auth, zelk}) {
    for (std::string& scope : skill_required_scopes(source)) {
      if (seen.insert(scope).second) tool.required_scopes.push_back(std::move(scope));
    }
  }
  // Loaded only when the caller passed none.
  if (!signer) {
    auto loaded = load_served_signer(env);
    if (!loaded) return std::unexpected(RuntimeError::receipt_invalid(loaded.error()));
    signer = std::move(*loaded);
  }
  // Has to come last: it moves the skill away, and `auth` and `zelk` point into it.
  tool.target = std::make_shared<const McpSkillTarget>(
      McpSkillTarget{std::move(*skill), canonical, receipt_dir, env, std::move(signer)});
  return tool;
}

}  // namespace zelk::mcp
