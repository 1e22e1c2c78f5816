/*
 * Sends one POST and sorts the outcome into a 2xx body or a PublicApiError. Transport, status and
 * envelope failures arise in post_public_api; callers add the invalid JSON kind themselves when a
 * 2xx body does not parse. The error stores server text raw, and message() escapes it when the
 * text is built for a given command.
 */
#include "zelk/workspace/public_api_client.h"

#include <fmt/format.h>

#include "zelk/base/outside_text.h"

namespace zelk::workspace {
namespace {

std::string_view operation_word(PublicApiOperation operation) {
  switch (operation) {
    case PublicApiOperation::kLogin:
      return "login";
    case PublicApiOperation::kPublish:
      return "publish";
    case PublicApiOperation::kIndex:
      return "index";
  }
  // Reached only by a value outside the enumerators; without it the function could run off its
  // end.
  return "login";
}

}  // namespace

std::string PublicApiError::message(PublicApiOperation operation) const {
  const std::string_view word = operation_word(operation);
  switch (kind) {
    case Kind::kTransport:
      // An error of this kind built without a transport value gives an empty text instead of
      // dereferencing an empty optional.
      return transport ? adapters::format_runtime_http_error(*transport) : std::string();
    case Kind::kHttpStatus:
      return fmt::format("zelk-api {} returned HTTP {}: {}", word, status, base::outside_text_for_display(text));
    case Kind::kInvalidJson:
      return fmt::format("zelk-api {} returned invalid JSON: {}", word, base::outside_text_for_display(text));
    case Kind::kEnvelope:
      return fmt::format("zelk-api {} returned {} [{}]: {}", word,
                         operation == PublicApiOperation::kIndex ? "error envelope" : "error",
                         base::outside_text_for_display(payload.code), base::outside_text_for_display(payload.detail));
  }
  return std::string();
}

PublicApiError public_api_transport_error(adapters::RuntimeHttpError error) {
  PublicApiError out;
  out.kind = PublicApiError::Kind::kTransport;
  out.transport = std::move(error);
  return out;
}

PublicApiError public_api_invalid_json(const base::ReadError& error) {
  PublicApiError out;
  out.kind = PublicApiError::Kind::kInvalidJson;
  out.text = error.to_string();
  return out;
}

PublicApiHeaders json_content_headers() { return {{"content-type", "application/json"}}; }

std::expected<std::string, PublicApiError> post_public_api(const adapters::RuntimeHttpClient& client, std::string url,
                                                           PublicApiHeaders headers, std::string body) {
  adapters::RuntimeHttpRequest request;
  request.method = adapters::RuntimeHttpMethod::kPost;
  request.url = std::move(url);
  request.headers = std::move(headers);
  request.body = std::move(body);
  auto response = adapters::send_runtime_http_request(client, std::move(request));
  if (!response) return std::unexpected(public_api_transport_error(std::move(response.error())));
  // Redirects are no success: a 302 goes on to the failure branches just as a 404 or 500 does.
  if (response->status >= 200 && response->status <= 299) return std::move(response->body);
  PublicApiError failure;
  // The body is parsed before it is moved, because the fallback needs it whole. An envelope
  // failure keeps only the payload, so its status stays 0.
  if (auto envelope = home::parse_error_envelope(response->body)) {
    failure.kind = PublicApiError::Kind::kEnvelope;
    failure.payload = std::move(envelope->error);
  } else {
    failure.kind = PublicApiError::Kind::kHttpStatus;
    failure.status = response->status;
    failure.text = std::move(response->body);
  }
  return std::unexpected(std::move(failure));
}

}  // namespace zelk::workspace
