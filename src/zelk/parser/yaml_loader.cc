/*
 * Turns YAML text into JSON values in up to three passes: a line scan that refuses ambiguous
 * constructs, read_yaml_tree for the node tree, and Converter for the values. The scan works on
 * raw lines and keeps no state between them, so it does not know about block scalars or quotes
 * that span lines. resolve_scalar decides the type of a scalar and serves conversion, nested key
 * checks and error descriptions alike. load_yaml_object and load_graph_yaml run the scan first and
 * stop at its refusal, whereas yaml_to_json_value skips it. The two loaders differ in how they
 * treat an absent document and the top-level keys.
 */
#include "zelk/parser/yaml_loader.h"

#include <fmt/format.h>
#include <yaml.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <vector>

#include "zelk/base/unicode.h"
#include "zelk/parser/text.h"
#include "zelk/parser/yaml_tree.h"

namespace zelk::parser {
namespace {

using base::JsonArray;
using base::JsonNumber;
using base::JsonObject;
using base::JsonValue;

// Covers two cases that have no JSON form: a non-finite float and a nested mapping key that is not
// a string.
constexpr char kUntaggedJsonValue[] = "data did not match any variant of untagged enum JsonValue";
constexpr char kRecursionLimit[] = "recursion limit exceeded";
// load_yaml_object recognizes a text without a document by comparing the error with this string,
// so both sides must use the same constant.
constexpr std::string_view kNoDocument = kYamlNoDocument;
constexpr int kMaxDepth = kYamlMaxDepth;
using Node = YamlNode;
using NodeKind = YamlNodeKind;
using Document = YamlTree;

// Quote tracking shared by the three line scans. States 0 (outside) and 2
// (just after a closing single quote) are "outside quotes".
class QuoteTracker {
 public:
  // Feeds one byte; returns whether the byte stands outside quotes.
  bool feed(char c) {
    // The answer depends on the state before the byte, and a quote character itself never counts
    // as outside.
    int before = state_;
    switch (state_) {
      case 0:
      // A doubled single quote needs no lookahead: in 'it''s' the second quote closes into state 2
      // and the third reopens state 3, so the s still counts as quoted.
      case 2: state_ = c == '"' ? 1 : c == '\'' ? 3 : 0; break;
      // State 4 swallows the byte after a backslash, so an escaped double quote does not end the
      // string.
      case 1: state_ = c == '\\' ? 4 : c == '"' ? 0 : 1; break;
      case 4: state_ = 1; break;
      case 3: state_ = c == '\'' ? 2 : 3; break;
    }
    return (before == 0 || before == 2) && c != '"' && c != '\'';
  }

