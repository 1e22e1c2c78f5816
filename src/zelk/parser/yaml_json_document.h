// Free-form YAML values read as JSON values, under the rules fixtures and
// `zelk dev` documents promise (scalars, numbers, tags and nesting), and the
// pieces a strict record reader over the same tree builds on. Reading errors
// are one line: the member path, ": ", the message and " at line L column C"
// (path left out at the root, position left out at line 1 column 1).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/parser/yaml_tree.h"

namespace zelk::parser {

// The reader's own texts besides the shared record texts: a free-form value
// that no JSON value holds, a free-form value under a local tag, and a text
// with a second document.
inline constexpr std::string_view kNoVariant = "data did not match any variant of untagged enum JsonValue";
inline constexpr std::string_view kEnumInput = "untagged and internally tagged enums do not support enum input";
inline constexpr std::string_view kMoreDocuments =
    "deserializing from YAML containing more than one document is not supported";

// Reads a whole YAML text as one JSON value: exactly one document, any root.
// Fails with the reader's message; a value no JSON variant accepts fails
// with the bare "data did not match any variant of untagged enum JsonValue".
std::expected<base::JsonValue, std::string> parse_yaml_json_document(std::string_view text);

namespace yaml_values {

inline constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// A located reading failure; rendered once the whole read has failed.
struct FixtureReadError {
  std::string path;
  std::string message;
  size_t line = 1;
  size_t column = 1;

  std::string render() const;
};

template <typename T>
using Read = std::expected<T, FixtureReadError>;

FixtureReadError fail_at(const std::string& path, const YamlNode& node, std::string message);
std::string child_path(const std::string& path, std::string_view key);
std::string item_path(const std::string& path, size_t index);

bool is_null_word(std::string_view s);
bool is_local_tag(std::string_view tag);
// The "found" description of a node in type and value refusals.
std::string describe(const YamlNode& node);

std::expected<YamlTree, FixtureReadError> read_tree(std::string_view text);

// Reads YAML values out of one tree: first every node is resolved (refusals
// carry the node's path and position), then the value is converted into a
// JSON value (a refusal there is the bare no-variant message).
class YamlValueReader {
 public:
  explicit YamlValueReader(const YamlTree& tree) : tree_(tree) {}

  const YamlNode& node(uint32_t index) const { return tree_.nodes[index]; }

  Read<void> check(uint32_t index, const std::string& path, int depth) const;
  // The JSON value of a checked node, or nothing when no variant takes it.
  std::optional<base::JsonValue> convert(uint32_t index) const;

 private:
  const YamlTree& tree_;
};

}  // namespace yaml_values
}  // namespace zelk::parser
