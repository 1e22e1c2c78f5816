/*
 * Carries out the tool build and tool search commands and turns their results into a
 * ToolCommandOutcome, holding text and an exit code, without printing anything. A build resolves
 * the project root and toolkit version once, gathers its targets, builds them one after another
 * and reports successes and failures together. A search filters the fixture catalog by a
 * lower-cased query. Both end in either a pretty JSON document or plain text, chosen by
 * json_output.
 */
#include "zelk/tools/tool_commands.h"

#include <algorithm>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/tools/fixture_catalog.h"
#include "zelk/tools/normalized_manifest.h"
#include "zelk/tools/tool_build.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using base::JsonWriter;

constexpr std::string_view kBuildSchema = "zelk.tool.build.v1";
constexpr std::string_view kDefaultToolkitVersion = "0.1.4";
constexpr std::string_view kNoImportedTools = "\n  No imported tools found.\n\n";
// The search stops quietly at this count, and neither output form says that more tools matched.
constexpr size_t kMaxSearchResults = 20;

// tools/<namespace>/<tool> below the project root, for every tool directory
// holding a manifest.json.
CatalogResult<std::vector<fs::path>> all_tool_directories(const fs::path& project_root) {
  // A missing tools directory scans as empty, so a project without one yields no targets and no
  // error. A failure in any single namespace gives up the whole listing.
  auto namespaces = scan_tool_directories(project_root / "tools");
  if (!namespaces) return std::unexpected(std::move(namespaces.error()));
  std::vector<fs::path> out;
  for (const fs::path& ns : *namespaces) {
    auto tools = scan_tool_directories(ns);
    if (!tools) return std::unexpected(std::move(tools.error()));
    for (fs::path& tool : *tools) {
      // path access: a tool place of the user's project, listed for zelk tool
      if (base::can_stat(tool / kToolManifestFileName)) out.push_back(std::move(tool));
    }
  }
  return out;
}

// A failed tool's line: its message without the path the line starts with.
std::string build_failure_text(const ToolCatalogError& error) {
  // Only validation messages start with the manifest path. The other kinds keep their full text,
  // because the context, such as "parsing tool manifest", tells which step failed.
  return error.kind == ToolCatalogError::Kind::kValidation ? error.detail : error.message();
}

ToolCommandOutcome pretty_document(JsonWriter& w, int exit_code) {
  // The writer gives its text or its error only at finish(), so an encoding failure replaces the
  // whole document and its exit code with a failure outcome.
  auto text = w.finish();
  if (!text) return ToolCommandOutcome::failure(text.error().message());
  return ToolCommandOutcome::output(std::move(*text), exit_code);
}

ToolCommandOutcome build_report(const std::vector<ToolBuildEntry>& built, const std::vector<std::string>& errors,
                                bool json_output) {
  // A single failed tool makes the exit code 1 even when others were built, and no targets at all
  // counts as success. The text form counts successes only: two built and one failed gives "2
  // tool(s)", one error line and exit code 1.
  const int exit_code = errors.empty() ? 0 : 1;
  if (!json_output) {
    std::string text = fmt::format("\n  tool build  {} tool(s)\n", built.size());
    for (const std::string& error : errors) text += fmt::format("  {}\n", error);
    return ToolCommandOutcome::output(std::move(text), exit_code);
  }
  JsonWriter w(JsonWriter::Style::kPretty);
  w.begin_object();
  w.member("schema", kBuildSchema);
  w.member("status", errors.empty() ? "success" : "failure");
  w.key("built").begin_array();
  for (const ToolBuildEntry& entry : built) {
    w.begin_object();
    w.member("path", entry.path);
    w.member("manifest", entry.manifest);
    w.member("source_hash", entry.source_hash);
    w.member("schema_hash", entry.schema_hash);
    w.end_object();
  }
  w.end_array();
  w.key("errors").begin_array();
  for (const std::string& error : errors) w.string(error);
  w.end_array();
  w.end_object();
  return pretty_document(w, exit_code);
}

