/*
 * Pins down which texts the timestamp reader and its digit readers accept and which values they
 * give. Tables of accepted and refused texts run through parse_history_instant, then the number
 * readers and base::parse_fraction_nanos are tried directly at their limits. Each check prints the
 * text it failed on.
 */
#include "zelk/runner/history_instant.h"

#include <gtest/gtest.h>

#include "zelk/base/clock.h"

namespace zelk::runner {
namespace {

// The rows at 1'797'136'200 are one instant written with three offsets. Others show that digit
// counts are free ("2026-1-1T10:0:0Z"), that an empty fraction reads as zero, and that times
// before 1970 count downwards.
TEST(HistoryInstant, ParsesTimestampsIntoUtcInstants) {
  struct Case {
    const char* text;
    int64_t seconds;
    uint32_t nanos;
  } cases[] = {
      {"1970-01-01T00:00:00Z", 0, 0},
      {"2026-12-13T04:30:00Z", 1'797'136'200, 0},
      {"2026-12-13T06:30:00+02:00", 1'797'136'200, 0},
      {"2026-12-13T02:00:00-02:30", 1'797'136'200, 0},
      {"2024-02-29T00:00:00Z", 1'709'164'800, 0},
      {"2000-02-29T00:00:00Z", 951'782'400, 0},
      {"2026-01-01T10:00:00.5Z", 1'767'261'600, 500'000'000},
      {"2026-01-01T10:00:00.123456789Z", 1'767'261'600, 123'456'789},
      {"2026-01-01T10:00:00.Z", 1'767'261'600, 0},
      {"2026-1-1T10:0:0Z", 1'767'261'600, 0},
      {"+2026-01-01T10:00:00Z", 1'767'261'600, 0},
      {"2026-01-01T10:00:00+2:0", 1'767'254'400, 0},
      {"2026-12-31T23:59:60Z", 1'798'761'600, 0},
      {"1969-12-31T23:59:59Z", -1, 0},
  };
  for (const auto& c : cases) {
    auto instant = parse_history_instant(c.text);
    ASSERT_TRUE(instant.has_value()) << c.text;
    EXPECT_EQ(instant->seconds, c.seconds) << c.text;
    EXPECT_EQ(instant->nanos, c.nanos) << c.text;
  }
  // Two empty results would also compare equal, but the table above has already shown that the
  // left side parses.
  EXPECT_EQ(parse_history_instant("2026-12-31T23:59:60Z"), parse_history_instant("2027-01-01T00:00:00Z"));
}

// The refusals cover the calendar (1900 is no leap year, 2000 above is), missing or surplus
// fields, lower-case separators, values one past their range and signs in fields that take none.
TEST(HistoryInstant, RefusesTextsThatAreNotTimestamps) {
  for (const char* text : {
           "2023-02-29T00:00:00Z", "1900-02-29T00:00:00Z", "2026-04-31T00:00:00Z", "2026-13-01T00:00:00Z",
           "2026-00-01T00:00:00Z", "2026-01-00T00:00:00Z", "-2026-01-01T00:00:00Z", "2026-01-01-01T00:00:00Z",
           "2026-01T00:00:00Z", "2026-01-01t10:00:00Z", "2026-01-01T10:00:00z", "2026-01-01 10:00:00Z",
           "2026-01-01T10:00:00", "2026-01-01T10:00Z", "2026-01-01T10:00:00+02", "2026-01-01T10:00:00+24:00",
           "2026-01-01T10:00:00+02:60", "2026-01-01T10:00:00+02:00:00", "2026-01-01T24:00:00Z",
           "2026-01-01T23:60:00Z", "2026-01-01T23:59:61Z", "2026-01-01T10:00:00.1234567890Z",
           "2026-01-01T10:00:00.5xZ", "2026-01-01T+10:00:00Z", "2026-01-01TZ", "2026-01-01T", "T10:00:00Z", "",
           "2026-01-01T10:00:00+-2:00",
       }) {
    EXPECT_FALSE(parse_history_instant(text).has_value()) << text;
  }
}

TEST(HistoryInstant, NumberReaders) {
  EXPECT_EQ(parse_signed_number("+7"), 7);
  EXPECT_EQ(parse_signed_number("-2147483648"), INT32_MIN);
  EXPECT_EQ(parse_signed_number("2147483647"), INT32_MAX);
  // The two ten-digit numbers are each one past the end of the 32-bit range.
  for (const char* bad : {"", "+", "-", "2147483648", "-2147483649", "1a", " 1", "++1"})
    EXPECT_FALSE(parse_signed_number(bad).has_value()) << bad;

  EXPECT_EQ(parse_unsigned_digits("007"), 7u);
  EXPECT_EQ(parse_unsigned_digits("4294967295"), UINT32_MAX);
  for (const char* bad : {"", "+1", "-1", "4294967296", "1.0"})
    EXPECT_FALSE(parse_unsigned_digits(bad).has_value()) << bad;

  // A fraction is scaled to nine digits, so "5" is half a second and "000000001" one nanosecond; a
  // tenth digit is refused rather than rounded.
  EXPECT_EQ(base::parse_fraction_nanos(""), 0u);
  EXPECT_EQ(base::parse_fraction_nanos("5"), 500'000'000u);
  EXPECT_EQ(base::parse_fraction_nanos("000000001"), 1u);
  EXPECT_EQ(base::parse_fraction_nanos("999999999"), 999'999'999u);
  for (const char* bad : {"1234567890", "1a", "+1"}) EXPECT_FALSE(base::parse_fraction_nanos(bad).has_value()) << bad;
}

}  // namespace
}  // namespace zelk::runner
