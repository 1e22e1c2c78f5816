/*
 * Checks the YAML layout rules through the complete reader: each text goes to yaml_to_json_value,
 * and either the compact JSON of the result or the exact error string is compared. The tests are
 * tables of Case rows that check runs one by one. The line pre-scan is not on this path, so a
 * refusal here comes from reading the text itself.
 */
#include "zelk/parser/yaml_layout.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "zelk/base/json_writer.h"
#include "zelk/parser/yaml_loader.h"

namespace zelk::parser {
namespace {

constexpr char kUnderIndented[] = "found a continuation line that is not indented more than its block";
constexpr char kTab[] = "found a tab character that violates indentation";
constexpr char kComment[] = "found a comment that is not separated from the preceding token by white space";
constexpr char kLone[] = "found an indicator that cannot start a plain scalar in a flow collection";
constexpr char kDeep[] = "found a leading empty line of a block scalar indented deeper than its first content line";

// Rows are filled by position, so an accepted row writes nullptr, 0, 0 to reach the json field.
struct Case {
  const char* text;
  const char* refusal;  // problem text, or nullptr when the text loads
  // Line and column count from 1, and both stay 0 in accepted rows, where check does not read
  // them.
  int line = 0;
  int column = 0;
  const char* json = "";  // the loaded value when accepted
};

// A failed ASSERT leaves only this function, so the remaining rows of the calling loop still run.
void check(const Case& c) {
  auto loaded = yaml_to_json_value(c.text);
  if (!c.refusal) {
    ASSERT_TRUE(loaded.has_value()) << c.text << " -> " << loaded.error();
    // A value that cannot be serialized becomes "?", which matches no expected text and so shows
    // up as a mismatch.
    EXPECT_EQ(base::to_compact_json(*loaded).value_or("?"), c.json) << c.text;
    return;
  }
  ASSERT_FALSE(loaded.has_value()) << c.text;
  EXPECT_EQ(loaded.error(), fmt::format("{} at line {} column {}", c.refusal, c.line, c.column)) << c.text;
}

// Flow content must start to the right of the block that holds it. In "- - [x," the inner sequence
// sits in column 3, so a "y" in column 4 loads and one in column 3 is refused. At the top level no
// block encloses the text, so "b]" in column 1 is fine.
TEST(YamlLayout, FlowContentInBlockIsIndentedPastItsBlock) {
  const Case cases[] = {
      {"flow: [a,\nb]\n", kUnderIndented, 2, 1},
      {"flow: [a,\n b]\n", nullptr, 0, 0, R"({"flow":["a","b"]})"},
      {"flow: [a,\n]\n", kUnderIndented, 2, 1},
      {"[a,\nb]\n", nullptr, 0, 0, R"(["a","b"])"},
      {"flow: [a,\r\n b]\r\n", nullptr, 0, 0, R"({"flow":["a","b"]})"},
      {"flow: [a,\r\nb]\r\n", kUnderIndented, 2, 1},
      {"\xEF\xBB\xBF" "flow: [a,\nb]\n", kUnderIndented, 2, 1},
      {"quoted: \"a\nb\"\n", kUnderIndented, 2, 1},
      {"quoted: 'a\n  b'\n", nullptr, 0, 0, R"({"quoted":"a b"})"},
      {"foo: \"bar\n\tbaz\"\n", kTab, 2, 1},
      {"foo: \"bar\n \tbaz\"\n", nullptr, 0, 0, R"({"foo":"bar baz"})"},
      {"- [\n\tfoo,\n foo\n ]\n", kTab, 2, 1},
      {"- [\n\t\n foo\n# note\n ]\n", nullptr, 0, 0, R"([["foo"]])"},
      // A sequence at its key's indentation still nests one level deeper.
      {"key:\n- [a,\n b]\n", nullptr, 0, 0, R"({"key":[["a","b"]]})"},
      {"key:\n- [a,\nb]\n", kUnderIndented, 3, 1},
      {"key:\n  - {a: 1,\n   b: 2}\n", nullptr, 0, 0, R"({"key":[{"a":1,"b":2}]})"},
      {"key:\n  - {a: 1,\n  b: 2}\n", kUnderIndented, 3, 3},
      // The anchor of a mapping does not move its indentation.
      {"key: &m\n  k: [x,\n   y]\n", nullptr, 0, 0, R"({"key":{"k":["x","y"]}})"},
      {"- - [x,\n   y]\n", nullptr, 0, 0, R"([[["x","y"]]])"},
      {"- - [x,\n  y]\n", kUnderIndented, 2, 3},
  };
  for (const Case& c : cases) check(c);
}

// A "#" directly after a finished token is refused, while one inside a plain scalar is content:
// "b#c # d#e" loads as "b#c".
TEST(YamlLayout, CommentsFollowWhiteSpace) {
  const Case cases[] = {
      {"[ a, b ]#invalid\n", kComment, 1, 9},
      {"[ a, b,#invalid\n]\n", kComment, 1, 8},
      {"key: \"value\"# invalid\n", kComment, 1, 13},
      {"block: ># comment\n  scalar\n", kComment, 1, 9},
      {"%YAML 1.1#...\n---\nx\n", kComment, 1, 10},
      {"[ a, b ] #valid\n", nullptr, 0, 0, R"(["a","b"])"},
      {"block: >- # comment\n  scalar\n", nullptr, 0, 0, R"({"block":"scalar"})"},
      {"a: b#c # d#e\n# f#g\n", nullptr, 0, 0, R"({"a":"b#c"})"},
      {"url: 'http://x/#y'#z\n", kComment, 1, 19},
      {"a: b\n  c#d\nq: \"x#y\" #z\n", nullptr, 0, 0, R"({"a":"b c#d","q":"x#y"})"},
  };
  for (const Case& c : cases) check(c);
}

// The row with a byte order mark expects column 5 for the dash in "[a, -]", so the mark takes up
// no column.
TEST(YamlLayout, LoneDashIsNoFlowScalar) {
  const Case cases[] = {
      {"[-]\n", kLone, 1, 2},
      {"- [-, -]\n", kLone, 1, 4},
      {"[-x, a-]\n", nullptr, 0, 0, R"(["-x","a-"])"},
      {"{-: x}\n", nullptr, 0, 0, R"({"-":"x"})"},
      {"\xEF\xBB\xBF" "[a, -]\n", kLone, 1, 5},
      {"key: -x\n", nullptr, 0, 0, R"({"key":"-x"})"},
  };
  for (const Case& c : cases) check(c);
}

// The first content line sets the indentation unless the header gives it. With "|2", a blank line
// of four spaces keeps two of them as text. In the first row the content is indented by one space,
// and the error names column 2, the first one past that indentation.
TEST(YamlLayout, BlockScalarLeadingEmptyLinesStayWithinItsIndentation) {
  const Case cases[] = {
      {"empty: >\n \n  \n   \n # comment\n", kDeep, 4, 2},
      {"text: |\n  \n  x\n", nullptr, 0, 0, R"({"text":"\nx\n"})"},
      {"text: |\n   \nnext: 1\n", nullptr, 0, 0, R"({"next":1,"text":""})"},
      {"text: |2\n    \n  x\n", nullptr, 0, 0, R"({"text":"  \nx\n"})"},
      {"- |\n   \n  x\n", kDeep, 2, 3},
  };
  for (const Case& c : cases) check(c);
}

}  // namespace
}  // namespace zelk::parser
