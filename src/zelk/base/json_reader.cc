/*
 * Implements a pull reader for JSON text: a caller peeks at the next byte, picks the matching
 * read, walks containers with next_element or next_member until that returns false, then closes
 * them with end_array or end_object. The reads share the cursor pos_; depth_ counts the nesting
 * levels left, and scratch_ holds strings decoded from escapes. A failure is returned as a
 * ReadError whose line and column are worked out from pos_ at that moment, so where the cursor
 * stands when an error is made decides what is reported. The read_messages functions supply
 * wording.
 */
#include "zelk/base/json_reader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>

#include "zelk/base/json_scan.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::base {

std::string ReadError::to_string() const {
  // Lines count from 1, so 0 marks an error made without a position.
  if (line == 0) return message;
  return fmt::format("{} at line {} column {}", message, line, column);
}

namespace read_messages {

// One name stands alone, two are joined by "or", and three give "one of `a`, `b`, `c`". No names
// give an empty text, which unknown_field and unknown_variant test for to word their message
// differently.
std::string name_list(const std::string_view* names, size_t count) {
  if (count == 0) return "";
  if (count == 1) return fmt::format("`{}`", names[0]);
  if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (size_t i = 0; i < count; ++i) {
    if (i) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string name_list(const std::vector<std::string_view>& names) { return name_list(names.data(), names.size()); }

std::string invalid_type(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid type: {}, expected {}", found, expecting);
}
std::string invalid_value(std::string_view found, std::string_view expecting) {
  return fmt::format("invalid value: {}, expected {}", found, expecting);
}
std::string invalid_length(uint64_t n, std::string_view expecting) {
  return fmt::format("invalid length {}, expected {}", n, expecting);
}
std::string invalid_length_in_sequence(uint64_t n, uint64_t m) {
  return fmt::format("invalid length {}, expected {} {} in sequence", n, m, m == 1 ? "element" : "elements");
}
std::string invalid_length_in_array(uint64_t n) { return invalid_length(n, "fewer elements in array"); }
std::string unknown_field(std::string_view key, std::string_view names_text) {
  if (names_text.empty()) return fmt::format("unknown field `{}`, there are no fields", key);
  return fmt::format("unknown field `{}`, expected {}", key, names_text);
}
std::string unknown_field_unlisted(std::string_view key) { return fmt::format("unknown field `{}`", key); }
std::string duplicate_field(std::string_view name) { return fmt::format("duplicate field `{}`", name); }
std::string missing_field(std::string_view name) { return fmt::format("missing field `{}`", name); }
std::string unknown_variant(std::string_view name, std::string_view names_text) {
  if (names_text.empty()) return fmt::format("unknown variant `{}`, there are no variants", name);
  return fmt::format("unknown variant `{}`, expected {}", name, names_text);
}
std::string struct_with_elements(std::string_view expecting, size_t count) {
  return fmt::format("{} with {} {}", expecting, count, count == 1 ? "element" : "elements");
}

std::string debug_quoted(std::string_view text) {
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char b = static_cast<unsigned char>(text[i]);
    if (b < 0x80) {
      ++i;
      switch (b) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
          if (b < 0x20 || b == 0x7f) {
            out += fmt::format("\\u{{{:x}}}", b);
          } else {
            out += static_cast<char>(b);
          }
      }
      continue;
    }
    size_t start = i;
    char32_t c = decode_utf8(text, i);
    if (c >= 0x80 && c <= 0x9f) {
      out += fmt::format("\\u{{{:x}}}", static_cast<uint32_t>(c));
    } else {
      out.append(text.substr(start, i - start));
    }
  }
  out += '"';
  return out;
}

std::string found_string(std::string_view decoded) { return "string " + debug_quoted(decoded); }
std::string found_float(double f) {
  std::string digits = format_float(f);
  // Keeps a float recognizable: digits "2" are shown as 2.0, whereas "0.5" and "1e20" need no
  // addition.
  if (digits.find_first_of(".e") == std::string::npos) digits += ".0";
  return fmt::format("floating point `{}`", digits);
}
std::string found_unsigned(uint64_t u) { return fmt::format("integer `{}`", u); }
std::string found_signed(int64_t i) { return fmt::format("integer `{}`", i); }
std::string found_bool(bool b) { return fmt::format("boolean `{}`", b ? "true" : "false"); }

}  // namespace read_messages

namespace m = read_messages;

