/*
 * Carries one http step from its source description to an answered request and back to a step
 * output. send_http_step does the work in a fixed order: source and method checks, secret
 * references in headers, the private-network grant, the client, the URL with its query or body,
 * and the credential check, with the single send last. It returns skill failures with their text
 * unredacted, so run_http_adapter wraps it and redacts that text, while the response body is
 * redacted on the way into the output. The exported helpers keep no state; each turns its
 * arguments into a result or an error.
 */
#include "zelk/adapters/http_adapter.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "zelk/adapters/http_text.h"
#include "zelk/adapters/http_transport.h"
#include "zelk/adapters/http_url.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/process/credential_observation.h"
#include "zelk/process/redaction.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::adapters {
namespace {

// Shared by the resolver and by the test for whether a header sends a secret, so both agree on
// what a reference is. The colon belongs to it: "${secret text}" is ordinary text.
constexpr std::string_view kSecretPrefix = "${secret:";

// Compares against the transport's own method names, which are upper case, so the caller must
// convert first. A name outside these five gives nothing.
std::optional<RuntimeHttpMethod> method_named(std::string_view upper) {
  for (RuntimeHttpMethod method : {RuntimeHttpMethod::kGet, RuntimeHttpMethod::kPost, RuntimeHttpMethod::kPut,
                                   RuntimeHttpMethod::kPatch, RuntimeHttpMethod::kDelete}) {
    if (runtime_http_method_name(method) == upper) return method;
  }
  return std::nullopt;
}

// Decides where the inputs left over from the URL travel: in a JSON body when true, in the query
// when false.
bool has_body(RuntimeHttpMethod method) {
  return method == RuntimeHttpMethod::kPost || method == RuntimeHttpMethod::kPut || method == RuntimeHttpMethod::kPatch;
}

// The text of a string, boolean or number input; nothing for null, arrays,
// objects and numbers JSON cannot write.
std::optional<std::string> scalar_text(const base::JsonValue& value) {
  // Tested before rendering, so null, arrays and objects never reach the renderer. The callers
  // treat an empty result differently: a placeholder fails on it, a query pair is skipped.
  if (!value.is_string() && !value.is_bool() && !value.is_number()) return std::nullopt;
  auto text = process::render_input_value(value);
  if (!text) return std::nullopt;
  return std::move(*text);
}

// Percent-encoding alone would not do here: it leaves "." and ".." as they are, and URL handling
// resolves those as steps in the path. A longer run such as "..." is an ordinary name and passes.
bool is_safe_path_segment(std::string_view text) {
  return !text.empty() && text != "." && text != ".." && text.find_first_of("/?#% {}") == std::string_view::npos;
}

// Credentials (a secret reference in a header, or user-info in the URL)
// travel over https, or over plain http to a loopback host when the source
// may reach private networks; anywhere else they could be read on the way.
std::expected<void, RuntimeError> check_credential_transport(std::string_view url, bool sends_secret,
                                                             bool allow_private_network) {
  auto parsed = parse_absolute_url(url);
  // A URL the transport cannot parse is refused by it before anything is sent.
  if (!parsed) return {};
  // Either part is enough, since a URL may carry a user name without a password.
  const bool user_info = !parsed->username.empty() || !parsed->password.empty();
  if (!sends_secret && !user_info) return {};
  if (parsed->scheme == "https" || (allow_private_network && is_https_or_loopback_http(url))) return {};
  return std::unexpected(http_adapter_error("http source sends credentials only over https"));
}

// Each refusal comes before the send, so a failed check means nothing left the process. The errors
// may quote inputs and URLs that hold delivered values; callers must go through run_http_adapter,
// which redacts them.
std::expected<SkillOutput, RuntimeError> send_http_step(const AdapterRequest& request) {
  const parser::SkillSource& source = request.source;
  if (source.type != parser::SourceKind::kHttp) {
    return std::unexpected(RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(source.type))));
  }
  if (!source.http) return std::unexpected(http_adapter_error("http source is missing its http config"));
  const parser::SourceHttp& http = *source.http;

  // A source without a method means GET. The error shows the converted text, so "fetch" is
  // reported as FETCH.
  const std::string method_text = ascii_upper(http.method.value_or("GET"));
  const std::optional<RuntimeHttpMethod> method = method_named(method_text);
  if (!method) return std::unexpected(http_adapter_error(fmt::format("unsupported http method {}", method_text)));

  RuntimeHttpRequest out;
  out.method = *method;
  bool sends_secret = false;
  if (http.headers) {
    for (const auto& [name, value] : *http.headers) {
      auto header = resolve_header_secret_references(name, value, request.credential.process_env);
      if (!header) return std::unexpected(header.error());
      // Looks at the value as written in the source, because the resolved one no longer contains
      // the reference. Once true, the flag stays true for the remaining headers.
      sends_secret = sends_secret || value.find(kSecretPrefix) != std::string::npos;
      out.headers.push_back(std::move(*header));
    }
  }

  const bool allow_private_network = http.allow_private_network.value_or(false);
  // Two consents are needed: the source asks in its config and the operator grants in the run's
  // environment. Either one alone is not enough.
  if (allow_private_network && !http_private_network_granted(request.env)) {
    return std::unexpected(http_adapter_error(
        fmt::format("http source requested private-network access but operator grant {}=1 is not set",
                    kHttpPrivateNetworkGrantVariable)));
  }
  auto client = build_runtime_http_client(allow_private_network, request.command_env);
  if (!client) {
    return std::unexpected(http_adapter_error(fmt::format("http transport unavailable: {}", client.error().message())));
  }

  auto filled = fill_url_path_placeholders(http.url, overlaid_inputs(request));
  if (!filled) return std::unexpected(filled.error());
  if (has_body(*method)) {
    // Header names are case-insensitive, so a "Content-Type" from the source in any spelling stops
    // the default from being added as a second one.
    const bool typed = std::any_of(out.headers.begin(), out.headers.end(),
                                   [](const auto& header) { return ascii_iequals(header.first, "content-type"); });
    if (!typed) out.headers.emplace_back("content-type", "application/json");
    // A body is sent even when no input is left; it is then "{}".
    auto body = serialize_http_body(filled->remaining);
    if (!body) return std::unexpected(body.error());
    out.url = std::move(filled->url);
    out.body = std::move(*body);
  } else {
    out.url = append_query_inputs(std::move(filled->url), filled->remaining);
  }

  // Must run on the finished URL: a placeholder may stand anywhere in it, so scheme, host and
  // user-info are settled only after filling. It must also come before the send, which takes the
  // request away.
  if (auto checked = check_credential_transport(out.url, sends_secret, allow_private_network); !checked) {
    return std::unexpected(checked.error());
  }

  auto response = send_runtime_http_request(*client, std::move(out));
  if (!response) {
    return std::unexpected(http_adapter_error(fmt::format("http request failed: {}", response.error().message())));
  }
  // A status outside 200-299, redirects included, is a failed output and not an error, so the
  // caller still gets the body and the status.
  const bool success = response->status >= 200 && response->status <= 299;
  SkillOutput output;
  output.status = success ? SkillOutputStatus::kSuccess : SkillOutputStatus::kFailure;
  output.stdout_text = process::redact_credential_values(request.credential, response->body);
  output.exit_code = success ? 0 : 1;
  output.metadata["http_status"] = std::to_string(response->status);
  process::attach_credential_delivery_observations(output.metadata, request.credential.observation);
  return output;
}

}  // namespace

