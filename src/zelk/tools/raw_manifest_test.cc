/*
 * Pins what the manifest reader accepts, the exact wording of its refusals, and the values it
 * leaves in the record. Two table tests wrap small JSON fragments into a manifest and compare the
 * message without its position, one for the document and its blocks and one for the source block.
 * A third test looks into the records for defaults, repeated keys, kept members and the array
 * form, and the last checks line and column. The texts are compared whole, so any change of
 * wording, or of the order of entries in a table, shows up here.
 */
#include "zelk/tools/raw_manifest.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::tools {
namespace {

// "ok", or the refusal's message without its position.
std::string outcome(std::string_view text) {
  // Only the success or the message is kept, so the tables say nothing about the values read; the
  // later tests look at those.
  auto read = parse_raw_tool_manifest(text);
  return read ? "ok" : read.error().message;
}

// A manifest around one source block.
std::string with_source(std::string_view source) {
  // The fragment is pasted in unchecked, so a case can pass broken JSON such as an unclosed
  // bracket.
  return R"({"source": )" + std::string(source) + "}";
}

// A manifest with a cli-tool source and the given further top-level members.
std::string with_members(std::string_view members) {
  // The comma is already written, so `members` must hold at least one member. They come after a
  // valid source, so a refusal stems from them and not from a missing source.
  return R"({"source": {"type": "cli-tool"}, )" + std::string(members) + "}";
}

// Runs through the top level, inputs, retry, idempotency, output, runtime and the document as a
// whole. Null is accepted for optional members, but `name`, `inputs` and `scopes` refuse it
// although they may be absent. A known member given twice is refused even when both values are
// null, while the skipped `artifacts` may repeat.
TEST(RawToolManifest, AcceptsAndRefusesEachBlockByItsRules) {
  // The document's own object is the first level.
  const std::string nested_127 = with_members(R"("risk": )" + std::string(126, '[') + std::string(126, ']'));
  // Here 127 brackets and the document's object make 128 levels, the first depth refused. The text
  // above has 126 brackets, so 127 levels, and still reads.
  const std::string nested_128 = with_members(R"("risk": )" + std::string(127, '[') + std::string(127, ']'));
  // The retry cases mark the edges of an unsigned 64-bit count. 18446744073709551615 is the
  // largest value that fits; one more is read as a floating point number and refused as such. 3.0
  // and 1e2 are refused too, although their values are whole, because the way a number is written
  // decides its kind. -1 is an integer out of range, hence "invalid value" where the others say
  // "invalid type".
  struct Case {
    // The output cases show which refusal wins when an unknown member comes first: broken syntax,
    // a wrong type and a duplicate of a known member are all reported ahead of it. The blocks with
    // the usual rule name the expected members in the refusal, while output and its bindings name
    // only the unknown one.
    std::string text;
    // Either "ok" or the full message. For an array that is too short, the length in the message
    // is the index of the first place that cannot be left out, so `["node"]` and `["node", ["a"]]`
    // both give 2.
    std::string want;
  } cases[] = {
      {with_source(R"({"type": "cli-tool"})"), "ok"},
      {R"({"name": "x", "inputs": {}})", "missing field `source`"},
      {with_members(R"("name": null)"), "invalid type: null, expected a string"},
      {with_members(R"("inputs": null)"), "invalid type: null, expected a map"},
      {with_members(R"("scopes": null)"), "invalid type: null, expected a sequence"},
      {with_members(R"("scopes": ["a", 1])"), "invalid type: integer `1`, expected a string"},
      {with_members(R"("version": null, "description": null, "output": null, "runtime": null, "retry": null,
                        "idempotency": null, "mutating": null, "zelk": null, "risk": null)"),
       "ok"},
      {with_members(R"("mutating": "yes")"), "invalid type: string \"yes\", expected a boolean"},
      {with_members(R"("name": "a", "name": "a")"), "duplicate field `name`"},
      {with_members(R"("version": null, "version": null)"), "duplicate field `version`"},
      {with_members(R"("artifacts": 1, "artifacts": [2], "schema": "zelk.tool.manifest.v1")"), "ok"},
      {with_members(R"("zelk": {"artifacts": {}, "other": null})"), "ok"},
      {with_members(R"("zelk": [])"), "invalid type: sequence, expected a map"},
      // inputs
      {with_members(R"("inputs": {"p": {"type": "string"}})"), "missing field `required`"},
      {with_members(R"("inputs": {"p": {}})"), "missing field `type`"},
      {with_members(R"("inputs": {"p": {"type": "string", "required": false}})"), "ok"},
      {with_members(R"("inputs": {"p": {"type": "string", "required": "no"}})"),
       "invalid type: string \"no\", expected a boolean"},
      {with_members(R"("inputs": {"p": {"type": "string", "required": true, "extra": 1}})"),
       "unknown field `extra`, expected one of `type`, `required`, `description`, `default`, `artifact`"},
      {with_members(R"("inputs": {"p": ["string", true, null, null, null]})"), "ok"},
      {with_members(R"("inputs": {"p": ["string", true]})"),
       "invalid length 2, expected struct ToolInput with 5 elements"},
      {with_members(R"("inputs": {"p": null})"), "invalid type: null, expected struct ToolInput"},
      {with_members(R"("inputs": {"p": "string"})"), "invalid type: string \"string\", expected struct ToolInput"},
      {with_members(R"("inputs": {"p": {"type": "a", "required": true, "artifact": 1}})"),
       "invalid type: integer `1`, expected a boolean"},
      // retry and idempotency
      {with_members(R"("retry": {})"), "missing field `max_attempts`"},
      {with_members(R"("retry": {"max_attempts": 0})"), "ok"},
      {with_members(R"("retry": {"max_attempts": 18446744073709551615})"), "ok"},
      {with_members(R"("retry": {"max_attempts": 18446744073709551616})"),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {with_members(R"("retry": {"max_attempts": 3.0})"), "invalid type: floating point `3.0`, expected u64"},
      {with_members(R"("retry": {"max_attempts": 1e2})"), "invalid type: floating point `100.0`, expected u64"},
      {with_members(R"("retry": {"max_attempts": -1})"), "invalid value: integer `-1`, expected u64"},
      {with_members(R"("retry": {"maxAttempts": 3})"), "unknown field `maxAttempts`, expected `max_attempts`"},
      {with_members(R"("retry": [5])"), "ok"},
      {with_members(R"("idempotency": {})"), "ok"},
      {with_members(R"("idempotency": {"key": null})"), "ok"},
      {with_members(R"("idempotency": {"key": "k", "scope": "x"})"), "unknown field `scope`, expected `key`"},
      // output
      {with_members(R"("output": {})"), "ok"},
      {with_members(R"("output": {"packet": "p", "extra": 1})"), "unknown field `extra`"},
      {with_members(R"("output": {"zz": 1, "aa": 2, "packet": 3})"), "invalid type: integer `3`, expected a string"},
      {with_members(R"("output": {"zz": 1, "aa": 2})"), "unknown field `zz`"},
      {with_members(R"("output": {"zz": [}, "packet": "p"})"), "expected value"},
      {with_members(R"("output": {"zz": 1, "wrap_as": "a", "wrap_as": "b"})"), "duplicate field `wrap_as`"},
      {with_members(R"("output": ["p"])"), "invalid type: sequence, expected struct ToolOutput"},
      {with_members(R"("output": {"named_emits": {"a": 1}})"), "invalid type: integer `1`, expected a string"},
      {with_members(R"("output": {"named_emits": null})"), "invalid type: null, expected a map"},
      {with_members(R"("output": {"outputs": {"o": {}}})"), "ok"},
      {with_members(R"("output": {"outputs": {"o": null}})"), "invalid type: null, expected struct ToolOutputBinding"},
      {with_members(R"("output": {"outputs": {"o": "p"}})"),
       "invalid type: string \"p\", expected struct ToolOutputBinding"},
      {with_members(R"("output": {"outputs": {"o": ["p", "w"]}})"),
       "invalid type: sequence, expected struct ToolOutputBinding"},
      {with_members(R"("output": {"outputs": {"o": {"packet": "p", "kind": 1}}})"), "unknown field `kind`"},
      // runtime
      {with_members(R"("runtime": {"command": "node"})"), "ok"},
      {with_members(R"("runtime": {"args": []})"), "missing field `command`"},
      {with_members(R"("runtime": ["node", ["a"], null])"), "ok"},
      {with_members(R"("runtime": ["node", ["a"], null, {"A": "b"}])"), "ok"},
      {with_members(R"("runtime": ["node", ["a"]])"),
       "invalid length 2, expected struct RuntimeCommand with 4 elements"},
      {with_members(R"("runtime": ["node"])"), "invalid length 2, expected struct RuntimeCommand with 4 elements"},
      {with_members(R"("runtime": {"command": "node", "env": null})"), "invalid type: null, expected a map"},
      {with_members(R"("runtime": {"command": "node", "env": {"A": 1}})"),
       "invalid type: integer `1`, expected a string"},
      {with_members(R"("runtime": {"command": "node", "shell": true})"),
       "unknown field `shell`, expected one of `command`, `args`, `cwd`, `env`"},
      // the document
      {R"(["n", null, null, {"type": "http"}, {}, null, [], null, null, null, null, null, null])", "ok"},
      {R"(["n", null, null, {"type": "http"}, {}, null, [], null, null, null, null, null])",
       "invalid length 12, expected struct RawToolManifest with 13 elements"},
      {with_source(R"({"type": "cli-tool"})") + " {}", "trailing characters"},
      {R"({"source": {"type": "cli-tool"}, "risk": [1.5e999]})", "number out of range"},
      {nested_127, "ok"},
      {nested_128, "recursion limit exceeded"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the printed text tells which case it was.
  for (const auto& c : cases) EXPECT_EQ(outcome(c.text), c.want) << c.text;
}

// Type names match exactly, so neither `CLI-TOOL` nor `cli_tool` is taken for `cli-tool`, but the
// object form `{"http": null}` is accepted as a type. The order of members does not matter:
// `command` may come before `type`.
TEST(RawToolManifest, SourceBlockTakesTheDefinitionParsersMembersAndKeepsTheRest) {
  // Declared members are checked whatever the source type is, so `url` must be a string and may
  // not repeat. The a2a case shows the other side: `task`, `outputs`, `timeoutSeconds` and a
  // nested `http` are undeclared, so their values may be of any kind.
  struct Case {
    // An undeclared member must still be valid JSON, since its value is parsed in order to be
    // kept; `"extra": [}` is refused for its syntax.
    std::string source;
    // The sandbox and server blocks inside a source do not inherit its tolerance: `cwdPolicy` in a
    // sandbox and `env` in a server are refused.
    std::string want;
  } cases[] = {
      {R"({"type": "cli-tool"})", "ok"},
      {R"({"command": "x", "type": "mcp"})", "ok"},
      {R"({"type": {"http": null}})", "ok"},
      {R"({"type": "CLI-TOOL"})",
       "unknown variant `CLI-TOOL`, expected one of `cli-tool`, `mcp`, `a2a`, `catalog`, `http`"},
      {R"({"type": "cli_tool"})",
       "unknown variant `cli_tool`, expected one of `cli-tool`, `mcp`, `a2a`, `catalog`, `http`"},
      {R"({"type": "graph"})", "unknown variant `graph`, expected one of `cli-tool`, `mcp`, `a2a`, `catalog`, `http`"},
      {R"({"type": null})", "expected value"},
      {R"({"command": "x"})", "missing field `type`"},
      {R"({"type": "cli-tool", "args": null})", "invalid type: null, expected a sequence"},
      {R"({"type": "cli-tool", "cwd": null, "input_mode": null, "sandbox": null, "arguments": null})", "ok"},
      {R"({"type": "cli-tool", "input_mode": "file"})",
       "unknown variant `file`, expected one of `args`, `stdin`, `none`"},
      {R"({"type": "cli-tool", "timeout_seconds": 0})", "ok"},
      {R"({"type": "cli-tool", "timeout_seconds": 30.0})", "invalid type: floating point `30.0`, expected u64"},
      {R"({"type": "cli-tool", "timeout_seconds": 3e1})", "invalid type: floating point `30.0`, expected u64"},
      {R"({"type": "cli-tool", "timeout_seconds": -1})", "invalid value: integer `-1`, expected u64"},
      {R"({"type": "cli-tool", "sandbox": {"network": true}})", "missing field `profile`"},
      {R"({"type": "cli-tool", "sandbox": {"profile": "readonly"}})", "ok"},
      {R"({"type": "cli-tool", "sandbox": {"profile": "readonly", "cwdPolicy": "custom"}})",
       "unknown field `cwdPolicy`, expected one of `profile`, `cwd_policy`, `env_allowlist`, `network`, "
       "`writable_paths`, `require_enforcement`"},
      {R"({"type": "cli-tool", "sandbox": {"profile": "open"}})",
       "unknown variant `open`, expected one of `readonly`, `workspace-write`, `network`, `unrestricted-local-dev`"},
      {R"({"type": "mcp", "server": {"args": []}})", "missing field `command`"},
      {R"({"type": "mcp", "server": {"command": "x", "env": {}}})",
       "unknown field `env`, expected one of `command`, `args`, `cwd`"},
      {R"({"type": "cli-tool", "tool": "a", "tool": "a"})", "duplicate field `tool`"},
      {R"({"type": "http", "url": "u", "url": "u"})", "duplicate field `url`"},
      {R"({"type": "http", "url": 5})", "invalid type: integer `5`, expected a string"},
      {R"({"type": "http", "url": "u", "method": ["GET"]})", "invalid type: sequence, expected a string"},
      {R"({"type": "http", "url": "u", "headers": {"a": 1}})", "invalid type: integer `1`, expected a string"},
      {R"({"type": "http", "url": "u", "allow_private_network": "yes"})",
       "invalid type: string \"yes\", expected a boolean"},
      {R"({"type": "a2a", "task": 1, "outputs": {"x": [1]}, "timeoutSeconds": "x", "http": {"url": 3}})", "ok"},
      {R"({"type": "cli-tool", "extra": [})", "expected value"},
      {R"(["cli-tool", null, [], null, null, null, null, null, null, null, null, null, null])",
       "invalid length 13, expected struct ToolSource with 17 elements"},
  };
  // The printed fragment is the source block alone, without the manifest put around it.
  for (const auto& c : cases) EXPECT_EQ(outcome(with_source(c.source)), c.want) << c.source;
}

// Looks at the record itself: first a bare manifest, then inputs, then an http source, and last
// the same source written by position and by name.
TEST(RawToolManifest, AbsentMembersTakeTheirValuesAndArrayFormsReadAsObjects) {
  // This is the smallest manifest that reads, because `source` and its `type` are the only members
  // required on this path.
  auto bare = parse_raw_tool_manifest(R"({"source": {"type": "cli-tool"}})");
  // ASSERT and not EXPECT, since the lines below dereference the result and must not run after a
  // refusal.
  ASSERT_TRUE(bare) << bare.error().to_string();
  EXPECT_EQ(bare->name, "");
  EXPECT_TRUE(bare->inputs.empty());
  EXPECT_TRUE(bare->scopes.empty());
  // Each operand is an optional tested for presence, so a `mutating` that was set to false would
  // also fail here.
  EXPECT_FALSE(bare->version || bare->description || bare->output || bare->risk || bare->runtime || bare->retry ||
               bare->idempotency || bare->mutating || bare->zelk);
  EXPECT_FALSE(bare->source.command || bare->source.sandbox || bare->source.headers || bare->source.url);
  EXPECT_TRUE(bare->source.args.empty());
  EXPECT_TRUE(bare->source.extra.empty());

  // The name `a` is declared twice. Keys of the inputs map are data and not declared members, so
  // the repeat is no duplicate field error.
  auto inputs = parse_raw_tool_manifest(with_members(
      R"("inputs": {"a": {"type": "t", "required": true, "default": null}, "b": ["t", true, null, 0, null],
                    "c": {"type": "t", "required": false, "default": []}, "a": {"type": "u", "required": false}})"));
  ASSERT_TRUE(inputs) << inputs.error().to_string();
  EXPECT_EQ(inputs->inputs.at("a").type, "u");  // the later declaration of a name wins
  // A null default leaves the optional unset, just like an absent one, so a later reader cannot
  // tell the two apart.
  EXPECT_FALSE(inputs->inputs.at("a").default_value);
  // The fourth place of the array form is the default. 0 is a real value and stays set, as does
  // the empty array of `c` below.
  EXPECT_EQ(inputs->inputs.at("b").default_value, JsonPayload(0));
  EXPECT_TRUE(inputs->inputs.at("b").required);
  EXPECT_EQ(inputs->inputs.at("c").default_value, JsonPayload(base::JsonArray{}));

  // `headers` repeats the key `A`, and the nested `http` block holds a `url` of its own next to
  // the one at the top of the source.
  auto source = parse_raw_tool_manifest(with_source(
      R"({"type": "http", "url": "https://x", "headers": {"A": "1", "A": "2"}, "arguments": {},
          "task": "t", "http": {"url": "nested"}, "timeoutSeconds": 5})"));
  ASSERT_TRUE(source) << source.error().to_string();
  EXPECT_EQ(source->source.type, ToolSourceType::kHttp);
  // The nested url does not replace this one; it stays inside the kept `http` payload.
  EXPECT_EQ(source->source.url, "https://x");
  // In a text map the last value of a repeated key wins, so "1" is dropped without a refusal.
  EXPECT_EQ(source->source.headers, (TextMap{{"A", "2"}}));
  // An optional equals a plain value only when it is set, so this proves that `{}` was kept as an
  // empty map and not read as absent.
  EXPECT_EQ(source->source.arguments, PayloadMap{});
  // The whole map is compared, which also proves that no declared member such as `url` was copied
  // into `extra`.
  EXPECT_EQ(source->source.extra, (PayloadMap{{"http", PayloadMap{{"url", "nested"}}},
                                               {"task", "t"},
                                               {"timeoutSeconds", 5}}));

  // All 17 places are filled in table order, with null for the unset catalog_ref, agent_card_url
  // and agent_identity. The nested sandbox and server are arrays as well, with six and three
  // places.
  auto by_position = parse_raw_tool_manifest(with_source(
      R"(["mcp", "c", ["a"], "d", "stdin", 7, ["network", null, [], true, [], null], ["srv", [], null], null, "t",
          {"n": 1.5}, null, null, "u", "POST", {}, false])"));
  // Leaves out the members that are null or an empty list in the array above, since by name
  // absence gives the same value.
  auto by_name = parse_raw_tool_manifest(with_source(
      R"({"type": "mcp", "command": "c", "args": ["a"], "cwd": "d", "input_mode": "stdin", "timeout_seconds": 7,
          "sandbox": {"profile": "network", "network": true}, "server": {"command": "srv"}, "tool": "t",
          "arguments": {"n": 1.5}, "url": "u", "method": "POST", "headers": {}, "allow_private_network": false})"));
  ASSERT_TRUE(by_position) << by_position.error().to_string();
  ASSERT_TRUE(by_name) << by_name.error().to_string();
  // The references point into the two results, which live to the end of the test.
  const ToolSource& a = by_position->source;
  const ToolSource& b = by_name->source;
  EXPECT_EQ(a.type, b.type);
  EXPECT_EQ(a.command, b.command);
  EXPECT_EQ(a.args, b.args);
  EXPECT_EQ(a.input_mode, b.input_mode);
  EXPECT_EQ(a.timeout_seconds, b.timeout_seconds);
  // ToolSandbox and ToolMcpServer declare no equality, so single members are compared. The arrow
  // needs both optionals set, which the two texts ensure.
  EXPECT_EQ(a.sandbox->profile, b.sandbox->profile);
  EXPECT_EQ(a.sandbox->network, b.sandbox->network);
  EXPECT_EQ(a.server->command, b.server->command);
  EXPECT_EQ(a.arguments, b.arguments);
  EXPECT_EQ(a.headers, b.headers);
  // Both sides hold false. Comparing the optionals also tells false from unset, so a place lost at
  // the end of the array would show here.
  EXPECT_EQ(a.allow_private_network, b.allow_private_network);
}

// Lines and columns count from one. In the first text the number 1 is the 42nd character of the
// second line, and the position points at the value, not at its member name.
TEST(RawToolManifest, RefusalsCarryTheirPosition) {
  EXPECT_EQ(parse_raw_tool_manifest("{\n  \"source\": {\"type\": \"cli-tool\", \"tool\": 1}\n}").error().to_string(),
            "invalid type: integer `1`, expected a string at line 2 column 42");
  // The object ends in column 16 and a space follows, so the stray 1 stands in column 18. White
  // space after the value is passed over before the refusal.
  EXPECT_EQ(read_runtime_command(R"({"command": "a"} 1)").error().to_string(), "trailing characters at line 1 column 18");
}

}  // namespace
}  // namespace zelk::tools
