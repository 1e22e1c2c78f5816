/*
 * Turns a tool manifest's JSON text into a checked definition in two steps. Parsing yields the
 * text together with its top-level object, and validation then reads that object member by member,
 * stopping at the first violation. Parse failures come back as a ParserError, member failures as a
 * FieldError.
 */
#include "zelk/parser/tool_manifest.h"

#include <fmt/format.h>

#include "zelk/base/json_value_read.h"
#include "zelk/parser/field_readers.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;

constexpr std::string_view kLabel = "tool_manifest";

}  // namespace

ParseResult<ToolManifestText> parse_tool_manifest_json(std::string_view text) {
  auto value = base::deserialize_json_value(text);
  if (!value) {
    return std::unexpected(
        ParserError::invalid_json(std::string(kLabel), "Tool manifest JSON is invalid: " + value.error().to_string()));
  }
  if (!value->is_object()) {
    return std::unexpected(
        ParserError::invalid_document(std::string(kLabel), "Tool manifest JSON must parse to an object."));
  }
  return ToolManifestText{std::string(text), std::move(value->as_object())};
}

// The order of the reads decides which error is reported: with both source and name missing, the
// one for source comes back. The manifest is only borrowed, so the definition gets its own copies
// of the text and object.
FieldResult<ToolManifestDefinition> validate_tool_manifest(const ToolManifestText& manifest) {
  const JsonObject& doc = manifest.document;
  ToolManifestDefinition out;
  // The zelk block is read first because the source, policy and artifacts checks below all take
  // it.
  PARSER_TRY(zelk, read_optional_object(kLabel, member(doc, "zelk"), "zelk"));
  if (*zelk) out.zelk = **zelk;
  // Like runtime below, risk is copied as it stands, with no check here of its JSON type.
  const JsonValue* risk = member(doc, "risk");
  if (risk) out.risk = *risk;

  PARSER_TRY(source_block, read_required_object(kLabel, member(doc, "source"), "source"));
  PARSER_TRY(source, validate_skill_source(**source_block, *zelk));
  // This narrows what validate_skill_source let through: a kind not listed is refused, and so is
  // one newly added to SourceKind until it gets a case here.
  switch (source->type) {
    case SourceKind::kCliTool:
    case SourceKind::kMcp:
    case SourceKind::kA2a:
    case SourceKind::kCatalog:
    case SourceKind::kHttp:
      break;
    default:
      return std::unexpected(FieldError::invalid(
          std::string(kLabel), "source.type must be one of cli-tool, mcp, a2a, catalog, or http for tool manifests."));
  }
  out.source = std::move(*source);

  PARSER_TRY(name, read_required_string(kLabel, member(doc, "name"), "name"));
  out.name = std::move(*name);
  PARSER_TRY(description, read_optional_string(kLabel, member(doc, "description"), "description"));
  out.description = std::move(*description);

  PARSER_TRY(inputs_object, read_optional_object(kLabel, member(doc, "inputs"), "inputs"));
  PARSER_TRY(inputs, collect_input_declarations(*inputs_object, kLabel));
  out.inputs = std::move(*inputs);
  PARSER_TRY(scopes, read_optional_string_list(kLabel, member(doc, "scopes"), "scopes"));
  if (*scopes) out.scopes = std::move(**scopes);
  if (const JsonValue* v = member(doc, "runtime")) out.runtime = *v;

  PARSER_TRY(policy, read_definition_policy(doc, *zelk, "", kLabel));
  out.retry = policy->retry;
  out.idempotency = std::move(policy->idempotency);
  out.mutating = policy->mutating;
  PARSER_TRY(artifacts, validate_skill_artifact_contract(member(*zelk, "artifacts"), "zelk.artifacts"));
  out.artifacts = std::move(*artifacts);
  out.raw_text = manifest.text;
  out.raw = doc;
  return out;
}

}  // namespace zelk::parser
