/*
 * Pins the hosted publish request and its answer as exact text. The first test fixes the JSON body
 * built from a package, the second feeds answer bodies to the reader, and the third checks which
 * registry URLs may receive the public API token. The last two run tables of cases and fold each
 * outcome into one string, so successes and failures are compared the same way.
 */
#include "zelk/registry/hosted_publish.h"

#include <gtest/gtest.h>

namespace zelk::registry {
namespace {

TEST(HostedPublish, BodyHoldsOnlyWhatThePackageHas) {
  // With no files, profile or version given, their members are left out rather than written as
  // null or an empty list.
  PublishPackage bare{"# skill\n", {}, std::nullopt, std::nullopt};
  EXPECT_EQ(hosted_publish_body(bare, std::nullopt), R"({"markdown":"# skill\n"})");
  EXPECT_EQ(hosted_publish_body(bare, "1.0"), R"({"markdown":"# skill\n","version":"1.0"})");
  PublishPackage full{"m", {{"a.md", "\"a\"\t"}, {"b/c.md", "c"}}, "runners: {}\n", std::nullopt};
  // The order of the members is part of the expectation, and the quotes and tab in the first file
  // come out as JSON escapes.
  EXPECT_EQ(hosted_publish_body(full, "2"),
            R"({"markdown":"m","profile_document":"runners: {}\n","version":"2","package_files":[{"path":"a.md","content":"\"a\"\t"},{"path":"b/c.md","content":"c"}]})");
}

TEST(HostedPublish, AnswerReading) {
  // The error columns below count these 183 characters. With the 31 before them, a missing
  // run_command is told at the closing brace, 31 + 183 + 1 = 215, so editing a value here moves
  // the three columns that lie past it.
  const std::string fields =
      R"("status":"published","skill_id":"acme/tool","owner":"acme","name":"tool","version":"1","digest":"sha256:d",)"
      R"("trust_tier":"gold","public_url":"https://x/acme/tool","install_command":"i")";
  struct Case {
    std::string body, result;
  } cases[] = {
      {"{\"status\":\"whatever\",\"publish\":{" + fields + ",\"run_command\":\"r\",\"extra\":1}} \n", "ok r none"},
      {"{\"status\":\"success\",\"publish\":{" + fields + ",\"run_command\":\"r\",\"profile_digest\":null}}", "ok r none"},
      {"{\"status\":\"success\",\"publish\":{" + fields + ",\"run_command\":\"r\",\"profile_digest\":\"p\"}}", "ok r p"},
      {"{\"status\":\"success\",\"publish\":{" + fields + "}}", "missing field `run_command` at line 1 column 215"},
      {"{\"status\":\"success\",\"publish\":{" + fields + ",\"run_command\":\"r\",\"name\":\"x\"}}",
       "duplicate field `name` at line 1 column 239"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"status\":\"success\",\"publish\":{" + fields + ",\"run_command\":\"r\"}} x",
       "trailing characters at line 1 column 236"},
  };
  for (const auto& c : cases) {
    auto answer = read_hosted_publish_answer(c.body);
    // A null profile_digest and an absent one both show as none.
    const std::string shown =
        answer ? "ok " + answer->run_command + " " + answer->profile_digest.value_or("none") : answer.error();
    EXPECT_EQ(shown, c.result) << c.body;
  }
}

TEST(HostedPublish, TheTokenOnlyTravelsToThePublicApiOrTheOfficialRegistry) {
  const std::string refused_default =
      "remote registry publish sends the public API token only to https://api.zelk.dev or the official registry";
  // A path after the host is accepted, while plain http or port 8443 is refused. Plain http passes
  // for the configured loopback base once ZELK_REGISTRY_ALLOW_LOCAL_API is set, even with spaces
  // around its value, and the port must still match: 9090 is refused against 8080.
  struct Case {
    std::string url;
    base::Environment::Map env;
    std::string result;
  } cases[] = {
      {"https://api.zelk.dev/registry", {}, "sent"},
      {"https://registry.zelk.dev/", {}, "sent"},
      {"https://zelk.dev", {}, "sent"},
      {"http://registry.zelk.dev", {}, refused_default},
      {"https://registry.example", {}, refused_default},
      {"https://api.zelk.dev:8443", {}, refused_default},
      {"https://other.example/api", {{"ZELK_PUBLIC_API_BASE_URL", "https://other.example"}}, "sent"},
      {"http://public.example", {{"ZELK_PUBLIC_API_BASE_URL", "http://public.example"}, {"ZELK_REGISTRY_ALLOW_LOCAL_API", "1"}},
       "remote registry publish sends the public API token only to http://public.example or the official registry"},
      {"http://127.0.0.1:8080", {{"ZELK_PUBLIC_API_BASE_URL", "http://127.0.0.1:8080/"}},
       "remote registry publish sends the public API token only to http://127.0.0.1:8080 or the official registry"},
      {"http://127.0.0.1:8080/r", {{"ZELK_PUBLIC_API_BASE_URL", "http://127.0.0.1:8080"}, {"ZELK_REGISTRY_ALLOW_LOCAL_API", " yes "}},
       "sent"},
      {"http://127.0.0.1:9090", {{"ZELK_PUBLIC_API_BASE_URL", "http://127.0.0.1:8080"}, {"ZELK_REGISTRY_ALLOW_LOCAL_API", "1"}},
       "remote registry publish sends the public API token only to http://127.0.0.1:8080 or the official registry"},
  };
  for (const auto& c : cases) {
    auto checked = check_hosted_publish_target(c.url, base::Environment(c.env));
    EXPECT_EQ(checked ? "sent" : checked.error().message, c.result) << c.url;
    if (!checked) {
      EXPECT_EQ(checked.error().exit_code, 64) << c.url;
    }
  }
}

}  // namespace
}  // namespace zelk::registry
