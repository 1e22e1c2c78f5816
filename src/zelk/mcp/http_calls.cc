#include "zelk/mcp/http_calls.h"

#include <new>
#include <system_error>
#include <thread>

#include "zelk/base/json_writer.h"
#include "zelk/base/stop_gate.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;

// How often a call waiting for a slot looks whether its client is still there.
constexpr auto kQueuedCallCheck = 1s;

// Runs `leave` when the scope ends, however it ends.
template <class F>
class OnLeave {
 public:
  explicit OnLeave(F leave) : leave_(std::move(leave)) {}
  OnLeave(const OnLeave&) = delete;
  OnLeave& operator=(const OnLeave&) = delete;
  ~OnLeave() { leave_(); }

 private:
  F leave_;
};

}  // namespace

std::optional<CallPlace> McpHttpCalls::take_place(bool may_wait) {
  std::lock_guard lock(mutex_);
  if (running_ < max_running_) {
    ++running_;
    return CallPlace::kSlot;
  }
  if (!may_wait || waiting_ >= max_waiting_) return std::nullopt;
  ++waiting_;
  return CallPlace::kInLine;
}

void McpHttpCalls::give_back(CallPlace place) {
  if (place == CallPlace::kSlot) return release_slot();
  std::lock_guard lock(mutex_);
  --waiting_;
}

std::optional<std::expected<base::JsonObject, JsonRpcError>> McpHttpCalls::run(EventStream& stream,
                                                                               TimedSocket& socket, Session& session,
                                                                               const base::JsonValue& id,
                                                                               McpToolInvocation invocation,
                                                                               std::optional<CallPlace>& place) {
  const std::string key = base::to_compact_json(id).value_or("?");
  auto call = std::make_shared<CallState>();
  {
    std::lock_guard lock(session.mutex);
    session.calls[key] = call;
  }
  const OnLeave forget([&] {
    std::lock_guard lock(session.mutex);
    if (auto it = session.calls.find(key); it != session.calls.end() && it->second == call) session.calls.erase(it);
  });
  if (*place == CallPlace::kInLine) {
    // The wait gives up the place in line however it ends.
    place.reset();
    if (!wait_for_slot(stream, socket, *call, session)) return std::nullopt;
    place = CallPlace::kSlot;
  }
  return run_in_slot(stream, std::move(invocation), call, place);
}

std::optional<std::expected<base::JsonObject, JsonRpcError>> McpHttpCalls::run_in_slot(
    EventStream& stream, McpToolInvocation invocation, const std::shared_ptr<CallState>& call,
    std::optional<CallPlace>& place) {
  // Shared, not moved into the thread: when no thread can be started the
  // call runs here, whole. The run may outlive its connection (a cancelled
  // call's), so it keeps the calls' table too.
  auto invoked = std::make_shared<McpToolInvocation>(std::move(invocation));
  auto body = [self = shared_from_this(), call, invoked] {
    // Nothing it throws leaves the thread: memory that runs short leaves
    // the call without an answer, which its connection then gives.
    std::optional<std::expected<base::JsonObject, JsonRpcError>> answer;
    try {
      answer = self->run_call_(std::move(*invoked));
    } catch (const std::exception&) {
    }
    {
      std::lock_guard lock(call->mutex);
      call->answer = std::move(answer);
      call->ended = true;
    }
    call->changed.notify_all();
    self->release_slot();
  };
  place.reset();
  try {
    std::thread(body).detach();
  } catch (const std::system_error&) {
    body();
  } catch (const std::bad_alloc&) {
    body();
  }
  std::unique_lock lock(call->mutex);
  const auto ended = [&] { return call->ended || call->cancelled.load(); };
  while (!call->changed.wait_for(lock, kKeepAliveInterval, ended)) {
    lock.unlock();
    const bool alive = stream.send(kKeepAliveComment);
    lock.lock();
    if (!alive) break;
  }
  if (!call->ended || call->cancelled.load()) return std::nullopt;
  if (!call->answer) throw std::bad_alloc();
  return std::move(call->answer);
}

bool McpHttpCalls::wait_for_slot(EventStream& stream, TimedSocket& socket, const CallState& call,
                                 const Session& session) {
  std::unique_lock lock(mutex_);
  const auto given_up = [&] { return base::stopping() || call.cancelled.load() || session.closed.load(); };
  bool started = false;
  // Whether the client was seen there since a slot was last seen free.
  bool looked = false;
  while (!given_up()) {
    const bool free = running_ < max_running_;
    if (free && looked) {
      ++running_;
      started = true;
      break;
    }
    if (!free && changed_.wait_for(lock, kQueuedCallCheck, [&] { return running_ < max_running_ || given_up(); })) {
      looked = false;
      continue;
    }
    // Every second of waiting, and once more before the call starts: a
    // client that has left gets no run.
    lock.unlock();
    const bool gone = stream_client_gone(stream, socket);
    lock.lock();
    if (gone) break;
    looked = free;
  }
  --waiting_;
  return started;
}

void McpHttpCalls::release_slot() {
  std::lock_guard lock(mutex_);
  --running_;
  changed_.notify_all();
}

void McpHttpCalls::cancel(Session& session, const base::JsonValue& params) {
  const base::JsonValue* id = params.find("requestId");
  if (id == nullptr) return;
  std::shared_ptr<CallState> call;
  {
    std::lock_guard lock(session.mutex);
    auto it = session.calls.find(base::to_compact_json(*id).value_or("?"));
    if (it == session.calls.end()) return;
    call = it->second;
  }
  {
    std::lock_guard lock(call->mutex);
    call->cancelled = true;
  }
  call->changed.notify_all();
  wake_waiting();
}

void McpHttpCalls::wake_waiting() {
  std::lock_guard lock(mutex_);
  changed_.notify_all();
}

}  // namespace zelk::mcp
