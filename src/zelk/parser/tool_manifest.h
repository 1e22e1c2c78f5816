// Tool manifests (a tool directory's manifest.json): read from JSON text and
// validated member by member into a ToolManifestDefinition.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/parser/errors.h"
#include "zelk/parser/skill_document.h"
#include "zelk/parser/skill_source.h"

namespace zelk::parser {

struct ToolManifestText {
  std::string text;
  base::JsonObject document;
};

struct ToolManifestDefinition {
  std::string name;
  std::optional<std::string> description;
  SkillSource source;  // cli-tool, mcp, a2a, catalog or http
  InputDeclarations inputs;
  std::vector<std::string> scopes;
  std::optional<base::JsonValue> risk;
  std::optional<base::JsonValue> runtime;
  std::optional<RetryPolicy> retry;
  std::optional<IdempotencyBlock> idempotency;
  std::optional<bool> mutating;
  std::optional<ArtifactContract> artifacts;
  std::optional<base::JsonObject> zelk;
  std::string raw_text;
  base::JsonObject raw;
};

// Reads manifest text as one JSON object, label "tool_manifest".
ParseResult<ToolManifestText> parse_tool_manifest_json(std::string_view text);

// Validates a read manifest; returns the first violation.
FieldResult<ToolManifestDefinition> validate_tool_manifest(const ToolManifestText& manifest);

}  // namespace zelk::parser
