#include "zelk/mcp/stdio_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/adapters/mcp_framing.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/stop_gate.h"
#include "zelk/mcp/request_handler.h"

namespace zelk::mcp {
namespace {

using adapters::McpFraming;
using adapters::McpMessage;
using base::JsonValue;

constexpr size_t kInputChunkBytes = 8192;
constexpr size_t kInputQueueChunks = 8;

std::string initialization_failure(std::string_view reason) {
  return fmt::format("MCP server initialization failed: {}", reason);
}

std::string task_failure(std::string_view reason) { return fmt::format("MCP server task failed: {}", reason); }

std::string shown_message(const JsonValue& value) { return base::to_compact_json(value).value_or("?"); }

// One read of standard input, or its failure.
struct InputItem {
  std::string bytes;
  int error = 0;
};

// The bounded queue between the reader thread and the serving thread. The
// reader waits while it is full; once the serving side is gone, the reader's
// next send fails and it stops.
class InputQueue {
 public:
  bool push(InputItem item) {
    std::unique_lock lock(mutex_);
    space_.wait(lock, [&] { return items_.size() < kInputQueueChunks || receiver_gone_; });
    if (receiver_gone_) return false;
    items_.push_back(std::move(item));
    ready_.notify_one();
    return true;
  }
  void close_sender() {
    std::lock_guard lock(mutex_);
    sender_gone_ = true;
    ready_.notify_one();
  }
  void close_receiver() {
    std::lock_guard lock(mutex_);
    receiver_gone_ = true;
    items_.clear();
    space_.notify_one();
  }
  // The next item, or nothing once the reader has stopped and all was taken.
  std::optional<InputItem> pop() {
    std::unique_lock lock(mutex_);
    ready_.wait(lock, [&] { return !items_.empty() || sender_gone_; });
    if (items_.empty()) return std::nullopt;
    InputItem item = std::move(items_.front());
    items_.pop_front();
    space_.notify_one();
    return item;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::condition_variable space_;
  std::deque<InputItem> items_;
  bool sender_gone_ = false;
  bool receiver_gone_ = false;
};

// Short of memory, a chunk read waits in the buffer until it can be copied.
void pump_stdin_chunks(int fd, std::shared_ptr<InputQueue> queue) {
  std::array<char, kInputChunkBytes> buffer;
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      try {
        queue->push(InputItem{{}, error});
      } catch (const std::bad_alloc&) {
        // Too short of memory to say why input ended: it ends.
      }
      break;
    }
    if (n == 0) break;
    std::optional<bool> taken;
    while (!taken) {
      try {
        taken = queue->push(InputItem{std::string(buffer.data(), static_cast<size_t>(n)), 0});
      } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kShortagePause);
      }
    }
    if (!*taken) break;
  }
  queue->close_sender();
}

// What the next message read came to.
struct NextMessage {
  std::optional<McpMessage> message;  // nothing at the end of input or on a failure
  std::optional<std::string> failure;
  bool lost = false;  // a message was read but memory ran short decoding it
};

class StdioSession {
 public:
  StdioSession(std::shared_ptr<const McpServerConfig> config, std::shared_ptr<InputQueue> queue, int output_fd,
               const McpStdioLimits& limits)
      : handler_(McpServerHandler::with_random_suffix(std::move(config))), queue_(std::move(queue)),
        output_fd_(output_fd), max_running_calls_(limits.max_running_calls),
        max_waiting_calls_(limits.max_waiting_calls), run_call_(limits.run_call) {}

  ~StdioSession() { queue_->close_receiver(); }

  std::expected<void, std::string> serve() {
    if (auto failed = initialize(); !failed) return failed;
    std::optional<std::string> failure = serve_requests();
    wait_for_calls();
    if (!failure) failure = write_failure();
    if (failure) return std::unexpected(task_failure(*failure));
    return {};
  }

