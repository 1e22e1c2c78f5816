/*
 * Pins down how runner manifests and tool manifests are read and checked, down to the exact error
 * text. Two helpers chain the load step and the validate step, so a test hands in YAML or JSON
 * text and looks at one result. The two fault tables rely on validation stopping at the first
 * violation: several inputs carry two faults, and the expected message shows which check comes
 * first. The remaining tests cover fallbacks between a declaration and its `zelk` block, defaults,
 * and texts refused while loading.
 */
#include "zelk/parser/runner_manifest.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/parser/tool_manifest.h"

namespace zelk::parser {
namespace {

using base::JsonValue;

// Loads and validates in one go. An unreadable text marks the running test as failed without
// stopping it, and the caller then receives a stand-alone "test" error.
FieldResult<RunnerManifest> validate_manifest(const std::string& yaml) {
  auto doc = load_runner_manifest_yaml(yaml);
  // The streamed operands are evaluated when the expectation fails, so error() is not called on a
  // result that holds a value.
  EXPECT_TRUE(doc.has_value()) << yaml << " -> " << doc.error().message();
  // The expectation above is non-fatal, so this return is what keeps the dereference below from
  // touching a failed result.
  if (!doc) return std::unexpected(FieldError::invalid("test", "unreadable"));
  return validate_runner_manifest(std::move(*doc));
}

// One row of a fault table. The tool manifest table reuses it with JSON text in `yaml`. In these
// rows `field` is the member's own path when a required string is missing, and in most others a
// general label such as "skill".
struct ManifestErrorCase {
  std::string yaml;
  std::string message;
  std::string field;
};

// Inputs with two faults fix the order of checks. Runner `b` is reported before `z` although `z`
// is written first, and a bad `steps` in case 1 is reported before the undeclared runner of case
// 0, so runner references are compared after the cases have been read.
TEST(RunnerManifest, ReportsTheFirstFaultInCheckOrder) {
  // A valid runners block to prefix the later rows with; without it they would stop at the runners
  // check and not reach harness, skill or catalog.
  const std::string ok = "runners:\n  r: {type: agent}\n";
  const ManifestErrorCase cases[] = {
      {"skill: s\n", "runners is required.", "runner_manifest"},
      {"runners: null\n", "runners is required.", "runner_manifest"},
      {"runners: [a]\n", "runners must be an object.", "runner_manifest"},
      {"runners:\n  z: null\n  b: {type: cli-tool}\n", "source.command is required.", "source.command"},
      {"runners:\n  b: null\n", "runners.b must be an object.", "runner_manifest"},
      {"runners:\n  b: {zelk: 5}\n", "runners.b.zelk must be an object.", "skill"},
      {"runners:\n  b: {zelk: {post_run: x}}\n", "runners.b.zelk.post_run must be an object.", "runner_manifest"},
      {"runners:\n  b: {zelk: {post_run: {reflect: true}}}\n", "runners.b.zelk.post_run.reflect must be a string.",
       "runner_manifest"},
      {"runners:\n  b: {zelk: {post_run: {reflect: Always}}}\n",
       "runners.b.zelk.post_run.reflect must be auto, always, or never.", "runner_manifest"},
      {"runners:\n  b: {source: 5}\n", "runners.b.source must be an object.", "skill"},
      {"runners:\n  b: {retry: {max_attempts: 0}}\n", "runners.b.retry.max_attempts must be a positive integer.",
       "skill"},
      {"runners:\n  b: {mutating: null, risk: {mutating: 1}}\n", "runners.b.mutating must be a boolean.", "skill"},
      {"runners:\n  b: {zelk: {allowed_tools: [fs]}}\n",
       "runners.b.zelk.allowed_tools entry \"fs\" is not an admissible agent tool ref: tool ref must include a "
       "namespace, for example fs.read.",
       "skill"},
      {"runners:\n  b: {default: 'yes', type: agent}\n", "runners.b.default must be a boolean.", "skill"},
      {"runners:\n  b: {type: agent, inputs: {q: null}}\n", "inputs.q is required.", "skill"},
      {ok + "harness: {}\n", "harness.cases is required.", "runner_manifest"},
      {ok + "harness: {cases: {}}\n", "harness.cases must be an array.", "runner_manifest"},
      {ok + "harness: {cases: [null]}\n", "harness.cases[0] is required.", "skill"},
      {ok + "harness: {cases: [text]}\n", "harness.cases[0] must be an object.", "skill"},
      {ok + "harness: {cases: [{expect: {}}]}\n", "harness.cases[0].name is required.", "harness.cases[0].name"},
      {ok + "harness: {cases: [{name: n, runner: '  '}]}\n", "harness.cases[0].runner must not be empty.", "skill"},
      {ok + "harness: {cases: [{name: n, env: {A: 1}}]}\n", "harness.cases[0].env.A must be a string.", "skill"},
      {ok + "harness: {cases: [{name: n, env: {A: null}}]}\n", "harness.cases[0].env.A must be a string.", "skill"},
      {ok + "harness: {cases: [{name: n, caller: {approvals: {gate: 'true'}}}]}\n",
       "harness.cases[0].caller.approvals.gate must be a boolean.", "skill"},
      {ok + "harness: {cases: [{name: n}]}\n", "harness.cases[0].expect is required.", "skill"},
      {ok + "harness: {cases: [{name: n, expect: {status: success}}]}\n",
       "harness.cases[0].expect.status must be sealed, failure, needs_agent, policy_denied, escalated.", "skill"},
      {ok + "harness: {cases: [{name: n, expect: {}}, {name: m, expect: {}}, {name: o, expect: {receipt: {status: "
            "Sealed}}}]}\n",
       "harness.cases[2].expect.receipt.status must be sealed, failure.", "skill"},
      {ok + "harness: {cases: [{name: n, expect: {receipt: {kind: rx}}}]}\n",
       "harness.cases[0].expect.receipt.kind must be receipt.", "skill"},
      {ok + "harness: {cases: [{name: n, runner: nope, expect: {}}, {name: m, expect: {steps: 5}}]}\n",
       "harness.cases[1].expect.steps must be an array of strings.", "skill"},
      {ok + "harness: {cases: [{name: n, runner: nope, expect: {}}]}\n",
       "harness.cases runner nope is not declared in runners.", "runner_manifest"},
      {ok + "skill: 5\n", "skill must be a string.", "runner_manifest"},
      {ok + "catalog: 5\n", "catalog must be an object.", "runner_manifest"},
      {ok + "catalog: {kind: ''}\n", "catalog.kind is required.", "catalog.kind"},
      {ok + "catalog: {kind: Skill}\n", "catalog.kind must be skill or graph.", "skill"},
      {ok + "catalog: {kind: skill}\n", "catalog.audience is required.", "catalog.audience"},
      {ok + "catalog: {kind: skill, audience: all}\n", "catalog.audience must be public, builder, or operator.",
       "skill"},
      {ok + "catalog: {kind: skill, audience: public, visibility: secret}\n",
       "catalog.visibility must be public or internal.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: boss}\n",
       "catalog.role must be canonical, branded, context, graph-stage, runtime-path, or harness-fixture.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: harness-fixture}\n",
       "catalog.role cannot be harness-fixture when visibility is public.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: harness-fixture, visibility: internal, part_of: []}\n",
       "catalog.part_of is required when catalog.role is harness-fixture.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: branded}\n",
       "catalog.canonical_skill is required when catalog.role is branded.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: branded, canonicalSkill: c, provider: p}\n",
       "catalog.canonical_skill is required when catalog.role is branded.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: branded, canonical_skill: c}\n",
       "catalog.provider is required when catalog.role is branded.", "skill"},
      {ok + "catalog: {kind: skill, audience: public, role: canonical, part_of: [1]}\n",
       "catalog.part_of must be an array of strings.", "skill"},
  };
  // The input is streamed into each check because rows have no names; it is what identifies the
  // failing one.
  for (const ManifestErrorCase& c : cases) {
    auto manifest = validate_manifest(c.yaml);
    // Fatal on purpose: reading error() from a result that holds a value is undefined. The two
    // comparisons below are non-fatal, so a wrong message does not hide later rows.
    ASSERT_FALSE(manifest.has_value()) << c.yaml;
    EXPECT_EQ(manifest.error().message(), c.message) << c.yaml;
    EXPECT_EQ(manifest.error().field, c.field) << c.yaml;
  }
}

// The manifest mixes members in places that are read with the same members in places that are not.
// The misplaced ones hold values that would be refused if read, so success alone shows they are
// ignored.
TEST(RunnerManifest, BuildsRunnersFromFlatOrNestedSourcesWithFallbacks) {
  auto manifest = validate_manifest(
      "skill: demo\nrunners:\n"
      "  flat:\n    type: cli-tool\n    command: run\n    default: true\n    allowed_tools: [bad]\n"
      "    post_run: {reflect: x}\n    risk: text\n"
      "    zelk: {mutating: false, retry: {max_attempts: 4}, post_run: {reflect: always}}\n"
      "  nested: {source: {type: agent}, retry: {}, zelk: {retry: {max_attempts: 4}}, risk: {mutating: true}}\n"
      "harness: {cases: [{name: n, runner: flat, approvals: {x: 1}, expect: {}}]}\n"
      "catalog: {kind: skill, audience: public, role: branded, canonical_skill: '', provider: p}\n");
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  const RunnerDefinition& flat = manifest->runners.at("flat");
  EXPECT_EQ(flat.source.type, SourceKind::kCliTool);
  EXPECT_EQ(flat.source.command, "run");
  EXPECT_TRUE(flat.is_default);
  // `risk: text` is not an object and so offers no `mutating`; the value comes from the `zelk`
  // block.
  EXPECT_EQ(flat.mutating, false);
  // The runner has no `retry` of its own, so the 4 comes from its `zelk` block.
  EXPECT_EQ(flat.retry->max_attempts, 4u);
  // The list sits directly on the runner, while the one that counts is under `zelk`. "bad" has no
  // namespace and would otherwise have failed validation.
  EXPECT_FALSE(flat.allowed_tools.has_value());
  // The runner's own `post_run` with `reflect: x` is passed over in favour of `zelk.post_run`.
  EXPECT_EQ(flat.post_run_reflect, PostRunReflect::kAlways);
  const RunnerDefinition& nested = manifest->runners.at("nested");
  // An empty `retry: {}` still counts as given, so it hides the 4 under `zelk` and max_attempts
  // takes its default of 1. The blocks are not merged.
  EXPECT_EQ(nested.retry->max_attempts, 1u);
  EXPECT_EQ(nested.mutating, true);
  EXPECT_FALSE(nested.is_default);
  EXPECT_EQ(nested.post_run_reflect, PostRunReflect::kNever);
  ASSERT_TRUE(manifest->harness_cases.has_value());
  // `approvals` was written on the case itself, not under `caller`, so it has no effect.
  EXPECT_TRUE((*manifest->harness_cases)[0].approvals.empty());
  // No visibility was written, so the default applies. The same catalog also shows that an empty
  // `canonical_skill` satisfies the branded role, which asks for presence.
  EXPECT_EQ(manifest->catalog->visibility, CatalogVisibility::kPublic);
  EXPECT_EQ(manifest->skill, "demo");

  // Empty runners, an empty case list and an unknown top-level member are all accepted. The case
  // list stays present but empty, which differs from a manifest without `harness`.
  auto no_cases = validate_manifest("runners: {}\nharness: {cases: []}\nunknown: 1\n");
  ASSERT_TRUE(no_cases.has_value());
  EXPECT_TRUE(no_cases->harness_cases->empty());
}

// A sequence, an empty text and a lone comment all fail with the same message, since none of them
// yields an object.
TEST(RunnerManifest, LoadingRefusesNonObjectsUnderItsLabel) {
  for (const char* text : {"- a\n", "", "# nothing\n"}) {
    auto doc = load_runner_manifest_yaml(text);
    ASSERT_FALSE(doc.has_value());
    EXPECT_EQ(doc.error().message(), "runner_manifest: Runner manifest YAML must parse to an object.");
  }
  // The mapping key is the number 1, not a string, so the text is refused at the load step before
  // any field is looked at.
  auto bad_key = load_runner_manifest_yaml("retry: {1: x}\n");
  ASSERT_FALSE(bad_key.has_value());
  EXPECT_EQ(bad_key.error().message(),
            "runner_manifest: YAML parse failed: data did not match any variant of untagged enum JsonValue");
}

// The JSON counterpart of validate_manifest, with the same non-fatal expectation and early return.
FieldResult<ToolManifestDefinition> validate_tool(const std::string& json) {
  auto text = parse_tool_manifest_json(json);
  EXPECT_TRUE(text.has_value()) << json;
  if (!text) return std::unexpected(FieldError::invalid("test", "unreadable"));
  return validate_tool_manifest(*text);
}

TEST(ToolManifest, ReadsOneJsonObject) {
  auto array = parse_tool_manifest_json("[]");
  ASSERT_FALSE(array.has_value());
  EXPECT_EQ(array.error().message(), "tool_manifest: Tool manifest JSON must parse to an object.");
  // The first object is complete, so the fault is what follows it: the second brace is the fourth
  // character, hence column 4.
  auto twice = parse_tool_manifest_json("{} {}");
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().kind, ParserError::Kind::kInvalidJson);
  EXPECT_EQ(twice.error().message(),
            "tool_manifest: JSON parse failed: Tool manifest JSON is invalid: trailing characters at line 1 column 4");
}

// The rows show `zelk` checked before `source` and `source` before `name`. With `retry: null` the
// `zelk` block supplies the value, yet the message still names `retry.max_attempts`. Artifact
// faults carry the field "skill" because that reader has a fixed label.
TEST(ToolManifest, ReportsTheFirstFaultInMemberOrder) {
  // A valid source member to splice into rows whose fault lies further on.
  const std::string src = R"("source": {"type": "cli-tool", "command": "x"})";
  const ManifestErrorCase cases[] = {
      {R"({"zelk": 1, "source": 5})", "zelk must be an object.", "tool_manifest"},
      {R"({"name": 5})", "source is required.", "tool_manifest"},
      {R"({"source": []})", "source must be an object.", "tool_manifest"},
      {R"({"source": {"type": "cli-tool"}})", "source.command is required.", "source.command"},
      {R"({"source": {"type": "graph", "graph": {}}, "name": 1})", "name is required.", "name"},
      {R"({"source": {"type": "agent"}})",
       "source.type must be one of cli-tool, mcp, a2a, catalog, or http for tool manifests.", "tool_manifest"},
      {"{" + src + "}", "name is required.", "name"},
      {"{" + src + R"(, "name": ""})", "name is required.", "name"},
      {"{" + src + R"(, "name": 5})", "name must be a string.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "inputs": {"q": null}})", "inputs.q is required.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "inputs": {"q": {"required": 1}}})", "inputs.q.required must be a boolean.",
       "tool_manifest"},
      {"{" + src + R"(, "name": "t", "scopes": "a"})", "scopes must be an array of strings.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "retry": null, "zelk": {"retry": {"max_attempts": 0}}})",
       "retry.max_attempts must be a positive integer.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "retry": 3})", "retry must be an object.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "idempotency": "  "})", "idempotency must not be empty.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "idempotency": 5})", "idempotency must be an object.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "mutating": "no"})", "mutating must be a boolean.", "tool_manifest"},
      {"{" + src + R"(, "name": "t", "zelk": {"artifacts": {"wrap_as": 1}}})", "zelk.artifacts.wrap_as must be a string.",
       "skill"},
  };
  for (const ManifestErrorCase& c : cases) {
    auto tool = validate_tool(c.yaml);
    ASSERT_FALSE(tool.has_value()) << c.yaml;
    EXPECT_EQ(tool.error().message(), c.message) << c.yaml;
    EXPECT_EQ(tool.error().field, c.field) << c.yaml;
  }
}

TEST(ToolManifest, ResolvesDefaultsAndFallbacks) {
  auto tool = validate_tool(
      R"({"name": "  ", "source": {"type": "http", "url": "u"}, "risk": {"mutating": true},
          "zelk": {"mutating": false}, "idempotency": " k ", "inputs": {"q": {}, "d": {"default": null}},
          "retry": {}, "artifacts": {"emits": "x"}})");
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  // A blank name passes and is kept as written; the rows above refuse an empty one.
  EXPECT_EQ(tool->name, "  ");
  // `risk.mutating` wins over `zelk.mutating`, so true is expected despite the false under `zelk`.
  EXPECT_EQ(tool->mutating, true);
  // The key is tested for blankness but not trimmed, so its spaces survive.
  EXPECT_EQ(tool->idempotency->key, " k ");
  EXPECT_EQ(tool->retry->max_attempts, 1u);
  EXPECT_TRUE(tool->scopes.empty());
  // `artifacts` at the top level is not read; it belongs under `zelk`.
  EXPECT_FALSE(tool->artifacts.has_value());
  EXPECT_EQ(tool->inputs.at("q").type, "string");
  EXPECT_FALSE(tool->inputs.at("q").required);
  // An explicit `default: null` counts as a default, which differs from having no `default`
  // member.
  ASSERT_TRUE(tool->inputs.at("d").default_value.has_value());

  auto by_zelk = validate_tool(R"({"name": "t", "source": {"type": "mcp", "server": {"command": "s"}, "tool": "x"},
                                   "risk": "plain", "zelk": {"mutating": false}, "idempotency": {}})");
  ASSERT_TRUE(by_zelk.has_value()) << by_zelk.error().message();
  // A string `risk` carries no `mutating`, so the lookup moves on to `zelk`.
  EXPECT_EQ(by_zelk->mutating, false);
  // An empty idempotency object still yields a block, just one without a key.
  ASSERT_TRUE(by_zelk->idempotency.has_value());
  EXPECT_FALSE(by_zelk->idempotency->key.has_value());
}

}  // namespace
}  // namespace zelk::parser
