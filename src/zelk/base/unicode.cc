/*
 * Decodes, checks, trims and changes the case of UTF-8 text. The decoder is the shared core:
 * validation, lossy repair, trimming and non-ASCII case mapping step through a text with it, and
 * it moves the index forward on every call, so their loops end. It reports bad input as U+FFFD,
 * which may also stand literally in a text, so the callers that must tell the two apart look at
 * the bytes consumed. Case mapping and the white space test rest on tables, and nothing here keeps
 * state between calls.
 */
#include "zelk/base/unicode.h"

#include <algorithm>
#include <cstdint>

namespace zelk::base {

namespace {

// Both bounds are inclusive.
struct WhiteSpaceRange {
  char32_t lo, hi;
};
// The mapping of cp is the pool slice from offset to offset + length - 1; length can exceed one,
// as when U+00DF becomes SS.
struct CaseRow {
  char32_t cp;
  uint16_t offset;
  uint8_t length;
};

#include "zelk/base/unicode_tables.inc"

constexpr char32_t kReplacement = 0xFFFD;

template <size_t N>
const CaseRow* find_row(const CaseRow (&rows)[N], char32_t c) {
  // Binary search, so the rows must stay sorted by ascending cp. It may stop at a larger cp, hence
  // the equality test below.
  auto it = std::lower_bound(std::begin(rows), std::end(rows), c, [](const CaseRow& r, char32_t v) { return r.cp < v; });
  return it != std::end(rows) && it->cp == c ? it : nullptr;
}

bool is_cased_letter_for_sigma(char32_t c) {
  // A letter that has a case mapping or is itself a mapping target counts as
  // cased; good enough to tell a word's end for the final sigma.
  return find_row(kLowerRows, c) != nullptr || find_row(kUpperRows, c) != nullptr;
}

}  // namespace

// The caller must pass i below text.size(), since the first byte is read unchecked. On success i
// lands just after the sequence: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9 and moves i by two.
char32_t decode_utf8(std::string_view text, size_t& i) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  size_t n = text.size();
  unsigned char b0 = s[i];
  if (b0 < 0x80) {
    ++i;
    return b0;
  }
  int len;
  char32_t cp;
  // Bounds for the second byte only. Narrowed for E0 and F0 they shut out overlong forms, for ED
  // surrogates, and for F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    cp = b0 & 0x0F;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    cp = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    ++i;
    return kReplacement;
  }
  size_t j = i + 1;
  for (int k = 1; k < len; ++k, ++j) {
    if (j >= n) {
      i = j;
      return kReplacement;
    }
    unsigned char b = s[j];
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (b < l || b > h) {
      i = j;  // the maximal ill-formed subpart ends before this byte
      return kReplacement;
    }
    cp = (cp << 6) | (b & 0x3F);
  }
  i = j;
  return cp;
}

void append_utf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Returns the offset of the first ill-formed sequence, or the full size: the bytes 61 FF 62 give
// 1.
size_t utf8_valid_prefix(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    if (static_cast<unsigned char>(text[i]) < 0x80) {
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = decode_utf8(text, i);
    if (c == kReplacement) {
      // A literal U+FFFD is three bytes; anything else is a decode failure.
      if (i - start != 3 || static_cast<unsigned char>(text[start]) != 0xEF) return start;
    }
  }
  return text.size();
}

bool is_valid_utf8(std::string_view text) { return utf8_valid_prefix(text) == text.size(); }

std::string utf8_lossy(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) append_utf8(out, decode_utf8(text, i));
  return out;
}

bool is_unicode_white_space(char32_t c) {
  for (const auto& r : kWhiteSpace) {
    if (c >= r.lo && c <= r.hi) return true;
  }
  return false;
}

std::string_view trim_unicode_start(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    size_t j = i;
    char32_t c = decode_utf8(text, j);
    if (!is_unicode_white_space(c)) break;
    i = j;
  }
  return text.substr(i);
}

std::string_view trim_unicode_end(std::string_view text) {
  size_t end = text.size();
  while (end > 0) {
    // Walks back over at most three continuation bytes to a possible lead byte, as a sequence has
    // at most four bytes.
    size_t start = end - 1;
    while (start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80 && end - start < 4) --start;
    size_t j = start;
    char32_t c = decode_utf8(text, j);
    // The decode must finish exactly at end. For 61 80 it starts at 61 and finishes one byte
    // short, so the stray 80 is kept and trimming stops.
    if (j != end || !is_unicode_white_space(c)) break;
    end = start;
  }
  return text.substr(0, end);
}

std::string_view trim_unicode(std::string_view text) { return trim_unicode_end(trim_unicode_start(text)); }

namespace {

template <size_t R, size_t P>
std::string map_case(std::string_view text, const CaseRow (&rows)[R], const char32_t (&pool)[P], bool lower) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      out += static_cast<char>(lower ? (b >= 'A' && b <= 'Z' ? b + 32 : b) : (b >= 'a' && b <= 'z' ? b - 32 : b));
      ++i;
      continue;
    }
    size_t start = i;
    char32_t c = decode_utf8(text, i);
    // Ill-formed bytes are copied unchanged, unlike in utf8_lossy. Both tests are needed: a
    // truncated F0 9F 98 also consumes three bytes but does not begin with EF.
    if (c == kReplacement && !(i - start == 3 && b == 0xEF)) {
      out.append(text.substr(start, i - start));
      continue;
    }
    // Only the directly adjacent code points count, and they are read from the input, not from
    // out.
    if (lower && c == 0x3A3) {
      // Final sigma: after a cased letter and not before one.
      bool after = false, before = false;
      if (start > 0) {
        size_t k = start - 1;
        while (k > 0 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
        size_t j = k;
        after = is_cased_letter_for_sigma(decode_utf8(text, j));
      }
      if (i < text.size()) {
        size_t j = i;
        before = is_cased_letter_for_sigma(decode_utf8(text, j));
      }
      append_utf8(out, after && !before ? 0x3C2 : 0x3C3);
      continue;
    }
    if (const CaseRow* row = find_row(rows, c)) {
      for (uint8_t k = 0; k < row->length; ++k) append_utf8(out, pool[row->offset + k]);
    } else {
      append_utf8(out, c);
    }
  }
  return out;
}

}  // namespace

std::string to_lower_unicode(std::string_view text) { return map_case(text, kLowerRows, kLowerPool, true); }
std::string to_upper_unicode(std::string_view text) { return map_case(text, kUpperRows, kUpperPool, false); }

// Bytes of multi-byte sequences fall outside A to Z, so UTF-8 text stays intact and keeps its
// length.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

}  // namespace zelk::base
