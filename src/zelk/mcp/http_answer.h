// Plain answers of the MCP HTTP server (refusals, acknowledgements, JSON
// bodies) and how each says whether its connection goes on. Heavy (Beast):
// included by the server's own .cc files only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"
#include "zelk/mcp/http_socket.h"

namespace zelk::mcp {

// Whether the connection goes on after the answer to one request. This is
// the one place that decides it, before the answer is written, and every
// answer says what it decides: "Keep-Alive: timeout=N" (the idle limit)
// when the connection goes on, "Connection: close" when the server ends it
// there. So no answer promises a connection that the server then closes.
class AnswerEnd {
 public:
  // `goes_on` as the request asks (and the server allows); `idle_limit` is
  // the Keep-Alive value.
  AnswerEnd(bool goes_on, std::string_view idle_limit) : goes_on_(goes_on), idle_limit_(idle_limit) {}

  // The server ends the connection after this answer; called before the
  // answer's head is made.
  void end_connection() { goes_on_ = false; }

  bool goes_on() const { return goes_on_; }
  // The Keep-Alive value when the connection goes on.
  std::optional<std::string_view> idle_limit() const {
    if (!goes_on_) return std::nullopt;
    return idle_limit_;
  }

 private:
  bool goes_on_;
  std::string_view idle_limit_;
};

struct HeaderField {
  http::field name;
  std::string_view value;
};

// Writes `response` whole (its head alone when `head_only`); false when it
// could not be written.
template <class Body>
bool write_response(TimedSocket& socket, http::response<Body>& response, bool head_only = false) {
  response.prepare_payload();
  beast::error_code ec;
  if (head_only) {
    http::response_serializer<Body> serializer{response};
    http::write_header(socket, serializer, ec);
  } else {
    http::write(socket, response, ec);
  }
  return !ec;
}

// The Keep-Alive value "timeout=N" of answers after which the connection
// stays open, N the whole seconds of `idle_limit`.
std::string idle_limit_text(std::chrono::milliseconds idle_limit);

// Says in `response` whether the connection goes on, as `end` decides.
void set_keep_alive(http::response<http::string_body>& response, const AnswerEnd& end);

// A plain-text answer, with one more header field when `extra` is given;
// false when it could not be written.
bool write_plain(TimedSocket& socket, http::status status, std::string_view body, const AnswerEnd& end,
                 std::optional<HeaderField> extra = std::nullopt, bool head_only = false);

// A JSON answer; false when it could not be written (nothing is sent when
// the message cannot be written whole).
bool write_json(TimedSocket& socket, http::status status, const base::JsonValue& message, const AnswerEnd& end);

}  // namespace zelk::mcp
