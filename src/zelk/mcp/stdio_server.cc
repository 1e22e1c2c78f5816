#include "zelk/mcp/stdio_server.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <list>
#include <map>
#include <mutex>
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

void pump_stdin_chunks(int fd, std::shared_ptr<InputQueue> queue) {
  std::string buffer(kInputChunkBytes, '\0');
  while (true) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      queue->push(InputItem{{}, errno});
      break;
    }
    if (n == 0 || !queue->push(InputItem{buffer.substr(0, static_cast<size_t>(n)), 0})) break;
  }
  queue->close_sender();
}

// What the next message read came to.
struct NextMessage {
  std::optional<McpMessage> message;  // nothing at the end of input or on a failure
  std::optional<std::string> failure;
};

class StdioSession {
 public:
  StdioSession(std::shared_ptr<const McpServerConfig> config, std::shared_ptr<InputQueue> queue, int output_fd,
               const McpStdioLimits& limits)
      : handler_(McpServerHandler::with_random_suffix(std::move(config))), queue_(std::move(queue)),
        output_fd_(output_fd), max_running_calls_(limits.max_running_calls),
        max_waiting_calls_(limits.max_waiting_calls) {}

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
  NextMessage next_message() {
    while (true) {
      auto next = reader_.next();
      if (!next) return NextMessage{std::nullopt, next.error().message()};
      if (*next) return NextMessage{std::move(**next), std::nullopt};
      if (position_ == chunk_.size()) {
        std::optional<InputItem> item = queue_->pop();
        if (!item) return {};
        if (item->error != 0) return NextMessage{std::nullopt, base::os_error_text(item->error)};
        chunk_ = std::move(item->bytes);
        position_ = 0;
      }
      const size_t take = std::min(reader_.room(), chunk_.size() - position_);
      reader_.append(std::string_view(chunk_).substr(position_, take));
      position_ += take;
    }
  }

  // False when the answer could not be written; the first write failure is kept.
  bool send(const JsonValue& message, McpFraming framing) {
    base::pass_stop_gate();
    auto frame = adapters::encode_mcp_message(message, framing);
    std::lock_guard lock(write_mutex_);
    if (write_error_) return false;
    if (!frame) {
      write_error_ = frame.error().message();
      return false;
    }
    if (auto written = base::write_all(output_fd_, *frame); !written) {
      write_error_ = base::os_error_text(written.error());
      return false;
    }
    return true;
  }

  std::optional<std::string> write_failure() {
    std::lock_guard lock(write_mutex_);
    return write_error_;
  }

  std::expected<void, std::string> initialize() {
    bool answered = false;
    while (true) {
      NextMessage next = next_message();
      std::optional<JsonRpcMessage> rpc;
      if (next.message) rpc = read_jsonrpc_message(next.message->value);
      if (!rpc) {
        // A failure of the stream before the exchange is done counts as its end.
        return std::unexpected(initialization_failure(
            answered ? "connection closed: initialized notification" : "connection closed: initialize request"));
      }
      const McpFraming framing = next.message->framing;
      const bool request = rpc->kind == JsonRpcMessage::Kind::kRequest;
      if (!answered && request && rpc->method == "ping") {
        if (!send(jsonrpc_result(rpc->id, base::JsonObject{}), framing)) {
          return std::unexpected(initialization_failure(
              fmt::format("Send message error {}, when sending pre-init ping response", *write_failure())));
        }
        continue;
      }
      if (!answered && request && rpc->method == "initialize") {
        if (!send(jsonrpc_result(rpc->id, handler_->server_info()), framing)) {
          return std::unexpected(initialization_failure(
              fmt::format("Send message error {}, when sending initialize response", *write_failure())));
        }
        answered = true;
        continue;
      }
      if (answered && rpc->kind == JsonRpcMessage::Kind::kNotification && rpc->method == "notifications/initialized") {
        return {};
      }
      const std::string shown = shown_message(next.message->value);
      return std::unexpected(initialization_failure(
          answered ? fmt::format("expect initialized notification, but received: {}", shown)
                   : fmt::format("expect initialized request, but received: {}", shown)));
    }
  }

