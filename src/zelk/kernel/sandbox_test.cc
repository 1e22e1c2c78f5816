/*
 * Exercises the sandbox rules from defaults to admission. Declarations are built by declare, which
 * sets only the profile, and the members under test are then filled in, so whatever is left absent
 * shows the default at work. The admission table compares whole reason lists, which pins the
 * wording, number and order of the messages; changing a text in admit_sandbox means changing it
 * here as well.
 */
#include "zelk/kernel/sandbox.h"

#include <gtest/gtest.h>

namespace zelk::kernel {
namespace {

using Strings = std::vector<std::string>;

SandboxDeclaration declare(SandboxProfile profile) {
  SandboxDeclaration d;
  d.profile = profile;
  return d;
}

// Network and enforcement are the two defaults that depend on the profile, so they are checked for
// a missing declaration, the network profile and unrestricted-local-dev.
TEST(NormalizeSandbox, FillsDefaultsByProfile) {
  NormalizedSandbox none = normalize_sandbox_declaration(std::nullopt);
  EXPECT_EQ(none.profile, SandboxProfile::kReadonly);
  EXPECT_EQ(none.cwd_policy, SandboxCwdPolicy::kSkillDirectory);
  EXPECT_FALSE(none.env_allowlist.has_value());
  EXPECT_FALSE(none.network);
  EXPECT_TRUE(none.writable_paths.empty());
  EXPECT_TRUE(none.require_enforcement);

  NormalizedSandbox network = normalize_sandbox_declaration(declare(SandboxProfile::kNetwork));
  EXPECT_TRUE(network.network);
  EXPECT_TRUE(network.require_enforcement);

  NormalizedSandbox dev = normalize_sandbox_declaration(declare(SandboxProfile::kUnrestrictedLocalDev));
  // The network default is true for the network profile alone; being unrestricted does not set it.
  EXPECT_FALSE(dev.network);
  EXPECT_FALSE(dev.require_enforcement);
}

TEST(NormalizeSandbox, KeepsDeclaredValuesOverDefaults) {
  SandboxDeclaration d = declare(SandboxProfile::kUnrestrictedLocalDev);
  d.require_enforcement = true;
  // A declared empty list must come back present and empty, not absent.
  d.env_allowlist = Strings{};
  // The order and the repeated entry must survive, so normalisation may neither sort nor
  // deduplicate.
  d.writable_paths = Strings{"b", "a", "b"};
  d.cwd_policy = SandboxCwdPolicy::kCustom;
  NormalizedSandbox n = normalize_sandbox_declaration(d);
  EXPECT_TRUE(n.require_enforcement);
  ASSERT_TRUE(n.env_allowlist.has_value());
  EXPECT_TRUE(n.env_allowlist->empty());
  EXPECT_EQ(n.writable_paths, (Strings{"b", "a", "b"}));
  EXPECT_EQ(n.cwd_policy, SandboxCwdPolicy::kCustom);

  // Turning the flag off leaves the profile as it is, and admission still passes because no check
  // for the network profile looks at the flag.
  SandboxDeclaration quiet = declare(SandboxProfile::kNetwork);
  quiet.network = false;
  EXPECT_FALSE(normalize_sandbox_declaration(quiet).network);
  EXPECT_EQ(admit_sandbox(quiet, false, false).status, SandboxAdmissionStatus::kAllow);
}

TEST(SandboxNames, RoundTripExactly) {
  for (auto p : {SandboxProfile::kReadonly, SandboxProfile::kWorkspaceWrite, SandboxProfile::kNetwork,
                 SandboxProfile::kUnrestrictedLocalDev}) {
    EXPECT_EQ(parse_sandbox_profile(sandbox_profile_name(p)), p);
  }
  for (auto p : {SandboxCwdPolicy::kSkillDirectory, SandboxCwdPolicy::kWorkspace, SandboxCwdPolicy::kCustom}) {
    EXPECT_EQ(parse_sandbox_cwd_policy(sandbox_cwd_policy_name(p)), p);
  }
  EXPECT_FALSE(parse_sandbox_profile("Readonly").has_value());
  EXPECT_FALSE(parse_sandbox_cwd_policy("").has_value());
}

// Segments are compared whole, so "..x" and "./x" pass. The leading separator in "/abs" and the
// doubled one in "a//b" only produce empty segments, which are allowed inside a non-empty path.
TEST(UnsafeWritablePaths, FlagsEmptyAndParentSegmentsOnly) {
  EXPECT_EQ(unsafe_writable_paths({"out", "../x", "", "a\\..\\b", "/abs", "./x", "a//b", "..x", "a/.."}),
            (Strings{"../x", "", "a\\..\\b", "a/.."}));
}

TEST(AdmitSandbox, DecidesByProfileAndFlags) {
  struct Case {
    const char* label;
    std::optional<SandboxDeclaration> declaration;
    bool approved;
    bool skip;
    SandboxAdmissionStatus status;
    Strings reasons;
  };
  SandboxDeclaration ws = declare(SandboxProfile::kWorkspaceWrite);
  // Three of the four paths are refused; the empty one shows up in the expected message as nothing
  // between two commas.
  ws.writable_paths = Strings{"out", "../x", "", "a\\..\\b"};
  ws.network = true;
  SandboxDeclaration net = declare(SandboxProfile::kNetwork);
  net.writable_paths = Strings{"out"};
  // Breaks both readonly rules, so two reasons are expected, paths before network.
  SandboxDeclaration ro = declare(SandboxProfile::kReadonly);
  ro.writable_paths = Strings{"out"};
  ro.network = true;
  SandboxDeclaration dev_reserved = declare(SandboxProfile::kUnrestrictedLocalDev);
  // PATH must not appear in the reason, while the lower-case zelk_seed must. The table runs this
  // with both flags set and still expects a denial, because failed checks are looked at before the
  // flags.
  dev_reserved.env_allowlist = Strings{"PATH", "ZELK_API_TOKEN", "zelk_seed"};
  const SandboxDeclaration dev = declare(SandboxProfile::kUnrestrictedLocalDev);
  const Case cases[] = {
      {"none", std::nullopt, false, false, SandboxAdmissionStatus::kAllow, {"sandbox profile 'readonly' admitted"}},
      {"dev", dev, false, false, SandboxAdmissionStatus::kApprovalRequired,
       {"unrestricted-local-dev sandbox requires explicit caller approval"}},
      {"dev approved", dev, true, false, SandboxAdmissionStatus::kAllow,
       {"sandbox profile 'unrestricted-local-dev' admitted"}},
      {"dev skipped", dev, false, true, SandboxAdmissionStatus::kAllow,
       {"sandbox profile 'unrestricted-local-dev' admitted"}},
      {"reserved", dev_reserved, true, true, SandboxAdmissionStatus::kDeny,
       {"sandbox env_allowlist contains reserved zelk environment variable(s): ZELK_API_TOKEN, zelk_seed"}},
      {"workspace", ws, false, false, SandboxAdmissionStatus::kDeny,
       {"workspace-write sandbox has unsafe writable path(s): ../x, , a\\..\\b"}},
      {"network", net, false, false, SandboxAdmissionStatus::kDeny,
       {"network sandbox cannot declare writable paths; use unrestricted-local-dev for combined local write and "
        "network access"}},
      {"readonly", ro, false, false, SandboxAdmissionStatus::kDeny,
       {"readonly sandbox cannot declare writable paths", "readonly sandbox cannot declare network access"}},
  };
  for (const Case& c : cases) {
    SandboxAdmission a = admit_sandbox(c.declaration, c.approved, c.skip);
    EXPECT_EQ(a.status, c.status) << c.label;
    EXPECT_EQ(a.reasons, c.reasons) << c.label;
  }
  EXPECT_TRUE(sandbox_requires_approval(dev));
  EXPECT_FALSE(sandbox_requires_approval(std::nullopt));
}

}  // namespace
}  // namespace zelk::kernel
