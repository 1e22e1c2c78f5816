// The one error of the tool catalogs (manifest lookup, reading, build and the
// `tool` commands) and its display texts; plus the bounded reader every tool
// file goes through.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace zelk::tools {

struct ToolCatalogError {
  enum class Kind { kIo, kJson, kValidation, kInvalidReference, kNotFound };

  Kind kind = Kind::kIo;
  std::string context;  // kIo, kJson: a fixed phrase such as "reading tool manifest"
  std::string path;     // kIo, kJson, kValidation: the path as text
  std::string detail;   // the system error, the JSON error, or the message

  static ToolCatalogError io(std::string_view context, const std::filesystem::path& path, std::string detail);
  static ToolCatalogError json(std::string_view context, const std::filesystem::path& path, std::string detail);
  static ToolCatalogError validation(const std::filesystem::path& path, std::string message);
  static ToolCatalogError invalid_reference(std::string message);
  static ToolCatalogError not_found(std::string message);

  // "{context} {path}: {detail}" (kIo, kJson), "{path}: {message}"
  // (kValidation), or the message alone.
  std::string message() const;
};

template <class T>
using CatalogResult = std::expected<T, ToolCatalogError>;

// A path as users see it: bytes that are not UTF-8 become U+FFFD.
std::string path_text(const std::filesystem::path& path);
// The same with every "\" turned into "/", as the tool reports show paths.
std::string display_path(const std::filesystem::path& path);

// Reads a tool's manifest or source file: a regular file (links followed) of at
// most 16 MiB holding UTF-8 text, so a FIFO or device is never waited on.
// Fails with kIo `context` and the path.
CatalogResult<std::string> read_tool_text(const std::filesystem::path& path, std::string_view context);

}  // namespace zelk::tools
