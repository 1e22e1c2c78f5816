// The one clock of the system: RFC 3339 timestamps in UTC with exactly three
// fractional digits and the suffix Z ("2024-02-29T23:59:59.999Z"), and the
// calendar arithmetic every timestamp parser shares.
#pragma once

#include <cstdint>
#include <string>

namespace zelk::base {

// Days from 1970-01-01 to a date of the proleptic Gregorian calendar
// (negative before it). The date is taken as given, not checked.
int64_t days_from_civil(int64_t year, int64_t month, int64_t day);
// The length of `month` (1..12) in `year`: February has 29 days in years
// divisible by 4 but not by 100, and in years divisible by 400.
int64_t days_in_month(int64_t year, int64_t month);

// The wall clock now. A clock before 1970 gives the epoch. Cannot fail.
std::string format_rfc3339_now();
// The timestamp of `seconds` since the epoch plus `nanos` (truncated to the
// millisecond); negative seconds give the epoch; years above 2147483647 are capped.
std::string format_rfc3339(int64_t seconds, uint32_t nanos);

}  // namespace zelk::base
