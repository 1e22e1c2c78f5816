#include "zelk/base/json_content.h"

#include "zelk/base/json_tree_parse.h"

namespace zelk::base {

namespace m = read_messages;

JsonContent JsonContent::from_number(const JsonNumberToken& n) {
  switch (n.kind) {
    case JsonNumberToken::Kind::kUnsigned: return unsigned_integer(n.u);
    case JsonNumberToken::Kind::kNegative: return signed_integer(n.i);
    case JsonNumberToken::Kind::kFloat: return floating(n.f);
  }
  return null();
}

namespace {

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

}  // namespace zelk::base
