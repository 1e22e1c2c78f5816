/*
 * Drives the login command end to end against a scripted local HTTP peer and a clock that advances
 * only when the code sleeps, so minutes of polling take no real time. A fixture test hands run() a
 * JSON script of answers per route and gets back the command's result, the prompt text and the
 * requests the peer recorded. The tests compare these with exact texts and look in the home
 * directory for what was or was not stored. The last test checks the wait calculation alone,
 * without a peer.
 */
#include "zelk/workspace/login.h"

#include <gtest/gtest.h>

#include <limits>

#include "support/test_support.h"
#include "zelk/home/config_file.h"
#include "zelk/home/sealed_secret.h"
#include "zelk/workspace/workspace_testing.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;
using std::chrono::milliseconds;

// A clock that only moves when the loop sleeps.
struct FakeClock {
  // Starting five hours in keeps the clock's reading apart from its epoch: a deadline counted from
  // the epoch instead of from now would already have passed.
  std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point() + std::chrono::hours(5);
  std::vector<milliseconds> sleeps;
  // Both lambdas hold this object's address, so the FakeClock must stay in place and outlive the
  // LoginClock it hands out.
  LoginClock clock() {
    return LoginClock{[this] { return now; },
                      [this](milliseconds wait) {
                        sleeps.push_back(wait);
                        now += wait;
                      }};
  }
};

struct LoginRun {
  std::expected<std::string, LoginError> output;
  std::string prompt;
  std::string requests;
};

class Login : public ::testing::Test {
 protected:
  fs::path home() const { return dir_.path() / "home"; }

  // Runs one login against a fresh peer. A test that checks the sleeps passes its own clock;
  // otherwise a local one serves. The base URL gets a trailing slash on purpose, and the request
  // lines expected below show that it is not doubled in the path.
  LoginRun run(const std::string& script, LoginOptions options = {}, FakeClock* clock = nullptr) {
    PublicApiPeer peer(script);
    EXPECT_TRUE(peer.ready());
    FakeClock own;
    FakeClock& used = clock != nullptr ? *clock : own;
    options.api_base_url = peer.loopback_url() + "/";
    // The peer listens on loopback, which the client refuses unless its first argument allows
    // private networks.
    auto client = adapters::build_runtime_http_client(true, env_);
    EXPECT_TRUE(client.has_value());
    // Starts as a failure, so the output cannot pass for a success before the command has assigned
    // it.
    LoginRun out{std::unexpected(LoginError{}), {}, {}};
    out.output = run_login_command(options, env_, dir_.path(), *client, used.clock(),
                                   [&out](std::string_view prompt) { out.prompt += prompt; });
    out.requests = peer.requests();
    return out;
  }

  // dir_ must stay declared before env_, because members are initialized in declaration order and
  // env_ calls dir_.path(). The home directory itself is not created here, so its absence after a
  // run shows that nothing was stored.
  testing::TempDir dir_;
  base::Environment env_{base::Environment::Map{{"ZELK_HOME", (dir_.path() / "home").string()}}};
};

// One member of a peer script without the outer braces; a test puts "{" in front and its own
// completion route behind. The values are awkward by design: a session id with a path step, a URL
// with outer blanks and a control character, an interval below the floor and an extra member.
const char* const kStarted =
    R"("/v1/login/sessions": [{"json": {"status": "pending", "session_id": "../x", "login_token": "lt-1",
        "authorization_url": "  https://sign.in/x?y\u001b  ", "poll_after_ms": 0, "extra": [1]}}])";

