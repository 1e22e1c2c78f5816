/*
 * Checks JSON members one at a time and turns them into C++ values or a FieldError. Readers that
 * take a JsonValue pointer settle absence before anything else, then check type and content, and
 * return at the first failure. The two flavours share must_be and string_list, so their wording
 * and accepted lists match while the field of the error differs. No state is kept between calls.
 * Object readers return pointers into the caller's JSON, while text and list readers return
 * copies.
 */
#include "zelk/parser/field_readers.h"

#include <fmt/format.h>

#include <cmath>

#include "zelk/base/unicode.h"
#include "zelk/parser/text.h"

namespace zelk::parser {
namespace {

using base::JsonObject;
using base::JsonValue;

FieldError labelled(std::string_view label, std::string message) {
  return FieldError::invalid(std::string(label), std::move(message));
}

std::string must_be(const std::string& path, std::string_view what) { return fmt::format("{} must be {}.", path, what); }

// UINT64_MAX has no exact double and would round up to 2^64, so the bound is written as 2^64 and
// equality is handled apart.
constexpr double kTwoTo64 = 18446744073709551616.0;

// The integer rules: std::nullopt when x is not integral or out of [low, 2^64].
std::optional<uint64_t> whole_number(double x, double low) {
  // NaN and infinity both make the subtraction NaN, which is not equal to 0, so the negated
  // comparison refuses them along with fractions such as 2.5.
  if (!(x - std::trunc(x) == 0) || x < low || x > kTwoTo64) return std::nullopt;
  // Casting 2^64 itself to uint64_t would be undefined behaviour, so it becomes 2^64 - 1. The next
  // smaller double, 2^64 - 2048, fits and is cast as it is.
  if (x >= kTwoTo64) return UINT64_MAX;
  return static_cast<uint64_t>(x);
}

// One item of another type refuses the whole list, and the caller words the error. An empty array
// succeeds with an empty vector, which is distinct from std::nullopt.
std::optional<std::vector<std::string>> string_list(const JsonValue& value) {
  if (!value.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(value.as_array().size());
  for (const JsonValue& item : value.as_array()) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.as_string());
  }
  return out;
}

}  // namespace

const JsonValue* first_given(std::initializer_list<const JsonValue*> candidates) {
  for (const JsonValue* v : candidates) {
    if (given(v)) return v;
  }
  return nullptr;
}

// Exact, case-sensitive comparison; with a repeated name the first position wins. The graph
// validator casts the position straight to an enum value, so the order of names carries meaning.
std::optional<size_t> index_of(std::span<const std::string_view> names, std::string_view text) {
  for (size_t i = 0; i < names.size(); ++i) {
    if (names[i] == text) return i;
  }
  return std::nullopt;
}

// Success with nullptr means absent or null, so callers test the result first and the pointer
// second. The pointer refers into the JSON and is usable only while that JSON stays alive and
// unchanged.
FieldResult<const JsonObject*> read_optional_object(std::string_view label, const JsonValue* value,
                                                    const std::string& path) {
  if (!given(value)) return nullptr;
  if (!value->is_object()) return std::unexpected(labelled(label, must_be(path, "an object")));
  return &value->as_object();
}

FieldResult<const JsonObject*> read_required_object(std::string_view label, const JsonValue* value,
                                                    const std::string& path) {
  // Absence is refused here, so the call below can only give an object or a type error, and a
  // successful result is not nullptr.
  if (!given(value)) return std::unexpected(labelled(label, fmt::format("{} is required.", path)));
  return read_optional_object(label, value, path);
}

FieldResult<std::optional<std::string>> read_optional_string(std::string_view label, const JsonValue* value,
                                                             const std::string& path) {
  if (!given(value)) return std::nullopt;
  if (!value->is_string()) return std::unexpected(labelled(label, must_be(path, "a string")));
  return value->as_string();
}

FieldResult<std::string> read_required_string(std::string_view label, const JsonValue* value,
                                              const std::string& path) {
  auto text = read_optional_string(label, value, path);
  // A wrong type keeps its labelled error; only absence and the empty text become
  // FieldError::missing, which is given the path instead of the label.
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text || (*text)->empty()) return std::unexpected(FieldError::missing(path));
  return std::move(**text);
}

FieldResult<std::optional<std::string>> read_optional_nonblank_string(std::string_view label, const JsonValue* value,
                                                                      const std::string& path) {
  auto text = read_optional_string(label, value, path);
  // The three layers are tested in turn: no error, a text present, that text blank. A text such as
  // " x " is returned with its spaces.
  if (text && *text && is_blank(**text)) return std::unexpected(labelled(label, fmt::format("{} must not be empty.", path)));
  return text;
}

FieldResult<std::optional<bool>> read_optional_bool(std::string_view label, const JsonValue* value,
                                                    const std::string& path) {
  if (!given(value)) return std::nullopt;
  if (!value->is_bool()) return std::unexpected(labelled(label, must_be(path, "a boolean")));
  return value->as_bool();
}

FieldResult<std::optional<std::vector<std::string>>> read_optional_string_list(std::string_view label,
                                                                               const JsonValue* value,
                                                                               const std::string& path) {
  if (!given(value)) return std::nullopt;
  auto list = string_list(*value);
  if (!list) return std::unexpected(labelled(label, must_be(path, "an array of strings")));
  return list;
}

