// The YAML loader from raw bytes, as a definition document reaches it. Alias
// expansion and nesting stay within their budgets: a document that would pass
// them ends in "repetition limit exceeded" or "recursion limit exceeded", and
// every accepted one is within them.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_support.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/yaml_loader.h"
#include "zelk/parser/yaml_tree.h"

namespace {

using namespace zelk;

// The expansion budget of the tree reader, with room for the key nodes that
// become member names.
constexpr uint64_t kMaxExpandedNodes = 1'000'000;

// Nodes of `value`, counting stops once past `limit`; also checks the depth.
uint64_t count_nodes(const base::JsonValue& value, uint64_t limit, int depth) {
  fuzz::require(depth <= parser::kYamlMaxDepth, "an accepted document nests past the budget");
  uint64_t n = 1;
  if (value.is_array()) {
    for (const auto& item : value.as_array()) {
      n += count_nodes(item, limit, depth + 1);
      if (n > limit) return n;
    }
  } else if (value.is_object()) {
    for (const auto& [key, item] : value.as_object()) {
      n += 1 + count_nodes(item, limit, depth + 1);
      if (n > limit) return n;
    }
  }
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto tree = parser::read_yaml_tree(text);
  if (tree) {
    fuzz::require(tree->nodes[tree->root].size <= kMaxExpandedNodes, "a tree past the expansion budget");
  } else {
    fuzz::require(!tree.error().empty(), "an empty refusal");
  }
  auto value = parser::yaml_to_json_value(text);
  if (value) {
    fuzz::require(tree.has_value(), "the loader accepts what the tree reader refuses", tree ? "" : tree.error());
    fuzz::require(count_nodes(*value, kMaxExpandedNodes, 0) <= kMaxExpandedNodes, "a value past the expansion budget");
  } else {
    fuzz::require(!value.error().empty(), "an empty refusal");
    if (!tree) {
      const bool budget = tree.error() == "repetition limit exceeded" || tree.error() == parser::kYamlRecursionLimit;
      fuzz::require(!budget || value.error() == tree.error(), "a budget overrun ends in another refusal", value.error());
    }
  }
  auto object = parser::load_yaml_object("skill", text, "skill document must be a mapping");
  if (!object) fuzz::require(!object.error().message().empty(), "an empty refusal");
  auto graph = parser::load_graph_yaml(text);
  if (!graph) fuzz::require(!graph.error().message().empty(), "an empty refusal");
  return 0;
}
