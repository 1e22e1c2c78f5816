/*
 * Evaluates one parser operation given as JSON. read_parser_document accepts the operation bare or
 * inside an `input` envelope and reads it into the ParserInput variant, with `kind` choosing the
 * alternative and a record spec describing its members. eval_parser_input then dispatches to the
 * matching run overload, which parses, validates and writes the result as JSON, or returns an
 * error coded parse_error or validation_error. unsupported_parser_kind is a separate screen on the
 * raw document that words the message for an unknown kind.
 */
#include "zelk/parser/eval.h"

#include <fmt/format.h>

#include <array>

#include "zelk/base/record.h"
#include "zelk/parser/eval_results.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/tool_manifest.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {

using base::JsonContent;
using base::JsonObject;
using base::JsonValue;
using base::RecordSpec;
using base::skip_unknown;

constexpr std::array<std::string_view, 2> kModeNames = {"strict", "lenient"};
// The unnamed parameter only selects this overload by type. The names have static storage, so the
// returned span stays valid.
std::span<const std::string_view> json_enum_names(SkillValidationMode) { return kModeNames; }

namespace {

// read_parser_input uses these by index and unsupported_parser_kind searches them all. Changing
// the order without changing the indexes there would tie a kind to the wrong record, and a new
// kind needs an entry here as well as a variant there.
constexpr std::array<std::string_view, 9> kKinds = {
    "parser.validateSkillMarkdown",         "parser.validateRunnerManifestYaml",
    "parser.validateGraphYaml",             "parser.validateToolManifestJson",
    "parser.validateSkillSource",           "parser.validateSkillArtifactContract",
    "parser.extractSkillQualityProfile",    "parser.resolvePostRunReflectPolicy",
    "parser.validateSkillInstall"};

}  // namespace

// Members the operation does not name are ignored (skip_unknown). An
// operation's optional members are `defaulted` so the array form may leave
// them off its end, as it may members with a default.
const RecordSpec<SkillInstallOrigin>& json_record_spec(const SkillInstallOrigin*) {
  using O = SkillInstallOrigin;
  // Each spec in this file is a function-local static, built on first use and returned by
  // reference for the rest of the program. The pointer parameter only selects the overload and is
  // never read.
  static const RecordSpec<O> spec("struct SkillInstallOrigin",
                                  {base::required<&O::source>("source"), base::required<&O::source_label>("source_label"),
                                   base::required<&O::ref>("ref"), base::optional<&O::skill_id>("skill_id"),
                                   base::optional<&O::version>("version"), base::optional<&O::digest>("digest"),
                                   base::optional<&O::profile_digest>("profile_digest"),
                                   base::optional<&O::runner_names>("runner_names"),
                                   base::optional<&O::trust_tier>("trust_tier")},
                                  skip_unknown());
  return spec;
}

const RecordSpec<ValidateSkillMarkdownInput>& json_record_spec(const ValidateSkillMarkdownInput*) {
  using I = ValidateSkillMarkdownInput;
  // A document that leaves out `mode` is validated strictly; leniency has to be asked for.
  static const RecordSpec<I> spec(
      "struct variant ParserInput::ValidateSkillMarkdown",
      {base::required<&I::markdown>("markdown"), base::defaulted<&I::mode>("mode", SkillValidationMode::kStrict)},
      skip_unknown());
  return spec;
}
const RecordSpec<ValidateRunnerManifestYamlInput>& json_record_spec(const ValidateRunnerManifestYamlInput*) {
  using I = ValidateRunnerManifestYamlInput;
  static const RecordSpec<I> spec("struct variant ParserInput::ValidateRunnerManifestYaml",
                                  {base::required<&I::yaml>("yaml")}, skip_unknown());
  return spec;
}
const RecordSpec<ValidateGraphYamlInput>& json_record_spec(const ValidateGraphYamlInput*) {
  using I = ValidateGraphYamlInput;
  static const RecordSpec<I> spec("struct variant ParserInput::ValidateGraphYaml", {base::required<&I::yaml>("yaml")},
                                  skip_unknown());
  return spec;
}
const RecordSpec<ValidateToolManifestJsonInput>& json_record_spec(const ValidateToolManifestJsonInput*) {
  using I = ValidateToolManifestJsonInput;
  static const RecordSpec<I> spec("struct variant ParserInput::ValidateToolManifestJson",
                                  {base::required<&I::json>("json")}, skip_unknown());
  return spec;
}
const RecordSpec<ValidateSkillSourceInput>& json_record_spec(const ValidateSkillSourceInput*) {
  using I = ValidateSkillSourceInput;
  // `zelk` may be left out; run() then hands the validator a null pointer.
  static const RecordSpec<I> spec("struct variant ParserInput::ValidateSkillSource",
                                  {base::required<&I::source>("source"), base::defaulted<&I::zelk>("zelk")},
                                  skip_unknown());
  return spec;
}
const RecordSpec<ValidateSkillArtifactContractInput>& json_record_spec(const ValidateSkillArtifactContractInput*) {
  using I = ValidateSkillArtifactContractInput;
  // `field` is the label handed to the validator along with the value, so a caller whose contract
  // lies elsewhere can pass its own path.
  static const RecordSpec<I> spec(
      "struct variant ParserInput::ValidateSkillArtifactContract",
      {base::defaulted<&I::artifacts>("artifacts"), base::defaulted<&I::field>("field", std::string("zelk.artifacts"))},
      skip_unknown());
  return spec;
}
const RecordSpec<ExtractSkillQualityProfileInput>& json_record_spec(const ExtractSkillQualityProfileInput*) {
  using I = ExtractSkillQualityProfileInput;
  static const RecordSpec<I> spec("struct variant ParserInput::ExtractSkillQualityProfile",
                                  {base::required<&I::body>("body")}, skip_unknown());
  return spec;
}
const RecordSpec<ResolvePostRunReflectPolicyInput>& json_record_spec(const ResolvePostRunReflectPolicyInput*) {
  using I = ResolvePostRunReflectPolicyInput;
  static const RecordSpec<I> spec(
      "struct variant ParserInput::ResolvePostRunReflectPolicy",
      {base::defaulted<&I::zelk>("zelk"), base::defaulted<&I::field>("field", std::string("zelk"))}, skip_unknown());
  return spec;
}
const RecordSpec<ValidateSkillInstallInput>& json_record_spec(const ValidateSkillInstallInput*) {
  using I = ValidateSkillInstallInput;
  static const RecordSpec<I> spec("struct variant ParserInput::ValidateSkillInstall",
                                  {base::required<&I::markdown>("markdown"), base::required<&I::origin>("origin")},
                                  skip_unknown());
  return spec;
}

