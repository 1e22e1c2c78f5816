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

// Says in `response` whether the connection stays open: with its idle limit
// `idle_limit` when it does, "Connection: close" when it does not.
void set_keep_alive(http::response<http::string_body>& response, bool keep_alive, std::string_view idle_limit);

// A plain-text answer, with one more header field when `extra` is given;
// false when it could not be written.
bool write_plain(TimedSocket& socket, http::status status, std::string_view body, bool keep_alive,
                 std::string_view idle_limit, std::optional<HeaderField> extra = std::nullopt,
                 bool head_only = false);

// A JSON answer; whether it was written and the connection stays open.
bool write_json(TimedSocket& socket, http::status status, const base::JsonValue& message, bool keep_alive,
                std::string_view idle_limit);

}  // namespace zelk::mcp
