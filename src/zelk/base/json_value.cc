/*
 * Holds two notions of equality for JSON values. The operator on JsonNumber first reduces both
 * sides to a shared form, so a value compares equal whichever kind stores it, and JsonValue's own
 * operator reaches it through its variant. json_values_match walks two trees in step and refuses
 * numbers of different kinds before looking at their values. Member lookup treats a non-object as
 * having no members.
 */
#include "zelk/base/json_value.h"

#include <cmath>

namespace zelk::base {

namespace {

// Reduces a number to its parity form: a whole float within the 64-bit ranges
// becomes the integer of the same value.
struct Canonical {
  JsonNumber::Kind kind;
  int64_t i = 0;
  uint64_t u = 0;
  double f = 0;
};

Canonical canonical(const JsonNumber& n) {
  switch (n.kind()) {
    case JsonNumber::Kind::kSigned:
      return {JsonNumber::Kind::kSigned, n.as_signed()};
    case JsonNumber::Kind::kUnsigned:
      // An unsigned value that fits int64_t takes the signed kind, so 5u and 5 meet as the same
      // form; only values above INT64_MAX stay unsigned.
      if (n.as_unsigned() <= static_cast<uint64_t>(INT64_MAX)) {
        return {JsonNumber::Kind::kSigned, static_cast<int64_t>(n.as_unsigned())};
      }
      return {JsonNumber::Kind::kUnsigned, 0, n.as_unsigned()};
    case JsonNumber::Kind::kFloat: {
      double x = n.as_float();
      if (std::isfinite(x) && std::trunc(x) == x) {
        // The upper bound is exclusive because 2^63 itself does not fit int64_t and the cast would
        // be undefined. Thus 1.0 becomes signed 1, while 2^63 falls to the unsigned range below.
        if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
          return {JsonNumber::Kind::kSigned, static_cast<int64_t>(x)};
        }
        if (x >= 9223372036854775808.0 && x < 18446744073709551616.0) {
          return {JsonNumber::Kind::kUnsigned, 0, static_cast<uint64_t>(x)};
        }
      }
      return {JsonNumber::Kind::kFloat, 0, 0, x};
    }
  }
  return {JsonNumber::Kind::kSigned};
}

}  // namespace

bool operator==(const JsonNumber& a, const JsonNumber& b) {
  Canonical x = canonical(a), y = canonical(b);
  if (x.kind != y.kind) return false;
  switch (x.kind) {
    case JsonNumber::Kind::kSigned: return x.i == y.i;
    case JsonNumber::Kind::kUnsigned: return x.u == y.u;
    case JsonNumber::Kind::kFloat: return x.f == y.f;
  }
  return false;
}

bool json_values_match(const JsonValue& a, const JsonValue& b) {
  if (a.type() != b.type()) return false;
  switch (a.type()) {
    case JsonValue::Type::kNumber: {
      const JsonNumber& x = a.as_number();
      const JsonNumber& y = b.as_number();
      if (x.kind() != y.kind()) return false;
      switch (x.kind()) {
        case JsonNumber::Kind::kSigned: return x.as_signed() == y.as_signed();
        case JsonNumber::Kind::kUnsigned: return x.as_unsigned() == y.as_unsigned();
        case JsonNumber::Kind::kFloat: return x.as_float() == y.as_float();
      }
      return false;
    }
    case JsonValue::Type::kArray: {
      const auto& x = a.as_array();
      const auto& y = b.as_array();
      if (x.size() != y.size()) return false;
      for (size_t i = 0; i < x.size(); ++i) {
        if (!json_values_match(x[i], y[i])) return false;
      }
      return true;
    }
    case JsonValue::Type::kObject: {
      const auto& x = a.as_object();
      const auto& y = b.as_object();
      if (x.size() != y.size()) return false;
      // Equal sizes let one end test serve both iterators, and sorted keys put equal members at
      // the same position.
      for (auto i = x.begin(), j = y.begin(); i != x.end(); ++i, ++j) {
        if (i->first != j->first || !json_values_match(i->second, j->second)) return false;
      }
      return true;
    }
    // Null, booleans and strings hold no numbers, so plain equality is already strict.
    default: return a == b;
  }
}

const JsonValue* JsonValue::find(std::string_view key) const {
  if (!is_object()) return nullptr;
  const auto& obj = as_object();
  auto it = obj.find(std::string(key));
  return it == obj.end() ? nullptr : &it->second;
}

}  // namespace zelk::base
