/*
 * Holds the digest helpers and the clock to known answers. The formatter is checked against fixed
 * instants; the calendar arithmetic is then checked against fixed day counts and, from 1970 on,
 * against the formatter's own dates.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/base/digest.h"

namespace zelk::base {
namespace {

TEST(Digest, Sha256OfExactBytes) {
  EXPECT_EQ(sha256_prefixed_hex(""), "sha256:e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_NE(sha256_hex("abc\n"), sha256_hex("abc"));
  EXPECT_TRUE(is_sha256_digest_string(sha256_prefixed_hex("x")));
  // Prefix and length are right, so the upper-case digits alone make it fail.
  EXPECT_FALSE(is_sha256_digest_string("sha256:" + std::string(64, 'A')));
  // The length is given because the bytes start with NUL, which would otherwise end the string at
  // once.
  EXPECT_EQ(hex_lower(std::string("\x00\xff\x10", 3)), "00ff10");
}

// Seconds before 1970 come out as the epoch, nanoseconds are cut and not rounded (999'999'999
// gives .999), and INT64_MAX keeps its month, day and time while the year stops at 2147483647.
TEST(Clock, FormatsUtcWithMilliseconds) {
  struct Case {
    int64_t seconds;
    uint32_t nanos;
    std::string_view want;
  } cases[] = {
      {-5, 7, "1970-01-01T00:00:00.000Z"},
      {0, 999'999'999, "1970-01-01T00:00:00.999Z"},
      {1709164800, 0, "2024-02-29T00:00:00.000Z"},
      {1709251199, 999'000'000, "2024-02-29T23:59:59.999Z"},
      {951782400, 0, "2000-02-29T00:00:00.000Z"},
      {4107542400, 0, "2100-03-01T00:00:00.000Z"},
      {253402300800, 0, "10000-01-01T00:00:00.000Z"},
      {INT64_MAX, 0, "2147483647-12-04T15:30:07.000Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_rfc3339(c.seconds, c.nanos), c.want) << c.seconds;
  std::string now = format_rfc3339_now();
  EXPECT_EQ(now.size(), 24u);
  EXPECT_EQ(now.back(), 'Z');
}

TEST(Clock, CalendarDaysAgreeWithTheFormatter) {
  struct Case {
    int64_t year, month, day, days;
  } cases[] = {
      {1970, 1, 1, 0}, {1969, 12, 31, -1}, {2000, 2, 29, 11016}, {2000, 3, 1, 11017},
      {1600, 1, 1, -135140}, {-1, 3, 1, -719834}, {2100, 3, 1, 47541},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(days_from_civil(c.year, c.month, c.day), c.days) << c.year << "-" << c.month << "-" << c.day;
    // The formatter holds earlier instants at the epoch, so only days from 1970 on can be
    // compared: 11016 * 86400 is 951782400, which is 2000-02-29.
    if (c.days >= 0) {
      EXPECT_EQ(format_rfc3339(c.days * 86400, 0).substr(0, 10), fmt::format("{:04}-{:02}-{:02}", c.year, c.month, c.day));
    }
  }
  struct Length {
    int64_t year, month, days;
  } lengths[] = {{2024, 2, 29}, {2023, 2, 28}, {1900, 2, 28}, {2000, 2, 29}, {2023, 4, 30}, {2023, 12, 31}, {2023, 1, 31}};
  for (const auto& l : lengths) EXPECT_EQ(days_in_month(l.year, l.month), l.days) << l.year << "-" << l.month;
}

}  // namespace
}  // namespace zelk::base
