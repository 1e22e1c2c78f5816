// The one clock of the system: RFC 3339 timestamps in UTC with exactly three
// fractional digits and the suffix Z ("2024-02-29T23:59:59.999Z"), and the
// calendar arithmetic every timestamp parser shares.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::base {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (negative before it). The date is taken as given, not checked.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// The length of `month` (1..12) in `year`: February has 29 days in years
// divisible by 4 but not by 100, and in years divisible by 400.
int64_t days_in_month(int64_t year, int64_t month);

// The pieces of an RFC 3339 date-time, split but not read, so parsers with
// different digit rules share one structure: the date before the first "T"
// in exactly three pieces at "-"; a final "Z", else the first "+" or "-"
// after the time's first character followed by exactly two pieces at ":";
// the clock in exactly three pieces at ":", the seconds split at the first ".".
struct TimestampPieces {
  std::string_view year, month, day;
  std::string_view hour, minute, second;
  std::string_view fraction;  // after the ".", possibly empty
  int offset_sign = 0;        // 0 for "Z", else +1 or -1
  std::string_view offset_hours, offset_minutes;
};
// Nothing when a piece is missing or the time part is empty.
std::optional<TimestampPieces> split_timestamp(std::string_view text);

// Zero to nine ASCII digits of a fraction of a second, as nanoseconds ("5" is
// 500,000,000; "" is 0); nothing for ten or more digits or another character.
std::optional<uint32_t> parse_fraction_nanos(std::string_view text);

// The wall clock now. A clock before 1970 gives the epoch. Cannot fail.
std::string format_rfc3339_now();
// The timestamp of `seconds` since the epoch plus `nanos` (truncated to the
// millisecond); negative seconds give the epoch; years above 2147483647 are capped.
std::string format_rfc3339(int64_t seconds, uint32_t nanos);

}  // namespace zelk::base