// Takes three polls. The first answer is pending, the second says "Success" with a capital S,
// which does not count, so its token is ignored, and the third says "success". The polls keep the
// id from the start answer although later answers carry another one.
TEST_F(Login, PollsTheSessionAsOneSegmentAndSealsTheTokenAsReceived) {
  FakeClock clock;
  LoginOptions options;
  // A provider of blanks counts as none: the expected start request carries only the purpose.
  options.provider = "   ";
  options.purpose = "publish";
  LoginRun r = run(std::string("{") + kStarted + R"(,
    "/v1/login/sessions/%2E%2E%2Fx/complete": [
      {"json": {"status": "pending", "session_id": "s"}},
      {"json": {"status": "Success", "session_id": "s", "poll_after_ms": 1000, "token": "not yet"}},
      {"json": {"status": "success", "session_id": "s", "principal_id": "p\u0007", "credential_id": "c",
                "token": "  tok  "}}]})",
                   options, &clock);
  ASSERT_TRUE(r.output.has_value()) << r.output.error().message();
  EXPECT_EQ(*r.output, "\n  ✓  login  success\n  principal     p\\u{7}\n  credential    c\n\n");
  EXPECT_EQ(r.prompt,
            "Open this URL to sign in to zelk:\nhttps://sign.in/x?y\\u{1b}\n\nWaiting for public API login...\n");
  // A poll_after_ms of 0 waits the shortest interval, and a later one replaces it.
  EXPECT_EQ(clock.sleeps, (std::vector<milliseconds>{milliseconds(250), milliseconds(1000)}));

  const std::vector<std::string> lines = request_lines(r.requests);
  const std::string poll =
      R"(POST /v1/login/sessions/%2E%2E%2Fx/complete [content-type: application/json] {"login_token":"lt-1"})";
  EXPECT_EQ(lines, (std::vector<std::string>{
                       R"(POST /v1/login/sessions [content-type: application/json] {"purpose":"publish"})", poll, poll,
                       poll}));

  // The token is read back through the reference in the config file, and its outer blanks must
  // still be there.
  auto config = home::read_config_file(home() / "config.json");
  ASSERT_TRUE(config.has_value() && config->public_ && config->public_->api_token_ref);
  auto token = home::read_local_secret(home(), home::LocalSecret::kPublicApiToken, *config->public_->api_token_ref);
  ASSERT_TRUE(token.has_value()) << token.error().message();
  EXPECT_EQ(*token, "  tok  ");
  EXPECT_EQ(testing::permission_bits(home() / "config.json"), 0600u);
}

TEST_F(Login, JsonModeShowsNoPromptAndFillsAbsentIdsWithEmptyTexts) {
  LoginOptions options;
  options.json = true;
  LoginRun r = run(std::string("{") + kStarted + R"(,
    "/v1/login/sessions/%2E%2E%2Fx/complete": [{"json": {"status": "success", "session_id": "s", "token": "t"}}]})",
                   options);
  ASSERT_TRUE(r.output.has_value()) << r.output.error().message();
  EXPECT_EQ(*r.output, "{\n  \"status\": \"success\",\n  \"principal_id\": \"\",\n  \"credential_id\": \"\"\n}\n");
  EXPECT_EQ(r.prompt, "");
}

