// The one HTTP client path of the system. Every outbound request (the http
// adapter, the managed agent, login, publish, the registry) is sent by
// `send_runtime_http_request` on a client from `build_runtime_http_client`:
// only http and https, no redirects followed, every exchange bounded in time
// and every response body in size, and, unless the caller allows private
// networks, no connection to an address that is not publicly routable -
// checked on the URL, on the whole answer of the name lookup, and again on
// each address actually connected. libcurl is loaded at the first client.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zelk/adapters/http_error.h"
#include "zelk/adapters/http_resolver.h"
#include "zelk/base/environment.h"

namespace zelk::adapters {

enum class RuntimeHttpMethod { kGet, kPost, kPut, kPatch, kDelete };

// "GET", "POST", "PUT", "PATCH" or "DELETE".
std::string_view runtime_http_method_name(RuntimeHttpMethod method);

struct RuntimeHttpRequest {
  RuntimeHttpMethod method = RuntimeHttpMethod::kGet;
  std::string url;  // absolute
  // Sent in this order after the header checks; a name may repeat. Nothing
  // is added but Accept "*/*" when absent and Basic credentials from the
  // URL's user-info, which come first.
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;  // sent unchanged; no content type is added
};

struct RuntimeHttpResponse {
  uint16_t status = 0;  // as received, whatever its class
  std::string body;  // UTF-8, each ill-formed sequence replaced by U+FFFD
};

// What a client is built with. The program always uses the defaults; tests
// shorten the timeouts and answer name lookups themselves.
struct RuntimeHttpClientOptions {
  // From sending until the last body byte, for every request.
  std::chrono::milliseconds total_timeout{30000};
  std::chrono::milliseconds connect_timeout{10000};
  NameLookup lookup;  // empty: the system resolver
};

struct HttpClientState;

// A configured client: the proxy settings read from the environment it was
// built with, its options and the private-network allowance. Cheap to copy;
// any number of threads may send through it at once.
struct RuntimeHttpClient {
  std::shared_ptr<const HttpClientState> client;
  bool allow_private_network = false;
};

// Builds a client. `env` is the command's environment snapshot, read here
// for the proxy variables only. Fails with `TransportFailed` when libcurl
// cannot be loaded.
std::expected<RuntimeHttpClient, RuntimeHttpError> build_runtime_http_client(bool allow_private_network,
                                                                             const base::Environment& env,
                                                                             RuntimeHttpClientOptions options = {});

// Sends `request` once on the calling thread and returns when the exchange
// has ended: the status and body for any status (a 3xx is returned, not
// followed), or the failure. URL, scheme and host failures come before any
// network activity.
std::expected<RuntimeHttpResponse, RuntimeHttpError> send_runtime_http_request(const RuntimeHttpClient& client,
                                                                               RuntimeHttpRequest request);

// The checks `send_runtime_http_request` makes on a URL before any network
// activity (syntax, scheme, and the host guard unless the client allows
// private networks), with the same failures; nothing is sent.
std::expected<void, RuntimeHttpError> check_runtime_http_url(const RuntimeHttpClient& client, std::string_view url);

// Whether a bearer token may travel to `url`: true for https, and for http
// to a loopback host (localhost, a name under .localhost, 127.0.0.0/8, ::1);
// false for anything else and for text that is no URL.
bool is_https_or_loopback_http(std::string_view url);

// The origin of `url` ("https://host" or "https://host:8443", the default
// port left out), so a token is only sent where it came from; nothing for
// text that is no http or https URL.
std::optional<std::string> runtime_http_origin(std::string_view url);

}  // namespace zelk::adapters
