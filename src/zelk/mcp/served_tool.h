// The tool table of `zelk mcp serve`: each served skill becomes one tool whose
// name, description and argument schema come from its SKILL.md, together with
// the scopes a caller's operator grant must cover and everything a tool call
// needs to run the skill without reading the file again.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/skill_document.h"
#include "zelk/receipt/signing_settings.h"

namespace zelk::mcp {

// The signer every call seals with, loaded once from the command's snapshot
// before the server serves; or why the snapshot's settings give none, which
// is every call's answer then.
using McpServedSigner = std::expected<receipt::ConfiguredReceiptSigner, receipt::ReceiptSigningError>;

// Sets the cryptography library up for signing and loads the signer of
// `env`'s settings: what every call of a server seals with. Fails, with the
// reason, when memory runs short on the way; the server then does not serve,
// as a library or key left half set up would fail its calls ever after.
std::expected<std::shared_ptr<const McpServedSigner>, std::string> load_served_signer(const base::Environment& env);

// What a tool call runs. Built once at start and never changed, so calls on
// any thread share it.
struct McpSkillTarget {
  parser::SkillProfile skill;            // the validated frontmatter
  std::filesystem::path skill_path;      // canonical: the directory, or the file the reference named
  std::optional<std::string> receipt_dir;  // --receipt-dir, as given
  base::Environment env;                 // the command's snapshot, signing variables included
  std::shared_ptr<const McpServedSigner> signer;  // never null
};

struct McpServedTool {
  std::shared_ptr<const McpSkillTarget> target;
  std::string name;
  std::string description;
  std::vector<std::string> required_scopes;  // no repeats
  base::JsonObject input_schema;
};

struct McpServerConfig {
  std::string name;
  std::string version;
  std::vector<McpServedTool> tools;  // command-line order, names unique
};

// Reads the skill `reference` names (a directory holding SKILL.md, or the
// file itself; relative to the process directory) and describes it as a tool.
// Errors: SkillFileMissing (the candidate file), Io ("canonicalizing skill
// path", "reading skill markdown"), ParseGraph and ValidateGraph with the
// definition parser's text. Reads files only. Its calls seal with `signer`,
// or when that is null with the signer of `env` (`load_served_signer`; a
// ReceiptInvalid error when memory runs short loading it).
std::expected<McpServedTool, adapters::RuntimeError> describe_skill_as_mcp_tool(
    std::string_view reference, const std::optional<std::string>& receipt_dir, const base::Environment& env,
    std::shared_ptr<const McpServedSigner> signer = nullptr);

// The trimmed, non-empty strings of `object`'s "scopes" array, in order,
// repeats kept; nothing for no object, no "scopes" or a "scopes" that is no array.
std::vector<std::string> skill_required_scopes(const base::JsonObject* object);

// The JSON Schema of a tool's arguments: "type" "object", one property per
// input (its "type" when one of the six JSON Schema type names, its
// "description" and "default"), the required names, "additionalProperties" false.
base::JsonObject skill_input_schema(const parser::InputDeclarations& inputs);

// The first name that occurs twice in the table, or nothing.
std::optional<std::string> duplicate_tool_name(const std::vector<McpServedTool>& tools);

}  // namespace zelk::mcp
