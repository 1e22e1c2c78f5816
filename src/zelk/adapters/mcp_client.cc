/*
 * Runs one tools/call against a tool server on standard input and output and turns the outcome
 * into a result object or an McpCallError. One deadline is fixed before a server is looked up or
 * started, so sandbox setup, handshake and call share the same time. A server with cleanup
 * directories serves this call alone; another is taken out of the session manager, used without
 * its lock, and put back after a successful call. The mutex guards the map while sessions are
 * taken and put; what those drop is handed to the caller, which ends it after the lock is
 * released.
 */
#include "zelk/adapters/mcp_client.h"

#include <algorithm>
#include <tuple>

#include <fmt/format.h>

#include "zelk/adapters/mcp_session.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

using Clock = std::chrono::steady_clock;
using Sessions = std::vector<std::unique_ptr<McpSession>>;

constexpr std::string_view kProtocolVersion = "2025-11-25";
constexpr std::string_view kClientName = "zelk-mcp-client";
constexpr std::string_view kClientVersion = "1.0.0";
// Where a deadline lies when the timeout would run past the clock's range.
constexpr auto kFarDeadline = std::chrono::hours(24 * 365 * 30);

McpCallError ambient_credentials_refused() {
  return {McpCallError::Kind::kFailed,
          "MCP process credential delivery must use structured credential refs, not ambient child environment."};
}
McpCallError spawn_failed(const process::PreparedLocalProcess& server, const process::IoFailure& failure) {
  return {McpCallError::Kind::kFailed, fmt::format("MCP server failed to spawn command '{}' in cwd '{}': {}",
                                                   server.program, base::utf8_lossy(server.cwd), failure.text)};
}
McpCallError initialization_failed() { return {McpCallError::Kind::kFailed, "MCP client initialization failed."}; }
McpCallError request_conversion_failed() { return {McpCallError::Kind::kFailed, "MCP request conversion failed."}; }
McpCallError request_failed() { return {McpCallError::Kind::kFailed, "MCP server request failed."}; }
McpCallError server_error(int32_t code) { return {McpCallError::Kind::kServerError, "MCP server returned error.", code}; }
McpCallError timed_out(McpTimeout timeout) {
  return {McpCallError::Kind::kTimeout, fmt::format("MCP call timed out after {}ms.", timeout.count())};
}
McpCallError transport_failed(std::string text) { return {McpCallError::Kind::kFailed, std::move(text)}; }
McpCallError sandbox_refused(const process::ProcessError& violation) {
  return {McpCallError::Kind::kSandboxViolation, violation.context()};
}

// `left` is the room between now and the clock's end, so a timeout that passes the comparison can
// be multiplied into nanoseconds without overflow. 500 ms becomes 500,000,000 ns; the largest
// uint64_t value fails the comparison and gets the far deadline, 262,800 hours away.
McpDeadline deadline_after(McpTimeout timeout) {
  const Clock::time_point now = Clock::now();
  const auto left = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::time_point::max() - now).count();
  if (timeout.count() <= static_cast<uint64_t>(left) / 1'000'000) {
    return now + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::nanoseconds(static_cast<int64_t>(timeout.count() * 1'000'000)));
  }
  return now + kFarDeadline;
}

// Ends the sessions together, then lets them go.
void end_sessions(Sessions& sessions) {
  // The raw pointers lend the sessions to the joint ending; `sessions` owns them until clear()
  // destroys them.
  std::vector<McpSession*> raw;
  raw.reserve(sessions.size());
  for (auto& session : sessions) raw.push_back(session.get());
  end_mcp_sessions(raw);
  sessions.clear();
}

std::string initialize_params() {
  base::JsonWriter params;
  params.begin_object().member("protocolVersion", kProtocolVersion);
  // The empty object offers the server no client capabilities.
  params.key("capabilities").begin_object().end_object();
  params.key("clientInfo").begin_object().member("name", kClientName).member("version", kClientVersion).end_object();
  params.end_object();
  return params.text();
}

