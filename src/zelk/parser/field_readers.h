// The member readers every definition validator is built from. Two flavours:
// the label flavour puts the document label ("skill", "tool_manifest",
// "runner_manifest") into the `field` of the errors it builds; the graph
// flavour derives `field` from the message (field_error_from_message). Both
// treat a member set to JSON null exactly like a missing member. `value` is
// nullptr for a missing member; `path` names the member in the messages.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/parser/errors.h"

// Binds `var` to the result of `expr`, returning its error from the enclosing
// validator when it failed: validators read as the member order they check.
#define PARSER_TRY(var, expr) \
  auto var = (expr);          \
  if (!var) return std::unexpected(std::move(var.error()))

namespace zelk::parser {

// The member `key` of `object`, or nullptr when the key is missing.
inline const base::JsonValue* member(const base::JsonObject& object, std::string_view key) {
  auto it = object.find(std::string(key));
  return it == object.end() ? nullptr : &it->second;
}
inline const base::JsonValue* member(const base::JsonObject* object, std::string_view key) {
  return object ? member(*object, key) : nullptr;
}
// Whether a member holds a value other than null.
inline bool given(const base::JsonValue* value) { return value && !value->is_null(); }
// The first of the candidates that is given, else nullptr.
const base::JsonValue* first_given(std::initializer_list<const base::JsonValue*> candidates);
// The position of `text` among `names` (an enumeration's texts in declared order), if any.
std::optional<size_t> index_of(std::span<const std::string_view> names, std::string_view text);

// The label of the skill document's errors, and an InvalidField under it.
inline constexpr std::string_view kSkillLabel = "skill";
std::unexpected<FieldError> invalid_skill_field(std::string message);

// The label flavour. read_optional_object: nullptr for none; the object otherwise.
FieldResult<const base::JsonObject*> read_optional_object(std::string_view label, const base::JsonValue* value,
                                                          const std::string& path);
// Missing or null: InvalidField "<path> is required.".
FieldResult<const base::JsonObject*> read_required_object(std::string_view label, const base::JsonValue* value,
                                                          const std::string& path);
FieldResult<std::optional<std::string>> read_optional_string(std::string_view label, const base::JsonValue* value,
                                                             const std::string& path);
// Missing, null or empty: MissingField with the path.
FieldResult<std::string> read_required_string(std::string_view label, const base::JsonValue* value,
                                              const std::string& path);
// Like read_optional_string, but a blank text is "<path> must not be empty.".
FieldResult<std::optional<std::string>> read_optional_nonblank_string(std::string_view label,
                                                                      const base::JsonValue* value,
                                                                      const std::string& path);
FieldResult<std::optional<bool>> read_optional_bool(std::string_view label, const base::JsonValue* value,
                                                    const std::string& path);
FieldResult<std::optional<std::vector<std::string>>> read_optional_string_list(std::string_view label,
                                                                               const base::JsonValue* value,
                                                                               const std::string& path);
// An integral number from 0 to 2^64 (saturating at 2^64 - 1).
FieldResult<std::optional<uint64_t>> read_optional_unsigned(std::string_view label, const base::JsonValue* value,
                                                            const std::string& path);
// Every member value must be a non-blank text: "<path>.<key> must be a non-empty string." (label "skill").
FieldResult<std::map<std::string, std::string>> read_string_map(const base::JsonObject& object,
                                                                const std::string& path);

// The graph flavour. An InvalidField whose field is the message's first word
// without trailing ':' and '.'.
FieldError field_error_from_message(std::string message);

FieldResult<std::string> required_graph_string(const base::JsonValue* value, const std::string& path);
FieldResult<std::optional<std::string>> optional_graph_string(const base::JsonValue* value, const std::string& path);
FieldResult<std::optional<std::string>> optional_non_blank_string(const base::JsonValue* value,
                                                                  const std::string& path);
FieldResult<const base::JsonObject*> optional_graph_object(const base::JsonValue* value, const std::string& path);
FieldResult<std::optional<double>> optional_graph_number(const base::JsonValue* value, const std::string& path);
FieldResult<std::optional<std::vector<std::string>>> optional_string_list(const base::JsonValue* value,
                                                                          const std::string& path);
FieldResult<std::optional<bool>> optional_graph_bool(const base::JsonValue* value, const std::string& path);
// 1 <= x <= 2^64, integral: "<path> must be a positive integer.".
FieldResult<uint64_t> positive_integer(double x, const std::string& path);
// 0 <= x <= 2^64, integral: "<path> must be a non-negative integer.".
FieldResult<uint64_t> non_negative_integer(double x, const std::string& path);

}  // namespace zelk::parser
