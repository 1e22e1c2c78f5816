// How `zelk mcp serve` stops on SIGTERM or SIGINT: it takes no further
// request, ends the process groups of every child still running for a tool
// call (SIGTERM, 100 ms, SIGKILL, each reaped by its owner) and then dies of
// the signal it was sent, so whoever stopped it sees why. The stopping itself
// is the process layer's (process/stop_signals.h); the server only asks
// whether it has begun.
#pragma once

#include <expected>
#include <string>

namespace zelk::mcp {

// Takes over SIGTERM and SIGINT before the server serves. Fails with the
// system's text when that cannot be done.
std::expected<void, std::string> install_mcp_stop_signals();

// True once a stop signal has arrived: no request may be taken from then on.
bool mcp_stop_requested();

}  // namespace zelk::mcp
