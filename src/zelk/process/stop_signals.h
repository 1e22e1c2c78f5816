// How a process that starts children stops on SIGTERM or SIGINT: it starts
// nothing more, ends the process groups of every child still running
// (SIGTERM, 100 ms, SIGKILL, each reaped by its owner) and the descendants
// it adopted, and then dies of the signal it was sent, so whoever stopped it
// sees why.
#pragma once

#include <expected>
#include <string>

namespace zelk::process {

// Takes over SIGTERM and SIGINT (a handler that wakes a thread of its own,
// which does the stopping). Later calls do nothing. Fails with the system's
// text when the thread or its pipe cannot be made; nothing is taken over then.
std::expected<void, std::string> install_stop_signals();

// True once a stop signal has arrived.
bool stop_requested();

}  // namespace zelk::process
