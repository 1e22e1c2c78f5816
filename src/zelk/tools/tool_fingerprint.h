// The two fingerprints of a built tool. `source_hash` digests the tool's
// implementation: the files reached from its entry files ("src/index.ts",
// "run.mjs") through relative module specifiers, each under its path relative
// to the tool directory. `schema_hash` digests its declared interface: the
// inputs, the resolved output block and the zelk artifact contract, in a
// canonical compact text. Both are "sha256:" and 64 lowercase hex digits.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/tools/raw_manifest.h"
#include "zelk/tools/tool_catalog_error.h"

namespace zelk::tools {

// The components of a path: "/" for the root, "." for a leading current
// directory, ".." for a parent, and the names; repeated separators, inner "."
// components and a trailing separator give none. Raw bytes.
std::vector<std::string> path_components(const std::filesystem::path& path);
// The same as texts, bytes that are not UTF-8 shown as U+FFFD.
std::vector<std::string> path_component_texts(const std::filesystem::path& path);
// True when both paths have the same components.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The quoted texts of one source file that begin with "./" or "../", in the
// order found. Quotes (either kind) open literals anywhere, comments included;
// a backslash escapes the next character; escapes are not decoded.
std::vector<std::string> extract_relative_specifiers(std::string_view text);

// Finds and digests the tool's source files. Fails with kIo "resolving tool
// source" (a path that cannot be canonicalised) or "reading tool source" (a
// file that is not a readable regular UTF-8 file of at most 16 MiB).
CatalogResult<std::string> resolve_tool_source(const std::filesystem::path& tool_directory);

// The schema document's canonical text: `inputs` as the normalised file writes
// them (when there are any), the authored zelk `artifacts` member (when zelk
// holds one) and the resolved `output` block.
std::string schema_document_text(const RawToolManifest& manifest, const ToolOutput& output);
// "sha256:" over schema_document_text. Cannot fail.
std::string compute_schema_hash(const RawToolManifest& manifest, const ToolOutput& output);

// Compact text with keys in byte order and every number without an exponent.
// Payloads read from text are always finite, so this cannot fail for them.
std::string canonical_payload_json(const JsonPayload& value);

}  // namespace zelk::tools
