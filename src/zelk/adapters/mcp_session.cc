#include "zelk/adapters/mcp_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <utility>
#include <vector>

#include "zelk/base/json_writer.h"
#include "zelk/process/thread_signal_guard.h"
#include "zelk/receipt/signing_settings.h"

namespace zelk::adapters {
namespace {

using Clock = std::chrono::steady_clock;
using Answer = std::expected<base::JsonValue, McpRequestFailure>;

constexpr std::size_t kReadChunk = 8192;
constexpr auto kCloseGrace = std::chrono::milliseconds(100);
constexpr auto kTerminateGrace = std::chrono::milliseconds(100);
// Kernels without pidfds: how often a child's exit is looked for.
constexpr auto kExitPollInterval = std::chrono::milliseconds(1);
constexpr int32_t kMethodNotFound = -32601;
// Answers to the server's own requests wait here while it does not read its
// input; a server that keeps asking without reading is cut off at this much.
constexpr std::size_t kPendingAnswersLimit = kMcpClientMessageLimit;

void set_nonblocking(const process::UniqueFd& fd) {
  if (fd.valid()) ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
}

timespec to_timespec(Clock::duration wait) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::max(wait, Clock::duration::zero())).count();
  return timespec{static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

Answer failed(McpRequestFailure::Kind kind, int32_t code = 0) { return std::unexpected(McpRequestFailure{kind, code}); }

// A JSON-RPC error code as the answer gave it, when it is an integer of 32 bits.
std::optional<int32_t> error_code(const base::JsonValue& error) {
  const base::JsonValue* code = error.find("code");
  if (code == nullptr || !code->is_number()) return std::nullopt;
  const base::JsonNumber& n = code->as_number();
  if (n.is_signed() && n.as_signed() >= INT32_MIN && n.as_signed() <= INT32_MAX) {
    return static_cast<int32_t>(n.as_signed());
  }
  if (n.is_unsigned() && n.as_unsigned() <= INT32_MAX) return static_cast<int32_t>(n.as_unsigned());
  return std::nullopt;
}

}  // namespace

std::expected<std::unique_ptr<McpSession>, process::IoFailure> McpSession::start(process::ChildSpec spec) {
  base::Environment env(std::move(spec.env));
  receipt::strip_receipt_signing_env(env);
  spec.env = env.vars();
  spec.stdin_mode = process::Stdio::kPipe;
  spec.stdout_mode = process::Stdio::kPipe;
  spec.stderr_mode = process::Stdio::kPipe;
  auto child = process::ChildProcess::spawn(spec);
  if (!child) return std::unexpected(child.error());
  return std::unique_ptr<McpSession>(new McpSession(std::move(*child)));
}

bool McpSession::wait_for_sandbox_start(McpDeadline deadline) {
  return child_.wait_for_sandbox_start(deadline);
}

McpSession::McpSession(process::ChildProcess child)
    : child_(std::move(child)),
      stdin_(child_.take_stdin()),
      stdout_(child_.take_stdout()),
      stderr_(child_.take_stderr()) {
  set_nonblocking(stdin_);
  set_nonblocking(stdout_);
  set_nonblocking(stderr_);
}

McpSession::~McpSession() { end(); }

void McpSession::end() {
  McpSession* self = this;
  end_mcp_sessions(std::span<McpSession* const>(&self, 1));
}

std::string_view McpSession::stderr_tail() const {
  std::string_view tail = stderr_tail_;
  return tail.size() > kMcpStderrTailLimit ? tail.substr(tail.size() - kMcpStderrTailLimit) : tail;
}

std::optional<std::string> McpSession::take_transport_error() { return std::exchange(transport_error_, std::nullopt); }

void McpSession::queue(std::string_view json) {
  if (stdin_.valid()) pending_output_ += frame_mcp_json(json, McpFraming::kNewlineDelimited);
}

void McpSession::notify(std::string_view method) {
  base::JsonWriter message;
  message.begin_object().member("jsonrpc", "2.0").member("method", method).end_object();
  queue(message.text());
}

void McpSession::end_stream(std::optional<std::string> transport_error) {
  stream_ended_ = true;
  if (transport_error) transport_error_ = std::move(transport_error);
}

// False when the server no longer takes input: the request cannot be sent.
bool McpSession::write_pending() {
  std::size_t written = 0;
  while (written < pending_output_.size()) {
    ssize_t n = ::write(stdin_.get(), pending_output_.data() + written, pending_output_.size() - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN) break;
      stdin_.reset();
      pending_output_.clear();
      return false;
    }
    written += static_cast<std::size_t>(n);
  }
  pending_output_.erase(0, written);
  return true;
}

