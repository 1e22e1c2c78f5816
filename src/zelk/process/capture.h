// Runs one local child process to completion and hands back what it wrote:
// the `/bin/sh` resource-limit wrapper (unless a request starts its program
// directly), an explicit environment, standard input
// written and both output streams read (with a byte limit) by one poll loop on
// the calling thread, a timeout that ends the whole process group, and removal
// of the run's temporary paths. Nothing it starts outlives the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "zelk/process/child_process.h"
#include "zelk/process/process_error.h"

namespace zelk::process {

struct ProcessSpawnRequest {
  std::string program;  // a bare name (found by the shell in env's PATH) or a path
  std::vector<std::string> args;
  // Removed by path once the child is collected: the caller's own scratch.
  // A run's private directories are not listed here; they go beneath their
  // descriptors (PreparedLocalProcess::cleanup_dirs).
  std::vector<std::filesystem::path> cleanup_paths;
  std::optional<std::string> cwd;                    // absent: this process's directory
  std::optional<std::string> stdin_bytes;            // absent: the null device
  std::string stdin_context;                         // context of a failed standard-input write
  std::optional<std::chrono::nanoseconds> timeout;   // absent: wait without limit
  std::string label;                                 // the process kind named in messages
  base::Environment::Map env;                        // the complete environment of the child
  std::size_t capture_limit = 0;                     // bytes kept per output stream
  // False starts the program directly, without the resource-limit wrapper
  // (a bare program is then looked up in env's PATH, as ChildSpec does).
  bool resource_limits = true;
  // The program is a sandbox that runs the command through this program's
  // supervisor, which tells how the command really ended; the captured wait
  // status is then that one (see ChildSpec).
  bool wait_status_reporter = false;
  // That supervisor proves the sandbox's posture before it starts the
  // command; `CapturedProcessOutput::sandbox_refused` tells when it did not.
  bool sandbox_self_check = false;
  // Descriptors the program gets as 5, 6, ... (ChildSpec::more_descriptors).
  std::vector<int> more_descriptors;
  // True ends the process group, as a timeout does, as soon as either stream
  // passes `capture_limit`: for a child whose cut output is of no use, so a
  // flood costs no more than the bytes kept.
  bool stop_at_capture_limit = false;
};

struct CapturedStream {
  std::string bytes;      // the first `capture_limit` bytes written
  bool exceeded = false;  // the stream wrote more than `capture_limit` bytes
};

struct CapturedProcessOutput {
  CapturedStream stdout_stream;
  // Ends with `killed_supervisor_text` on a line of its own, past the
  // limit if need be, when the command's supervisor was killed.
  CapturedStream stderr_stream;
  std::vector<std::string> cleanup_errors;  // "<path>: <error>" per failed removal
  uint64_t duration_ms = 0;
  int wait_status = 0;  // raw: signal in the low 7 bits, exit code in bits 8 to 15
  bool timed_out = false;
  // Set when the child ended or closed its input before taking all of it
  // (the broken pipe it left, or the error the write failed with, where the
  // child then failed); the run itself still completed.
  std::optional<IoFailure> stdin_unwritten;
  // Under the self-check: the sandbox did not start the command (bubblewrap
  // failed, or its posture was refused), so the command never ran.
  bool sandbox_refused = false;
  // The signal that killed the command's supervisor (unconfined, or in its
  // sandbox) before it told how the command ended
  // (ChildProcess::supervisor_killed_by); the wait status is then the
  // supervisor's, that signal.
  std::optional<int> supervisor_killed_by;
};

// What a run says of a supervisor killed under its command:
// "zelk-supervise was killed by signal 9 (SIGKILL) before it told how the
// command ended".
std::string killed_supervisor_text(int signal);

// How a process ended, from its raw wait status: "exit status: 3",
// "signal: 9 (SIGKILL)", with " (core dumped)" when one was.
std::string describe_wait_status(int wait_status);

// The limits the wrapper applies, from the hard limits of this process.
struct ResourceLimits {
  uint64_t open_files = 0;       // min(hard limit, 256)
  uint64_t file_size_blocks = 0; // min(hard limit, 536870912) / 512
  uint64_t cpu_seconds = 0;      // min(hard limit, 60)
};

// Computes the wrapper's values from three hard limits (RLIM_INFINITY is the
// largest unsigned value, so an unlimited resource yields the cap).
ResourceLimits resource_limits_from_hard_limits(uint64_t open_files, uint64_t file_size_bytes, uint64_t cpu_seconds);
// The wrapper's values for this process.
ResourceLimits current_resource_limits();

// The words in front of a program that run it under `limits`: /bin/sh -c
// '<ulimit script>' zelk-resource-limits N F T.
std::vector<std::string> resource_limit_prefix(const ResourceLimits& limits);
// The program and arguments that run `program` with `args` under `limits`:
// /bin/sh -c '<ulimit script>' zelk-resource-limits N F T program args...
std::vector<std::string> wrap_with_resource_limits(const ResourceLimits& limits, const std::string& program,
                                                   const std::vector<std::string>& args);

// Starts the request's program under the wrapper and waits for it within the
// timeout. On timeout (or at the capture limit, when the request stops there)
// the group gets SIGTERM, then SIGKILL 100 ms later, and is waited for no
// longer than kEndGrace (ChildProcess::reap: a supervisor that is stopped
// or stuck is then killed outright, with its command's group); at the
// capture limit the pipes are closed at once, so nothing that still holds
// them is waited for.
// After any exit the group is killed so no grandchild holds the pipes, and
// draining them is bounded by what is left of the timeout (by a short grace
// alone when the command's supervisor was killed). A child that stops
// reading its input just ends the input, and a write to one that then
// failed is no error of the call's (`stdin_unwritten`). Fails with an Io
// error (contexts as in the messages); a non-zero exit, a signal or a
// timeout are results, not errors.
std::expected<CapturedProcessOutput, ProcessError> spawn_and_capture_process(ProcessSpawnRequest request);

// One termination step of a timed-out child: SIGKILL (`force`) or SIGTERM to
// its group; when the group cannot be signalled and the child has not exited,
// SIGKILL to the child itself.
std::expected<void, ProcessError> kill_process_group(ChildProcess& child, bool force, const std::string& label);

// Removes each path (links and files unlinked, directories with their
// contents) and returns "<path>: <error>" for each failure, in order.
std::vector<std::string> remove_cleanup_paths(const std::vector<std::filesystem::path>& paths);

}  // namespace zelk::process
