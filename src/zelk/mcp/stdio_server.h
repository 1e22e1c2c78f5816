// `zelk mcp serve` on standard input and output: one client, messages in
// either framing (each answered in the framing it came in), the
// initialization exchange, then requests until input ends. A reader thread
// moves input into a queue of 8 chunks of at most 8192 bytes, the only
// back-pressure between client and server; the serving thread frames
// messages and answers what it can at once; every admitted tool call runs on
// a thread of its own, so other requests are answered meanwhile. When input
// ends every request already read is answered before the server returns.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "zelk/mcp/served_tool.h"

namespace zelk::mcp {

// Serves `config` reading `input_fd` and writing `output_fd` until input
// ends. Errors: "MCP server initialization failed: {}" (input ended or broke
// before the initialization exchange was done, or the client broke its
// order) and "MCP server task failed: {}" (a read, framing or write failure
// afterwards).
std::expected<void, std::string> serve_mcp_stdio(std::shared_ptr<const McpServerConfig> config, int input_fd,
                                                 int output_fd);

}  // namespace zelk::mcp