base::ReadResult<ParserInput> read_parser_input(const JsonContent& content) {
  using U = ParserInput;
  // The tag in `kind` decides which record is read. Each pair here has to match the meaning of its
  // kKinds entry, since the compiler cannot check that an index and a type belong together.
  static const base::TaggedUnionSpec<U> spec(
      "internally tagged enum ParserInput", "kind",
      {base::record_variant<U, ValidateSkillMarkdownInput>(kKinds[0]),
       base::record_variant<U, ValidateRunnerManifestYamlInput>(kKinds[1]),
       base::record_variant<U, ValidateGraphYamlInput>(kKinds[2]),
       base::record_variant<U, ValidateToolManifestJsonInput>(kKinds[3]),
       base::record_variant<U, ValidateSkillSourceInput>(kKinds[4]),
       base::record_variant<U, ValidateSkillArtifactContractInput>(kKinds[5]),
       base::record_variant<U, ExtractSkillQualityProfileInput>(kKinds[6]),
       base::record_variant<U, ResolvePostRunReflectPolicyInput>(kKinds[7]),
       base::record_variant<U, ValidateSkillInstallInput>(kKinds[8])});
  return spec.read(content);
}

namespace {

// The object the kind screen and the envelope look at: `input` when it is an object, else the document.
const JsonContent* enveloped_input(const JsonContent& content) {
  // Null means there are no members to look at; otherwise the pointer refers into `content` and
  // lives as long as it does.
  if (!content.is_object()) return nullptr;
  // Takes the first `input` that holds an object and does not mind repeats, unlike
  // read_parser_document. For {"input": "x", "kind": "k"} the value is a string, so the whole
  // document is returned and its own `kind` is screened.
  for (const auto& [key, value] : content.as_object()) {
    if (key == "input" && value.is_object()) return &value;
  }
  return &content;
}

// The code tells the stage that failed: text that could not be parsed, or a parsed document that
// breaks a rule.
ParserEvalError parse_error(const ParserError& e) { return {"parse_error", e.message()}; }
ParserEvalError validation_error(const FieldError& e) { return {"validation_error", e.message()}; }

using EvalResult = std::expected<JsonValue, ParserEvalError>;

// The overloads that take text share this shape: a parse failure returns before validation starts,
// so at most one error is reported.
EvalResult run(const ValidateSkillMarkdownInput& in) {
  auto doc = parse_skill_markdown(in.markdown);
  if (!doc) return std::unexpected(parse_error(doc.error()));
  auto skill = validate_skill_profile(*doc, in.mode);
  if (!skill) return std::unexpected(validation_error(skill.error()));
  return write_skill_object(*skill);
}

EvalResult run(const ValidateRunnerManifestYamlInput& in) {
  auto doc = load_runner_manifest_yaml(in.yaml);
  if (!doc) return std::unexpected(parse_error(doc.error()));
  // The document is moved into the validator and must not be used after this line.
  auto manifest = validate_runner_manifest(std::move(*doc));
  if (!manifest) return std::unexpected(validation_error(manifest.error()));
  return write_runner_manifest_object(*manifest);
}

EvalResult run(const ValidateGraphYamlInput& in) {
  auto doc = load_graph_yaml(in.yaml);
  if (!doc) return std::unexpected(parse_error(doc.error()));
  auto graph = validate_graph(*doc);
  if (!graph) return std::unexpected(validation_error(graph.error()));
  return write_graph_object(*graph);
}

EvalResult run(const ValidateToolManifestJsonInput& in) {
  auto text = parse_tool_manifest_json(in.json);
  if (!text) return std::unexpected(parse_error(text.error()));
  auto tool = validate_tool_manifest(*text);
  if (!tool) return std::unexpected(validation_error(tool.error()));
  return write_tool_manifest_object(*tool);
}

EvalResult run(const ValidateSkillSourceInput& in) {
  // The source arrives as JSON, so there is no parse step and only validation_error can result.
  // The pointer refers into `in`, which outlives the call.
  auto source = validate_skill_source(in.source, in.zelk ? &*in.zelk : nullptr);
  if (!source) return std::unexpected(validation_error(source.error()));
  return write_source_object(*source);
}

EvalResult run(const ValidateSkillArtifactContractInput& in) {
  auto contract = validate_skill_artifact_contract(in.artifacts ? &*in.artifacts : nullptr, in.field);
  if (!contract) return std::unexpected(validation_error(contract.error()));
  return write_artifact_contract(*contract);
}

EvalResult run(const ExtractSkillQualityProfileInput& in) {
  auto profile = extract_skill_quality_profile(in.body);
  // A body without a quality profile is a normal result, written as JSON null; this operation
  // returns no error.
  if (!profile) return JsonValue();
  return JsonValue(JsonObject{{"heading", profile->heading}, {"content", profile->content}});
}

EvalResult run(const ResolvePostRunReflectPolicyInput& in) {
  auto policy = resolve_post_run_reflect_policy(in.zelk ? &*in.zelk : nullptr, in.field);
  if (!policy) return std::unexpected(validation_error(policy.error()));
  // The result is a bare JSON string with the policy's name, not an object.
  return JsonValue(std::string(post_run_reflect_name(*policy)));
}

EvalResult run(const ValidateSkillInstallInput& in) {
  auto installed = validate_skill_install(in.markdown, in.origin);
  // Every failure of the install check gets the code validation_error, whichever step inside it
  // failed.
  if (!installed) return std::unexpected(ParserEvalError{"validation_error", installed.error().message()});
  return JsonValue(JsonObject{{"skill", write_skill_object(installed->skill)},
                              {"origin", write_skill_install_origin(installed->origin)},
                              {"markdown", installed->markdown}});
}

}  // namespace