RuntimeError http_adapter_error(std::string message) { return RuntimeError::skill_failed("http", std::move(message)); }

std::expected<SkillOutput, RuntimeError> run_http_adapter(AdapterRequest request) {
  auto output = send_http_step(request);
  // Inputs, URLs and answers end up in these texts, and any of them may
  // carry a delivered secret.
  if (!output && output.error().kind() == RuntimeError::Kind::kSkillFailed) {
    // Rebuilt from the bare message, since the full text already starts with "skill 'http' failed:
    // " and would gain that prefix twice. An unsupported-adapter error skips this step; it names
    // only the source kind.
    return std::unexpected(
        http_adapter_error(process::redact_credential_values(request.credential, output.error().second())));
  }
  return output;
}

std::expected<SkillOutput, RuntimeError> invoke_http_adapter(AdapterRequest request) {
  return run_http_adapter(std::move(request));
}

// Scans the value once from left to right, with pos at the first byte not yet copied. For
// "${secret:API_TOKEN}-${secret:B}!" it appends the first value, then "-", the second value and
// "!". Inserted values are not scanned again, so a delivered value that looks like a reference is
// copied literally.
std::expected<std::pair<std::string, std::string>, RuntimeError> resolve_header_secret_references(
    std::string name, std::string_view value, const base::Environment::Map& credential_values) {
  std::string resolved;
  size_t pos = 0;
  while (true) {
    const size_t start = value.find(kSecretPrefix, pos);
    if (start == std::string_view::npos) {
      resolved.append(value.substr(pos));
      break;
    }
    resolved.append(value.substr(pos, start - pos));
    const size_t name_start = start + kSecretPrefix.size();
    const size_t close = value.find('}', name_start);
    if (close == std::string_view::npos) {
      return std::unexpected(http_adapter_error("http header secret reference is missing a closing '}'"));
    }
    // The name is everything up to the first "}", untrimmed: "${secret: API_TOKEN}" looks for a
    // name with a leading space. An empty name is looked up like any other.
    const std::string_view secret = value.substr(name_start, close - name_start);
    auto found = credential_values.find(secret);
    if (found == credential_values.end()) {
      return std::unexpected(http_adapter_error(
          fmt::format("http header references secret {}, which was not delivered to this run", secret)));
    }
    resolved.append(found->second);
    pos = close + 1;
  }
  return std::pair{std::move(name), std::move(resolved)};
}