// Starts the server and runs the handshake under `deadline`. A server that
// fails it is ended before the error returns.
std::expected<std::unique_ptr<McpSession>, McpCallError> open_session(McpToolCallRequest& request,
                                                                      McpDeadline deadline) {
  // A reference, not a copy: a fallback changes the prepared server, child_spec() is read again
  // for each start, and the caller can see in request.server what ran.
  process::PreparedLocalProcess& server = request.server;
  auto session = McpSession::start(server.child_spec());
  if (!session) {
    // The system refused to run the supervisor the sandbox counts on: it
    // starts once more without it.
    auto changed = server.fall_back_if_supervisor_refused();
    // An error here is the sandbox's violation. False leaves `session` as it failed, so the check
    // below reports the spawn failure; true means the command has changed and gets one more start.
    if (!changed) return std::unexpected(sandbox_refused(changed.error()));
    if (*changed) session = McpSession::start(server.child_spec());
  }
  if (!session) return std::unexpected(spawn_failed(server, session.error()));
  // Set up once more where bubblewrap binds what the supervisor could not,
  // else settled by the enforcement rules, which start it at most once more.
  while (server.unproven && !(*session)->wait_for_sandbox_start(deadline)) {
    McpSession& unstarted = **session;
    // Ended first, because the wait status and the standard error read below are final only then.
    unstarted.end();
    // Checked before the rules are asked, so a sandbox that ran out of time counts as a timeout
    // and not as a violation.
    if (Clock::now() >= deadline) return std::unexpected(timed_out(request.timeout));
    // What the sandbox wrote is its own: the server never started.
    if (auto settled = server.settle_unstarted_sandbox(unstarted.wait_status(), unstarted.stderr_tail()); !settled) {
      return std::unexpected(sandbox_refused(settled.error()));
    }
    // The assignment destroys the ended session, so `unstarted` must not be used past this point.
    session = McpSession::start(server.child_spec());
    if (!session) return std::unexpected(spawn_failed(server, session.error()));
  }
  auto answer = (*session)->request("initialize", initialize_params(), deadline);
  if (!answer) {
    // The order decides the text: a timeout first, then what the transport recorded, such as an
    // oversized message, then the generic failure, which also covers an error answer to
    // initialize.
    if (answer.error().kind == McpRequestFailure::Kind::kTimedOut) return std::unexpected(timed_out(request.timeout));
    if (auto text = (*session)->take_transport_error()) return std::unexpected(transport_failed(std::move(*text)));
    return std::unexpected(initialization_failed());
  }
  (*session)->notify("notifications/initialized");
  return std::move(*session);
}

// The result as the caller gets it: a CallToolResult has a "content" list
// of typed items; members beyond the four it defines are not passed on.
std::optional<base::JsonObject> tool_result(const base::JsonValue& result) {
  if (!result.is_object()) return std::nullopt;
  const base::JsonValue* content = result.find("content");
  if (content == nullptr || !content->is_array()) return std::nullopt;
  // An empty list passes; a single item without a string "type" rejects the whole result.
  for (const base::JsonValue& item : content->as_array()) {
    const base::JsonValue* type = item.find("type");
    if (type == nullptr || !type->is_string()) return std::nullopt;
  }
  const base::JsonValue* is_error = result.find("isError");
  if (is_error != nullptr && !is_error->is_bool()) return std::nullopt;
  // {"content": [], "extra": 1} comes out as {"content": []}. "structuredContent" and "_meta" are
  // copied without a look at their type.
  base::JsonObject kept;
  for (const char* name : {"content", "structuredContent", "isError", "_meta"}) {
    if (const base::JsonValue* member = result.find(name)) kept.emplace(name, *member);
  }
  return kept;
}

// Sends tools/call and maps its outcome. A one-shot call reports the
// transport's own failure text; a kept session reports the generic one.
McpCallResult call_tool(McpSession& session, const McpToolCallRequest& request, McpDeadline deadline,
                        bool report_transport_error) {
  base::JsonWriter params;
  params.begin_object().member("name", request.tool_name).key("arguments").begin_object();
  for (const auto& [name, value] : request.arguments) params.key(name).value(value);
  params.end_object().end_object();
  // Fails where an argument has no JSON form, such as NaN. The tool has not been asked by then,
  // but the server has been initialised.
  auto params_json = params.finish();
  if (!params_json) return std::unexpected(request_conversion_failed());

  auto answer = session.request("tools/call", *params_json, deadline);
  if (answer) {
    if (auto result = tool_result(*answer)) return std::move(*result);
    return std::unexpected(request_failed());
  }
  if (answer.error().kind == McpRequestFailure::Kind::kTimedOut) return std::unexpected(timed_out(request.timeout));
  if (report_transport_error) {
    if (auto text = session.take_transport_error()) return std::unexpected(transport_failed(std::move(*text)));
  }
  if (answer.error().kind == McpRequestFailure::Kind::kErrorAnswer) {
    return std::unexpected(server_error(answer.error().code));
  }
  return std::unexpected(request_failed());
}

