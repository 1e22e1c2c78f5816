#include "zelk/kernel/env_names.h"

#include <gtest/gtest.h>

namespace zelk::kernel {
namespace {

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

}  // namespace
}  // namespace zelk::kernel
