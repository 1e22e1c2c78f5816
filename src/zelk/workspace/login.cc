/*
 * Runs a sign-in as two kinds of POST request: one opens a session, the other is repeated until
 * the session reports success or the deadline passes. The session id and login token from the
 * first reply shape every later poll, and the API token from the final one is sealed and recorded
 * in the config file before the result text is built. Failures at each stage are folded into
 * LoginError, whose message() produces the user's text. Time is read and spent only through the
 * LoginClock passed in, so the loop can run without real waiting.
 */
#include "zelk/workspace/login.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <thread>

#include "zelk/base/json_writer.h"
#include "zelk/base/outside_text.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/home/config_file.h"
#include "zelk/home/public_api.h"
#include "zelk/home/zelk_home.h"
#include "zelk/registry/percent_encoding.h"

namespace zelk::workspace {

namespace {

using Clock = std::chrono::steady_clock;
using LoginKind = LoginError::Kind;

// Used when the opening reply names no interval; later replies can still replace it.
constexpr uint64_t kDefaultPollIntervalMs = 1000;

// The URL is optional here so that a reply without one reaches its own error,
// kMissingAuthorizationUrl, instead of failing as invalid JSON.
struct LoginStartResponse {
  std::string status;
  std::string session_id;
  std::string login_token;
  std::optional<std::string> authorization_url;
  std::optional<uint64_t> poll_after_ms;
};

// A reply to one poll. The ids and the token are optional because a session that is still pending
// may not have them; the token is checked only after success.
struct LoginCompleteResponse {
  std::string status;
  std::string session_id;
  std::optional<std::string> principal_id;
  std::optional<std::string> credential_id;
  std::optional<std::string> token;
  std::optional<uint64_t> poll_after_ms;
};

// The unnamed pointer parameter carries no data: its type alone selects the overload for this
// record. The spec is a static local, built once on first use and returned by reference.
const base::RecordSpec<LoginStartResponse>& json_record_spec(const LoginStartResponse*) {
  using R = LoginStartResponse;
  static const base::RecordSpec<R> spec(
      "struct LoginStartResponse",
      {base::required<&R::status>("status"), base::required<&R::session_id>("session_id"),
       base::required<&R::login_token>("login_token"), base::optional<&R::authorization_url>("authorization_url"),
       base::optional<&R::poll_after_ms>("poll_after_ms")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

// Only status and session_id are required, so a pending reply without ids or a token still parses.
const base::RecordSpec<LoginCompleteResponse>& json_record_spec(const LoginCompleteResponse*) {
  using R = LoginCompleteResponse;
  static const base::RecordSpec<R> spec(
      "struct LoginCompleteResponse",
      {base::required<&R::status>("status"), base::required<&R::session_id>("session_id"),
       base::optional<&R::principal_id>("principal_id"), base::optional<&R::credential_id>("credential_id"),
       base::optional<&R::token>("token"), base::optional<&R::poll_after_ms>("poll_after_ms")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

LoginError api_error(PublicApiError error) { return LoginError{LoginKind::kApi, {}, std::move(error)}; }

// Sends one POST and reads the answer as R, which callers must name because it cannot be deduced.
// A failed request and an answer that does not parse both come back as kApi errors, so callers
// have one error path.
template <class R>
std::expected<R, LoginError> post_and_read(const adapters::RuntimeHttpClient& client, std::string url,
                                           std::string body) {
  auto answer = post_public_api(client, std::move(url), json_content_headers(), std::move(body));
  if (!answer) return std::unexpected(api_error(std::move(answer.error())));
  auto record = base::read_json_text<R>(*answer);
  if (!record) return std::unexpected(api_error(public_api_invalid_json(record.error())));
  return std::move(*record);
}

// Leaves out an option that is unset or blank after trimming. For example, provider " abc " with a
// blank purpose gives an object holding only provider "abc", and with neither set the body is an
// empty object.
std::string session_request_body(const LoginOptions& options) {
  base::JsonWriter w;
  w.begin_object();
  // The pairs hold pointers to the optionals, so *value is the optional and **value its string.
  // This avoids copying the options.
  for (const auto& [name, value] : {std::pair{"provider", &options.provider}, std::pair{"purpose", &options.purpose}}) {
    if (!*value) continue;
    const std::string_view trimmed = base::trim_unicode(**value);
    if (!trimmed.empty()) w.member(name, trimmed);
  }
  w.end_object();
  return w.finish().value_or("{}");
}

std::string completion_request_body(std::string_view login_token) {
  base::JsonWriter w;
  w.begin_object().member("login_token", login_token).end_object();
  return w.finish().value_or("{}");
}

// Called only after success, hence the fixed status text. An id the server left out is printed as
// empty rather than treated as an error, and the token is not part of either format.
std::expected<std::string, LoginError> render_login_result(bool json, const LoginCompleteResponse& done) {
  const std::string principal = done.principal_id.value_or("");
  const std::string credential = done.credential_id.value_or("");
  // Text mode passes the server's ids through the display helper before they reach the terminal;
  // JSON mode hands them to the writer as they are.
  if (!json) {
    return fmt::format("\n  ✓  login  success\n  principal     {}\n  credential    {}\n\n",
                       base::outside_text_for_display(principal), base::outside_text_for_display(credential));
  }
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  w.begin_object().member("status", "success").member("principal_id", principal).member("credential_id", credential);
  w.end_object();
  auto text = w.finish();
  if (!text) return std::unexpected(LoginError{LoginKind::kSerializeResult, text.error().message()});
  return std::move(*text);
}

}  // namespace

// There is no default case, so compilers that check enum switches can point out a kind added
// without a text. The return after the switch covers values outside the enum.
std::string LoginError::message() const {
  switch (kind) {
    case LoginKind::kUnknownFlag:
      return fmt::format("unknown login flag {}", detail);
    case LoginKind::kHttpTransportInit:
      return fmt::format("failed to initialize HTTP transport: {}", detail);
    case LoginKind::kApi:
      return api.message(PublicApiOperation::kLogin);
    case LoginKind::kMissingAuthorizationUrl:
      return "public API login response did not include a browser sign-in URL";
    case LoginKind::kTimedOut:
      return "public API login timed out before completion";
    case LoginKind::kMissingToken:
      return "public API login completed without an API token";
    // The detail is already the complete message of the config or secret error, so it gets no
    // prefix.
    case LoginKind::kConfig:
      return detail;
    case LoginKind::kSerializeResult:
      return fmt::format("failed to serialize login result: {}", detail);
  }
  return detail;
}

// Uses the steady clock, so changing the system time during a sign-in does not move the deadline.
LoginClock system_login_clock() {
  return LoginClock{[] { return Clock::now(); },
                    [](std::chrono::milliseconds wait) { std::this_thread::sleep_for(wait); }};
}

// With 5000 ms left, a request for 100 gives 250, the minimum. With 400 ms left, a request for
// 1000 gives 400. The time left wins over the minimum too: with 100 ms left the wait is 100.
std::chrono::milliseconds login_poll_wait(uint64_t requested_ms, Clock::time_point now, Clock::time_point deadline) {
  if (now >= deadline) return std::chrono::milliseconds(0);
  // Rounded up so that a remainder below one millisecond becomes 1 ms. Rounding down would give a
  // zero wait and let the loop poll again at once just before the deadline.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
  // Compared as unsigned so no requested value can overflow the duration.
  const uint64_t floor = static_cast<uint64_t>(kLoginMinimumPollInterval.count());
  const uint64_t wanted = std::max(requested_ms, floor);
  // The time left is positive here because of the check at the top, so the cast to unsigned cannot
  // wrap. Past this line wanted is smaller than it and fits the signed duration.
  if (wanted >= static_cast<uint64_t>(left.count())) return left;
  return std::chrono::milliseconds(static_cast<int64_t>(wanted));
}

// Nothing is written to the home until a token has arrived, so a failed or timed-out sign-in
// leaves the stored config as it was.
std::expected<std::string, LoginError> run_login_command(const LoginOptions& options, const base::Environment& env,
                                                         const std::filesystem::path& cwd,
                                                         const adapters::RuntimeHttpClient& client,
                                                         const LoginClock& clock,
                                                         const std::function<void(std::string_view)>& show_prompt) {
  std::optional<std::string_view> explicit_url;
  if (options.api_base_url) explicit_url = *options.api_base_url;
  const std::string base_url = home::public_api_base_url(explicit_url, env);

  auto started = post_and_read<LoginStartResponse>(client, home::public_api_route_url(base_url, "/v1/login/sessions"),
                                                   session_request_body(options));
  if (!started) return std::unexpected(started.error());
  // The string from value_or is a temporary, and the trimmed view may point into it, so the result
  // is copied into a string within the same statement.
  const std::string authorization_url(base::trim_unicode(started->authorization_url.value_or("")));
  if (authorization_url.empty()) return std::unexpected(LoginError{LoginKind::kMissingAuthorizationUrl});
  // JSON mode skips the prompt, leaving the returned document as the only output from here.
  if (!options.json) {
    show_prompt(fmt::format("Open this URL to sign in to zelk:\n{}\n\nWaiting for public API login...\n",
                            base::outside_text_for_display(authorization_url)));
  }

  // One path segment, whatever the server chose as the session's id.
  const std::string completion_url = home::public_api_route_url(
      base_url,
      fmt::format("/v1/login/sessions/{}/complete", registry::percent_encode_url_component(started->session_id)));
  const std::string completion_body = completion_request_body(started->login_token);
  // Measured after the session is open, so the time spent on the opening request does not count.
  const Clock::time_point deadline = clock.now() + kLoginDeadline;
  uint64_t interval_ms = started->poll_after_ms.value_or(kDefaultPollIntervalMs);
  LoginCompleteResponse done;
  for (;;) {
    // Checked again on each round because the sleep may have used up the remaining time; no poll
    // is sent after that.
    if (clock.now() >= deadline) return std::unexpected(LoginError{LoginKind::kTimedOut});
    auto polled = post_and_read<LoginCompleteResponse>(client, completion_url, completion_body);
    // A failed poll ends the sign-in at once; there is no retry.
    if (!polled) return std::unexpected(polled.error());
    // Tested before the clock is read again, so a success that arrives just after the deadline is
    // still accepted. Any other status leads to another wait.
    if (polled->status == "success") {
      done = std::move(*polled);
      break;
    }
    // A new interval stays in force until it is replaced: after a reply asking for 500, a reply
    // without a value keeps 500 and does not return to the default.
    if (polled->poll_after_ms) interval_ms = *polled->poll_after_ms;
    const Clock::time_point now = clock.now();
    if (now >= deadline) return std::unexpected(LoginError{LoginKind::kTimedOut});
    clock.sleep(login_poll_wait(interval_ms, now, deadline));
  }
  // Trimming serves only to detect a blank token; the token is stored as received.
  if (!done.token || base::trim_unicode(*done.token).empty()) return std::unexpected(LoginError{LoginKind::kMissingToken});

  const std::filesystem::path home_dir = home::resolve_zelk_home(env, cwd);
  const std::filesystem::path config_path = home::config_file_path(home_dir);
  // The existing config is read first and carried through the sealing step, so the new token is
  // added to the current settings. If reading or sealing fails, the config file is not rewritten.
  auto config = home::read_config_file(config_path);
  if (!config) return std::unexpected(LoginError{LoginKind::kConfig, config.error().message()});
  auto sealed = home::store_local_secret(std::move(*config), home::ConfigKey::kPublicApiToken, *done.token, home_dir);
  if (!sealed) return std::unexpected(LoginError{LoginKind::kConfig, sealed.error().message()});
  if (auto written = home::write_config_file(config_path, *sealed); !written)
    return std::unexpected(LoginError{LoginKind::kConfig, written.error().message()});
  // The token is already stored at this point, so an error while building the JSON result does not
  // undo the sign-in.
  return render_login_result(options.json, done);
}

}  // namespace zelk::workspace
