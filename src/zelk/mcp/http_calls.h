// The tool calls of the MCP HTTP server: the slots they run in and the
// bounded line they wait in, each call's run on a thread of its own while
// its stream is kept open, and cancellations. Heavy (Beast, through the
// event stream): included by the server's own .cc files only.
#pragma once

#include <condition_variable>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include "zelk/base/json_value.h"
#include "zelk/mcp/http_event_stream.h"
#include "zelk/mcp/http_server.h"
#include "zelk/mcp/http_sessions.h"

namespace zelk::mcp {

// Where a call stands once it has a place: holding a slot to run in, or in
// line for one.
enum class CallPlace { kSlot, kInLine };

class McpHttpCalls : public std::enable_shared_from_this<McpHttpCalls> {
 public:
  explicit McpHttpCalls(const McpHttpLimits& limits)
      : max_running_(limits.max_running_calls), max_waiting_(limits.max_waiting_calls), run_call_(limits.run_call) {}

  // Takes a slot for a call about to be admitted, else a place in line for
  // one; nothing when the line is full or the call may not wait. Running and
  // waiting calls thus hold a bounded number of connections, and the others
  // stay open to every other request: pings, lists, cancellations.
  std::optional<CallPlace> take_place(bool may_wait);

  // For a call that was not admitted.
  void give_back(CallPlace place);

  // Runs the call on a thread of its own and waits for it, sending a
  // keep-alive comment while it runs; one in line waits for a slot first.
  // The call can be cancelled from now on: while it waits for a slot too.
  // Nothing when the client went away or cancelled the request: a call that
  // had not started then never starts, and one that had runs on to its end,
  // unanswered, while its stream ends at once. `place` is left empty once
  // the call no longer holds it: given back, or handed to the run. Throws
  // std::bad_alloc when memory runs short, the run's own shortage included.
  std::optional<std::expected<base::JsonObject, JsonRpcError>> run(EventStream& stream, TimedSocket& socket,
                                                                   Session& session, const base::JsonValue& id,
                                                                   McpToolInvocation invocation,
                                                                   std::optional<CallPlace>& place);

  // A waiting call leaves its line at once and never starts; a running one's
  // stream ends at once, and its run goes on to its end, unanswered.
  void cancel(Session& session, const base::JsonValue& params);

  // Makes the waiting calls look again whether they are given up.
  void wake_waiting();

 private:
  // The second half of run(), once the call holds a slot, which its run
  // gives back when it ends.
  std::optional<std::expected<base::JsonObject, JsonRpcError>> run_in_slot(EventStream& stream,
                                                                           McpToolInvocation invocation,
                                                                           const std::shared_ptr<CallState>& call,
                                                                           std::optional<CallPlace>& place);

  // Waits in line for a free slot and takes it; false, without one, when the
  // call is cancelled, its session closed, its client gone or the process
  // stopping first. The place in line is given up either way.
  bool wait_for_slot(EventStream& stream, TimedSocket& socket, const CallState& call, const Session& session);

  void release_slot();

  const size_t max_running_;
  const size_t max_waiting_;
  const McpCallRunner run_call_;
  std::mutex mutex_;
  std::condition_variable changed_;
  size_t running_ = 0;
  size_t waiting_ = 0;
};

}  // namespace zelk::mcp
