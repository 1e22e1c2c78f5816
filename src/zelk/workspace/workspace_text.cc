/*
 * Builds package-name slugs and the result block of the workspace commands purely from their
 * arguments.
 */
#include "zelk/workspace/workspace_text.h"

#include <fmt/format.h>

#include "zelk/base/slug.h"

namespace zelk::workspace {

std::string slugify_name(std::string_view name) {
  const std::string slug = base::slug_characters(name);
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  size_t start = 0;
  size_t end = slug.size();
  while (start < end && edge(slug[start])) ++start;
  while (end > start && edge(slug[end - 1])) --end;
  // Both loops stop where start meets end, so a slug made only of edge characters ends up here, as
  // does an empty one.
  if (start == end) return "zelk-package";
  return slug.substr(start, end - start);
}

std::string render_init_report(std::string_view title, const std::vector<ReportRow>& rows) {
  std::string out = fmt::format("\n  {}  success\n\n", title);
  for (const auto& row : rows) out += fmt::format("  {}  {}\n", row.label, row.value ? *row.value : "-");
  out.push_back('\n');
  return out;
}

}  // namespace zelk::workspace
