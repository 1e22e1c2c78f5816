#include "zelk/process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "zelk/base/file_io.h"
#include "zelk/base/temp_files.h"
#include "zelk/process/thread_signal_guard.h"
#include "zelk/process/supervisor.h"

namespace zelk::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 65536;  // a whole default pipe buffer per read
constexpr auto kTermGrace = std::chrono::milliseconds(100);
// Once the child is gone and its group killed, the pipes reach end of file at
// once unless something outside the group holds them; this is how long such a
// holder is waited for when the timeout leaves less (or there is none).
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
// Timeouts beyond this are waited on as if unlimited (the clock would overflow).
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 100);

// Why RunStreams::pump returned.
enum class PumpEnd {
  kAwaited,   // the child exited, or both output pipes closed
  kDeadline,  // `until` passed first
  kOverflow,  // a stream passed the capture limit and the run stops there
};

struct StreamCapture {
  CapturedStream stream;
  std::optional<IoFailure> error;
};

// The parent's ends of one run's pipes, all served from the calling thread:
// the output pipes are read to end of file (keeping the first `limit` bytes,
// reading on past it so the child never blocks on a full pipe) and the input
// is written until it is all out or the child stops reading.
class RunStreams {
 public:
  RunStreams(UniqueFd out, UniqueFd err, UniqueFd in, std::string input, std::size_t limit, bool stop_at_limit)
      : input_(std::move(input)), limit_(limit), stop_at_limit_(stop_at_limit) {
    out_[0] = std::move(out);
    out_[1] = std::move(err);
    in_ = std::move(in);
    for (UniqueFd* fd : {&out_[0], &out_[1], &in_}) {
      if (fd->valid()) ::fcntl(fd->get(), F_SETFL, ::fcntl(fd->get(), F_GETFL) | O_NONBLOCK);
    }
    if (in_.valid() && input_.empty()) in_.reset();
  }

  bool outputs_open() const { return out_[0].valid() || out_[1].valid(); }
  // Ends the input: the child is gone or no longer needs it.
  void close_input() { in_.reset(); }
  // Stops reading: whoever still writes to the pipes gets EPIPE, and nothing
  // waits for them to close.
  void close_outputs() {
    out_[0].reset();
    out_[1].reset();
  }

