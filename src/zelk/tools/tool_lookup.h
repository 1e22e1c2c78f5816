// Finding and loading a tool: a reference such as fs.read names
// fs/read/manifest.json below one of the tool roots (ZELK_TOOL_ROOTS, then the
// project's "tools", then ".zelk/tools" from the project directory up to the
// project root), or, where explicit paths are allowed, a manifest file or tool
// directory relative to the project directory. The manifest is then read and
// checked by the definition parser's tool-manifest validation.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/parser/tool_manifest.h"
#include "zelk/tools/tool_catalog_error.h"

namespace zelk::tools {

struct ToolLookupContext {
  std::filesystem::path project_root;
  std::string reference;  // exactly as the caller received it
  std::filesystem::path project_directory;
  std::vector<std::string> tool_roots;  // as configured, in order
  std::optional<std::string> source_filter;  // carried for `tool inspect`; not read here
  bool fixture_catalog_enabled = false;      // likewise
  bool allow_explicit_paths = false;
};

// ZELK_TOOL_ROOTS split at every ":", pieces as written (an empty piece names
// no directory); none when the variable is absent.
std::vector<std::string> split_tool_roots(std::optional<std::string_view> value);

// The path of the manifest the reference names. Fails with kInvalidReference
// ("Explicit tool manifest paths must be relative and must not contain
// '..'.", or the namespace message) or kNotFound ("Tool '{}' was not found in
// configured tool roots.").
CatalogResult<std::filesystem::path> load_tool_manifest(const ToolLookupContext& context);

// Reads and validates a manifest file (authored or normalised). Fails with kIo
// "reading tool manifest" for the file, or kValidation with the parser's text.
CatalogResult<parser::ToolManifestDefinition> read_tool_manifest(const std::filesystem::path& path);

}  // namespace zelk::tools
