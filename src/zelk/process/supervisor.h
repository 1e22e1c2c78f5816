// The supervisor: the parent of one command, a small program of its own
// (supervisor_program.c) that zelk carries inside it and starts from a
// sealed memory file, so starting it costs little and nothing has to exist
// on disk for it, inside a sandbox or out. It is a child subreaper: whatever
// the command leaves behind, in its group or out of it, is adopted by it,
// never by zelk, and ends when the command ends; everything ends when zelk's
// end of the pipe between them closes (zelk ended, however) or zelk sends
// `kEndEverythingSignal`. It tells zelk how the command ended
// (wait_status_report.h), passes SIGTERM on to the command's group, and
// carries a process name of its own, so what looks for zelk by name does not
// find it.
//
// zelk starts every child under one (ChildProcess). A sandboxed child has
// two: one around bubblewrap, which hands it the pipe and tells nothing
// (`kKeepDescriptorsArgument`), so that whatever bubblewrap leaves, even
// half set up, ends with zelk; and one inside, as the sandbox's own command,
// which proves the sandbox's posture and runs the real one: the sandbox's
// process namespace holds all of that, and the pipe tells zelk how the
// command ended, which bubblewrap could not.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "zelk/process/process_error.h"
#include "zelk/process/supervisor_protocol.h"

namespace zelk::process {

// The word after the supervisor's path that starts it inside a sandbox:
// `kWaitStatusReporterPath kWaitStatusReporterName [self-check --] command
// args...`, the command looked up in PATH.
inline constexpr std::string_view kWaitStatusReporterName = ZELK_WAIT_STATUS_WORD;
// The word that makes it the supervisor of an unconfined command:
// `kWaitStatusReporterPath kSupervisorName path name args...`, `path` run as
// it is with `name` as its first argument. It is the supervisor's process
// name too.
inline constexpr std::string_view kSupervisorName = ZELK_SUPERVISE_WORD;
// The word after it that makes it the supervisor of a sandbox
// (supervisor_protocol.h).
inline constexpr std::string_view kKeepDescriptorsArgument = ZELK_KEEP_DESCRIPTORS_ARGUMENT;
// The supervisor's descriptor for its report (and lifeline).
inline constexpr int kWaitStatusReportFd = ZELK_SUPERVISOR_REPORT_FD;
// The descriptor the supervisor's program is handed over as, and the path
// that starts it from there.
inline constexpr int kWaitStatusReporterProgramFd = ZELK_SUPERVISOR_PROGRAM_FD;
inline constexpr std::string_view kWaitStatusReporterPath = ZELK_SUPERVISOR_PATH;
// The signal that asks a supervisor to end everything at once (SIGKILL
// cannot be taken). It is also its parent-death signal.
inline constexpr int kEndEverythingSignal = ZELK_END_EVERYTHING_SIGNAL;

// Whether children run under the supervisor this program carries (the zelk
// program and most tests: yes). Without it, or where the system will not
// make or run its memory file, children run without a supervisor (each
// still ends with this process, but what it leaves out of its group may
// not), and sandboxed ones with bubblewrap's own status, the sandbox proven
// by probe runs.
void use_embedded_supervisor(bool use);
// A descriptor of the supervisor's program (close-on-exec, open while the
// setting stands), made on first use; nothing when there is none, or where
// the system refuses to make it (for good, then: its policy, or a file-size
// limit below the program's size). A passing shortage that
// kept it from being made this time (ENOMEM, EAGAIN, EMFILE, ENFILE) is
// returned as its errno, and the next call tries again.
std::expected<std::optional<int>, int> supervisor_program();
// For a start whose exec of the supervisor's program failed with `error`:
// true when that shows the system will not run the program here (its
// policy, or no /proc to start it from), and children run without a
// supervisor from now on; false when the failure is that start's alone
// (its arguments or environment too large, a passing shortage), which
// leaves supervision as it was.
bool supervisor_cannot_run(int error);
// For a start whose exec of the supervisor's program failed with `error`
// for another reason than its arguments (E2BIG, which would refuse the
// command alike) or the system's refusal above: the failure of that start,
// which says so. "zelk-supervise could not be started: Input/output error
// (os error 5)".
IoFailure supervisor_start_failure(int error);

}  // namespace zelk::process