McpSession::ReadOutcome McpSession::read_stdout() {
  char buffer[kReadChunk];
  const std::size_t want = std::min(sizeof buffer, reader_.room());
  // The reader has room whenever it waits for more; none means a whole
  // message is still to be taken, and a read of 0 bytes would look like the end.
  if (want == 0) return ReadOutcome::kAgain;
  while (true) {
    ssize_t n = ::read(stdout_.get(), buffer, want);
    if (n > 0) {
      reader_.append(std::string_view(buffer, static_cast<std::size_t>(n)));
      return ReadOutcome::kData;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) return ReadOutcome::kAgain;
    end_stream(n < 0 ? std::optional(process::IoFailure::from_os(errno).text) : std::nullopt);
    stdout_.reset();
    return ReadOutcome::kEnd;
  }
}

void McpSession::discard_stdout() {
  char buffer[kReadChunk];
  ssize_t n = ::read(stdout_.get(), buffer, sizeof buffer);
  if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) stdout_.reset();
}

bool McpSession::read_stderr() {
  char buffer[kReadChunk];
  ssize_t n = ::read(stderr_.get(), buffer, sizeof buffer);
  if (n > 0) {
    stderr_tail_.append(buffer, static_cast<std::size_t>(n));
    // Trimmed in steps, so the bytes kept are not moved on every read.
    if (stderr_tail_.size() > 2 * kMcpStderrTailLimit) stderr_tail_.erase(0, stderr_tail_.size() - kMcpStderrTailLimit);
    return true;
  }
  if (n == 0 || (errno != EINTR && errno != EAGAIN)) stderr_.reset();
  return false;
}

void McpSession::answer_server_request(const base::JsonValue& id, std::string_view method) {
  base::JsonWriter answer;
  answer.begin_object().member("jsonrpc", "2.0").key("id").value(id);
  if (method == "ping") {
    answer.key("result").begin_object().end_object();
  } else {
    answer.key("error").begin_object().key("code").integer(kMethodNotFound).member("message", "Method not found");
    answer.end_object();
  }
  answer.end_object();
  if (auto text = answer.finish()) queue(*text);
}

// Handles the messages already read; the answer to request `id` when it is
// among them. A framing failure ends the stream with its text.
std::optional<Answer> McpSession::take_answer(int64_t id) {
  while (true) {
    auto next = reader_.next();
    if (!next) {
      end_stream(next.error().message());
      return std::nullopt;
    }
    if (!next->has_value()) return std::nullopt;
    const base::JsonValue& message = (*next)->value;
    if (!message.is_object()) continue;
    const base::JsonValue* method = message.find("method");
    const base::JsonValue* message_id = message.find("id");
    if (method != nullptr) {
      if (method->is_string() && message_id != nullptr && !message_id->is_null()) {
        if (pending_output_.size() > pending_allowance_) {
          end_stream(std::nullopt);
          return std::nullopt;
        }
        answer_server_request(*message_id, method->as_string());
      }
      continue;
    }
    if (message_id == nullptr || !(*message_id == base::JsonValue(id))) continue;
    if (const base::JsonValue* error = message.find("error")) {
      if (auto code = error_code(*error)) return failed(McpRequestFailure::Kind::kErrorAnswer, *code);
      return failed(McpRequestFailure::Kind::kFailed);
    }
    if (const base::JsonValue* result = message.find("result")) return Answer(*result);
    return failed(McpRequestFailure::Kind::kFailed);
  }
}

Answer McpSession::request(std::string_view method, std::string_view params_json, McpDeadline deadline) {
  if (stream_ended_ || ended_) return failed(McpRequestFailure::Kind::kFailed);
  const int64_t id = next_id_++;
  base::JsonWriter message;
  message.begin_object().member("jsonrpc", "2.0").key("id").integer(id).member("method", method);
  message.key("params").raw(params_json).end_object();
  queue(message.text());
  pending_allowance_ = pending_output_.size() + kPendingAnswersLimit;

  process::ThreadSignalGuard pipe_signals(SIGPIPE);
  while (true) {
    if (auto answer = take_answer(id)) return std::move(*answer);
    if (stream_ended_) return failed(McpRequestFailure::Kind::kFailed);
    const Clock::time_point now = Clock::now();
    if (now >= deadline) return failed(McpRequestFailure::Kind::kTimedOut);

    pollfd fds[4];
    nfds_t count = 0;
    auto watch = [&](const process::UniqueFd& fd, short events) -> int {
      if (!fd.valid()) return -1;
      fds[count] = {fd.get(), events, 0};
      return static_cast<int>(count++);
    };
    const int out_slot = watch(stdout_, POLLIN);
    const int err_slot = watch(stderr_, POLLIN);
    const int in_slot = pending_output_.empty() ? -1 : watch(stdin_, POLLOUT);
    int exit_slot = -1;
    Clock::duration wait = deadline - now;
    if (!exited_ && child_.exit_fd() >= 0) {
      fds[count] = {child_.exit_fd(), POLLIN, 0};
      exit_slot = static_cast<int>(count++);
    } else if (!exited_) {
      wait = std::min<Clock::duration>(wait, kExitPollInterval);
    }
    timespec timeout = to_timespec(wait);
    if (::ppoll(fds, count, &timeout, nullptr) < 0) {
      if (errno == EINTR) continue;
      end_stream(process::IoFailure::from_os(errno).text);
      continue;
    }
    if (err_slot >= 0 && fds[err_slot].revents != 0) read_stderr();
    if (in_slot >= 0 && fds[in_slot].revents != 0 && !write_pending()) {
      end_stream(std::nullopt);
      continue;
    }
    if (out_slot >= 0 && fds[out_slot].revents != 0) read_stdout();
    bool exited = exit_slot >= 0 ? fds[exit_slot].revents != 0 : false;
    if (!exited_ && exit_slot < 0) exited = child_.has_exited().value_or(true);
    if (exited && !stream_ended_) {
      // Whatever the server wrote before it exited is in the pipe already;
      // once that is read, nothing more is coming, even when something it
      // left behind still holds the pipe open.
      exited_ = true;
      while (true) {
        if (auto answer = take_answer(id)) return std::move(*answer);
        if (stream_ended_ || read_stdout() != ReadOutcome::kData) break;
      }
      end_stream(std::nullopt);
    }
  }
}