// The limit is 180000 ms from the start. In the first case the polls fall at 0, 70000 and 140000
// ms, and the third wait is cut to the 40000 ms left. In the second a huge interval becomes one
// wait of the whole limit. In the third 1 ms remains, and that wait is used although it is below
// the usual floor. The peer repeats its one pending answer for later polls.
TEST_F(Login, NoRequestStartsOnceTheDeadlineIsReached) {
  struct Case {
    std::string first_interval;  // the start answer's poll_after_ms
    std::string later_interval;  // each pending answer's
    std::vector<milliseconds> sleeps;
  } cases[] = {
      {"70000", "null", {milliseconds(70000), milliseconds(70000), milliseconds(40000)}},
      {"null", "18446744073709551615", {milliseconds(180000)}},
      {"null", "179999", {milliseconds(179999), milliseconds(1)}},
  };
  for (const Case& c : cases) {
    FakeClock clock;
    LoginRun r = run(R"({"/v1/login/sessions": [{"json": {"status": "pending", "session_id": "s1",
        "login_token": "lt", "authorization_url": "https://sign.in", "poll_after_ms": )" +
                         c.first_interval + R"(}}],
        "/v1/login/sessions/s1/complete": [{"json": {"status": "pending", "session_id": "s1",
        "poll_after_ms": )" +
                         c.later_interval + "}}]}",
                     {}, &clock);
    ASSERT_FALSE(r.output.has_value()) << c.later_interval;
    EXPECT_EQ(r.output.error().message(), "public API login timed out before completion");
    EXPECT_EQ(clock.sleeps, c.sleeps) << c.later_interval;
    // One poll per sleep: none after the last wait, which ends at the deadline.
    EXPECT_EQ(request_list(r.requests).size(), 1 + c.sleeps.size()) << c.later_interval;
    // The cases share one home directory, so a file left by an earlier case would fail the later
    // ones too.
    EXPECT_FALSE(fs::exists(home() / "config.json"));
  }
}

TEST_F(Login, FailuresEndWithTheirTextsAndKeepNoToken) {
  // Leaves the script's object open after the comma; a case that uses it adds the completion route
  // and the closing brace.
  const std::string started = R"({"/v1/login/sessions": [{"json": {"status": "pending", "session_id": "s",
      "login_token": "lt", "authorization_url": "https://sign.in"}}], )";
  // Columns in the JSON messages count the body as the peer sends it, on one line with a space
  // after each colon and comma: the -1 ends at character 101, and {"status": "success"} is 21
  // characters long. A case with prompted false fails on the start answer, before the URL is
  // shown.
  struct Case {
    std::string script;
    std::string message;
    bool prompted;
  } cases[] = {
      {R"({"/v1/login/sessions": [{"json": {"status": "pending", "session_id": "s", "login_token": "lt"}}]})",
       "public API login response did not include a browser sign-in URL", false},
      {R"({"/v1/login/sessions": [{"json": {"status": "p", "session_id": "s", "login_token": "lt",
          "authorization_url": " \t "}}]})",
       "public API login response did not include a browser sign-in URL", false},
      {R"({"/v1/login/sessions": [{"json": {"status": "p", "session_id": "s", "login_token": "lt",
          "authorization_url": "u", "poll_after_ms": -1}}]})",
       "zelk-api login returned invalid JSON: invalid value: integer `-1`, expected u64 at line 1 column 101", false},
      {R"({"/v1/login/sessions": [{"status": 500, "body": "<html>\u001b[31mdown</html>"}]})",
       "zelk-api login returned HTTP 500: <html>\\u{1b}[31mdown</html>", false},
      {started + R"("/v1/login/sessions/s/complete": [{"status": 410,
          "json": {"error": {"code": "expired", "detail": "session expired", "retry_after_seconds": 3}}}]})",
       "zelk-api login returned error [expired]: session expired", true},
      {started + R"("/v1/login/sessions/s/complete": [{"json": {"status": "success", "session_id": "s",
          "token": "  "}}]})",
       "public API login completed without an API token", true},
      {started + R"("/v1/login/sessions/s/complete": [{"json": {"status": "success"}}]})",
       "zelk-api login returned invalid JSON: missing field `session_id` at line 1 column 21", true},
  };
  for (const Case& c : cases) {
    LoginRun r = run(c.script);
    ASSERT_FALSE(r.output.has_value()) << c.message;
    EXPECT_EQ(r.output.error().message(), c.message);
    EXPECT_EQ(!r.prompt.empty(), c.prompted) << c.message;
    // Stricter than looking for the config file: a failed login may not even create the home
    // directory.
    EXPECT_FALSE(fs::exists(home())) << c.message;
  }
}

// Sign-in itself succeeds here and only saving the result fails. The damaged file must stay as it
// was, and the absent keys directory shows that no secret was stored without a reference to it.
TEST_F(Login, ADamagedConfigurationFailsAfterSignInAndKeepsNoReference) {
  testing::write_file(home() / "config.json", "{\"public\": ");
  LoginRun r = run(std::string("{") + kStarted + R"(,
    "/v1/login/sessions/%2E%2E%2Fx/complete": [{"json": {"status": "success", "session_id": "s", "token": "t"}}]})");
  ASSERT_FALSE(r.output.has_value());
  EXPECT_EQ(r.output.error().kind, LoginError::Kind::kConfig);
  EXPECT_NE(r.output.error().message().find("config.json"), std::string::npos) << r.output.error().message();
  EXPECT_EQ(testing::read_file(home() / "config.json"), "{\"public\": ");
  EXPECT_FALSE(fs::exists(home() / "keys"));
}

// The time left wins over the 250 ms floor: 1000 with 100 ms left gives 100, and 0 with nothing
// left gives 0. The largest uint64_t does not fit a signed millisecond count, so converting it
// before comparing would yield a negative wait.
TEST(LoginPollWait, ClampsToTheFloorAndTheTimeLeft) {
  const auto now = std::chrono::steady_clock::time_point() + std::chrono::hours(1);
  struct Case {
    uint64_t requested;
    milliseconds left;
    milliseconds expected;
  } cases[] = {
      {0, milliseconds(180000), milliseconds(250)},
      {249, milliseconds(180000), milliseconds(250)},
      {1000, milliseconds(180000), milliseconds(1000)},
      {std::numeric_limits<uint64_t>::max(), milliseconds(180000), milliseconds(180000)},
      {1000, milliseconds(100), milliseconds(100)},
      {0, milliseconds(0), milliseconds(0)},
  };
  for (const Case& c : cases) EXPECT_EQ(login_poll_wait(c.requested, now, now + c.left), c.expected) << c.requested;
}

}  // namespace
}  // namespace zelk::workspace