 private:
  // Short of memory, a message being decoded is lost (its bytes have been
  // taken); bytes not yet taken are taken again once memory is back.
  NextMessage next_message() {
    while (true) {
      try {
        auto next = reader_.next();
        if (!next) return NextMessage{std::nullopt, next.error().message()};
        if (*next) return NextMessage{std::move(**next), std::nullopt};
      } catch (const std::bad_alloc&) {
        return NextMessage{std::nullopt, std::nullopt, true};
      }
      if (position_ == chunk_.size()) {
        std::optional<InputItem> item = queue_->pop();
        if (!item) return {};
        if (item->error != 0) return NextMessage{std::nullopt, base::os_error_text(item->error)};
        chunk_ = std::move(item->bytes);
        position_ = 0;
      }
      const size_t take = std::min(reader_.room(), chunk_.size() - position_);
      try {
        reader_.append(std::string_view(chunk_).substr(position_, take));
      } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kShortagePause);
        continue;
      }
      position_ += take;
    }
  }

  // False when the answer could not be written; the first write failure is kept.
  bool send(const JsonValue& message, McpFraming framing) {
    base::pass_stop_gate();
    auto frame = adapters::encode_mcp_message(message, framing);
    std::lock_guard lock(write_mutex_);
    if (write_errno_ || write_error_) return false;
    if (!frame) {
      write_error_ = frame.error().message();
      return false;
    }
    if (auto written = base::write_all(output_fd_, *frame); !written) {
      note_write_failure(written.error());
      return false;
    }
    return true;
  }

  // Writes a frame made already; allocates nothing, so it can still answer
  // when memory has run short.
  void send_frame(std::string_view frame) {
    std::lock_guard lock(write_mutex_);
    if (write_errno_ || write_error_ || frame.empty()) return;
    if (auto written = base::write_all(output_fd_, frame); !written) note_write_failure(written.error());
  }

  // With write_mutex_ held. The text of a failure waits for memory if need be.
  void note_write_failure(std::error_code error) {
    write_errno_ = error;
    try {
      write_error_ = base::os_error_text(error);
    } catch (const std::bad_alloc&) {
    }
  }

  // Answers `id` that the server is out of memory, trying again for a while
  // as memory may come back; false when it could not be written.
  bool answer_shortage(const JsonValue& id, McpFraming framing) {
    for (int attempt = 0; attempt < kShortageAttempts; ++attempt) {
      try {
        return send(jsonrpc_error(id, memory_shortage_error()), framing);
      } catch (const std::bad_alloc&) {
        std::this_thread::sleep_for(kShortagePause);
      }
    }
    return false;
  }

  std::optional<std::string> write_failure() {
    std::lock_guard lock(write_mutex_);
    if (write_errno_ && !write_error_) write_error_ = base::os_error_text(write_errno_);
    return write_error_;
  }

  bool has_write_failed() {
    std::lock_guard lock(write_mutex_);
    return static_cast<bool>(write_errno_) || write_error_.has_value();
  }

  // Once initialize is answered, a message lost for want of memory may have
  // been the initialized notification, the only one the client sends before
  // its requests: it is taken as that, or the client's first request would
  // end the server.
  std::expected<void, std::string> initialize() {
    bool answered = false;
    while (true) {
      NextMessage next = next_message();
      if (next.lost) {
        answer_shortage(JsonValue(), framing_);
        if (answered) return {};
        continue;
      }
      std::optional<JsonRpcMessage> rpc;
      try {
        if (next.message) rpc = read_jsonrpc_message(next.message->value);
      } catch (const std::bad_alloc&) {
        answer_shortage(JsonValue(), next.message->framing);
        if (answered) return {};
        continue;
      }
      if (!rpc) {
        // A failure of the stream before the exchange is done counts as its end.
        return std::unexpected(initialization_failure(
            answered ? "connection closed: initialized notification" : "connection closed: initialize request"));
      }
      const McpFraming framing = next.message->framing;
      framing_ = framing;
      try {
        std::optional<std::expected<void, std::string>> ended = initialization_step(*rpc, *next.message, answered);
        if (ended) return std::move(*ended);
      } catch (const std::bad_alloc&) {
        if (rpc->kind == JsonRpcMessage::Kind::kRequest) answer_shortage(rpc->id, framing);
      }
    }
  }

  // One message of the initialization exchange: how the exchange ends with
  // it, or nothing when it goes on.
  std::optional<std::expected<void, std::string>> initialization_step(const JsonRpcMessage& rpc,
                                                                      const McpMessage& read, bool& answered) {
    const McpFraming framing = read.framing;
    const bool request = rpc.kind == JsonRpcMessage::Kind::kRequest;
    if (!answered && request && rpc.method == "ping") {
      if (!send(jsonrpc_result(rpc.id, base::JsonObject{}), framing)) {
        return std::unexpected(initialization_failure(
            fmt::format("Send message error {}, when sending pre-init ping response", *write_failure())));
      }
      return std::nullopt;
    }
    if (!answered && request && rpc.method == "initialize") {
      if (!send(jsonrpc_result(rpc.id, handler_->server_info()), framing)) {
        return std::unexpected(initialization_failure(
            fmt::format("Send message error {}, when sending initialize response", *write_failure())));
      }
      answered = true;
      return std::nullopt;
    }
    if (answered && rpc.kind == JsonRpcMessage::Kind::kNotification && rpc.method == "notifications/initialized") {
      return std::expected<void, std::string>();
    }
    const std::string shown = shown_message(read.value);
    return std::unexpected(initialization_failure(
        answered ? fmt::format("expect initialized notification, but received: {}", shown)
                 : fmt::format("expect initialized request, but received: {}", shown)));
  }

  // Serves until input ends; the failure that ended it, if any. Nothing is
  // started, not even a ping's answer, for a client that can no longer be
  // answered: the server ends as if the answer's write had failed.
  std::optional<std::string> serve_requests() {
    while (true) {
      if (has_write_failed()) return std::nullopt;
      NextMessage next = next_message();
      if (next.failure) return next.failure;
      if (next.lost) {
        // Which request it was is not known: the answer names none.
        answer_shortage(JsonValue(), framing_);
        continue;
      }
      if (!next.message) return std::nullopt;
      framing_ = next.message->framing;
      std::optional<JsonRpcMessage> rpc;
      try {
        rpc = read_jsonrpc_message(next.message->value);
      } catch (const std::bad_alloc&) {
        answer_shortage(JsonValue(), framing_);
        continue;
      }
      if (!rpc) return not_a_jsonrpc_message_text();
      if (base::stopping()) continue;
      if (rpc->kind == JsonRpcMessage::Kind::kRequest && output_closed()) {
        std::lock_guard lock(write_mutex_);
        if (!write_errno_) note_write_failure(std::error_code(EPIPE, std::system_category()));
        return std::nullopt;
      }
      try {
        switch (rpc->kind) {
          case JsonRpcMessage::Kind::kResponse:
            break;
          case JsonRpcMessage::Kind::kNotification:
            if (rpc->method == "notifications/cancelled") cancel(rpc->params);
            break;
          case JsonRpcMessage::Kind::kRequest:
            answer(*rpc, framing_);
            break;
        }
      } catch (const std::bad_alloc&) {
        // Nothing of the request is left half done: a call that was not
        // admitted whole never starts.
        if (rpc->kind == JsonRpcMessage::Kind::kRequest) answer_shortage(rpc->id, framing_);
      }
    }
  }

  void answer(const JsonRpcMessage& rpc, McpFraming framing) {
    // Judged before admission, so a call refused as busy takes no call number.
    if (rpc.method == "tools/call" && waiting_calls_full()) {
      send(jsonrpc_error(rpc.id, server_busy_error()), framing);
      return;
    }
    McpRequestOutcome outcome = handler_->handle_request(rpc.method, rpc.params);
    if (auto* result = std::get_if<JsonValue>(&outcome)) {
      send(jsonrpc_result(rpc.id, std::move(*result)), framing);
    } else if (auto* error = std::get_if<JsonRpcError>(&outcome)) {
      send(jsonrpc_error(rpc.id, *error), framing);
    } else {
      start_call(rpc.id, std::move(std::get<McpToolInvocation>(outcome)), framing);
    }
  }

  // Only this thread adds waiting calls, so a place seen free stays free.
  bool waiting_calls_full() {
    std::lock_guard lock(calls_mutex_);
    return waiting_.size() >= max_waiting_calls_;
  }

  struct RunningCall {
    std::thread thread;
    bool done = false;
  };

  // An admitted call, from its admission until its answer is sent or dropped.
  struct AdmittedCall {
    JsonValue id;
    McpToolInvocation invocation;
    McpFraming framing;
    std::string key;
    std::shared_ptr<std::atomic<bool>> cancelled;
    // The answer that memory ran short, made at admission, so that it can
    // be written when nothing more can be allocated.
    std::string shortage_frame;
  };

  // Starts the call on a thread of its own when a slot is free, else puts it
  // in the queue of waiting calls; never waits, so pings, lists and
  // cancellations read after it are handled at once. When no thread can be
  // made, the call waits for a running call's thread to take it, or runs
  // here when none runs. Short of memory before the call is in place, it
  // throws std::bad_alloc and leaves nothing of the call behind.
  void start_call(const JsonValue& id, McpToolInvocation invocation, McpFraming framing) {
    // Everything the call needs is made before it is entered anywhere.
    std::string key = shown_message(id);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    // Shared, not moved into the thread: the call is still whole when no
    // thread can be made.
    std::string shortage_frame =
        adapters::encode_mcp_message(jsonrpc_error(id, memory_shortage_error()), framing).value_or("");
    auto call = std::make_shared<AdmittedCall>(
        AdmittedCall{id, std::move(invocation), framing, key, cancelled, std::move(shortage_frame)});
    std::unique_lock lock(calls_mutex_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = calls_.erase(it);
    }
    cancellations_[key] = cancelled;
    try {
      // Calls start in the order they came: none passes one that waits.
      if (running_ >= max_running_calls_ || !waiting_.empty()) {
        waiting_.push_back(std::move(*call));
        return;
      }
      calls_.emplace_back();
    } catch (const std::bad_alloc&) {
      cancellations_.erase(key);
      throw;
    }
    ++running_;
    RunningCall& worker = calls_.back();
    try {
      worker.thread = std::thread([this, &worker, call] { run_calls(&worker, std::move(*call)); });
      return;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    calls_.pop_back();
    if (running_ > 1) {
      try {
        waiting_.push_back(std::move(*call));
        --running_;
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    // Nothing runs that would take it: it runs here, whole, holding up
    // input meanwhile.
    lock.unlock();
    run_calls(nullptr, std::move(*call));
  }

  // Whether the client has closed its end of the output.
  bool output_closed() const {
    pollfd output{output_fd_, 0, 0};
    return ::poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  // Whether the client can no longer be answered: a write to it failed, or
  // its end of the output is closed.
  bool client_gone() { return has_write_failed() || output_closed(); }

  // Runs the call and answers it unless it was cancelled. Memory that runs
  // short on the way is answered so; nothing it throws leaves this thread.
  void serve_call(AdmittedCall& call) {
    try {
      auto answered = run_call_(std::move(call.invocation));
      if (!call.cancelled->load()) {
        send(answered ? jsonrpc_result(call.id, JsonValue(std::move(*answered))) : jsonrpc_error(call.id, answered.error()),
             call.framing);
      }
    } catch (const std::bad_alloc&) {
      if (!call.cancelled->load()) send_frame(call.shortage_frame);
    } catch (const std::exception& failure) {
      if (call.cancelled->load()) return;
      try {
        send(jsonrpc_error(call.id, JsonRpcError{kJsonRpcInternalError,
                                                 fmt::format("MCP tool task failed: {}", failure.what())}),
             call.framing);
      } catch (const std::bad_alloc&) {
        send_frame(call.shortage_frame);
      }
    }
  }

  // Runs `call`, answers it unless it was cancelled, then the calls that
  // wait, oldest first, until none is left. `worker` is the thread's entry,
  // or null for a call run in place.
  void run_calls(RunningCall* worker, AdmittedCall call) {
    while (true) {
      serve_call(call);
      const bool gone = client_gone();
      std::lock_guard lock(calls_mutex_);
      forget_cancellation(call);
      // A stopping process starts nothing more, and no call starts that
      // could not be answered.
      if (base::stopping() || gone) {
        for (const AdmittedCall& dropped : waiting_) forget_cancellation(dropped);
        waiting_.clear();
      }
      if (!waiting_.empty()) {
        call = std::move(waiting_.front());
        waiting_.pop_front();
        continue;
      }
      if (worker != nullptr) worker->done = true;
      --running_;
      calls_changed_.notify_all();
      return;
    }
  }

  // With calls_mutex_ held.
  void forget_cancellation(const AdmittedCall& call) {
    if (auto it = cancellations_.find(call.key); it != cancellations_.end() && it->second == call.cancelled) {
      cancellations_.erase(it);
    }
  }

  // A running call runs to its end, unanswered; a waiting one leaves the
  // queue and never starts.
  void cancel(const JsonValue& params) {
    const JsonValue* id = params.find("requestId");
    if (id == nullptr) return;
    std::lock_guard lock(calls_mutex_);
    auto it = cancellations_.find(shown_message(*id));
    if (it == cancellations_.end()) return;
    it->second->store(true);
    const auto waiting = std::find_if(waiting_.begin(), waiting_.end(),
                                      [&](const AdmittedCall& call) { return call.cancelled == it->second; });
    if (waiting == waiting_.end()) return;
    waiting_.erase(waiting);
    cancellations_.erase(it);
  }

  // Waits until every call has ended: the waiting ones start as running
  // ones end, so none is left waiting either.
  void wait_for_calls() {
    std::list<RunningCall> calls;
    {
      std::unique_lock lock(calls_mutex_);
      calls_changed_.wait(lock, [&] { return running_ == 0; });
      calls.swap(calls_);
    }
    for (RunningCall& call : calls) {
      if (call.thread.joinable()) call.thread.join();
    }
  }

  std::unique_ptr<McpServerHandler> handler_;
  std::shared_ptr<InputQueue> queue_;
  int output_fd_;
  adapters::McpFrameReader reader_{adapters::kMcpServerMessageLimit};
  std::string chunk_;
  size_t position_ = 0;

  McpFraming framing_ = McpFraming::kNewlineDelimited;

  std::mutex write_mutex_;
  std::error_code write_errno_;
  std::optional<std::string> write_error_;

  std::mutex calls_mutex_;
  std::condition_variable calls_changed_;
  const size_t max_running_calls_;
  const size_t max_waiting_calls_;
  const McpCallRunner run_call_;
  std::list<RunningCall> calls_;
  std::deque<AdmittedCall> waiting_;
  size_t running_ = 0;
  std::map<std::string, std::shared_ptr<std::atomic<bool>>> cancellations_;
};

}  // namespace

std::expected<void, std::string> serve_mcp_stdio(std::shared_ptr<const McpServerConfig> config, int input_fd,
                                                 int output_fd, const McpStdioLimits& limits) {
  auto queue = std::make_shared<InputQueue>();
  try {
    // Never joined: a read that never returns must not keep the command alive.
    std::thread(pump_stdin_chunks, input_fd, queue).detach();
  } catch (const std::system_error& failure) {
    return std::unexpected(task_failure(base::os_error_text(failure.code())));
  } catch (const std::bad_alloc&) {
    return std::unexpected(task_failure(base::os_error_text(ENOMEM)));
  }
  try {
    StdioSession session(std::move(config), std::move(queue), output_fd, limits);
    return session.serve();
  } catch (const std::bad_alloc&) {
    // Only the start and the end are left to fail so: requests in between
    // are answered that memory ran short.
    return std::unexpected(task_failure(base::os_error_text(ENOMEM)));
  }
}

}  // namespace zelk::mcp
