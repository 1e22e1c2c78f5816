/*
 * Builds JsonContent trees from two sources: text, through tree_parse::parse with ContentBuilder
 * supplying the nodes, and in-memory JsonValue trees, through a recursive conversion. Both sort
 * numbers into unsigned, negative and floating ones. The remaining functions put a buffered value
 * into words for "invalid type" and "invalid value" errors, which carry no position.
 */
#include "zelk/base/json_content.h"

#include <cmath>

#include "zelk/base/json_tree_parse.h"

namespace zelk::base {

namespace m = read_messages;

// The kind tells which of u, i and f holds the number; the other two are not looked at.
JsonContent JsonContent::from_number(const JsonNumberToken& n) {
  switch (n.kind) {
    case JsonNumberToken::Kind::kUnsigned: return unsigned_integer(n.u);
    case JsonNumberToken::Kind::kNegative: return signed_integer(n.i);
    case JsonNumberToken::Kind::kFloat: return floating(n.f);
  }
  return null();
}

namespace {

// Holds no state of its own: the array or object under construction is passed in with each push
// and put, so nested ones do not mix.
struct ContentBuilder {
  using Tree = JsonContent;
  using Array = std::vector<JsonContent>;
  using Object = std::vector<JsonContent::Member>;
  Tree null() { return JsonContent::null(); }
  Tree boolean(bool v) { return JsonContent::boolean(v); }
  Tree number(const JsonNumberToken& n) { return JsonContent::from_number(n); }
  Tree string(std::string_view s) { return JsonContent::string(std::string(s)); }
  Array begin_array() { return {}; }
  void push(Array& a, Tree t) { a.push_back(std::move(t)); }
  Tree end_array(Array a) { return JsonContent::array(std::move(a)); }
  Object begin_object() { return {}; }
  // Appends without looking for the key, which is what keeps repeated members: {"a":1,"a":2} gives
  // two entries.
  void put(Object& o, std::string k, Tree t) { o.emplace_back(std::move(k), std::move(t)); }
  Tree end_object(Object o) { return JsonContent::object(std::move(o)); }
};

}  // namespace

ReadResult<JsonContent> read_json_content(JsonReader& reader) {
  ContentBuilder b;
  return tree_parse::parse(reader, b);
}

ReadResult<JsonContent> parse_json_content(std::string_view text) {
  return read_whole_text(text, [](JsonReader& r) { return read_json_content(r); });
}

// Null is worded "unit value" here, while JsonReader::invalid_type says "null" when it meets one
// in the text.
std::string describe_content(const JsonContent& value) {
  switch (value.kind()) {
    case JsonContent::Kind::kNull: return "unit value";
    case JsonContent::Kind::kBool: return m::found_bool(value.as_bool());
    case JsonContent::Kind::kUnsigned: return m::found_unsigned(value.as_unsigned());
    case JsonContent::Kind::kSigned: return m::found_signed(value.as_signed());
    case JsonContent::Kind::kFloat: return m::found_float(value.as_float());
    case JsonContent::Kind::kString: return m::found_string(value.as_string());
    case JsonContent::Kind::kArray: return "sequence";
    case JsonContent::Kind::kObject: return "map";
  }
  return "";
}

ReadError content_invalid_type(const JsonContent& value, std::string_view expecting) {
  return read_error(m::invalid_type(describe_content(value), expecting));
}

ReadError content_invalid_value(const JsonContent& value, std::string_view expecting) {
  return read_error(m::invalid_value(describe_content(value), expecting));
}

// Converts the tree depth first; the first failure in an element or member ends the whole
// conversion, and the parts built so far are dropped.
ReadResult<JsonContent> json_value_to_content(const JsonValue& value) {
  switch (value.type()) {
    case JsonValue::Type::kNull:
      return JsonContent::null();
    case JsonValue::Type::kBool:
      return JsonContent::boolean(value.as_bool());
    case JsonValue::Type::kString:
      return JsonContent::string(value.as_string());
    case JsonValue::Type::kNumber: {
      const JsonNumber& n = value.as_number();
      switch (n.kind()) {
        case JsonNumber::Kind::kUnsigned:
          return JsonContent::unsigned_integer(n.as_unsigned());
        case JsonNumber::Kind::kSigned:
          // The signed kind may hold a non-negative number. A signed 5 has to come out unsigned,
          // as it does from text, because equality of JsonContent compares the kind too.
          if (n.as_signed() >= 0) return JsonContent::unsigned_integer(static_cast<uint64_t>(n.as_signed()));
          return JsonContent::signed_integer(n.as_signed());
        case JsonNumber::Kind::kFloat: {
          const double f = n.as_float();
          if (!std::isfinite(f)) return std::unexpected(ReadError{"non-finite numbers are not valid JSON"});
          // The bound is 2^64, the first double too large for uint64_t, hence the strict
          // comparison. 3.0 becomes 3, -0.0 passes f >= 0 and becomes 0, and 1e20 stays a float.
          // The range is checked before the cast, which is undefined outside it.
          if (f == std::trunc(f) && f >= 0 && f < 18446744073709551616.0) {
            return JsonContent::unsigned_integer(static_cast<uint64_t>(f));
          }
          // -2^63 itself fits int64_t, so this bound is inclusive.
          if (f == std::trunc(f) && f < 0 && f >= -9223372036854775808.0) {
            return JsonContent::signed_integer(static_cast<int64_t>(f));
          }
          return JsonContent::floating(f);
        }
      }
      return JsonContent::null();
    }
    case JsonValue::Type::kArray: {
      std::vector<JsonContent> items;
      items.reserve(value.as_array().size());
      for (const JsonValue& item : value.as_array()) {
        auto c = json_value_to_content(item);
        if (!c) return c;
        items.push_back(std::move(*c));
      }
      return JsonContent::value_array(std::move(items));
    }
    case JsonValue::Type::kObject: {
      std::vector<JsonContent::Member> members;
      members.reserve(value.as_object().size());
      for (const auto& [name, item] : value.as_object()) {
        auto c = json_value_to_content(item);
        if (!c) return c;
        members.emplace_back(name, std::move(*c));
      }
      return JsonContent::object(std::move(members));
    }
  }
  return JsonContent::null();
}

}  // namespace zelk::base
