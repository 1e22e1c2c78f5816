// What every client of the hosted public API agrees on before any request is
// made: where the API is, when a client may talk to a loopback or private
// address (the local-API switches), and how a failure body is read. The
// requests themselves are made above the HTTP transport; nothing here touches
// the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"

namespace zelk::home {

// The built-in base URL of the hosted public API.
inline constexpr std::string_view kDefaultPublicApiBaseUrl = "https://api.zelk.dev";

// The local-API switches: with one of them holding a true value the client of
// that command may reach a loopback or private address.
inline constexpr std::string_view kLoginAllowLocalApiVariable = "ZELK_LOGIN_ALLOW_LOCAL_API";
inline constexpr std::string_view kPublishAllowLocalApiVariable = "ZELK_PUBLISH_ALLOW_LOCAL_API";
inline constexpr std::string_view kRegistryAllowLocalApiVariable = "ZELK_REGISTRY_ALLOW_LOCAL_API";

// `candidate` without surrounding white space and without trailing "/"
// characters; nothing when that leaves no text.
std::optional<std::string> trim_trailing_slashes(std::string_view candidate);

// The command's "--api-base-url" value when it cleans to a text, else
// ZELK_PUBLIC_API_BASE_URL when it does, else the built-in default. The
// result is not checked to be a URL: the transport refuses what is none.
std::string public_api_base_url(std::optional<std::string_view> explicit_url, const base::Environment& env);

// The base URL followed by `route` ("/v1/index").
std::string public_api_route_url(std::string_view base_url, std::string_view route);

// True when `flag` is set, or when the variable `name` holds "1", "true",
// "TRUE", "yes" or "YES" once surrounding white space is removed.
bool env_flag_enabled(bool flag, const base::Environment& env, std::string_view name);

// The API's failure body: {"error": {"code", "detail", "hint"?, "retry_after_seconds"?}}.
// The hint and the retry time are read but never shown or obeyed.
struct ErrorPayload {
  std::string code;
  std::string detail;
  std::optional<std::string> hint;
  std::optional<uint32_t> retry_after_seconds;
  friend bool operator==(const ErrorPayload&, const ErrorPayload&) = default;
};

struct ErrorEnvelope {
  ErrorPayload error;
};

// The envelope a failure body holds, or nothing when the body is not exactly
// one readable envelope (unknown members are ignored, a repeated or mistyped
// member refuses it, only white space may follow it). Never fails.
std::optional<ErrorEnvelope> parse_error_envelope(std::string_view body);

}  // namespace zelk::home