// The server's temporary directories go with the call, once it has ended.
McpCallResult one_shot_call(McpToolCallRequest& request, McpDeadline deadline) {
  // The lambda's scope ends the session before the directories are removed, so they do not vanish
  // under a running server. The result is made before that, so the time the ending takes cannot
  // turn an answer into a timeout.
  McpCallResult result = [&]() -> McpCallResult {
    auto session = open_session(request, deadline);
    if (!session) return std::unexpected(session.error());
    return call_tool(**session, request, deadline, true);
  }();
  (void)request.server.remove_cleanup();
  return result;
}

McpCallResult pooled_call(McpToolCallRequest& request, McpSessionManager& manager, McpDeadline deadline) {
  // Copied before open_session, which may rewrite request.server in a fallback. The session is
  // then filed under the command as it was asked for, where the next equal request looks.
  McpSessionKey key{request.server.program, request.server.args, request.server.cwd, request.server.env};
  Sessions dropped;
  // Taking the session out keeps two overlapping calls from sharing it: the second finds nothing
  // and starts its own server. Ending the dropped ones already counts against this call's
  // deadline.
  std::unique_ptr<McpSession> session = manager.take(key, dropped);
  end_sessions(dropped);
  if (!session) {
    auto opened = open_session(request, deadline);
    if (!opened) return std::unexpected(opened.error());
    session = std::move(*opened);
  }
  McpCallResult result = call_tool(*session, request, deadline, false);
  // Any failure, even a plain error answer from the server, lets the session go here instead of
  // keeping it.
  if (!result) return result;
  manager.put(std::move(key), std::move(session), dropped);
  end_sessions(dropped);
  return result;
}

}  // namespace

// Orders by program, then arguments, directory and environment. A field added to the key must join
// both ties, or servers that differ in it alone would be shared.
bool operator<(const McpSessionKey& a, const McpSessionKey& b) {
  return std::tie(a.program, a.args, a.cwd, a.env) < std::tie(b.program, b.args, b.cwd, b.env);
}

McpSessionManager::McpSessionManager() : McpSessionManager([] { return Clock::now(); }) {}

McpSessionManager::McpSessionManager(ClockFn clock) : clock_(std::move(clock)) {}

// Takes no lock, so no other thread may still be using the manager.
McpSessionManager::~McpSessionManager() {
  Sessions held;
  for (auto& [key, entry] : entries_) held.push_back(std::move(entry.session));
  entries_.clear();
  end_sessions(held);
}

std::size_t McpSessionManager::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

// The caller holds mutex_. A session idle for exactly 300 s stays and one idle for 301 s goes. No
// timer runs this, just take() and put().
void McpSessionManager::evict_idle(Clock::time_point now, Sessions& dropped) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (now - it->second.last_used > kIdleLimit) {
      dropped.push_back(std::move(it->second.session));
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
}

std::unique_ptr<McpSession> McpSessionManager::take(const McpSessionKey& key, Sessions& dropped) {
  std::lock_guard lock(mutex_);
  // Runs before the lookup, so a session that has been idle too long is not handed back even under
  // its own key.
  evict_idle(clock_(), dropped);
  auto it = entries_.find(key);
  if (it == entries_.end()) return nullptr;
  std::unique_ptr<McpSession> session = std::move(it->second.session);
  entries_.erase(it);
  return session;
}

void McpSessionManager::put(McpSessionKey key, std::unique_ptr<McpSession> session, Sessions& dropped) {
  std::lock_guard lock(mutex_);
  const Clock::time_point now = clock_();
  evict_idle(now, dropped);
  // Creates an empty entry when the key is new. One that holds a session comes from an overlapping
  // call with the same key, and that older session is dropped.
  Entry& entry = entries_[std::move(key)];
  if (entry.session) dropped.push_back(std::move(entry.session));
  entry = Entry{std::move(session), now};
  // A put adds at most one entry, so with 8 kept a ninth makes one pass remove one.
  while (entries_.size() > kCapacity) {
    // The first of the oldest in key order goes.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.last_used < b.second.last_used;
    });
    dropped.push_back(std::move(oldest->second.session));
    entries_.erase(oldest);
  }
}

McpCallResult call_mcp_tool_over_stdio(McpToolCallRequest& request, McpSessionManager& manager) {
  if (!request.ambient_credential_env.empty()) return std::unexpected(ambient_credentials_refused());
  const McpDeadline deadline = deadline_after(request.timeout);
  // A kept server would lose its directories when the call ends, so such a server is not pooled.
  if (!request.server.cleanup_dirs.empty()) return one_shot_call(request, deadline);
  return pooled_call(request, manager, deadline);
}

}  // namespace zelk::adapters
