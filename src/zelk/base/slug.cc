/*
 * Builds a slug in one pass over the trimmed, lower-cased text, one code point at a time.
 */
#include "zelk/base/slug.h"

#include "zelk/base/unicode.h"

namespace zelk::base {

std::string slug_characters(std::string_view text) {
  const std::string lower = to_lower_unicode(trim_unicode(text));
  std::string slug;
  slug.reserve(lower.size());
  bool in_run = false;
  for (size_t i = 0; i < lower.size();) {
    // Moves i past the decoded character, so the loop has no step of its own and a multi-byte
    // character counts once.
    const char32_t c = decode_utf8(lower, i);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      slug.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  return slug;
}

}  // namespace zelk::base