FieldResult<std::optional<uint64_t>> read_optional_unsigned(std::string_view label, const JsonValue* value,
                                                            const std::string& path) {
  if (!given(value)) return std::nullopt;
  // Finiteness comes first so that infinity is reported as not finite instead of as a failed
  // integer rule.
  if (!value->is_number() || !std::isfinite(value->as_number().to_double())) {
    return std::unexpected(labelled(label, must_be(path, "a finite number")));
  }
  // The value passes through a double, so integers above 2^53 may be rounded: 9007199254740993
  // becomes 9007199254740992. The lower bound of 0 admits zero.
  auto n = whole_number(value->as_number().to_double(), 0);
  if (!n) return std::unexpected(labelled(label, must_be(path, "a positive integer")));
  return n;
}

FieldResult<std::map<std::string, std::string>> read_string_map(const JsonObject& object, const std::string& path) {
  std::map<std::string, std::string> out;
  for (const auto& [key, value] : object) {
    // The first bad member ends the read, and the partly filled map is dropped.
    if (!value.is_string() || is_blank(value.as_string())) {
      return std::unexpected(labelled("skill", fmt::format("{}.{} must be a non-empty string.", path, key)));
    }
    out.emplace(key, value.as_string());
  }
  return out;
}

// Works on views into message: it skips leading white space, takes the characters up to the next
// white space, then strips marks from the end only. "steps.0.mode must be a string." gives
// steps.0.mode, and a word made up only of those marks gives document.
FieldError field_error_from_message(std::string message) {
  std::string_view rest = base::trim_unicode_start(message);
  size_t end = 0;
  while (end < rest.size() && !white_space_at(rest, end)) base::decode_utf8(rest, end);
  std::string_view word = rest.substr(0, end);
  while (!word.empty() && (word.back() == ':' || word.back() == '.')) word.remove_suffix(1);
  // The word is copied before message is moved from on the next line, because word is a view into
  // message's own storage.
  std::string field = word.empty() ? "document" : std::string(word);
  return FieldError::invalid(std::move(field), std::move(message));
}

namespace {
// Returning std::unexpected lets one helper serve readers with different result types.
std::unexpected<FieldError> graph_error(const std::string& path, std::string_view what) {
  return std::unexpected(field_error_from_message(must_be(path, what)));
}
}  // namespace

FieldResult<std::string> required_graph_string(const JsonValue* value, const std::string& path) {
  // The empty text is caught before the type check and counts as missing; blank but non-empty text
  // goes through.
  if (!given(value) || (value->is_string() && value->as_string().empty())) {
    return std::unexpected(FieldError::missing(path));
  }
  if (!value->is_string()) return graph_error(path, "a string");
  return value->as_string();
}

FieldResult<std::optional<std::string>> optional_graph_string(const JsonValue* value, const std::string& path) {
  if (!given(value)) return std::nullopt;
  if (!value->is_string()) return graph_error(path, "a string");
  return value->as_string();
}

FieldResult<std::optional<std::string>> optional_non_blank_string(const JsonValue* value, const std::string& path) {
  auto text = optional_graph_string(value, path);
  if (text && *text && is_blank(**text)) {
    return std::unexpected(field_error_from_message(fmt::format("{} must not be empty.", path)));
  }
  return text;
}

FieldResult<const JsonObject*> optional_graph_object(const JsonValue* value, const std::string& path) {
  if (!given(value)) return nullptr;
  if (!value->is_object()) return graph_error(path, "an object");
  return &value->as_object();
}

FieldResult<std::optional<double>> optional_graph_number(const JsonValue* value, const std::string& path) {
  if (!given(value)) return std::nullopt;
  // Only finiteness is settled here. Callers that need a whole number pass the result on to
  // positive_integer or non_negative_integer.
  if (!value->is_number() || !std::isfinite(value->as_number().to_double())) return graph_error(path, "a finite number");
  return value->as_number().to_double();
}

FieldResult<std::optional<std::vector<std::string>>> optional_string_list(const JsonValue* value,
                                                                          const std::string& path) {
  if (!given(value)) return std::nullopt;
  auto list = string_list(*value);
  if (!list) return graph_error(path, "an array of strings");
  return list;
}

FieldResult<std::optional<bool>> optional_graph_bool(const JsonValue* value, const std::string& path) {
  if (!given(value)) return std::nullopt;
  if (!value->is_bool()) return graph_error(path, "a boolean");
  return value->as_bool();
}

FieldResult<uint64_t> positive_integer(double x, const std::string& path) {
  auto n = whole_number(x, 1);
  if (!n) return graph_error(path, "a positive integer");
  return *n;
}

FieldResult<uint64_t> non_negative_integer(double x, const std::string& path) {
  auto n = whole_number(x, 0);
  if (!n) return graph_error(path, "a non-negative integer");
  return *n;
}

// The field is the fixed label whatever the message starts with, unlike field_error_from_message.
std::unexpected<FieldError> invalid_skill_field(std::string message) {
  return std::unexpected(FieldError::invalid(std::string(kSkillLabel), std::move(message)));
}

}  // namespace zelk::parser