 private:
  int state_ = 0;
};

// Cuts the line at the first "#" outside quotes that opens the line or follows white space.
// "value#x: y" therefore stays whole, while "value #note: here" is cut before the "#". The result
// is a view into the argument.
std::string_view remove_comment(std::string_view line) {
  QuoteTracker quotes;
  bool after_space = false;
  for (size_t i = 0; i < line.size();) {
    // decode_utf8 moves i past the character, so its first byte has to be remembered for the quote
    // tracker and for the cut.
    size_t start = i;
    char32_t c = base::decode_utf8(line, i);
    // Multi-byte characters hold no ASCII bytes, so feeding the first byte is enough.
    if (quotes.feed(line[start]) && c == '#') {
      if (start == 0) return {};
      if (after_space) return line.substr(0, start);
    }
    after_space = base::is_unicode_white_space(c);
  }
  return line;
}

bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

ParserError ambiguous(std::string_view label, size_t line_number, std::string_view quoted) {
  return ParserError::invalid_yaml(
      std::string(label),
      fmt::format("ambiguous YAML construct at line {}; quote the value or key: {}", line_number, quoted));
}

// Checks one line; returns the text to quote when the line is refused.
std::optional<std::string_view> refused_part(std::string_view raw_line) {
  std::string_view line = base::trim_unicode(remove_comment(raw_line));
  // Lines that begin with a document marker skip the remaining checks, so "--- a: b: c" is
  // accepted here.
  if (line.empty() || starts_with(line, "---") || starts_with(line, "...")) return std::nullopt;
  // Only a lone "?" or one followed by a space is an explicit key; "?key: x" passes.
  if (line == "?" || starts_with(line, "? ")) return line;
  // The key ends at the first separating colon, so a colon left inside it was not followed by
  // white space: "a:b: c" has the key "a:b" and is refused as a whole line.
  if (auto key = find_plain_mapping_key(line); key && key->first.find(':') != std::string::npos) return line;

  std::string_view unindented = base::trim_unicode_start(remove_comment(raw_line));
  auto key = find_plain_mapping_key(unindented);
  if (!key) return std::nullopt;
  // The offset in key->second counts from the start of unindented, so the value has to be cut from
  // that same view.
  std::string_view value = base::trim_unicode_start(unindented.substr(key->second + 1));
  if (value.empty()) return std::nullopt;
  // Values that open a flow collection, a quoted string or a block scalar are left to the YAML
  // reader; the scan below is for plain values.
  if (std::string_view("[{\"'>|").find(value.front()) != std::string_view::npos) return std::nullopt;
  QuoteTracker quotes;
  for (size_t i = 0; i < value.size(); ++i) {
    // For "key: a: b" the value is "a: b", whose colon is followed by a space, so the line is
    // refused. "key: 12:30" passes because a digit follows the colon.
    if (quotes.feed(value[i]) && value[i] == ':' && colon_is_separator(value, i)) return base::trim_unicode(value);
  }
  return std::nullopt;
}

// libyaml expands the "!!" shorthand to this prefix, so "!!int" arrives as
// "tag:yaml.org,2002:int".
constexpr std::string_view kTagPrefix = "tag:yaml.org,2002:";

// Empty input fails, which keeps a bare "+" or "0x" from counting as a number.
bool all_of(std::string_view s, bool (*pred)(char)) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!pred(c)) return false;
  }
  return true;
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_octal(char c) { return c >= '0' && c <= '7'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Only these spellings are null, and the empty text is among them, so "c:" without a value reads
// as null.
bool is_null_text(std::string_view s) { return s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL"; }

std::optional<bool> bool_text(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// Reads an optional sign, then a hexadecimal, octal or decimal magnitude, and picks the narrowest
// fitting kind: signed, unsigned, then float. Without a base prefix the digits are decimal even
// after a leading zero, so "017" is 17.
std::optional<JsonNumber> int_text(std::string_view s) {
  bool negative = false;
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int base = 10;
  if (starts_with(digits, "0x")) {
    base = 16;
    digits.remove_prefix(2);
    if (!all_of(digits, is_hex)) return std::nullopt;
  } else if (starts_with(digits, "0o")) {
    base = 8;
    digits.remove_prefix(2);
    if (!all_of(digits, is_octal)) return std::nullopt;
  } else if (!all_of(digits, is_digit)) {
    return std::nullopt;
  }
  uint64_t magnitude = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude, base);
  // An oversized hexadecimal or octal number yields nothing here, and float_text does not accept
  // it either, so an untagged one ends up as a string.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    // Too large for 64 bits: a decimal integer reads as the nearest float.
    if (base != 10) return std::nullopt;
    return JsonNumber::from_float(std::strtod(std::string(s).c_str(), nullptr));
  }
  if (!negative) {
    // Values above INT64_MAX stay exact as unsigned: 18446744073709551615 is kept without
    // rounding.
    if (magnitude <= static_cast<uint64_t>(INT64_MAX)) return JsonNumber::from_signed(static_cast<int64_t>(magnitude));
    return JsonNumber::from_unsigned(magnitude);
  }
  // The negative range reaches one further than the positive one. Subtracting in unsigned
  // arithmetic avoids signed overflow for the magnitude 9223372036854775808, which becomes
  // INT64_MIN.
  if (magnitude <= static_cast<uint64_t>(INT64_MAX) + 1) {
    return JsonNumber::from_signed(static_cast<int64_t>(0 - magnitude));
  }
  return JsonNumber::from_float(-static_cast<double>(magnitude));
}

// Checks the whole text against a fixed grammar before calling strtod, which alone would also take
// forms such as "inf", "nan" or hexadecimal floats and would stop quietly at trailing characters.
std::optional<double> float_text(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body.front() == '-' || body.front() == '+')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return negative ? -HUGE_VAL : HUGE_VAL;
  // The comparison uses s and not body, so a signed ".nan" is not a float and an untagged one
  // stays a string.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::nan("");
  // [0-9]* ( . [0-9]* )? ( [eE] [-+]? [0-9]+ )? with at least one mantissa digit.
  size_t i = 0;
  // Digits on both sides of the point are counted together, so "5." and ".5" pass while "." does
  // not.
  size_t mantissa_digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++mantissa_digits;
  }
  if (mantissa_digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '-' || body[i] == '+')) ++i;
    size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    // An exponent without digits, as in "1e" or "1e+", makes the text no float.
    if (i == exponent_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  // strtod needs a terminated string, hence the copy. A number beyond the range of double, such as
  // "1e999", comes back infinite and is refused later by Converter.
  return std::strtod(std::string(s).c_str(), nullptr);
}

JsonValue number_value(const JsonNumber& n) { return JsonValue(n); }

