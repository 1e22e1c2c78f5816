/*
 * Splits timestamps into text pieces, converts calendar dates to day counts and formats seconds
 * since the epoch as UTC text. Splitting checks structure alone, so digits and ranges are left to
 * the caller. Both calendar conversions count days from 0000-03-01, which is 719468 days before
 * the epoch, and must keep the same constants to stay inverse to each other.
 */
#include "zelk/base/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace zelk::base {
namespace {

// The pieces of `text` between every `sep`: exactly `count` of them, or none.
bool split_exactly(std::string_view text, char sep, std::initializer_list<std::string_view*> out) {
  size_t start = 0;
  size_t i = 0;
  for (std::string_view* piece : out) {
    size_t at = text.find(sep, start);
    bool last = ++i == out.size();
    // The last piece must have no separator after it and the others must have one, so both too few
    // and too many pieces fail. Pieces may be empty, and those before a failure are already
    // written.
    if (last != (at == std::string_view::npos)) return false;
    *piece = text.substr(start, last ? std::string_view::npos : at - start);
    start = at + 1;
  }
  return true;
}

}  // namespace

std::optional<TimestampPieces> split_timestamp(std::string_view text) {
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  const std::string_view time = text.substr(t + 1);
  if (time.empty()) return std::nullopt;
  // The pieces are views into the caller's text, which must outlive them.
  TimestampPieces p;
  if (!split_exactly(text.substr(0, t), '-', {&p.year, &p.month, &p.day})) return std::nullopt;
  std::string_view clock;
  if (text.back() == 'Z') {
    clock = time.substr(0, time.size() - 1);
  } else {
    const size_t sign = time.find_first_of("+-", 1);
    if (sign == std::string_view::npos) return std::nullopt;
    clock = time.substr(0, sign);
    p.offset_sign = time[sign] == '-' ? -1 : 1;
    if (!split_exactly(time.substr(sign + 1), ':', {&p.offset_hours, &p.offset_minutes})) return std::nullopt;
  }
  if (!split_exactly(clock, ':', {&p.hour, &p.minute, &p.second})) return std::nullopt;
  if (const size_t dot = p.second.find('.'); dot != std::string_view::npos) {
    p.fraction = p.second.substr(dot + 1);
    p.second = p.second.substr(0, dot);
  }
  return p;
}

std::optional<uint32_t> parse_fraction_nanos(std::string_view text) {
  if (text.size() > 9) return std::nullopt;
  uint32_t nanos = 0;
  // Running to nine places pads short input with zeros: "25" becomes 250,000,000. The largest
  // result, 999,999,999, fits in 32 bits.
  for (size_t i = 0; i < 9; ++i) {
    uint32_t digit = 0;
    if (i < text.size()) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      digit = static_cast<uint32_t>(text[i] - '0');
    }
    nanos = nanos * 10 + digit;
  }
  return nanos;
}

int64_t days_from_civil(int64_t year, int64_t month, int64_t day) {
  // Years counted from March, so the leap day ends a year; eras of 400 years.
  const int64_t y = month <= 2 ? year - 1 : year;
  // Division truncates toward zero, so negative years are shifted first to round down: y = -1
  // gives era -1 and year_of_era 399.
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const int64_t year_of_era = y - era * 400;
  // The fraction yields the days before a month counted from March: 0 for March, 155 / 5 = 31 for
  // April, 308 / 5 = 61 for May.
  const int64_t day_of_year = (153 * (month <= 2 ? month + 9 : month - 3) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

int64_t days_in_month(int64_t year, int64_t month) {
  switch (month) {
    case 4: case 6: case 9: case 11: return 30;
    case 2: return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0 ? 29 : 28;
    default: return 31;
  }
}

std::string format_rfc3339(int64_t seconds, uint32_t nanos) {
  if (seconds < 0) {
    seconds = 0;
    nanos = 0;
  }
  // Truncated, never rounded up, so 999,999,999 gives 999 and no carry into the seconds is needed.
  uint32_t millis = (nanos % 1'000'000'000u) / 1'000'000u;
  int64_t days = seconds / 86400;
  int64_t rem = seconds % 86400;
  int hour = static_cast<int>(rem / 3600);
  int minute = static_cast<int>((rem % 3600) / 60);
  int second = static_cast<int>(rem % 60);
  // Civil-from-days over eras of 400 years, counted from 0000-03-01.
  int64_t z = days + 719468;
  int64_t era = z / 146097;
  int64_t doe = z - era * 146097;
  // The corrections remove leap days before dividing. On the last day of an era, 146096 - 100 + 4
  // - 1 = 145999 gives year 399; without the final term it would give 400.
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (month <= 2) ++year;
  if (year > 2147483647) year = 2147483647;
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", year, month, day, hour, minute, second, millis);
}

std::string format_rfc3339_now() {
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  if (ts.tv_sec < 0) return format_rfc3339(0, 0);
  return format_rfc3339(static_cast<int64_t>(ts.tv_sec), static_cast<uint32_t>(ts.tv_nsec));
}

}  // namespace zelk::base
