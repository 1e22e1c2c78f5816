/*
 * Turns JSON values into text, either from a finished JsonValue tree or piece by piece through
 * JsonWriter. Both routes share the same string escaper and number formatter, so they agree on the
 * bytes they produce. The tree route recurses and returns at the first non-finite number, while
 * JsonWriter remembers the failure and reports it only in finish. TextBuffer is a separate growing
 * byte buffer that uses the same escaper and also tells its caller whether a string held non-ASCII
 * bytes.
 */
#include "zelk/base/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>

#include "zelk/base/json_reader.h"
#include "zelk/base/json_scan.h"

namespace zelk::base {

std::string WriteError::message() const { return std::string(read_messages::kNonFinite); }
WriteError non_finite_number_error() { return WriteError{}; }

// Walks the tree without writing, stopping at the first float that is infinite or NaN. Integers,
// strings, booleans and null can't fail, and neither can object keys.
WriteResult<void> check_json_writable(const JsonValue& v) {
  switch (v.type()) {
    case JsonValue::Type::kNumber:
      if (v.as_number().is_float() && !std::isfinite(v.as_number().as_float())) {
        return std::unexpected(non_finite_number_error());
      }
      return {};
    case JsonValue::Type::kArray:
      for (const auto& e : v.as_array()) {
        if (auto ok = check_json_writable(e); !ok) return ok;
      }
      return {};
    case JsonValue::Type::kObject:
      for (const auto& [k, e] : v.as_object()) {
        if (auto ok = check_json_writable(e); !ok) return ok;
      }
      return {};
    default:
      return {};
  }
}

namespace {

// The most bytes a JSON string of `n` text bytes takes: each byte may become
// a six-byte \u escape, and the quotes.
size_t json_string_room(size_t n) { return 6 * n + 2; }

// Writes `text` as a JSON string at `q`, whose first `plain` bytes need no
// escape; returns the end.
char* write_json_string(char* q, std::string_view text, size_t plain) {
  static constexpr char kHex[] = "0123456789abcdef";
  const char* data = text.data();
  const size_t n = text.size();
  *q++ = '"';
  // An empty view may carry a null pointer, which memcpy must not be given even for zero bytes.
  if (plain != 0) std::memcpy(q, data, plain);
  q += plain;
  size_t i = plain;
  // On each entry data[i] is a byte that needs an escape, because the preceding run stopped there.
  // The loop therefore writes a reverse solidus without testing, then copies the next plain run,
  // which may be empty when two special bytes are adjacent.
  while (i < n) {
    const unsigned char c = static_cast<unsigned char>(data[i++]);
    *q++ = '\\';
    switch (c) {
      case '"': *q++ = '"'; break;
      case '\\': *q++ = '\\'; break;
      case '\b': *q++ = 'b'; break;
      case '\t': *q++ = 't'; break;
      case '\n': *q++ = 'n'; break;
      case '\f': *q++ = 'f'; break;
      case '\r': *q++ = 'r'; break;
      default: {
        const char escape[] = {'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        std::memcpy(q, escape, sizeof escape);
        q += sizeof escape;
      }
    }
    const size_t run = json_scan::plain_string_run(data + i, n - i);
    std::memcpy(q, data + i, run);
    q += run;
    i += run;
  }
  *q++ = '"';
  return q;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  const size_t n = text.size();
  const size_t plain = json_scan::plain_string_run(text.data(), n);
  const size_t at = out.size();
  if (plain == n) {
    // Most texts need no escape: the whole string goes in with one copy.
    out.resize(at + n + 2);
    char* q = out.data() + at;
    q[0] = '"';
    if (n != 0) std::memcpy(q + 1, text.data(), n);
    q[n + 1] = '"';
    return;
  }
  // Grows to the worst case so the escaper can write without bounds checks, then trims to what was
  // used. Three bytes of text reserve 20.
  out.resize(at + json_string_room(n));
  char* end = write_json_string(out.data() + at, text, plain);
  out.resize(static_cast<size_t>(end - out.data()));
}

void TextBuffer::grow(size_t n) {
  // The first term guarantees that the request fits, and doubling keeps repeated small appends
  // from copying the contents each time.
  const size_t capacity = std::max({size_ + n, 2 * capacity_, size_t{256}});
  std::unique_ptr<char[]> data(new char[capacity]);
  if (size_ != 0) std::memcpy(data.get(), data_.get(), size_);
  data_ = std::move(data);
  capacity_ = capacity;
}

void TextBuffer::append(std::string_view s) {
  char* q = room(s.size());
  if (!s.empty()) std::memcpy(q, s.data(), s.size());
  size_ += s.size();
}

// Appends text as a quoted JSON string and returns true when the text holds a byte of 0x80 or
// above.
bool TextBuffer::append_json_string(std::string_view text) {
  uint64_t high = 0;
  const size_t n = text.size();
  const size_t plain = json_scan::plain_string_run(text.data(), n, high);
  if (plain == n) {
    char* q = room(n + 2);
    q[0] = '"';
    if (n != 0) std::memcpy(q + 1, text.data(), n);
    q[n + 1] = '"';
    size_ += n + 2;
    // The scan covered the whole text here, so its high bits already answer the question.
    return (high & json_scan::kHighBits) != 0;
  }
  commit(write_json_string(room(json_string_room(n)), text, plain));
  // The first scan stopped at the first escaped byte and knows nothing about the rest, so the
  // whole text is examined again.
  return json_scan::has_high_byte(text.data(), n);
}

// Expects a finite x, since the text is split at the e of its exponent. The digits and the
// exponent are separated first, then laid out again as a fraction, a plain decimal or scientific
// notation, depending on the exponent and the form.
void append_float(std::string& out, double x, NumberForm form) {
  const bool kept = form == NumberForm::kFloatKept;
  // Shortest round-trip digits, taken from the scientific form d.ddde±XX.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));
  bool negative = false;
  if (!sci.empty() && sci[0] == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  size_t e_at = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_at);
  int exponent = 0;
  std::string_view exp_text = sci.substr(e_at + 1);
  // from_chars does not accept a leading plus sign.
  if (!exp_text.empty() && exp_text[0] == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  char digits[32];
  size_t nd = 0;
  // Dropping the point leaves bare digits: 12.5 arrives as 1.25e+01 and becomes digits 125 with
  // exponent 1.
  for (char c : mantissa) {
    if (c != '.') digits[nd++] = c;
  }
  if (negative) out += '-';
  const bool positional = form == NumberForm::kPositional;
  // For 0.00125 the exponent is -3, so two zeros go between the point and the digits 125.
  if (exponent <= -1 && (exponent >= -5 || positional)) {
    out += "0.";
    out.append(static_cast<size_t>(-exponent - 1), '0');
    out.append(digits, nd);
  } else if (exponent >= 0 && (exponent <= 15 || positional)) {
    // One digit stands before the point in scientific form, so the integer part has exponent + 1
    // digits. With 12.5 that is two, giving 12 and then 5; with 1500 the digits 15 are padded by
    // two zeros.
    size_t int_digits = static_cast<size_t>(exponent) + 1;
    if (nd <= int_digits) {
      out.append(digits, nd);
      out.append(int_digits - nd, '0');
      if (kept) out += ".0";
    } else {
      out.append(digits, int_digits);
      out += '.';
      out.append(digits + int_digits, nd - int_digits);
    }
  } else {
    // The exponent is printed afresh from its integer value, which drops the zero padding of
    // to_chars: 1e-07 becomes 1e-7. A positive exponent carries a plus sign except in the
    // kFloatKept form, so 1e16 there is 1e+16 elsewhere.
    out += digits[0];
    if (nd > 1) {
      out += '.';
      out.append(digits + 1, nd - 1);
    }
    out += 'e';
    if (exponent < 0) {
      out += '-';
    } else if (!kept) {
      out += '+';
    }
    char eb[16];
    auto er = std::to_chars(eb, eb + sizeof eb, exponent < 0 ? -exponent : exponent);
    out.append(eb, er.ptr);
  }
}

std::string format_float(double x) {
  std::string out;
  append_float(out, x);
  return out;
}

namespace {

void append_u64(std::string& out, uint64_t u) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, u);
  out.append(b, r.ptr);
}
void append_i64(std::string& out, int64_t i) {
  char b[24];
  auto r = std::to_chars(b, b + sizeof b, i);
  out.append(b, r.ptr);
}

}  // namespace

WriteResult<void> append_json_number(std::string& out, const JsonNumber& n, NumberForm form) {
  switch (n.kind()) {
    case JsonNumber::Kind::kSigned: append_i64(out, n.as_signed()); return {};
    case JsonNumber::Kind::kUnsigned: append_u64(out, n.as_unsigned()); return {};
    case JsonNumber::Kind::kFloat: break;
  }
  double x = n.as_float();
  if (!std::isfinite(x)) return std::unexpected(non_finite_number_error());
  // Whole floats in the 64-bit ranges are written as integers, so 3.0 gives 3 and -0.0 gives 0.
  // The ranges match those used for number equality. A larger value such as 1e20 goes on to
  // append_float.
  if (form != NumberForm::kFloatKept && std::trunc(x) == x) {
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
      append_i64(out, static_cast<int64_t>(x));
      return {};
    }
    if (x >= 9223372036854775808.0 && x < 18446744073709551616.0) {
      append_u64(out, static_cast<uint64_t>(x));
      return {};
    }
  }
  append_float(out, x, form);
  return {};
}

namespace {

// Appends v recursively. The indent argument is the level of the line v starts on, so its children
// sit one deeper and its closing bracket returns to it. On failure the partial text stays in out,
// and the caller has to drop it.
WriteResult<void> write_value(std::string& out, const JsonValue& v, int indent, bool pretty,
                              NumberForm form = NumberForm::kParity) {
  auto newline = [&](int level) {
    out += '\n';
    out.append(static_cast<size_t>(level) * 2, ' ');
  };
  switch (v.type()) {
    case JsonValue::Type::kNull: out += "null"; return {};
    case JsonValue::Type::kBool: out += v.as_bool() ? "true" : "false"; return {};
    case JsonValue::Type::kNumber: return append_json_number(out, v.as_number(), form);
    case JsonValue::Type::kString: append_json_string(out, v.as_string()); return {};
    case JsonValue::Type::kArray: {
      const auto& a = v.as_array();
      out += '[';
      for (size_t i = 0; i < a.size(); ++i) {
        if (i) out += ',';
        if (pretty) newline(indent + 1);
        if (auto r = write_value(out, a[i], indent + 1, pretty, form); !r) return r;
      }
      // An empty array stays [] in pretty output too.
      if (pretty && !a.empty()) newline(indent);
      out += ']';
      return {};
    }
    case JsonValue::Type::kObject: {
      const auto& o = v.as_object();
      out += '{';
      bool first = true;
      for (const auto& [k, val] : o) {
        if (!first) out += ',';
        first = false;
        if (pretty) newline(indent + 1);
        append_json_string(out, k);
        out += pretty ? ": " : ":";
        if (auto r = write_value(out, val, indent + 1, pretty, form); !r) return r;
      }
      if (pretty && !o.empty()) newline(indent);
      out += '}';
      return {};
    }
  }
  return {};
}

}  // namespace

WriteResult<void> append_json(std::string& out, const JsonValue& v) {
  // Remembers the old length so that a failed write leaves out with its earlier contents.
  size_t mark = out.size();
  auto r = write_value(out, v, 0, false);
  if (!r) out.resize(mark);
  return r;
}

// A JsonValue keeps its keys in byte order, so its compact text is canonical.
WriteResult<std::string> to_compact_json(const JsonValue& v) { return to_canonical_json(v); }

WriteResult<std::string> to_pretty_json(const JsonValue& v) {
  std::string out;
  if (auto r = write_value(out, v, 0, true); !r) return std::unexpected(r.error());
  out += '\n';
  return out;
}

// No sorting is needed here because the object map already iterates in key order.
WriteResult<std::string> to_canonical_json(const JsonValue& v, NumberForm form) {
  std::string out;
  if (auto r = write_value(out, v, 0, false, form); !r) return std::unexpected(r.error());
  return out;
}

void JsonWriter::newline_indent() {
  out_ += '\n';
  out_.append(empty_stack_.size() * 2, ' ');
}

// Runs ahead of each key and value to place separators. A value right after a key needs none, as
// the key already took the comma and the line break. Otherwise the innermost open container gets a
// comma unless this is its first entry; at top level nothing is written.
void JsonWriter::before_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (empty_stack_.empty()) return;
  if (!empty_stack_.back()) out_ += ',';
  empty_stack_.back() = false;
  if (style_ == Style::kPretty) newline_indent();
}

