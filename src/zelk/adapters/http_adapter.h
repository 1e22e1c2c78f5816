// The adapter table's "http" entry: one step of an http source becomes
// exactly one request through the guarded transport. Secret references in
// header values are filled from the run's credentials, input values fill the
// URL's placeholders (percent-encoded) and travel as the query (GET, DELETE)
// or as a JSON body (POST, PUT, PATCH); the answer's body and status become
// the step's output. Credentials travel only over https, or over plain http
// to a loopback host the operator let the source reach, and no delivered
// credential value reaches the output or an error text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"

namespace zelk::adapters {

inline constexpr std::string_view kHttpPrivateNetworkGrantVariable = "ZELK_HTTP_ALLOW_PRIVATE_NETWORK";

// Sends the request and returns the answer as the step's output: status
// success with exit code 0 for 200-299, else failure with exit code 1 (not an
// error); stdout the body, "http_status" the status as a decimal string.
// Refusals and transport failures are `SkillFailed` errors of skill "http";
// a source of another kind is `UnsupportedAdapter`.
std::expected<SkillOutput, RuntimeError> run_http_adapter(AdapterRequest request);

// The adapter table's entry; forwards to `run_http_adapter`.
std::expected<SkillOutput, RuntimeError> invoke_http_adapter(AdapterRequest request);

// `SkillFailed` of skill "http" with `message`.
RuntimeError http_adapter_error(std::string message);

// The header with every "${secret:NAME}" in its value replaced by the
// delivered value of NAME (`credential_values`: name to value). Fails on a
// reference without its closing "}" and on a name that was not delivered.
std::expected<std::pair<std::string, std::string>, RuntimeError> resolve_header_secret_references(
    std::string name, std::string_view value, const base::Environment::Map& credential_values);

// True when the run's ZELK_HTTP_ALLOW_PRIVATE_NETWORK, trimmed and in any
// ASCII case, is "1", "true", "yes" or "on".
bool http_private_network_granted(const base::Environment& run_environment);

struct FilledUrl {
  std::string url;
  base::JsonObject remaining;  // the inputs no placeholder used
};

// Replaces each "{NAME}" of `url` by the scalar input NAME, percent-encoded
// with the component set. Fails on an unclosed "{", a name without a scalar
// input, and a value that is empty, "." or "..", or holds "/", "?", "#",
// "%", a space, "{" or "}".
std::expected<FilledUrl, RuntimeError> fill_url_path_placeholders(std::string_view url,
                                                                  const base::JsonObject& inputs);

// `url` with the scalar inputs appended as a form-encoded query in name
// order (null, arrays and objects skipped), after "?" or, when the URL has
// one, "&"; unchanged when no scalar input is left.
std::string append_query_inputs(std::string url, const base::JsonObject& remaining);

// The inputs as one compact JSON object ("{}" for none); fails only on a
// value JSON cannot hold.
std::expected<std::string, RuntimeError> serialize_http_body(const base::JsonObject& remaining);

}  // namespace zelk::adapters
