// The one way the system starts a child process: an explicit environment
// (nothing inherited), a process group of its own, standard streams that are
// pipes or the null device, and a pidfd so waits can end at a deadline. A
// ChildProcess that goes away unreaped kills its group and reaps it, so no
// child outlives its owner; reaping ends whatever the child left in its
// group, and no reaping waits without a bound: a child that will not end
// (a supervisor stopped under its command) is killed outright. Streaming users (tool servers, adapters) take the pipes;
// `spawn_and_capture_process` builds run-to-completion capture on it.
// Every child not yet reaped is listed, so a process told to stop can end
// them all at once (`end_all_child_groups`, child_lifetime.h).
// Children are started by one thread that lives as long as the process,
// each with a parent-death signal armed before it runs anything and checked
// against a parent already gone: a child never outlives this process. When
// this program has a supervisor (supervisor.h), an unconfined child
// runs under one of its own, which is what this process starts, waits for
// and signals: whatever the command leaves, in its group or out of it, ends
// with it, and with this process however it ends (supervisor.h).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/file_io.h"
#include "zelk/process/process_error.h"

namespace zelk::process {

// An owned file descriptor, closed when it goes away.
using UniqueFd = base::OwnedFd;

using Deadline = std::chrono::steady_clock::time_point;

// How long a child told to end everything (`signal_group(SIGKILL)`) has to
// exit before it is killed outright (`reap`): a supervisor ends its command
// and what that left within milliseconds, unless it is stopped or stuck.
inline constexpr std::chrono::milliseconds kEndGrace{1000};

enum class Stdio { kNull, kPipe };

struct ChildSpec {
  // A path, or a bare name looked up in the PATH of `env` (not of this process).
  std::string program;
  std::vector<std::string> args;  // after the program
  base::Environment::Map env;  // the complete environment of the child
  std::optional<std::string> cwd;          // absent: this process's directory
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // The program is a sandbox that starts the command through this
  // program's supervisor, which it gets as descriptor 4, with descriptor 3
  // the pipe it tells how the command ended on (wait_status_report.h); the
  // sandbox itself is started as it is. False: the child runs under a
  // supervisor started here, when this program has one.
  bool wait_status_reporter = false;
  // Descriptors the child gets as 5, 6, ... in this order (what a sandbox
  // binds and the filter it loads); they stay the caller's.
  std::vector<int> more_descriptors;
};

class ChildProcess {
 public:
  // Starts the child in a new process group whose id is its pid, with default
  // signal dispositions (but the stop signals ignored since this process
  // started) and an empty signal mask. Fails with the system's error when the
  // program cannot be started (ENOENT for a sandbox that needs a supervisor
  // when there is none), or when a passing shortage keeps its supervisor
  // from being made; either way the next start is supervised as before.
  static std::expected<ChildProcess, IoFailure> spawn(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // Kills the group with SIGKILL and reaps the child when that has not happened.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  // The parent's ends of the pipes asked for (invalid for null streams); the
  // caller takes them over.
  UniqueFd take_stdin() { return std::move(stdin_); }
  UniqueFd take_stdout() { return std::move(stdout_); }
  UniqueFd take_stderr() { return std::move(stderr_); }
  // For a sandbox (`wait_status_reporter`): waits until the supervisor in
  // it tells it started the command (true), or the sandbox ends or refuses
  // its posture before that, or `deadline` passes (false).
  bool wait_for_sandbox_start(Deadline deadline);
  // For a sandbox that has been reaped: whether the supervisor in it
  // started the command.
  bool sandbox_started() const { return sandbox_started_; }

  // Waits until the child has exited (it is not reaped) or `deadline` passes;
  // no deadline waits without limit. True when the child has exited.
  std::expected<bool, IoFailure> wait_exit(std::optional<Deadline> deadline);
  // Non-blocking form of `wait_exit`.
  std::expected<bool, IoFailure> has_exited();
  // Sends `signal` to the child's process group; false when it was not
  // delivered. A supervised command gets SIGTERM through its supervisor,
  // and SIGKILL ends it with everything it started.
  bool signal_group(int signal);
  // Sends `signal` to the child itself (a supervised command's supervisor,
  // which takes it as `signal_group` does); fails with the system's error.
  std::expected<void, IoFailure> signal_child(int signal);
  // For a child told to end: collects it once it has exited and returns its
  // raw wait status (for a supervised or sandboxed command, the command's
  // own, as its supervisor tells it); later calls return the same status.
  // A child still there at `deadline`, or stopped before (it would never
  // end: a supervisor stopped by its command or by the user), is killed
  // outright: SIGKILL, which ends a stopped process too, goes to the
  // command's group (as its supervisor told it) and to the child itself,
  // which is then waited for a short while more. Fails with the system's
  // error, or when not even SIGKILL ends it in that while (stuck in the
  // kernel), which leaves it unreaped.
  // Once the child has exited, what is left of its process group is killed
  // before the child is collected (its group id is still its own then). A
  // supervisor that ended without telling how its command ended (killed)
  // leaves the status its own (under bubblewrap, as the signal that
  // bubblewrap passed on as 128+N), and an unconfined command's group is
  // killed at once: the command died with it, but what it left in its group
  // would not.
  std::expected<int, IoFailure> reap(Deadline deadline);
  // Collects the child as `reap` does when it has exited, without waiting
  // for it. True when collected.
  std::expected<bool, IoFailure> try_reap();
  bool reaped() const { return reaped_; }
  // A descriptor that becomes readable when the child exits (its pidfd), or
  // -1 on kernels without pidfds, where callers must poll `has_exited`.
  int exit_fd() const { return pidfd_.get(); }
  int wait_status() const { return status_; }
  // Once reaped: the signal that killed the command's supervisor (an
  // unconfined command's, or the one in a sandbox) before it told how the
  // command ended, when this process had not signalled it; or nothing.
  std::optional<int> supervisor_killed_by() const { return supervisor_killed_by_; }

 private:
  // Whether the child is stopped now (SIGSTOP, SIGTSTP and the like): it
  // takes no signal but SIGKILL until it is continued.
  bool stopped() const;
  ChildProcess() = default;
  // Collects the exited child: its group killed, then the child reaped.
  std::expected<int, IoFailure> collect();
  // SIGKILL to the command's group and to the child itself, whatever it is.
  void kill_outright();
  // For a supervisor just started: waits until its start record can be read
  // (true, also when it ended without one) or it is stopped (false).
  bool await_start_record();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd report_;  // the supervisor's pipe: its report, and its lifeline
  bool start_line_read_ = false;  // the sandbox's first line is taken
  bool sandbox_started_ = false;
  bool supervised_ = false;
  pid_t command_group_ = 0;  // an unconfined command's, as its supervisor told it
  bool start_record_unread_ = false;  // the supervisor was stopped before it wrote it
  bool start_untold_ = false;  // the supervisor ended before it told whether its command started
  std::optional<int> supervisor_killed_by_;
  bool signalled_ = false;        // this process sent the child a signal
  bool killed_outright_ = false;  // ... and it was `kill_outright`
  bool reaped_ = false;
  int status_ = 0;
};

// Raises this process's soft limit on open files to its hard limit, once: a
// sandbox is handed one descriptor per path it keeps in place, so how many
// it may keep is bounded by the system alone, not by a soft limit set for
// programs that do not expect so many. Children get the limit this process
// started with back (`child_open_file_limit`).
void raise_open_file_limit();
// The soft open-file limit a child handed `handed` descriptors above the
// first five starts with: 0 (this process's own) while the limit was never
// raised; else the one this process started with, or room for what it is
// handed and a margin for its own use when that is more.
uint64_t child_open_file_limit(std::size_t handed);

// The first executable regular file named `name` in the absolute directories
// of `search_path` (colon-separated; relative entries are skipped), or nothing.
std::optional<std::string> find_program(std::string_view name, std::string_view search_path);

// Runs `program` once per argument list, all at the same time, each with an
// empty environment but `PATH` and every standard stream on the null device,
// and returns their raw wait statuses in the order of `runs`. Gives up on a
// child (killing it) at `deadline`. Used by the sandbox probes.
std::vector<std::expected<int, IoFailure>> run_silently_together(const std::string& program,
                                                                const std::vector<std::vector<std::string>>& runs,
                                                                Deadline deadline);

}  // namespace zelk::process
