#include "zelk/process/capture.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "zelk/base/temp_files.h"

namespace zelk::process {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunk = 8192;
constexpr auto kTermGrace = std::chrono::milliseconds(100);
// Once the child is gone and its group killed, the pipes reach end of file at
// once unless something outside the group holds them; this is how long such a
// holder is waited for when the timeout leaves less (or there is none).
constexpr auto kDrainGrace = std::chrono::milliseconds(250);
// Timeouts beyond this are waited on as if unlimited (the clock would overflow).
constexpr auto kLongestTimeout = std::chrono::hours(24 * 365 * 100);

// A one-shot signal that several threads can poll on.
class StopSignal {
 public:
  StopSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  bool valid() const { return fd_.valid(); }
  int fd() const { return fd_.get(); }
  void raise() const {
    uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(fd_.get(), &one, sizeof one);
  }

 private:
  UniqueFd fd_;
};

// Counts finished threads so the caller can wait for them with a deadline.
class Completion {
 public:
  void finish() {
    std::lock_guard lock(mutex_);
    ++finished_;
    cv_.notify_all();
  }
  bool wait_until(int count, Clock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return cv_.wait_until(lock, deadline, [&] { return finished_ >= count; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  int finished_ = 0;
};

struct StreamCapture {
  CapturedStream stream;
  std::optional<IoFailure> error;
};

// Reads the pipe to end of file, keeping the first `limit` bytes; reading goes
// on past the limit so the child never blocks on a full pipe.
void capture_stream(UniqueFd pipe, std::size_t limit, int stop_fd, StreamCapture& out) {
  char buffer[kReadChunk];
  pollfd fds[2] = {{pipe.get(), POLLIN, 0}, {stop_fd, POLLIN, 0}};
  while (true) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      out.error = IoFailure::from_os(errno);
      return;
    }
    if (fds[1].revents != 0) return;
    ssize_t n = ::read(pipe.get(), buffer, sizeof buffer);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      out.error = IoFailure::from_os(errno);
      return;
    }
    std::size_t room = limit - std::min(limit, out.stream.bytes.size());
    std::size_t take = std::min(room, static_cast<std::size_t>(n));
    out.stream.bytes.append(buffer, take);
    if (take < static_cast<std::size_t>(n)) out.stream.exceeded = true;
  }
}

// Writes all of `bytes` to the pipe and closes it. A reader that went away
// (EPIPE) just ends the input; SIGPIPE is blocked on this thread so the write
// reports it instead of the signal ending the process.
void write_stdin(UniqueFd pipe, const std::string& bytes, int stop_fd, std::optional<IoFailure>& error) {
  sigset_t pipe_signal;
  sigemptyset(&pipe_signal);
  sigaddset(&pipe_signal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_signal, nullptr);
  int flags = ::fcntl(pipe.get(), F_GETFL);
  ::fcntl(pipe.get(), F_SETFL, flags | O_NONBLOCK);
  std::size_t written = 0;
  pollfd fds[2] = {{pipe.get(), POLLOUT, 0}, {stop_fd, POLLIN, 0}};
  while (written < bytes.size()) {
    int rc = ::poll(fds, 2, -1);
    if (rc < 0) {
      if (errno == EINTR) continue;
      error = IoFailure::from_os(errno);
      break;
    }
    if (fds[1].revents != 0) break;
    ssize_t n = ::write(pipe.get(), bytes.data() + written, bytes.size() - written);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      if (errno != EPIPE) error = IoFailure::from_os(errno);
      break;
    }
    written += static_cast<std::size_t>(n);
  }
  pipe.reset();
  timespec zero{};
  while (::sigtimedwait(&pipe_signal, nullptr, &zero) == SIGPIPE) {
  }
}

uint64_t elapsed_ms(Clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
  return ms < 0 ? 0 : static_cast<uint64_t>(ms);
}

std::string spawn_context(const ProcessSpawnRequest& request) {
  if (request.cwd) return fmt::format("spawning {} process `{}` in {}", request.label, request.program, *request.cwd);
  return fmt::format("spawning {} process `{}`", request.label, request.program);
}

// Owns the threads of one run so every exit path stops and joins them.
class RunThreads {
 public:
  RunThreads() = default;
  RunThreads(const RunThreads&) = delete;
  RunThreads& operator=(const RunThreads&) = delete;
  ~RunThreads() { stop_all(); }

  bool ready() const { return stop_capture_.valid() && stop_input_.valid(); }

