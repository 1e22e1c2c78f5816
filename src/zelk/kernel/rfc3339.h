// A strict subset of RFC 3339 parsed into an exact, ordered UTC instant, so
// grant validity windows can be compared without a clock or time-zone data.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk::kernel {

// One moment in UTC. Instants written in different offsets compare equal.
struct Rfc3339Instant {
  int64_t days = 0;           // days since 1970-01-01 (negative before it)
  int64_t second_of_day = 0;  // 0..86399
  uint32_t nanosecond = 0;    // 0..999,999,999

  friend auto operator<=>(const Rfc3339Instant&, const Rfc3339Instant&) = default;
};

// The instant named by `text`, or nothing when the text is outside the
// accepted grammar (upper-case "T" and "Z", 4-digit year, 2-digit fields,
// at most 9 fraction digits, "Z" or a "+hh:mm"/"-hh:mm" offset, no leap second).
std::optional<Rfc3339Instant> parse_rfc3339_instant(std::string_view text);

}  // namespace zelk::kernel