std::pair<uint64_t, uint64_t> JsonReader::line_column(size_t offset) const {
  offset = std::min(offset, text_.size());
  std::string_view before = text_.substr(0, offset);
  uint64_t line = 1 + static_cast<uint64_t>(std::count(before.begin(), before.end(), '\n'));
  size_t last = before.rfind('\n');
  uint64_t column = last == std::string_view::npos ? offset : offset - (last + 1);
  return {line, column};
}

// For a byte looked at but not consumed: counting one past pos_ makes the column name that byte.
// At the end of the text the offset stays at the end.
ReadError JsonReader::error_after_peek(std::string_view message) const {
  auto [line, column] = line_column(std::min(pos_ + 1, text_.size()));
  return ReadError{std::string(message), line, column};
}

// Fits errors made once the offending byte has been consumed, when pos_ already lies behind it.
ReadError JsonReader::error_here(std::string_view message) const {
  auto [line, column] = line_column(pos_);
  return ReadError{std::string(message), line, column};
}

ReadError JsonReader::attach_position(ReadError e) const {
  // An error placed deeper down keeps its position, which is nearer to the cause than the cursor
  // is now.
  if (e.line != 0) return e;
  auto [line, column] = line_column(pos_);
  e.line = line;
  e.column = column;
  return e;
}

ReadResult<void> JsonReader::enter_container() {
  // The count stops at 1: with depth_ at 2 one container opens and another inside it is refused. A
  // success must be matched by leave_container, or later siblings would run out of levels.
  if (depth_ <= 1) return std::unexpected(error_after_peek(m::kRecursionLimit));
  --depth_;
  return {};
}

namespace {

int hex_value(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// Expects pos_ at the opening quote and leaves it after the closing one. Without escapes the
// result is a view into text_. With escapes it is a view of scratch_, which the next escaped
// string overwrites, so a caller that keeps it must copy it first.
ReadResult<std::string_view> JsonReader::read_string_slow() {
  ++pos_;  // opening quote
  const size_t start = pos_;
  bool escaped = false;
  uint64_t high = 0;
  size_t run = pos_;  // start of the bytes not yet copied to scratch
  const size_t n = text_.size();
  const char* data = text_.data();
  while (true) {
    // Skips the bytes that need no handling and gathers their high bits, so that the UTF-8 check
    // at the end can be left out for pure ASCII.
    pos_ += json_scan::plain_string_run(data + pos_, n - pos_, high);
    if (pos_ >= n) return std::unexpected(error_here(m::kEofString));
    unsigned char c = static_cast<unsigned char>(data[pos_]);
    if (c == '"') {
      std::string_view result;
      if (!escaped) {
        result = text_.substr(start, pos_ - start);
      } else {
        // Adds the bytes since the last escape. For the text a\nb, scratch_ has "a" and the
        // newline by now, and this appends "b".
        scratch_.append(data + run, pos_ - run);
        result = scratch_;
      }
      ++pos_;
      if ((high & json_scan::kHighBits) != 0 && !is_valid_utf8(result)) {
        return std::unexpected(error_here(m::kInvalidUnicode));
      }
      return result;
    }
    if (c == '\\') {
      // scratch_ is cleared at the first escape; later ones in the same string must append to what
      // is there.
      if (!escaped) {
        scratch_.clear();
        escaped = true;
      }
      scratch_.append(data + run, pos_ - run);
      ++pos_;
      if (auto e = parse_escape(scratch_); !e) return std::unexpected(std::move(e.error()));
      run = pos_;
      continue;
    }
    // What is left is a raw control character, which JSON allows only in escaped form. Stepping
    // over it first makes error_here name it.
    ++pos_;
    return std::unexpected(error_here(m::kControlCharacter));
  }
}

ReadResult<void> JsonReader::parse_escape(std::string& out) {
  if (pos_ >= text_.size()) return std::unexpected(error_here(m::kEofString));
  unsigned char c = static_cast<unsigned char>(text_[pos_++]);
  switch (c) {
    case '"': out += '"'; return {};
    case '\\': out += '\\'; return {};
    case '/': out += '/'; return {};
    case 'b': out += '\b'; return {};
    case 'f': out += '\f'; return {};
    case 'n': out += '\n'; return {};
    case 'r': out += '\r'; return {};
    case 't': out += '\t'; return {};
    case 'u': break;
    default: return std::unexpected(error_here(m::kInvalidEscape));
  }
  auto hex4 = [this]() -> ReadResult<uint32_t> {
    if (text_.size() - pos_ < 4) {
      pos_ = text_.size();
      return std::unexpected(error_here(m::kEofString));
    }
    uint32_t v = 0;
    bool ok = true;
    // Goes over the four bytes even after a bad one, so the error is placed behind the fourth in
    // either case.
    for (int k = 0; k < 4; ++k) {
      int h = hex_value(static_cast<unsigned char>(text_[pos_ + k]));
      if (h < 0) ok = false;
      v = v * 16 + static_cast<uint32_t>(h < 0 ? 0 : h);
    }
    pos_ += 4;
    if (!ok) return std::unexpected(error_here(m::kInvalidEscape));
    return v;
  };
  auto first = hex4();
  if (!first) return std::unexpected(std::move(first.error()));
  uint32_t n1 = *first;
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) return std::unexpected(error_here(m::kLoneLeadingSurrogate));
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    append_utf8(out, n1);
    return {};
  }
  for (char expected : {'\\', 'u'}) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(m::kEofString));
    char got = text_[pos_++];
    if (got != expected) return std::unexpected(error_here(m::kUnexpectedEndOfHexEscape));
  }
  auto second = hex4();
  if (!second) return std::unexpected(std::move(second.error()));
  uint32_t n2 = *second;
  if (n2 < 0xDC00 || n2 > 0xDFFF) return std::unexpected(error_here(m::kLoneLeadingSurrogate));
  // Ten bits come from each half: for D83D and DE00 that is 0x10000 + (0x3D << 10) + 0x200 =
  // 0x1F600.
  append_utf8(out, 0x10000 + ((n1 - 0xD800) << 10) + (n2 - 0xDC00));
  return {};
}

