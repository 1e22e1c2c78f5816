// The byte scanner shared by the JSON string reader and the string escaper:
// both spend their time looking for the few bytes a JSON string treats
// specially, so they look at eight bytes per step instead of one.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace zelk::base::json_scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHighBits = 0x8080808080808080ull;

// The length of the leading run of `p[0..n)` holding no quotation mark, no
// reverse solidus and no byte below 0x20. When the run holds a byte of 0x80
// or above, `high & kHighBits` becomes non-zero.
inline size_t plain_string_run(const char* p, size_t n, uint64_t& high) {
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes per step where the processor has the instructions for it.
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i below_space = _mm_set1_epi8(0x1f);
  for (; i + 16 <= n; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    // Unsigned x <= 0x1f exactly when max(x, 0x1f) is 0x1f.
    const __m128i control = _mm_cmpeq_epi8(_mm_max_epu8(x, below_space), below_space);
    const __m128i special =
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(x, quote), _mm_cmpeq_epi8(x, backslash)), control);
    const unsigned stop = static_cast<unsigned>(_mm_movemask_epi8(special));
    const unsigned high_bytes = static_cast<unsigned>(_mm_movemask_epi8(x));
    if (stop != 0) {
      const unsigned k = static_cast<unsigned>(std::countr_zero(stop));
      if ((high_bytes & ((1u << k) - 1)) != 0) high |= kHighBits;
      return i + k;
    }
    if (high_bytes != 0) high |= kHighBits;
  }
#endif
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