base::ReadResult<ParserInput> read_parser_document(const JsonContent& content) {
  if (content.is_object()) {
    // The envelope is a record of one member: a repeated `input` refuses it.
    const JsonContent* enveloped = nullptr;
    // Members are kept as a list of pairs, so a repeated key is still visible. `count++ == 0`
    // keeps the first `input` while still counting the others: two of them give a count of 2, and
    // the envelope is not tried.
    size_t count = 0;
    for (const auto& [key, value] : content.as_object()) {
      if (key == "input" && count++ == 0) enveloped = &value;
    }
    if (count == 1) {
      // A failed read is not returned from here: the document may still be a bare operation that
      // happens to carry an `input` member, which is ignored as unknown.
      if (auto input = read_parser_input(*enveloped)) return input;
    }
  }
  if (auto input = read_parser_input(content)) return input;
  // The errors of both attempts are dropped for one general mismatch, because it is not known
  // which form was meant.
  return std::unexpected(base::untagged_mismatch("ParserDocument"));
}

std::optional<std::string> unsupported_parser_kind(const JsonContent& content) {
  // Returns a message only for a `kind` that is a string and not in kKinds. {"input": {"kind":
  // "x"}} gives "unsupported parser input kind 'x'", while a document that is empty, is not an
  // object or has no string `kind` gives nothing.
  const JsonContent* input = enveloped_input(content);
  // The null test comes first because as_object() on `content` is meant for objects, and a
  // non-null `input` implies that `content` is one.
  if (!input || content.as_object().empty()) return std::nullopt;
  for (const auto& [key, value] : input->as_object()) {
    // A `kind` that is not a string is passed over, so the first string one decides, whether known
    // or not.
    if (key != "kind" || !value.is_string()) continue;
    for (std::string_view kind : kKinds) {
      if (kind == value.as_string()) return std::nullopt;
    }
    return fmt::format("unsupported parser input kind '{}'", value.as_string());
  }
  return std::nullopt;
}

std::expected<JsonValue, ParserEvalError> eval_parser_input(const ParserInput& input) {
  // The overload is chosen at compile time for each alternative, so adding one to ParserInput
  // without a run() for it does not compile.
  return std::visit([](const auto& in) { return run(in); }, input);
}

}  // namespace zelk::parser
