#include "zelk/base/json_value.h"

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(JsonValue, ObjectsOrderMembersByKeyBytes) {
  JsonObject obj;
  obj["b"] = 1;
  obj["B"] = 2;
  obj["a"] = 3;
  std::string order;
  for (const auto& [k, v] : obj) order += k;
  EXPECT_EQ(order, "Bab");
}

TEST(JsonValue, NumbersCompareUnderParity) {
  EXPECT_EQ(JsonValue(1.0), JsonValue(1));
  EXPECT_EQ(JsonValue(uint64_t{5}), JsonValue(int64_t{5}));
  EXPECT_NE(JsonValue(1.5), JsonValue(1));
  EXPECT_EQ(JsonValue(9223372036854775808.0), JsonValue(uint64_t{9223372036854775808ull}));
}

}  // namespace
}  // namespace zelk::base
