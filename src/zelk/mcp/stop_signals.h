// How `zelk mcp serve` stops on SIGTERM or SIGINT: it takes no further
// request, ends the process groups of every child still running for a tool
// call (SIGTERM, 100 ms, SIGKILL, each reaped by its owner) and then dies of
// the signal it was sent, so whoever stopped it sees why.
#pragma once

#include <expected>
#include <string>

namespace zelk::mcp {

// Blocks SIGTERM and SIGINT in the calling thread (and so in every thread it
// starts later) and starts the thread that waits for them. Call it before any
// other thread exists. Fails with the system's text when the thread cannot start.
std::expected<void, std::string> install_mcp_stop_signals();

// True once a stop signal has arrived: no request may be taken from then on.
bool mcp_stop_requested();

}  // namespace zelk::mcp
