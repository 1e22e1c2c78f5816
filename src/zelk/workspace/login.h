// `zelk login`: signs the user in to the hosted public API through a browser
// login session and seals the API token it receives into the home, where
// `publish` and the hosted registry commands find it.
#pragma once

#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/adapters/http_transport.h"
#include "zelk/base/environment.h"
#include "zelk/workspace/public_api_client.h"

namespace zelk::workspace {

struct LoginOptions {
  std::optional<std::string> api_base_url;
  std::optional<std::string> provider;
  std::optional<std::string> purpose;
  bool json = false;
};

struct LoginError {
  enum class Kind {
    kUnknownFlag,
    kHttpTransportInit,
    kApi,
    kMissingAuthorizationUrl,
    kTimedOut,
    kMissingToken,
    kConfig,
    kSerializeResult,
  };
  Kind kind = Kind::kApi;
  std::string detail;  // the flag, or the inner error's text
  PublicApiError api{};

  std::string message() const;
};

// How long the whole sign-in may take, from the first completion poll.
inline constexpr std::chrono::seconds kLoginDeadline{180};
// The shortest wait between polls, whatever the server asks for.
inline constexpr std::chrono::milliseconds kLoginMinimumPollInterval{250};

// The clock the polling loop reads and the way it waits; tests pass their own.
struct LoginClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
// The monotonic clock and a real sleep.
LoginClock system_login_clock();

// The wait before the next poll: `requested` clamped to at least the minimum
// interval and at most the time left before `deadline` (zero when none is left).
std::chrono::milliseconds login_poll_wait(uint64_t requested_ms, std::chrono::steady_clock::time_point now,
                                          std::chrono::steady_clock::time_point deadline);

// Opens a login session, shows the authorization URL through `show_prompt`
// (text mode only), polls until the session succeeds, then seals the token
// as "local_public_api_token" into the home resolved from `env` and `cwd` and
// records it in "config.json". Returns the text to print. No request starts
// once `clock` has reached the deadline; reaching it is TimedOut.
std::expected<std::string, LoginError> run_login_command(const LoginOptions& options, const base::Environment& env,
                                                         const std::filesystem::path& cwd,
                                                         const adapters::RuntimeHttpClient& client,
                                                         const LoginClock& clock,
                                                         const std::function<void(std::string_view)>& show_prompt);

}  // namespace zelk::workspace
