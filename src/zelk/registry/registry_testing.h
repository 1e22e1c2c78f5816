// Registry versions for the tests: a small valid skill and profile, and an
// Ed25519 signer that is the openssl command line itself (a key from
// `openssl genpkey`, signatures from `openssl pkeyutl -sign -rawin`), so the
// verifier is checked against an implementation that is not its own.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/percent_encoding.h"

namespace zelk::registry::testing {

inline constexpr std::string_view kSkillMarkdown =
    "---\nname: tool\ndescription: A small tool\nsource:\n  type: cli-tool\n  command: echo\n---\nRuns echo.\n";
inline constexpr std::string_view kProfile =
    "skill: tool\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    command: echo\n";

class OpensslSigner {
 public:
  OpensslSigner() {
    run({"genpkey", "-algorithm", "ed25519", "-out", key_path()});
    auto der = run({"pkey", "-in", key_path(), "-pubout", "-outform", "DER"});
    public_key_ = der.substr(der.size() - 32);
  }

  // The raw 32-byte public key.
  const std::string& public_key() const { return public_key_; }
  std::string public_key_base64() const { return base::base64_encode(public_key_); }

  // The private key in PEM form, for signers outside the test process.
  std::string key_path() const { return (dir_.path() / "key.pem").string(); }

  // The raw 64-byte signature of `text`.
  std::string sign(std::string_view text) const {
    zelk::testing::write_file(dir_.path() / "message", std::string(text));
    run({"pkeyutl", "-sign", "-rawin", "-inkey", key_path(), "-in", (dir_.path() / "message").string(), "-out",
         (dir_.path() / "signature").string()});
    return zelk::testing::read_file(dir_.path() / "signature");
  }

 private:
  std::string run(std::vector<std::string> args) const {
    auto result = zelk::testing::run_program("/usr/bin/openssl", args, {});
    EXPECT_EQ(result.status, 0) << result.err;
    return result.out;
  }

