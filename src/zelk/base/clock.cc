#include "zelk/base/clock.h"

#include <fmt/format.h>

#include <ctime>

namespace zelk::base {

std::string format_rfc3339(int64_t seconds, uint32_t nanos) {
  if (seconds < 0) {
    seconds = 0;
    nanos = 0;
  }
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
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t year = yoe + era * 400;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  int64_t mp = (5 * doy + 2) / 153;
  int64_t day = doy - (153 * mp + 2) / 5 + 1;
  int64_t month = mp < 10 ? mp + 3 : mp - 9;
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
