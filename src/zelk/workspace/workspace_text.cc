#include "zelk/workspace/workspace_text.h"

#include <fmt/format.h>

#include "zelk/base/unicode.h"

namespace zelk::workspace {

std::string slugify_name(std::string_view name) {
  std::string lower = base::to_lower_unicode(base::trim_unicode(name));
  std::string slug;
  bool in_run = false;
  for (size_t i = 0; i < lower.size();) {
    char32_t c = base::decode_utf8(lower, i);
    bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
    if (keep) {
      slug.push_back(static_cast<char>(c));
      in_run = false;
    } else if (!in_run) {
      slug.push_back('-');
      in_run = true;
    }
  }
  auto edge = [](char c) { return c == '-' || c == '.' || c == '_'; };
  size_t start = 0;
  size_t end = slug.size();
  while (start < end && edge(slug[start])) ++start;
  while (end > start && edge(slug[end - 1])) --end;
  if (start == end) return "zelk-package";
  return slug.substr(start, end - start);
}

std::string render_init_report(std::string_view title, const std::vector<ReportRow>& rows) {
  std::string out = fmt::format("\n  {}  success\n\n", title);
  for (const auto& row : rows) out += fmt::format("  {}  {}\n", row.label, row.value ? *row.value : "-");
  out.push_back('\n');
  return out;
}

WorkspaceStateError WorkspaceStateError::io(std::string context, std::filesystem::path path,
                                            const std::error_code& ec) {
  return {Kind::kIo, std::move(context), std::move(path), ec.message()};
}

WorkspaceStateError WorkspaceStateError::non_empty_directory(std::filesystem::path path) {
  return {Kind::kNonEmptyDirectory, {}, std::move(path), {}};
}

std::string WorkspaceStateError::message() const {
  switch (kind) {
    case Kind::kIo:
    case Kind::kJson:
      return fmt::format("{} {}: {}", context, path.native(), detail);
    case Kind::kInvalidState:
      return fmt::format("{} is not a valid Zelk state: {}", path.native(), detail);
    case Kind::kNonEmptyDirectory:
      return fmt::format("Refusing to scaffold into non-empty directory: {}", path.native());
  }
  return detail;
}

}  // namespace zelk::workspace
