// JSON output: compact, pretty (two-space indent, one trailing newline) and
// canonical (keys by UTF-8 bytes) text of JsonValue, plus a writer for
// documents built member by member in a fixed order. One number formatter and
// one string escaper serve every writer, so the same value always gives the
// same bytes.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"

namespace zelk::base {

// The only way writing fails: a float that is infinite or NaN.
struct WriteError {
  std::string message() const;  // "non-finite numbers are not valid JSON"
  friend bool operator==(const WriteError&, const WriteError&) = default;
};
WriteError non_finite_number_error();

template <class T>
using WriteResult = std::expected<T, WriteError>;

// Succeeds when `v` could be written: no float inside it is infinite or NaN.
// For documents kept as values that must be checked before they are handed on.
WriteResult<void> check_json_writable(const JsonValue& v);

// Appends `text` as a JSON string: `"` and `\` escaped, \b \t \n \f \r, other
// bytes below 0x20 as \u00xx (lowercase); everything else raw.
void append_json_string(std::string& out, std::string_view text);

// Text written through a pointer into room made beforehand: unlike
// std::string it takes new bytes without clearing them first, which is most
// of the cost of writing many short members.
class TextBuffer {
 public:
  TextBuffer() = default;
  TextBuffer(TextBuffer&&) noexcept = default;
  TextBuffer& operator=(TextBuffer&&) noexcept = default;

  // Room for at least `n` more bytes; returns where they go. Bytes written
  // there count once `commit` is given their end.
  char* room(size_t n) {
    if (capacity_ - size_ < n) grow(n);
    return data_.get() + size_;
  }
  void commit(const char* end) { size_ = static_cast<size_t>(end - data_.get()); }

  void append(char c) {
    *room(1) = c;
    ++size_;
  }
  void append(std::string_view s);
  // As append_json_string. Returns true when `text` holds a byte of 0x80 or
  // above (it is not ASCII).
  bool append_json_string(std::string_view text);

  std::string_view view() const { return {data_.get(), size_}; }
  size_t size() const { return size_; }
  size_t capacity() const { return capacity_; }
  void clear() { size_ = 0; }

 private:
  void grow(size_t n);

  std::unique_ptr<char[]> data_;
  size_t size_ = 0;
  size_t capacity_ = 0;
};
// How numbers are written. Number parity is the system's one rule. A few
// signed documents are digested the way their signers write them, with every
// float kept a float; that form differs only in floats.
enum class NumberForm {
  // A whole float in [-2^63, 2^64) is written as an integer.
  kParity,
  // A float stays a float: a whole one keeps ".0" ("1.0"), and exponents
  // carry no "+" ("1e20"); integers are written as under parity.
  kFloatKept,
  // As parity, but no float is written with an exponent: a whole one as all
  // its digits (1e21 as a 1 and 21 zeros), any other positionally (1e-7 as
  // "0.0000001"). Fingerprints digested by other tools are written this way.
  kPositional,
};

// Appends a number under number parity: a whole float in [-2^63, 2^63) as a
// signed integer, in [2^63, 2^64) as an unsigned one, else the float layout.
// Under kFloatKept every float takes the float layout.
WriteResult<void> append_json_number(std::string& out, const JsonNumber& n,
                                     NumberForm form = NumberForm::kParity);
// The float layout: shortest round-trip digits; decimal exponent E in
// [-5, 15] written positionally, else d.ddde+E / d.ddde-E (kFloatKept: a
// whole positional value gains ".0", exponents lose "+"; kPositional: every E
// positionally). Finite x only.
void append_float(std::string& out, double x, NumberForm form = NumberForm::kParity);
std::string format_float(double x);

// Compact text: no white space, no newline.
WriteResult<void> append_json(std::string& out, const JsonValue& v);
WriteResult<std::string> to_compact_json(const JsonValue& v);
// Pretty text: two-space indent, "key": value, one trailing newline.
WriteResult<std::string> to_pretty_json(const JsonValue& v);
// Canonical text: compact with object keys by UTF-8 bytes (JsonValue keeps
// that order already), so equal values give equal bytes; numbers in `form`.
WriteResult<std::string> to_canonical_json(const JsonValue& v, NumberForm form = NumberForm::kParity);

// Builds a document member by member in the caller's order, compact or
// pretty, writing text once without building a tree. Calls must nest
// properly; a non-finite number makes finish() fail.
class JsonWriter {
 public:
  enum class Style { kCompact, kPretty };
  explicit JsonWriter(Style style = Style::kCompact) : style_(style) {}

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The key of the next member of the open object.
  JsonWriter& key(std::string_view k);

  JsonWriter& null();
  JsonWriter& boolean(bool b);
  JsonWriter& string(std::string_view s);
  JsonWriter& integer(int64_t i);
  JsonWriter& unsigned_integer(uint64_t u);
  JsonWriter& number(const JsonNumber& n);
  JsonWriter& value(const JsonValue& v);
  // Already-written compact JSON text, inserted as one value (compact style only).
  JsonWriter& raw(std::string_view json);

  // Shorthands for a member.
  JsonWriter& member(std::string_view k, std::string_view s) { return key(k).string(s); }
  JsonWriter& member(std::string_view k, const char* s) { return key(k).string(s); }
  JsonWriter& member(std::string_view k, const std::string& s) { return key(k).string(s); }
  JsonWriter& member(std::string_view k, bool b) { return key(k).boolean(b); }
  JsonWriter& member(std::string_view k, const JsonValue& v) { return key(k).value(v); }
  // The text, or null when there is none.
  JsonWriter& member(std::string_view k, const std::optional<std::string>& s) {
    key(k);
    return s ? string(*s) : null();
  }
  // An array of the texts.
  JsonWriter& member(std::string_view k, const std::vector<std::string>& texts) {
    key(k).begin_array();
    for (const std::string& t : texts) string(t);
    return end_array();
  }

  // The text (pretty adds one trailing newline), or the first write error.
  WriteResult<std::string> finish();
  // The text so far, for callers that append to an outer buffer.
  const std::string& text() const { return out_; }
  bool failed() const { return failed_; }

 private:
  void before_value();
  void newline_indent();

  Style style_;
  std::string out_;
  // One entry per open container: true while it has no element yet.
  std::vector<bool> empty_stack_;
  bool after_key_ = false;
  bool failed_ = false;
};

}  // namespace zelk::base
