/*
 * Turns YAML text into a JSON value in two passes over one parsed tree. Scalars are resolved from
 * tag, style and spelling by resolve_scalar, which both passes and describe share, so they agree
 * on what a node means. YamlValueReader::check walks the tree first and stops at the first
 * refusal, keeping its path and position; convert then builds the value and can report no more
 * than that nothing fits. The order matters, because check refuses local tags and limits nesting,
 * and convert does neither. The reader holds a reference to the tree, which has to outlive it.
 */
#include "zelk/parser/yaml_json_document.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <variant>

#include "zelk/base/json_reader.h"

namespace zelk::parser {
namespace yaml_values {

using base::JsonArray;
using base::JsonNumber;
using base::JsonObject;
using base::JsonValue;
namespace msg = base::read_messages;

std::string FixtureReadError::render() const {
  std::string out = path.empty() ? message : fmt::format("{}: {}", path, message);
  // Errors from read_tree keep the default position 1:1, so their message goes out without a
  // suffix. A failure located at the very first character loses its position the same way.
  if (line != 1 || column != 1) out += fmt::format(" at line {} column {}", line, column);
  return out;
}

FixtureReadError fail_at(const std::string& path, const YamlNode& node, std::string message) {
  return FixtureReadError{path, std::move(message), node.line, node.column};
}

// At the root the key stands alone; deeper calls combine with item_path into paths such as
// `steps[2].name`. An empty key under a non-empty path still leaves the dot, as in `steps.`.
std::string child_path(const std::string& path, std::string_view key) {
  return path.empty() ? std::string(key) : fmt::format("{}.{}", path, key);
}
std::string item_path(const std::string& path, size_t index) { return fmt::format("{}[{}]", path, index); }

// What a scalar resolves to under the fixture rules.
struct YamlNull {};
struct YamlInfinite {};  // an infinite or NaN float: readable, but no JSON variant takes it
using YamlScalar = std::variant<YamlNull, bool, uint64_t, int64_t, double, YamlInfinite, std::string>;

bool is_null_word(std::string_view s) { return s == "~" || s == "null" || s == "Null" || s == "NULL"; }

// Three casings of each word count, so `tRUE`, `yes` and `on` give nothing here, and a plain
// untagged scalar spelled that way ends up as text.
std::optional<bool> boolean_word(std::string_view s) {
  if (s == "true" || s == "True" || s == "TRUE") return true;
  if (s == "false" || s == "False" || s == "FALSE") return false;
  return std::nullopt;
}

// 99 marks a character that is no digit and fails in each base used here. Empty input is refused
// too, which is what rejects a lone sign or a bare `0x`.
bool digits_of_base(std::string_view s, int base) {
  if (s.empty()) return false;
  for (char c : s) {
    int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : 99;
    if (v >= base) return false;
  }
  return true;
}

// An integer spelling: its magnitude in 128 bits (none when wider) and sign.
struct IntegerSpelling {
  bool negative = false;
  std::optional<unsigned __int128> magnitude;
};

// Returning nothing means the text is no integer; a result without a magnitude means a valid one
// that is too wide. The sign stands before the base prefix, so `-0x1F` gives negative with
// magnitude 31.
std::optional<IntegerSpelling> integer_spelling(std::string_view s) {
  IntegerSpelling out;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    out.negative = s.front() == '-';
    s.remove_prefix(1);
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) return std::nullopt;
  }
  int base = 10;
  if (s.starts_with("0x")) base = 16;
  if (s.starts_with("0o")) base = 8;
  if (s.starts_with("0b")) base = 2;
  if (base != 10) s.remove_prefix(2);
  if (!digits_of_base(s, base)) return std::nullopt;
  // 007 and -012 are texts: neither integer nor float.
  if (base == 10 && s.size() >= 2 && s.front() == '0') return std::nullopt;
  unsigned __int128 value = 0;
  const unsigned __int128 limit = ~static_cast<unsigned __int128>(0);
  for (char c : s) {
    // digits_of_base has accepted the text, so whatever is not 0-9 is a letter. Setting bit 0x20
    // lowers its case: `F` becomes 'f' - 'a' + 10 = 15.
    unsigned digit = c >= '0' && c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
    // Tested before multiplying, since unsigned arithmetic would wrap silently: value * base +
    // digit fits exactly when value is at most (limit - digit) / base, rounded down.
    if (value > (limit - digit) / base) return out;  // wider than 128 bits
    value = value * base + digit;
  }
  out.magnitude = value;
  return out;
}

