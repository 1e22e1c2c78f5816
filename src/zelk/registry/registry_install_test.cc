/*
 * Runs install_registry_skill and load_install_trust_keys against local stores in temporary
 * directories, with versions signed by an OpensslSigner. An install test stores a version, points
 * an environment at the store and a home, then checks directories, file contents, JSON or the
 * exact error text. The expected cache path is worked out by hand from the same inputs, so a
 * change to the layout or to the hashed lines shows up as a failure.
 */
#include "zelk/registry/registry_install.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using testing::OpensslSigner;
using testing::signed_stored_version;
using testing::store_version;
using zelk::testing::read_file;
using zelk::testing::TempDir;

// googletest builds a new fixture for each test, so directory and signer are not carried from one
// test to the next.
class RegistryInstall : public ::testing::Test {
 protected:
  fs::path store() const { return dir_.path() / "store"; }
  fs::path home() const { return dir_.path() / "home"; }
  // The environment of an operator who trusts `signer_` for acme/* from the store.
  base::Environment env(base::Environment::Map extra = {}) const {
    base::Environment::Map vars = {{"ZELK_HOME", home().string()},
                                   {"ZELK_REGISTRY_DIR", store().string()},
                                   {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer_.public_key_base64()},
                                   {"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key"},
                                   {"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme"}};
    // Entries in `extra` win over the defaults, which is how a case changes the owner scope. They
    // can't unset a variable; tests call erase for that.
    for (auto& [k, v] : extra) vars[k] = v;
    return base::Environment(std::move(vars));
  }
  RegistryInstallRequest request() const {
    // Positional, in the struct's order: the two empty values after the version are the registry
    // and the expected digest. With no registry named, ZELK_REGISTRY_DIR selects the store.
    return RegistryInstallRequest{"acme/tool", "1.0.0", std::nullopt, std::nullopt, dir_.path(), false, std::nullopt};
  }

  TempDir dir_;
  OpensslSigner signer_;
};

TEST_F(RegistryInstall, InstallsIntoTheSourceCacheAndReportsProvenance) {
  RegistrySkillVersion version = signed_stored_version(signer_, "acme-key");
  store_version(store(), version);
  auto installed = install_registry_skill(request(), env());
  ASSERT_TRUE(installed) << installed.error();

  // The label holds the resolved path, whereas registry_source below repeats the path as
  // configured. canonical needs an existing directory, so this follows store_version.
  const std::string label = "local:" + fs::canonical(store()).string();
  const std::string fingerprint = base::sha256_hex(label).substr(0, 16);
  // Mirrors the text the install hashes: three name=value lines in this order, each closed by a
  // newline. The directory takes the first 16 hex digits, without the algorithm prefix.
  const std::string binding = base::sha256_hex("digest=" + version.signed_manifest->digest + "\nprofile_digest=" +
                                               *version.profile_digest + "\npackage_digest=" +
                                               *version.package_digest + "\n");
  const fs::path expected_dir = home() / "registry-skills" / fingerprint / "acme/tool/1.0.0" / binding.substr(0, 16) /
                                "acme/tool/1.0.0";
  EXPECT_EQ(installed->skill_dir, expected_dir);
  EXPECT_EQ(read_file(expected_dir / "SKILL.md"), testing::kSkillMarkdown);
  EXPECT_EQ(read_file(expected_dir / "X.yaml"), testing::kProfile);
  EXPECT_EQ(read_file(expected_dir / "docs/notes.md"), "notes\n");

  auto json = base::to_pretty_json(installed_skill_to_json(*installed));
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "{\n  \"digest\": \"" + version.signed_manifest->digest + "\",\n  \"profile_digest\": \"" +
                       *version.profile_digest + "\",\n  \"registry_key_id\": \"acme-key\",\n"
                       "  \"registry_source\": \"local " + store().string() + "\",\n"
                       "  \"registry_source_fingerprint\": \"" + fingerprint + "\",\n"
                       "  \"skill_id\": \"acme/tool\",\n  \"trust_state\": \"trusted\",\n"
                       "  \"trust_tier\": \"verified\",\n  \"version\": \"1.0.0\"\n}\n");

  // A second install finds the same directory; a removed X.yaml comes back
  // from the profile state. No install state is needed for a local store.
  fs::remove(expected_dir / "X.yaml");
  auto again = install_registry_skill(request(), env());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->skill_dir, expected_dir);
  EXPECT_EQ(read_file(expected_dir / "X.yaml"), testing::kProfile);
  EXPECT_FALSE(fs::exists(home() / "install.json"));
}

