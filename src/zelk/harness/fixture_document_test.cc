/*
 * These tests pin the exact results and error texts of the two YAML readers, mostly as tables of
 * input beside expected output. The scalar table goes through a small fixture whose single input
 * carries the value under test, so it checks number forms and tags together with the member path
 * and position. The fixture tests feed whole documents to the strict reader, first for refusals,
 * then for the values it stores. The last test calls the free-form reader directly, where the root
 * may be something other than a mapping.
 */
#include "zelk/harness/fixture_document.h"

#include <gtest/gtest.h>

#include "support/json_support.h"
#include "zelk/base/json_writer.h"

namespace zelk::harness {
namespace {

using base::JsonValue;

using zelk::testing::compact_json;

// How one `inputs` value reads: its compact JSON with the number form
// ("i" signed, "u" unsigned, "f" float), or the error.
std::string read_input(const std::string& yaml_value) {
  auto fixture = parse_harness_fixture_yaml("name: n\nkind: skill\ninputs:\n  v: " + yaml_value + "\n");
  if (!fixture) return "error: " + fixture.error();
  const JsonValue& v = fixture->inputs.at("v");
  std::string form;
  // The form is needed because the JSON text alone can hide it: 1.0 prints as 1, so only the "f:"
  // shows that it was read as a float.
  if (v.is_number()) form = v.as_number().is_signed() ? "i:" : v.as_number().is_unsigned() ? "u:" : "f:";
  return form + compact_json(v);
}

TEST(YamlJsonValues, ResolveScalarsNumbersAndTagsByTheFixtureRules) {
  struct Case {
    const char* yaml;
    const char* read;
  } cases[] = {
      {"42", "i:42"},
      {"0x1F", "i:31"},
      {"0o17", "i:15"},
      {"0b101", "i:5"},
      {"+7", "i:7"},
      {"-0x10", "i:-16"},
      {"007", "\"007\""},
      {"-012", "\"-012\""},
      {"9223372036854775807", "i:9223372036854775807"},
      {"9223372036854775808", "u:9223372036854775808"},
      {"18446744073709551616",
       "error: inputs.v: invalid type: integer `18446744073709551616` as u128, expected any value at line 4 column 6"},
      {"-9223372036854775809",
       "error: inputs.v: invalid type: integer `-9223372036854775809` as i128, expected any value at line 4 column 6"},
      {"1.0", "f:1"},
      {"1e3", "f:1000"},
      {".5", "f:0.5"},
      {".inf", "error: inputs: data did not match any variant of untagged enum JsonValue at line 4 column 3"},
      {".nan", "error: inputs: data did not match any variant of untagged enum JsonValue at line 4 column 3"},
      {"1e999", "\"1e999\""},
      {"inf", "\"inf\""},
      {"yes", "\"yes\""},
      {"True", "true"},
      {"FALSE", "false"},
      {"~", "null"},
      {"NULL", "null"},
      {"", "null"},
      {"'~'", "\"~\""},
      {"!!str 5", "\"5\""},
      {"!!int '5'", "i:5"},
      {"!!float 1", "f:1"},
      {"!!bool yes", "error: inputs.v: invalid value: string \"yes\", expected a boolean at line 4 column 6"},
      {"!custom x", "error: inputs.v: untagged and internally tagged enums do not support enum input at line 4 column 6"},
      {"{1: a}", "error: inputs: data did not match any variant of untagged enum JsonValue at line 4 column 3"},
      {"{'1': a, b: 1, b: 2}", "{\"1\":\"a\",\"b\":2}"},
      {"[3, 1]", "[3,1]"},
      {"&a [1]", "[1]"},
  };
  for (const Case& c : cases) EXPECT_EQ(read_input(c.yaml), c.read) << c.yaml;
}

// Folding success into the text "ok" lets accepted and refused documents share one table.
std::string fixture_error(const std::string& text) {
  auto fixture = parse_harness_fixture_yaml(text);
  return fixture ? "ok" : fixture.error();
}

// Builds a fixture whose input is the given number of empty sequences inside each other; nested(2)
// ends in "v: [[]]". The opening and closing loops must run equally often for the YAML to be well
// formed.
std::string nested(int levels) {
  std::string text = "name: n\nkind: skill\ninputs:\n  v: ";
  for (int i = 0; i < levels; ++i) text += "[";
  for (int i = 0; i < levels; ++i) text += "]";
  return text + "\n";
}

TEST(FixtureDocument, RefusesTheFirstViolationWithPathAndPosition) {
  struct Case {
    std::string text;
    std::string error;
  } cases[] = {
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"---\n", "missing field `name` at line 2 column 1"},
      {"name: n\n", "missing field `kind`"},
      {"name: n\nkind: skill\n---\nname: m\n",
       "deserializing from YAML containing more than one document is not supported"},
      {"name: n\n---\nname: m\n", "missing field `kind`"},
      {"name: n\nkind: skill\nrepo: {}\n",
       "unknown field `repo`, expected one of `name`, `kind`, `target`, `runner`, `inputs`, `env`, `caller`, `expect`, "
       "`metadata` at line 3 column 1"},
      {"name: n\nkind: Skill\n",
       "kind: unknown variant `Skill`, expected one of `skill`, `graph`, `mcp`, `a2a`, `agent`, `agent_task` at line 2 "
       "column 7"},
      {"name: n\nkind: [graph]\n",
       "kind: invalid type: sequence, expected a YAML tag starting with '!' at line 2 column 7"},
      {"name: n\nkind: skill\ninputs: ~\n", "inputs: invalid type: unit value, expected a map at line 3 column 9"},
      {"name: n\nname: m\nkind: skill\n", "duplicate field `name`"},
      {"name: n\nkind: skill\nexpect: {steps: [a, [b]]}\n",
       "expect.steps[1]: invalid type: sequence, expected a string at line 3 column 21"},
      {"name: n\nkind: skill\nexpect: {receipt: {schema: zelk.receipt.v2}}\n",
       "expect.receipt.schema: unknown variant `zelk.receipt.v2`, expected `zelk.receipt.v1` at line 3 column 28"},
      {"name: n\nkind: skill\nexpect: {receipt: {disposition: done}}\n",
       "expect.receipt.disposition: unknown variant `done`, expected one of `closed`, `deferred`, `superseded`, "
       "`declined`, `blocked`, `failed`, `killed`, `timed_out` at line 3 column 33"},
      {"name: n\nkind: skill\nexpect: {stats: x}\n",
       "expect: unknown field `stats`, expected one of `status`, `receipt`, `steps` at line 3 column 10"},
      {"name: n\nkind: skill\ntarget: !!null x\n", "target: invalid value: string \"x\", expected null at line 3 column 9"},
      {"{name: n, kind: skill, inputs: {1: {2: a}}}",
       "inputs: data did not match any variant of untagged enum JsonValue at line 1 column 32"},
      // The root mapping and `inputs` count: 126 sequences make 128 levels.
      {nested(126), "ok"},
      {nested(127), "recursion limit exceeded"},
      {"name: n\nkind: skill\ninputs: {a: &x [1, 2], b: *x}\n", "ok"},
      {"[a]\n", "invalid type: sequence, expected struct RawHarnessFixture"},
  };
  for (const Case& c : cases) {
    const std::string error = fixture_error(c.text);
    // The depth error is matched as a substring, so the row leaves open what path or position
    // surrounds it; the other rows must match in full.
    if (c.error.find("recursion limit") != std::string::npos) {
      EXPECT_NE(error.find(c.error), std::string::npos) << c.text << "\n" << error;
    } else {
      EXPECT_EQ(error, c.error) << c.text;
    }
  }
}

// One document gathers the lenient cases: a bare tag selects the `kind` variant, a number becomes
// the text of a string member, and ~ leaves an optional member unset. A repeated `env` name is
// allowed and the later value wins, unlike a repeated fixture member, which is an error.
TEST(FixtureDocument, ReadsMembersWithTheirAbsentValuesAndTextsUnchanged) {
  auto fixture = parse_harness_fixture_yaml(
      "name: n\nkind: !graph\ntarget: 5\nrunner: ~\n"
      "env: {B: 1, A: true, C: , A: later}\n"
      "inputs: {1: x}\n"
      "expect:\n  receipt: {owner: 1, zeta: [1], owner: 2, act_ids: [a]}\n");
  ASSERT_TRUE(fixture) << fixture.error();
  EXPECT_EQ(fixture->kind, HarnessFixtureKind::kGraph);
  EXPECT_EQ(fixture->target, "5");
  EXPECT_FALSE(fixture->runner);
  // A at first reads true, then "later" replaces it; C has no value and becomes an empty string
  // instead of being dropped.
  const std::map<std::string, std::string> env = {{"A", "later"}, {"B", "1"}, {"C", ""}};
  EXPECT_EQ(fixture->env, env);
  // An integer key directly under `inputs` is turned into text, although the same key one mapping
  // deeper is refused, as the scalar table shows with {1: a}.
  EXPECT_EQ(compact_json(JsonValue(fixture->inputs)), R"({"1":"x"})");
  ASSERT_TRUE(fixture->expect.receipt);
  // Unknown receipt members are collected by name only, so `owner` may appear twice with different
  // values and still yields one entry.
  EXPECT_EQ(fixture->expect.receipt->extra_fields, (std::set<std::string>{"owner", "zeta"}));
  EXPECT_EQ(fixture->expect.receipt->act_ids, std::vector<std::string>{"a"});

  // An empty `receipt` is absent; an empty flow mapping is a present, empty one.
  auto empty = parse_harness_fixture_yaml("name: n\nkind: skill\nexpect:\n  receipt:\n");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(empty->expect.receipt);
  auto flow = parse_harness_fixture_yaml("name: n\nkind: skill\nexpect: {receipt: {}}\n");
  ASSERT_TRUE(flow);
  EXPECT_TRUE(flow->expect.receipt);

  // JSON syntax reads like its YAML form.
  auto json = parse_harness_fixture_yaml(R"({"name": "n", "kind": "agent_task", "caller": {"answers": {"a": 1}}})");
  ASSERT_TRUE(json) << json.error();
  EXPECT_EQ(compact_json(JsonValue(json->caller)), R"({"answers":{"a":1}})");
}

TEST(YamlJsonDocument, ReadsAnyRootAndRefusesUnconvertibleValuesWithoutPosition) {
  struct Case {
    const char* text;
    const char* result;
  } cases[] = {
      {"---\n", "null"},
      {"5\n", "5"},
      {"[b, a]\n", R"(["b","a"])"},
      {"z: 1\na: 2\n", R"({"a":2,"z":1})"},
      {"true: 1\n", "error: data did not match any variant of untagged enum JsonValue"},
      {"a: .inf\n", "error: data did not match any variant of untagged enum JsonValue"},
      {"a: !x 1\n", "error: a: untagged and internally tagged enums do not support enum input at line 1 column 4"},
      {"a: 1\n---\nb: 2\n", "error: deserializing from YAML containing more than one document is not supported"},
      {"", "error: EOF while parsing a value"},
  };
  for (const Case& c : cases) {
    auto value = parse_yaml_json_document(c.text);
    EXPECT_EQ(value ? compact_json(*value) : "error: " + value.error(), c.result) << c.text;
  }
}

}  // namespace
}  // namespace zelk::harness