void end_mcp_sessions(std::span<McpSession* const> sessions) {
  std::vector<McpSession*> live;
  for (McpSession* session : sessions) {
    if (session != nullptr && !session->ended_) live.push_back(session);
  }
  if (live.empty()) return;

  // Serves the servers' output and watches for their exits until every one
  // has exited or `until` passes.
  auto wait_for_exits = [&live](Clock::time_point until) {
    std::vector<pollfd> fds;
    std::vector<std::pair<McpSession*, int>> slots;  // which session, 0 exit 1 stdout 2 stderr
    while (true) {
      fds.clear();
      slots.clear();
      bool polling_exits = false;
      bool all_exited = true;
      for (McpSession* s : live) {
        if (!s->exited_ && s->child_.exit_fd() < 0) s->exited_ = s->child_.has_exited().value_or(true);
        if (!s->exited_) {
          all_exited = false;
          if (s->child_.exit_fd() >= 0) {
            fds.push_back({s->child_.exit_fd(), POLLIN, 0});
            slots.emplace_back(s, 0);
          } else {
            polling_exits = true;
          }
        }
        if (s->stdout_.valid()) {
          fds.push_back({s->stdout_.get(), POLLIN, 0});
          slots.emplace_back(s, 1);
        }
        if (s->stderr_.valid()) {
          fds.push_back({s->stderr_.get(), POLLIN, 0});
          slots.emplace_back(s, 2);
        }
      }
      const Clock::time_point now = Clock::now();
      if (all_exited || now >= until) return;
      Clock::duration wait = until - now;
      if (polling_exits) wait = std::min<Clock::duration>(wait, kExitPollInterval);
      timespec timeout = to_timespec(wait);
      if (::ppoll(fds.data(), fds.size(), &timeout, nullptr) < 0) {
        if (errno == EINTR) continue;
        return;
      }
      for (std::size_t i = 0; i < fds.size(); ++i) {
        if (fds[i].revents == 0) continue;
        auto [s, which] = slots[i];
        if (which == 0) {
          s->exited_ = true;
        } else if (which == 1) {
          s->discard_stdout();
        } else {
          s->read_stderr();
        }
      }
    }
  };

  for (McpSession* s : live) {
    s->stdin_.reset();
    s->pending_output_.clear();
  }
  wait_for_exits(Clock::now() + kCloseGrace);
  // The leaders are not reaped yet, so their group ids still name their
  // groups, also for a leader that has exited and left children behind.
  for (McpSession* s : live) s->child_.signal_group(SIGTERM);
  wait_for_exits(Clock::now() + kTerminateGrace);
  for (McpSession* s : live) {
    if (!s->child_.signal_group(SIGKILL)) (void)s->child_.signal_child(SIGKILL);
  }
  // One grace for them all; a server (or its supervisor) that is stopped or
  // stuck is then killed outright.
  const Clock::time_point killed_at = Clock::now() + process::kEndGrace;
  for (McpSession* s : live) {
    (void)s->child_.reap(killed_at);
    s->exited_ = true;
    // What it wrote just before it ended may still be in the pipe; a
    // process it left behind that keeps writing gets no more than the
    // tail's worth read.
    std::size_t drained = 0;
    while (s->stderr_.valid() && drained < kMcpStderrTailLimit && s->read_stderr()) drained += kReadChunk;
    s->stdout_.reset();
    s->stderr_.reset();
    s->stream_ended_ = true;
    s->ended_ = true;
  }
}

}  // namespace zelk::adapters
