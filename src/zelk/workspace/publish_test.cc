/*
 * Runs the publish command in process and compares its printed text, JSON document, error messages
 * and sent requests with exact strings. The fixture writes a receipt into a temporary directory,
 * which is also the working directory and the parent of ZELK_HOME. Tests that need answers queue
 * them in a PublicApiPeer under the notarize path; each publish call uses up the next one, so the
 * calls must follow the order of the script. The refusal tests run without a peer and tell from
 * the error text which check stopped the command.
 */
#include "zelk/workspace/publish.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/home/config_file.h"
#include "zelk/home/sealed_secret.h"
#include "zelk/workspace/workspace_testing.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;

class Publish : public ::testing::Test {
 protected:
  void SetUp() override {
    // Unsorted keys, 1.0 and 2.50, an escaped letter and a trailing space make a plain copy of the
    // file differ from the body expected below, where 2.50 is sent as 2.5 and 1.0 as 1.
    testing::write_file(dir_.path() / "receipt.json", R"({"z": 1.0, "a": {"y": [2.50, "\u00e9"], "b": null}} )");
  }

  // emplace adds ZELK_HOME only if the caller's map lacks it, so a test can still supply its own.
  std::expected<std::string, PublishError> publish(PublishOptions options, base::Environment::Map env = {}) {
    env.emplace("ZELK_HOME", (dir_.path() / "home").string());
    return run_publish_command(options, base::Environment(std::move(env)), dir_.path());
  }

  // The peer listens on plain http at loopback, so the local switch is on by default; a test about
  // the switch has to turn it off.
  PublishOptions to(const std::string& base_url, std::optional<std::string> token = "tok") {
    PublishOptions o;
    o.receipt_path = "receipt.json";
    o.api_base_url = base_url;
    o.token = std::move(token);
    o.allow_local_api = true;
    return o;
  }

  testing::TempDir dir_;
};

TEST_F(Publish, SendsTheReceiptRewrittenWithTheTokenAndShowsTheAnswer) {
  const std::string minimal =
      R"({"status": "notarized", "digest": "sha256:d", "public_hash": "ph", "mode": "hosted", "published": false,
          "replay_status": null, "verdict": null, "extra": 1})";
  // The control character in the status and the unsorted verdict with 2.0 show up only in the
  // output: the first is escaped, the second printed with sorted keys and 2.
  const std::string full =
      R"({"status": "ok\u001b", "digest": "sha256:d", "public_hash": "ph", "mode": "hosted", "published": true,
          "receipt_id": "r-1", "public_url": "https://p/r-1", "replay_status": "fresh", "verdict": {"b": [1, 2.0], "a": "x"}})";
  // Two minimal answers come first, then two full ones, matching the text, JSON, text, JSON calls
  // below.
  PublicApiPeer peer(R"({"/v1/receipts/notarize": [{"json": )" + minimal + R"(}, {"json": )" + minimal +
                              R"(}, {"json": )" + full + R"(}, {"json": )" + full + "}]}");
  ASSERT_TRUE(peer.ready());
  // The extra slashes must vanish when the endpoint path is appended: the requests checked at the
  // end still target /v1/receipts/notarize.
  const std::string base = peer.loopback_url() + "//";

  auto text = publish(to(base));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "notarized receipt sha256:d (hosted)\n  status:      notarized\n  published:   false\n"
            "  public hash: ph\n");
  PublishOptions json = to(base);
  json.json = true;
  auto document = publish(json);
  ASSERT_TRUE(document.has_value()) << document.error().message();
  // Unlike the text form, which leaves out the lines of absent values, the document prints them as
  // null. The unknown member "extra" is accepted but not passed on.
  EXPECT_EQ(*document,
            "{\n  \"status\": \"notarized\",\n  \"replay_status\": null,\n  \"digest\": \"sha256:d\",\n"
            "  \"public_hash\": \"ph\",\n  \"mode\": \"hosted\",\n  \"published\": false,\n  \"public_url\": null,\n"
            "  \"receipt_id\": null,\n  \"verdict\": null\n}\n");
  text = publish(to(base));
  ASSERT_TRUE(text.has_value()) << text.error().message();
  EXPECT_EQ(*text,
            "published receipt sha256:d (hosted)\n  status:      ok\\u{1b}\n  published:   true\n"
            "  public hash: ph\n  receipt id:  r-1\n  public url:  https://p/r-1\n  replay:      fresh\n"
            "  verdict:     {\"a\":\"x\",\"b\":[1,2]}\n");
  document = publish(json);
  ASSERT_TRUE(document.has_value());
  EXPECT_NE(document->find("  \"verdict\": {\n    \"a\": \"x\",\n    \"b\": [\n      1,\n      2\n    ]\n  }\n"),
            std::string::npos)
      << *document;

  // The output format does not affect the request, so all four calls must log this same line, with
  // the escaped letter now sent as plain UTF-8.
  const std::string sent =
      "POST /v1/receipts/notarize [authorization: Bearer tok] [content-type: application/json] "
      R"({"publish":true,"receipt":{"a":{"b":null,"y":[2.5,"é"]},"z":1}})";
  EXPECT_EQ(request_lines(peer.requests()), (std::vector<std::string>(4, sent)));
}