// Resolves a scalar node into a JSON value (which may hold a non-finite float).
std::expected<JsonValue, std::string> resolve_scalar(const Node& node) {
  // Explicit standard tags are tried first and apply to quoted text too. After them, quoted text
  // or the bare "!" tag means a string, and plain text is tried as null, bool, integer, float and
  // finally string.
  std::string_view tag = node.tag;
  if (starts_with(tag, kTagPrefix)) {
    std::string_view type = tag.substr(kTagPrefix.size());
    const std::string& s = node.text;
    if (type == "str") return JsonValue(s);
    if (type == "null" && is_null_text(s)) return JsonValue();
    if (type == "bool") {
      if (auto b = bool_text(s)) return JsonValue(*b);
    }
    if (type == "int") {
      if (auto n = int_text(s)) return number_value(*n);
    }
    if (type == "float") {
      // An integer spelling under a float tag is accepted and widened, so "!!float 3" becomes 3.0.
      if (auto n = int_text(s)) return JsonValue(n->to_double());
      if (auto f = float_text(s)) return JsonValue(*f);
    }
    // Reaching this point with one of these four types means the text did not fit its tag. Other
    // tags fall through to the untagged rules.
    if (type == "null" || type == "bool" || type == "int" || type == "float") {
      return std::unexpected(fmt::format("invalid value: string {}, expected a {} scalar", quote_text(s), type));
    }
  }
  if (!node.plain || tag == "!") return JsonValue(node.text);
  const std::string& s = node.text;
  if (is_null_text(s)) return JsonValue();
  if (auto b = bool_text(s)) return JsonValue(*b);
  // The integer attempt must precede the float one, because the float grammar also accepts "5" and
  // would turn it into a float.
  if (auto n = int_text(s)) return number_value(*n);
  if (auto f = float_text(s)) return JsonValue(*f);
  return JsonValue(s);
}

// Converts a node tree into a JsonValue by the untagged JsonValue rules.
class Converter {
 public:
  explicit Converter(const Document& doc) : doc_(doc) {}

  // Builds the value recursively, converting a node anew for each reference to it, so aliases
  // yield separate copies. The depth check is needed although the reader limits open collections:
  // an alias placed deep in the tree can hang an already deep collection below it.
  std::expected<JsonValue, std::string> value(uint32_t index, int depth) {
    const Node& node = doc_.nodes[index];
    if (depth > kMaxDepth) return std::unexpected(std::string(kRecursionLimit));
    switch (node.kind) {
      case NodeKind::kScalar: {
        auto v = resolve_scalar(node);
        if (!v) return v;
        if (v->is_number() && v->as_number().is_float() && !std::isfinite(v->as_number().as_float())) {
          return std::unexpected(std::string(kUntaggedJsonValue));
        }
        return v;
      }
      case NodeKind::kSequence: {
        JsonArray items;
        items.reserve(node.children.size());
        for (uint32_t child : node.children) {
          auto v = value(child, depth + 1);
          if (!v) return v;
          items.push_back(std::move(*v));
        }
        return JsonValue(std::move(items));
      }
      case NodeKind::kMapping: {
        JsonObject members;
        // Children of a mapping alternate between key and value, so the loop moves in pairs.
        for (size_t i = 0; i + 1 < node.children.size(); i += 2) {
          auto key = string_key(node.children[i]);
          if (!key) return std::unexpected(std::string(kUntaggedJsonValue));
          auto v = value(node.children[i + 1], depth + 1);
          if (!v) return v;
          // A repeated key keeps its last value: "a: 1" followed by "a: 2" gives 2.
          members.insert_or_assign(std::move(*key), std::move(*v));
        }
        return JsonValue(std::move(members));
      }
    }
    return JsonValue();
  }

  // A mapping key that resolves to a string, or nothing.
  std::optional<std::string> string_key(uint32_t index) {
    const Node& node = doc_.nodes[index];
    if (node.kind != NodeKind::kScalar) return std::nullopt;
    auto v = resolve_scalar(node);
    if (!v || !v->is_string()) return std::nullopt;
    // This moves from the local result and not from the tree, so a key node reached again through
    // an alias still has its text.
    return std::move(v->as_string());
  }

 private:
  // Held by reference, so the document must outlive the converter.
  const Document& doc_;
};

// The reader only flags a second document; this step turns the flag into an error for both
// callers.
std::expected<Document, std::string> read_document(std::string_view text) {
  auto doc = read_yaml_tree(text);
  if (doc && doc->second_document) {
    return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
  }
  return doc;
}