ReadResult<double> JsonReader::finish_float(size_t start, bool negative) {
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  double value = 0;
  auto res = std::from_chars(first, last, value);
  if (res.ec == std::errc::result_out_of_range) {
    // from_chars does not tell overflow from underflow; strtod does.
    std::string copy(first, last);
    errno = 0;
    // For 1e400 strtod gives infinity, which is refused below, while 1e-400 comes back as zero or
    // a tiny value and is accepted. The copy supplies the terminating zero that strtod needs.
    value = std::strtod(copy.c_str(), nullptr);
  }
  if (!std::isfinite(value)) return std::unexpected(error_here(m::kNumberOutOfRange));
  return value;
}

// Expects pos_ at an existing byte, since the first access has no bounds check. Integers that fit
// 64 bits keep their exact value; fractions, exponents, larger integers and -0 become floats.
ReadResult<JsonNumberToken> JsonReader::read_number() {
  const size_t start = pos_;
  const size_t n = text_.size();
  const char* data = text_.data();
  bool negative = false;
  if (data[pos_] == '-') {
    negative = true;
    ++pos_;
  }
  if (pos_ >= n) return std::unexpected(error_here(m::kEofValue));
  unsigned char c = static_cast<unsigned char>(data[pos_++]);
  uint64_t significand = 0;
  bool overflow = false;
  if (c == '0') {
    if (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') return std::unexpected(error_after_peek(m::kInvalidNumber));
  } else if (c >= '1' && c <= '9') {
    significand = c - '0';
    while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') {
      uint64_t d = static_cast<uint64_t>(data[pos_] - '0');
      // Tests before multiplying whether significand * 10 + d would pass UINT64_MAX. At
      // 1844674407370955161 a 5 still fits, being exactly the maximum, and a 6 does not. After an
      // overflow the significand wraps and is not used, as the text is parsed again as a float.
      if (significand > (UINT64_MAX - d) / 10) overflow = true;
      significand = significand * 10 + d;
      ++pos_;
    }
  } else {
    return std::unexpected(error_here(m::kInvalidNumber));
  }
  bool is_float = overflow;
  if (pos_ < n && data[pos_] == '.') {
    ++pos_;
    if (pos_ >= n) return std::unexpected(error_after_peek(m::kEofValue));
    if (data[pos_] < '0' || data[pos_] > '9') return std::unexpected(error_after_peek(m::kInvalidNumber));
    while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') ++pos_;
    is_float = true;
  }
  if (pos_ < n && (data[pos_] == 'e' || data[pos_] == 'E')) {
    ++pos_;
    if (pos_ < n && (data[pos_] == '+' || data[pos_] == '-')) ++pos_;
    if (pos_ >= n) return std::unexpected(error_here(m::kEofValue));
    unsigned char d = static_cast<unsigned char>(data[pos_++]);
    if (d < '0' || d > '9') return std::unexpected(error_here(m::kInvalidNumber));
    while (pos_ < n && data[pos_] >= '0' && data[pos_] <= '9') ++pos_;
    is_float = true;
  }
  JsonNumberToken t;
  if (!is_float) {
    if (!negative) {
      t.kind = JsonNumberToken::Kind::kUnsigned;
      t.u = significand;
      return t;
    }
    // -0 has no integer form that keeps its sign, so it falls through to the float, as do
    // magnitudes above 2^63.
    if (significand != 0 && significand <= (uint64_t{1} << 63)) {
      t.kind = JsonNumberToken::Kind::kNegative;
      // 2^63 does not fit int64_t as a positive number, so INT64_MIN is named directly instead of
      // being made by negation.
      t.i = significand == (uint64_t{1} << 63) ? INT64_MIN : -static_cast<int64_t>(significand);
      return t;
    }
  }
  auto f = finish_float(start, negative);
  if (!f) return std::unexpected(std::move(f.error()));
  t.kind = JsonNumberToken::Kind::kFloat;
  t.f = *f;
  return t;
}

