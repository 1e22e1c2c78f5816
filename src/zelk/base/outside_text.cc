/*
 * Walks the text one UTF-8 sequence at a time, and for each either copies its bytes or puts an
 * escape in their place. The size is tested before a piece is added, so a character or escape is
 * never split and the work ends at the limit however long the input is.
 */
#include "zelk/base/outside_text.h"

#include <cstdint>

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::base {
namespace {

bool is_control(char32_t c) { return c < 0x20 || (c >= 0x7f && c <= 0x9f); }

std::string escaped(uint32_t value) { return fmt::format("\\u{{{:x}}}", value); }

}  // namespace

std::string outside_text_for_display(std::string_view text) {
  std::string out;
  out.reserve(std::min(text.size(), kOutsideTextLimit) + 8);
  for (size_t i = 0; i < text.size();) {
    size_t next = i;
    const char32_t c = decode_utf8(text, next);
    const std::string_view sequence = text.substr(i, next - i);
    std::string piece;
    // The bytes are tested, not `c`, so a well-formed U+FFFD in the text is kept.
    if (utf8_valid_prefix(sequence) != sequence.size()) {
      // Each byte of an ill-formed sequence is shown on its own.
      piece = escaped(static_cast<unsigned char>(text[i]));
      next = i + 1;
    } else if (is_control(c)) {
      piece = escaped(static_cast<uint32_t>(c));
    } else {
      piece.assign(sequence);
    }
    // The limit counts shown text only; the closing mark comes on top of it.
    if (out.size() + piece.size() > kOutsideTextLimit) return out + "…";
    out += piece;
    i = next;
  }
  return out;
}

}  // namespace zelk::base
