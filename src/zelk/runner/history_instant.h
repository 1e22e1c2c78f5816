// The one timestamp reader of `zelk history`: RFC 3339 date-times turned into
// instants, strict about structure and ranges but not about digit counts, so
// bounds, receipt times and ledger start times all compare the same way.
#pragma once

#include <compare>
#include <cstdint>
#include <optional>
#include <string_view>

namespace zelk::runner {

// Whole seconds since 1970-01-01T00:00:00Z and nanoseconds (0..999,999,999).
struct HistoryInstant {
  int64_t seconds = 0;
  uint32_t nanos = 0;
  friend auto operator<=>(const HistoryInstant&, const HistoryInstant&) = default;
};

// "<year>-<month>-<day>T<hour>:<minute>:<second>[.<fraction>]" ending in "Z"
// or "+hh:mm"/"-hh:mm"; digit counts are free, a second of 60 counts as 60
// seconds. Nothing when the text is not such a timestamp.
std::optional<HistoryInstant> parse_history_instant(std::string_view text);

// A 32-bit decimal number with an optional leading "+" or "-".
std::optional<int32_t> parse_signed_number(std::string_view text);
// One or more ASCII digits forming a 32-bit unsigned number; no sign.
std::optional<uint32_t> parse_unsigned_digits(std::string_view text);
// Fractions of a second are read by base::parse_fraction_nanos.

}  // namespace zelk::runner
