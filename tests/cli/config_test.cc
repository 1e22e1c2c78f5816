// `zelk config`: the set/get/list texts and documents, secrets shown only as
// "[encrypted]", secrets read from standard input, the permission bits of
// everything written, and damaged or refused input.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

const std::string kHeader = "\n  ✓  config  success\n";

std::string json_key(const std::string& action, const std::string& key, const std::string& value) {
  return "{\n  \"status\": \"success\",\n  \"config\": {\n    \"action\": \"" + action + "\",\n    \"key\": \"" + key +
         "\",\n    \"value\": " + value + "\n  }\n}\n";
}

// Every regular file below `root`, with its content.
std::vector<std::pair<fs::path, std::string>> files_below(const fs::path& root) {
  std::vector<std::pair<fs::path, std::string>> out;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    if (e.is_regular_file()) out.emplace_back(e.path(), read_file(e.path()));
  }
  return out;
}

std::string sealed_reference(const fs::path& home, const std::string& member) {
  std::smatch m;
  const std::string config = read_file(home / "config.json");
  EXPECT_TRUE(std::regex_search(config, m, std::regex("\"" + member + "\": \"([a-z_0-9]+)\""))) << config;
  return m[1];
}

RunResult open_with_python(const fs::path& home, const std::string& reference) {
  return run_program(
      "/usr/bin/python3",
      {std::string(ZELK_SOURCE_DIR) + "/tests/cli/config/open_sealed_secret.py", home.string(), reference},
      {.env = {{"PATH", "/usr/bin:/bin"}}});
}

TEST(CliConfig, SetGetAndListShowSecretsOnlyAsEncrypted) {
  TempDir dir;
  const fs::path home = dir.path() / ".home" / ".zelk";
  struct Step {
    std::vector<std::string> args;
    std::string out;
  } steps[] = {
      {{"config", "list"}, "\n  No config values set.\n\n"},
      {{"config", "list", "--json"},
       "{\n  \"status\": \"success\",\n  \"config\": {\n    \"action\": \"list\",\n    \"values\": {}\n  }\n}\n"},
      {{"config", "get", "agent.provider"}, kHeader},
      {{"config", "get", "--json", "agent.provider"}, json_key("get", "agent.provider", "null")},
      {{"config", "set", "agent.model", "my", "model", "name"}, kHeader + "  agent.model  my model name\n"},
      {{"config", "set", "public.api_token", "tok-secret-1", "--json"},
       json_key("set", "public.api_token", "\"[encrypted]\"")},
      {{"config", "list"}, kHeader + "  agent.model       my model name\n  public.api_token  [encrypted]\n"},
      {{"config", "set", "agent.api_key", "sk-secret-2"}, kHeader + "  agent.api_key  [encrypted]\n"},
      {{"config", "get", "agent.api_key", "--json", "--json"}, json_key("get", "agent.api_key", "\"[encrypted]\"")},
      {{"config", "set", "agent.provider", ""}, kHeader},
      {{"config", "list", "--json"},
       "{\n  \"status\": \"success\",\n  \"config\": {\n    \"action\": \"list\",\n    \"values\": {\n"
       "      \"agent\": {\n        \"provider\": \"\",\n        \"model\": \"my model name\",\n"
       "        \"api_key_ref\": \"[encrypted]\"\n      },\n      \"public\": {\n"
       "        \"api_token_ref\": \"[encrypted]\"\n      }\n    }\n  }\n}\n"},
      {{"config", "list"},
       kHeader +
           "  agent.model       my model name\n  agent.api_key     [encrypted]\n  public.api_token  [encrypted]\n"},
      {{"config", "set", "agent.provider", "-"}, kHeader + "  agent.provider  -\n"},
  };
  std::string everything_shown;
  for (const auto& s : steps) {
    RunResult r = run_zelk(s.args, {.cwd = dir.path(), .stdin_text = "not read\n"});
    EXPECT_EQ(r.status, 0) << s.args[1] << " " << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, s.out) << s.args[1];
    everything_shown += r.out + r.err;
  }
  const std::string key_ref = sealed_reference(home, "api_key_ref");
  const std::string token_ref = sealed_reference(home, "api_token_ref");
  for (const std::string& hidden : {std::string("tok-secret-1"), std::string("sk-secret-2"), key_ref, token_ref}) {
    EXPECT_EQ(everything_shown.find(hidden), std::string::npos) << hidden;
  }
  EXPECT_EQ(open_with_python(home, key_ref).out, "sk-secret-2");
  EXPECT_EQ(open_with_python(home, token_ref).out, "tok-secret-1");
  EXPECT_EQ(read_file(home / "config.json"),
            "{\n  \"agent\": {\n    \"provider\": \"-\",\n    \"model\": \"my model name\",\n    \"api_key_ref\": \"" +
                key_ref + "\"\n  },\n  \"public\": {\n    \"api_token_ref\": \"" + token_ref + "\"\n  }\n}\n");
}