// Joins the searchable fields with spaces into one text, so a query can match across the border of
// two neighbouring fields, and the order of the fields decides which such matches exist. A missing
// description adds an empty text.
std::string search_match_text(const FixtureTool& tool) {
  std::string tags;
  for (std::string_view tag : tool.tags) {
    if (!tags.empty()) tags += ' ';
    tags += tag;
  }
  // Lowers ASCII letters only, the same folding the query gets in run_tool_search; the two must
  // stay alike or matches are lost.
  return base::ascii_lower(fmt::format("{} {} {} {} {} {} {} {} {} {}", tool.tool_id(), tool.dotted_name(),
                                       tool.description.value_or(""), tool.catalog_id, tool.catalog_label,
                                       tool.source_type, tool.namespace_, tool.external_name, tool.catalog_ref(),
                                       tags));
}

void write_search_result(JsonWriter& w, const FixtureTool& tool) {
  w.begin_object();
  w.member("tool_id", tool.tool_id());
  w.member("name", tool.dotted_name());
  // The summary key is left out when there is no description, not written as null.
  if (tool.description) w.member("summary", *tool.description);
  w.member("source", tool.catalog_id);
  w.member("source_label", tool.catalog_label);
  w.member("source_type", tool.source_type);
  w.member("namespace", tool.namespace_);
  w.member("external_name", tool.external_name);
  // The one scope listed is the tool's own dotted name; the text form shows the same value under
  // "scopes".
  w.key("required_scopes").begin_array().string(tool.dotted_name()).end_array();
  w.key("tags").begin_array();
  for (std::string_view tag : tool.tags) w.string(tag);
  w.end_array();
  w.member("catalog_ref", tool.catalog_ref());
  w.end_object();
}

std::string search_result_text(const FixtureTool& tool) {
  std::string text = fmt::format("  {}  {}\n", tool.dotted_name(), tool.catalog_label);
  text += fmt::format("  type      {}\n", tool.source_type);
  text += fmt::format("  namespace {}\n", tool.namespace_);
  text += fmt::format("  external  {}\n", tool.external_name);
  text += fmt::format("  catalog   {}\n", tool.catalog_ref());
  text += fmt::format("  scopes    {}\n", tool.dotted_name());
  if (tool.description) text += fmt::format("  summary   {}\n", *tool.description);
  return text + "\n";
}

}  // namespace

// Exit codes are fixed by outcome: 1 for catalog errors and failures, 2 for usage errors. Plain
// output takes its code from the caller, so a build report can be output and still exit with 1.
ToolCommandOutcome ToolCommandOutcome::catalog_error(const ToolCatalogError& error) {
  return {Kind::kCatalogError, error.message(), 1};
}
ToolCommandOutcome ToolCommandOutcome::usage(std::string message) { return {Kind::kUsage, std::move(message), 2}; }
ToolCommandOutcome ToolCommandOutcome::failure(std::string message) {
  return {Kind::kFailure, std::move(message), 1};
}
ToolCommandOutcome ToolCommandOutcome::output(std::string text, int exit_code) {
  return {Kind::kOutput, std::move(text), exit_code};
}

std::string toolkit_version(const base::Environment& env) {
  auto value = env.text("ZELK_AUTHORING_TOOLKIT_VERSION");
  // The second variable is asked only when the first yields no value at all. A first value of "^"
  // still counts as one, so it leads to the default and not to the second variable.
  if (!value) value = env.text("ZELK_AUTHORING_PACKAGE_VERSION");
  // The view refers to the text held in `value`, which lives until the return copies it. Each
  // leading caret is then stripped: "^1.2.0" becomes "1.2.0", and a value of carets alone ends
  // empty and gives "0.1.4".
  std::string_view version = value.value_or("");
  while (version.starts_with('^')) version.remove_prefix(1);
  return std::string(version.empty() ? kDefaultToolkitVersion : version);
}

