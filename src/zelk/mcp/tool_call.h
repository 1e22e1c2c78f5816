// One admitted tools/call of `zelk mcp serve`, run as a governed skill run:
// declared defaults fill the arguments, a missing required input asks for it
// instead of running, and otherwise the skill runs once by its source kind,
// its receipt is sealed with the signer loaded from the command's environment
// before serving (McpSkillTarget::signer) and stored where `zelk skill`
// stores receipts; the call's own copy of that environment, which its
// children get, keeps no signing variable. The
// outcome is the tool result's one text, its "zelk" object and its error flag.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/mcp/served_tool.h"

namespace zelk::mcp {

// An admitted call: what runs, with which arguments, under which run id.
struct McpToolInvocation {
  std::string invocation_id;
  std::shared_ptr<const McpSkillTarget> target;
  base::JsonObject inputs;
};

struct McpToolCallOutcome {
  base::JsonObject structured;     // {"zelk": the run's result object}
  std::vector<std::string> texts;  // exactly one
  bool is_error = false;
};

// Runs the call on the calling thread and returns its outcome: completed,
// failed (is_error) or waiting for input. Errors (the -32603 answers): a
// signer the command's settings give none of and a store that refuses the receipt
// (ReceiptInvalid), a source kind served runs do not run (UnsupportedAdapter),
// and the adapter's and sealing's own errors.
std::expected<McpToolCallOutcome, adapters::RuntimeError> execute_mcp_tool_call(McpToolInvocation invocation);

// Keeps ASCII letters and digits of `text`, writes one "_" for every other
// character (an ill-formed byte sequence counts as one), then strips leading
// and trailing "_". May be empty.
std::string sanitize_mcp_identifier(std::string_view text);

}  // namespace zelk::mcp
