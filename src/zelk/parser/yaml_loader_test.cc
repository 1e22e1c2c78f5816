/*
 * Exercises the YAML loader from its line pre-scan up to the two object loaders, mostly with
 * tables of short texts. The pre-scan and yaml_to_json_value are tested apart from each other, so
 * a text accepted by one may be refused by the other. The loader tests then run both steps
 * together and compare the complete error messages. No state is shared between the tests.
 */
#include "zelk/parser/yaml_loader.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::parser {
namespace {

using base::JsonArray;
using base::JsonNumber;
using base::JsonObject;
using base::JsonValue;

// Each line is judged alone. The text line "Usage: run it: now" under "key: |" is refused because
// the scan does not follow block scalars. "key: it's: x" is accepted because the apostrophe opens
// a quote that hides the second colon.
TEST(YamlPrescan, RefusesAmbiguousLinesAndAcceptsTheRest) {
  struct Case {
    const char* text;
    // Counts from 1, which leaves 0 free to mark accepted rows.
    int line;             // 0: accepted
    const char* quoted;
  };
  const Case cases[] = {
      {"a: 1\nb: 2\nkey: a: b\n", 3, "a: b"},
      {"key: [a, b]\nkey2: {a: b}\n", 0, ""},
      {"key: \"a: b\"\nkey2: 'a: b'\n", 0, ""},
      {"key: > a: b\nkey2: | x: y\n", 0, ""},
      {"key: 12:30\na: b:c\n", 0, ""},
      {"a: b:\n", 1, "b:"},
      {"a: b: \n", 1, "b:"},
      {"a:b: c\n", 1, "a:b: c"},
      {"\"a:b\": c\n", 0, ""},
      {"- a: b: c\n", 0, ""},
      {"a \"b:c\": d\n", 1, "a \"b:c\": d"},
      {"?\n", 1, "?"},
      {"  ? key\n", 1, "? key"},
      {"?key: x\n", 0, ""},
      {"key: value #note: here\n", 0, ""},
      {"key: value#x: y\n", 1, "value#x: y"},
      {"key: it's: x\n", 0, ""},
      {"key: |\n  Usage: run it: now\n", 2, "run it: now"},
      {"--- a: b: c\n... x: y: z\n", 0, ""},
      {"# c\n\nkey: a: b", 3, "a: b"},
      {"a: 1\r\nb: x: y\r\n", 2, "x: y"},
      {"key: a:\u00a0b\n", 1, "a:\u00a0b"},
      {"# key: a: b\n", 0, ""},
  };
  for (const Case& c : cases) {
    auto result = prescan_yaml("graph", c.text);
    if (c.line == 0) {
      // error() is evaluated only when the expectation fails, since the streamed message is built
      // just for a failure.
      EXPECT_TRUE(result.has_value()) << c.text << " -> " << result.error().message();
      continue;
    }
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind, ParserError::Kind::kInvalidYaml);
    // Compares the whole message, so the label, the line number and the quoted part are all
    // pinned.
    EXPECT_EQ(result.error().message(),
              "graph: YAML parse failed: ambiguous YAML construct at line " + std::to_string(c.line) +
                  "; quote the value or key: " + c.quoted)
        << c.text;
  }
}

// Quoted and bracketed openings give no plain key, and neither does a colon without white space
// after it.
TEST(YamlPrescan, FindsPlainKeysOnlyWhereTheColonSeparates) {
  EXPECT_FALSE(find_plain_mapping_key("\"a\": b").has_value());
  EXPECT_FALSE(find_plain_mapping_key("[a]: b").has_value());
  EXPECT_FALSE(find_plain_mapping_key("a:b").has_value());
  auto key = find_plain_mapping_key("name : value");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->first, "name");
  // The offset points at the colon in the line as passed, behind the space that is trimmed from
  // the key: "name" takes bytes 0 to 3, the space is byte 4.
  EXPECT_EQ(key->second, 5u);
  EXPECT_TRUE(colon_is_separator("a:", 1));
  EXPECT_FALSE(colon_is_separator("a:b", 1));
}

// Lets the tables nest expected objects; the const key type allows the list to be handed directly
// to JsonObject.
JsonValue obj(std::initializer_list<std::pair<const std::string, JsonValue>> members) {
  return JsonValue(JsonObject(members));
}

TEST(YamlToJson, ResolvesScalarsAndStructure) {
  struct Case {
    const char* text;
    JsonValue expected;
  };
  // The rows cover a repeated key, number kinds, null and bool spellings, tags, aliases and block
  // text. "12:30" stays a string, and the alias row expects the list to appear in full under both
  // keys. A lone "---" gives null because it does start a document.
  const Case cases[] = {
      {"a: 1\na: 2\n", obj({{"a", 2}})},
      {"a: 1.5\nb: -3\nc: 18446744073709551615\n",
       obj({{"a", 1.5}, {"b", -3}, {"c", JsonValue(JsonNumber::from_unsigned(18446744073709551615u))}})},
      {"a: ~\nb: null\nc:\nd: 'true'\ne: True\nf: FALSE\n",
       obj({{"a", nullptr}, {"b", nullptr}, {"c", nullptr}, {"d", "true"}, {"e", true}, {"f", false}})},
      {"a: 0x1f\nb: 0o17\nc: 1e3\nd: !!str 5\ne: 12:30\nf: \"7\"\n",
       obj({{"a", 31}, {"b", 15}, {"c", 1000.0}, {"d", "5"}, {"e", "12:30"}, {"f", "7"}})},
      {"retry: {\"1\": x}\n", obj({{"retry", obj({{"1", "x"}})}})},
      {"a: &x [1, 2]\nb: *x\n", obj({{"a", JsonArray{1, 2}}, {"b", JsonArray{1, 2}}})},
      {"- b\n- a\n", JsonArray{"b", "a"}},
      {"---\n", JsonValue()},
      {"text: |\n  line one\n  line two\n", obj({{"text", "line one\nline two\n"}})},
  };
  for (const Case& c : cases) {
    auto value = yaml_to_json_value(c.text);
    ASSERT_TRUE(value.has_value()) << c.text << " -> " << value.error();
    EXPECT_EQ(*value, c.expected) << c.text;
  }
}

