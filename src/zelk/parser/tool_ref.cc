/*
 * Judges a dotted tool name by a chain of refusals, from empty and path-like text through data
 * file names to the check of each segment. The first rule broken gives the reason, so the order of
 * the tests picks the message: "/a.json" is called an absolute path, not a data file.
 */
#include "zelk/parser/tool_ref.h"

#include <string>

#include "zelk/base/unicode.h"

namespace zelk::parser {
namespace {

bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

bool segment_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

}  // namespace

ToolRefVerdict validate_tool_ref(std::string_view text) {
  std::string_view ref = base::trim_unicode(text);
  if (ref.empty()) return {false, "tool ref must not be empty"};
  if (ref.front() == '/' || ref.front() == '\\') return {false, "tool ref must not be an absolute path"};
  if (ref.find_first_of("/\\") != std::string_view::npos || ref.find("..") != std::string_view::npos) {
    return {false, "tool ref must not contain path traversal or separators"};
  }
  // Only the file name tests use this lower-case copy, so "fs.YAML" is refused while "yaml.read"
  // passes.
  std::string lower(ref);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "manifest.json" || ends_with(lower, ".json") || ends_with(lower, ".yaml") || ends_with(lower, ".yml") ||
      ends_with(lower, ".toml")) {
    return {false, "tool ref must not look like a manifest or data file path"};
  }
  if (ref.find('.') == std::string_view::npos) return {false, "tool ref must include a namespace, for example fs.read"};
  size_t start = 0;
  // "fs.read" yields "fs", then "read" from start 3. For "fs." start also becomes 3, now the
  // length, where substr gives an empty piece and the ref is refused.
  for (;;) {
    size_t dot = ref.find('.', start);
    std::string_view piece = ref.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    bool ok = !piece.empty();
    for (char c : piece) ok = ok && segment_char(c);
    if (!ok) return {false, "tool ref segments must contain only letters, numbers, hyphens, or underscores"};
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return {true, "tool ref admitted"};
}

}  // namespace zelk::parser
