/*
 * Table-driven tests for the name classifiers and the inline-code detector. Each row pairs an
 * input with its expected answer, a loop passes the rows to one function, and the input is
 * streamed into the failure message to identify the row. Many rows sit just inside or just outside
 * a rule, such as bare prefixes, near-miss names and mixed letter case.
 */
#include "zelk/kernel/env_names.h"

#include <gtest/gtest.h>

namespace zelk::kernel {
namespace {

// "GITHUB_TOKEN" holds a secret word yet must be false, because this classifier also demands the
// ZELK_ prefix, and "XZELK_SECRET" checks that the prefix is tied to the start. The hosted backend
// name without "_JSON" checks that those two variables match exactly.
TEST(SecretLikeEnvName, ReservesOnlyZelkSecretNames) {
  struct Case {
    const char* name;
    bool reserved;
  } cases[] = {
      {"", false},
      {"PATH", false},
      {"GITHUB_TOKEN", false},
      {"MY_SECRET", false},
      {"zelk_api_key", true},
      {"ZELK_RECEIPT_SIGN_KID", true},
      {"zelk_receipt_sign_", true},
      {"ZELK_SEEDLING", true},
      {"ZELK_CWD", false},
      {"ZELK_PUBLIC_API_TOKEN", true},
      {"ZELK_HOME", false},
      {"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", true},
      {"zelk_hosted_credential_handles_json", true},
      {"ZELK_HOSTED_EFFECT_STATE_BACKEND", false},
      {"XZELK_SECRET", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_secret_like_env_name(c.name), c.reserved) << c.name;
  }
}

// "KEYBOARD" stays false because KEY alone is not a listed word, while "TOKENIZER_MODE" is true
// because words match as substrings.
TEST(SecretMaterialEnvName, AddsSecretWordsOutsideTheZelkPrefix) {
  struct Case {
    const char* name;
    bool secret;
  } cases[] = {
      {"", false},
      {"PATH", false},
      {"HOME", false},
      {"ZELK_CWD", false},
      {"ACME_API_KEY", true},
      {"github_token", true},
      {"MY_SECRET", true},
      {"DB_PASSWORD", true},
      {"ZELK_RECEIPT_SIGN_KID", true},
      {"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", true},
      {"TOKENIZER_MODE", true},
      {"KEYBOARD", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(names_secret_material(c.name), c.secret) << c.name;
  }
}

// "ZELK_RUN_ID" and "ZELK_INPUTS_JSON" show that a ZELK_ prefix alone does not reserve a name for
// the operator.
TEST(OperatorOnlyEnvName, CoversSecretsSwitchesGrantsAndOperatorSettings) {
  struct Case {
    const char* name;
    bool operator_only;
  } cases[] = {
      {"PATH", false},
      {"ZELK_CWD", false},
      {"ZELK_RUN_ID", false},
      {"ZELK_INPUTS_JSON", false},
      {"ZELK_RECEIPT_SIGN_KID", true},
      {"ZELK_HOSTED_CREDENTIAL_HANDLES_JSON", true},
      {"ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY", true},
      {"ZELK_HTTP_ALLOW_PRIVATE_NETWORK", true},
      {"ZELK_PROVIDER_PERMISSION_GRANT_ID", true},
      {"ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", true},
      {"ZELK_REGISTRY_URL", true},
      {"ZELK_OFFICIAL_SKILLS_DIR", true},
      {"ZELK_PUBLIC_API_BASE_URL", true},
      {"ZELK_LOGIN_ALLOW_LOCAL_API", true},
      {"ZELK_RECEIPT_VERIFY_KID", true},
      {"ZELK_EFFECT_STATE_PATH", true},
      {"ZELK_PAYMENT_LEDGER", true},
      {"zelk_registry_dir", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_operator_only_env_name(c.name), c.operator_only) << c.name;
  }
}

}  // namespace
}  // namespace zelk::kernel

namespace zelk::kernel {
namespace {

// The " python3" row pins that the command is not trimmed, while "  -p  " shows that arguments
// are. The `env` rows cover an empty value, an invalid variable name, a nested `env` and a prefix
// with no command after it.
TEST(InlineCode, FindsInterpreterTextHandedOnTheCommandLine) {
  struct Case {
    const char* command;
    std::vector<std::string> args;
    const char* program;  // nullptr: nothing found
    const char* argument;
  } cases[] = {
      {"/usr/bin/Python3.12", {"-c", "print(1)"}, "python3.12", "-c"},
      {"C:\\Tools\\NODE.EXE", {"--EVAL", "x"}, "node", "--EVAL"},
      {"cmd.exe", {"/C", "dir"}, "cmd", "/c"},
      {"bash", {"script.sh", "-lc"}, "bash", "-lc"},
      {"bash", {"-x", "script.sh"}, nullptr, nullptr},
      {"sh", {"-C"}, nullptr, nullptr},
      {"sh", {"-c1"}, nullptr, nullptr},
      {"zsh", {"--command"}, nullptr, nullptr},
      {"env", {"FOO=1", "BAR=", "python3", "-c", "x"}, "python3", "-c"},
      {"env", {"1X=2", "python3", "-c"}, nullptr, nullptr},
      {"env", {"A=1", "env", "node", "-p"}, "node", "-p"},
      {"env", {"A=1"}, nullptr, nullptr},
      {"deno", {"EVAL", "x"}, "deno", "EVAL"},
      {"deno", {"run", "eval"}, nullptr, nullptr},
      {"python3.12.1", {"-c"}, nullptr, nullptr},
      {"python3a", {"-c"}, nullptr, nullptr},
      {"pythonw", {"-c"}, nullptr, nullptr},
      {" python3", {"-c"}, nullptr, nullptr},
      {"///", {"-c"}, nullptr, nullptr},
      {"node", {"-e=1"}, nullptr, nullptr},
      {"node", {"  -p  "}, "node", "-p"},
      {"perl", {"-E"}, "perl", "-E"},
      {"pwsh", {"-EncodedCommand", "Zg=="}, "pwsh", "-EncodedCommand"},
      {"tools/run.BAT", {"-c"}, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto use = detect_inline_code(std::string(c.command), c.args);
    // Has to come before the comparisons, since comparing a std::string with a null char pointer
    // is undefined.
    if (c.program == nullptr) {
      EXPECT_FALSE(use.has_value()) << c.command;
      continue;
    }
    // ASSERT ends the test here instead of going on, because the lines below dereference the
    // optional.
    ASSERT_TRUE(use.has_value()) << c.command;
    EXPECT_EQ(use->program, c.program) << c.command;
    EXPECT_EQ(use->argument, c.argument) << c.command;
  }
  // Kept out of the table because the loop turns each command into a string and so cannot express
  // a missing one.
  EXPECT_FALSE(detect_inline_code(std::nullopt, {"-c"}).has_value());
}

}  // namespace
}  // namespace zelk::kernel
