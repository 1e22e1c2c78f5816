// The one clock of the system: RFC 3339 timestamps in UTC with exactly three
// fractional digits and the suffix Z ("2024-02-29T23:59:59.999Z").
#pragma once

#include <cstdint>
#include <string>

namespace zelk::base {

// The wall clock now. A clock before 1970 gives the epoch. Cannot fail.
std::string format_rfc3339_now();
// The timestamp of `seconds` since the epoch plus `nanos` (truncated to the
// millisecond); negative seconds give the epoch; years above 2147483647 are capped.
std::string format_rfc3339(int64_t seconds, uint32_t nanos);

}  // namespace zelk::base
