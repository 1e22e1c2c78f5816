/*
 * Checks reading, writing, key names and secret storage against real files in temporary
 * directories. Most tests are tables run through one loop, and error messages are compared in
 * full, so the wording and the positions given by the JSON reader and the system are pinned too.
 * The tables for round trips and damaged files give each row its own directory, so rows cannot
 * affect one another.
 */
#include "zelk/home/config_file.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/home/sealed_secret.h"

namespace zelk::home {
namespace {

namespace fs = std::filesystem;

// The directory itself exists, so this takes the missing-file branch, not the one for a missing
// home.
TEST(ReadConfigFile, MissingFileIsAnEmptyConfiguration) {
  testing::TempDir dir;
  auto config = read_config_file(dir.path() / "config.json");
  ASSERT_TRUE(config.has_value());
  EXPECT_EQ(*config, ZelkConfigFile{});
}

TEST(ReadConfigFile, ReadsSectionsAndWritesThemBack) {
  struct Case {
    const char* text;
    ZelkConfigFile expected;
    const char* written;
  } cases[] = {
      {R"({"agent": null, "public": {}})", {std::nullopt, ZelkPublicConfig{}}, "{\n  \"public\": {}\n}\n"},
      {R"({"agent": {"provider": "x", "extra": 1}, "other": true})",
       {ZelkAgentConfig{"x", std::nullopt, std::nullopt}, std::nullopt},
       "{\n  \"agent\": {\n    \"provider\": \"x\"\n  }\n}\n"},
      {R"({"agent": ["p", "m", null], "public": [null]})",
       {ZelkAgentConfig{"p", "m", std::nullopt}, ZelkPublicConfig{}},
       "{\n  \"agent\": {\n    \"provider\": \"p\",\n    \"model\": \"m\"\n  },\n  \"public\": {}\n}\n"},
      {R"({"public": {"api_token_ref": "local_public_api_token_0123456789abcdef01234567"},
           "agent": {"api_key_ref": "r", "model": "Gr\u00fc\u00dfe \"m\"", "provider": "a"}})",
       {ZelkAgentConfig{"a", "Grüße \"m\"", "r"},
        ZelkPublicConfig{"local_public_api_token_0123456789abcdef01234567"}},
       "{\n  \"agent\": {\n    \"provider\": \"a\",\n    \"model\": \"Grüße \\\"m\\\"\",\n"
       "    \"api_key_ref\": \"r\"\n  },\n"
       "  \"public\": {\n    \"api_token_ref\": \"local_public_api_token_0123456789abcdef01234567\"\n  }\n}\n"},
      {"{}", {}, "{}\n"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "config.json";
    testing::write_file(path, c.text);
    auto config = read_config_file(path);
    ASSERT_TRUE(config.has_value()) << c.text << ": " << config.error().message();
    EXPECT_EQ(*config, c.expected) << c.text;
    ASSERT_TRUE(write_config_file(path, *config).has_value());
    EXPECT_EQ(testing::read_file(path), c.written) << c.text;
    // The file must equal the rendering byte for byte, as write_config_file adds nothing of its
    // own.
    EXPECT_EQ(render_config_file(*config), c.written);
  }
}

// Columns count from 1 and point at the last character consumed: in `{"agent": {}} x` the stray x
// is the 15th, and the repeated "provider" ends at the 38th. Empty text has consumed nothing,
// hence column 0. `[]` and `"text"` are well-formed JSON, so they pass the first parse and fail on
// shape. The section ["p"] fails although an object may leave members out, because an array needs
// a value for each member.
TEST(ReadConfigFile, RefusesDamagedFiles) {
  struct Case {
    std::string text;
    LocalConfigError::Kind kind;
    std::string detail;  // what follows "<path>" in the message
  } cases[] = {
      {"", LocalConfigError::Kind::kInvalidJson, " is not valid JSON: EOF while parsing a value at line 1 column 0"},
      {" \n ", LocalConfigError::Kind::kInvalidJson,
       " is not valid JSON: EOF while parsing a value at line 2 column 1"},
      {"{\"agent\": {}} x", LocalConfigError::Kind::kInvalidJson,
       " is not valid JSON: trailing characters at line 1 column 15"},
      {"[]", LocalConfigError::Kind::kNotAnObject, " must contain a JSON object."},
      {"\"text\"", LocalConfigError::Kind::kNotAnObject, " must contain a JSON object."},
      {R"({"agent": {"provider": "a", "provider": "b"}})", LocalConfigError::Kind::kInvalidJson,
       " is not valid JSON: duplicate field `provider` at line 1 column 38"},
      {R"({"agent": {"model": 5}})", LocalConfigError::Kind::kInvalidJson,
       " is not valid JSON: invalid type: integer `5`, expected a string at line 1 column 21"},
      {R"({"public": "x"})", LocalConfigError::Kind::kInvalidJson,
       " is not valid JSON: invalid type: string \"x\", expected struct ZelkPublicConfig at line 1 column 14"},
      {R"({"agent": ["p"]})", LocalConfigError::Kind::kInvalidJson,
       " is not valid JSON: invalid length 1, expected struct ZelkAgentConfig with 3 elements at line 1 column 15"},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    const fs::path path = dir.path() / "config.json";
    testing::write_file(path, c.text);
    auto config = read_config_file(path);
    ASSERT_FALSE(config.has_value()) << c.text;
    EXPECT_EQ(config.error().kind(), c.kind) << c.text;
    EXPECT_EQ(config.error().message(), path.string() + c.detail) << c.text;
  }
}

TEST(ReadConfigFile, UnreadableFilesAreIoErrorsWithoutThePath) {
  testing::TempDir dir;
  const fs::path not_text = dir.path() / "bytes.json";
  // The byte 0xff cannot occur in UTF-8, so the text is refused for its encoding before any JSON
  // is parsed.
  testing::write_file(not_text, "{\"agent\": {\"model\": \"\xff\"}}");
  fs::create_directories(dir.path() / "dir.json");
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {not_text, "stream did not contain valid UTF-8"},
      {dir.path() / "dir.json", "Is a directory (os error 21)"},
      {dir.path() / "file" / "config.json", "Not a directory (os error 20)"},
  };
  // Needed before the loop: a plain file as the parent makes opening the home fail with ENOTDIR.
  // Without it the parent would be missing, and the third row would read as an empty
  // configuration.
  testing::write_file(dir.path() / "file", "");
  for (const auto& c : cases) {
    auto config = read_config_file(c.path);
    ASSERT_FALSE(config.has_value()) << c.path;
    EXPECT_EQ(config.error().kind(), LocalConfigError::Kind::kIo);
    EXPECT_EQ(config.error().message(), c.message);
  }
}