  // Serves the pipes until `child` has exited (when one is watched), or both
  // output pipes are closed (when none is), or `until` passes, or (when the
  // run stops at the limit) a stream first passes the capture limit.
  std::expected<PumpEnd, IoFailure> pump(ChildProcess* child, std::optional<Clock::time_point> until) {
    bool check_exit = child != nullptr;
    while (true) {
      if (check_exit) {
        auto exited = child->has_exited();
        if (!exited) return std::unexpected(exited.error());
        if (*exited) return PumpEnd::kAwaited;
      } else if (child == nullptr && !outputs_open()) {
        return PumpEnd::kAwaited;
      }
      pollfd fds[4];
      int count = 0;
      int out_slot[2] = {-1, -1};
      int in_slot = -1;
      int exit_slot = -1;
      for (int i = 0; i < 2; ++i) {
        if (out_[i].valid()) {
          out_slot[i] = count;
          fds[count++] = {out_[i].get(), POLLIN, 0};
        }
      }
      if (in_.valid()) {
        in_slot = count;
        fds[count++] = {in_.get(), POLLOUT, 0};
      }
      if (child != nullptr && child->exit_fd() >= 0) {
        exit_slot = count;
        fds[count++] = {child->exit_fd(), POLLIN, 0};
      }
      std::optional<std::chrono::nanoseconds> wait;
      if (until) {
        auto left = *until - Clock::now();
        if (left <= Clock::duration::zero()) return PumpEnd::kDeadline;
        wait = std::chrono::duration_cast<std::chrono::nanoseconds>(left);
      }
      // Kernels without pidfds: look at the child again every millisecond.
      if (child != nullptr && exit_slot < 0) {
        wait = std::min(wait.value_or(std::chrono::milliseconds(1)), std::chrono::nanoseconds(std::chrono::milliseconds(1)));
      }
      timespec ts{};
      if (wait) {
        ts.tv_sec = static_cast<time_t>(wait->count() / 1'000'000'000);
        ts.tv_nsec = static_cast<long>(wait->count() % 1'000'000'000);
      }
      int rc = ::ppoll(fds, static_cast<nfds_t>(count), wait ? &ts : nullptr, nullptr);
      if (rc < 0) {
        if (errno == EINTR) continue;
        return std::unexpected(IoFailure::from_os(errno));
      }
      bool overflowed = false;
      for (int i = 0; i < 2; ++i) {
        if (out_slot[i] >= 0 && fds[out_slot[i]].revents != 0) overflowed = read_output(i) || overflowed;
      }
      if (overflowed && stop_at_limit_) return PumpEnd::kOverflow;
      if (in_slot >= 0 && fds[in_slot].revents != 0) write_input();
      check_exit = child != nullptr && (exit_slot < 0 || fds[exit_slot].revents != 0);
    }
  }

  StreamCapture& capture(int index) { return captures_[index]; }
  const std::optional<IoFailure>& write_error() const { return write_error_; }
  bool input_complete() const { return written_ == input_.size(); }

 private:
  // True when this read took the stream past the limit.
  bool read_output(int index) {
    char buffer[kReadChunk];
    ssize_t n = ::read(out_[index].get(), buffer, sizeof buffer);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) return false;
    if (n <= 0) {
      if (n < 0) captures_[index].error = IoFailure::from_os(errno);
      out_[index].reset();
      return false;
    }
    CapturedStream& stream = captures_[index].stream;
    std::size_t room = limit_ - std::min(limit_, stream.bytes.size());
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    stream.bytes.append(buffer, take);
    if (take == static_cast<std::size_t>(n) || stream.exceeded) return false;
    stream.exceeded = true;
    return true;
  }

  // A reader that went away (EPIPE) just ends the input.
  void write_input() {
    ssize_t n = ::write(in_.get(), input_.data() + written_, input_.size() - written_);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) return;
      if (errno != EPIPE) write_error_ = IoFailure::from_os(errno);
      in_.reset();
      return;
    }
    written_ += static_cast<std::size_t>(n);
    if (written_ == input_.size()) in_.reset();
  }

  UniqueFd out_[2];
  UniqueFd in_;
  std::string input_;
  std::size_t written_ = 0;
  std::size_t limit_;
  bool stop_at_limit_;
  StreamCapture captures_[2];
  std::optional<IoFailure> write_error_;
};

uint64_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string spawn_context(const ProcessSpawnRequest& request) {
  if (request.cwd) return fmt::format("spawning {} process `{}` in {}", request.label, request.program, *request.cwd);
  return fmt::format("spawning {} process `{}`", request.label, request.program);
}

}  // namespace

ResourceLimits resource_limits_from_hard_limits(uint64_t open_files, uint64_t file_size_bytes, uint64_t cpu_seconds) {
  return {std::min<uint64_t>(open_files, 256), std::min<uint64_t>(file_size_bytes, 536870912) / 512,
          std::min<uint64_t>(cpu_seconds, 60)};
}

ResourceLimits current_resource_limits() {
  auto hard = [](int resource) -> uint64_t {
    rlimit limit{};
    // An unreadable limit is taken as unlimited, so the wrapper's cap applies.
    if (::getrlimit(resource, &limit) != 0) return UINT64_MAX;
    return limit.rlim_max == RLIM_INFINITY ? UINT64_MAX : static_cast<uint64_t>(limit.rlim_max);
  };
  return resource_limits_from_hard_limits(hard(RLIMIT_NOFILE), hard(RLIMIT_FSIZE), hard(RLIMIT_CPU));
}

std::vector<std::string> resource_limit_prefix(const ResourceLimits& limits) {
  return {
      "/bin/sh",
      "-c",
      R"(ulimit -n "$1" && ulimit -f "$2" && ulimit -t "$3" && shift 3 && exec "$@")",
      "zelk-resource-limits",
      std::to_string(limits.open_files),
      std::to_string(limits.file_size_blocks),
      std::to_string(limits.cpu_seconds),
  };
}