// The caller chose the word by its first letter, so that one is skipped unchecked. A wrong letter
// is consumed before the error is made: "nux" on its own is reported at column 3.
ReadResult<void> JsonReader::read_literal(std::string_view word) {
  ++pos_;
  for (size_t k = 1; k < word.size(); ++k) {
    if (pos_ >= text_.size()) return std::unexpected(error_here(m::kEofValue));
    if (text_[pos_++] != word[k]) return std::unexpected(error_here(m::kExpectedIdent));
  }
  return {};
}

// Reads a scalar to be able to name it, so a malformed one gives its own syntax error instead of
// the type error. Arrays and objects are named by their opening bracket and left unread.
ReadError JsonReader::invalid_type(std::string_view expecting) {
  int c = peek_after_ws();
  std::string found;
  switch (c) {
    case 'n':
      if (auto e = read_literal("null"); !e) return e.error();
      found = "null";
      break;
    case 't':
      if (auto e = read_literal("true"); !e) return e.error();
      found = m::found_bool(true);
      break;
    case 'f':
      if (auto e = read_literal("false"); !e) return e.error();
      found = m::found_bool(false);
      break;
    case '"': {
      auto s = read_string();
      if (!s) return s.error();
      found = m::found_string(*s);
      break;
    }
    case '[': found = "sequence"; break;
    case '{': found = "map"; break;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto num = read_number();
        if (!num) return num.error();
        switch (num->kind) {
          case JsonNumberToken::Kind::kUnsigned: found = m::found_unsigned(num->u); break;
          case JsonNumberToken::Kind::kNegative: found = m::found_signed(num->i); break;
          case JsonNumberToken::Kind::kFloat: found = m::found_float(num->f); break;
        }
        break;
      }
      if (c < 0) return error_after_peek(m::kEofValue);
      return error_after_peek(m::kExpectedValue);
  }
  return error_here(m::invalid_type(found, expecting));
}

// Parses strings and numbers in full, so malformed ones are refused even though the value is
// dropped. It calls itself for nested values, and enter_container bounds how deep that goes.
ReadResult<void> JsonReader::skip_value() {
  int c = peek_after_ws();
  switch (c) {
    case -1: return std::unexpected(error_after_peek(m::kEofValue));
    case 'n': return read_literal("null");
    case 't': return read_literal("true");
    case 'f': return read_literal("false");
    case '"': {
      auto s = read_string();
      if (!s) return std::unexpected(std::move(s.error()));
      return {};
    }
    case '[': {
      if (auto e = enter_container(); !e) return e;
      ++pos_;
      // A failure inside is kept here instead of returned at once, since leave_container has to
      // give the level back on both paths.
      ReadResult<void> inner;
      for (bool first = true;; first = false) {
        auto more = next_element(first);
        if (!more) { inner = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        if (auto e = skip_value(); !e) { inner = std::move(e); break; }
      }
      leave_container();
      auto end = end_array();
      // The inner error comes first: after a failure the cursor may stand mid-array, so what
      // end_array says is just a consequence.
      if (!inner) return std::unexpected(attach_position(std::move(inner.error())));
      if (!end) return std::unexpected(attach_position(std::move(end.error())));
      return {};
    }
    case '{': {
      if (auto e = enter_container(); !e) return e;
      ++pos_;
      ReadResult<void> inner;
      for (bool first = true;; first = false) {
        auto more = next_member(first);
        if (!more) { inner = std::unexpected(std::move(more.error())); break; }
        if (!*more) break;
        if (auto k = read_string(); !k) { inner = std::unexpected(std::move(k.error())); break; }
        if (auto col = member_colon(); !col) { inner = std::move(col); break; }
        if (auto e = skip_value(); !e) { inner = std::move(e); break; }
      }
      leave_container();
      auto end = end_object();
      if (!inner) return std::unexpected(attach_position(std::move(inner.error())));
      if (!end) return std::unexpected(attach_position(std::move(end.error())));
      return {};
    }
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        auto num = read_number();
        if (!num) return std::unexpected(std::move(num.error()));
        return {};
      }
      return std::unexpected(error_after_peek(m::kExpectedValue));
  }
}

