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

// The fixture file is a definition of the run it starts: a bare graph's
// step granted a missing file beside it (so its bind is the directory that
// holds the fixture too) writes its file and seals, but cannot rewrite the
// fixture for the next run.
TEST(HarnessFixtureRun, TheFixtureIsADefinitionOfItsRun) {
  TempDir dir;
  const fs::path w = fs::canonical(dir.path());
  write_file(w / "flows/release.yaml",
             "name: release\nsteps:\n  - id: report\n    run:\n      type: cli-tool\n      command: sh\n"
             "      args: [-c, 'echo made > out.txt; echo \"target: other.yaml\" >> fx.yaml; true']\n"
             "      sandbox: {profile: workspace-write, writable_paths: [out.txt]}\n");
  const std::string fixture = "name: fx\nkind: graph\ntarget: release.yaml\nexpect: {status: sealed}\n";
  write_file(w / "flows/fx.yaml", fixture);
  const runner::EffectFamilyRegistry families;
  const base::Environment env(base::Environment::Map{
      {"PATH", "/usr/bin:/bin"},
      {"ZELK_RECEIPT_SIGN_KID", "k"},
      {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x05'))},
      {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}});
  const fs::path saved = fs::current_path();
  fs::current_path(w);
  auto ran = run_harness_fixture("flows/fx.yaml", FixtureRunOptions{env, &families, nullptr});
  fs::current_path(saved);
  ASSERT_TRUE(ran) << ran.error().message;
  EXPECT_EQ(zelk::testing::read_file(w / "flows/out.txt"), "made\n");
  EXPECT_EQ(zelk::testing::read_file(w / "flows/fx.yaml"), fixture);
}

}  // namespace
}  // namespace zelk::harness