TEST_F(RegistryInstall, RefusalsLeaveTheCacheEmpty) {
  struct Case {
    const char* name;
    std::function<void(RegistrySkillVersion&)> change;
    base::Environment::Map env;
    // {digest} and {tampered} stand for values known only once the case has been signed and
    // changed.
    std::string expected;
  } cases[] = {
      // Refused ahead of the install, so without the install's code word.
      {"unsigned", [](RegistrySkillVersion& v) { v.signed_manifest.reset(); }, {},
       "registry signed manifest is required for acme/tool@1.0.0"},
      {"tampered markdown", [](RegistrySkillVersion& v) { v.markdown += " "; }, {},
       "registry install digest_mismatch: digest mismatch for acme/tool@1.0.0: expected {digest}, received {tampered}"},
      {"unknown key", [](RegistrySkillVersion& v) { v.signed_manifest->signer.key_id = "other"; }, {},
       "registry install unknown_key: registry signed manifest for acme/tool@1.0.0 was signed by unknown key id 'other'"},
      {"out of scope", [](RegistrySkillVersion&) {}, {{"ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "other"}},
       "registry signed manifest signer is out of scope for acme/tool@1.0.0: third-party key may only sign other/* skills"},
      {"key id missing", [](RegistrySkillVersion&) {}, {}, "registry manifest trust key id is required"},
  };
  for (const auto& c : cases) {
    TempDir case_dir;
    RegistrySkillVersion v = signed_stored_version(signer_, "acme-key");
    // Copied before the change runs, because the unsigned case removes the manifest it is read
    // from.
    const std::string digest = v.signed_manifest->digest;
    c.change(v);
    store_version(store() / c.name, v);
    base::Environment e = env(c.env);
    // Each case has its own store and home, so what one case leaves behind can't affect the check
    // of the next.
    e.set("ZELK_REGISTRY_DIR", (store() / c.name).string());
    e.set("ZELK_HOME", case_dir.path().string());
    // An environment map can only set values, so this case is recognised by name and its variable
    // erased.
    if (std::string_view(c.name) == "key id missing") e.erase("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID");
    std::string expected = c.expected;
    // The 8 and 10 are the lengths of the two placeholders. `v` is already changed here, so the
    // received digest is that of the markdown with its added space.
    if (size_t at = expected.find("{digest}"); at != std::string::npos) expected.replace(at, 8, digest);
    if (size_t at = expected.find("{tampered}"); at != std::string::npos)
      expected.replace(at, 10, base::sha256_prefixed_hex(v.markdown));
    auto installed = install_registry_skill(request(), e);
    ASSERT_FALSE(installed) << c.name;
    EXPECT_EQ(installed.error(), expected) << c.name;
    // Looks for the cache's top directory, so even an empty one left by a refusal fails the case.
    EXPECT_FALSE(fs::exists(case_dir.path() / "registry-skills")) << c.name;
  }
}

// An official install goes to the official cache, is judged under the
// official authority (the operator key is scoped to it, not to the store)
// and gets the packaged files laid over it.
TEST_F(RegistryInstall, OfficialInstallsUseTheirCacheAndPackagedFiles) {
  store_version(store(), signed_stored_version(signer_, "acme-key"));
  const fs::path packaged = dir_.path() / "packaged";
  zelk::testing::write_file(packaged / "tool" / "prompt.txt", "packaged\n");
  RegistryInstallRequest official = request();
  official.official = true;
  official.packaged_official_skills = packaged;
  auto installed =
      install_registry_skill(official, env({{"ZELK_OFFICIAL_SKILLS_DIR", (dir_.path() / "official").string()}}));
  ASSERT_TRUE(installed) << installed.error();
  // Compares the 16 characters of acme/tool/1.0.0/ and leaves out the digest directory that
  // follows.
  EXPECT_EQ(fs::relative(installed->skill_dir, dir_.path() / "official").string().substr(0, 16), "acme/tool/1.0.0/");
  EXPECT_EQ(read_file(installed->skill_dir / "prompt.txt"), "packaged\n");
  // The official cache lies beside the home, not below it, so this test also covers a cache that
  // is opened itself.
  EXPECT_FALSE(fs::exists(home() / "registry-skills"));

  // Without the operator key only the official key is trusted.
  base::Environment bare = env({{"ZELK_OFFICIAL_SKILLS_DIR", (dir_.path() / "official2").string()}});
  // Key id and owner stay set. Without the key they raise no configuration error, and the refusal
  // comes from the manifest's key id instead.
  bare.erase("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64");
  auto refused = install_registry_skill(official, bare);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "registry install unknown_key: registry signed manifest for acme/tool@1.0.0 was signed by unknown key id "
            "'acme-key'");
}

TEST_F(RegistryInstall, TrustKeyErrorsCarryTheirExitStatus) {
  struct Case {
    std::vector<std::string> unset;
    std::string base64;
    RegistryCommandError expected;
  } cases[] = {
      {{}, "not base64!", RegistryCommandError::failure("registry manifest trust key is invalid")},
      {{"ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID"}, "", RegistryCommandError::usage("registry manifest trust key id is required")},
      {{"ZELK_REGISTRY_MANIFEST_TRUST_OWNER"}, "", RegistryCommandError::usage("registry manifest trust owner is required")},
  };
  for (const auto& c : cases) {
    base::Environment e = env();
    for (const auto& name : c.unset) e.erase(name);
    // An empty base64 keeps the fixture's valid key, so those cases fail on the erased variable
    // alone.
    if (!c.base64.empty()) e.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", c.base64);
    // A source is given so that its absence, tested after the loop, cannot be the error here.
    auto keys = load_install_trust_keys(e, RegistrySourceAuthority::labelled("local:/x"));
    ASSERT_FALSE(keys);
    EXPECT_EQ(keys.error(), c.expected);
  }
  // The operator key needs a source to be scoped to, so a complete key setting still fails when no
  // authority is passed, as a usage error.
  auto no_source = load_install_trust_keys(env(), std::nullopt);
  ASSERT_FALSE(no_source);
  EXPECT_EQ(no_source.error(), RegistryCommandError::usage("registry manifest trust source is required"));
}

}  // namespace
}  // namespace zelk::registry