// Needed because decimal_float_syntax accepts bare digits: without this test `007`, refused as an
// integer, would come back as the float 7. `0.5` is not caught, as the dot is no decimal digit.
bool leading_zero_decimal(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  return s.size() >= 2 && s.front() == '0' && digits_of_base(s, 10);
}

// Decimal floating-point syntax: digits with optional fraction and exponent,
// or a fraction alone, after an optional sign.
bool decimal_float_syntax(std::string_view s) {
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) s.remove_prefix(1);
  size_t i = 0, mantissa = 0;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++mantissa;
  }
  // At least one digit has to stand beside the dot: `1.` and `.5` pass, while `.` and `e5` do not.
  if (mantissa == 0) return false;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    size_t start = i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i;
    if (i == start) return false;
  }
  return i == s.size();
}

std::optional<YamlScalar> float_spelling(std::string_view s) {
  std::string_view body = s;
  if (!body.empty() && body.front() == '+') {
    body.remove_prefix(1);
    // decimal_float_syntax skips a sign of its own, so `+-1` would pass once the plus is gone.
    if (!body.empty() && (body.front() == '+' || body.front() == '-')) return std::nullopt;
  }
  if (body == ".inf" || body == ".Inf" || body == ".INF") return YamlInfinite{};
  if (body == "-.inf" || body == "-.Inf" || body == "-.INF") return YamlInfinite{};
  // Compared with the whole text, not the body, so `+.nan` stays a text although `+.inf` counts as
  // infinite.
  if (s == ".nan" || s == ".NaN" || s == ".NAN") return YamlInfinite{};
  if (leading_zero_decimal(s) || !decimal_float_syntax(body)) return std::nullopt;
  // strtod would also take `inf` or hexadecimal floats; the syntax test above has turned those
  // away. The copy supplies the terminating null that a string_view need not have.
  double value = std::strtod(std::string(body).c_str(), nullptr);
  if (!std::isfinite(value)) return std::nullopt;  // 1e999 stays a text
  return YamlScalar{value};
}

std::string integer_text(bool negative, unsigned __int128 magnitude) {
  std::string digits;
  // The body runs once even for zero, which gives `0` and not an empty string.
  do {
    digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
    magnitude /= 10;
  } while (magnitude != 0);
  return negative ? "-" + digits : digits;
}

// An integer spelling as a value; a 65- to 128-bit one is refused.
std::expected<std::optional<YamlScalar>, std::string> integer_value(std::string_view s) {
  auto spelling = integer_spelling(s);
  // An empty optional lets the caller try another reading, while an error is a final refusal for
  // plain scalars. Integers wider than 128 bits take the empty path, so a very long run of decimal
  // digits can still become a float.
  if (!spelling || !spelling->magnitude) return std::optional<YamlScalar>();
  const unsigned __int128 m = *spelling->magnitude;
  if (!spelling->negative) {
    if (m <= UINT64_MAX) return std::optional<YamlScalar>(static_cast<uint64_t>(m));
    return std::unexpected(msg::invalid_type(fmt::format("integer `{}` as u128", integer_text(false, m)), "any value"));
  }
  if (m == 0) return std::optional<YamlScalar>(static_cast<uint64_t>(0));
  // The negative side reaches one further than INT64_MAX: `-9223372036854775808` fits and
  // `-9223372036854775809` is refused below. Negating in 128 bits keeps the lowest value from
  // overflowing.
  if (m <= static_cast<unsigned __int128>(INT64_MAX) + 1) {
    return std::optional<YamlScalar>(static_cast<int64_t>(-static_cast<__int128>(m)));
  }
  // The bound is 2^127, the magnitude of the lowest signed 128-bit integer. Anything beyond it
  // counts as too wide and gives an empty result, not an error.
  if (m <= static_cast<unsigned __int128>(~static_cast<unsigned __int128>(0) >> 1) + 1) {
    return std::unexpected(msg::invalid_type(fmt::format("integer `{}` as i128", integer_text(true, m)), "any value"));
  }
  return std::optional<YamlScalar>();
}