// Nothing opens the FIFO for writing, so a blocking open would hang here. The read sees end of
// file at once instead, and the empty text reaches the parser, which is why the failure is a JSON
// error and not an I/O error.
TEST(ReadConfigFile, NeverWaitsOnAFifo) {
  testing::TempDir dir;
  const fs::path path = dir.path() / "config.json";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto config = read_config_file(path);
  ASSERT_FALSE(config.has_value());
  EXPECT_EQ(config.error().message(),
            path.string() + " is not valid JSON: EOF while parsing a value at line 1 column 0");
}

TEST(WriteConfigFile, ReplacesTheFileWithModeSixHundred) {
  testing::TempDir dir;
  // Neither `new` nor `home` exists, so the first write has to make both.
  const fs::path path = dir.path() / "new" / "home" / "config.json";
  ASSERT_TRUE(write_config_file(path, {}).has_value());
  EXPECT_EQ(testing::permission_bits(path), 0600u);
  ::chmod(path.c_str(), 0644);
  // The mode was just widened to 0644, so this write must bring back 0600. It does because the
  // mode comes from the new temporary file, not from the file it replaces.
  ASSERT_TRUE(write_config_file(path, {ZelkAgentConfig{}, std::nullopt}).has_value());
  EXPECT_EQ(testing::permission_bits(path), 0600u);
  EXPECT_EQ(testing::read_file(path), "{\n  \"agent\": {}\n}\n");
  // Two writes have happened by now; a temporary file left by either would raise the count above
  // 1.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(path.parent_path())) ++entries;
  EXPECT_EQ(entries, 1u) << "no temporary file is left behind";
}

