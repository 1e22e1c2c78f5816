// JSON helpers of the tests: reading a text a test wrote or a program
// printed, and the compact text of a value for comparisons and messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::testing {

// The value of `text`; a text that does not parse fails the test and gives null.
inline base::JsonValue parse_json(std::string_view text) {
  auto value = base::deserialize_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : base::JsonValue();
}

inline std::string compact_json(const base::JsonValue& value) {
  return base::to_compact_json(value).value_or("<unprintable>");
}

}  // namespace zelk::testing