bool is_local_tag(std::string_view tag) { return !tag.empty() && tag.front() == '!'; }

// Resolves a scalar node by its tag, style and text.
std::expected<YamlScalar, std::string> resolve_scalar(const YamlNode& node) {
  const std::string& s = node.text;
  std::string_view tag = node.tag;
  // A core tag decides the type even for quoted text, so `!!int "5"` resolves to 5. For the four
  // types below, text that does not fit is an error; with other core tags the text is kept as it
  // is.
  if (tag.starts_with(kCoreTagPrefix)) {
    std::string_view type = tag.substr(kCoreTagPrefix.size());
    if (type == "int") {
      auto n = integer_value(s);
      if (!n) return std::unexpected(std::move(n.error()));
      if (*n) return **n;
      return std::unexpected(msg::invalid_value(msg::found_string(s), "an integer"));
    }
    if (type == "bool") {
      if (auto b = boolean_word(s)) return YamlScalar{*b};
      return std::unexpected(msg::invalid_value(msg::found_string(s), "a boolean"));
    }
    if (type == "null") {
      if (is_null_word(s)) return YamlNull{};
      return std::unexpected(msg::invalid_value(msg::found_string(s), "null"));
    }
    if (type == "float") {
      // Integers are tried first because float_spelling knows no base prefixes: `0x10` becomes
      // 16.0. An error from integer_value is passed over here, so `18446744073709551616`, refused
      // as an integer, still becomes a double.
      auto n = integer_value(s);
      if (n && *n) {
        const YamlScalar& v = **n;
        if (auto* u = std::get_if<uint64_t>(&v)) return YamlScalar{static_cast<double>(*u)};
        return YamlScalar{static_cast<double>(std::get<int64_t>(v))};
      }
      if (auto f = float_spelling(s)) return *f;
      return std::unexpected(msg::invalid_value(msg::found_string(s), "a float"));
    }
    return YamlScalar{s};
  }
  if (!node.plain || !tag.empty()) return YamlScalar{s};
  if (s.empty() || is_null_word(s)) return YamlNull{};
  if (auto b = boolean_word(s)) return YamlScalar{*b};
  // Integers come before floats because `12` is valid float syntax too. An integer refused for its
  // width fails the node instead of falling back to a float or a text.
  auto n = integer_value(s);
  if (!n) return std::unexpected(std::move(n.error()));
  if (*n) return **n;
  if (auto f = float_spelling(s)) return *f;
  return YamlScalar{s};
}

// The "found" description of a node in type and value refusals.
std::string describe(const YamlNode& node) {
  if (node.kind == YamlNodeKind::kSequence) return "sequence";
  if (node.kind == YamlNodeKind::kMapping) return "map";
  auto v = resolve_scalar(node);
  // A scalar that does not resolve, such as an integer just past 64 bits, is described by its raw
  // text, so describe has no failure to report.
  if (!v) return msg::found_string(node.text);
  return std::visit(
      [&](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, YamlNull>) return "unit value";
        else if constexpr (std::is_same_v<T, bool>) return msg::found_bool(x);
        else if constexpr (std::is_same_v<T, uint64_t>) return msg::found_unsigned(x);
        else if constexpr (std::is_same_v<T, int64_t>) return msg::found_signed(x);
        else if constexpr (std::is_same_v<T, double>) return msg::found_float(x);
        else if constexpr (std::is_same_v<T, YamlInfinite>) return fmt::format("floating point `{}`", node.text);
        else return msg::found_string(x);
      },
      *v);
}