// The "found" description of a node for the reader's type messages.
std::string describe(const Node& node) {
  if (node.kind == NodeKind::kSequence) return "sequence";
  if (node.kind == NodeKind::kMapping) return "map";
  auto v = resolve_scalar(node);
  // A scalar whose text contradicts its tag is also described as a string.
  if (!v || v->is_string()) return fmt::format("string {}", quote_text(node.text));
  if (v->is_null()) return "unit value";
  if (v->is_bool()) return fmt::format("boolean `{}`", v->as_bool());
  const JsonNumber& n = v->as_number();
  if (n.is_signed()) return fmt::format("integer `{}`", n.as_signed());
  if (n.is_unsigned()) return fmt::format("integer `{}`", n.as_unsigned());
  // Prints the text as written, since formatting the parsed number could change its spelling.
  return fmt::format("floating point `{}`", node.text);
}

}  // namespace

// A colon at the very end also separates, which makes "b:" a key with an empty value.
bool colon_is_separator(std::string_view text, size_t offset) {
  return offset + 1 >= text.size() || white_space_at(text, offset + 1);
}

std::optional<std::pair<std::string, size_t>> find_plain_mapping_key(std::string_view line) {
  // A line that opens with one of these characters reports no key. Sequence items such as "- a: b:
  // c" therefore pass the pre-scan.
  if (line.empty() || std::string_view("\"'-?[{").find(line.front()) != std::string_view::npos) return std::nullopt;
  QuoteTracker quotes;
  for (size_t i = 0; i < line.size(); ++i) {
    if (quotes.feed(line[i]) && line[i] == ':' && colon_is_separator(line, i)) {
      return std::make_pair(std::string(base::trim_unicode(line.substr(0, i))), i);
    }
  }
  return std::nullopt;
}

ParseResult<void> prescan_yaml(std::string_view label, std::string_view text) {
  size_t line_number = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    std::string_view line;
    if (end == std::string_view::npos) {
      line = text.substr(pos);
      pos = text.size();
    } else {
      line = text.substr(pos, end - pos);
      // The carriage return is dropped so that it does not end up in the quoted part of the error.
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      pos = end + 1;
    }
    // Blank and comment lines are counted too, so the reported number matches the position in the
    // text.
    ++line_number;
    if (auto quoted = refused_part(line)) return std::unexpected(ambiguous(label, line_number, *quoted));
  }
  return {};
}

std::expected<JsonValue, std::string> yaml_to_json_value(std::string_view text) {
  auto doc = read_document(text);
  if (!doc) return std::unexpected(std::move(doc.error()));
  return Converter(*doc).value(doc->root, 0);
}

ParseResult<JsonObject> load_yaml_object(std::string_view label, std::string_view text,
                                         std::string_view not_object_message) {
  if (auto scan = prescan_yaml(label, text); !scan) return std::unexpected(std::move(scan.error()));
  auto value = yaml_to_json_value(text);
  // A text without a document reads as null here, which is then no object.
  if (!value && value.error() == kNoDocument) value = JsonValue();
  if (!value) return std::unexpected(ParserError::invalid_yaml(std::string(label), std::move(value.error())));
  if (!value->is_object()) {
    return std::unexpected(ParserError::invalid_document(std::string(label), std::string(not_object_message)));
  }
  return std::move(value->as_object());
}

// Converts the top level itself and not through Converter::value, because keys here are taken as
// written: "1: x" gives the member "1". Mappings further down go through the converter and refuse
// such a key.
ParseResult<JsonObject> load_graph_yaml(std::string_view text) {
  if (auto scan = prescan_yaml("graph", text); !scan) return std::unexpected(std::move(scan.error()));
  auto fail = [](std::string message) { return std::unexpected(ParserError::invalid_yaml("graph", std::move(message))); };
  auto doc = read_document(text);
  if (!doc) return fail(std::move(doc.error()));
  const Node& root = doc->nodes[doc->root];
  // A bare "---" produces an empty plain scalar as root and reads as an empty graph. An explicit
  // "~" does not match and is refused as a unit value.
  if (root.kind == NodeKind::kScalar && root.plain && root.tag.empty() && root.text.empty()) return JsonObject{};
  if (root.kind != NodeKind::kMapping) return fail(fmt::format("invalid type: {}, expected a map", describe(root)));
  Converter converter(*doc);
  JsonObject members;
  for (size_t i = 0; i + 1 < root.children.size(); i += 2) {
    const Node& key = doc->nodes[root.children[i]];
    if (key.kind != NodeKind::kScalar) return fail(fmt::format("invalid type: {}, expected a string", describe(key)));
    // The root mapping counts as depth 0, so its values start at 1 and the nesting limit is the
    // same as in yaml_to_json_value.
    auto value = converter.value(root.children[i + 1], 1);
    if (!value) return fail(std::move(value.error()));
    members.insert_or_assign(key.text, std::move(*value));
  }
  return members;
}

}  // namespace zelk::parser
