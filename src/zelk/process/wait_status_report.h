// How a child really ended, and the program that tells: every child zelk
// starts runs under a supervisor (supervisor.h), which is this program
// itself started anew, and which writes the command's raw wait status to
// descriptor 3, a pipe zelk hands over. Under bubblewrap that is the only
// way to know: bubblewrap and the sandbox's init pass a death by signal N on
// as exit status 128+N, which a command that exits with that code gives
// too. The report is believed only where it agrees with how the
// supervisor's own process (or bubblewrap) ended, so a command that reached
// the pipe could not make its ending look other than it did. The pipe is
// also the command's lifeline: when its reading end goes (zelk ended,
// however), the supervisor ends everything the command started.
// The program is handed over as an open descriptor and started from
// /proc/self/fd, so nothing has to be created inside a sandbox for it,
// whatever the sandbox binds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::process {

// The word after the reporter's path that makes this program the
// supervisor inside a sandbox: `kWaitStatusReporterPath
// kWaitStatusReporterName command args...`, the command looked up in PATH.
inline constexpr std::string_view kWaitStatusReporterName = "zelk-wait-status";
// The word that makes it the supervisor of an unconfined command:
// `kWaitStatusReporterPath kSupervisorName path name args...`, `path` run as
// it is with `name` as its first argument. It is the supervisor's process
// name too.
inline constexpr std::string_view kSupervisorName = "zelk-supervise";
// The reporter's descriptor for its report (and lifeline).
inline constexpr int kWaitStatusReportFd = 3;
// The descriptor the reporter's program is handed over as, and the path
// that starts it from there.
inline constexpr int kWaitStatusReporterProgramFd = 4;
inline constexpr std::string_view kWaitStatusReporterPath = "/proc/self/fd/4";

// The reporter's program is the file `executable` (tests name the zelk
// program they run); nothing: children run without a supervisor (each
// still ends with this process, but what it leaves out of its group may
// not), and sandboxed ones with bubblewrap's own status.
void set_wait_status_reporter(std::optional<std::string> executable);
// For the zelk program: the reporter is this program itself, found on first
// use as the file this code was loaded from (not /proc/self/exe, which names
// the dynamic loader when zelk was started through it).
void use_this_program_as_wait_status_reporter();
// A descriptor of the reporter's program (O_PATH, close-on-exec, open while
// the setting stands), or nothing when there is none.
std::optional<int> wait_status_reporter();

// The file this code was loaded from, opened O_PATH and close-on-exec after
// checking it is that file: the first of the mapping's own path, the
// program the kernel was asked to run (AT_EXECFN) and /proc/self/exe whose
// inode is the one mapped. Nothing when none is.
std::optional<int> open_this_program();

// Acts as the supervisor (see supervisor.h) when started as one of the two
// command lines above; nothing for any other command line. Inside a sandbox
// it may be asked to prove the sandbox's posture first
// (`kWaitStatusReporterName --self-check[=...] -- command args...`,
// sandbox_self_check.h); refused, it starts nothing.
std::optional<int> run_as_wait_status_reporter(int argc, char** argv);

// The exit status a shell (and bubblewrap) gives for a wait status: the
// exit code, or 128+N after signal N.
int shell_exit_code(int status);

// The line the supervisor in a sandbox writes on its pipe as it starts the
// command, once the posture it was asked to prove holds ("refused <why>"
// when it does not), ahead of the command's wait status.
inline constexpr std::string_view kStartedLine = "started";

// What a reporter told: whether it started the command, and the command's
// wait status as it wrote it ("" when it wrote none).
struct WaitStatusReport {
  bool started = false;
  std::string status;
};
// Reads what the reporter wrote on `fd` (the parent's end of its pipe),
// without waiting: for a sandbox that has ended.
WaitStatusReport read_wait_status_report(int fd);
// Waits until the reporter on `fd` tells it started the command (true) or
// the sandbox ends or refuses before that, or `deadline` passes (false).
// Reads nothing past that first line.
bool wait_for_command_start(int fd, std::chrono::steady_clock::time_point deadline);

// The wait status to believe: `reported` (the reporter's text) when it reads
// as a wait status whose shell encoding is the exit code of `outer` (how the
// supervisor or the sandbox ended), else `outer`.
int reconcile_reported_wait_status(int outer, std::string_view reported);

}  // namespace zelk::process
