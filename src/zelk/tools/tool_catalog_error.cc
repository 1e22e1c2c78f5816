/*
 * Builds and words the tool catalogs' errors, and reads tool files under a size and encoding
 * limit. The named constructors fill just the fields their kind uses, and message() picks the
 * layout from the kind, so the two must change together. read_tool_text reports each of its
 * failures through io().
 */
#include "zelk/tools/tool_catalog_error.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/command_input.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"

namespace zelk::tools {
namespace {

// 16 << 20 is 16777216 bytes.
constexpr size_t kMaxToolFileBytes = size_t{16} << 20;

}  // namespace

ToolCatalogError ToolCatalogError::io(std::string_view context, const std::filesystem::path& path,
                                      std::string detail) {
  return {Kind::kIo, std::string(context), path_text(path), std::move(detail)};
}

ToolCatalogError ToolCatalogError::json(std::string_view context, const std::filesystem::path& path,
                                        std::string detail) {
  return {Kind::kJson, std::string(context), path_text(path), std::move(detail)};
}

ToolCatalogError ToolCatalogError::validation(const std::filesystem::path& path, std::string message) {
  // The context stays empty because message() prints only path and detail for this kind.
  return {Kind::kValidation, {}, path_text(path), std::move(message)};
}

ToolCatalogError ToolCatalogError::invalid_reference(std::string message) {
  return {Kind::kInvalidReference, {}, {}, std::move(message)};
}

ToolCatalogError ToolCatalogError::not_found(std::string message) {
  return {Kind::kNotFound, {}, {}, std::move(message)};
}

std::string ToolCatalogError::message() const {
  switch (kind) {
    case Kind::kIo:
    case Kind::kJson:
      return fmt::format("{} {}: {}", context, path, detail);
    case Kind::kValidation:
      return fmt::format("{}: {}", path, detail);
    case Kind::kInvalidReference:
    case Kind::kNotFound:
      return detail;
  }
  // Reached only if `kind` holds a value outside the enumerators; the switch has no default, so
  // compilers can warn when a new kind is not handled.
  return detail;
}

std::string path_text(const std::filesystem::path& path) { return base::utf8_lossy(path.native()); }

std::string display_path(const std::filesystem::path& path) {
  std::string out = path_text(path);
  // Works on the converted text, so `path` itself keeps its backslashes and can still be opened.
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

CatalogResult<std::string> read_tool_text(const std::filesystem::path& path, std::string_view context) {
  auto text = base::read_definition(path, kMaxToolFileBytes,
                                    {base::Naming::kLookedFor, base::Trust::kFile, "definition"});
  if (!text) return std::unexpected(ToolCatalogError::io(context, path, base::os_error_text(text.error())));
  // Bad encoding is reported as kIo with the same context and path as a failed read, so callers
  // handle one kind of failure.
  if (!base::is_valid_utf8(*text)) {
    return std::unexpected(
        ToolCatalogError::io(context, path, base::InputError{base::InputError::Kind::kNotUtf8}.message()));
  }
  return std::move(*text);
}

}  // namespace zelk::tools