  // Starts the reader of one stream; false when the thread cannot start.
  bool start_reader(int index, UniqueFd pipe, std::size_t limit) {
    try {
      readers_[index] = std::thread([this, index, limit, fd = std::move(pipe)]() mutable {
        capture_stream(std::move(fd), limit, stop_capture_.fd(), captures_[index]);
        completion_.finish();
      });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  bool start_writer(UniqueFd pipe, std::string bytes) {
    try {
      input_ = std::move(bytes);
      writer_ = std::thread([this, fd = std::move(pipe)]() mutable {
        write_stdin(std::move(fd), input_, stop_input_.fd(), write_error_);
      });
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }

  // Ends the input (the child is gone) and returns the writer's failure.
  std::optional<IoFailure> finish_input() {
    stop_input_.raise();
    if (writer_.joinable()) writer_.join();
    return write_error_;
  }

  // Lets the readers drain until `deadline`, then stops and joins them.
  void finish_capture(Clock::time_point deadline) {
    int started = static_cast<int>(readers_[0].joinable()) + static_cast<int>(readers_[1].joinable());
    completion_.wait_until(started, deadline);
    stop_all();
  }

  StreamCapture& capture(int index) { return captures_[index]; }

 private:
  void stop_all() {
    stop_input_.raise();
    stop_capture_.raise();
    if (writer_.joinable()) writer_.join();
    for (std::thread& t : readers_) {
      if (t.joinable()) t.join();
    }
  }

  StopSignal stop_capture_;
  StopSignal stop_input_;
  Completion completion_;
  std::thread readers_[2];
  StreamCapture captures_[2];
  std::thread writer_;
  std::string input_;
  std::optional<IoFailure> write_error_;
};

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

std::vector<std::string> wrap_with_resource_limits(const ResourceLimits& limits, const std::string& program,
                                                   const std::vector<std::string>& args) {
  std::vector<std::string> command = {
      "/bin/sh",
      "-c",
      R"(ulimit -n "$1" && ulimit -f "$2" && ulimit -t "$3" && shift 3 && exec "$@")",
      "zelk-resource-limits",
      std::to_string(limits.open_files),
      std::to_string(limits.file_size_blocks),
      std::to_string(limits.cpu_seconds),
      program,
  };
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

std::vector<std::string> remove_cleanup_paths(const std::vector<std::filesystem::path>& paths) {
  std::vector<std::string> errors;
  for (const auto& path : paths) {
    auto removed = base::remove_path_tree(path);
    if (!removed) errors.push_back(fmt::format("{}: {}", path.string(), IoFailure::from_os(removed.error()).text));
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
    if (::stat(path.c_str(), &st) != 0) {
      return fail(ProcessError::io(
          spawn_context(request), IoFailure::custom(std::errc::no_such_file_or_directory, "command path not found")));
    }
  }

  std::vector<std::string> command = wrap_with_resource_limits(current_resource_limits(), request.program, request.args);
  ChildSpec spec;
  spec.program = command.front();
  spec.args.assign(command.begin() + 1, command.end());
  spec.env = std::move(request.env);
  spec.cwd = request.cwd;
  spec.stdin_mode = request.stdin_bytes ? Stdio::kPipe : Stdio::kNull;
  spec.stdout_mode = Stdio::kPipe;
  spec.stderr_mode = Stdio::kPipe;

  std::optional<Deadline> deadline;
  if (request.timeout && *request.timeout < kLongestTimeout) {
    deadline = start + std::max(*request.timeout, std::chrono::nanoseconds::zero());
  }

  RunThreads threads;
  if (!threads.ready()) return fail(ProcessError::io(spawn_context(request), IoFailure::from_os(errno)));
  auto spawned = ChildProcess::spawn(spec);
  if (!spawned) return fail(ProcessError::io(spawn_context(request), spawned.error()));
  ChildProcess& child = *spawned;

  // From here on the child exists: an error path kills its group, reaps it
  // (ChildProcess does both when it goes away), stops the threads and removes
  // the run's paths.
  const char* stream_names[2] = {"stdout", "stderr"};
  UniqueFd pipes[2] = {child.take_stdout(), child.take_stderr()};
  for (int i = 0; i < 2; ++i) {
    if (!pipes[i].valid() || !threads.start_reader(i, std::move(pipes[i]), request.capture_limit)) {
      child.signal_group(SIGKILL);
      return fail(ProcessError::io(fmt::format("opening {} {} pipe", request.label, stream_names[i]),
                                   IoFailure::custom(std::errc::io_error, "pipe was not captured")));
    }
  }
  if (request.stdin_bytes && !threads.start_writer(child.take_stdin(), std::move(*request.stdin_bytes))) {
    child.signal_group(SIGKILL);
    return fail(ProcessError::io(request.stdin_context,
                                 IoFailure::custom(std::errc::io_error, "input writer thread could not start")));
  }

  CapturedProcessOutput output;
  auto exited = child.wait_exit(deadline);
  if (!exited) {
    child.signal_group(SIGKILL);
    std::string context = deadline ? fmt::format("waiting for {} process with timeout", request.label)
                                   : fmt::format("waiting for {} process", request.label);
    return fail(ProcessError::io(std::move(context), exited.error()));
  }
  if (*exited) {
    // The leader is a zombie until reaped, so its group id cannot be reused
    // yet: whatever it left running in the group is ended now.
    child.signal_group(SIGKILL);
  } else {
    if (auto killed = kill_process_group(child, false, request.label); !killed) {
      child.signal_group(SIGKILL);
      return fail(killed.error());
    }
    (void)child.wait_exit(Clock::now() + kTermGrace);
    if (auto killed = kill_process_group(child, true, request.label); !killed) return fail(killed.error());
    output.timed_out = true;
  }
  auto status = child.reap();
  if (!status) {
    std::string context = output.timed_out ? fmt::format("waiting for timed out {} process", request.label)
                                           : fmt::format("waiting for {} process", request.label);
    return fail(ProcessError::io(std::move(context), status.error()));
  }
  output.wait_status = *status;

  std::optional<IoFailure> write_error = threads.finish_input();
  Clock::time_point drain_deadline = Clock::now() + kDrainGrace;
  if (deadline && *deadline > drain_deadline) drain_deadline = *deadline;
  threads.finish_capture(drain_deadline);
  if (write_error) return fail(ProcessError::io(request.stdin_context, *write_error));
  for (int i = 0; i < 2; ++i) {
    StreamCapture& capture = threads.capture(i);
    if (capture.error) {
      return fail(ProcessError::io(fmt::format("collecting {} {}", request.label, stream_names[i]), *capture.error));
    }
  }
  output.stdout_stream = std::move(threads.capture(0).stream);
  output.stderr_stream = std::move(threads.capture(1).stream);
  output.cleanup_errors = remove_cleanup_paths(request.cleanup_paths);
  output.duration_ms = elapsed_ms(start);
  return output;
}

}  // namespace zelk::process
