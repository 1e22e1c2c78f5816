// The YAML loader of definition documents: a line pre-scan that refuses the
// constructs the system treats as ambiguous, then libyaml (with the layout
// rules it lets pass checked over its events, see yaml_layout.h), then
// conversion into JsonValue with the system's scalar rules. Every failure names
// the document kind label. Aliases, deep nesting and huge scalars are refused
// within fixed budgets, so no text can make a load use unbounded memory or stack.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "zelk/base/json_value.h"
#include "zelk/parser/errors.h"

namespace zelk::parser {

// Refuses the first ambiguous line (explicit key, plain key holding a colon,
// plain value holding a key-value separator) with InvalidYaml under `label`.
ParseResult<void> prescan_yaml(std::string_view label, std::string_view text);

// Reads exactly one YAML document into a JsonValue; the error is the reader's text.
// Does not run the pre-scan.
std::expected<base::JsonValue, std::string> yaml_to_json_value(std::string_view text);

// Pre-scans and reads a graph document; the root must be a mapping (an empty
// document reads as an empty one). Every failure is InvalidYaml "graph".
ParseResult<base::JsonObject> load_graph_yaml(std::string_view text);

// Pre-scans and reads a document that must be a mapping, for the loaders whose
// non-mapping root is InvalidDocument `not_object_message` under `label`. A
// text without any document counts as a null root here, not as a read error.
ParseResult<base::JsonObject> load_yaml_object(std::string_view label, std::string_view text,
                                               std::string_view not_object_message);

// The plain mapping key of `line` (trimmed) and the byte offset of its separator colon.
std::optional<std::pair<std::string, size_t>> find_plain_mapping_key(std::string_view line);

// Whether the colon at byte `offset` of `text` separates a key from a value.
bool colon_is_separator(std::string_view text, size_t offset);

}  // namespace zelk::parser
