// The MCP sessions of the HTTP server: each session's handler and the calls
// whose streams are still open, and the table that finds them by id and
// puts out the least recently used when it is full.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "zelk/mcp/request_handler.h"

namespace zelk::mcp {

// Sessions one server keeps; a new one puts out the least recently used.
inline constexpr size_t kMaxHttpSessions = 256;

// One admitted call, from its admission until its stream ends: whether it
// was cancelled, and its outcome, handed from the thread that runs it to the
// connection that waits for it.
struct CallState {
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> cancelled{false};
  bool ended = false;
  std::optional<std::expected<base::JsonObject, JsonRpcError>> answer;  // none when memory ran short
};

// One MCP session: its handler and the calls whose streams are still open,
// so a cancellation can find them. Once the session is closed (deleted, or
// put out for a newer one) its client counts as gone: its waiting calls
// never start.
struct Session {
  std::unique_ptr<McpServerHandler> handler;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<bool> closed{false};
  std::map<std::string, std::shared_ptr<CallState>> calls;
  std::chrono::steady_clock::time_point last_used;
};

class SessionTable {
 public:
  // `on_end` runs after a session has been closed, so that what waits on it
  // looks again.
  explicit SessionTable(std::function<void()> on_end) : on_end_(std::move(on_end)) {}

  // Opens the session `id` with its own handler for `config`, putting out
  // the least recently used one when the table is full.
  std::shared_ptr<Session> open(const std::string& id, const std::shared_ptr<const McpServerConfig>& config);

  // The session `id`, now counted as used; null when there is none.
  std::shared_ptr<Session> find(const std::string& id);

  // Closes the session `id`, if there is one.
  void close(const std::string& id);

 private:
  // Ends the session's stream and its waiting calls' waits.
  void end(Session& session);

  std::function<void()> on_end_;
  std::mutex mutex_;
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace zelk::mcp
