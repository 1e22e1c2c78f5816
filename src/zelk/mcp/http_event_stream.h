// The event stream answers of the MCP HTTP server: a call's answer, a
// session's standalone stream, and the comments that keep them open. Heavy
// (Beast): included by the server's own .cc files only.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/mcp/http_answer.h"
#include "zelk/mcp/http_socket.h"

namespace zelk::mcp {

inline constexpr std::string_view kSessionHeader = "Mcp-Session-Id";
inline constexpr std::string_view kRetryHint = "retry: 3000\n\n";
inline constexpr std::string_view kKeepAliveComment = ": keep-alive\n\n";
// How often an open stream with nothing to say sends kKeepAliveComment.
inline constexpr std::chrono::seconds kKeepAliveInterval{15};

// An event stream answer: chunked over HTTP/1.1, the plain body of a
// closing connection for older clients. Its head goes out with its first
// event and its last event with its end, so an answer of one event leaves
// in one write. The head is made whole when the stream is, or the stream
// is not made: std::bad_alloc when memory runs short.
class EventStream {
 public:
  // The head says whether the connection goes on as `end` decides; for an
  // older client (version below 11) it ends the connection.
  EventStream(TimedSocket& socket, unsigned version, const std::optional<std::string>& session_id, AnswerEnd& end);

  bool send(std::string_view text) { return write(text, false); }
  // Ends the stream, after `text` when there is one.
  bool finish(std::string_view text = {}) { return write(text, true); }

 private:
  // Allocates nothing, so it can still answer when memory has run short.
  bool write(std::string_view text, bool last);

  TimedSocket& socket_;
  const bool chunked_;
  std::string head_;  // until it has been sent
};

// The head of an event stream answer, made whole; throws std::bad_alloc
// when memory runs short.
std::string event_stream_head(unsigned version, const std::optional<std::string>& session_id, const AnswerEnd& end);

// `message` as an event; empty when it cannot be written.
std::string message_event(const base::JsonValue& message);

// Ends `stream` with `message` as its one event.
bool send_message(EventStream& stream, const base::JsonValue& message);

// Whether the client reading `stream` on `socket` has gone. One that has
// ended its sending side may still be reading (a half-close), so it is sent
// a keep-alive comment: when it has closed the connection, that fails, or
// its system resets the connection at once.
bool stream_client_gone(EventStream& stream, TimedSocket& socket);

}  // namespace zelk::mcp