std::vector<std::string> wrap_with_resource_limits(const ResourceLimits& limits, const std::string& program,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> command = resource_limit_prefix(limits);
  command.push_back(program);
  command.insert(command.end(), args.begin(), args.end());
  return command;
}

std::expected<void, ProcessError> kill_process_group(ChildProcess& child, bool force, const std::string& label) {
  if (child.signal_group(force ? SIGKILL : SIGTERM)) return {};
  if (child.reaped()) return {};
  auto collected = child.try_reap();
  if (!collected) return std::unexpected(ProcessError::io(fmt::format("polling timed out {} process", label), collected.error()));
  if (*collected) return {};
  auto killed = child.signal_child(SIGKILL);
  if (!killed) return std::unexpected(ProcessError::io(fmt::format("killing timed out {} process", label), killed.error()));
  return {};
}

std::string killed_supervisor_text(int signal) {
  const char* name = ::sigabbrev_np(signal);
  const std::string named = name != nullptr ? fmt::format("{} (SIG{})", signal, name) : std::to_string(signal);
  return fmt::format("{} was killed by signal {} before it told how the command ended", kSupervisorName, named);
}

std::string describe_wait_status(int wait_status) {
  if (WIFEXITED(wait_status)) return fmt::format("exit status: {}", WEXITSTATUS(wait_status));
  const int signal = WTERMSIG(wait_status);
  const char* abbrev = ::sigabbrev_np(signal);
  std::string text =
      abbrev != nullptr ? fmt::format("signal: {} (SIG{})", signal, abbrev) : fmt::format("signal: {}", signal);
  if (WCOREDUMP(wait_status)) text += " (core dumped)";
  return text;
}

std::vector<std::string> remove_cleanup_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> errors;
  for (const auto& path : paths) {
    // path access: what the spawn's caller lists as its own; a run's directories go beneath their descriptors
    auto removed = base::remove_path_tree(path);
    if (!removed) errors.push_back(fmt::format("{}: {}", path.string(), base::os_error_text(removed.error())));
  }
  return errors;
}

