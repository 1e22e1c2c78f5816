/*
 * Sends JSON texts and hand-made values through the writers and compares the exact bytes that come
 * out. Most inputs are first read by deserialize_json_value, so the number and key-order tests
 * cover reading and writing together. The string tests call the escaper directly, and its output
 * then serves as the reference for TextBuffer. The last tests drive JsonWriter by hand, where the
 * order of calls is the order of the text, and failure tests show how a number that JSON cannot
 * hold is reported by each route.
 */
#include "zelk/base/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "zelk/base/json_value_read.h"


namespace zelk::base {
namespace {

// A failure to read or write comes back as its message, so a broken case shows up as a text
// mismatch with the reason in it instead of reading an empty result.
std::string canonical(std::string_view text, NumberForm form) {
  auto v = deserialize_json_value(text);
  if (!v) return "read: " + v.error().to_string();
  auto out = to_canonical_json(*v, form);
  return out ? *out : out.error().message();
}

// Parity turns whole floats into integers; the kept form leaves every float a
// float and writes exponents without "+"; the positional form never writes an
// exponent. Integers read the same every way.
TEST(JsonWriter, NumbersFollowParityOrKeepFloatsAndTheFloatLayout) {
  // 2^64 as a float lies just outside the integer range, so parity gives 1.8446744073709552e+19,
  // and the positional form pads those same shortest digits with zeros to 18446744073709552000.
  // 1e16 is whole and in range, so parity writes 17 digits, while the kept form passes exponent 15
  // and writes 1e16. 9007199254740993 is 2^53 + 1, which no double can hold, so its digits survive
  // only if integers stay integers. `positional` owns its text because some rows build it at run
  // time, and a view of such a temporary would dangle.
  struct Case {
    std::string_view in;
    std::string_view parity;
    std::string_view kept;
    std::string positional;
  } cases[] = {
      {"1.0", "1", "1.0", "1"},
      {"1", "1", "1", "1"},
      {"1e2", "100", "100.0", "100"},
      {"1.5", "1.5", "1.5", "1.5"},
      {"-0", "0", "-0.0", "0"},  // the reader keeps the sign: a float
      {"-0.0", "0", "-0.0", "0"},
      {"9223372036854775807", "9223372036854775807", "9223372036854775807", "9223372036854775807"},
      {"9223372036854775808", "9223372036854775808", "9223372036854775808", "9223372036854775808"},
      {"18446744073709551615", "18446744073709551615", "18446744073709551615", "18446744073709551615"},
      {"9007199254740993", "9007199254740993", "9007199254740993", "9007199254740993"},
      {"9223372036854775808.0", "9223372036854775808", "9.223372036854776e18", "9223372036854775808"},
      {"-9223372036854775808.0", "-9223372036854775808", "-9.223372036854776e18", "-9223372036854775808"},
      {"18446744073709551616.0", "1.8446744073709552e+19", "1.8446744073709552e19", "18446744073709552000"},
      {"100000000000000000000", "1e+20", "1e20", "100000000000000000000"},
      {"-1e19", "-1e+19", "-1e19", "-10000000000000000000"},
      {"1e300", "1e+300", "1e300", "1" + std::string(300, '0')},
      {"1e15", "1000000000000000", "1000000000000000.0", "1000000000000000"},
      {"1e16", "10000000000000000", "1e16", "10000000000000000"},
      {"0.1", "0.1", "0.1", "0.1"},
      {"1e-7", "1e-7", "1e-7", "0.0000001"},
      {"1.25e-7", "1.25e-7", "1.25e-7", "0.000000125"},
      {"0.00001", "0.00001", "0.00001", "0.00001"},
      {"0.25", "0.25", "0.25", "0.25"},
      {"123.25", "123.25", "123.25", "123.25"},
      {"3e20", "3e+20", "3e20", "300000000000000000000"},
      {"1e21", "1e+21", "1e21", "1000000000000000000000"},
      {"5e-324", "5e-324", "5e-324", "0." + std::string(323, '0') + "5"},
      {"1234567890123456.5", "1234567890123456.5", "1234567890123456.5", "1234567890123456.5"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(canonical(c.in, NumberForm::kParity), c.parity) << c.in;
    EXPECT_EQ(canonical(c.in, NumberForm::kFloatKept), c.kept) << c.in;
    EXPECT_EQ(canonical(c.in, NumberForm::kPositional), c.positional) << c.in;
    // The compact writer takes no form argument, so it has to agree with the parity column.
    auto v = deserialize_json_value(c.in);
    ASSERT_TRUE(v.has_value()) << c.in;
    EXPECT_EQ(to_compact_json(*v).value_or("failed"), c.parity) << c.in;
  }
}

TEST(JsonWriter, StringsEscapeOnlyQuotesBackslashesAndControls) {
  std::string out;
  // The length 16 is the count of bytes in the literal. The slash, DEL and the two bytes of the
  // non-ASCII letter must come out raw, since only quotes, backslashes and bytes below 0x20 are
  // escaped.
  append_json_string(out, std::string("a\"b\\c/\x7f\n\t\b\f\r\x1f\x01\xc3\xa9", 16));
  EXPECT_EQ(out, "\"a\\\"b\\\\c/\x7f\\n\\t\\b\\f\\r\\u001f\\u0001\xc3\xa9\"");
}

// Each byte that needs an escape, at every offset around the scanner's word
// boundaries, with non-ASCII text before and after it.
TEST(JsonWriter, StringEscapesAreFoundAtEveryOffset) {
  const struct {
    char byte;
    std::string_view escape;
  } stops[] = {{'"', "\\\""}, {'\\', "\\\\"}, {'\n', "\\n"}, {'\x01', "\\u0001"}, {'\x1f', "\\u001f"}};
  for (const auto& stop : stops) {
    // Two non-ASCII bytes follow the run of `a`, so the byte to escape sits at offsets 2 to 41 of
    // the text. DEL comes right after it, a byte that must not be taken for a control.
    for (size_t at = 0; at < 40; ++at) {
      const std::string before = std::string(at, 'a') + "\xc3\xa9";
      const std::string after = "\x7f\xf0\x9f\x98\x80 tail";
      // Text already in the output must stay, as the escaper appends.
      std::string out = "prefix";
      append_json_string(out, before + stop.byte + after);
      EXPECT_EQ(out, "prefix\"" + before + std::string(stop.escape) + after + "\"") << int(stop.byte) << " at " << at;
    }
  }
  // With nothing to escape, the whole run has to be copied up to its end.
  std::string plain;
  append_json_string(plain, std::string(40, 'x'));
  EXPECT_EQ(plain, "\"" + std::string(40, 'x') + "\"");
}

TEST(TextBuffer, WritesTheSameStringsAsTheEscaperAndTellsNonAscii) {
  // Kept in a variable because the table holds only a view of it. The control byte at the very end
  // forces an escape after 300 plain bytes.
  const std::string long_tail = std::string(300, 'y') + "\x01";
  const struct {
    std::string_view text;
    bool non_ascii;
  } cases[] = {
      {"", false},
      {"plain", false},
      {"q\"\\\n\x01\x7f", false},
      {"\xc3\xa9", true},
      {"a\n\xf0\x9f\x98\x80", true},
      {long_tail, false},  // grows the buffer past its first room
      {"\xff", true},
  };
  // Neither side is cleared between cases, so the final comparison also shows that earlier bytes
  // survive when the buffer grows.
  TextBuffer buffer;
  std::string expected;
  for (const auto& c : cases) {
    // The returned flag is about this text alone: DEL is 0x7f and still ASCII, while a lone 0xff
    // counts as non-ASCII although it is not valid UTF-8.
    EXPECT_EQ(buffer.append_json_string(c.text), c.non_ascii) << c.text;
    append_json_string(expected, c.text);
    buffer.append(',');
    expected += ',';
  }
  buffer.append("end");
  expected += "end";
  EXPECT_EQ(buffer.view(), expected);
  EXPECT_GE(buffer.capacity(), buffer.size());
  buffer.clear();
  EXPECT_EQ(buffer.view(), "");
}

// `B` is byte 0x42 and `a` is 0x61, so the capital comes first whatever the order in the input.
// Empty containers stay on one line in the pretty text too.
TEST(JsonWriter, ObjectsAreWrittenInKeyOrderCompactAndPretty) {
  auto v = deserialize_json_value(R"({"b": [1, {}], "B": [], "a": {"x": null}})");
  ASSERT_TRUE(v);
  EXPECT_EQ(*to_compact_json(*v), R"({"B":[],"a":{"x":null},"b":[1,{}]})");
  EXPECT_EQ(*to_canonical_json(*v), R"({"B":[],"a":{"x":null},"b":[1,{}]})");
  EXPECT_EQ(*to_pretty_json(*v),
            "{\n  \"B\": [],\n  \"a\": {\n    \"x\": null\n  },\n  \"b\": [\n    1,\n    {}\n  ]\n}\n");
}

TEST(JsonWriter, NonFiniteNumbersFailTheWholeWrite) {
  // The NaN comes after a good element, so the write has to fail even though some text could
  // already be made.
  JsonArray a{JsonValue(1), JsonValue(std::nan(""))};
  auto r = to_compact_json(JsonValue(a));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "non-finite numbers are not valid JSON");
  auto kept = to_canonical_json(JsonValue(a), NumberForm::kFloatKept);
  ASSERT_FALSE(kept);
  EXPECT_EQ(kept.error().message(), "non-finite numbers are not valid JSON");
  // A failed append leaves the caller's text as it was.
  std::string out = "keep";
  EXPECT_FALSE(append_json(out, JsonValue(std::numeric_limits<double>::infinity())));
  EXPECT_EQ(out, "keep");
  JsonWriter w;
  // The chain carries on past the bad number. The writer remembers the failure, and it surfaces in
  // finish().
  w.begin_object().key("n").value(JsonValue(-std::numeric_limits<double>::infinity())).end_object();
  EXPECT_FALSE(w.finish());
}

TEST(JsonWriter, WritesMembersInTheCallersOrder) {
  JsonWriter compact;
  // The literal "1" takes the `const char*` overload of member. Without that overload a pointer
  // would convert to bool before string_view, and the member would read `true`.
  compact.begin_object().member("z", "1").key("a").begin_array().integer(-1).unsigned_integer(2).end_array();
  compact.key("o").begin_object().end_object().end_object();
  EXPECT_EQ(*compact.finish(), R"({"z":"1","a":[-1,2],"o":{}})");

  JsonWriter pretty(JsonWriter::Style::kPretty);
  pretty.begin_object().member("status", "failure").key("error").begin_object().member("message", "m");
  pretty.end_object().end_object();
  EXPECT_EQ(*pretty.finish(), "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"m\"\n  }\n}\n");
}

TEST(JsonWriter, MemberShorthandsForOptionalTextsAndListsOfTexts) {
  JsonWriter w;
  // An empty optional still writes its key, with null as the value, and an empty list writes `[]`.
  // Texts inside a list are escaped like any other string.
  w.begin_object()
      .member("some", std::optional<std::string>("s"))
      .member("none", std::optional<std::string>())
      .member("list", std::vector<std::string>{"a", "\""})
      .member("empty", std::vector<std::string>{})
      .end_object();
  EXPECT_EQ(*w.finish(), R"({"some":"s","none":null,"list":["a","\""],"empty":[]})");
}

}  // namespace
}  // namespace zelk::base
