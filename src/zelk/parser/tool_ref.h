// Short dotted tool references ("fs.read"): the one rule that keeps tool names
// used by graph steps, allowed-tool lists and agent tool calls from being file
// paths, traversal attempts or data files, and that requires a namespace.
#pragma once

#include <string_view>

namespace zelk::parser {

struct ToolRefVerdict {
  bool admitted = false;
  std::string_view reason;  // a fixed sentence without a final full stop
};

// Judges `text` (trimmed of Unicode white space first); never fails.
ToolRefVerdict validate_tool_ref(std::string_view text);

}  // namespace zelk::parser
