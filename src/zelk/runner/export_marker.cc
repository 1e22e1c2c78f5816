#include "zelk/runner/export_marker.h"

#include <fmt/format.h>

namespace zelk::runner {

namespace {

constexpr std::string_view kOpening = "<!-- zelk-export:";
constexpr std::string_view kSourceLabel = " source=";
constexpr std::string_view kClosing = " - generated, do not edit -->";

}  // namespace

std::string export_marker_line(std::string_view target, std::string_view source) {
  return fmt::format("{}{}{}{}{}", kOpening, target, kSourceLabel, source, kClosing);
}

std::optional<ExportMarker> read_export_marker(std::string_view text) {
  // An editor that saved the document with CRLF line ends keeps it generated.
  if (text.ends_with('\n')) text.remove_suffix(text.ends_with("\r\n") ? 2 : 1);
  const size_t newline = text.rfind('\n');
  std::string_view line = newline == std::string_view::npos ? text : text.substr(newline + 1);
  if (!line.starts_with(kOpening) || !line.ends_with(kClosing)) return std::nullopt;
  line = line.substr(kOpening.size(), line.size() - kOpening.size() - kClosing.size());
  for (std::string_view target : {"claude", "codex"}) {
    if (!line.starts_with(target) || !line.substr(target.size()).starts_with(kSourceLabel)) continue;
    const std::string_view source = line.substr(target.size() + kSourceLabel.size());
    if (source.empty()) return std::nullopt;
    return ExportMarker{std::string(target), std::string(source)};
  }
  return std::nullopt;
}

}  // namespace zelk::runner
