/*
 * Turns the YAML text of a runner manifest into checked records for its runners, harness cases and
 * catalog entry. Loading and validating are separate steps: the first yields the text with its
 * parsed object, the second walks that object and returns the first error it meets. Runners are
 * read before the harness, because a harness case may name a runner and that name is looked up
 * among those already accepted. The readers work on pointers and references into the loaded
 * document, which is moved into the result only at the end.
 */
#include "zelk/parser/runner_manifest.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <array>
#include <span>

#include "zelk/parser/field_readers.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;

// This label and the next travel inside the errors. One walk uses both: a runner that is not an
// object fails under the manifest label, a bad member inside it mostly under the skill label.
// Swapping them changes the error a caller receives.
constexpr std::string_view kSkill = "skill";
constexpr std::string_view kManifest = "runner_manifest";

// Returns a bare std::unexpected, so the same call works in functions with different result types.
std::unexpected<FieldError> invalid(std::string_view label, std::string message) {
  return std::unexpected(FieldError::invalid(std::string(label), std::move(message)));
}

// These tables are positional. Readers cast the index of the matched word to the enum and the name
// functions index back with the enum value, so the order here must match the enumerators: `graph`
// is index 1 and becomes CatalogKind 1. The error messages in the readers spell the words out
// again and must be changed along with a table.
constexpr std::array<std::string_view, 2> kCatalogKinds = {"skill", "graph"};
constexpr std::array<std::string_view, 3> kAudiences = {"public", "builder", "operator"};
constexpr std::array<std::string_view, 2> kVisibilities = {"public", "internal"};
constexpr std::array<std::string_view, 6> kRoles = {"canonical",    "branded",      "context",
                                                    "graph-stage", "runtime-path", "harness-fixture"};
constexpr std::array<std::string_view, 3> kReflectPolicies = {"auto", "always", "never"};

// The one-of rule of harness cases: "<path> must be a, b, c.".
FieldResult<std::optional<std::string>> one_of(const JsonValue* value, const std::string& path,
                                               std::initializer_list<std::string_view> allowed) {
  // The result wraps an optional: one star gives the optional, two give the string. A value that
  // was left out passes as nothing, so the allowed list binds only a text that is there.
  PARSER_TRY(text, read_optional_string(kSkill, value, path));
  if (!*text) return std::nullopt;
  for (std::string_view a : allowed) {
    if (a == **text) return text;
  }
  return invalid(kSkill, fmt::format("{} must be {}.", path, fmt::join(allowed, ", ")));
}

