// JSON helpers of the tests: reading a text a test wrote or a program
// printed, the compact text of a value for comparisons and messages, and a
// record's array form.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <span>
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

// The object `record` in its array form: the values of `names` in that order
// (null for an absent one), then `extra` more values, or `drop` fewer.
inline base::JsonValue array_form(const base::JsonValue& record, std::span<const std::string_view> names,
                                  size_t extra = 0, size_t drop = 0) {
  base::JsonArray values;
  for (std::string_view name : names) {
    const base::JsonValue* member = record.find(name);
    values.push_back(member ? *member : base::JsonValue());
  }
  for (size_t i = 0; i < extra; ++i) values.emplace_back("extra");
  values.resize(values.size() - std::min(drop, values.size()));
  return base::JsonValue(std::move(values));
}

}  // namespace zelk::testing
