/*
 * Checks the exact failure texts of the login, publish and index commands, and how post_public_api
 * classifies real answers from a scripted local peer. The first test builds error values by hand
 * and needs no network. The second sends requests through two clients, one that allows private
 * networks and one that does not, and finally counts what reached the peer.
 */
#include "zelk/workspace/public_api_client.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/outside_text.h"
#include "zelk/workspace/add_repository.h"
#include "zelk/workspace/login.h"
#include "zelk/workspace/publish.h"
#include "zelk/workspace/workspace_testing.h"

namespace zelk::workspace {
namespace {

PublicApiError status_error(uint16_t status, std::string body) {
  PublicApiError e;
  e.kind = PublicApiError::Kind::kHttpStatus;
  e.status = status;
  e.text = std::move(body);
  return e;
}

// The payload also carries a hint and a number; the expected texts show that neither appears in a
// message.
PublicApiError envelope_error(std::string code, std::string detail) {
  PublicApiError e;
  e.kind = PublicApiError::Kind::kEnvelope;
  e.payload = home::ErrorPayload{std::move(code), std::move(detail), "ignored hint", 5};
  return e;
}

TEST(PublicApiErrorTexts, NameTheCommandAndEscapeServerText) {
  PublicApiError invalid;
  invalid.kind = PublicApiError::Kind::kInvalidJson;
  invalid.text = "missing field `mode` at line 1 column 2";
  // The errors are aggregates filled by position: for publish the path comes before the detail,
  // while the login and index errors have only the detail before the API error.
  struct Case {
    std::string got, expected;
  } cases[] = {
      {LoginError{LoginError::Kind::kHttpTransportInit, "no TLS"}.message(),
       "failed to initialize HTTP transport: no TLS"},
      {LoginError{LoginError::Kind::kApi, {}, status_error(502, "upstream down")}.message(),
       "zelk-api login returned HTTP 502: upstream down"},
      {LoginError{LoginError::Kind::kTimedOut}.message(), "public API login timed out before completion"},
      {LoginError{LoginError::Kind::kMissingAuthorizationUrl}.message(),
       "public API login response did not include a browser sign-in URL"},
      {LoginError{LoginError::Kind::kMissingToken}.message(), "public API login completed without an API token"},
      {LoginError{LoginError::Kind::kUnknownFlag, "--help"}.message(), "unknown login flag --help"},
      {LoginError{LoginError::Kind::kSerializeResult, "e"}.message(), "failed to serialize login result: e"},
      {PublishError{PublishError::Kind::kApi, {}, {}, envelope_error("rate_limited", "slow down")}.message(),
       "zelk-api publish returned error [rate_limited]: slow down"},
      {PublishError{PublishError::Kind::kApi, {}, {}, invalid}.message(),
       "zelk-api publish returned invalid JSON: missing field `mode` at line 1 column 2"},
      {PublishError{PublishError::Kind::kInvalidReceiptJson, "r.json", "EOF"}.message(),
       "receipt r.json is not valid JSON: EOF"},
      {PublishError{PublishError::Kind::kReadReceipt, "r.json", "No such file or directory (os error 2)"}.message(),
       "failed to read receipt r.json: No such file or directory (os error 2)"},
      {PublishError{PublishError::Kind::kMissingToken}.message(),
       "missing public API token; run `zelk login`, pass --token, or set ZELK_PUBLIC_API_TOKEN"},
      {IndexError{IndexError::Kind::kApi, {}, envelope_error("private_repo", "not public")}.message(),
       "zelk-api index returned error envelope [private_repo]: not public"},
      {IndexError{IndexError::Kind::kApi, {}, status_error(404, "no route")}.message(),
       "zelk-api index returned HTTP 404: no route"},
      {IndexError{IndexError::Kind::kInvalidUrl, " gitlab.com/a/b"}.message(),
       "' gitlab.com/a/b' is not a recognized GitHub repository URL. Expected https://github.com/<owner>/<repo>."},
      // Whatever the server sends reaches the terminal escaped.
      {LoginError{LoginError::Kind::kApi, {}, status_error(500, "\x1b[2Jgone\n\xff")}.message(),
       "zelk-api login returned HTTP 500: \\u{1b}[2Jgone\\u{a}\\u{ff}"},
      {PublishError{PublishError::Kind::kApi, {}, {}, envelope_error("c\x07", "d\x9b\xc2\x9b")}.message(),
       "zelk-api publish returned error [c\\u{7}]: d\\u{9b}\\u{9b}"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected);

  // A body of 1048576 characters is cut to the display limit and ends in an ellipsis. The prefix
  // naming the command and the status does not count against that limit.
  const std::string huge = status_error(500, std::string(1 << 20, 'x')).message(PublicApiOperation::kLogin);
  EXPECT_EQ(huge, "zelk-api login returned HTTP 500: " + std::string(base::kOutsideTextLimit, 'x') + "…");
}

TEST(PostPublicApi, ClassifiesEveryAnswer) {
  // The large answer is 1048577 bytes, one more than the transport accepts, so it fails as a
  // transport error in spite of its status 200. The redirect has an empty body, which leaves its
  // message ending in a colon and a space.
  PublicApiPeer peer(R"({
    "/ok": [{"status": 201, "body": "created"}],
    "/envelope": [{"status": 403, "json": {"error": {"code": "denied", "detail": "no access", "hint": "x"}}}],
    "/html": [{"status": 502, "body": "<html>bad gateway</html>"}],
    "/redirect": [{"status": 302, "body": ""}],
    "/large": [{"status": 200, "body": "x", "repeat": 1048577}]
  })");
  ASSERT_TRUE(peer.ready());
  auto client = adapters::build_runtime_http_client(true, base::Environment());
  ASSERT_TRUE(client.has_value());
  // Folds both outcomes into one string. The "ok " prefix keeps a success body from being mistaken
  // for a failure text, and failures are worded for publish.
  auto post = [&](const std::string& route) {
    auto answer = post_public_api(*client, peer.loopback_url() + route, json_content_headers(), "{}");
    return answer ? "ok " + *answer : answer.error().message(PublicApiOperation::kPublish);
  };
  EXPECT_EQ(post("/ok"), "ok created");
  EXPECT_EQ(post("/envelope"), "zelk-api publish returned error [denied]: no access");
  EXPECT_EQ(post("/html"), "zelk-api publish returned HTTP 502: <html>bad gateway</html>");
  EXPECT_EQ(post("/redirect"), "zelk-api publish returned HTTP 302: ");
  EXPECT_EQ(post("/large"), "runtime HTTP response body exceeds 1048576 byte limit");
  // A loopback API is refused unless the client allows private networks.
  auto guarded = adapters::build_runtime_http_client(false, base::Environment());
  ASSERT_TRUE(guarded.has_value());
  // Uses a route that has just answered, so the refusal can only come from the client's own check
  // of the host.
  auto refused = post_public_api(*guarded, peer.loopback_url() + "/ok", json_content_headers(), "{}");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(PublicApiOperation::kLogin),
            "runtime HTTP url host '127.0.0.1' is not publicly routable");
  // Five requests reached the peer; the refused one never left.
  auto seen = base::deserialize_json_value(peer.requests());
  // The peer reports its requests as a JSON array with one element per request. A retry of any
  // failed answer above, or a refused request that was sent after all, would raise the count above
  // five.
  ASSERT_TRUE(seen.has_value());
  EXPECT_EQ(seen->as_array().size(), 5u);
}

}  // namespace
}  // namespace zelk::workspace
