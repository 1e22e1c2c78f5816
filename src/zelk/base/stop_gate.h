// Once a stop signal has arrived the process is stopping: it is about to end
// by that signal, and until then nothing more is recorded or printed. Every
// write that records or prints (files coming into place, ledger lines, the
// program's output) passes the one gate here first.
#pragma once

namespace zelk::base {

// From now on the process is stopping; never undone. Safe in a signal handler.
void begin_stopping();

// Whether the process is stopping.
bool stopping();

// Returns at once unless the process is stopping; then never returns: the
// calling thread waits for the end that whoever began stopping brings.
void pass_stop_gate();

}  // namespace zelk::base