// Reads one case in a fixed order, and the first bad member ends it. Whether the named runner
// exists is not decided here, since this function does not see the runners;
// validate_runner_manifest does that afterwards.
FieldResult<HarnessCase> read_harness_case(const std::string& prefix, size_t index, const JsonValue& value) {
  // Case paths use brackets: prefix `harness` and index 0 give `harness.cases[0]`, and the members
  // are appended to that.
  const std::string p = fmt::format("{}.cases[{}]", prefix, index);
  PARSER_TRY(object, read_required_object(kSkill, &value, p));
  const JsonObject& c = **object;
  HarnessCase out;
  PARSER_TRY(name, read_required_string(kSkill, member(c, "name"), p + ".name"));
  out.name = std::move(*name);
  PARSER_TRY(runner, read_optional_nonblank_string(kSkill, member(c, "runner"), p + ".runner"));
  out.runner = std::move(*runner);
  PARSER_TRY(inputs, read_optional_object(kSkill, member(c, "inputs"), p + ".inputs"));
  if (*inputs) out.inputs = **inputs;
  PARSER_TRY(env, read_optional_object(kSkill, member(c, "env"), p + ".env"));
  if (*env) {
    for (const auto& [k, v] : **env) {
      // Values are not converted: `PORT: 80` is a number in YAML and is refused, `PORT: '80'`
      // passes.
      if (!v.is_string()) return invalid(kSkill, fmt::format("{}.env.{} must be a string.", p, k));
      out.env.emplace(k, v.as_string());
    }
  }
  const std::string caller_path = p + ".caller";
  PARSER_TRY(caller, read_optional_object(kSkill, member(c, "caller"), caller_path));
  // Answers are copied as they are, whatever their values, while each approval must be a real
  // boolean; the text 'true' is an error.
  if (*caller) {
    PARSER_TRY(answers, read_optional_object(kSkill, member(**caller, "answers"), caller_path + ".answers"));
    if (*answers) out.answers = **answers;
    PARSER_TRY(approvals, read_optional_object(kSkill, member(**caller, "approvals"), caller_path + ".approvals"));
    if (*approvals) {
      for (const auto& [k, v] : **approvals) {
        if (!v.is_bool()) return invalid(kSkill, fmt::format("{}.approvals.{} must be a boolean.", caller_path, k));
        out.approvals.emplace(k, v.as_bool());
      }
    }
  }
  const std::string expect_path = p + ".expect";
  // The object itself is required, but the members read from it (status, receipt, steps) are
  // optional.
  PARSER_TRY(expect, read_required_object(kSkill, member(c, "expect"), expect_path));
  PARSER_TRY(status, one_of(member(**expect, "status"), expect_path + ".status",
                            {"sealed", "failure", "needs_agent", "policy_denied", "escalated"}));
  out.expect.status = std::move(*status);
  const std::string receipt_path = expect_path + ".receipt";
  PARSER_TRY(receipt, read_optional_object(kSkill, member(**expect, "receipt"), receipt_path));
  // The expectation is built only when a receipt was declared, so a case without one keeps an
  // unset `receipt`.
  if (*receipt) {
    const JsonObject& r = **receipt;
    HarnessReceiptExpectation e;
    PARSER_TRY(kind, one_of(member(r, "kind"), receipt_path + ".kind", {"receipt"}));
    e.kind = std::move(*kind);
    // Narrower than the status of the case above: `needs_agent` is valid there and refused here.
    PARSER_TRY(receipt_status, one_of(member(r, "status"), receipt_path + ".status", {"sealed", "failure"}));
    e.status = std::move(*receipt_status);
    // Pairs each key with the address of the field it fills in `e`. The loop must finish before
    // `e` is moved into the result, because the pointers refer to this local object.
    std::pair<const char*, std::optional<std::string>*> texts[] = {{"skill_name", &e.skill_name},
                                                                     {"source_type", &e.source_type},
                                                                     {"graph_name", &e.graph_name},
                                                                     {"owner", &e.owner}};
    for (auto& [key, slot] : texts) {
      PARSER_TRY(text, read_optional_string(kSkill, member(r, key), fmt::format("{}.{}", receipt_path, key)));
      *slot = std::move(*text);
    }
    out.expect.receipt = std::move(e);
  }
  PARSER_TRY(steps, read_optional_string_list(kSkill, member(**expect, "steps"), expect_path + ".steps"));
  out.expect.steps = std::move(*steps);
  return out;
}

// Reads and checks the words first, then the rules that tie role, visibility and the other members
// together. Those rules need the parsed role and visibility, so they cannot move ahead of the
// reads.
FieldResult<RunnerCatalog> read_catalog(const JsonObject& block) {
  RunnerCatalog out;
  PARSER_TRY(kind, read_required_string(kSkill, member(block, "kind"), "catalog.kind"));
  auto k = index_of(kCatalogKinds, *kind);
  if (!k) return invalid(kSkill, "catalog.kind must be skill or graph.");
  out.kind = static_cast<CatalogKind>(*k);
  PARSER_TRY(audience, read_required_string(kSkill, member(block, "audience"), "catalog.audience"));
  auto a = index_of(kAudiences, *audience);
  if (!a) return invalid(kSkill, "catalog.audience must be public, builder, or operator.");
  out.audience = static_cast<CatalogAudience>(*a);
  PARSER_TRY(visibility, read_optional_string(kSkill, member(block, "visibility"), "catalog.visibility"));
  // Without a declared visibility the record keeps its own default, and the role check below is
  // applied to that default.
  if (*visibility) {
    auto v = index_of(kVisibilities, **visibility);
    if (!v) return invalid(kSkill, "catalog.visibility must be public or internal.");
    out.visibility = static_cast<CatalogVisibility>(*v);
  }
  PARSER_TRY(role, read_required_string(kSkill, member(block, "role"), "catalog.role"));
  auto r = index_of(kRoles, *role);
  if (!r) {
    return invalid(kSkill,
                   "catalog.role must be canonical, branded, context, graph-stage, runtime-path, or harness-fixture.");
  }
  out.role = static_cast<CatalogRole>(*r);
  // These three roles carry two duties: they may not be public, and they need a non-empty part_of.
  // A public `graph-stage` entry without part_of gets the visibility error, as that check comes
  // first.
  bool restricted = out.role == CatalogRole::kGraphStage || out.role == CatalogRole::kRuntimePath ||
                    out.role == CatalogRole::kHarnessFixture;
  if (restricted && out.visibility == CatalogVisibility::kPublic) {
    return invalid(kSkill, fmt::format("catalog.role cannot be {} when visibility is public.", *role));
  }
  PARSER_TRY(canonical, read_optional_string(kSkill, member(block, "canonical_skill"), "catalog.canonical_skill"));
  out.canonical_skill = std::move(*canonical);
  PARSER_TRY(provider, read_optional_string(kSkill, member(block, "provider"), "catalog.provider"));
  out.provider = std::move(*provider);
  PARSER_TRY(runtime_path, read_optional_string(kSkill, member(block, "runtime_path"), "catalog.runtime_path"));
  out.runtime_path = std::move(*runtime_path);
  PARSER_TRY(part_of, read_optional_string_list(kSkill, member(block, "part_of"), "catalog.part_of"));
  if (*part_of) out.part_of = std::move(**part_of);
  // A branded entry needs both members. When both are missing, canonical_skill is the one
  // reported.
  if (out.role == CatalogRole::kBranded) {
    if (!out.canonical_skill) return invalid(kSkill, "catalog.canonical_skill is required when catalog.role is branded.");
    if (!out.provider) return invalid(kSkill, "catalog.provider is required when catalog.role is branded.");
  }
  // A missing part_of and an empty list both leave the vector empty and are refused alike.
  if (restricted && out.part_of.empty()) {
    return invalid(kSkill, fmt::format("catalog.part_of is required when catalog.role is {}.", *role));
  }
  return out;
}