bool http_private_network_granted(const base::Environment& run_environment) {
  auto value = run_environment.text(kHttpPrivateNetworkGrantVariable);
  if (!value) return false;
  // Trimming covers Unicode spaces such as U+00A0, while lowering the case touches ASCII letters
  // only. Inner spaces stay, so "1 1" is no grant.
  const std::string grant = ascii_lower(base::trim_unicode(*value));
  return grant == "1" || grant == "true" || grant == "yes" || grant == "on";
}

std::expected<FilledUrl, RuntimeError> fill_url_path_placeholders(std::string_view url,
                                                                  const base::JsonObject& inputs) {
  // Remaining starts as a full copy and loses each name that gets used. Lookups go to the
  // untouched inputs instead, so "/{id}/{id}" finds its value both times.
  FilledUrl filled{{}, inputs};
  size_t pos = 0;
  while (true) {
    // Only "{" opens a placeholder; a "}" outside one is copied as plain text.
    const size_t open = url.find('{', pos);
    if (open == std::string_view::npos) {
      filled.url.append(url.substr(pos));
      return filled;
    }
    filled.url.append(url.substr(pos, open - pos));
    const size_t close = url.find('}', open + 1);
    if (close == std::string_view::npos) {
      return std::unexpected(http_adapter_error("http url has an unclosed '{' path placeholder"));
    }
    const std::string name(url.substr(open + 1, close - open - 1));
    auto found = inputs.find(name);
    std::optional<std::string> text = found == inputs.end() ? std::nullopt : scalar_text(found->second);
    if (!text) {
      return std::unexpected(
          http_adapter_error(fmt::format("http url path placeholder {{{}}} has no matching scalar input", name)));
    }
    // Judged on the raw text, because encoding introduces "%", which the check refuses: "a@b"
    // would become "a%40b" and fail.
    if (!is_safe_path_segment(*text)) {
      return std::unexpected(http_adapter_error(
          fmt::format("http url path placeholder {{{}}} value is not a safe path segment: {}", name, *text)));
    }
    filled.url += percent_encode_component(*text);
    filled.remaining.erase(name);
    pos = close + 1;
  }
}

// The order comes from iterating the object, which is sorted by name. Form encoding writes a space
// as "+", unlike the encoding used for placeholders. With no pairs the URL is returned without a
// trailing "?".
std::string append_query_inputs(std::string url, const base::JsonObject& remaining) {
  std::string pairs;
  for (const auto& [name, value] : remaining) {
    std::optional<std::string> text = scalar_text(value);
    if (!text) continue;
    if (!pairs.empty()) pairs += '&';
    pairs += form_urlencode(name) + "=" + form_urlencode(*text);
  }
  if (pairs.empty()) return url;
  url += url.find('?') == std::string::npos ? '?' : '&';
  return url + pairs;
}

// A non-finite number fails the whole request here, whereas the query form of the same inputs
// would just skip it.
std::expected<std::string, RuntimeError> serialize_http_body(const base::JsonObject& remaining) {
  auto text = base::to_compact_json(base::JsonValue(remaining));
  if (!text) {
    return std::unexpected(http_adapter_error(fmt::format("serializing http request body: {}", text.error().message())));
  }
  return std::move(*text);
}

}  // namespace zelk::adapters