// A row with nullopt must be refused. Those rows differ from a real key by case, a dash for the
// underscore or a trailing space, or are empty, which shows that matching neither folds case nor
// trims.
TEST(ParseConfigKey, AcceptsExactlyTheFourKeys) {
  struct Case {
    const char* text;
    std::optional<ConfigKey> key;
  } cases[] = {
      {"agent.provider", ConfigKey::kAgentProvider},
      {"agent.model", ConfigKey::kAgentModel},
      {"agent.api_key", ConfigKey::kAgentApiKey},
      {"public.api_token", ConfigKey::kPublicApiToken},
      {"Agent.Model", std::nullopt},
      {"agent.api-key", std::nullopt},
      {"", std::nullopt},
      {"agent.model ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto key = parse_config_key(c.text);
    if (c.key) {
      ASSERT_TRUE(key.has_value()) << c.text;
      EXPECT_EQ(*key, *c.key);
    } else {
      ASSERT_FALSE(key.has_value()) << c.text;
      EXPECT_EQ(key.error().message(), std::string("unsupported zelk config key ") + c.text);
    }
  }
}

// The first three steps form a chain, each starting from the previous result, so the later checks
// also show that earlier settings survive.
TEST(StoreLocalSecret, SetsPlainKeysAndSealsSecretKeys) {
  testing::TempDir dir;
  const fs::path home = dir.path() / "home";
  auto model = store_local_secret({}, ConfigKey::kAgentModel, "my model", home);
  ASSERT_TRUE(model.has_value());
  EXPECT_EQ(*model, (ZelkConfigFile{ZelkAgentConfig{std::nullopt, "my model", std::nullopt}, std::nullopt}));
  EXPECT_FALSE(fs::exists(home)) << "plain keys write nothing";

  auto keyed = store_local_secret(*model, ConfigKey::kAgentApiKey, "sk-1", home);
  ASSERT_TRUE(keyed.has_value());
  const std::string first = *keyed->agent->api_key_ref;
  EXPECT_TRUE(is_local_secret_reference(LocalSecret::kAgentKey, first)) << first;
  EXPECT_EQ(keyed->agent->model, "my model");

  auto rekeyed = store_local_secret(*keyed, ConfigKey::kAgentApiKey, "sk-2", home);
  ASSERT_TRUE(rekeyed.has_value());
  // Storing again yields a new reference instead of overwriting the first sealed file, so a saved
  // configuration that has not been rewritten yet still names a file that exists.
  EXPECT_NE(*rekeyed->agent->api_key_ref, first);
  EXPECT_TRUE(fs::exists(keys_directory(home) / (first + ".json"))) << "the old sealed file stays";
  // value_or turns a failed read into a plain mismatch, where dereferencing would be undefined.
  EXPECT_EQ(read_local_secret(home, LocalSecret::kAgentKey, *rekeyed->agent->api_key_ref).value_or(""), "sk-2");

  // Starts from an empty configuration to show that a token creates the public section alone.
  auto token = store_local_secret({}, ConfigKey::kPublicApiToken, "tok", home);
  ASSERT_TRUE(token.has_value());
  EXPECT_FALSE(token->agent.has_value());
  EXPECT_TRUE(is_local_secret_reference(LocalSecret::kPublicApiToken, *token->public_->api_token_ref));
}

TEST(StoreLocalSecret, SealingFailureLeavesTheConfigurationUnchanged) {
  testing::TempDir dir;
  // A plain file where the keys directory belongs makes sealing fail with ENOTDIR. This also works
  // when the tests run as root, whom permission bits would not stop.
  testing::write_file(dir.path() / "home" / "keys", "not a directory");
  auto stored = store_local_secret({}, ConfigKey::kAgentApiKey, "sk", dir.path() / "home");
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error().kind(), LocalConfigError::Kind::kIo);
  EXPECT_EQ(stored.error().message(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace zelk::home
