/*
 * Runs the token lookup against a home in a temporary directory, to which ZELK_HOME points in an
 * environment made by the test. One test goes down the order of sources until no token is left.
 * The other covers failures that have to be reported and must not pass for a missing token.
 */
#include "zelk/home/public_api_token.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/home/config_file.h"
#include "zelk/home/sealed_secret.h"

namespace zelk::home {
namespace {

namespace fs = std::filesystem;

TEST(ResolvePublicApiToken, TakesTheFirstNonBlankSource) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  // The blanks are sealed along with the token, so the expected "sealed-token" shows that the
  // lookup trims after opening the secret.
  auto sealed = seal_local_secret(home, "  sealed-token\n", LocalSecret::kPublicApiToken);
  auto blank = seal_local_secret(home, " \t\n", LocalSecret::kPublicApiToken);
  ASSERT_TRUE(sealed.has_value() && blank.has_value());
  // Renders a configuration without an agent section, whose public section holds just the given
  // reference.
  auto config_with = [](std::optional<std::string> ref) {
    return render_config_file({std::nullopt, ZelkPublicConfig{std::move(ref)}});
  };
  struct Case {
    const char* name;
    std::optional<std::string> explicit_token;
    std::optional<std::string> env_token;
    std::optional<std::string> config;  // absent: no config.json
    std::optional<std::string> expected;
  } cases[] = {
      {"explicit, trimmed", " flag-token ", "env-token", config_with(*sealed), "flag-token"},
      {"blank explicit falls to the environment", "   ", " env-token\n", config_with(*sealed), "env-token"},
      {"blank environment falls to the sealed token", std::nullopt, "  ", config_with(*sealed), "sealed-token"},
      {"reference with blanks around it", std::nullopt, std::nullopt, config_with(" " + *sealed + " "),
       "sealed-token"},
      {"no config.json", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
      {"no public section", std::nullopt, std::nullopt, "{\"agent\": {}}", std::nullopt},
      {"blank reference", std::nullopt, std::nullopt, config_with(" "), std::nullopt},
      {"sealed token blank after trimming", std::nullopt, std::nullopt, config_with(*blank), std::nullopt},
  };
  for (const auto& c : cases) {
    // The cases share one home, so the file of the case before has to go; otherwise "no
    // config.json" would find an old one. Removing a file that is not there is no error, which the
    // first round relies on.
    fs::remove(home / "config.json");
    if (c.config) testing::write_file(home / "config.json", *c.config);
    base::Environment::Map env{{"ZELK_HOME", home.string()}};
    if (c.env_token) env["ZELK_PUBLIC_API_TOKEN"] = *c.env_token;
    std::optional<std::string_view> explicit_token;
    if (c.explicit_token) explicit_token = *c.explicit_token;
    auto token = resolve_public_api_token(explicit_token, base::Environment(env), dir.path());
    // Finding no token is a success that holds nothing, so this must pass for the rows expecting
    // std::nullopt too.
    ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error().message();
    EXPECT_EQ(*token, c.expected) << c.name;
  }
}

TEST(ResolvePublicApiToken, ReportsUnreadableConfigurationAndSecrets) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  const base::Environment env({{"ZELK_HOME", home.string()}});
  // The rows fail at three successive steps. "[]" is valid JSON but no object. The second
  // reference is well formed but has the agent key's prefix where a public API token is wanted.
  // The third passes that check, but nothing was ever sealed in this home, so the system's text
  // for a missing file is reported.
  struct Case {
    std::string config;
    std::string message;
  } cases[] = {
      {"[]", (home / "config.json").string() + " must contain a JSON object."},
      {"{\"public\": {\"api_token_ref\": \"local_agent_key_0123456789abcdef01234567\"}}",
       "zelk local agent key corrupted or unreadable at " + home.string() +
           "/keys/local_agent_key_0123456789abcdef01234567.json: invalid secret reference"},
      {"{\"public\": {\"api_token_ref\": \"local_public_api_token_0123456789abcdef01234567\"}}",
       "zelk local agent key corrupted or unreadable at " + home.string() +
           "/keys/local_public_api_token_0123456789abcdef01234567.json: No such file or directory (os error 2)"},
  };
  for (const auto& c : cases) {
    testing::write_file(home / "config.json", c.config);
    // With no token given and none in the environment, the lookup has to go on to the home.
    auto token = resolve_public_api_token(std::nullopt, env, dir.path());
    ASSERT_FALSE(token.has_value()) << c.config;
    EXPECT_EQ(token.error().message(), c.message);
  }
}

}  // namespace
}  // namespace zelk::home