std::expected<CapturedProcessOutput, ProcessError> spawn_and_capture_process(ProcessSpawnRequest request) {
  const Clock::time_point start = Clock::now();
  auto fail = [&](ProcessError e) {
    remove_cleanup_paths(request.cleanup_paths);
    return std::unexpected(std::move(e));
  };

  if (request.program.find('/') != std::string::npos) {
    std::string path = request.program;
    if (path.front() != '/' && request.cwd) path = (std::filesystem::path(*request.cwd) / request.program).string();
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {  // path access: the program the caller names, looked for before it starts
      return fail(ProcessError::io(
          spawn_context(request), IoFailure::custom(std::errc::no_such_file_or_directory, "command path not found")));
    }
  }

  ChildSpec spec;
  if (request.resource_limits) {
    std::vector<std::string> command =
        wrap_with_resource_limits(current_resource_limits(), request.program, request.args);
    spec.program = command.front();
    spec.args.assign(command.begin() + 1, command.end());
  } else {
    spec.program = request.program;
    spec.args = request.args;
  }
  spec.env = std::move(request.env);
  spec.cwd = request.cwd;
  spec.stdin_mode = request.stdin_bytes ? Stdio::kPipe : Stdio::kNull;
  spec.stdout_mode = Stdio::kPipe;
  spec.stderr_mode = Stdio::kPipe;
  spec.wait_status_reporter = request.wait_status_reporter;
  spec.more_descriptors = std::move(request.more_descriptors);

  std::optional<Deadline> deadline;
  if (request.timeout && *request.timeout < kLongestTimeout) {
    deadline = start + std::max(*request.timeout, std::chrono::nanoseconds::zero());
  }

  const bool has_input = request.stdin_bytes.has_value();
  ThreadSignalGuard pipe_signals(SIGPIPE, has_input);
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned) return fail(ProcessError::io(spawn_context(request), spawned.error()));
  ChildProcess& child = *spawned;

  // From here on the child exists: an error path kills its group and reaps it
  // (ChildProcess does both when it goes away) and removes the run's paths.
  const char* stream_names[2] = {"stdout", "stderr"};
  UniqueFd out = child.take_stdout();
  UniqueFd err = child.take_stderr();
  for (int i = 0; i < 2; ++i) {
    if (!(i == 0 ? out : err).valid()) {
      child.signal_group(SIGKILL);
      return fail(ProcessError::io(fmt::format("opening {} {} pipe", request.label, stream_names[i]),
                                   IoFailure::custom(std::errc::io_error, "pipe was not captured")));
    }
  }
  RunStreams streams(std::move(out), std::move(err), has_input ? child.take_stdin() : UniqueFd(),
                     has_input ? std::move(*request.stdin_bytes) : std::string(), request.capture_limit,
                     request.stop_at_capture_limit);

  CapturedProcessOutput output;
  auto ended = streams.pump(&child, deadline);
  if (!ended) {
    child.signal_group(SIGKILL);
    std::string context = deadline ? fmt::format("waiting for {} process with timeout", request.label)
                                   : fmt::format("waiting for {} process", request.label);
    return fail(ProcessError::io(std::move(context), ended.error()));
  }
  if (*ended == PumpEnd::kOverflow) {
    // Past the limit nothing more is read, whoever else still holds the
    // pipes (a process outside the group would keep them open).
    streams.close_outputs();
    streams.close_input();
  }
  if (*ended != PumpEnd::kAwaited) {
    if (auto killed = kill_process_group(child, false, request.label); !killed) {
      child.signal_group(SIGKILL);
      return fail(killed.error());
    }
    (void)streams.pump(&child, Clock::now() + kTermGrace);
    if (auto killed = kill_process_group(child, true, request.label); !killed) return fail(killed.error());
    output.timed_out = *ended == PumpEnd::kDeadline;
  }
  // Bounded: a supervisor stopped under its command never ends by itself.
  auto status = child.reap(Clock::now() + kEndGrace);
  if (!status) {
    std::string context = output.timed_out ? fmt::format("waiting for timed out {} process", request.label)
                                           : fmt::format("waiting for {} process", request.label);
    return fail(ProcessError::io(std::move(context), status.error()));
  }
  output.wait_status = *status;
  output.sandbox_refused = request.sandbox_self_check && !child.sandbox_started();
  output.supervisor_killed_by = child.supervisor_killed_by();

  streams.close_input();
  Clock::time_point drain_deadline = Clock::now() + kDrainGrace;
  // A killed supervisor no longer ends what left the command's group, so
  // nothing says such a holder lets go before the timeout.
  if (deadline && *deadline > drain_deadline && !output.supervisor_killed_by) drain_deadline = *deadline;
  if (auto drained = streams.pump(nullptr, drain_deadline); !drained) {
    return fail(ProcessError::io(fmt::format("collecting {} output", request.label), drained.error()));
  }
  // A failed write to a child that then failed is a symptom: how it ended
  // is what its caller reports.
  if (streams.write_error()) {
    if (output.wait_status == 0 && !output.timed_out) {
      return fail(ProcessError::io(request.stdin_context, *streams.write_error()));
    }
    output.stdin_unwritten = *streams.write_error();
  } else if (has_input && !streams.input_complete()) {
    output.stdin_unwritten = IoFailure::from_os(EPIPE);
  }
  for (int i = 0; i < 2; ++i) {
    StreamCapture& capture = streams.capture(i);
    if (capture.error) {
      return fail(ProcessError::io(fmt::format("collecting {} {}", request.label, stream_names[i]), *capture.error));
    }
  }
  output.stdout_stream = std::move(streams.capture(0).stream);
  output.stderr_stream = std::move(streams.capture(1).stream);
  if (output.supervisor_killed_by) {
    // The wait status is the supervisor's: its last line says whose it is.
    std::string& err = output.stderr_stream.bytes;
    if (!err.empty() && err.back() != '\n') err += '\n';
    err += killed_supervisor_text(*output.supervisor_killed_by) + "\n";
  }
  output.cleanup_errors = remove_cleanup_paths(request.cleanup_paths);
  output.duration_ms = elapsed_ms(start);
  return output;
}

}  // namespace zelk::process
