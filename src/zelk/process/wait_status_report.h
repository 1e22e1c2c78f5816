// How a sandboxed command really ended. Under bubblewrap a command is not the
// spawner's child: bubblewrap and the sandbox's init pass a death by signal N
// on as exit status 128+N, which a command that exits with that code gives
// too. So a wrapped command runs through this program itself inside the
// sandbox (the reporter): it waits for the command and writes its raw wait
// status to descriptor 3, a pipe the spawner hands over. The report is
// believed only where it agrees with what bubblewrap passed on, so a command
// that reached the pipe could not make its ending look other than it did.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zelk::process {

// The reporter's name: an executable started under it acts as the reporter.
inline constexpr std::string_view kWaitStatusReporterName = "zelk-wait-status";
// Where the reporter is bound inside the sandbox.
inline constexpr std::string_view kWaitStatusReporterPath = "/run/zelk/zelk-wait-status";
// The reporter's descriptor for its report.
inline constexpr int kWaitStatusReportFd = 3;

// The executable that acts as the reporter (this program's own, set once at
// start); without one, wrapped commands run without a reporter.
void set_wait_status_reporter(std::optional<std::string> executable);
std::optional<std::string> wait_status_reporter();

// Acts as the reporter when argv[0] names it: runs argv[1] with the rest as
// its arguments (looked up in PATH), reports its wait status when descriptor
// 3 is a pipe, and gives the exit status bubblewrap would have: the command's
// code, or 128+N after signal N. Nothing for any other name.
std::optional<int> run_as_wait_status_reporter(int argc, char** argv);

// The wait status to believe: `reported` (the reporter's text) when it reads
// as a wait status whose shell encoding is the exit code of `outer`, else
// `outer`.
int reconcile_reported_wait_status(int outer, std::string_view reported);

}  // namespace zelk::process
