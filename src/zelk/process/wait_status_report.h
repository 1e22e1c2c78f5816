// What a child's supervisor (supervisor.h) tells on its pipe, read on
// zelk's side: how its command started, and how it really ended. Under
// bubblewrap that is the only way to know: bubblewrap and the sandbox's init
// pass a death by signal N on as exit status 128+N, which a command that
// exits with that code gives too. The report is believed only where it
// agrees with how the supervisor's own process (or bubblewrap) ended, so a
// command that reached the pipe could not make its ending look other than it
// did.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <functional>
#include <string>
#include <string_view>

#include "zelk/process/supervisor_protocol.h"

namespace zelk::process {

// How the supervisor of an unconfined command says its command started:
// whether it told at all, the errno of the start (0: it runs) and the
// command's pid, which is also its group's id (0 when it did not start).
// The command writes its pid before its program runs, so a supervisor
// killed before it told still leaves the group of a command that ran.
struct SupervisorStart {
  bool told = false;
  int error = 0;
  pid_t command = 0;
  bool given_up = false;  // `readable` gave up waiting before the supervisor told
};
// Reads that record at the read end `fd`; `told` is false when the
// supervisor ended before telling. `readable`, when given, is asked before
// each read and waits until there is something to read, or returns false to
// give up (a supervisor stopped between the command's notice and its own
// record would otherwise hold the read for ever); what is left of the
// record can be read again later.
SupervisorStart read_supervisor_start(int fd, const std::function<bool()>& readable = {});

// The line the supervisor in a sandbox writes as it starts the command, once
// the posture it was asked to prove holds ("refused <why>" when it does not),
// ahead of the command's wait status.
inline constexpr std::string_view kStartedLine = ZELK_STARTED_LINE;

// What a supervisor in a sandbox told: whether it started the command, and
// the command's wait status as it wrote it ("" when it wrote none).
struct WaitStatusReport {
  bool started = false;
  std::string status;
};
// Reads what the supervisor wrote on `fd` (the parent's end of its pipe),
// without waiting: for a child that has ended.
WaitStatusReport read_wait_status_report(int fd);
// Waits until the supervisor on `fd` tells it started the command (true) or
// the sandbox ends or refuses before that, or `deadline` passes (false).
// Reads nothing past that first line.
bool wait_for_command_start(int fd, std::chrono::steady_clock::time_point deadline);

// The wait status to believe: `reported` (the supervisor's text) when it
// reads as a wait status whose shell encoding (the exit code, or 128+N after
// signal N) is the exit code of `outer` (how the supervisor or the sandbox
// ended), else `outer`.
int reconcile_reported_wait_status(int outer, std::string_view reported);

}  // namespace zelk::process
