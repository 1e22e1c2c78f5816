#include "zelk/registry/trust_keys.h"

#include <gtest/gtest.h>

#include <string>

#include "support/test_support.h"
#include "zelk/base/base64.h"

namespace zelk::registry {
namespace {

base::Environment env_of(base::Environment::Map vars) { return base::Environment(std::move(vars)); }

std::string authority_text(const std::optional<RegistrySourceAuthority>& a) { return a ? a->text() : "<absent>"; }

TEST(RegistryUrl, DisplayFormDropsQueryFragmentUserAndTrailingSlashes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"https://user:secret@registry.acme.test/base/path///?q=1#frag", "https://registry.acme.test/base/path"},
      {"https://registry.zelk.dev/", "https://registry.zelk.dev"},
      {"https://a@b@host/", "https://host"},
      {"https://host///", "https://host"},
      {"HTTPS://Host/Path/", "HTTPS://Host/Path"},
      {"/srv/registry///", "/srv/registry"},
      {"///", ""},
      {"relative/dir?x#y", "relative/dir"},
  };
  for (const auto& c : cases) EXPECT_EQ(display_registry_url(c.in), c.out) << c.in;
}

TEST(RegistrySourceAuthority, ResolvedFromTheEnvironmentInRuleOrder) {
  zelk::testing::TempDir dir;
  const std::string canonical = std::filesystem::canonical(dir.path()).string();
  struct Case {
    base::Environment::Map env;
    std::string authority;
  } cases[] = {
      {{{"ZELK_REGISTRY_SOURCE_AUTHORITY", "  official_zelk \n"}, {"ZELK_REGISTRY_URL", "https://r.acme.test"}},
       "official_zelk"},
      {{{"ZELK_REGISTRY_SOURCE_AUTHORITY", "official"}, {"ZELK_REGISTRY_URL", "https://r.acme.test/"}},
       "remote:https://r.acme.test"},
      {{{"ZELK_REGISTRY_URL", "https://registry.zelk.dev/?x=1#y"}}, "official_zelk"},
      {{{"ZELK_REGISTRY_URL", "https://zelk.dev"}}, "official_zelk"},
      {{{"ZELK_REGISTRY_URL", "https://Registry.zelk.dev"}}, "remote:https://Registry.zelk.dev"},
      {{{"ZELK_REGISTRY_URL", "https://registry.zelk.dev/v1"}}, "remote:https://registry.zelk.dev/v1"},
      {{{"ZELK_REGISTRY_DIR", dir.path().string() + "/."}}, "local:" + canonical},
      {{{"ZELK_REGISTRY_DIR", "/does/not/exist/"}}, "local:/does/not/exist/"},
      {{{"ZELK_REGISTRY_URL", "https://r.acme.test"}, {"ZELK_REGISTRY_DIR", "/x"}}, "remote:https://r.acme.test"},
      {{}, "<absent>"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(authority_text(resolve_registry_source_authority(env_of(c.env))), c.authority) << c.authority;
}

TEST(ManifestTrustKeys, LoadsTheOfficialKeyAndOneScopedOperatorKey) {
  const std::string key(32, '\x07');
  const std::string url_safe = base::base64url_encode(key);
  const std::string padded = base::base64_encode(key);
  const auto hosted = RegistrySourceAuthority::labelled("remote:https://r.acme.test");
  struct Case {
    base::Environment::Map env;
    std::optional<RegistrySourceAuthority> authority;
    std::string result;  // "official" / "official+<owner>@<source>" or the error
  } cases[] = {
      {{}, hosted, "official"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme"}}, hosted, "official"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", url_safe}}, hosted, "registry manifest trust key id is required"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", url_safe}, {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"}}, hosted,
       "registry manifest trust owner is required"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", url_safe}, {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"},
        {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme"}},
       std::nullopt, "registry manifest trust source is required"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", url_safe}, {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"},
        {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", " acme "}},
       hosted, "official+acme@remote:https://r.acme.test"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", padded}, {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"},
        {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "Zelk"}},
       RegistrySourceAuthority::official_registry(), "official+Zelk@official_zelk"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", base::base64_encode(std::string(31, 'x'))},
        {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"}, {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme"}},
       hosted, "registry manifest trust key is invalid"},
      {{{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", base::base64url_encode(std::string(33, 'x'))},
        {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"}, {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme"}},
       hosted, "registry manifest trust key is invalid"},
  };
  for (const auto& c : cases) {
    auto keys = load_manifest_trust_keys(env_of(c.env), c.authority);
    std::string got;
    if (!keys) {
      got = keys.error().message();
    } else {
      EXPECT_EQ((*keys)[0].key_id, kOfficialTrustKeyId);
      EXPECT_EQ((*keys)[0].public_key.size(), 32u);
      EXPECT_FALSE((*keys)[0].scope);
      got = "official";
      if (keys->size() == 2) {
        EXPECT_EQ((*keys)[1].public_key, key);
        got += "+" + (*keys)[1].scope->owner + "@" + (*keys)[1].scope->source;
      }
    }
    EXPECT_EQ(got, c.result) << c.result;
  }
  for (const char* owner : {"zelk", "   ", "acme/x", "ac=me", ""}) {
    auto keys = load_manifest_trust_keys(env_of({{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", url_safe},
                                                 {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "k"},
                                                 {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", owner}}),
                                         hosted);
    ASSERT_FALSE(keys) << owner;
    EXPECT_EQ(keys.error().message(), "registry manifest trust key is invalid") << owner;
  }
}

TEST(SignerScope, OfficialAndOperatorKeysGrantOnlyTheirScope) {
  const ManifestTrustKey official = *official_manifest_trust_key();
  const ManifestTrustKey acme{"acme-key", std::string(32, 'a'), ManifestTrustScope{"acme", "remote:https://r.acme.test"}};
  const auto off = std::optional(RegistrySourceAuthority::official_registry());
  const auto hosted = std::optional(RegistrySourceAuthority::labelled("remote:https://r.acme.test"));
  const auto local = std::optional(RegistrySourceAuthority::labelled("local:/srv/reg"));
  const std::optional<RegistrySourceAuthority> none;
  struct Case {
    const ManifestTrustKey* key;
    std::string skill_id;
    TrustTier tier;
    std::optional<RegistrySourceAuthority> authority;
    std::string result;
  } cases[] = {
      {&official, "acme/tool", TrustTier::kVerified, off, ""},
      {&official, "acme/tool", TrustTier::kCommunity, off, ""},
      {&official, "zelk/tool", TrustTier::kFirstParty, off, ""},
      {&official, "acme/tool", TrustTier::kFirstParty, off, "official key may only grant first_party trust to zelk/* skills"},
      {&official, "zelk/tool", TrustTier::kVerified, hosted,
       "official key may only grant trust for the official zelk registry source"},
      {&official, "zelk/tool", TrustTier::kFirstParty, local,
       "official key may only grant trust for the official zelk registry source"},
      {&official, "zelk/tool", TrustTier::kVerified, none,
       "official key may only grant trust for the official zelk registry source"},
      {&acme, "acme/tool", TrustTier::kVerified, hosted, ""},
      {&acme, "acme/tool", TrustTier::kCommunity, hosted, ""},
      {&acme, "acme/tool", TrustTier::kFirstParty, local, "third-party keys may not grant first_party trust"},
      {&acme, "acme/tool", TrustTier::kVerified, none, "third-party key requires a registry source"},
      {&acme, "acme/tool", TrustTier::kVerified, off,
       "third-party key may only sign from registry source remote:https://r.acme.test"},
      {&acme, "tool", TrustTier::kVerified, hosted, "skill id must include an owner namespace"},
      {&acme, "zelk/tool", TrustTier::kVerified, hosted, "third-party keys may not sign zelk/* skills"},
      {&acme, "acmecorp/tool", TrustTier::kVerified, hosted, "third-party key may only sign acme/* skills"},
  };
  for (const auto& c : cases) {
    auto checked = check_signer_scope(*c.key, c.skill_id, c.tier, c.authority);
    EXPECT_EQ(checked ? "" : checked.error(), c.result) << c.skill_id << " " << trust_tier_name(c.tier);
  }
}

}  // namespace
}  // namespace zelk::registry