TEST_F(Publish, TheTokenTravelsOnlyOverHttpsOrToLoopbackUnderTheSwitch) {
  struct Case {
    std::string base_url;
    bool allow_local_api;
    std::string message;
  } cases[] = {
      {"http://100.128.0.1:9", false,
       "refusing to send the public API token to http://100.128.0.1:9: use https, or http to a loopback host with "
       "--allow-local-api"},
      {"http://10.1.2.3", true,
       "refusing to send the public API token to http://10.1.2.3: use https, or http to a loopback host with "
       "--allow-local-api"},
      // The transport's own checks come first and keep their texts.
      {"http://127.0.0.1:9", false, "runtime HTTP url host '127.0.0.1' is not publicly routable"},
      {"ftp://127.0.0.1", true, "unsupported runtime HTTP url scheme 'ftp': only http and https are allowed"},
      {"https://127.0.0.1:9", true,
       "runtime HTTP transport failed: error sending request for url (https://127.0.0.1:9/v1/receipts/notarize)"},
  };
  for (const Case& c : cases) {
    PublishOptions options = to(c.base_url);
    // Cleared so that the environment variable alone decides whether local addresses are allowed.
    options.allow_local_api = false;
    base::Environment::Map env;
    if (c.allow_local_api) env["ZELK_PUBLISH_ALLOW_LOCAL_API"] = "1";
    auto result = publish(options, env);
    ASSERT_FALSE(result.has_value()) << c.base_url;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(Publish, RefusesBeforeSendingWhenReceiptOrTokenIsMissing) {
  const fs::path home = dir_.path() / "home";
  // A sealed token of white space only, used below to show that a blank stored token counts as
  // missing.
  auto blank = home::seal_local_secret(home, " \n ", home::LocalSecret::kPublicApiToken);
  ASSERT_TRUE(blank.has_value());
  // Any JSON value passes as a receipt, so "[1, 2]" and "7" get as far as the token check. In "{}
  // {}" the first object ends at column 2 and the second starts at column 4, the column reported.
  struct Case {
    std::string receipt;  // empty: the file is missing
    std::optional<std::string> config;
    std::string message;
  } cases[] = {
      {"", std::nullopt, "failed to read receipt r.json: No such file or directory (os error 2)"},
      {"{} {}", std::nullopt, "receipt r.json is not valid JSON: trailing characters at line 1 column 4"},
      {"[1, 2]", std::nullopt,
       "missing public API token; run `zelk login`, pass --token, or set ZELK_PUBLIC_API_TOKEN"},
      {"7", home::render_config_file({std::nullopt, home::ZelkPublicConfig{*blank}}),
       "missing public API token; run `zelk login`, pass --token, or set ZELK_PUBLIC_API_TOKEN"},
      {"7", "{\"public\": 3}",
       (home / "config.json").string() +
           " is not valid JSON: invalid type: integer `3`, expected struct ZelkPublicConfig at line 1 column 12"},
  };
  for (const Case& c : cases) {
    // The cases share one directory, so files left by the previous case must go first; removing an
    // absent file is no error.
    fs::remove(dir_.path() / "r.json");
    fs::remove(home / "config.json");
    if (!c.receipt.empty()) testing::write_file(dir_.path() / "r.json", c.receipt);
    if (c.config) testing::write_file(home / "config.json", *c.config);
    // The option and the environment variable are both blank, which makes the lookup go on to the
    // config file.
    PublishOptions options = to("http://127.0.0.1:9", "   ");
    options.receipt_path = "r.json";
    auto result = publish(options, {{"ZELK_PUBLIC_API_TOKEN", " "}});
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message(), c.message);
  }
}

TEST_F(Publish, ReportsFailedAnswers) {
  PublicApiPeer peer(R"({"/v1/receipts/notarize": [
      {"status": 401, "json": {"error": {"code": "bad_token", "detail": "token revoked", "hint": "login"}}},
      {"status": 503, "body": "<html>\u0007busy</html>"},
      {"status": 200, "json": {"status": "s", "digest": "d", "public_hash": "h", "published": true}},
      {"status": 200, "json": {"status": "s", "digest": "d", "public_hash": "h", "mode": "m", "published": "yes"}}]})");
  ASSERT_TRUE(peer.ready());
  // Columns count the answer's text with a space after each colon and comma: 69 is the closing
  // brace, where the missing field is noticed, and 82 is the closing quote of "yes".
  const char* expected[] = {
      "zelk-api publish returned error [bad_token]: token revoked",
      "zelk-api publish returned HTTP 503: <html>\\u{7}busy</html>",
      "zelk-api publish returned invalid JSON: missing field `mode` at line 1 column 69",
      "zelk-api publish returned invalid JSON: invalid type: string \"yes\", expected a boolean at line 1 column 82",
  };
  for (const char* message : expected) {
    auto result = publish(to(peer.loopback_url()));
    ASSERT_FALSE(result.has_value()) << message;
    EXPECT_EQ(result.error().message(), message);
  }
}

}  // namespace
}  // namespace zelk::workspace
