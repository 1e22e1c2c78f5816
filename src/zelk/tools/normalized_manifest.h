// The normalised tool manifest ("zelk.tool.manifest.v1") that `tool build`
// writes in place of the authored "manifest.json": every member in one fixed
// order, unset and empty members left out, maps in key order, and the build's
// fingerprints and toolkit version at the end. The written file reads back
// through parse_raw_tool_manifest to the same record.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_writer.h"
#include "zelk/tools/raw_manifest.h"
#include "zelk/tools/tool_catalog_error.h"

namespace zelk::tools {

inline constexpr std::string_view kToolManifestSchema = "zelk.tool.manifest.v1";
inline constexpr std::string_view kToolManifestFileName = "manifest.json";

struct NormalizedToolManifest {
  std::string name;
  std::optional<std::string> version;
  std::optional<std::string> description;
  ToolSource source;
  std::map<std::string, ToolInput> inputs;
  std::vector<std::string> scopes;
  std::optional<JsonPayload> risk;
  std::optional<PayloadMap> zelk;
  RuntimeCommand runtime;
  ToolOutput output;
  std::optional<ToolRetryPolicy> retry;
  std::optional<ToolIdempotencyPolicy> idempotency;
  std::optional<bool> mutating;
  std::string source_hash;
  std::string schema_hash;
  std::optional<std::string> toolkit_version;
};

// The compact text (no white space, no line feed). Fails only on a non-finite
// float inside a payload.
base::WriteResult<std::string> serialize_tool_manifest_compact(const NormalizedToolManifest& manifest);

// The file's text: two-space pretty form followed by one line feed.
base::WriteResult<std::string> serialize_tool_manifest_pretty(const NormalizedToolManifest& manifest);

// The declarations of `inputs` as the normalised file writes them: an object
// keyed by input name, each with `type`, `required`, then `description`,
// `default` and `artifact` when set.
JsonPayload input_declarations_payload(const std::map<std::string, ToolInput>& inputs);

// Replaces the file at `path` with the pretty form through a temporary file
// in its directory, flushed and renamed (permission bits 666 before the
// umask): a failed write leaves the old file whole, and a link there is
// replaced, never written through. Fails with kJson "serializing tool
// manifest" or kIo "writing tool manifest", with `path`.
CatalogResult<void> write_tool_manifest(const std::filesystem::path& path, const NormalizedToolManifest& manifest);

}  // namespace zelk::tools
