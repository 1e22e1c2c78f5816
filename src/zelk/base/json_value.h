// JsonValue: the system's own JSON value. Objects keep one member per key,
// sorted by the key's UTF-8 bytes, so every writer sees members in one order.
// Numbers keep their kind (signed, unsigned, float) so integers never pass
// through a double; the number-parity rule is applied when they are written.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace zelk::base {

// A JSON number of exactly one of three kinds. A float is always finite when
// it was read from text; values built in code may hold any double and fail to
// write with "non-finite numbers are not valid JSON".
class JsonNumber {
 public:
  enum class Kind { kSigned, kUnsigned, kFloat };

  JsonNumber() : kind_(Kind::kSigned), i_(0) {}
  static JsonNumber from_signed(int64_t v) { JsonNumber n; n.kind_ = Kind::kSigned; n.i_ = v; return n; }
  static JsonNumber from_unsigned(uint64_t v) { JsonNumber n; n.kind_ = Kind::kUnsigned; n.u_ = v; return n; }
  static JsonNumber from_float(double v) { JsonNumber n; n.kind_ = Kind::kFloat; n.f_ = v; return n; }

  Kind kind() const { return kind_; }
  bool is_signed() const { return kind_ == Kind::kSigned; }
  bool is_unsigned() const { return kind_ == Kind::kUnsigned; }
  bool is_float() const { return kind_ == Kind::kFloat; }
  int64_t as_signed() const { return i_; }
  uint64_t as_unsigned() const { return u_; }
  double as_float() const { return f_; }
  // The value as a double, whatever the kind (lossy for large integers).
  double to_double() const {
    return kind_ == Kind::kFloat ? f_ : kind_ == Kind::kSigned ? static_cast<double>(i_) : static_cast<double>(u_);
  }

  // Numbers compare by value under number parity: 1, 1u and 1.0 are equal.
  friend bool operator==(const JsonNumber& a, const JsonNumber& b);

 private:
  Kind kind_;
  union {
    int64_t i_;
    uint64_t u_;
    double f_;
  };
};

class JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonObject = std::map<std::string, JsonValue>;  // std::string orders by unsigned bytes

class JsonValue {
 public:
  enum class Type { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() : v_(nullptr) {}
  JsonValue(std::nullptr_t) : v_(nullptr) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(JsonNumber n) : v_(n) {}
  JsonValue(int v) : v_(JsonNumber::from_signed(v)) {}
  JsonValue(int64_t v) : v_(JsonNumber::from_signed(v)) {}
  JsonValue(uint64_t v) : v_(JsonNumber::from_unsigned(v)) {}
  JsonValue(double v) : v_(JsonNumber::from_float(v)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(JsonArray a) : v_(std::move(a)) {}
  JsonValue(JsonObject o) : v_(std::move(o)) {}

  Type type() const { return static_cast<Type>(v_.index()); }
  bool is_null() const { return type() == Type::kNull; }
  bool is_bool() const { return type() == Type::kBool; }
  bool is_number() const { return type() == Type::kNumber; }
  bool is_string() const { return type() == Type::kString; }
  bool is_array() const { return type() == Type::kArray; }
  bool is_object() const { return type() == Type::kObject; }

  // Accessors; calling one for the wrong type is a programming error.
  bool as_bool() const { return std::get<bool>(v_); }
  const JsonNumber& as_number() const { return std::get<JsonNumber>(v_); }
  const std::string& as_string() const { return std::get<std::string>(v_); }
  std::string& as_string() { return std::get<std::string>(v_); }
  const JsonArray& as_array() const { return std::get<JsonArray>(v_); }
  JsonArray& as_array() { return std::get<JsonArray>(v_); }
  const JsonObject& as_object() const { return std::get<JsonObject>(v_); }
  JsonObject& as_object() { return std::get<JsonObject>(v_); }

  // The member `key` of an object, or nullptr when this is no object or has no such member.
  const JsonValue* find(std::string_view key) const;

  friend bool operator==(const JsonValue& a, const JsonValue& b) { return a.v_ == b.v_; }

 private:
  std::variant<std::nullptr_t, bool, JsonNumber, std::string, JsonArray, JsonObject> v_;
};

// Equality that keeps the number kinds apart, where a document's literal is
// compared with a value: the same variant with equal contents, numbers only
// within the same kind (so 1 does not match 1.0, unlike operator==).
bool json_values_match(const JsonValue& a, const JsonValue& b);

}  // namespace zelk::base
