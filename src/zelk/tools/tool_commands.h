// The three `zelk tool` commands over an environment snapshot and a working
// directory: `build` (one tool directory or every tools/<namespace>/<tool>),
// `search` (the built-in fixture catalog, when switched on) and `inspect`
// (a local tool through the tool roots, else a fixture catalog entry). Each
// answers with what the front end prints and the exit status.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/tools/tool_catalog_error.h"

namespace zelk::tools {

// What a command line without its tool directory, query or reference is told;
// the argument parser refuses such a line first, the commands guard the same.
inline constexpr std::string_view kBuildNeedsTarget = "zelk tool build requires a tool directory or --all";
inline constexpr std::string_view kSearchNeedsQuery = "zelk tool search requires a query";
inline constexpr std::string_view kInspectNeedsReference = "zelk tool inspect requires a tool reference";

struct ToolCommandOutcome {
  // kOutput goes to standard output with `exit_code`; the others are failures
  // the front end shows on standard error (exit 2 for kUsage, else 1).
  enum class Kind { kCatalogError, kUsage, kFailure, kOutput };
  Kind kind = Kind::kOutput;
  std::string text;
  int exit_code = 0;

  static ToolCommandOutcome catalog_error(const ToolCatalogError& error);
  static ToolCommandOutcome usage(std::string message);
  static ToolCommandOutcome failure(std::string message);
  static ToolCommandOutcome output(std::string text, int exit_code);
};

// The version `tool build` stamps: ZELK_AUTHORING_TOOLKIT_VERSION when set,
// else ZELK_AUTHORING_PACKAGE_VERSION, without leading "^"; "0.1.4" when
// neither is set or nothing is left.
std::string toolkit_version(const base::Environment& env);

// `tool build <tool_dir>` or `tool build --all`: the text report, or the
// "zelk.tool.build.v1" document; exit 1 when any tool failed.
ToolCommandOutcome run_tool_build(const std::optional<std::string>& tool_dir, bool all_tools, bool json_output,
                                  const base::Environment& env, const std::filesystem::path& cwd);

// `tool search <words> [--source s]`: at most 20 fixture catalog entries
// whose texts contain the query; always exit 0.
ToolCommandOutcome run_tool_search(const std::optional<std::string>& words,
                                   const std::optional<std::string>& source_filter, bool json_output,
                                   const base::Environment& env);

// `tool inspect <ref> [--source s]`: one tool described, or a kCatalogError.
ToolCommandOutcome run_tool_inspect(const std::optional<std::string>& words,
                                    const std::optional<std::string>& source_filter, bool json_output,
                                    const base::Environment& env, const std::filesystem::path& cwd);

}  // namespace zelk::tools
