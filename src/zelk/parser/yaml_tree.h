// The YAML node tree the readers of YAML documents share: libyaml's events
// (with the layout rules of yaml_layout.h checked over them) collected into
// nodes that keep their tag, scalar style and start position, aliases shared
// as references to their anchored node. Nesting and alias expansion are
// bounded, so no text can make a read use unbounded memory or stack. How
// scalars resolve is left to each reader.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::parser {

inline constexpr std::string_view kYamlNoDocument = "EOF while parsing a value";
inline constexpr std::string_view kYamlRecursionLimit = "recursion limit exceeded";
// Nesting deeper than this (the root collection counted) is refused.
inline constexpr int kYamlMaxDepth = 128;

enum class YamlNodeKind { kScalar, kSequence, kMapping };

struct YamlNode {
  YamlNodeKind kind = YamlNodeKind::kScalar;
  bool plain = false;              // a plain scalar, subject to resolution
  std::string tag;                 // the resolved tag, empty when none
  std::string text;                // scalar content
  std::vector<uint32_t> children;  // mapping: key, value, key, value, ...
  uint64_t size = 1;               // nodes after alias expansion, saturating
  size_t line = 1;                 // 1-based start position
  size_t column = 1;
};

struct YamlTree {
  std::vector<YamlNode> nodes;
  uint32_t root = 0;
  // The stream goes on with a second document, which was not read.
  bool second_document = false;
};

// Reads the first document of `text`. Fails with "EOF while parsing a value"
// for a stream without document, "recursion limit exceeded", "repetition limit
// exceeded" and libyaml's or the layout check's own text with its position.
std::expected<YamlTree, std::string> read_yaml_tree(std::string_view text);

}  // namespace zelk::parser
