#include "zelk/parser/text.h"

#include <fmt/format.h>

namespace zelk::parser {
namespace {

bool is_white_space_code(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// Decodes the character at `pos`; an invalid sequence decodes as one byte U+FFFD.
char32_t decode_at(std::string_view text, size_t pos, size_t* length) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char b0 = byte(pos);
  *length = 1;
  if (b0 < 0x80) return b0;
  size_t n = b0 >= 0xf0 ? 4 : b0 >= 0xe0 ? 3 : b0 >= 0xc0 ? 2 : 0;
  if (n == 0 || pos + n > text.size()) return 0xfffd;
  char32_t c = b0 & (0x7f >> n);
  for (size_t i = 1; i < n; ++i) {
    if ((byte(pos + i) & 0xc0) != 0x80) return 0xfffd;
    c = (c << 6) | (byte(pos + i) & 0x3f);
  }
  *length = n;
  return c;
}

}  // namespace

bool white_space_at(std::string_view text, size_t pos, size_t* length) {
  size_t n = 1;
  char32_t c = decode_at(text, pos, &n);
  if (length) *length = n;
  return is_white_space_code(c);
}

bool white_space_before(std::string_view text, size_t end) {
  if (end == 0) return false;
  size_t start = end - 1;
  while (start > 0 && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) --start;
  size_t n = 0;
  char32_t c = decode_at(text, start, &n);
  return start + n == end && is_white_space_code(c);
}

std::string_view trim_white_space_start(std::string_view text) {
  size_t pos = 0;
  size_t n = 0;
  while (pos < text.size() && white_space_at(text, pos, &n)) pos += n;
  return text.substr(pos);
}

std::string_view trim_white_space(std::string_view text) {
  text = trim_white_space_start(text);
  size_t end = text.size();
  while (end > 0 && white_space_before(text, end)) {
    --end;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  }
  return text.substr(0, end);
}

bool is_blank(std::string_view text) { return trim_white_space(text).empty(); }

std::string quote_text(std::string_view text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace zelk::parser
