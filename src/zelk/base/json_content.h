// The buffered JSON value: a document parsed once into a tree that can be read
// several times (tagged and untagged unions, kernel documents). Unlike
// JsonValue, objects keep their members in document order, duplicates
// included, and numbers keep the kind the text gave them. Refusals made while
// reading buffered content carry no position.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"

namespace zelk::base {

class JsonContent {
 public:
  enum class Kind { kNull, kBool, kUnsigned, kSigned, kFloat, kString, kArray, kObject };
  using Member = std::pair<std::string, JsonContent>;

  JsonContent() = default;
  static JsonContent null() { return JsonContent(); }
  static JsonContent boolean(bool b) { JsonContent c; c.kind_ = Kind::kBool; c.b_ = b; return c; }
  // An unsigned integer (a literal without minus sign fitting 64 bits).
  static JsonContent unsigned_integer(uint64_t u) { JsonContent c; c.kind_ = Kind::kUnsigned; c.u_ = u; return c; }
  // A negative integer literal fitting 64 signed bits.
  static JsonContent signed_integer(int64_t i) { JsonContent c; c.kind_ = Kind::kSigned; c.i_ = i; return c; }
  static JsonContent floating(double f) { JsonContent c; c.kind_ = Kind::kFloat; c.f_ = f; return c; }
  static JsonContent string(std::string s) { JsonContent c; c.kind_ = Kind::kString; c.s_ = std::move(s); return c; }
  static JsonContent array(std::vector<JsonContent> a) { JsonContent c; c.kind_ = Kind::kArray; c.a_ = std::move(a); return c; }
  // An array converted from an in-memory value (json_value_to_content) rather
  // than parsed from text. A record read from it in the array form refuses
  // elements beyond its members as a value does ("invalid length n, expected
  // fewer elements in array"), where a parsed array says "expected m elements
  // in sequence".
  static JsonContent value_array(std::vector<JsonContent> a) {
    JsonContent c = array(std::move(a));
    c.value_array_ = true;
    return c;
  }
  static JsonContent object(std::vector<Member> m) { JsonContent c; c.kind_ = Kind::kObject; c.m_ = std::move(m); return c; }
  static JsonContent from_number(const JsonNumberToken& n);

  Kind kind() const { return kind_; }
  bool is_null() const { return kind_ == Kind::kNull; }
  bool is_string() const { return kind_ == Kind::kString; }
  bool is_array() const { return kind_ == Kind::kArray; }
  bool is_value_array() const { return kind_ == Kind::kArray && value_array_; }
  bool is_object() const { return kind_ == Kind::kObject; }
  bool is_number() const { return kind_ == Kind::kUnsigned || kind_ == Kind::kSigned || kind_ == Kind::kFloat; }

  bool as_bool() const { return b_; }
  uint64_t as_unsigned() const { return u_; }
  int64_t as_signed() const { return i_; }
  double as_float() const { return f_; }
  const std::string& as_string() const { return s_; }
  const std::vector<JsonContent>& as_array() const { return a_; }
  std::vector<JsonContent>& as_array() { return a_; }
  // Members in document order, repeated keys kept.
  const std::vector<Member>& as_object() const { return m_; }
  std::vector<Member>& as_object() { return m_; }

  friend bool operator==(const JsonContent&, const JsonContent&) = default;

 private:
  Kind kind_ = Kind::kNull;
  bool value_array_ = false;
  bool b_ = false;
  uint64_t u_ = 0;
  int64_t i_ = 0;
  double f_ = 0;
  std::string s_;
  std::vector<JsonContent> a_;
  std::vector<Member> m_;
};

// A value built in memory made readable by the record readers: a
// non-negative integer is unsigned, a negative one signed, and an integral
// float within 64 bits becomes that integer; arrays become value arrays.
// Fails with "non-finite numbers are not valid JSON" for NaN or infinity
// anywhere inside.
ReadResult<JsonContent> json_value_to_content(const JsonValue& value);

// Reads one value of any kind from the stream into buffered content (each
// array or object takes a nesting level). Errors are the reader's, positioned.
ReadResult<JsonContent> read_json_content(JsonReader& reader);
// Parses a whole text: one value followed by white space only.
ReadResult<JsonContent> parse_json_content(std::string_view text);

// The found-value description of buffered content: "unit value" for null,
// "boolean `true`", "integer `-1`", "floating point `1.5`", "string \"x\"",
// "sequence", "map".
std::string describe_content(const JsonContent& value);
// "invalid type: <found>, expected <expecting>" without a position.
ReadError content_invalid_type(const JsonContent& value, std::string_view expecting);
// "invalid value: <found>, expected <expecting>" without a position.
ReadError content_invalid_value(const JsonContent& value, std::string_view expecting);

}  // namespace zelk::base
