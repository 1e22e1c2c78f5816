// The one way the system starts a child process: an explicit environment
// (nothing inherited), a process group of its own, standard streams that are
// pipes or the null device, and a pidfd so waits can end at a deadline. A
// ChildProcess that goes away unreaped kills its group and reaps it, so no
// child outlives its owner; reaping ends whatever the child left in its
// group. Streaming users (tool servers, adapters) take the pipes;
// `spawn_and_capture_process` builds run-to-completion capture on it.
// Every child not yet reaped is listed, so a process told to stop can end
// them all at once (`end_all_child_groups`).
// Children are started by one thread that lives as long as the process,
// each with SIGKILL as its parent-death signal, armed before it runs
// anything and checked against a parent already gone: a child never
// outlives this process. `tie_children_to_this_process` adds what the zelk
// program needs on top (see there).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/process/process_error.h"

namespace zelk::process {

// An owned file descriptor, closed when it goes away.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { int fd = fd_; fd_ = -1; return fd; }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

using Deadline = std::chrono::steady_clock::time_point;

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
  // When set (the reporter's program): descriptor 3 of the child is the
  // write end of a pipe whose read end the parent takes
  // (`take_wait_status_report`), where a wait-status reporter in a sandbox
  // tells how the command ended, and descriptor 4 is this one, from which
  // the sandbox starts the reporter.
  int wait_status_reporter = -1;
  // Descriptors the child gets as 5, 6, ... in this order (what a sandbox
  // binds and the filter it loads); they stay the caller's.
  std::vector<int> more_descriptors;
};

class ChildProcess {
 public:
  // Starts the child in a new process group whose id is its pid, with default
  // signal dispositions and an empty signal mask. Fails with the system's error
  // when the program cannot be started.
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
  UniqueFd take_wait_status_report() { return std::move(report_); }
  // The parent's end of the report pipe while it is not taken (-1: none).
  int wait_status_report_fd() const { return report_.get(); }

  // Waits until the child has exited (it is not reaped) or `deadline` passes;
  // no deadline waits without limit. True when the child has exited.
  std::expected<bool, IoFailure> wait_exit(std::optional<Deadline> deadline);
  // Non-blocking form of `wait_exit`.
  std::expected<bool, IoFailure> has_exited();
  // Sends `signal` to the child's process group; false when it was not delivered.
  bool signal_group(int signal) const;
  // Sends `signal` to the child itself; fails with the system's error.
  std::expected<void, IoFailure> signal_child(int signal) const;
  // Collects the child (blocking) and returns its raw wait status; later calls
  // return the same status. Once the child has exited, what is left of its
  // process group is killed before the child is collected (its group id is
  // still its own then), and under `tie_children_to_this_process` the
  // descendants it left behind are collected too.
  std::expected<int, IoFailure> reap();
  // Collects the child as `reap` does when it has exited, without waiting
  // for it. True when collected.
  std::expected<bool, IoFailure> try_reap();
  bool reaped() const { return reaped_; }
  // A descriptor that becomes readable when the child exits (its pidfd), or
  // -1 on kernels without pidfds, where callers must poll `has_exited`.
  int exit_fd() const { return pidfd_.get(); }
  int wait_status() const { return status_; }

 private:
  ChildProcess() = default;
  // Collects the exited child: its group killed, then the child reaped.
  std::expected<int, IoFailure> collect();

  pid_t pid_ = -1;
  UniqueFd pidfd_;
  UniqueFd stdin_;
  UniqueFd stdout_;
  UniqueFd stderr_;
  UniqueFd report_;
  bool reaped_ = false;
  int status_ = 0;
};

// Ends every child started here and not yet reaped, for a process that is
// about to stop: from now on `spawn` refuses with ECANCELED, so nothing starts
// behind the sweep. Each listed group gets SIGTERM, then, after `grace` while
// any is left, SIGKILL; the call then waits (at most `reap_limit`) until their
// owners have reaped them, and ends the descendants this process adopted.
// Returns how many children were still listed when it gave up waiting (0
// once all are reaped).
std::size_t end_all_child_groups(std::chrono::milliseconds grace, std::chrono::milliseconds reap_limit);

// For the zelk program, once at its start: ties what it starts to its life.
// - It adopts the descendants its children leave behind (child subreaper)
//   and ends them, with their groups, when no run that may have started
//   them is still running (at once for a lone run; a descendant that left
//   its group with setsid ends with its run, or at its timeout).
// - At the first child, a keeper process (in a session of its own) starts:
//   every child registers its group with it before running anything, and
//   when this process ends, however (SIGKILL too), the keeper kills the
//   groups still registered.
// - At the first child, SIGINT and SIGTERM are taken over as
//   `install_stop_signals` does (stop_signals.h).
void tie_children_to_this_process();

// For a process about to end: its keeper (if any) ends now, killing the
// groups of any child still listed, and is reaped, so that nothing this
// process started is left once it has ended. No child starts afterwards.
void end_child_keeper();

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
