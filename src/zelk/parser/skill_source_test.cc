/*
 * Checks source, sandbox and act validation by feeding short YAML blocks through the real loader
 * and comparing either the resulting fields or the exact error. Refusals are mostly tables of
 * SourceErrorCase run by expect_source_errors, which goes through validate_source and so covers
 * the whole path from block to error. Sandbox normalisation and act reading are also called
 * directly, because there the difference between a null pointer and a JSON null matters. Several
 * cases hold two faults on purpose, to pin which one is reported first.
 */
#include "zelk/parser/skill_source.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. Bad YAML therefore
// marks the test as failed and goes on with an empty object, which avoids reading a value that is
// not there.
JsonObject object_of(const std::string& yaml) {
  auto value = yaml_to_json_value(yaml);
  EXPECT_TRUE(value.has_value() && value->is_object()) << yaml;
  return value && value->is_object() ? value->as_object() : JsonObject{};
}

// An empty `zelk` text passes a null pointer and not an empty block, so most tests run without any
// zelk block. The local object outlives the call that points to it.
FieldResult<SkillSource> validate_source(const std::string& source, const std::string& zelk = "") {
  JsonObject zelk_block = zelk.empty() ? JsonObject{} : object_of(zelk);
  return validate_skill_source(object_of(source), zelk.empty() ? nullptr : &zelk_block);
}

struct SourceErrorCase {
  std::string source;
  std::string message;
  bool missing = false;  // a MissingField rather than an InvalidField "skill"
  std::string zelk = "";
};

// Checks the message, the error kind and, for an InvalidField, its label. An ASSERT failure
// returns from this helper, so the remaining cases of that table are not run; the streamed source
// text tells which case failed.
void expect_source_errors(const std::vector<SourceErrorCase>& cases) {
  for (const SourceErrorCase& c : cases) {
    auto source = validate_source(c.source, c.zelk);
    ASSERT_FALSE(source.has_value()) << c.source;
    EXPECT_EQ(source.error().message(), c.message) << c.source;
    EXPECT_EQ(source.error().kind, c.missing ? FieldError::Kind::kMissingField : FieldError::Kind::kInvalidField)
        << c.source;
    // For a MissingField only the message and the kind are compared.
    if (!c.missing) {
      EXPECT_EQ(source.error().field, "skill") << c.source;
    }
  }
}

// The cases follow the order in which validate_skill_source reads the members. Those with two
// faults fix that order: type "shell" with args 5 must complain about args, since the kind is
// looked up later. The agent-task case with args null shows that the mere presence of the key is
// refused. A missing server or graph block is an InvalidField, unlike a missing text, hence no
// `true` in those rows.
TEST(SkillSource, ReportsTheFirstFaultInMemberOrder) {
  expect_source_errors({
      {"{args: []}", "source.type is required.", true},
      {"{type: ''}", "source.type is required.", true},
      {"{type: shell, args: 5}", "source.args must be an array of strings."},
      {"{type: shell}", "source.type shell is not a supported source type."},
      {"{type: CLI-TOOL}", "source.type CLI-TOOL is not a supported source type."},
      {"{type: cli-tool, input_mode: STDIN}", "source.input_mode must be args, stdin, or none."},
      {"{type: cli-tool, input_mode: ''}", "source.input_mode must be args, stdin, or none."},
      {"{type: cli-tool, timeout_seconds: 30.5}", "source.timeout_seconds must be a positive integer."},
      {"{type: cli-tool, timeout_seconds: -1}", "source.timeout_seconds must be a positive integer."},
      {"{type: cli-tool, timeout_seconds: '30'}", "source.timeout_seconds must be a finite number."},
      {"{type: cli-tool}", "source.command is required.", true},
      {"{type: cli-tool, command: ''}", "source.command is required.", true},
      {"{type: cli-tool, command: 5}", "source.command must be a string."},
      {"{type: agent-task, args: null, agent: a, task: t}",
       "agent-task sources must not declare source.command or source.args."},
      {"{type: harness-hook, args: [], hook: h}", "harness-hook sources must not declare source.command or source.args."},
      {"{type: agent-task, agent: a}", "source.task is required.", true},
      {"{type: mcp}", "source.server is required."},
      {"{type: mcp, server: 5}", "source.server must be an object."},
      {"{type: mcp, server: {args: []}}", "source.server.command is required.", true},
      {"{type: mcp, server: {command: srv}}", "source.tool is required.", true},
      {"{type: a2a, task: t}", "source.agent_card_url is required.", true},
      {"{type: a2a, agent_card_url: u}", "source.task is required.", true},
      {"{type: catalog}", "source.catalog_ref is required.", true},
      {"{type: harness-hook}", "source.hook is required.", true},
      {"{type: agent, catalog_ref: 5}", "source.catalog_ref must be a string."},
      {"{type: graph}", "source.graph is required."},
      {"{type: graph, graph: []}", "source.graph must be an object."},
      {"{type: http}", "source.url is required.", true},
      {"{type: http, url: u, method: TRACE}", "source.method TRACE is not supported; use GET, POST, PUT, PATCH, or DELETE."},
      {"{type: http, url: u, method: ''}", "source.method  is not supported; use GET, POST, PUT, PATCH, or DELETE."},
      {"{type: http, url: u, headers: null}", "source.headers must be an object of header name to value."},
      {"{type: http, url: u, headers: {accept: 1}}", "source.headers.accept must be a string."},
      {"{type: http, url: u, allow_private_network: 'yes'}", "source.allow_private_network must be a boolean."},
      {"{type: agent, act: text}",
       "source.act is malformed: invalid type: string \"text\", expected struct ActDeclaration"},
  });
}

