// The signals of the zelk program. At its start it makes its children
// waitable whatever its parent left (SIGCHLD back to its default), keeps
// every stop signal that was ignored when it started ignored, for itself and
// for what it starts (as a shell's background job or nohup expects), and
// takes over SIGTERM, SIGINT and SIGHUP. On any of them, the process is
// stopping at once (base/stop_gate.h: nothing more is recorded or printed);
// it starts nothing more, ends the process groups of every child still
// running (SIGTERM, 100 ms, SIGKILL; each child's supervisor ends what its
// command left out of its group, and one that is stopped is killed outright
// with its command's group), and then dies of the signal it was sent, so
// whoever stopped it sees why; a second stop signal changes nothing of that.
#pragma once

namespace zelk::process {

// Once, at the start of the program. Only dispositions are set here: the
// thread that does the stopping is made with the first child
// (`ready_to_start_child`); before that, a stop signal ends the process at
// once, as there is nothing to end first.
void take_over_signals();

// For the start of every child, before it is started: 0 when it may start;
// ECANCELED once the process is stopping; or the system's error when the
// thread that stops the process cannot be made (it is made before the first
// child, so no child ever runs that a stop signal would leave behind).
int ready_to_start_child();

// For a child between its start and its program: whether `signal` keeps its
// disposition (ignored since this process started) instead of going back to
// its default.
bool ignored_since_start(int signal);

}  // namespace zelk::process
