/*
 * Checks the streaming reader through exact refusal texts, since wording and position are both
 * part of its contract. Most tests are tables: a text goes through a whole-value read or a single
 * JsonReader call, and the decoded value or the rendered error is compared with a literal. Columns
 * count bytes, and a fault found by looking at a byte is reported just past that byte. Depth and
 * invalid UTF-8 are also tried against parse_json_content, which has to refuse the same texts.
 */
#include "zelk/base/json_reader.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"

namespace zelk::base {
namespace {

// Folds both outcomes into one string, so a table row compares message and position together and a
// text accepted by mistake shows up as "ok" in the failure output.
std::string refusal(std::string_view text) {
  auto v = deserialize_json_value(text);
  return v ? std::string("ok") : v.error().to_string();
}

TEST(JsonReader, SyntaxErrorsCarryTheReadersTextAndPosition) {
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
      {"{\"a\"", "EOF while parsing an object at line 1 column 4"},
      {"{\"a\" 1}", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "trailing comma at line 1 column 8"},
      {"{,}", "key must be a string at line 1 column 2"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {"[,1]", "expected value at line 1 column 2"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"tru", "EOF while parsing a value at line 1 column 3"},
      {"[]x", "trailing characters at line 1 column 3"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"\"abc", "EOF while parsing a string at line 1 column 4"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "invalid escape at line 1 column 3"},
      {"\"\\u12G4\"", "invalid escape at line 1 column 7"},
      {"\"\\uDC00\"", "lone leading surrogate in hex escape at line 1 column 7"},
      {"\"\\uD800x\"", "unexpected end of hex escape at line 1 column 8"},
      {"\"\\uD800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
      {"\"\\uD80", "EOF while parsing a string at line 1 column 6"},
      {"\"\xff\"", "invalid unicode code point at line 1 column 3"},
      {"[\n  1,\n  x]", "expected value at line 3 column 3"},
      {"[\"\xc3\xa9\", x]", "expected value at line 1 column 8"},
  };
  for (const auto& c : cases) EXPECT_EQ(refusal(c.text), c.want) << c.text;
}

// Texts that are not UTF-8, from the JSON parsing suite (whose package holds
// them with U+FFFD in place of these bytes, so the corpus test leaves them
// out): Latin-1 and UTF-16 text, stray, truncated and overlong sequences,
// encoded surrogates and code points past U+10FFFF. Each is refused, a string
// holding such bytes at its closing quote.
TEST(JsonReader, RefusesTheParsingSuitesTextsThatAreNotUtf8) {
  using namespace std::string_view_literals;
  // The texts need the sv suffix because some contain NUL bytes; building a view from a plain
  // pointer would stop at the first NUL and test a shorter text. As an example of the
  // closing-quote rule, the invalid_sequence row has a bracket, a quote and six string bytes, so
  // its closing quote is byte 9, the reported column.
  struct Case {
    std::string_view name;
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"i_string_UTF-16LE_with_BOM", "\xff\xfe[\x00\"\x00\xe9\x00\"\x00]\x00"sv, "expected value at line 1 column 1"},
      {"i_string_UTF-8_invalid_sequence", "[\"\xe6\x97\xa5\xd1\x88\xfa\"]"sv, "invalid unicode code point at line 1 column 9"},
      {"i_string_UTF8_surrogate_U+D800", "[\"\xed\xa0\x80\"]"sv, "invalid unicode code point at line 1 column 6"},
      {"i_string_invalid_utf-8", "[\"\xff\"]"sv, "invalid unicode code point at line 1 column 4"},
      {"i_string_iso_latin_1", "[\"\xe9\"]"sv, "invalid unicode code point at line 1 column 4"},
      {"i_string_lone_utf8_continuation_byte", "[\"\x81\"]"sv, "invalid unicode code point at line 1 column 4"},
      {"i_string_not_in_unicode_range", "[\"\xf4\xbf\xbf\xbf\"]"sv, "invalid unicode code point at line 1 column 7"},
      {"i_string_overlong_sequence_2_bytes", "[\"\xc0\xaf\"]"sv, "invalid unicode code point at line 1 column 5"},
      {"i_string_overlong_sequence_6_bytes", "[\"\xfc\x83\xbf\xbf\xbf\xbf\"]"sv, "invalid unicode code point at line 1 column 9"},
      {"i_string_overlong_sequence_6_bytes_null", "[\"\xfc\x80\x80\x80\x80\x80\"]"sv, "invalid unicode code point at line 1 column 9"},
      {"i_string_truncated-utf-8", "[\"\xe0\xff\"]"sv, "invalid unicode code point at line 1 column 5"},
      {"i_string_utf16BE_no_BOM", "\x00[\x00\"\x00\xe9\x00\"\x00]"sv, "expected value at line 1 column 1"},
      {"i_string_utf16LE_no_BOM", "[\x00\"\x00\xe9\x00\"\x00]\x00"sv, "expected value at line 1 column 2"},
      {"n_array_a_invalid_utf8", "[a\xe5]"sv, "expected value at line 1 column 2"},
      {"n_array_invalid_utf8", "[\xff]"sv, "expected value at line 1 column 2"},
      {"n_number_invalid-utf-8-in-bigger-int", "[123\xe5]"sv, "expected `,` or `]` at line 1 column 5"},
      {"n_number_invalid-utf-8-in-exponent", "[1e1\xe5]"sv, "expected `,` or `]` at line 1 column 5"},
      {"n_number_invalid-utf-8-in-int", "[0\xe5]\n"sv, "expected `,` or `]` at line 1 column 3"},
      {"n_number_real_with_invalid_utf8_after_e", "[1e\xe5]"sv, "invalid number at line 1 column 4"},
      {"n_object_lone_continuation_byte_in_key_and_trailing_comma", "{\"\xb9\":\"0\",}"sv, "invalid unicode code point at line 1 column 4"},
      {"n_string_invalid-utf-8-in-escape", "[\"\\u\xe5\"]"sv, "EOF while parsing a string at line 1 column 7"},
      {"n_string_invalid_utf8_after_escape", "[\"\\\xe5\"]"sv, "invalid escape at line 1 column 4"},
      {"n_structure_incomplete_UTF8_BOM", "\xef\xbb{}"sv, "expected value at line 1 column 1"},
      {"n_structure_lone-invalid-utf-8", "\xe5"sv, "expected value at line 1 column 1"},
      {"n_structure_single_eacute", "\xe9"sv, "expected value at line 1 column 1"},
  };
  // Failures print the case name, since the texts themselves are not printable UTF-8.
  for (const auto& c : cases) {
    EXPECT_EQ(refusal(c.text), c.want) << c.name;
    // The buffered parser is held to refusing the text; its message and position are not compared
    // here.
    EXPECT_FALSE(parse_json_content(c.text).has_value()) << c.name;
  }
}

TEST(JsonReader, NumberGrammarGivesThreeKindsAndItsRefusals) {
  // Integers stay exact as far as their 64-bit type reaches: 18446744073709551615 is the largest
  // unsigned value and one more turns into a float, as does one below -9223372036854775808. "-0"
  // is a float because an integer zero would lose the sign. Too small a magnitude, as in 1e-400,
  // rounds to 0 and is accepted, while 1e400 has no finite double and is refused.
  struct Case {
    std::string_view text;
    std::string_view want;  // "u:..", "i:..", "f:.." or the refusal
  } cases[] = {
      {"0", "u:0"},
      {"18446744073709551615", "u:18446744073709551615"},
      {"18446744073709551616", "f:1.8446744073709552e+19"},
      {"-1", "i:-1"},
      {"-9223372036854775808", "i:-9223372036854775808"},
      {"-9223372036854775809", "f:-9.223372036854776e+18"},
      {"-0", "f:-0"},
      {"1.5", "f:1.5"},
      {"1e3", "f:1000"},
      {"1E+2", "f:100"},
      {"1e-400", "f:0"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.e1", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+x", "invalid number at line 1 column 4"},
      {"1e400", "number out of range at line 1 column 5"},
      {"-1e400", "number out of range at line 1 column 6"},
  };
  for (const auto& c : cases) {
    // Calls read_number directly, so "01" is shown to be refused by the number grammar itself and
    // not by the trailing-characters check of a whole document.
    JsonReader r(c.text);
    auto n = r.read_number();
    std::string got;
    if (!n) {
      got = n.error().to_string();
    } else if (n->kind == JsonNumberToken::Kind::kUnsigned) {
      // The kind decides which of u, i and f carries the value. The prefix keeps the kinds apart
      // in the comparison, as format_float writes 1e3 as plain 1000.
      got = "u:" + std::to_string(n->u);
    } else if (n->kind == JsonNumberToken::Kind::kNegative) {
      got = "i:" + std::to_string(n->i);
    } else {
      got = "f:" + format_float(n->f);
    }
    EXPECT_EQ(got, c.want) << c.text;
  }
}

TEST(JsonReader, StringEscapesDecode) {
  JsonReader r(R"("a\"\\\/\b\f\n\r\t\u00e9\uD83D\uDE00")");
  auto s = r.read_string();
  ASSERT_TRUE(s);
  EXPECT_EQ(*s, "a\"\\/\b\f\n\r\t\xc3\xa9\xf0\x9f\x98\x80");
}

// The scanner looks at eight bytes per step: each byte that ends a plain run
// is put at every offset around two word boundaries, after ASCII and after
// two-byte characters, and must be found exactly where it is.
TEST(JsonReader, StringScanFindsEveryStopByteAtEveryOffset) {
  // The one-byte filler keeps the string ASCII, which lets read_string return straight from its
  // inline path; the two-byte filler sets high bits and forces read_string_slow.
  for (std::string_view filler : {"a", "\xc3\xa9"}) {
    for (size_t at = 0; at < 40; ++at) {
      std::string plain;
      while (plain.size() < at) plain += filler;
      // Uses the built length and not `at`: with the two-byte filler an odd `at` overshoots by
      // one, so 3 gives 4 bytes.
      const std::string where = fmt::format("filler {} at {}", filler.size(), plain.size());
      // Opening quote, plain run and the stop byte itself: an empty run puts the stop byte at
      // column 2.
      const std::string column = std::to_string(plain.size() + 2);

      // Each text is a named string because JsonReader keeps only a view of it. The trailing space
      // shows that reading stops right after the closing quote and does not run on to the end of
      // the text.
      const std::string whole_text = "\"" + plain + "\" ";
      JsonReader whole(whole_text);
      auto s = whole.read_string();
      ASSERT_TRUE(s) << where;
      EXPECT_EQ(*s, plain) << where;
      EXPECT_EQ(whole.offset(), plain.size() + 2) << where;

      // Filler on both sides of the escape makes the scan resume partway through the text and join
      // the two runs in order.
      const std::string escaped_text = "\"" + plain + "\\n" + plain + "\"";
      JsonReader escaped(escaped_text);
      auto e = escaped.read_string();
      ASSERT_TRUE(e) << where;
      EXPECT_EQ(*e, plain + "\n" + plain) << where;

      const std::string control_text = "\"" + plain + "\x1f\"";
      JsonReader control(control_text);
      EXPECT_EQ(control.read_string().error().to_string(),
                std::string(read_messages::kControlCharacter) + " at line 1 column " + column)
          << where;

      const std::string bad_text = "\"" + plain + "\xff" + plain + "\"";
      JsonReader bad_utf8(bad_text);
      auto b = bad_utf8.read_string();
      ASSERT_FALSE(b) << where;
      // Only the message is compared, because this refusal stands at the closing quote and not at
      // the bad byte.
      EXPECT_EQ(b.error().message, read_messages::kInvalidUnicode) << where;

      // With no filler this is a lone opening quote, so the scan starts exactly at the end of the
      // text with zero bytes left.
      const std::string unterminated_text = "\"" + plain;
      JsonReader unterminated(unterminated_text);
      EXPECT_EQ(unterminated.read_string().error().message, read_messages::kEofString) << where;
    }
  }
}

TEST(JsonReader, NestingBudgetAllows127OpenContainers) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(deserialize_json_value(nested(127)));
  auto refused = deserialize_json_value(nested(128));
  ASSERT_FALSE(refused);
  // The 128th bracket is at offset 127 and is refused before it is taken; the position just after
  // it is column 128.
  EXPECT_EQ(refused.error().to_string(), "recursion limit exceeded at line 1 column 128");
  // Sibling containers give their level back.
  std::string wide = "[" + nested(126) + "," + nested(126) + "]";
  // Each branch reaches 1 + 126 = 127 open containers, the most allowed, so the second passes only
  // if closing the first returned its levels.
  EXPECT_TRUE(deserialize_json_value(wide));
  EXPECT_TRUE(parse_json_content(nested(127)));
  EXPECT_FALSE(parse_json_content(nested(128)));
}

TEST(JsonReader, InvalidTypeDescribesTheFoundValueAndStandsAfterIt) {
  // Scalars are read to the end before the error is placed, so " true" gives column 5. Arrays and
  // objects are reported in front of their bracket, hence column 0. The x row starts no value, so
  // its syntax error replaces the type error.
  struct Case {
    std::string_view text;
    std::string_view want;
  } cases[] = {
      {"null", "invalid type: null, expected a string at line 1 column 4"},
      {" true", "invalid type: boolean `true`, expected a string at line 1 column 5"},
      {"5", "invalid type: integer `5`, expected a string at line 1 column 1"},
      {"-5", "invalid type: integer `-5`, expected a string at line 1 column 2"},
      {"5.0", "invalid type: floating point `5.0`, expected a string at line 1 column 3"},
      {"-0", "invalid type: floating point `-0.0`, expected a string at line 1 column 2"},
      {"1e20", "invalid type: floating point `1e+20`, expected a string at line 1 column 4"},
      {"[1]", "invalid type: sequence, expected a string at line 1 column 0"},
      {"{}", "invalid type: map, expected a string at line 1 column 0"},
      {"x", "expected value at line 1 column 1"},
  };
  for (const auto& c : cases) {
    // read_json needs a reader it can advance, and dereferencing the temporary pointer supplies
    // one that lives until the statement ends. The error owns its message, so v stays usable
    // afterwards.
    auto v = read_json<std::string>(*std::make_unique<JsonReader>(c.text));
    ASSERT_FALSE(v) << c.text;
    EXPECT_EQ(v.error().to_string(), c.want) << c.text;
  }
  JsonReader r("\"a\\\"b\\\\c\\n\\u0001\"");
  auto v = read_json<bool>(r);
  ASSERT_FALSE(v);
  EXPECT_EQ(v.error().message, R"(invalid type: string "a\"b\\c\n\u{1}", expected a boolean)");
}

TEST(JsonReader, NameListsFollowTheirCount) {
  std::string_view names[] = {"a", "b", "c"};
  // One array serves all three calls, as name_list looks at the first `count` entries.
  EXPECT_EQ(read_messages::name_list(names, 1), "`a`");
  EXPECT_EQ(read_messages::name_list(names, 2), "`a` or `b`");
  EXPECT_EQ(read_messages::name_list(names, 3), "one of `a`, `b`, `c`");
  EXPECT_EQ(read_messages::unknown_field("x", ""), "unknown field `x`, there are no fields");
}

TEST(JsonReader, ErrorWithoutPositionShowsTheMessageAlone) {
  EXPECT_EQ(read_error("string must be non-empty").to_string(), "string must be non-empty");
}

}  // namespace
}  // namespace zelk::base
