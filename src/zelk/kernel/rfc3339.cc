#include "zelk/kernel/rfc3339.h"

#include "zelk/base/clock.h"

namespace zelk::kernel {

namespace {

// Exactly `width` ASCII digits, read as a number, or -1.
int64_t fixed_digits(std::string_view text, size_t width) {
  if (text.size() != width) return -1;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + (c - '0');
  }
  return value;
}

int64_t floor_div(int64_t a, int64_t b) {
  int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Splits at every `sep` into exactly three parts, or fails.
bool split3(std::string_view text, char sep, std::string_view out[3]) {
  size_t first = text.find(sep);
  if (first == std::string_view::npos) return false;
  size_t second = text.find(sep, first + 1);
  if (second == std::string_view::npos) return false;
  if (text.find(sep, second + 1) != std::string_view::npos) return false;
  out[0] = text.substr(0, first);
  out[1] = text.substr(first + 1, second - first - 1);
  out[2] = text.substr(second + 1);
  return true;
}

}  // namespace

std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text) {
  const size_t t = text.find('T');
  if (t == std::string_view::npos) return std::nullopt;
  std::string_view date = text.substr(0, t);
  std::string_view time = text.substr(t + 1);
  if (time.empty()) return std::nullopt;

  std::string_view date_parts[3];
  if (!split3(date, '-', date_parts)) return std::nullopt;
  const int64_t year = fixed_digits(date_parts[0], 4);
  const int64_t month = fixed_digits(date_parts[1], 2);
  const int64_t day = fixed_digits(date_parts[2], 2);
  if (year < 0 || month < 1 || month > 12 || day < 1 || day > base::days_in_month(year, month)) return std::nullopt;

  int64_t offset = 0;
  std::string_view clock;
  if (text.back() == 'Z') {
    clock = time.substr(0, time.size() - 1);
  } else {
    const size_t sign = time.find_first_of("+-", 1);
    if (sign == std::string_view::npos) return std::nullopt;
    clock = time.substr(0, sign);
    std::string_view zone = time.substr(sign + 1);
    const size_t colon = zone.find(':');
    if (colon == std::string_view::npos || zone.find(':', colon + 1) != std::string_view::npos) return std::nullopt;
    const int64_t zone_hours = fixed_digits(zone.substr(0, colon), 2);
    const int64_t zone_minutes = fixed_digits(zone.substr(colon + 1), 2);
    if (zone_hours < 0 || zone_hours > 23 || zone_minutes < 0 || zone_minutes > 59) return std::nullopt;
    offset = zone_hours * 3600 + zone_minutes * 60;
    if (time[sign] == '-') offset = -offset;
  }

  std::string_view clock_parts[3];
  if (!split3(clock, ':', clock_parts)) return std::nullopt;
  const int64_t hours = fixed_digits(clock_parts[0], 2);
  const int64_t minutes = fixed_digits(clock_parts[1], 2);
  std::string_view seconds_text = clock_parts[2];
  std::string_view fraction;
  if (const size_t dot = seconds_text.find('.'); dot != std::string_view::npos) {
    fraction = seconds_text.substr(dot + 1);
    seconds_text = seconds_text.substr(0, dot);
  }
  const int64_t seconds = fixed_digits(seconds_text, 2);
  if (hours < 0 || hours > 23 || minutes < 0 || minutes > 59 || seconds < 0 || seconds > 59) return std::nullopt;
  if (fraction.size() > 9) return std::nullopt;
  uint32_t nanos = 0;
  for (size_t i = 0; i < 9; ++i) {
    uint32_t digit = 0;
    if (i < fraction.size()) {
      if (fraction[i] < '0' || fraction[i] > '9') return std::nullopt;
      digit = static_cast<uint32_t>(fraction[i] - '0');
    }
    nanos = nanos * 10 + digit;
  }

  const int64_t utc_seconds = hours * 3600 + minutes * 60 + seconds - offset;
  Rfc3339Instant instant;
  instant.days = base::days_from_civil(year, month, day) + floor_div(utc_seconds, 86400);
  instant.second_of_day = utc_seconds - floor_div(utc_seconds, 86400) * 86400;
  instant.nanosecond = nanos;
  return instant;
}

}  // namespace zelk::kernel
