/*
 * Runs load_managed_agent_config against a temporary home and compares the outcome, flattened to
 * one string by describe, with the expected text. The fixture seals a secret before each test,
 * write_config puts a config.json into the same home, and env adds that home to a test's
 * variables. The tests cover the order of sources, when the secret is opened, config files that
 * cannot be read, and a relative home.
 */
#include "zelk/adapters/agent_config.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/home/sealed_secret.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;

// "provider|model|key", "not configured", or the error's text.
std::string describe(const base::Environment::Map& vars, const fs::path& skill_dir) {
  auto config = load_managed_agent_config(base::Environment(vars), skill_dir);
  if (!config) return "error: " + config.error().message();
  if (!*config) return "not configured";
  return (*config)->provider + "|" + (*config)->model + "|" + (*config)->api_key;
}

class ManagedAgentConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    // The padding has to be gone from the result: the tests expect the bare "sealed-key".
    auto ref = home::seal_local_secret(home_, "  sealed-key \n", home::LocalSecret::kAgentKey);
    ASSERT_TRUE(ref.has_value()) << ref.error().message();
    ref_ = *ref;
  }

  void write_config(const std::string& text) { zelk::testing::write_file(home_ / "config.json", text); }
  // Works on its own copy of the map, so the const cases stay unchanged; emplace would keep a
  // ZELK_HOME already present.
  base::Environment::Map env(base::Environment::Map vars) {
    vars.emplace("ZELK_HOME", home_.string());
    return vars;
  }

  zelk::testing::TempDir dir_;
  fs::path home_;
  std::string ref_;
};

TEST_F(ManagedAgentConfigTest, TakesEachValueFromTheEnvironmentThenTheConfigFileThenTheSealedSecret) {
  // The raw string stops just after the opening quote of api_key_ref; ref_ follows, then an
  // ordinary literal closes the quote and both objects. The capital in "Anthropic" checks that the
  // file's provider is lower-cased as well.
  const std::string file_all = R"({"agent":{"provider":"Anthropic","model":"file-model","api_key_ref":")" + ref_ + "\"}}";
  const std::string file_no_model = R"({"agent":{"provider":"anthropic","api_key_ref":")" + ref_ + "\"}}";
  struct Case {
    const char* name;
    std::string config;  // empty: no config.json
    base::Environment::Map vars;
    std::string expected;
  };
  const Case cases[] = {
      {"nothing anywhere", "", {}, "not configured"},
      {"an empty file", "{}", {}, "not configured"},
      {"environment only, trimmed and lower-cased",
       "",
       {{"ZELK_AGENT_PROVIDER", " Anthropic "}, {"ZELK_AGENT_MODEL", " m1 "}, {"ANTHROPIC_API_KEY", " k1 "}},
       "anthropic|m1|k1"},
      {"file values and the sealed key", file_all, {}, "anthropic|file-model|sealed-key"},
      {"environment before the file", file_all,
       {{"ZELK_AGENT_PROVIDER", "anthropic"}, {"ZELK_AGENT_MODEL", "env-model"}, {"ZELK_AGENT_API_KEY", "env-key"}},
       "anthropic|env-model|env-key"},
      {"ZELK_AGENT_API_KEY wins over the provider's variable", "",
       {{"ZELK_AGENT_PROVIDER", "anthropic"}, {"ZELK_AGENT_MODEL", "m"}, {"ZELK_AGENT_API_KEY", "zk"},
        {"ANTHROPIC_API_KEY", "ak"}},
       "anthropic|m|zk"},
      {"a blank ZELK_AGENT_API_KEY skips the provider's variable for the sealed key", file_all,
       {{"ZELK_AGENT_API_KEY", "  "}, {"ANTHROPIC_API_KEY", "ak"}}, "anthropic|file-model|sealed-key"},
      {"a blank ZELK_AGENT_API_KEY without a sealed key", "",
       {{"ZELK_AGENT_PROVIDER", "anthropic"}, {"ZELK_AGENT_MODEL", "m"}, {"ZELK_AGENT_API_KEY", ""},
        {"ANTHROPIC_API_KEY", "ak"}},
       "not configured"},
      {"the provider's variable follows the provider", "",
       {{"ZELK_AGENT_PROVIDER", "OpenAI"}, {"ZELK_AGENT_MODEL", "m"}, {"OPENAI_API_KEY", "ok"},
        {"ANTHROPIC_API_KEY", "ak"}},
       "openai|m|ok"},
      {"a blank provider in the environment hides the file's", file_all, {{"ZELK_AGENT_PROVIDER", " "}},
       "not configured"},
      {"a blank model in the environment hides the file's", file_all, {{"ZELK_AGENT_MODEL", ""}}, "not configured"},
      {"no model anywhere", file_no_model, {{"ANTHROPIC_API_KEY", "ak"}}, "not configured"},
      {"null members are absent", R"({"agent":{"provider":null,"model":"m"}})", {{"ANTHROPIC_API_KEY", "ak"}},
       "not configured"},
      {"an empty key reference opens nothing", R"({"agent":{"provider":"anthropic","model":"m","api_key_ref":""}})",
       {}, "not configured"},
  };
  for (const auto& c : cases) {
    // The whole loop shares one home, so a file left by the previous case would feed the next;
    // removing a file that is not there is no error.
    fs::remove(home_ / "config.json");
    if (!c.config.empty()) write_config(c.config);
    EXPECT_EQ(describe(env(c.vars), dir_.path()), c.expected) << c.name;
  }
}

