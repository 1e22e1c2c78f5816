#include "zelk/mcp/http_connections.h"

#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <utility>

#include "zelk/base/stop_gate.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;

// How long a new connection waits for a place: for one to end, or for the one
// it puts out to end.
constexpr auto kEvictionWait = 5s;
// How long a connection may wait for a request before a new one may put it out.
constexpr auto kEvictionGrace = 1s;
// How often a new connection looks again at one whose request has come but
// has not been read yet.
constexpr auto kUnreadRecheck = 50ms;

}  // namespace

std::optional<uint64_t> McpHttpConnections::admit(int fd) {
  std::unique_lock lock(mutex_);
  if (connections_.size() >= max_connections_) {
    const auto deadline = std::chrono::steady_clock::now() + kEvictionWait;
    auto longest = connections_.end();
    while (true) {
      if (connections_.size() < max_connections_) return admitted(fd);
      longest = connections_.end();
      // A thread reading what has come says nothing: its connection is
      // looked at again shortly.
      bool unread = false;
      for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        if (!it->second.waiting) continue;
        if (request_has_come(it->second)) {
          unread = true;
        } else if (longest == connections_.end() || put_out_before(it->second, longest->second)) {
          longest = it;
        }
      }
      const auto now = std::chrono::steady_clock::now();
      if (longest != connections_.end() && longest->second.since <= now - kEvictionGrace) break;
      if (now >= deadline) return std::nullopt;
      auto until = deadline;
      if (longest != connections_.end()) until = std::min(until, longest->second.since + kEvictionGrace);
      if (unread) until = std::min(until, now + kUnreadRecheck);
      connections_changed_.wait_until(lock, until);
    }
    // Its reads and writes fail from now on, so its thread ends at once.
    longest->second.waiting = false;
    longest->second.put_out = true;
    ::shutdown(longest->second.fd, SHUT_RDWR);
    if (!connections_changed_.wait_for(lock, kEvictionWait, [&] { return connections_.size() < max_connections_; })) {
      return std::nullopt;
    }
  }
  return admitted(fd);
}

void McpHttpConnections::forget(uint64_t id) {
  std::lock_guard lock(mutex_);
  connections_.erase(id);
  connections_changed_.notify_all();
}

void McpHttpConnections::count_closed_descriptor() {
  std::lock_guard lock(mutex_);
  ++descriptors_closed_;
  descriptors_changed_.notify_all();
}

uint64_t McpHttpConnections::descriptors_closed() {
  std::lock_guard lock(mutex_);
  return descriptors_closed_;
}

void McpHttpConnections::await_closed_descriptor(uint64_t seen, std::chrono::milliseconds longest) {
  std::unique_lock lock(mutex_);
  descriptors_changed_.wait_for(lock, longest, [&] { return descriptors_closed_ != seen || base::stopping(); });
}

uint64_t McpHttpConnections::admitted(int fd) {
  const uint64_t id = next_connection_++;
  connections_[id] = ConnectionState{fd, true, false, std::chrono::steady_clock::now()};
  return id;
}

// Whether the client has sent on the connection what its thread has not
// read yet: a request has come, and only the thread is late (a loaded
// machine may not run it for seconds), so the connection is not idle and
// putting it out would lose the request. One that has had its last answer
// is let go whatever still comes on it.
bool McpHttpConnections::request_has_come(const ConnectionState& state) {
  if (state.since == std::chrono::steady_clock::time_point::min()) return false;
  int unread = 0;
  return ::ioctl(state.fd, FIONREAD, &unread) == 0 && unread > 0;
}

// Which waiting connection a new one puts out first: one that has had its
// last answer, then one that never showed the token, then one kept open
// after an answer with the token (whose client may reuse it any time),
// and only then one that carries a session's event stream (whose client
// sees it end and opens another), each kind the one that has waited
// longest.
bool McpHttpConnections::put_out_before(const ConnectionState& a, const ConnectionState& b) {
  const auto rank = [](const ConnectionState& c) {
    if (c.since == std::chrono::steady_clock::time_point::min()) return 0;
    if (!c.served) return 1;
    return c.streaming ? 3 : 2;
  };
  return std::pair(rank(a), a.since) < std::pair(rank(b), b.since);
}

std::optional<std::chrono::steady_clock::time_point> McpHttpConnections::await_request(uint64_t id, bool first) {
  std::lock_guard lock(mutex_);
  ConnectionState& state = connections_.at(id);
  if (state.put_out) return std::nullopt;
  state.waiting = true;
  state.streaming = false;
  if (!first) state.since = std::chrono::steady_clock::now();
  connections_changed_.notify_all();
  return state.since;
}

bool McpHttpConnections::crowded() {
  std::lock_guard lock(mutex_);
  return connections_.size() >= crowded_at_;
}

bool McpHttpConnections::begin_authorised_request(uint64_t id) {
  std::lock_guard lock(mutex_);
  ConnectionState& state = connections_.at(id);
  if (state.put_out) return false;
  state.waiting = false;
  state.served = true;
  return true;
}

bool McpHttpConnections::begin_stream(uint64_t id) {
  return wait_again(id, std::chrono::steady_clock::now(), true);
}

bool McpHttpConnections::begin_closing(uint64_t id) {
  return wait_again(id, std::chrono::steady_clock::time_point::min(), std::nullopt);
}

bool McpHttpConnections::wait_again(uint64_t id, std::chrono::steady_clock::time_point since,
                                    std::optional<bool> streaming) {
  std::lock_guard lock(mutex_);
  ConnectionState& state = connections_.at(id);
  if (state.put_out) return false;
  state.waiting = true;
  if (streaming) state.streaming = *streaming;
  state.since = since;
  connections_changed_.notify_all();
  return true;
}

}  // namespace zelk::mcp
