/*
 * Judges a parsed kernel document before it is decoded into typed input. The limit check walks the
 * tree with an explicit stack and stops at the first breach; the kind check then looks at one
 * string member. Both settle repeated keys in favour of the later one, so they judge the same
 * members.
 */
#include "zelk/cli/kernel_input_limits.h"

#include <algorithm>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk/kernel/kernel_input.h"

namespace zelk::cli {

namespace {

using base::JsonContent;

// The members of an object as a JSON value keeps them: the later of repeated
// keys wins, in key byte order.
std::vector<const JsonContent::Member*> value_members(const JsonContent& object) {
  std::vector<const JsonContent::Member*> members;
  members.reserve(object.as_object().size());
  for (const JsonContent::Member& member : object.as_object()) members.push_back(&member);
  // The sort must be stable: equal keys stay in document order, which lets the loop below
  // overwrite the earlier with the later. {"b":1,"a":2,"b":3} gives a:2, b:3.
  std::stable_sort(members.begin(), members.end(),
                   [](const JsonContent::Member* a, const JsonContent::Member* b) { return a->first < b->first; });
  std::vector<const JsonContent::Member*> unique;
  unique.reserve(members.size());
  for (const JsonContent::Member* member : members) {
    if (!unique.empty() && unique.back()->first == member->first) {
      unique.back() = member;
    } else {
      unique.push_back(member);
    }
  }
  return unique;
}

// Scans to the end instead of stopping at the first match, so the last duplicate wins. The caller
// must have checked that the value is an object.
const JsonContent* find_member(const JsonContent& object, std::string_view key) {
  const JsonContent* found = nullptr;
  for (const auto& [name, value] : object.as_object()) {
    if (name == key) found = &value;
  }
  return found;
}

}  // namespace

std::string kernel_input_size_message() {
  return fmt::format("kernel eval input exceeds {} bytes", kKernelInputMaxBytes);
}

std::optional<std::string> check_kernel_input_limits(const JsonContent& document) {
  std::vector<std::pair<const JsonContent*, size_t>> stack;
  // The root has depth 1, so 64 nested arrays pass when the innermost is empty, but a number
  // inside it sits at depth 65 and is refused.
  stack.emplace_back(&document, 1);
  size_t nodes = 0;
  while (!stack.empty()) {
    // Tested while a value is still waiting: exactly 20000 nodes pass and the 20001st is refused.
    if (nodes == kKernelInputMaxNodes) {
      return fmt::format("kernel eval input exceeds {} JSON nodes", kKernelInputMaxNodes);
    }
    auto [value, depth] = stack.back();
    stack.pop_back();
    if (depth > kKernelInputMaxDepth) return fmt::format("kernel eval input exceeds JSON depth {}", kKernelInputMaxDepth);
    switch (value->kind()) {
      case JsonContent::Kind::kString:
        if (value->as_string().size() > kKernelInputMaxStringBytes) {
          return fmt::format("kernel eval input string exceeds {} bytes", kKernelInputMaxStringBytes);
        }
        break;
      case JsonContent::Kind::kArray:
        if (value->as_array().size() > kKernelInputMaxArrayItems) {
          return fmt::format("kernel eval input array exceeds {} items", kKernelInputMaxArrayItems);
        }
        for (const JsonContent& item : value->as_array()) stack.emplace_back(&item, depth + 1);
        break;
      case JsonContent::Kind::kObject: {
        const std::vector<const JsonContent::Member*> members = value_members(*value);
        // Counts distinct keys, so 600 copies of one key are one field.
        if (members.size() > kKernelInputMaxObjectFields) {
          return fmt::format("kernel eval input object exceeds {} fields", kKernelInputMaxObjectFields);
        }
        for (const JsonContent::Member* member : members) {
          if (member->first.size() > kKernelInputMaxKeyBytes) {
            return fmt::format("kernel eval input object key exceeds {} bytes", kKernelInputMaxKeyBytes);
          }
          stack.emplace_back(&member->second, depth + 1);
        }
        break;
      }
      default:
        break;
    }
    ++nodes;
  }
  return std::nullopt;
}

// A missing or non-string kind passes here and is left to the decoder. An "input" object takes
// over completely: {"kind":"x","input":{}} passes, because only the inner object is searched.
std::optional<std::string> check_kernel_input_kind(const JsonContent& document) {
  if (!document.is_object()) return std::nullopt;
  const JsonContent* inspected = &document;
  if (const JsonContent* input = find_member(document, "input"); input != nullptr && input->is_object()) {
    inspected = input;
  }
  const JsonContent* kind = find_member(*inspected, "kind");
  if (kind == nullptr || !kind->is_string() || kernel::is_kernel_input_kind(kind->as_string())) return std::nullopt;
  return fmt::format("unsupported kernel input kind '{}'", kind->as_string());
}

}  // namespace zelk::cli