ToolCommandOutcome run_tool_build(const std::optional<std::string>& tool_dir, bool all_tools, bool json_output,
                                  const base::Environment& env, const fs::path& cwd) {
  const fs::path project_root = base::resolve_cwd_from_env(env, cwd);
  const std::string version = toolkit_version(env);
  std::vector<fs::path> targets;
  // all_tools wins when a tool directory is given as well; tool_dir is then not looked at.
  if (all_tools) {
    auto found = all_tool_directories(project_root);
    if (!found) return ToolCommandOutcome::catalog_error(found.error());
    targets = std::move(*found);
  } else if (tool_dir) {
    fs::path resolved = base::resolve_workspace_path(*tool_dir, env, cwd);
    // A path that is still relative after resolving is taken from the project root, which the
    // environment may set apart from cwd.
    targets.push_back(resolved.native().starts_with('/') ? std::move(resolved) : project_root / resolved);
  } else {
    return ToolCommandOutcome::catalog_error(ToolCatalogError::invalid_reference(std::string(kBuildNeedsTarget)));
  }
  // Fixes the order of building, and so the order of entries and errors in the report.
  std::sort(targets.begin(), targets.end());

  std::vector<ToolBuildEntry> built;
  std::vector<std::string> errors;
  // A failed tool is recorded and the loop goes on, so one broken manifest does not keep the
  // others from being built. Tools already built stay written whatever happens after them.
  for (const fs::path& target : targets) {
    auto entry = build_tool_manifest(project_root, target, version);
    if (entry) {
      built.push_back(std::move(*entry));
    } else {
      // Each line starts with the tool directory relative to the project root, as in
      // "tools/fs/read: name is required."
      errors.push_back(
          fmt::format("{}: {}", relative_display_path(project_root, target), build_failure_text(entry.error())));
    }
  }
  return build_report(built, errors, json_output);
}

ToolCommandOutcome run_tool_search(const std::optional<std::string>& words,
                                   const std::optional<std::string>& source_filter, bool json_output,
                                   const base::Environment& env) {
  // Only an absent query is a usage error; an empty or blank one is valid and lists tools up to
  // the limit.
  if (!words) return ToolCommandOutcome::usage(std::string(kSearchNeedsQuery));
  std::vector<FixtureTool> hits;
  const bool enabled = fixture_catalog_enabled(env.get("ZELK_ENABLE_FIXTURE_TOOL_CATALOG"));
  // When the catalog is not consulted, the search still succeeds with no hits. The source filter
  // matters only for this decision and is not applied to single tools.
  if (fixture_catalog_consulted(enabled, source_filter)) {
    // Trimming and lowering affect the matching alone: for "  Read " the search looks for "read",
    // while the JSON output echoes the words as given.
    const std::string query = base::ascii_lower(base::trim_unicode(*words));
    for (FixtureTool& tool : list_fixture_tools()) {
      // Tested before the match, so the loop ends on the first tool after the twentieth hit.
      if (hits.size() == kMaxSearchResults) break;
      if (query.empty() || search_match_text(tool).find(query) != std::string::npos) hits.push_back(std::move(tool));
    }
  }
  if (json_output) {
    JsonWriter w(JsonWriter::Style::kPretty);
    w.begin_object();
    w.member("status", "success");
    w.member("query", *words);
    w.member("source", source_filter.value_or("all"));
    w.key("results").begin_array();
    for (const FixtureTool& tool : hits) write_search_result(w, tool);
    w.end_array();
    w.end_object();
    return pretty_document(w, 0);
  }
  // Only the text form has a special answer for no hits; JSON returned above with an empty results
  // array and the same exit code 0.
  if (hits.empty()) return ToolCommandOutcome::output(std::string(kNoImportedTools), 0);
  std::string text = "\n  Imported Tools\n";
  for (const FixtureTool& tool : hits) text += search_result_text(tool);
  return ToolCommandOutcome::output(std::move(text), 0);
}

}  // namespace zelk::tools
