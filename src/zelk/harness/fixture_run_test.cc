#include "zelk/harness/fixture_run.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/base64.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

constexpr std::string_view kMissingSettings =
    "governed runtime receipt signing requires ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and "
    "ZELK_RECEIPT_SIGN_ISSUER_TYPE";
constexpr std::string_view kIncompleteSettings =
    "production receipt signing requires ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and "
    "ZELK_RECEIPT_SIGN_ISSUER_TYPE to be set together";
constexpr std::string_view kUnknownField =
    "failed to parse harness fixture YAML: unknown field `bogus`, expected one of `name`, `kind`, `target`, "
    "`runner`, `inputs`, `env`, `caller`, `expect`, `metadata` at line 4 column 1";

// The signer is built before the fixture is read: a broken fixture under
// missing or partial signing settings reports the settings, and only a
// complete signer lets the fixture's own fault show.
TEST(HarnessFixtureRun, BuildsTheSignerBeforeReadingTheFixture) {
  TempDir dir;
  const fs::path broken = dir.path() / "bad.yaml";
  write_file(broken, "name: n\nkind: skill\ntarget: x\nbogus: 1\n");
  const std::string seed = base::base64_encode(std::string(32, '\x05'));
  struct Case {
    base::Environment::Map signing;
    std::string_view message;
  } cases[] = {
      {{}, kMissingSettings},
      {{{"ZELK_RECEIPT_SIGN_KID", "k"}}, kIncompleteSettings},
      {{{"ZELK_RECEIPT_SIGN_KID", "k"}, {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", seed},
        {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}},
       kUnknownField},
  };
  const runner::EffectFamilyRegistry families;
  for (const Case& c : cases) {
    base::Environment::Map vars = c.signing;
    vars.emplace("PATH", "/usr/bin:/bin");
    auto ran = run_harness_fixture(broken, FixtureRunOptions{base::Environment(vars), &families, nullptr});
    ASSERT_FALSE(ran) << c.message;
    EXPECT_EQ(ran.error().kind, FixtureRunFailure::Kind::kReplay);
    EXPECT_EQ(ran.error().message, c.message);
  }
}

}  // namespace
}  // namespace zelk::harness