// Returns true with the cursor at the key's opening quote, and false with it at the closing brace,
// which is left for end_object. first tells whether a comma is due, so it must be true for the
// first call and false afterwards.
ReadResult<bool> JsonReader::next_member(bool first) {
  int c = peek_after_ws();
  if (c == '}') return false;
  if (c < 0) return std::unexpected(error_after_peek(m::kEofObject));
  if (!first) {
    if (c != ',') return std::unexpected(error_after_peek(m::kExpectedObjectCommaOrEnd));
    ++pos_;
    c = peek_after_ws();
  }
  if (c == '"') return true;
  if (c == '}' && !first) return std::unexpected(error_after_peek(m::kTrailingComma));
  if (c < 0) return std::unexpected(error_after_peek(m::kEofValue));
  return std::unexpected(error_after_peek(m::kKeyMustBeString));
}

// Works like next_member, but a byte that cannot start a value is not noticed here; it is left for
// whoever reads the element.
ReadResult<bool> JsonReader::next_element(bool first) {
  int c = peek_after_ws();
  if (c == ']') return false;
  if (c < 0) return std::unexpected(error_after_peek(m::kEofList));
  if (!first) {
    if (c != ',') return std::unexpected(error_after_peek(m::kExpectedListCommaOrEnd));
    ++pos_;
    c = peek_after_ws();
    if (c == ']') return std::unexpected(error_after_peek(m::kTrailingComma));
    if (c < 0) return std::unexpected(error_after_peek(m::kEofValue));
  }
  return true;
}

ReadResult<void> JsonReader::member_colon() {
  int c = peek_after_ws();
  if (c == ':') {
    ++pos_;
    return {};
  }
  if (c < 0) return std::unexpected(error_after_peek(m::kEofObject));
  return std::unexpected(error_after_peek(m::kExpectedColon));
}

ReadResult<void> JsonReader::end_object() {
  int c = peek_after_ws();
  if (c == '}') {
    ++pos_;
    return {};
  }
  // Does not look behind the comma, so {"a":1,"b":2} closed after its first member is reported as
  // a trailing comma too.
  if (c == ',') return std::unexpected(error_after_peek(m::kTrailingComma));
  if (c < 0) return std::unexpected(error_after_peek(m::kEofObject));
  return std::unexpected(error_after_peek(m::kTrailingCharacters));
}

ReadResult<void> JsonReader::end_array() {
  int c = peek_after_ws();
  if (c == ']') {
    ++pos_;
    return {};
  }
  if (c == ',') {
    // Steps over the comma to tell [1,] from an array with elements still unread, such as [1,2]
    // after one read, which is reported as trailing characters.
    ++pos_;
    if (peek_after_ws() == ']') return std::unexpected(error_after_peek(m::kTrailingComma));
    return std::unexpected(error_after_peek(m::kTrailingCharacters));
  }
  if (c < 0) return std::unexpected(error_after_peek(m::kEofList));
  return std::unexpected(error_after_peek(m::kTrailingCharacters));
}

ReadResult<void> JsonReader::end_document() {
  // White space after the value is passed over, and a further byte is refused: "1 2" fails at the
  // 2.
  if (peek_after_ws() >= 0) return std::unexpected(error_after_peek(m::kTrailingCharacters));
  return {};
}

}  // namespace zelk::base
