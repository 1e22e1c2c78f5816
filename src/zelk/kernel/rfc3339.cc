/*
 * Turns a timestamp text into a UTC day number, second of day and nanosecond: the text is split
 * into fields, each is checked for width and range, and only then are date, time and offset
 * combined, so any failure returns nullopt.
 */
#include "zelk/kernel/rfc3339.h"

#include "zelk/base/clock.h"

namespace zelk::kernel {

namespace {

// Exactly `width` ASCII digits, read as a number, or -1.
int64_t fixed_digits(std::string_view text, size_t width) {
  // With the widths used here, 4 and 2, this also caps the value at 9999, so the sum below cannot
  // overflow.
  if (text.size() != width) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

// Rounds toward negative infinity where C++ division truncates toward zero: -1800 / 86400 gives 0,
// this gives -1.
int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) {
  auto p = base::split_timestamp(text);
  if (!p) return std::nullopt;
  const int64_t year = fixed_digits(p->year, 4);
  const int64_t month = fixed_digits(p->month, 2);
  const int64_t day = fixed_digits(p->day, 2);
  // The month range is tested first, so days_in_month is called only with 1 to 12.
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > base::days_in_month(year, month)) return std::nullopt;

  int64_t offset = 0;
  if (p->offset_sign != 0) {
    const int64_t zone_hours = fixed_digits(p->offset_hours, 2);
    const int64_t zone_minutes = fixed_digits(p->offset_minutes, 2);
    if (zone_hours < 0 || zone_hours > 23 || zone_minutes < 0 || zone_minutes > 59) return std::nullopt;
    offset = p->offset_sign * (zone_hours * 3600 + zone_minutes * 60);
  }

  const int64_t hours = fixed_digits(p->hour, 2);
  const int64_t minutes = fixed_digits(p->minute, 2);
  const int64_t seconds = fixed_digits(p->second, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return std::nullopt;
  auto nanos = base::parse_fraction_nanos(p->fraction);
  if (!nanos) return std::nullopt;

  // An offset ahead of UTC is subtracted: 00:30 at +01:00 gives -1800, which becomes second 84600
  // of the previous day.
  const int64_t utc_seconds = hours * 3600 + minutes * 60 + seconds - offset;
  Rfc3339Instant instant;
  instant.days = base::days_from_civil(year, month, day) + floor_div(utc_seconds, 86400);
  instant.second_of_day = utc_seconds - floor_div(utc_seconds, 86400) * 86400;
  instant.nanosecond = *nanos;
  return instant;
}

}  // namespace zelk::kernel
