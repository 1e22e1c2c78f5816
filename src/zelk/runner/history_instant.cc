/*
 * Turns a date-time text into seconds since 1970 in UTC plus nanoseconds. base::split_timestamp
 * cuts the text into fields, the two number readers here turn them into values, and ranges are
 * checked before they enter the arithmetic. A failure at any step ends the parse with nullopt. The
 * functions keep no state between calls.
 */
#include "zelk/runner/history_instant.h"

#include <limits>

#include "zelk/base/clock.h"

namespace zelk::runner {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

std::optional<int32_t> parse_signed_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  int64_t value = 0;
  // The negative side reaches one further, so the limit is held in 64 bits: 2147483648 after "-",
  // 2147483647 otherwise.
  const int64_t limit = negative ? -int64_t{std::numeric_limits<int32_t>::min()} : std::numeric_limits<int32_t>::max();
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + (c - '0');
    // Testing after each digit keeps value small enough that the next multiplication by ten cannot
    // overflow, however long the text; leading zeros cost nothing.
    if (value > limit) return std::nullopt;
  }
  return static_cast<int32_t>(negative ? -value : value);
}

std::optional<uint32_t> parse_unsigned_digits(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (!is_digit(c)) return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > std::numeric_limits<uint32_t>::max()) return std::nullopt;
  }
  return static_cast<uint32_t>(value);
}

std::optional<HistoryInstant> parse_history_instant(std::string_view text) {
  auto p = base::split_timestamp(text);
  if (!p) return std::nullopt;
  auto year = parse_signed_number(p->year);
  auto month = parse_unsigned_digits(p->month);
  auto day = parse_unsigned_digits(p->day);
  if (!year || !month || !day) return std::nullopt;
  // The month is checked first, so days_in_month is only asked about months 1 to 12.
  if (*month < 1 || *month > 12 || *day < 1 || *day > base::days_in_month(*year, *month)) return std::nullopt;

  int64_t offset = 0;
  if (p->offset_sign != 0) {
    auto hours = parse_signed_number(p->offset_hours);
    auto minutes = parse_signed_number(p->offset_minutes);
    if (!hours || !minutes || *hours < 0 || *hours > 23 || *minutes < 0 || *minutes > 59) return std::nullopt;
    // The offset is local time minus UTC and is subtracted below: "+02:00" gives 7200, which turns
    // 06:30 into 04:30Z.
    offset = p->offset_sign * (int64_t{*hours} * 3600 + int64_t{*minutes} * 60);
  }

  auto hour = parse_unsigned_digits(p->hour);
  auto minute = parse_unsigned_digits(p->minute);
  auto second = parse_unsigned_digits(p->second);
  auto nanos = base::parse_fraction_nanos(p->fraction);
  // A leap second counts as a whole second: 23:59:60 is midnight.
  if (!hour || !minute || !second || !nanos || *hour > 23 || *minute > 59 || *second > 60) return std::nullopt;

  const int64_t days = base::days_from_civil(*year, *month, *day);
  return HistoryInstant{days * 86400 + int64_t{*hour} * 3600 + int64_t{*minute} * 60 + int64_t{*second} - offset,
                        *nanos};
}

}  // namespace zelk::runner