TEST_F(ManagedAgentConfigTest, OpensTheSealedSecretOnlyWhenItsKeyIsNeeded) {
  // A damaged secret goes unnoticed while the key comes from the environment
  // or no model is configured, and fails the call once it must be opened.
  zelk::testing::write_file(home_ / "keys" / (ref_ + ".json"), "{\"alg\":");
  write_config(R"({"agent":{"provider":"anthropic","model":"m","api_key_ref":")" + ref_ + "\"}}");
  EXPECT_EQ(describe(env({{"ANTHROPIC_API_KEY", "ak"}}), dir_.path()), "anthropic|m|ak");
  // The blank model hides the file's "m", and the loader returns before it reaches the key, so the
  // damaged secret is not opened.
  EXPECT_EQ(describe(env({{"ZELK_AGENT_MODEL", ""}}), dir_.path()), "not configured");
  // With no variables but the home, the key can come from the sealed secret alone, so the error
  // names its file.
  const std::string opened = describe(env({}), dir_.path());
  EXPECT_TRUE(opened.starts_with("error: zelk local agent key corrupted or unreadable at " +
                                 (home_ / "keys" / (ref_ + ".json")).string() + ": "))
      << opened;

  // A reference that is not one zelk generates is never opened as a path.
  zelk::testing::write_file(dir_.path() / "planted.json", "{}");
  // Secrets sit in the home's keys directory, so joining this reference and ".json" to it would
  // climb two levels to the planted.json just written.
  write_config(R"({"agent":{"provider":"anthropic","model":"m","api_key_ref":"../../planted"}})");
  const std::string planted = describe(env({}), dir_.path());
  EXPECT_TRUE(planted.starts_with("error: zelk local agent key corrupted or unreadable at ")) << planted;
  EXPECT_EQ(planted.find("sealed-key"), std::string::npos);
}

TEST_F(ManagedAgentConfigTest, AConfigFileThatCannotBeReadFailsEvenWhenTheEnvironmentHasEverything) {
  // These three make a complete configuration without a config file, so an error below must come
  // from the file.
  const base::Environment::Map everything = {
      {"ZELK_AGENT_PROVIDER", "anthropic"}, {"ZELK_AGENT_MODEL", "m"}, {"ZELK_AGENT_API_KEY", "secret-key-1"}};
  const std::string path = (home_ / "config.json").string();
  struct Case {
    std::string text;
    std::string expected;
  };
  // Positions count from 1: in the third text the 5 is the 19th character, hence column 19.
  const Case cases[] = {
      {"{", "error: " + path + " is not valid JSON: EOF while parsing an object at line 1 column 1"},
      {"[]", "error: " + path + " must contain a JSON object."},
      {R"({"agent":{"model":5}})", "error: " + path + " is not valid JSON: invalid type: integer `5`, expected a string at line 1 column 19"},
  };
  for (const auto& c : cases) {
    write_config(c.text);
    EXPECT_EQ(describe(env(everything), dir_.path()), c.expected) << c.text;
  }
  // mkfifo fails when the path exists, so the last case's file has to go first.
  fs::remove(home_ / "config.json");
  ASSERT_EQ(::mkfifo((home_ / "config.json").c_str(), 0600), 0);
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here, so
  // the call has to come back with an error instead of hanging.
  const std::string fifo = describe(env(everything), dir_.path());
  EXPECT_TRUE(fifo.starts_with("error: ")) << fifo;
  EXPECT_EQ(fifo.find("secret-key-1"), std::string::npos);
}

TEST_F(ManagedAgentConfigTest, FindsARelativeHomeFromTheSkillDirectory) {
  const fs::path skill = dir_.path() / "skill";
  fs::create_directories(skill / "state");
  zelk::testing::write_file(skill / "state" / "config.json", R"({"agent":{"provider":"anthropic","model":"rel"}})");
  // The map goes in without env because it carries its own ZELK_HOME; "state" joined to skill
  // gives the directory whose config.json holds the model "rel".
  EXPECT_EQ(describe({{"ZELK_HOME", "state"}, {"ANTHROPIC_API_KEY", "ak"}}, skill), "anthropic|rel|ak");
}

}  // namespace
}  // namespace zelk::adapters
