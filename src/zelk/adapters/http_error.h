// The failure of the guarded HTTP transport, one kind per way a request can
// fail before an answer is in hand. Callers embed `message()` in their own
// texts; an HTTP status outside 200-299 is an answer, never one of these.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "zelk/adapters/http_url.h"

namespace zelk::adapters {

class RuntimeHttpError {
 public:
  enum class Kind {
    kInvalidUrl,
    kTransportFailed,
    kInvalidOutput,
    kResponseTooLarge,
    kUnsupportedScheme,
    kHostNotPubliclyRoutable,
    kInvalidHeaderName,
    kInvalidHeaderValue,
  };

  // "invalid runtime HTTP url: <parser's text>".
  static RuntimeHttpError invalid_url(UrlError error);
  // "runtime HTTP transport failed: <description>".
  static RuntimeHttpError transport_failed(std::string description);
  // The client's descriptions: "error sending request for url (<url>)" for a
  // failed connection, name resolution, TLS, protocol or timeout before the
  // response head, and "builder error for url (<url>)" for a request that
  // cannot be formed. `url` is shown as given: callers pass it without
  // user-info, query or fragment.
  static RuntimeHttpError request_not_sent(std::string_view url);
  static RuntimeHttpError request_not_built(std::string_view url);
  // "... invalid output: error decoding response body": the body could not
  // be read to its end (a timeout or a connection cut short).
  static RuntimeHttpError body_not_read();
  // "runtime HTTP transport returned invalid output: <detail>".
  static RuntimeHttpError invalid_output(std::string detail);
  // "runtime HTTP response body exceeds <limit> byte limit".
  static RuntimeHttpError response_too_large(uint64_t limit);
  // "unsupported runtime HTTP url scheme '<scheme>': only http and https are allowed".
  static RuntimeHttpError unsupported_scheme(std::string scheme);
  // "runtime HTTP url host '<host>' is not publicly routable".
  static RuntimeHttpError host_not_publicly_routable(std::string host);
  // "invalid runtime HTTP header name '<name>': <detail>".
  static RuntimeHttpError invalid_header_name(std::string name, std::string detail);
  // "invalid runtime HTTP header value for '<name>': <detail>".
  static RuntimeHttpError invalid_header_value(std::string name, std::string detail);

  Kind kind() const { return kind_; }
  // The scheme, host, header name, description or detail the kind carries.
  const std::string& subject() const { return subject_; }
  // The header kinds' message.
  const std::string& detail() const { return detail_; }
  // The fixed message text.
  std::string message() const;

  friend bool operator==(const RuntimeHttpError&, const RuntimeHttpError&) = default;

 private:
  RuntimeHttpError(Kind kind, std::string subject, std::string detail = {})
      : kind_(kind), subject_(std::move(subject)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string subject_;
  std::string detail_;
};

// The text of `error`; callers show it unchanged or after their own prefix.
std::string format_runtime_http_error(const RuntimeHttpError& error);

}  // namespace zelk::adapters
