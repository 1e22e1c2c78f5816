// The request path that `login`, `publish` and `add` share with the hosted
// public API: one POST through the guarded transport, never retried, and the
// rule that turns the answer into a success body or a failure. Everything the
// server says reaches a message only through the outside-text escaper.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/adapters/http_error.h"
#include "zelk/adapters/http_transport.h"
#include "zelk/base/json_reader.h"
#include "zelk/home/public_api.h"

namespace zelk::workspace {

// Which client failed; it names the command in the messages.
enum class PublicApiOperation { kLogin, kPublish, kIndex };

// The failure of one request to the hosted public API.
struct PublicApiError {
  enum class Kind { kTransport, kHttpStatus, kInvalidJson, kEnvelope };
  Kind kind = Kind::kTransport;
  std::optional<adapters::RuntimeHttpError> transport;  // kTransport
  uint16_t status = 0;                                  // kHttpStatus
  std::string text;                                     // kHttpStatus: the body; kInvalidJson: the reader's message
  home::ErrorPayload payload;                           // kEnvelope

  // The transport's own text; "zelk-api {login|publish|index} returned HTTP
  // {status}: {body}", "... returned invalid JSON: {message}", "... returned
  // error [{code}]: {detail}" (for index "error envelope [{code}]: {detail}").
  // Server text is escaped and cut.
  std::string message(PublicApiOperation operation) const;
};

PublicApiError public_api_transport_error(adapters::RuntimeHttpError error);
PublicApiError public_api_invalid_json(const base::ReadError& error);

using PublicApiHeaders = std::vector<std::pair<std::string, std::string>>;

// POSTs `body` to `url` with exactly `headers` and returns the body of a 2xx
// answer. Any other status is Envelope when the body is one readable error
// envelope, else HttpStatus; a failed exchange is Transport.
std::expected<std::string, PublicApiError> post_public_api(const adapters::RuntimeHttpClient& client, std::string url,
                                                           PublicApiHeaders headers, std::string body);

// The header every request carries: content-type application/json.
PublicApiHeaders json_content_headers();

}  // namespace zelk::workspace