// The graph has a name but no steps. The comparison covers the whole error, so it also pins the
// field "steps" where other refusals carry "skill".
TEST(SkillSource, GraphRefusalsNameGraphMembersWithoutASourcePrefix) {
  auto source = validate_source("{type: graph, graph: {name: g}}");
  ASSERT_FALSE(source.has_value());
  EXPECT_EQ(source.error(), FieldError::invalid("steps", "steps must be an array."));
}

TEST(SkillSource, ReadsOnlyTheBlocksOfItsKind) {
  // `server` and `url` have wrong types here, yet the block must pass because neither is read for
  // a cli-tool. 30.0 counts as the whole number 30, while 30.5 is refused in the table above.
  auto cli = validate_source("{type: cli-tool, command: run, server: 5, url: 7, timeout_seconds: 30.0, input_mode: stdin}");
  // The streamed message is evaluated only when the assertion fails, so error() is not called on a
  // good result.
  ASSERT_TRUE(cli.has_value()) << cli.error().message();
  EXPECT_FALSE(cli->server.has_value());
  EXPECT_FALSE(cli->http.has_value());
  EXPECT_EQ(cli->timeout_seconds, 30u);
  EXPECT_EQ(cli->input_mode, InputMode::kStdin);
  // An ignored member must still be found in the raw copy.
  EXPECT_EQ(cli->raw.at("server"), JsonValue(5));

  // A lower-case method passes the check and comes back unchanged, and an empty headers object
  // must stay distinct from absent headers.
  auto http = validate_source("{type: http, url: 'https://x', method: post, headers: {}}");
  ASSERT_TRUE(http.has_value()) << http.error().message();
  EXPECT_EQ(http->http->method, "post");
  ASSERT_TRUE(http->http->headers.has_value());
  EXPECT_TRUE(http->http->headers->empty());

  // These three kinds need no member besides the type. Comparing the name also proves the round
  // trip through parse_source_kind and source_kind_name.
  for (const char* kind : {"agent", "external-adapter", "thread-outbox-provider"}) {
    auto bare = validate_source(std::string("{type: ") + kind + "}");
    ASSERT_TRUE(bare.has_value()) << kind;
    EXPECT_EQ(source_kind_name(bare->type), kind);
  }
}

