// Texts shared by the workspace commands (`init`, `new` and the later
// workspace front ends): package-name slugs, the result block they print, and
// the workspace state error with its messages.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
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

// The failure of `init` and `new`.
struct WorkspaceStateError {
  enum class Kind { kIo, kJson, kInvalidState, kNonEmptyDirectory };
  Kind kind;
  std::string context;  // io, json: what was being done ("reading scaffold target")
  std::filesystem::path path;
  std::string detail;   // io: system error text; json: the reader or writer error; invalid state: why

  static WorkspaceStateError io(std::string context, std::filesystem::path path, const std::error_code& ec);
  static WorkspaceStateError non_empty_directory(std::filesystem::path path);

  // "{context} {path}: {detail}", "{path} is not a valid Zelk state: {detail}"
  // or "Refusing to scaffold into non-empty directory: {path}".
  std::string message() const;
};

}  // namespace zelk::workspace
