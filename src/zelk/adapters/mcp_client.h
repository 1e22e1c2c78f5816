// One MCP tools/call against a tool server started for it: the server is
// spawned from its prepared command, initialised, asked once, and ended; a
// server prepared without temporary directories may instead be kept in the
// invocation's session manager for a later call with the same command. The
// call blocks the calling thread and is bounded by its timeout until the
// answer is in hand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/process/local_process.h"

namespace zelk::adapters {

class McpSession;

// Whole milliseconds, as the adapter computes them (saturated, at least 50).
using McpTimeout = std::chrono::duration<uint64_t, std::milli>;

struct McpToolCallRequest {
  // The prepared server command; its cleanup paths (the sandbox's temporary
  // directories) are removed once the server has been ended.
  process::PreparedLocalProcess server;
  std::string tool_name;
  base::JsonObject arguments;
  McpTimeout timeout{60000};
  // Credentials meant for the child's environment: refused, a tool server
  // gets its credentials through structured references only.
  base::Environment::Map ambient_credential_env;
};

class McpCallError {
 public:
  // kSandboxViolation: the server's sandbox did not start it, and either
  // bubblewrap failed to set it up or the run allows no fallback; the
  // message is the violation's.
  enum class Kind { kServerError, kTimeout, kFailed, kSandboxViolation };

  McpCallError(Kind kind, std::string message, int32_t code = 0)
      : kind_(kind), message_(std::move(message)), code_(code) {}

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }
  // kServerError: the JSON-RPC error code the server answered with.
  int32_t code() const { return code_; }

 private:
  Kind kind_;
  std::string message_;
  int32_t code_;
};

// The tool's result object: "content", and "structuredContent", "isError" and
// "_meta" when the server sent them.
using McpCallResult = std::expected<base::JsonObject, McpCallError>;

// The identity of a kept server: its exact command, directory and environment.
struct McpSessionKey {
  std::string program;
  std::vector<std::string> args;
  std::filesystem::path cwd;
  base::Environment::Map env;

  friend bool operator<(const McpSessionKey& a, const McpSessionKey& b);
};

// The servers one adapter invocation keeps between calls: at most 8, each
// dropped after 300 s unused (least recently used first when over 8). Every
// server it drops, and every one still held when it goes away, is ended.
class McpSessionManager {
 public:
  using ClockFn = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kCapacity = 8;
  static constexpr std::chrono::seconds kIdleLimit{300};

  McpSessionManager();
  // `clock` stands in for the monotonic clock that ages the kept servers.
  explicit McpSessionManager(ClockFn clock);
  ~McpSessionManager();
  McpSessionManager(const McpSessionManager&) = delete;
  McpSessionManager& operator=(const McpSessionManager&) = delete;

  std::size_t size() const;

  // The session kept under `key`, taken out, after the idle ones are taken
  // out into `dropped`.
  std::unique_ptr<McpSession> take(const McpSessionKey& key, std::vector<std::unique_ptr<McpSession>>& dropped);
  // Keeps `session` under `key` as used now; the sessions this drops (idle,
  // replaced, or over capacity) are added to `dropped`.
  void put(McpSessionKey key, std::unique_ptr<McpSession> session, std::vector<std::unique_ptr<McpSession>>& dropped);

 private:
  struct Entry {
    std::unique_ptr<McpSession> session;
    std::chrono::steady_clock::time_point last_used;
  };

  void evict_idle(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<McpSession>>& dropped);

  mutable std::mutex mutex_;
  ClockFn clock_;
  std::map<McpSessionKey, Entry> entries_;
};

// Makes the call. Refused before anything starts when ambient credentials are
// given. A server whose sandbox's supervisor could not keep its binds here
// starts once more with bubblewrap binding them; one whose sandbox does not
// start it fails with kSandboxViolation naming what bubblewrap said when
// bubblewrap works here (PreparedLocalProcess::settle_unstarted_sandbox),
// or what keeps bubblewrap from binding them; otherwise it falls back
// as the prepared server says (`request.server` then shows what ran), or
// fails with kSandboxViolation. Other errors: kServerError (the server answered
// tools/call with a JSON-RPC error), kTimeout (the timeout passed before the
// answer), kFailed (spawn, handshake, transport or anything else).
McpCallResult call_mcp_tool_over_stdio(McpToolCallRequest& request, McpSessionManager& manager);
inline McpCallResult call_mcp_tool_over_stdio(McpToolCallRequest&& request, McpSessionManager& manager) {
  return call_mcp_tool_over_stdio(request, manager);
}

}  // namespace zelk::adapters