TEST(CliConfig, SecretFromStandardInputStaysOutOfArgvOutputAndPlainFiles) {
  TempDir dir;
  const fs::path home = dir.path() / "zhome";
  const std::map<std::string, std::string> env = {{"ZELK_HOME", home.string()}};
  struct Case {
    std::string key;
    std::string member;
    std::string input;
    std::string secret;
  } cases[] = {
      {"agent.api_key", "api_key_ref", "sk-ant-from-stdin-Grüße\r\n", "sk-ant-from-stdin-Grüße"},
      {"public.api_token", "api_token_ref", " token from stdin \n\n", " token from stdin \n"},
      {"agent.api_key", "api_key_ref", std::string(65536, 'k'), std::string(65536, 'k')},
  };
  for (const auto& c : cases) {
    const std::vector<std::string> args = {"config", "set", c.key, "-"};
    RunResult r = run_zelk(args, {.cwd = dir.path(), .env = env, .stdin_text = c.input});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kHeader + "  " + c.key + "  [encrypted]\n");
    const std::string trimmed_secret = c.secret.substr(0, 24);
    for (const auto& arg : args) EXPECT_EQ(arg.find(trimmed_secret), std::string::npos);
    EXPECT_EQ((r.out + r.err).find(trimmed_secret), std::string::npos);
    for (const auto& [path, content] : files_below(dir.path())) {
      EXPECT_EQ(content.find(trimmed_secret), std::string::npos) << path;
    }
    RunResult opened = open_with_python(home, sealed_reference(home, c.member));
    EXPECT_EQ(opened.status, 0) << opened.err;
    EXPECT_EQ(opened.out, c.secret);
  }
}

TEST(CliConfig, RefusesStandardInputOverTheLimitAndWritesNothing) {
  TempDir dir;
  const fs::path home = dir.path() / "zhome";
  RunResult r =
      run_zelk({"config", "set", "agent.api_key", "-"},
               {.cwd = dir.path(), .env = {{"ZELK_HOME", home.string()}}, .stdin_text = std::string(65537, 'k')});
  EXPECT_EQ(r.status, 64);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk: failed to read config value from stdin: input exceeds the 65536-byte limit\n");
  EXPECT_FALSE(fs::exists(home));
}

TEST(CliConfig, UnderUmaskZeroKeysAreOwnerOnly) {
  TempDir dir;
  const fs::path home = dir.path() / "zhome";
  RunResult r =
      run_program("/bin/sh", {"-c", std::string("umask 000; exec ") + ZELK_BINARY + " config set agent.api_key -"},
                  {.cwd = dir.path(),
                   .env = {{"PATH", "/usr/bin:/bin"}, {"ZELK_HOME", home.string()}},
                   .stdin_text = "sk-umask\n"});
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string ref = sealed_reference(home, "api_key_ref");
  EXPECT_EQ(permission_bits(home / "keys"), 0700u);
  EXPECT_EQ(permission_bits(home / "keys" / "local-config-secret"), 0600u);
  EXPECT_EQ(permission_bits(home / "keys" / (ref + ".json")), 0600u);
  EXPECT_EQ(permission_bits(home / "config.json"), 0600u);
}

TEST(CliConfig, UsageErrorsExitWithSixtyFour) {
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"config"}, "zelk config requires set, get, or list"},
      {{"config", "show"}, "unknown config subcommand show"},
      {{"config", "set"}, "zelk config set requires a key and value"},
      {{"config", "set", "agent.model"}, "zelk config set requires a value"},
      {{"config", "get", "public.api_token", "extra"}, "zelk config get requires exactly one key"},
      {{"config", "list", "extra"}, "zelk config list does not accept extra arguments"},
      {{"config", "list", "--json=1"}, "--json does not take a value"},
      {{"config", "list", "--verbose=2"}, "unknown config flag --verbose"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    RunResult r = run_zelk(c.args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 64) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: " + c.err + "\n");
    EXPECT_FALSE(fs::exists(dir.path() / ".home"));
  }
}

TEST(CliConfig, DamagedOrRefusedInputFailsWithoutChangingAnything) {
  const std::string valid = "{\"agent\": {\"model\": \"m\"}}";
  struct Case {
    std::string config;  // empty: no config.json
    std::vector<std::string> args;
    std::string detail;  // after "zelk: "; "<path>" stands for config.json's path
  } cases[] = {
      {valid, {"config", "set", "agent.color", "blue"}, "unsupported zelk config key agent.color"},
      {valid, {"config", "get", "Agent.Model", "--json"}, "unsupported zelk config key Agent.Model"},
      {"", {"config", "set", "agent.api-key", "x"}, "unsupported zelk config key agent.api-key"},
      {"{\"agent\": ",
       {"config", "set", "agent.color", "x"},
       "<path> is not valid JSON: EOF while parsing a value at line 1 column 10"},
      {"  ", {"config", "list"}, "<path> is not valid JSON: EOF while parsing a value at line 1 column 2"},
      {"[1]", {"config", "get", "agent.model"}, "<path> must contain a JSON object."},
      {"{\"public\": {\"api_token_ref\": 7}}",
       {"config", "list", "--json"},
       "<path> is not valid JSON: invalid type: integer `7`, expected a string at line 1 column 30"},
      {"{\"agent\": {}, \"agent\": {}}",
       {"config", "set", "agent.api_key", "sk"},
       "<path> is not valid JSON: duplicate field `agent` at line 1 column 21"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path home = dir.path() / ".home" / ".zelk";
    if (!c.config.empty()) write_file(home / "config.json", c.config);
    RunResult r = run_zelk(c.args, {.cwd = dir.path()});
    std::string detail = c.detail;
    if (detail.starts_with("<path>")) detail.replace(0, 6, (home / "config.json").string());
    EXPECT_EQ(r.status, 1) << c.config;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: " + detail + "\n");
    if (c.config.empty()) {
      EXPECT_FALSE(fs::exists(home));
    } else {
      EXPECT_EQ(read_file(home / "config.json"), c.config);
      EXPECT_FALSE(fs::exists(home / "keys"));
    }
  }
}

}  // namespace
}  // namespace zelk::testing
