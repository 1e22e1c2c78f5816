// The line `zelk export` ends each generated skill document with. It names
// the agent host and the package the document was generated from, so export
// recognises its own documents and `zelk skill` can run the real package when
// given the document. Only an exact last line counts: a mention of the marker
// anywhere else is the author's text.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::runner {

struct ExportMarker {
  std::string target;  // "claude" or "codex"
  std::string source;  // the package directory, never empty
};

// "<!-- zelk-export:<target> source=<source> - generated, do not edit -->".
std::string export_marker_line(std::string_view target, std::string_view source);

// The marker when the last line of `text` (one final line feed allowed, with
// a carriage return before it) is exactly such a line with a known target and
// a non-empty source.
std::optional<ExportMarker> read_export_marker(std::string_view text);

}  // namespace zelk::runner
