/*
 * Builds the transport's errors and their texts. Each factory fixes a kind and stores only the
 * variable part as strings; message() adds the fixed wording when asked, so two errors compare
 * equal when kind and stored strings agree.
 */
#include "zelk/adapters/http_error.h"

#include <fmt/format.h>

namespace zelk::adapters {

RuntimeHttpError RuntimeHttpError::invalid_url(UrlError error) {
  return RuntimeHttpError(Kind::kInvalidUrl, std::string(url_error_text(error)));
}

RuntimeHttpError RuntimeHttpError::transport_failed(std::string description) {
  return RuntimeHttpError(Kind::kTransportFailed, std::move(description));
}

// Shares kTransportFailed with request_not_built, so only the description tells the two apart.
RuntimeHttpError RuntimeHttpError::request_not_sent(std::string_view url) {
  return transport_failed(fmt::format("error sending request for url ({})", url));
}

RuntimeHttpError RuntimeHttpError::request_not_built(std::string_view url) {
  return transport_failed(fmt::format("builder error for url ({})", url));
}

// Has no kind of its own: callers that switch on kind() see kInvalidOutput.
RuntimeHttpError RuntimeHttpError::body_not_read() { return invalid_output("error decoding response body"); }

RuntimeHttpError RuntimeHttpError::invalid_output(std::string detail) {
  return RuntimeHttpError(Kind::kInvalidOutput, std::move(detail));
}

// The limit is kept as decimal text so that it fits the common subject field: 1024 gives "exceeds
// 1024 byte limit".
RuntimeHttpError RuntimeHttpError::response_too_large(uint64_t limit) {
  return RuntimeHttpError(Kind::kResponseTooLarge, std::to_string(limit));
}

RuntimeHttpError RuntimeHttpError::unsupported_scheme(std::string scheme) {
  return RuntimeHttpError(Kind::kUnsupportedScheme, std::move(scheme));
}

RuntimeHttpError RuntimeHttpError::host_not_publicly_routable(std::string host) {
  return RuntimeHttpError(Kind::kHostNotPubliclyRoutable, std::move(host));
}

// The name becomes the subject and the reason the detail; the two header kinds are the ones that
// fill both.
RuntimeHttpError RuntimeHttpError::invalid_header_name(std::string name, std::string detail) {
  return RuntimeHttpError(Kind::kInvalidHeaderName, std::move(name), std::move(detail));
}

RuntimeHttpError RuntimeHttpError::invalid_header_value(std::string name, std::string detail) {
  return RuntimeHttpError(Kind::kInvalidHeaderValue, std::move(name), std::move(detail));
}

std::string RuntimeHttpError::message() const {
  // With no default case, a compiler that warns about unhandled enumerators can point here when a
  // kind is added.
  switch (kind_) {
    case Kind::kInvalidUrl:
      return fmt::format("invalid runtime HTTP url: {}", subject_);
    case Kind::kTransportFailed:
      return fmt::format("runtime HTTP transport failed: {}", subject_);
    case Kind::kInvalidOutput:
      return fmt::format("runtime HTTP transport returned invalid output: {}", subject_);
    case Kind::kResponseTooLarge:
      return fmt::format("runtime HTTP response body exceeds {} byte limit", subject_);
    case Kind::kUnsupportedScheme:
      return fmt::format("unsupported runtime HTTP url scheme '{}': only http and https are allowed", subject_);
    case Kind::kHostNotPubliclyRoutable:
      return fmt::format("runtime HTTP url host '{}' is not publicly routable", subject_);
    case Kind::kInvalidHeaderName:
      return fmt::format("invalid runtime HTTP header name '{}': {}", subject_, detail_);
    case Kind::kInvalidHeaderValue:
      return fmt::format("invalid runtime HTTP header value for '{}': {}", subject_, detail_);
  }
  // Reached only if the kind holds a value outside the enumerators.
  return {};
}

std::string format_runtime_http_error(const RuntimeHttpError& error) { return error.message(); }

}  // namespace zelk::adapters
