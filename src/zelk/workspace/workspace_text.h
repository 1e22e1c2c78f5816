// Texts shared by the workspace commands (`init`, `new` and the later
// workspace front ends): package-name slugs and the result block they print.
// Their state error lives with the state files, in home/state_error.h.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::workspace {

// A name made safe for paths and identifiers: Unicode white space trimmed,
// lower-cased, every run of characters other than a-z 0-9 "-" "." "_" turned
// into one "-", leading and trailing "-" "." "_" removed; "zelk-package" when
// nothing is left.
std::string slugify_name(std::string_view name);

struct ReportRow {
  std::string label;
  std::optional<std::string> value;  // shown as "-" when absent
};

// The result block: "\n  {title}  success\n\n", then "  {label}  {value}\n"
// per row, then one more "\n".
std::string render_init_report(std::string_view title, const std::vector<ReportRow>& rows);

}  // namespace zelk::workspace