JsonWriter& JsonWriter::begin_object() {
  before_value();
  out_ += '{';
  empty_stack_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  // Needs an open container, since back on an empty stack is undefined. The pop comes before the
  // line break so the closing brace lines up with the line that opened the object.
  bool was_empty = empty_stack_.back();
  empty_stack_.pop_back();
  if (style_ == Style::kPretty && !was_empty) newline_indent();
  out_ += '}';
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  before_value();
  out_ += '[';
  empty_stack_.push_back(true);
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  bool was_empty = empty_stack_.back();
  empty_stack_.pop_back();
  if (style_ == Style::kPretty && !was_empty) newline_indent();
  out_ += ']';
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view k) {
  before_value();
  append_json_string(out_, k);
  out_ += style_ == Style::kPretty ? ": " : ":";
  // Tells the next before_value that this member's separator is already written.
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_value();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view s) {
  before_value();
  append_json_string(out_, s);
  return *this;
}

JsonWriter& JsonWriter::integer(int64_t i) {
  before_value();
  append_i64(out_, i);
  return *this;
}

JsonWriter& JsonWriter::unsigned_integer(uint64_t u) {
  before_value();
  append_u64(out_, u);
  return *this;
}

JsonWriter& JsonWriter::number(const JsonNumber& n) {
  before_value();
  // The call returns the writer for chaining, so the error is kept in a flag until finish.
  if (!append_json_number(out_, n)) failed_ = true;
  return *this;
}

JsonWriter& JsonWriter::value(const JsonValue& v) {
  before_value();
  // Passing the current depth makes the nested tree's lines continue the writer's own indentation.
  if (!write_value(out_, v, static_cast<int>(empty_stack_.size()), style_ == Style::kPretty)) failed_ = true;
  return *this;
}

// Inserts the text unchanged, with no check or re-indenting, so the caller must pass one complete
// JSON value.
JsonWriter& JsonWriter::raw(std::string_view json) {
  before_value();
  out_ += json;
  return *this;
}

// Call it last and once: the text is moved out of the writer. After any failed number the partial
// text is withheld and only the error is returned.
WriteResult<std::string> JsonWriter::finish() {
  if (failed_) return std::unexpected(non_finite_number_error());
  if (style_ == Style::kPretty) out_ += '\n';
  return std::move(out_);
}

}  // namespace zelk::base
