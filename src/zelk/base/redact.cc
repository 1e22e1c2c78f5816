/*
 * Replaces given values in a text one value at a time, longest first, each pass working on the
 * result of the one before.
 */
#include "zelk/base/redact.h"

#include <algorithm>

namespace zelk::base {

std::string replace_all_occurrences(std::string_view text, std::string_view value, std::string_view replacement) {
  // An empty value matches without advancing `start`, so the loop would never end.
  if (value.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  std::size_t start = 0;
  for (std::size_t at = text.find(value); at != std::string_view::npos; at = text.find(value, start)) {
    out.append(text.substr(start, at - start));
    out.append(replacement);
    // Continuing past the match keeps matches from overlapping: "aa" in "aaa" is replaced once and
    // leaves "a".
    start = at + value.size();
  }
  out.append(text.substr(start));
  return out;
}

std::string redact_values(std::string_view text, const std::vector<std::string_view>& values,
                          std::string_view replacement) {
  std::vector<std::string_view> ordered;
  ordered.reserve(values.size());
  for (std::string_view v : values) {
    if (!v.empty()) ordered.push_back(v);
  }
  // If "ab" went before "abc", the "c" would stay behind.
  std::stable_sort(ordered.begin(), ordered.end(),
                   [](std::string_view a, std::string_view b) { return a.size() > b.size(); });
  std::string current(text);
  for (std::string_view v : ordered) {
    if (current.find(v) != std::string::npos) current = replace_all_occurrences(current, v, replacement);
  }
  return current;
}

}  // namespace zelk::base