Read<void> YamlValueReader::check(uint32_t index, const std::string& path, int depth) const {
  const YamlNode& n = node(index);
  if (is_local_tag(n.tag)) {
    return std::unexpected(fail_at(path, n, std::string(kEnumInput)));
  }
  if (n.kind == YamlNodeKind::kScalar) {
    if (auto v = resolve_scalar(n); !v) return std::unexpected(fail_at(path, n, std::move(v.error())));
    return {};
  }
  // Only collections are held to the limit; a scalar may still sit at that depth. Since convert
  // follows the same nodes, this test bounds its recursion as well.
  if (depth >= parser::kYamlMaxDepth) {
    return std::unexpected(fail_at(path, n, std::string(parser::kYamlRecursionLimit)));
  }
  if (n.kind == YamlNodeKind::kSequence) {
    for (size_t i = 0; i < n.children.size(); ++i) {
      if (auto r = check(n.children[i], item_path(path, i), depth + 1); !r) return r;
    }
    return {};
  }
  // Children alternate between key and value, and both are checked under the key's path. A key
  // that is itself a collection adds an empty name.
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    const YamlNode& key = node(n.children[i]);
    const std::string key_path = child_path(path, key.kind == YamlNodeKind::kScalar ? key.text : "");
    if (auto r = check(n.children[i], key_path, depth + 1); !r) return r;
    if (auto r = check(n.children[i + 1], key_path, depth + 1); !r) return r;
  }
  return {};
}

std::optional<JsonValue> YamlValueReader::convert(uint32_t index) const {
  const YamlNode& n = node(index);
  if (n.kind == YamlNodeKind::kScalar) {
    auto v = resolve_scalar(n);
    if (!v) return std::nullopt;
    return std::visit(
        [](const auto& x) -> std::optional<JsonValue> {
          using T = std::decay_t<decltype(x)>;
          if constexpr (std::is_same_v<T, YamlNull>) return JsonValue();
          else if constexpr (std::is_same_v<T, bool>) return JsonValue(x);
          else if constexpr (std::is_same_v<T, uint64_t>) {
            // Values up to INT64_MAX are stored signed, so just the upper half of the unsigned
            // range stays uint64_t.
            if (x <= static_cast<uint64_t>(INT64_MAX)) return JsonValue(static_cast<int64_t>(x));
            return JsonValue(x);
          } else if constexpr (std::is_same_v<T, int64_t>) return JsonValue(x);
          else if constexpr (std::is_same_v<T, double>) return JsonValue(x);
          else if constexpr (std::is_same_v<T, YamlInfinite>) return std::nullopt;
          else return JsonValue(x);
        },
        *v);
  }
  if (n.kind == YamlNodeKind::kSequence) {
    JsonArray items;
    items.reserve(n.children.size());
    for (uint32_t child : n.children) {
      auto v = convert(child);
      if (!v) return std::nullopt;
      items.push_back(std::move(*v));
    }
    return JsonValue(std::move(items));
  }
  JsonObject members;
  for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
    auto key = convert(n.children[i]);
    // Keys have to resolve to strings: `1: a` or `true: a` makes the whole conversion fail, while
    // `"1": a` works.
    if (!key || !key->is_string()) return std::nullopt;
    auto v = convert(n.children[i + 1]);
    if (!v) return std::nullopt;
    // When a key is repeated, the later value replaces the earlier one.
    members.insert_or_assign(std::move(key->as_string()), std::move(*v));
  }
  return JsonValue(std::move(members));
}


std::expected<YamlTree, FixtureReadError> read_tree(std::string_view text) {
  auto tree = parser::read_yaml_tree(text);
  if (!tree) return std::unexpected(FixtureReadError{"", std::move(tree.error())});
  return std::move(*tree);
}

}  // namespace yaml_values

std::expected<base::JsonValue, std::string> parse_yaml_json_document(std::string_view text) {
  auto tree = yaml_values::read_tree(text);
  if (!tree) return std::unexpected(tree.error().render());
  // Tested before check, so this message wins over a bad node in the first document.
  if (tree->second_document) return std::unexpected(std::string(kMoreDocuments));
  yaml_values::YamlValueReader values(*tree);
  if (auto checked = values.check(tree->root, "", 0); !checked) return std::unexpected(checked.error().render());
  auto converted = values.convert(tree->root);
  // Infinite or NaN floats and keys that are not strings end up here. check lets both through,
  // which is why this message has no path or position.
  if (!converted) return std::unexpected(std::string(kNoVariant));
  return std::move(*converted);
}

}  // namespace zelk::parser
