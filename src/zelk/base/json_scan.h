// The byte scanner shared by the JSON string reader and the string escaper:
// both spend their time looking for the few bytes a JSON string treats
// specially, so they look at eight bytes per step instead of one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

namespace zelk::base::json_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The length of the leading run of `p[0..n)` holding no quotation mark, no
// reverse solidus and no byte below 0x20. The high bits of the run's bytes are
// or-ed into `high`, so `high & kHighBits` tells whether the run left ASCII.
inline size_t plain_string_run(const char* p, size_t n, uint64_t& high) {
  size_t i = 0;
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= n; i += 8) {
      uint64_t x;
      std::memcpy(&x, p + i, 8);
      const uint64_t quote = x ^ (kOnes * '"');
      const uint64_t backslash = x ^ (kOnes * '\\');
      // Per byte: "is zero" of the two comparisons and "is below 0x20"; a
      // byte with its high bit set is never flagged, and only bytes after a
      // flagged one can be flagged wrongly, so the lowest flag is exact.
      const uint64_t special =
          (((quote - kOnes) & ~quote) | ((backslash - kOnes) & ~backslash) | ((x - kOnes * 0x20) & ~x)) & kHighBits;
      if (special != 0) {
        const size_t k = static_cast<size_t>(std::countr_zero(special)) / 8;
        if (k != 0) high |= x & (~uint64_t{0} >> (64 - 8 * k));
        return i + k;
      }
      high |= x;
    }
  }
  for (; i < n; ++i) {
    const unsigned char c = static_cast<unsigned char>(p[i]);
    if (c == '"' || c == '\\' || c < 0x20) break;
    high |= c;
  }
  return i;
}

// True when some byte of `p[0..n)` is 0x80 or above (the text is not ASCII).
inline bool has_high_byte(const char* p, size_t n) {
  uint64_t high = 0;
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x;
    std::memcpy(&x, p + i, 8);
    high |= x;
  }
  for (; i < n; ++i) high |= static_cast<unsigned char>(p[i]);
  return (high & kHighBits) != 0;
}

inline size_t plain_string_run(const char* p, size_t n) {
  uint64_t high = 0;
  return plain_string_run(p, n, high);
}

}  // namespace zelk::base::json_scan
