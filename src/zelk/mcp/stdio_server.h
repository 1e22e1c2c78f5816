// `zelk mcp serve` on standard input and output: one client, messages in
// either framing (each answered in the framing it came in), the
// initialization exchange, then requests until input ends. A reader thread
// moves input into a queue of 8 chunks of at most 8192 bytes, the only
// back-pressure between client and server; the serving thread frames
// messages and answers what it can at once, and never waits for a call: every
// admitted tool call runs on a thread of its own, so other requests are
// answered meanwhile. Calls beyond those that may run at once wait in a
// bounded queue of their own, where a cancellation takes them out before they
// start; a call beyond that bound is answered at once that the server is
// busy. When input ends every request already read is answered before the
// server returns; once the client can no longer be answered (a write to it
// failed, or it closed its end of the output), no call starts. A request the
// server cannot serve for want of memory is answered so, and the server goes
// on.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "zelk/mcp/request_handler.h"
#include "zelk/mcp/served_tool.h"

namespace zelk::mcp {

// Tool calls the server runs at once; later ones wait for one to end.
inline constexpr size_t kMaxRunningCalls = 64;
// Tool calls that may wait for a slot; a call beyond them gets
// server_busy_error() at once and never runs.
inline constexpr size_t kMaxWaitingCalls = 256;

// What the server allows its client; the program uses the defaults.
struct McpStdioLimits {
  size_t max_running_calls = kMaxRunningCalls;
  size_t max_waiting_calls = kMaxWaitingCalls;
  McpCallRunner run_call = run_tool_call;
};

// Serves `config` reading `input_fd` and writing `output_fd` until input
// ends. Errors: "MCP server initialization failed: {}" (input ended or broke
// before the initialization exchange was done, or the client broke its
// order) and "MCP server task failed: {}" (a read, framing or write failure
// afterwards).
std::expected<void, std::string> serve_mcp_stdio(std::shared_ptr<const McpServerConfig> config, int input_fd,
                                                 int output_fd, const McpStdioLimits& limits = {});

}  // namespace zelk::mcp
