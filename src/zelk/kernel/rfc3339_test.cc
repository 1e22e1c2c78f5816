/*
 * Checks the timestamp parser in three ways: exact values for accepted texts, refusal of malformed
 * or out-of-range ones, and equality and order of parsed instants.
 */
#include "zelk/kernel/rfc3339.h"

#include <gtest/gtest.h>

namespace zelk::kernel {
namespace {

// The rows cover both sides of 1970, leap days, offsets and fractions of different lengths. A
// fraction of .5 is scaled to 500000000, a bare point counts as zero, and 12:00 at -05:00 is 43200
// + 18000 = 61200 seconds.
TEST(Rfc3339, ParsesAcceptedTextsToExactInstants) {
  struct Case {
    const char* text;
    int64_t days;
    int64_t second;
    uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0, 0},
      {"1969-12-31T23:59:59Z", -1, 86399, 0},
      {"2024-01-01T00:30:00+01:00", 19722, 84600, 0},
      {"2024-02-29T12:00:00Z", 19782, 43200, 0},
      {"2000-02-29T00:00:00Z", 11016, 0, 0},
      {"2024-01-01T12:00:00.5Z", 19723, 43200, 500000000},
      {"2024-01-01T12:00:00.Z", 19723, 43200, 0},
      {"2024-01-01T12:00:00.123456789Z", 19723, 43200, 123456789},
      {"2024-01-01T12:00:00.123-05:00", 19723, 61200, 123000000},
      {"0000-03-01T00:00:00Z", -719468, 0, 0},
  };
  for (const Case& c : cases) {
    auto instant = parse_rfc3339_instant(c.text);
    // Stops the test on a refused text, since the lines after it dereference the optional.
    ASSERT_TRUE(instant.has_value()) << c.text;
    EXPECT_EQ(instant->days, c.days) << c.text;
    EXPECT_EQ(instant->second_of_day, c.second) << c.text;
    EXPECT_EQ(instant->nanosecond, c.nanos) << c.text;
  }
}

// Together with the accepted 2000-02-29, the refused 1900-02-29 pins the century rule: a year
// divisible by 100 is leap only when 400 divides it.
TEST(Rfc3339, RefusesTextsOutsideTheGrammar) {
  for (const char* text : {"2023-02-29T12:00:00Z", "1900-02-29T00:00:00Z", "2024-01-01T12:00:00.1234567890Z",
                           "2024-01-01T23:59:60Z", "2024-01-01T24:00:00Z", "2024-01-01t00:00:00Z",
                           "2024-01-01T00:00:00z", "2024-01-01 00:00:00Z", "2024-01-01T00:00:00+0100",
                           "2024-01-01T00:00:00+1:00", "2024-01-01T00:00:00", "2024-1-01T00:00:00Z",
                           "2024-01-01-T00:00:00Z", "2024-01-01T", "2024-04-31T00:00:00Z", "2024-01-01T00:00Z",
                           "2024-01-01T00:00:0aZ", "2024-01-01T00:00:00+24:00", "", "Z"}) {
    EXPECT_FALSE(parse_rfc3339_instant(text).has_value()) << text;
  }
}

// Both texts reduce to day 19722, second 84600. The second pair differs only in nanosecond, the
// member compared last.
TEST(Rfc3339, OrdersTheSameMomentEquallyAcrossOffsets) {
  EXPECT_EQ(parse_rfc3339_instant("2024-01-01T00:30:00+01:00"), parse_rfc3339_instant("2023-12-31T23:30:00Z"));
  EXPECT_LT(*parse_rfc3339_instant("2024-01-01T00:00:00.1Z"), *parse_rfc3339_instant("2024-01-01T00:00:00.2Z"));
}

}  // namespace
}  // namespace zelk::kernel
