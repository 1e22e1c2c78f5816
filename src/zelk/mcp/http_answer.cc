/*
 * Builds the server's plain-text and JSON answers and sends them through write_response. Both take
 * the connection's fate from the AnswerEnd, which must therefore be settled before they are
 * called.
 */
#include "zelk/mcp/http_answer.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"

namespace zelk::mcp {

// Rounds down, so the client is never promised longer than the limit: 1999 ms gives "timeout=1".
std::string idle_limit_text(std::chrono::milliseconds idle_limit) {
  return fmt::format("timeout={}", std::chrono::floor<std::chrono::seconds>(idle_limit).count());
}

void set_keep_alive(http::response<http::string_body>& response, const AnswerEnd& end) {
  if (const auto idle_limit = end.idle_limit()) {
    response.set(http::field::keep_alive, beast::string_view(idle_limit->data(), idle_limit->size()));
  }
  // For HTTP/1.1, false adds "Connection: close".
  response.keep_alive(end.goes_on());
}

bool write_plain(TimedSocket& socket, http::status status, std::string_view body, const AnswerEnd& end,
                 std::optional<HeaderField> extra, bool head_only) {
  http::response<http::string_body> response{status, 11};
  if (!body.empty()) response.set(http::field::content_type, "text/plain; charset=utf-8");
  if (extra) response.set(extra->name, beast::string_view(extra->value.data(), extra->value.size()));
  response.body() = std::string(body);
  set_keep_alive(response, end);
  // With head_only the body is still set, so Content-Length gives its full size.
  return write_response(socket, response, head_only);
}

bool write_json(TimedSocket& socket, http::status status, const base::JsonValue& message, const AnswerEnd& end) {
  auto json = base::to_compact_json(message);
  // Returns before anything reaches the socket, so no partial answer is sent.
  if (!json) return false;
  http::response<http::string_body> response{status, 11};
  response.set(http::field::content_type, "application/json");
  response.body() = std::move(*json);
  set_keep_alive(response, end);
  return write_response(socket, response);
}

}  // namespace zelk::mcp