  // Serves until input ends; the failure that ended it, if any.
  std::optional<std::string> serve_requests() {
    while (true) {
      if (write_failure()) return std::nullopt;
      NextMessage next = next_message();
      if (next.failure) return next.failure;
      if (!next.message) return std::nullopt;
      std::optional<JsonRpcMessage> rpc = read_jsonrpc_message(next.message->value);
      if (!rpc) return not_a_jsonrpc_message_text();
      if (base::stopping()) continue;
      switch (rpc->kind) {
        case JsonRpcMessage::Kind::kResponse:
          break;
        case JsonRpcMessage::Kind::kNotification:
          if (rpc->method == "notifications/cancelled") cancel(rpc->params);
          break;
        case JsonRpcMessage::Kind::kRequest:
          answer(std::move(*rpc), next.message->framing);
          break;
      }
    }
  }

  void answer(JsonRpcMessage rpc, McpFraming framing) {
    // Judged before admission, so a call refused as busy takes no call number.
    if (rpc.method == "tools/call" && waiting_calls_full()) {
      send(jsonrpc_error(std::move(rpc.id), server_busy_error()), framing);
      return;
    }
    McpRequestOutcome outcome = handler_->handle_request(rpc.method, rpc.params);
    if (auto* result = std::get_if<JsonValue>(&outcome)) {
      send(jsonrpc_result(std::move(rpc.id), std::move(*result)), framing);
    } else if (auto* error = std::get_if<JsonRpcError>(&outcome)) {
      send(jsonrpc_error(std::move(rpc.id), *error), framing);
    } else {
      start_call(std::move(rpc.id), std::move(std::get<McpToolInvocation>(outcome)), framing);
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
  };

  // Starts the call on a thread of its own when a slot is free, else puts it
  // in the queue of waiting calls; never waits, so pings, lists and
  // cancellations read after it are handled at once. When no thread can be
  // made, the call waits for a running call's thread to take it, or runs
  // here when none runs.
  void start_call(JsonValue id, McpToolInvocation invocation, McpFraming framing) {
    std::unique_lock lock(calls_mutex_);
    for (auto it = calls_.begin(); it != calls_.end();) {
      if (!it->done) {
        ++it;
        continue;
      }
      it->thread.join();
      it = calls_.erase(it);
    }
    std::string key = shown_message(id);
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    cancellations_[key] = cancelled;
    AdmittedCall call{std::move(id), std::move(invocation), framing, std::move(key), std::move(cancelled)};
    // Calls start in the order they came: none passes one that waits.
    if (running_ >= max_running_calls_ || !waiting_.empty()) {
      waiting_.push_back(std::move(call));
      return;
    }
    ++running_;
    // Shared, not moved into the thread: the call is still whole when no
    // thread can be made.
    auto first = std::make_shared<AdmittedCall>(std::move(call));
    RunningCall& worker = calls_.emplace_back();
    try {
      worker.thread = std::thread([this, &worker, first] { run_calls(&worker, std::move(*first)); });
    } catch (const std::system_error&) {
      calls_.pop_back();
      if (running_ > 1) {
        --running_;
        waiting_.push_back(std::move(*first));
        return;
      }
      // Nothing runs that would take it: it runs here, whole, holding up
      // input meanwhile.
      lock.unlock();
      run_calls(nullptr, std::move(*first));
    }
  }

  // Whether the client can no longer be answered: a write to it failed, or
  // its end of the output is closed.
  bool client_gone() {
    if (write_failure()) return true;
    pollfd output{output_fd_, 0, 0};
    return ::poll(&output, 1, 0) > 0 && (output.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
  }

  // Runs `call`, answers it unless it was cancelled, then the calls that
  // wait, oldest first, until none is left. `worker` is the thread's entry,
  // or null for a call run in place.
  void run_calls(RunningCall* worker, AdmittedCall call) {
    while (true) {
      auto answered = run_tool_call(std::move(call.invocation));
      if (!call.cancelled->load()) {
        send(answered ? jsonrpc_result(call.id, JsonValue(std::move(*answered))) : jsonrpc_error(call.id, answered.error()),
             call.framing);
      }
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

  std::mutex write_mutex_;
  std::optional<std::string> write_error_;

  std::mutex calls_mutex_;
  std::condition_variable calls_changed_;
  const size_t max_running_calls_;
  const size_t max_waiting_calls_;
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
  }
  StdioSession session(std::move(config), std::move(queue), output_fd, limits);
  return session.serve();
}

}  // namespace zelk::mcp
