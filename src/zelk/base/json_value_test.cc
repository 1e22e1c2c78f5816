/*
 * Pins down member order in objects and the difference between the two equalities: the operator,
 * which ignores number kinds, and json_values_match, which keeps them apart. The match cases are a
 * table, mostly built by parsing text, so they also depend on the reader choosing the expected
 * kind for each literal.
 */
#include "zelk/base/json_value.h"

#include <gtest/gtest.h>

#include <iterator>
#include <limits>

#include "zelk/base/json_value_read.h"

namespace zelk::base {
namespace {

TEST(JsonValue, ObjectsOrderMembersByKeyBytes) {
  JsonObject obj;
  obj["b"] = 1;
  obj["B"] = 2;
  obj["a"] = 3;
  std::string order;
  for (const auto& [k, v] : obj) order += k;
  // Upper-case B is byte 0x42 and sorts before a, 0x61.
  EXPECT_EQ(order, "Bab");
}

TEST(JsonValue, NumbersCompareUnderParity) {
  EXPECT_EQ(JsonValue(1.0), JsonValue(1));
  EXPECT_EQ(JsonValue(uint64_t{5}), JsonValue(int64_t{5}));
  EXPECT_NE(JsonValue(1.5), JsonValue(1));
  // 2^63 is one past INT64_MAX, so this float must reduce to the unsigned kind.
  EXPECT_EQ(JsonValue(9223372036854775808.0), JsonValue(uint64_t{9223372036854775808ull}));
}

JsonValue json(const char* text) {
  // A parse failure is recorded with its text, then null stands in so the test can go on.
  auto value = deserialize_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value.value_or(JsonValue());
}

TEST(JsonValuesMatch, NumbersMatchOnlyWithinTheirKind) {
  struct Case {
    JsonValue a;
    JsonValue b;
    bool match;
  };
  const Case cases[] = {
      {json("1"), json("1"), true},
      {json("1"), json("1.0"), false},
      {JsonValue(1), JsonValue(uint64_t{1}), false},
      {json("18446744073709551615"), JsonValue(std::numeric_limits<uint64_t>::max()), true},
      {json("1.5"), json("1.5"), true},
      {json("-0.0"), json("0.0"), true},
      {json(R"("1")"), json("1"), false},
      {json("null"), json("null"), true},
      {json("true"), json("false"), false},
      {json(R"([1, {"a": [2]}])"), json(R"([1, {"a": [2]}])"), true},
      {json(R"([1, {"a": [2]}])"), json(R"([1, {"a": [2.0]}])"), false},
      {json("[1, 2]"), json("[2, 1]"), false},
      {json("[1]"), json("[1, 1]"), false},
      {json(R"({"a": 1})"), json(R"({"b": 1})"), false},
      {json(R"({"a": 1})"), json(R"({"a": 1, "b": 2})"), false},
      {json(R"({"b": "x", "a": 1})"), json(R"({"a": 1, "b": "x"})"), true},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    EXPECT_EQ(json_values_match(c.a, c.b), c.match) << i;
    // The swapped call checks that matching is symmetric.
    EXPECT_EQ(json_values_match(c.b, c.a), c.match);
  }
}

}  // namespace
}  // namespace zelk::base