// Builds one runner from its own members and its nested `zelk` block. The order of the reads
// decides which fault is reported when there are several.
FieldResult<RunnerDefinition> read_runner(const std::string& name, const JsonValue& value) {
  const std::string p = "runners." + name;
  if (!value.is_object()) return invalid(kManifest, fmt::format("{} must be an object.", p));
  const JsonObject& runner = value.as_object();
  RunnerDefinition out;
  out.raw = runner;

  PARSER_TRY(zelk, read_optional_object(kSkill, member(runner, "zelk"), p + ".zelk"));
  // The pointer is null when the block is missing. The copy is guarded here, and the same pointer
  // is handed on to the helpers below.
  if (*zelk) out.zelk = **zelk;
  PARSER_TRY(reflect, resolve_post_run_reflect_policy(*zelk, p + ".zelk"));
  out.post_run_reflect = *reflect;
  PARSER_TRY(source_block, read_optional_object(kSkill, member(runner, "source"), p + ".source"));
  // A runner may keep its source settings in a `source` block or directly among its own members;
  // without the block the whole runner object is read as the source.
  const JsonObject& source = *source_block ? **source_block : runner;

  const JsonValue* risk = member(runner, "risk");
  if (given(risk)) out.risk = *risk;

  PARSER_TRY(policy, read_definition_policy(runner, *zelk, p + "."));
  out.retry = policy->retry;
  out.idempotency = std::move(policy->idempotency);
  out.mutating = policy->mutating;
  // The runner's own `artifacts` is listed before the one in the `zelk` block, and `execution`
  // below follows the same order. Allowed tools are taken from the `zelk` block alone.
  PARSER_TRY(artifacts, validate_skill_artifact_contract(
                            first_given({member(runner, "artifacts"), member(*zelk, "artifacts")}), p + ".artifacts"));
  out.artifacts = std::move(*artifacts);
  PARSER_TRY(tools, validate_allowed_tools(member(*zelk, "allowed_tools"), p + ".zelk.allowed_tools"));
  out.allowed_tools = std::move(*tools);
  PARSER_TRY(execution, validate_execution_block(
                            first_given({member(runner, "execution"), member(*zelk, "execution")}), p + ".execution"));
  out.execution = std::move(*execution);
  PARSER_TRY(is_default, read_optional_bool(kSkill, member(runner, "default"), p + ".default"));
  out.is_default = is_default->value_or(false);
  PARSER_TRY(checked_source, validate_skill_source(source, *zelk));
  out.source = std::move(*checked_source);
  PARSER_TRY(inputs_object, read_optional_object(kSkill, member(runner, "inputs"), p + ".inputs"));
  PARSER_TRY(inputs, collect_input_declarations(*inputs_object));
  out.inputs = std::move(*inputs);
  // Like `risk`, auth and runtime are copied as plain JSON with no check of their shape.
  if (const JsonValue* v = member(runner, "auth"); given(v)) out.auth = *v;
  if (const JsonValue* v = member(runner, "runtime"); given(v)) out.runtime = *v;
  return out;
}

}  // namespace

