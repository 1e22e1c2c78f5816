/*
 * Settles the base URL of a client, the state of an on/off switch and the content of a failure
 * body. Option and environment texts are trimmed before they are judged, so a blank value counts
 * as one not given. The two record specs tell the JSON reader which members the envelope and its
 * payload have.
 */
#include "zelk/home/public_api.h"

#include "zelk/base/record.h"
#include "zelk/base/unicode.h"

namespace zelk::home {

using base::optional;
using base::required;

// The member order matters: a payload written as an array is read by position, so ["c", "d", null,
// null] fills code, detail, hint and retry time.
const base::RecordSpec<ErrorPayload>& json_record_spec(const ErrorPayload*) {
  static const base::RecordSpec<ErrorPayload> spec(
      "struct ErrorPayload",
      {required<&ErrorPayload::code>("code"), required<&ErrorPayload::detail>("detail"),
       optional<&ErrorPayload::hint>("hint"), optional<&ErrorPayload::retry_after_seconds>("retry_after_seconds")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

const base::RecordSpec<ErrorEnvelope>& json_record_spec(const ErrorEnvelope*) {
  static const base::RecordSpec<ErrorEnvelope> spec("struct ErrorEnvelope",
                                                    {required<&ErrorEnvelope::error>("error")},
                                                    base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

std::optional<std::string> trim_trailing_slashes(std::string_view candidate) {
  std::string_view text = base::trim_unicode(candidate);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

std::string public_api_base_url(std::optional<std::string_view> explicit_url, const base::Environment& env) {
  // A value that cleans to nothing, such as "///", does not end the search; the next source is
  // tried.
  if (explicit_url) {
    if (auto url = trim_trailing_slashes(*explicit_url)) return std::move(*url);
  }
  if (auto value = env.get("ZELK_PUBLIC_API_BASE_URL")) {
    if (auto url = trim_trailing_slashes(*value)) return std::move(*url);
  }
  return std::string(kDefaultPublicApiBaseUrl);
}

// `route` has to bring its own leading "/", since none is added here.
std::string public_api_route_url(std::string_view base_url, std::string_view route) {
  while (base_url.ends_with('/')) base_url.remove_suffix(1);
  return std::string(base_url) + std::string(route);
}

bool env_flag_enabled(bool flag, const base::Environment& env, std::string_view name) {
  if (flag) return true;
  auto value = env.get(name);
  if (!value) return false;
  const std::string_view trimmed = base::trim_unicode(*value);
  // Compared exactly, so "Yes" and "on" leave the switch off.
  for (std::string_view accepted : {"1", "true", "TRUE", "yes", "YES"}) {
    if (trimmed == accepted) return true;
  }
  return false;
}

std::optional<ErrorEnvelope> parse_error_envelope(std::string_view body) {
  auto envelope = base::read_json_text<ErrorEnvelope>(body);
  if (!envelope) return std::nullopt;
  return std::move(*envelope);
}

}  // namespace zelk::home