// Error texts are compared by prefix, so rows may leave out the position and context that follow
// the problem text.
TEST(YamlToJson, RefusesWhatHasNoJsonValue) {
  // Builds a small text with a huge expansion: "a" holds ten scalars and each later letter lists
  // the previous one ten times. The tenth letter, "j", would expand to 10^10 scalars, far above
  // the reader's limit of one million nodes.
  std::string laughs = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    // c - 1 is an int, so it is cast back to char to append the previous letter and not a number.
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + static_cast<char>(c - 1);
    laughs += "]\n";
  }
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  // An empty text and a lone comment contain no document and fail, unlike "---". In "a: &x [*x]"
  // the anchor is not known until its list is closed, so the alias inside it counts as unknown.
  const Case cases[] = {
      {"a: .inf\n", "data did not match any variant of untagged enum JsonValue"},
      {"a: [1, .nan]\n", "data did not match any variant of untagged enum JsonValue"},
      {"retry: {1: x}\n", "data did not match any variant of untagged enum JsonValue"},
      {"a: {null: x}\n", "data did not match any variant of untagged enum JsonValue"},
      {"", "EOF while parsing a value"},
      {"# only a comment\n", "EOF while parsing a value"},
      {"a: 1\n---\nb: 2\n", "deserializing from YAML containing more than one document is not supported"},
      {"a: [1\n", "did not find expected ',' or ']'"},
      {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
      {laughs, "repetition limit exceeded"},
      {"a: *nope\n", "unknown anchor at line 1 column 4"},
      {"a: &x [*x]\n", "unknown anchor"},
      {"a: !!int nope\n", "invalid value: string \"nope\", expected a int scalar"},
  };
  for (const Case& c : cases) {
    auto value = yaml_to_json_value(c.text);
    ASSERT_FALSE(value.has_value()) << c.text;
    EXPECT_EQ(value.error().substr(0, c.error_prefix.size()), c.error_prefix) << c.text << " -> " << value.error();
  }
}

// The error points at the colon of the second line: a space, the letter c and then the colon in
// column 3.
TEST(YamlToJson, ReportsReaderErrorsWithTheirPosition) {
  auto value = yaml_to_json_value("a: b\n c: d\n");
  ASSERT_FALSE(value.has_value());
  EXPECT_EQ(value.error(), "mapping values are not allowed in this context at line 2 column 3");
}

// Top-level keys that look like an integer or a bool stay as written, whereas the nested "{1: x}"
// in the table below is refused.
TEST(GraphYaml, KeepsTopLevelKeysAsWrittenAndRefusesOtherRoots) {
  auto graph = load_graph_yaml("1: x\ntrue: y\n");
  ASSERT_TRUE(graph.has_value());
  EXPECT_EQ(*graph, (JsonObject{{"1", "x"}, {"true", "y"}}));

  auto empty = load_graph_yaml("---\n");
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->empty());

  struct Case {
    const char* text;
    const char* message;
  };
  // The rows fail at different stages. "? [a]" is stopped by the pre-scan, while "[a]: b" passes
  // it because a line opening with a bracket has no plain key, and is then refused by the key
  // check of the loader.
  const Case cases[] = {
      {"", "graph: YAML parse failed: EOF while parsing a value"},
      {"- a\n- b\n", "graph: YAML parse failed: invalid type: sequence, expected a map"},
      {"just text\n", "graph: YAML parse failed: invalid type: string \"just text\", expected a map"},
      {"name: g\nsteps: []\nkey: a: b\n",
       "graph: YAML parse failed: ambiguous YAML construct at line 3; quote the value or key: a: b"},
      {"? [a]\n: b\n", "graph: YAML parse failed: ambiguous YAML construct at line 1; quote the value or key: ? [a]"},
      {"[a]: b\n", "graph: YAML parse failed: invalid type: sequence, expected a string"},
      {"a: {1: x}\n", "graph: YAML parse failed: data did not match any variant of untagged enum JsonValue"},
  };
  for (const Case& c : cases) {
    auto result = load_graph_yaml(c.text);
    ASSERT_FALSE(result.has_value()) << c.text;
    EXPECT_EQ(result.error().kind, ParserError::Kind::kInvalidYaml);
    EXPECT_EQ(result.error().message(), c.message);
  }
}

// The text is valid YAML with the wrong root, so the kind must be InvalidDocument and the message
// the one given by the caller, without the "YAML parse failed" wording.
TEST(YamlObjectLoader, RefusesANonMappingRootAsAnInvalidDocument) {
  auto result = load_yaml_object("runner_manifest", "- a\n", "Runner manifest YAML must parse to an object.");
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().kind, ParserError::Kind::kInvalidDocument);
  EXPECT_EQ(result.error().message(), "runner_manifest: Runner manifest YAML must parse to an object.");
  EXPECT_EQ(result.error().debug(),
            "InvalidDocument { field: \"runner_manifest\", message: \"Runner manifest YAML must parse to an "
            "object.\" }");
}

}  // namespace
}  // namespace zelk::parser