// The index is not range-checked, here or in the name functions below, so the argument must be an
// enumerator that has an entry in its table.
std::string_view post_run_reflect_name(PostRunReflect policy) { return kReflectPolicies[static_cast<size_t>(policy)]; }
std::string_view catalog_kind_name(CatalogKind kind) { return kCatalogKinds[static_cast<size_t>(kind)]; }
std::string_view catalog_audience_name(CatalogAudience audience) { return kAudiences[static_cast<size_t>(audience)]; }
std::string_view catalog_visibility_name(CatalogVisibility visibility) {
  return kVisibilities[static_cast<size_t>(visibility)];
}
std::string_view catalog_role_name(CatalogRole role) { return kRoles[static_cast<size_t>(role)]; }

// A missing `post_run` block and a block without `reflect` both mean never. A word outside the
// table is an error and does not fall back to never.
FieldResult<PostRunReflect> resolve_post_run_reflect_policy(const JsonObject* zelk, const std::string& prefix) {
  PARSER_TRY(post_run, read_optional_object(kManifest, member(zelk, "post_run"), prefix + ".post_run"));
  if (!*post_run) return PostRunReflect::kNever;
  PARSER_TRY(reflect, read_optional_string(kManifest, member(**post_run, "reflect"), prefix + ".post_run.reflect"));
  if (!*reflect) return PostRunReflect::kNever;
  auto index = index_of(kReflectPolicies, **reflect);
  if (!index) return invalid(kManifest, fmt::format("{}.post_run.reflect must be auto, always, or never.", prefix));
  return static_cast<PostRunReflect>(*index);
}

ParseResult<RunnerManifestDocument> load_runner_manifest_yaml(std::string_view text) {
  PARSER_TRY(document, load_yaml_object(kManifest, text, "Runner manifest YAML must parse to an object."));
  // Keeps its own copy of the text, since the argument is only a view of the caller's buffer.
  return RunnerManifestDocument{std::string(text), std::move(*document)};
}

// Takes the document by value because it ends up inside the returned manifest. Any error returns
// early, so no partly filled manifest is handed out.
FieldResult<RunnerManifest> validate_runner_manifest(RunnerManifestDocument document) {
  RunnerManifest manifest;
  // Refers into the parameter, as do the object pointers read from it, so `document` must stay in
  // place until the last read.
  const JsonObject& doc = document.document;
  PARSER_TRY(runners, read_required_object(kManifest, member(doc, "runners"), "runners"));
  for (const auto& [name, value] : **runners) {
    PARSER_TRY(runner, read_runner(name, value));
    manifest.runners.emplace(name, std::move(*runner));
  }
  PARSER_TRY(harness, read_optional_object(kManifest, member(doc, "harness"), "harness"));
  if (*harness) {
    const JsonValue* cases = member(**harness, "cases");
    // The harness block is optional, but once it is there it must carry `cases`. An empty array
    // passes and gives an empty list.
    if (!given(cases)) return invalid(kManifest, "harness.cases is required.");
    if (!cases->is_array()) return invalid(kManifest, "harness.cases must be an array.");
    std::vector<HarnessCase> list;
    for (size_t i = 0; i < cases->as_array().size(); ++i) {
      PARSER_TRY(c, read_harness_case("harness", i, cases->as_array()[i]));
      list.push_back(std::move(*c));
    }
    // Runs after all cases have been read, so a malformed third case is reported ahead of an
    // undeclared runner in the first. A case that names no runner is skipped.
    for (const HarnessCase& c : list) {
      if (c.runner && !manifest.runners.contains(*c.runner)) {
        return invalid(kManifest, fmt::format("harness.cases runner {} is not declared in runners.", *c.runner));
      }
    }
    manifest.harness_cases = std::move(list);
  }
  PARSER_TRY(skill, read_optional_string(kManifest, member(doc, "skill"), "skill"));
  manifest.skill = std::move(*skill);
  PARSER_TRY(catalog, read_optional_object(kManifest, member(doc, "catalog"), "catalog"));
  if (*catalog) {
    PARSER_TRY(checked, read_catalog(**catalog));
    manifest.catalog = std::move(*checked);
  }
  // Must stay after the last use of `doc`, which refers to the object being moved away here.
  manifest.manifest_document = std::move(document);
  return manifest;
}

}  // namespace zelk::parser