  zelk::testing::TempDir dir_;
  std::string public_key_;
};

// Sets the manifest's signature to `signer`'s over its canonical text, in
// the URL-safe unpadded form.
inline void sign_manifest(const OpensslSigner& signer, RegistrySignedManifest& m) {
  m.signature.alg = std::string(kSignedManifestAlgorithm);
  m.signature.value = "base64:" + base::base64url_encode(signer.sign(signed_manifest_canonical_text(
                                      m.skill_id, m.version, m.digest, m.profile_digest, m.package_digest,
                                      m.signer.id, m.signer.key_id)));
}

// A hosted version of acme/tool@1.0.0 with profile and one package file,
// signed for `key_id` as "verified" from the hosted registry `authority`.
inline RegistryInstallCandidate signed_candidate(const OpensslSigner& signer, const std::string& key_id,
                                                 RegistrySourceAuthority authority) {
  RegistryInstallCandidate c;
  c.markdown = std::string(kSkillMarkdown);
  c.profile_document = std::string(kProfile);
  c.package_files = {{"docs/notes.md", "notes\n"}};
  c.source = "zelk-registry";
  c.source_label = "zelk registry";
  c.ref = "acme/tool@1.0.0";
  c.skill_id = "acme/tool";
  c.version = "1.0.0";
  c.package_digest = compute_package_digest(c.package_files);
  c.trust_tier = TrustTier::kVerified;
  c.source_authority = std::move(authority);
  RegistrySignedManifest m;
  m.schema = std::string(kSignedManifestSchema);
  m.skill_id = "acme/tool";
  m.version = "1.0.0";
  m.digest = base::sha256_prefixed_hex(c.markdown);
  m.profile_digest = base::sha256_prefixed_hex(*c.profile_document);
  m.package_digest = c.package_digest;
  m.signer = {"acme-signer", key_id};
  sign_manifest(signer, m);
  c.signed_manifest = std::move(m);
  return c;
}

// An unsigned version of acme/tool@1.0.0 from a local store, claiming
// "verified": verification needs no key.
inline RegistryInstallCandidate local_candidate(std::vector<RegistryPackageFile> files = {{"docs/notes.md", "notes\n"}}) {
  RegistryInstallCandidate c;
  c.markdown = std::string(kSkillMarkdown);
  c.profile_document = std::string(kProfile);
  c.profile_digest = base::sha256_hex(*c.profile_document);
  c.package_files = std::move(files);
  c.package_digest = compute_package_digest(c.package_files);
  c.source = "zelk-registry";
  c.source_label = "zelk registry";
  c.ref = "acme/tool@1.0.0";
  c.skill_id = "acme/tool";
  c.version = "1.0.0";
  c.trust_tier = TrustTier::kVerified;
  c.source_authority = RegistrySourceAuthority::labelled("local:/srv/registry");
  return c;
}

// An operator key for the owner "acme", scoped to `authority`.
inline ManifestTrustKey operator_key(const OpensslSigner& signer, const RegistrySourceAuthority& authority) {
  return ManifestTrustKey{"acme-key", signer.public_key(), ManifestTrustScope{"acme", authority.text()}};
}

// A validated version of `owner`/`name` as local publishing stores one.
inline RegistrySkillVersion stored_version(const std::string& owner, const std::string& name,
                                           const std::string& version,
                                           const std::string& created_at = "2024-05-01T10:00:00.000Z") {
  RegistrySkillVersion v;
  v.skill_id = owner + "/" + name;
  v.owner = owner;
  v.name = name;
  v.version = version;
  v.markdown = std::string(kSkillMarkdown);
  v.digest = base::sha256_hex(v.markdown);
  v.source_type = "cli-tool";
  v.catalog_kind = "skill";
  v.catalog_audience = "public";
  v.catalog_visibility = "public";
  v.publisher = {"publisher", owner, owner, std::nullopt};
  v.created_at = created_at;
  v.updated_at = created_at;
  return v;
}

// stored_version with a profile and one package file, its manifest signed by
// `signer` for `key_id`, claiming "verified".
inline RegistrySkillVersion signed_stored_version(const OpensslSigner& signer, const std::string& key_id,
                                                  const std::string& owner = "acme", const std::string& name = "tool",
                                                  const std::string& version = "1.0.0") {
  RegistrySkillVersion v = stored_version(owner, name, version);
  v.profile_document = std::string(kProfile);
  v.profile_digest = base::sha256_prefixed_hex(*v.profile_document);
  v.package_files = {{"docs/notes.md", "notes\n"}};
  v.package_digest = compute_package_digest(v.package_files);
  v.runner_names = {"main"};
  v.trust_tier = TrustTier::kVerified;
  RegistrySignedManifest m;
  m.schema = std::string(kSignedManifestSchema);
  m.skill_id = v.skill_id;
  m.version = version;
  m.digest = base::sha256_prefixed_hex(v.markdown);
  m.profile_digest = v.profile_digest;
  m.package_digest = v.package_digest;
  m.signer = {owner + "-signer", key_id};
  sign_manifest(signer, m);
  v.signed_manifest = std::move(m);
  return v;
}

// Writes `v` into the directory the store keeps `skill_id` in,
// <root>/<owner>/<name>/<version>.json, names percent-encoded; returns the
// file's path. A `skill_id` other than v's makes a store that substitutes.
inline std::filesystem::path store_version_under(const std::filesystem::path& root, std::string_view skill_id,
                                                 const RegistrySkillVersion& v, std::string file_name = "") {
  auto dir = local_registry_skill_path(root, skill_id);
  EXPECT_TRUE(dir) << skill_id;
  std::filesystem::create_directories(*dir);
  if (file_name.empty()) file_name = percent_encode_path_segment(v.version) + ".json";
  auto written = write_registry_version_file(*dir / file_name, v, true);
  EXPECT_TRUE(written) << written.error().message();
  return *dir / file_name;
}

// Writes `v` where the store keeps it.
inline std::filesystem::path store_version(const std::filesystem::path& root, const RegistrySkillVersion& v,
                                           std::string file_name = "") {
  return store_version_under(root, v.skill_id, v, std::move(file_name));
}

// Stores three versions of acme's skills in `root`: acme/tool@1.0.0 signed
// by `signer` for "acme-key", acme/bare@1.0.0 without its signed manifest,
// and acme/tampered@1.0.0 whose markdown changed after signing, which is
// returned.
inline RegistrySkillVersion store_signed_unsigned_and_tampered(const OpensslSigner& signer,
                                                               const std::filesystem::path& root) {
  store_version(root, signed_stored_version(signer, "acme-key"));
  RegistrySkillVersion bare = signed_stored_version(signer, "acme-key", "acme", "bare");
  bare.signed_manifest.reset();
  store_version(root, bare);
  RegistrySkillVersion tampered = signed_stored_version(signer, "acme-key", "acme", "tampered");
  tampered.markdown.insert(tampered.markdown.find("Runs"), "Also ");
  store_version(root, tampered);
  return tampered;
}

}  // namespace zelk::registry::testing