// Each row gives a block and the values expected after normalisation. The two network rows show
// that the profile supplies true only when `network` is absent. The last row misspells cwd_policy
// as cwdPolicy, which is ignored, so the default policy applies. A declared require_enforcement of
// false must come back as false and not as absent.
TEST(SandboxBlock, NormalisesDefaultsButKeepsEnforcementAsDeclared) {
  struct Case {
    std::string block;
    kernel::SandboxCwdPolicy cwd;
    bool network;
    std::optional<bool> enforcement;
  };
  const Case cases[] = {
      {"{profile: readonly}", kernel::SandboxCwdPolicy::kSkillDirectory, false, std::nullopt},
      {"{profile: network}", kernel::SandboxCwdPolicy::kSkillDirectory, true, std::nullopt},
      {"{profile: network, network: false}", kernel::SandboxCwdPolicy::kSkillDirectory, false, std::nullopt},
      {"{profile: workspace-write, network: true, cwd_policy: custom}", kernel::SandboxCwdPolicy::kCustom, true,
       std::nullopt},
      {"{profile: unrestricted-local-dev}", kernel::SandboxCwdPolicy::kSkillDirectory, false, std::nullopt},
      {"{profile: readonly, require_enforcement: false, cwd_policy: null}", kernel::SandboxCwdPolicy::kSkillDirectory,
       false, false},
      {"{profile: readonly, cwdPolicy: custom}", kernel::SandboxCwdPolicy::kSkillDirectory, false, std::nullopt},
  };
  for (const Case& c : cases) {
    JsonValue block(object_of(c.block));
    auto sandbox = validate_sandbox_block(&block);
    ASSERT_TRUE(sandbox.has_value()) << c.block << " -> " << sandbox.error().message();
    // The outer result says there was no error, the inner optional that a sandbox was present;
    // both must hold before the fields are read.
    ASSERT_TRUE(sandbox->has_value());
    EXPECT_EQ((*sandbox)->cwd_policy, c.cwd) << c.block;
    EXPECT_EQ((*sandbox)->network, c.network) << c.block;
    EXPECT_EQ((*sandbox)->require_enforcement, c.enforcement) << c.block;
    EXPECT_FALSE((*sandbox)->approved_escalation.has_value());
    EXPECT_FALSE((*sandbox)->env_allowlist.has_value());
    EXPECT_TRUE((*sandbox)->writable_paths.empty());
    // The raw copy must equal the input, including the ignored cwdPolicy member and without any of
    // the filled-in defaults.
    EXPECT_EQ(JsonValue((*sandbox)->raw), block);
  }
  // Complements the table, where the allowlist is absent: a declared empty list must stay present.
  // The writable paths keep their order and are not resolved.
  JsonValue empty_list(object_of("{profile: readonly, env_allowlist: [], writable_paths: [a, b]}"));
  auto listed = validate_sandbox_block(&empty_list);
  ASSERT_TRUE(listed.has_value());
  ASSERT_TRUE((*listed)->env_allowlist.has_value());
  EXPECT_TRUE((*listed)->env_allowlist->empty());
  EXPECT_EQ((*listed)->writable_paths, (std::vector<std::string>{"a", "b"}));
}

// Uses type agent because it requires nothing else, so any error comes from the sandbox. Two rows
// carry network 5 as a second fault, to show that the profile and the allowlist are checked
// earlier. The lower-case zelk_service_token shows that reserved names are caught in that spelling
// too. In the last row both sandboxes are null: the source's falls through, and the zelk block's
// is refused as an InvalidField.
TEST(SandboxBlock, RefusesBadMembersAndReservedNames) {
  expect_source_errors({
      {"{type: agent, sandbox: 5}", "sandbox must be an object."},
      {"{type: agent, sandbox: {}}", "sandbox.profile is required.", true},
      {"{type: agent, sandbox: {profile: ''}}", "sandbox.profile is required.", true},
      {"{type: agent, sandbox: {profile: 5}}", "sandbox.profile must be a string."},
      {"{type: agent, sandbox: {profile: Readonly, network: 5}}",
       "sandbox.profile must be readonly, workspace-write, network, or unrestricted-local-dev."},
      {"{type: agent, sandbox: {profile: readonly, cwd_policy: ''}}",
       "sandbox.cwd_policy must be skill-directory, workspace, or custom."},
      {"{type: agent, sandbox: {profile: readonly, cwd_policy: 5}}", "sandbox.cwd_policy must be a string."},
      {"{type: agent, sandbox: {profile: readonly, env_allowlist: [PATH, zelk_service_token], network: 5}}",
       "sandbox.env_allowlist cannot include reserved zelk environment variable zelk_service_token."},
      {"{type: agent, sandbox: {profile: readonly, env_allowlist: [ZELK_RECEIPT_SIGN_KID]}}",
       "sandbox.env_allowlist cannot include reserved zelk environment variable ZELK_RECEIPT_SIGN_KID."},
      {"{type: agent, sandbox: {profile: readonly, env_allowlist: [ZELK_HOSTED_CREDENTIAL_HANDLES_JSON]}}",
       "sandbox.env_allowlist cannot include reserved zelk environment variable ZELK_HOSTED_CREDENTIAL_HANDLES_JSON."},
      {"{type: agent, sandbox: {profile: readonly, network: 5}}", "sandbox.network must be a boolean."},
      {"{type: agent, sandbox: {profile: readonly, writable_paths: a}}", "sandbox.writable_paths must be an array of strings."},
      {"{type: agent, sandbox: {profile: readonly, require_enforcement: 1}}",
       "sandbox.require_enforcement must be a boolean."},
      {"{type: agent, sandbox: null}", "sandbox is required.", false, "{sandbox: null}"},
  });
  // Names that look like credentials are allowed when they are not reserved, and a ZELK_ prefix
  // alone does not make a name reserved.
  auto accepted = validate_source("{type: agent, sandbox: {profile: readonly, env_allowlist: [GITHUB_TOKEN, API_KEY, ZELK_HOME]}}");
  EXPECT_TRUE(accepted.has_value()) << accepted.error().message();
}

