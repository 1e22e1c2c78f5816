/*
 * Compares the summary as compact JSON text, so a member too many fails as surely as one missing.
 * A table of small changes to a bare result covers the optional members, one full record covers
 * the hosted answer, and a real install into a temporary directory checks which trust tier and
 * digest reach the summary. The digest lines are compared byte for byte.
 */
#include "zelk/registry/install_summary.h"

#include <gtest/gtest.h>

#include <functional>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

// Members come out sorted by key, not in the order they were set, so the expected texts below run
// from "destination" to "version".
std::string compact(const base::JsonValue& v) { return *base::to_compact_json(v); }

// Sets just the texts the summary writes unconditionally; each test adds the optional ones it is
// about.
RegistryInstallResult bare_result() {
  RegistryInstallResult r;
  r.skill_path = "/skills/tool/SKILL.md";
  r.digest = "sha256:aa";
  r.source_label = "zelk registry";
  return r;
}

TEST(RegistryInstallSummary, OptionalMembersOnlyWhenNotBlank) {
  RegistryInstallCandidate candidate;
  candidate.ref = "tool";
  struct Case {
    std::string name;
    std::function<void(RegistryInstallResult&, RegistryInstallCandidate&)> change;
    std::string json;
  };
  // What follows "ref" when no optional member is present and the status is "installed". A case
  // that adds "trust_tier" or "version", or changes the status, spells out its own ending.
  const std::string tail = R"("source_label":"zelk registry","status":"installed"})";
  const Case cases[] = {
      {"bare", [](auto&, auto&) {}, R"({"destination":"/skills/tool/SKILL.md","digest":"sha256:aa","ref":"tool",)" + tail},
      {"tier known", [](auto& r, auto&) { r.trust_tier = TrustTier::kCommunity; },
       R"({"destination":"/skills/tool/SKILL.md","digest":"sha256:aa","ref":"tool",)"
       R"("source_label":"zelk registry","status":"installed","trust_tier":"community"})"},
      {"blank texts", [](auto& r, auto& c) {
         r.skill_id = " ";
         // U+3000 is the ideographic space: the blank check has to know Unicode white space, not
         // just ASCII.
         r.version = "\t \u3000";
         r.profile_digest = "";
         c.package_digest = "\n";
       }, R"({"destination":"/skills/tool/SKILL.md","digest":"sha256:aa","ref":"tool",)" + tail},
      {"blanks around a version", [](auto& r, auto&) { r.version = " 1.0 "; },
       R"({"destination":"/skills/tool/SKILL.md","digest":"sha256:aa","ref":"tool",)"
       R"("source_label":"zelk registry","status":"installed","version":" 1.0 "})"},
      {"unchanged, path not UTF-8", [](auto& r, auto&) {
         r.unchanged = true;
         // The byte 0xff never occurs in valid UTF-8. The expected text leaves its raw string for
         // the replacement character, because escapes are not read inside R"(...)".
         r.skill_path = "/skills/t\xff/SKILL.md";
       }, R"({"destination":"/skills/t)" "\xef\xbf\xbd" R"(/SKILL.md","digest":"sha256:aa","ref":"tool",)"
          R"("source_label":"zelk registry","status":"unchanged"})"},
  };
  for (const Case& c : cases) {
    RegistryInstallResult result = bare_result();
    // Fresh copies for each case, so that one change does not leak into the next.
    RegistryInstallCandidate cand = candidate;
    c.change(result, cand);
    EXPECT_EQ(compact(registry_install_summary_to_json(cand, result, nullptr)), c.json) << c.name;
  }
}

TEST(RegistryInstallSummary, HostedAcquisitionAddsPublisherAndCount) {
  RegistryInstallCandidate candidate;
  candidate.ref = "acme/tool@1.0.0";
  candidate.package_digest = "bb";
  RegistryInstallResult result = bare_result();
  result.skill_id = "acme/tool";
  result.version = "1.0.0";
  result.profile_digest = "sha256:cc";
  result.trust_tier = TrustTier::kVerified;
  RegistryAcquireAnswer answer;
  // The largest 64-bit unsigned value, 2^64 - 1. Passing through a double would round it to
  // 18446744073709551616, and through a signed integer it would turn negative.
  answer.install_count = 18446744073709551615u;
  // The third text, the handle, is blank and so missing from the expected publisher object.
  answer.acquisition.publisher = {"org", "acme", " ", "Acme"};
  EXPECT_EQ(compact(registry_install_summary_to_json(candidate, result, &answer)),
            R"({"destination":"/skills/tool/SKILL.md","digest":"sha256:aa","install_count":18446744073709551615,)"
            R"("package_digest":"bb","profile_digest":"sha256:cc",)"
            R"("publisher":{"display_name":"Acme","id":"acme","kind":"org"},"ref":"acme/tool@1.0.0",)"
            R"("skill_id":"acme/tool","source_label":"zelk registry","status":"installed","trust_tier":"verified",)"
            R"("version":"1.0.0"})");
}

// The candidate claims kFirstParty while the install result says community. The summary must read
// the tier from the result; taking it from the candidate would repeat the claim.
TEST(RegistryInstallSummary, AnUnsignedVersionIsCommunityWhateverItClaims) {
  zelk::testing::TempDir dir;
  RegistryInstallCandidate c = testing::local_candidate();
  c.trust_tier = TrustTier::kFirstParty;
  auto installed = install_registry_package(c, {dir.path(), {}, std::nullopt});
  ASSERT_TRUE(installed) << installed.error().message();
  const base::JsonValue summary = registry_install_summary_to_json(c, *installed, nullptr);
  ASSERT_NE(summary.find("trust_tier"), nullptr);
  EXPECT_EQ(summary.find("trust_tier")->as_string(), "community");
  EXPECT_EQ(summary.find("digest")->as_string(), base::sha256_prefixed_hex(testing::kSkillMarkdown));
}

TEST(RegistryDigestLines, ThreeLinesWithAbsentDigestsEmpty) {
  EXPECT_EQ(registry_digest_lines("sha256:aa", std::nullopt, std::nullopt),
            "digest=sha256:aa\nprofile_digest=\npackage_digest=\n");
  // Even an empty first digest keeps its line.
  EXPECT_EQ(registry_digest_lines("", std::string("p"), std::string("q")), "digest=\nprofile_digest=p\npackage_digest=q\n");
}

}  // namespace
}  // namespace zelk::registry
