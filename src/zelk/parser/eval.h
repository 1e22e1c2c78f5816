// Parser evaluation: the definition parser as one JSON document in and one
// out. A ParserInput names one of nine operations by its "kind"; the
// evaluation runs it and answers with the definition the parser understood,
// written back as JSON, or with one failure code and message.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <variant>

#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/skill_document.h"

namespace zelk::parser {

struct ValidateSkillMarkdownInput {
  std::string markdown;
  SkillValidationMode mode = SkillValidationMode::kStrict;
};
struct ValidateRunnerManifestYamlInput {
  std::string yaml;
};
struct ValidateGraphYamlInput {
  std::string yaml;
};
struct ValidateToolManifestJsonInput {
  std::string json;
};
struct ValidateSkillSourceInput {
  base::JsonObject source;
  std::optional<base::JsonObject> zelk;
};
struct ValidateSkillArtifactContractInput {
  std::optional<base::JsonValue> artifacts;
  std::string field = "zelk.artifacts";
};
struct ExtractSkillQualityProfileInput {
  std::string body;
};
struct ResolvePostRunReflectPolicyInput {
  std::optional<base::JsonObject> zelk;
  std::string field = "zelk";
};
struct ValidateSkillInstallInput {
  std::string markdown;
  SkillInstallOrigin origin;
};

// The nine operations, in the order of their numeric kinds 0..8.
using ParserInput =
    std::variant<ValidateSkillMarkdownInput, ValidateRunnerManifestYamlInput, ValidateGraphYamlInput,
                 ValidateToolManifestJsonInput, ValidateSkillSourceInput, ValidateSkillArtifactContractInput,
                 ExtractSkillQualityProfileInput, ResolvePostRunReflectPolicyInput, ValidateSkillInstallInput>;

// Reads a bare ParserInput from buffered content (object or array form).
base::ReadResult<ParserInput> read_parser_input(const base::JsonContent& content);

// Reads the parser evaluation document: {"input": <ParserInput>} first, then
// the bare input. Fails with "data did not match any variant of untagged enum ParserDocument".
base::ReadResult<ParserInput> read_parser_document(const base::JsonContent& content);

// The kind screen run before decoding: "unsupported parser input kind '<kind>'"
// when the (enveloped) input names a kind text that is none of the nine.
std::optional<std::string> unsupported_parser_kind(const base::JsonContent& content);

struct ParserEvalError {
  std::string code;  // "parse_error", "validation_error" or "serialize_output"
  std::string message;
};

// Runs one operation; no I/O.
std::expected<base::JsonValue, ParserEvalError> eval_parser_input(const ParserInput& input);

}  // namespace zelk::parser
