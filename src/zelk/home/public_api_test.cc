/*
 * Checks the choice of base URL, the reading of switches and the parsing of failure bodies, mostly
 * with tables of cases. Each case builds its own environment and sets a variable only when the
 * case has a value, which keeps an unset variable apart from an empty one. The parser is tried on
 * bodies just inside and just outside what it accepts.
 */
#include "zelk/home/public_api.h"

#include <gtest/gtest.h>

namespace zelk::home {
namespace {

TEST(PublicApiBaseUrl, TakesTheFirstCandidateThatCleansToAText) {
  struct Case {
    std::optional<std::string> explicit_url;
    std::optional<std::string> env_url;
    std::string expected;
  };
  // "///" is nothing but slashes and U+3000 is white space outside ASCII, so in both rows the
  // option leaves no text and the variable is used. In the fourth row neither source leaves a text
  // and the default is taken.
  const Case cases[] = {
      {" https://x.test/api// ", std::nullopt, "https://x.test/api"},
      {"///", "http://env.test/", "http://env.test"},
      {" \u3000 ", "http://env.test", "http://env.test"},
      {"///", " / ", std::string(kDefaultPublicApiBaseUrl)},
      {std::nullopt, std::nullopt, std::string(kDefaultPublicApiBaseUrl)},
      // No syntax check here: the transport refuses what is no URL.
      {"ftp://x", "http://env.test", "ftp://x"},
      {std::nullopt, "http://127.0.0.1:9", "http://127.0.0.1:9"},
  };
  for (const Case& c : cases) {
    base::Environment env;
    if (c.env_url) env.set("ZELK_PUBLIC_API_BASE_URL", *c.env_url);
    std::optional<std::string_view> given;
    // The view borrows the string of the case, which outlives the call.
    if (c.explicit_url) given = *c.explicit_url;
    EXPECT_EQ(public_api_base_url(given, env), c.expected) << c.explicit_url.value_or("<none>");
  }
  // The slash ending the base and the one starting the route become a single one.
  EXPECT_EQ(public_api_route_url("https://x.test/p/", "/v1/index"), "https://x.test/p/v1/index");
}

TEST(EnvFlagEnabled, AcceptsFiveExactTextsAndTheFlag) {
  struct Case {
    std::optional<std::string> value;
    bool flag;
    bool expected;
  };
  // The last row holds "no" and still expects true, because a set flag decides before the variable
  // is read.
  const Case cases[] = {
      {" yes ", false, true}, {"1", false, true},  {"TRUE", false, true}, {"true", false, true},
      {"YES", false, true},   {"Yes", false, false}, {"on", false, false}, {"2", false, false},
      {"", false, false},     {std::nullopt, false, false}, {"no", true, true},
  };
  for (const Case& c : cases) {
    base::Environment env;
    if (c.value) env.set(std::string(kLoginAllowLocalApiVariable), *c.value);
    EXPECT_EQ(env_flag_enabled(c.flag, env, kLoginAllowLocalApiVariable), c.expected) << c.value.value_or("<unset>");
    // Each command reads only its own switch.
    EXPECT_EQ(env_flag_enabled(c.flag, env, kPublishAllowLocalApiVariable), c.flag);
  }
}

TEST(ParseErrorEnvelope, ReadsOnlyOneWholeEnvelope) {
  // The members come in another order than in the spec, and unknown ones stand at both levels ("x"
  // and "y").
  auto full = parse_error_envelope(
      R"({"error": {"hint": "wait", "code": "rate_limited", "detail": "slow down", "retry_after_seconds": 30, "x": [1]}, "y": 2})");
  ASSERT_TRUE(full.has_value());
  EXPECT_EQ(full->error, (ErrorPayload{"rate_limited", "slow down", "wait", 30}));
  // Records may also come as arrays: the outer one holds the envelope's single member, the inner
  // one the payload's four.
  auto array_form = parse_error_envelope(R"([["c", "d", null, null]])");
  ASSERT_TRUE(array_form.has_value());
  EXPECT_EQ(array_form->error, (ErrorPayload{"c", "d", std::nullopt, std::nullopt}));

  // 4294967296 is 2^32, one more than the uint32_t retry time can hold. The third body lacks the
  // required detail, and the last has a second value after the envelope.
  const char* refused[] = {
      "",
      "<html>bad gateway</html>",
      R"({"error": {"code": "c"}})",
      R"({"error": {"code": "c", "detail": "d", "retry_after_seconds": -1}})",
      R"({"error": {"code": "c", "detail": "d", "retry_after_seconds": 1.5}})",
      R"({"error": {"code": "c", "detail": "d", "retry_after_seconds": 4294967296}})",
      R"({"error": {"code": "c", "detail": "d", "code": "e"}})",
      R"({"error": {"code": 1, "detail": "d"}})",
      R"({"error": {"code": "c", "detail": "d"}} {"second": true})",
  };
  for (const char* body : refused) EXPECT_FALSE(parse_error_envelope(body).has_value()) << body;
  EXPECT_TRUE(parse_error_envelope(R"({"error": {"code": "c", "detail": "d", "retry_after_seconds": 4294967295}} )")
                  .has_value());
}

}  // namespace
}  // namespace zelk::home
