// The supervisor: the parent of one command, which is this program itself
// started anew (see wait_status_report.h for how it is entered). It is a
// child subreaper, so whatever the command starts and leaves behind, in its
// group or out of it (setsid, double forks), stays its descendant and is
// adopted by it, never by the zelk that started it. When the command ends,
// it ends all of those; when zelk's end of the pipe between them closes
// (zelk ended, however) or zelk asks with `kEndEverythingSignal`, it ends
// the command's group and everything it started. Then it tells zelk how the
// command ended and exits as a shell would for that ending. It passes SIGTERM
// on to the command's group. It carries a process name of its own, so what
// looks for zelk by name does not find it.
//
// zelk starts every unconfined child under one (ChildProcess). Under
// bubblewrap it is the sandbox's own command, which runs the real one: the
// sandbox's process namespace already holds all of it, and the pipe tells
// zelk how the command ended, which bubblewrap could not.
#pragma once

#include <signal.h>

#include <optional>
#include <string_view>

namespace zelk::process {

struct SandboxSelfCheck;

// The signal that asks a supervisor to end everything at once (SIGKILL
// cannot be taken). It is also its parent-death signal.
inline constexpr int kEndEverythingSignal = SIGHUP;

struct SupervisedCommand {
  const char* path = nullptr;   // what is run
  char* const* argv = nullptr;  // its arguments, the first its name
  // `path` is looked up in PATH as execvp does; else it is run as it is.
  bool search_path = false;
  // The start's outcome (its errno, 0 when the command runs) goes on the
  // pipe ahead of everything else, and a command that cannot start is only
  // told there. Else such a command fails as a shell's would: its error on
  // standard error, exit status 1.
  bool report_start = false;
  // Inside a sandbox, the pipe is told `kStartedLine` ahead of everything
  // else as the command starts, or "refused <why>" (and nothing starts)
  // when the posture `self_check` asks to prove (sandbox_self_check.h; none
  // when null) does not hold.
  bool tell_started = false;
  const SandboxSelfCheck* self_check = nullptr;
};

// Runs `command` as its supervisor and exits as described above; descriptor
// 3 is the pipe to zelk (without one, nothing is told and no zelk is watched).
[[noreturn]] void supervise(const SupervisedCommand& command);

// zelk's side of `report_start`: the errno the supervisor at the read end
// `fd` tells (0: the command runs), or nothing when it ended before telling.
std::optional<int> read_supervisor_start(int fd);

}  // namespace zelk::process
