// Finding and loading a tool: a reference such as fs.read names
// fs/read/manifest.json below one of the tool roots (those the user
// configured in ZELK_TOOL_ROOTS, then the places parser::tool_places lists
// for the project directory: its own "tools", those zelk added for a skill,
// the project's "tools", and ".zelk/tools" from the project directory up to
// the project root), or, where explicit paths are allowed, a manifest file or
// tool directory relative to the project directory. The manifest is then read
// and checked by the definition parser's tool-manifest validation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/parser/tool_manifest.h"
#include "zelk/tools/tool_catalog_error.h"

namespace zelk::tools {

// The directories and configured roots may be spelled any way; relative ones
// name places below the process's working directory. The lookup works from
// their real paths: the ".zelk/tools" walk goes from the real project
// directory up to the real project root, and none at all when the one is
// not below the other. Paths it answers are in that one spelling.
struct ToolLookupContext {
  std::filesystem::path project_root;
  std::string reference;  // exactly as the caller received it
  std::filesystem::path project_directory;
  std::vector<std::string> tool_roots;  // as the user configured them, in order
  // The places zelk added for a skill (its own "tools", the project's): the
  // project's places, not the user's choice.
  std::vector<std::string> skill_tool_roots;
  std::optional<std::string> source_filter;  // carried for `tool inspect`; not read here
  bool fixture_catalog_enabled = false;      // likewise
  bool allow_explicit_paths = false;
};

// ZELK_TOOL_ROOTS split at every ":", pieces as written (an empty piece names
// no directory); none when the variable is absent.
std::vector<std::string> split_tool_roots(std::optional<std::string_view> value);

// The lookup a tool step (or a managed agent's tool call) of the skill in
// `skill_directory` makes in a run with `run_environment`: the project root
// is ZELK_CWD, else ZELK_PROJECT_DIR, else the skill directory, and, where
// the user named no ZELK_CWD (zelk added the run's), the package manager's
// workspace above it when there is one; the project directory is the skill
// directory. Roots zelk added to ZELK_TOOL_ROOTS for the skill are the
// project's places, those the user set are configured roots. Both
// directories go as spelled: relative ones name places below this
// process's directory, and the lookup walks from where the system finds
// them. `zelk tool inspect` asks the same for its own directory, so that it
// answers what a graph step there runs.
ToolLookupContext step_lookup_context(const std::string& reference, const base::Environment& run_environment,
                                      const std::filesystem::path& skill_directory, bool allow_explicit_paths);

// The path of the manifest the reference names, where the file lookup
// opened lies: read from its descriptor, links followed, so that the tool's
// directory is the one holding the manifest opened, never the one a name
// led through. What a configured root answers first is taken; otherwise the
// explicit path and each place of parser::tool_places are places of their
// own, and a name two of them answer with two definitions is refused naming
// both as the places spell them, in lookup order. Two places answer with one
// definition only when they lead to the same manifest (device and inode) in
// the same directory (a namespace or tool directory reached two ways); a
// manifest linked from another directory is a second definition. Fails with
// kInvalidReference ("Explicit tool manifest paths must be relative and must
// not contain '..'.", the namespace message, or "Tool '{}' is defined both by
// {} and by {}; remove or rename the one not meant, or name its manifest by
// its path.") or kNotFound ("Tool '{}' was not found in configured tool
// roots.").
CatalogResult<std::filesystem::path> load_tool_manifest(const ToolLookupContext& context);

// Reads and validates a manifest file (authored or normalised). Fails with kIo
// "reading tool manifest" for the file, or kValidation with the parser's text.
CatalogResult<parser::ToolManifestDefinition> read_tool_manifest(const std::filesystem::path& path);

}  // namespace zelk::tools
