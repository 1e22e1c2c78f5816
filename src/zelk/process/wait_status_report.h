// How a sandboxed command really ended. Under bubblewrap a command is not the
// spawner's child: bubblewrap and the sandbox's init pass a death by signal N
// on as exit status 128+N, which a command that exits with that code gives
// too. So a wrapped command runs through this program itself inside the
// sandbox (the reporter): it waits for the command and writes its raw wait
// status to descriptor 3, a pipe the spawner hands over. The report is
// believed only where it agrees with what bubblewrap passed on, so a command
// that reached the pipe could not make its ending look other than it did.
// The pipe is also the sandbox's lifeline: when its reading end goes (zelk
// ended, however), the reporter ends the command's group and itself, and
// with it the sandbox.
// The reporter's program is handed to bubblewrap as an open descriptor and
// started from /proc/self/fd, so nothing has to be created inside the
// sandbox for it, whatever the sandbox binds.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace zelk::process {

// The word after the reporter's path that makes this program the reporter.
inline constexpr std::string_view kWaitStatusReporterName = "zelk-wait-status";
// The reporter's descriptor for its report (and lifeline).
inline constexpr int kWaitStatusReportFd = 3;
// The descriptor the reporter's program is handed over as, and the path
// that starts it from there.
inline constexpr int kWaitStatusReporterProgramFd = 4;
inline constexpr std::string_view kWaitStatusReporterPath = "/proc/self/fd/4";

// The reporter's program is the file `executable` (tests name the zelk
// program they run); nothing: wrapped commands run without a reporter.
void set_wait_status_reporter(std::optional<std::string> executable);
// For the zelk program: the reporter is this program itself, found on first
// use as the file this code was loaded from (not /proc/self/exe, which names
// the dynamic loader when zelk was started through it).
void use_this_program_as_wait_status_reporter();
// A descriptor of the reporter's program (O_PATH, close-on-exec, open while
// the setting stands), or nothing when there is no reporter: then wrapped
// commands run without one and bubblewrap's own status stands.
std::optional<int> wait_status_reporter();

// The file this code was loaded from, opened O_PATH and close-on-exec after
// checking it is that file: the first of the mapping's own path, the
// program the kernel was asked to run (AT_EXECFN) and /proc/self/exe whose
// inode is the one mapped. Nothing when none is.
std::optional<int> open_this_program();

// Acts as the reporter when started as `kWaitStatusReporterPath
// kWaitStatusReporterName [--self-check[=...] --] command args...`: with the
// self-check it first proves the sandbox's posture (sandbox_self_check.h)
// and, refused, starts nothing; then it runs the command (looked up in
// PATH), reports on descriptor 3 when that is a pipe ("started" as the
// command starts, then its wait status), ends the command's group when that
// pipe's reader goes away, and gives the exit status bubblewrap would have:
// the command's code, or 128+N after signal N. Nothing for any other
// command line.
std::optional<int> run_as_wait_status_reporter(int argc, char** argv);

// What a reporter told: whether it started the command (where it was asked
// for the self-check, only once the posture held), and the command's wait
// status as it wrote it ("" when it wrote none).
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
// as a wait status whose shell encoding is the exit code of `outer`, else
// `outer`.
int reconcile_reported_wait_status(int outer, std::string_view reported);

}  // namespace zelk::process