// Covers three outcomes: a null sandbox takes the zelk block's, a given one wins over it, and with
// neither present the field stays empty. In the second case readonly must replace the network
// profile entirely.
TEST(SandboxBlock, FallsBackToTheZelkBlock) {
  auto from_zelk = validate_source("{type: agent, sandbox: null}", "{sandbox: {profile: network}}");
  ASSERT_TRUE(from_zelk.has_value());
  EXPECT_EQ(from_zelk->sandbox->profile, kernel::SandboxProfile::kNetwork);
  auto own = validate_source("{type: agent, sandbox: {profile: readonly}}", "{sandbox: {profile: network}}");
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(own->sandbox->profile, kernel::SandboxProfile::kReadonly);
  auto none = validate_source("{type: agent}", "{other: 1}");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->sandbox.has_value());
}

// Covers both forms an act can take, an object with any subset of the members or an array with
// exactly 17 texts. Lengths 3 and 18 fail with different messages, and [1] shows that a wrong
// element type is reported before the short length. In the row with two bad members, `form` is
// reported although reason_step is written first. Unknown members such as formFrom are skipped
// whatever their type.
TEST(ActDeclaration, ReadsObjectsAndArraysOfSeventeenTexts) {
  struct Case {
    std::string act;
    std::string error;  // empty: accepted
  };
  std::string seventeen = "[a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q]";
  const Case cases[] = {
      {"null", "invalid type: unit value, expected struct ActDeclaration"},
      {"true", "invalid type: boolean `true`, expected struct ActDeclaration"},
      {"{purpose: 5}", "invalid type: integer `5`, expected a string"},
      {"{purpose: 2.0}", "invalid type: integer `2`, expected a string"},
      {"{purpose: 2.5}", "invalid type: floating point `2.5`, expected a string"},
      {"{purpose: true}", "invalid type: boolean `true`, expected a string"},
      {"{reason_step: [], form: 1}", "invalid type: integer `1`, expected a string"},
      {"[a, b, c]", "invalid length 3, expected struct ActDeclaration with 17 elements"},
      {"[a, b, c, d, e, f, g, h, i, j, k, l, m, n, o, p, q, r]", "invalid length 18, expected fewer elements in array"},
      {"[1]", "invalid type: integer `1`, expected a string"},
      {"{}", ""},
      {"{formFrom: 5, purpose: p}", ""},
      {seventeen, ""},
  };
  for (const Case& c : cases) {
    auto value = yaml_to_json_value(c.act);
    ASSERT_TRUE(value.has_value()) << c.act;
    auto act = read_act_declaration(&*value);
    if (c.error.empty()) {
      EXPECT_TRUE(act.has_value()) << c.act << " -> " << act.error().message();
      // Leaves early because error() must not be read on an accepted act.
      continue;
    }
    ASSERT_FALSE(act.has_value()) << c.act;
    // Compares the whole error, so the label "skill" and the "source.act is malformed: " prefix
    // are pinned for every refusal.
    EXPECT_EQ(act.error(), FieldError::invalid("skill", "source.act is malformed: " + c.error)) << c.act;
  }
  // Checks both ends of the array, so a change to the member order in the record spec that moves
  // the first or last entry shows up here.
  auto array = yaml_to_json_value(seventeen);
  auto act = read_act_declaration(&*array);
  EXPECT_EQ((*act)->form, "a");
  EXPECT_EQ((*act)->effect_step, "q");
  auto partial = yaml_to_json_value("{purpose: p, reason_step: r}");
  auto two = read_act_declaration(&*partial);
  EXPECT_EQ((*two)->purpose, "p");
  EXPECT_EQ((*two)->reason_step, "r");
  EXPECT_FALSE((*two)->form.has_value());
  // A null pointer is an accepted absence, in contrast to the "null" row of the table, which
  // passes a JSON null and is refused.
  EXPECT_FALSE(read_act_declaration(nullptr)->has_value());
}

}  // namespace
}  // namespace zelk::parser
