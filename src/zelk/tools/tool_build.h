// `tool build` for one tool: read the authored "manifest.json", fill in what
// the author may leave out (runtime command, output block), stamp the source
// and schema fingerprints and the toolkit version, check the result with the
// definition parser's tool-manifest validation, and only then replace the file
// with the normalised document. A tool that fails keeps its file untouched.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/tools/raw_manifest.h"
#include "zelk/tools/tool_catalog_error.h"

namespace zelk::tools {

struct ToolBuildEntry {
  std::string path;      // the tool directory, shown relative to the project root
  std::string manifest;  // its manifest.json, likewise
  std::string source_hash;
  std::string schema_hash;
};

// The sub-directories of `directory` (links are not followed, so a link to a
// directory is not one), joined onto it and sorted by components. A missing
// directory gives none; kIo "reading directory" or "reading directory entry"
// otherwise.
CatalogResult<std::vector<std::filesystem::path>> scan_tool_directories(const std::filesystem::path& directory);

// Builds the tool in `tool_directory`; `project_root` only shapes the paths
// shown. On success its manifest.json holds the normalised document.
CatalogResult<ToolBuildEntry> build_tool_manifest(const std::filesystem::path& project_root,
                                                  const std::filesystem::path& tool_directory,
                                                  std::string_view toolkit_version);

// `path` after the components of `root` when they lead it (the empty text for
// `root` itself), else whole; as text with "\" turned into "/".
std::string relative_display_path(const std::filesystem::path& root, const std::filesystem::path& path);

// The authored output block, else one derived from the zelk artifact
// contract: its text `wrap_as`, and its `named_emits` object kept whole as an
// extra member.
ToolOutput resolve_tool_output(const RawToolManifest& manifest);

// The runtime of a manifest without one, from the authored `source` value: its
// text `command` (else "node") and the texts of its `args` (else "./run.mjs").
RuntimeCommand default_runtime_command(const JsonPayload& document);

}  // namespace zelk::tools
