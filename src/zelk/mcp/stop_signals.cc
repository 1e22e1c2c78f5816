/*
 * Forwards both stop-signal calls to the process layer, keeping no state here.
 */
#include "zelk/mcp/stop_signals.h"

#include "zelk/process/stop_signals.h"

namespace zelk::mcp {

std::expected<void, std::string> install_mcp_stop_signals() { return process::install_stop_signals(); }

bool mcp_stop_requested() { return process::stop_requested(); }

}  // namespace zelk::mcp
