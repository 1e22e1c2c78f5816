/*
 * Runs verify_registry_signed_manifest against one candidate that is signed once for the suite:
 * tests copy it, change the copy or the options, and compare the result or the exact refusal text.
 * A case that alters a signed field signs again when the refusal it wants lies behind the
 * signature check, which would otherwise answer first. Unsigned candidates are covered apart,
 * accepted from local sources and held to community trust. The remaining tests pin the
 * neighbouring functions: the check of the answered id and version, the text that gets signed, and
 * the package digest.
 */
#include "zelk/registry/manifest_verification.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

using testing::OpensslSigner;

// Both the candidate and the operator key's scope use this source. The "other source" and
// "official source" refusals spell the label out, so a new label has to be carried into their
// expected messages.
const RegistrySourceAuthority kHosted = RegistrySourceAuthority::labelled("remote:https://registry.acme.test");

// The key and the signed candidate are shared by the whole suite and treated as read-only; tests
// work on what candidate() and options() return by value, so one test's changes can't reach the
// next.
class ManifestVerification : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The signer has to exist first, since the candidate is signed with it and options() later
    // derives the operator key from the same signer. Both pointers stay valid until
    // TearDownTestSuite.
    signer_ = new OpensslSigner();
    signed_ = new RegistryInstallCandidate(testing::signed_candidate(*signer_, "acme-key", kHosted));
  }
  static void TearDownTestSuite() {
    delete signed_;
    delete signer_;
    signer_ = nullptr;
  }

  RegistryInstallCandidate candidate() const { return *signed_; }
  RegistryInstallOptions options() const {
    // Order matters: the operator key is at index 1, where the "short key" case shortens it. The
    // last member is the pinned digest, unset here, so that digests are compared with the
    // manifest's alone.
    return RegistryInstallOptions{"/nowhere", {*official_manifest_trust_key(), testing::operator_key(*signer_, kHosted)},
                                  std::nullopt};
  }

  static OpensslSigner* signer_;
  static RegistryInstallCandidate* signed_;
};
OpensslSigner* ManifestVerification::signer_ = nullptr;
RegistryInstallCandidate* ManifestVerification::signed_ = nullptr;

// The accepted path: the digests in the result carry the "sha256:" prefix and are recomputed here
// from the documents, so a result that merely echoed a wrong declaration would fail.
TEST_F(ManifestVerification, AVersionSignedByOpensslVerifies) {
  auto verified = verify_registry_signed_manifest(candidate(), options());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->skill.name, "tool");
  EXPECT_EQ(verified->markdown_digest, base::sha256_prefixed_hex(testing::kSkillMarkdown));
  EXPECT_EQ(verified->profile_digest, base::sha256_prefixed_hex(testing::kProfile));
  EXPECT_EQ(verified->runner_names, std::vector<std::string>{"main"});
  EXPECT_EQ(verified->trust_tier, TrustTier::kVerified);
  EXPECT_EQ(verified->origin.trust_tier, "verified");
  EXPECT_EQ(verified->origin.ref, "acme/tool@1.0.0");

  // The same 64 bytes in the standard padded alphabet verify too.
  auto padded = candidate();
  // "base64:" is 7 characters, so substr(7) leaves the encoded signature alone. The same offset is
  // used in the table of refusals below.
  auto raw = base::decode_base64_lenient(padded.signed_manifest->signature.value.substr(7));
  ASSERT_TRUE(raw);
  padded.signed_manifest->signature.value = "base64:" + base::base64_encode(*raw);
  // Guards against testing the same string twice. 64 bytes are 21 groups of three and one byte
  // over, so the padded form ends in "==" and differs from an unpadded one whatever the bytes are.
  EXPECT_NE(padded.signed_manifest->signature.value, candidate().signed_manifest->signature.value);
  EXPECT_TRUE(verify_registry_signed_manifest(padded, options()));
  // A manifest digest without "sha256:" matches the computed digest.
  auto bare = candidate();
  bare.signed_manifest->digest = base::sha256_hex(bare.markdown);
  // The digest goes into the signed text as it is written, so dropping its prefix invalidates the
  // old signature even though it names the same hash.
  testing::sign_manifest(*signer_, *bare.signed_manifest);
  EXPECT_TRUE(verify_registry_signed_manifest(bare, options()));
}

// Each case makes one kind of change to a fresh candidate or fresh options and expects one exact
// message. Where a change would also break the signature, the message shows which check answers
// first: an unknown key id, a bad payload or a wrong schema is reported as such and not as a
// signature mismatch.
TEST_F(ManifestVerification, RefusesTamperingScopeAndFormInCheckOrder) {
  // The messages keep this reference even in cases that reset skill_id or change version or
  // skill_id on the candidate, so it isn't rebuilt from those fields.
  const std::string ref = "acme/tool@1.0.0";
  const std::string md = base::sha256_prefixed_hex(testing::kSkillMarkdown);
  // The "markdown byte" case appends the same "!", so this is the digest the verifier must compute
  // and report as received.
  const std::string tampered_md = base::sha256_prefixed_hex(std::string(testing::kSkillMarkdown) + "!");
  const std::string profile = base::sha256_prefixed_hex(testing::kProfile);
  // Package digests are bare hex, unlike the prefixed markdown and profile digests, and the
  // messages show them that way. The optional can be dereferenced because the file list isn't
  // empty.
  const std::string declared_package = *compute_package_digest({{"docs/notes.md", "notes\n"}});
  const std::string tampered_package = *compute_package_digest({{"docs/notes.md", "notez\n"}});
  // Needed after changing a field that is part of the signed text, when the case is about a later
  // check. Cases that touch only the candidate, such as its trust tier or version, leave the
  // manifest's signature valid.
  auto resign = [this](RegistryInstallCandidate& c) { testing::sign_manifest(*signer_, *c.signed_manifest); };
  struct Case {
    std::string name;
    // Takes both the candidate and the options, since a refusal can come from either: "short key"
    // and "pinned digest" change the options and leave the candidate as signed.
    std::function<void(RegistryInstallCandidate&, RegistryInstallOptions&)> change;
    std::string message;
  };
  const Case cases[] = {
      {"markdown byte", [](auto& c, auto&) { c.markdown += "!"; },
       "digest mismatch for " + ref + ": expected " + md + ", received " + tampered_md},
      {"profile byte", [](auto& c, auto&) { (*c.profile_document)[0] = 'S'; },
       "binding digest mismatch for " + ref + ": expected " + profile + ", received " +
           base::sha256_prefixed_hex("Skill: tool\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    "
                                     "command: echo\n")},
      {"package byte", [](auto& c, auto&) { c.package_files[0].content = "notez\n"; },
       "package digest mismatch for " + ref + ": expected " + declared_package + ", received " + tampered_package},
      {"package digest redeclared", [&](auto& c, auto&) {
         c.package_files[0].content = "notez\n";
         // The candidate's own package_digest is made to agree with the altered file. The refusal
         // still expects the digest from the signed manifest, so a registry can't vouch for
         // changed files by redeclaring their digest.
         c.package_digest = tampered_package;
       }, "package digest mismatch for " + ref + ": expected " + declared_package + ", received " + tampered_package},
      {"schema", [](auto& c, auto&) { c.signed_manifest->schema = "zelk.registry.signed_manifest.v2"; },
       "registry signed manifest signature is invalid for " + ref + ": unsupported schema"},
      {"capital Ed25519", [](auto& c, auto&) { c.signed_manifest->signature.alg = "Ed25519"; },
       "registry signed manifest signature is invalid for " + ref + ": unsupported algorithm"},
      {"= in version", [](auto& c, auto&) { c.signed_manifest->version = "1.0=0"; },
       "registry signed manifest signature is invalid for " + ref + ": malformed payload"},
      {"line feed in signer", [](auto& c, auto&) { c.signed_manifest->signer.id = "a\nb"; },
       "registry signed manifest signature is invalid for " + ref + ": malformed payload"},
      {"unknown kid", [](auto& c, auto&) { c.signed_manifest->signer.key_id = "other-key"; },
       "registry signed manifest for " + ref + " was signed by unknown key id 'other-key'"},
      {"short key", [](auto&, auto& o) { o.trust_keys[1].public_key.pop_back(); },
       "registry signed manifest signature is invalid for " + ref + ": malformed key"},
      {"no prefix", [](auto& c, auto&) { c.signed_manifest->signature.value.erase(0, 7); },
       "registry signed manifest signature is invalid for " + ref + ": malformed signature"},
      {"63 bytes", [](auto& c, auto&) {
         auto raw = *base::decode_base64_lenient(c.signed_manifest->signature.value.substr(7));
         // One byte short of the 64 a signature has. The text itself is valid base64, so the
         // refusal must come from the decoded length.
         c.signed_manifest->signature.value = "base64:" + base::base64url_encode(raw.substr(0, 63));
       }, "registry signed manifest signature is invalid for " + ref + ": malformed signature"},
      {"65 bytes", [](auto& c, auto&) {
         auto raw = *base::decode_base64_lenient(c.signed_manifest->signature.value.substr(7));
         // One byte too many: 64 + 1 = 65. The extra byte must be refused and not cut off, though
         // the first 64 bytes are the genuine signature.
         c.signed_manifest->signature.value = "base64:" + base::base64_encode(raw + "x");
       }, "registry signed manifest signature is invalid for " + ref + ": malformed signature"},
      {"manifest changed after signing", [](auto& c, auto&) { c.signed_manifest->signer.id = "someone-else"; },
       "registry signed manifest signature is invalid for " + ref + ": signature mismatch"},
      {"skill id case", [](auto& c, auto&) { c.skill_id = "Acme/tool"; },
       "registry signed manifest identity mismatch for " + ref + ": expected Acme/tool, manifest declares acme/tool"},
      {"no skill id", [](auto& c, auto&) { c.skill_id.reset(); },
       "registry signed manifest identity for " + ref + " is missing skill_id"},
      {"other version", [](auto& c, auto&) { c.version = "1.0.1"; },
       "registry signed manifest identity mismatch for " + ref + ": expected 1.0.1, manifest declares 1.0.0"},
      {"no tier", [](auto& c, auto&) { c.trust_tier.reset(); },
       "registry signed manifest trust tier is required for " + ref},
      {"first_party claimed", [](auto& c, auto&) { c.trust_tier = TrustTier::kFirstParty; },
       "registry signed manifest signer is out of scope for " + ref + ": third-party keys may not grant first_party trust"},
      {"other owner", [&](auto& c, auto&) {
         c.skill_id = c.signed_manifest->skill_id = "other/tool";
         resign(c);
       }, "registry signed manifest signer is out of scope for " + ref + ": third-party key may only sign acme/* skills"},
      {"other source", [](auto& c, auto&) {
         // The source isn't part of the signed text, so the signature still verifies; the key's
         // scope is what ties a manifest to one source.
         c.source_authority = RegistrySourceAuthority::labelled("remote:https://mirror.acme.test");
       }, "registry signed manifest signer is out of scope for " + ref +
              ": third-party key may only sign from registry source remote:https://registry.acme.test"},
      {"official source", [](auto& c, auto&) { c.source_authority = RegistrySourceAuthority::official_registry(); },
       "registry signed manifest signer is out of scope for " + ref +
           ": third-party key may only sign from registry source remote:https://registry.acme.test"},
      {"pinned digest", [](auto&, auto& o) { o.expected_digest = "sha256:" + std::string(64, '0'); },
       "digest mismatch for " + ref + ": expected sha256:" + std::string(64, '0') + ", received " + md},
      {"profile missing, manifest declares one", [](auto& c, auto&) { c.profile_document.reset(); },
       "binding digest mismatch for " + ref + ": expected " + profile + ", received none"},
      {"manifest without package digest", [&](auto& c, auto&) {
         // With the field gone there is no digest to print, so the message puts the words "signed
         // manifest package digest" in its place. Package files that no signed digest covers are
         // refused, not let through.
         c.signed_manifest->package_digest.reset();
         resign(c);
       }, "package digest mismatch for " + ref + ": expected signed manifest package digest, received " +
              declared_package},
      {"runners out of order", [](auto& c, auto&) { c.runner_names = {"zeta", "main"}; },
       "runner manifest runners do not match advertised runner metadata for skill 'tool'"},
      {"profile names another skill", [&](auto& c, auto&) {
         // The runner is still called main, so the advertised names agree and the differing skill
         // name is the one thing wrong.
         c.profile_document = "skill: other\nrunners:\n  main: {type: agent}\n";
         // The new document needs a matching signed digest, or the case would end as a binding
         // digest mismatch before the document's skill name is compared.
         c.signed_manifest->profile_digest = base::sha256_prefixed_hex(*c.profile_document);
         resign(c);
       }, "runner manifest skill 'other' does not match skill 'tool'"},
  };
  for (const Case& c : cases) {
    auto cand = candidate();
    auto opts = options();
    c.change(cand, opts);
    auto verified = verify_registry_signed_manifest(cand, opts);
    // ASSERT ends the test at the first case that is wrongly accepted, because the next line reads
    // error(), which exists only on a refusal. A wrong message merely fails its own case and the
    // loop goes on.
    ASSERT_FALSE(verified) << c.name;
    EXPECT_EQ(verified.error().message(), c.message) << c.name;
  }
}

// Without a signed manifest the source label decides: "local:" and "file:" sources are accepted,
// while hosted, official and unlabelled ones are refused even with trust keys at hand.
TEST_F(ManifestVerification, UnsignedVersionsOnlyFromLocalSourcesAndAlwaysCommunity) {
  auto unsigned_from = [&](std::optional<RegistrySourceAuthority> authority) {
    auto c = candidate();
    c.signed_manifest.reset();
    c.source_authority = std::move(authority);
    // Claims the highest-sounding tier on purpose: the result must say community whatever the
    // candidate asks for.
    c.trust_tier = TrustTier::kFirstParty;
    // With no manifest to declare it, the profile digest comes from the candidate itself. Bare hex
    // is accepted here, as it is for the manifest digest.
    c.profile_digest = base::sha256_hex(*c.profile_document);
    return c;
  };
  for (const char* label : {"local:/srv/registry", "file:/srv/registry"}) {
    // Empty options hold no trust keys, so acceptance can't depend on one.
    auto verified = verify_registry_signed_manifest(unsigned_from(RegistrySourceAuthority::labelled(label)), {});
    ASSERT_TRUE(verified) << label << ": " << verified.error().message();
    EXPECT_EQ(verified->trust_tier, TrustTier::kCommunity) << label;
    EXPECT_EQ(verified->origin.trust_tier, "community") << label;
    // The tier is also written into the profile state document, so the lowered value has to reach
    // that text as well as the result's fields.
    EXPECT_NE(verified->profile_state->find("\"trust_tier\": \"community\""), std::string::npos);
  }
  for (auto authority : {std::optional(kHosted), std::optional(RegistrySourceAuthority::official_registry()),
                         std::optional<RegistrySourceAuthority>()}) {
    auto verified = verify_registry_signed_manifest(unsigned_from(authority), options());
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error().message(), "registry signed manifest is required for acme/tool@1.0.0");
  }
  auto pinned = unsigned_from(RegistrySourceAuthority::labelled("local:/r"));
  // A pinned digest binds unsigned local candidates too. The 64 f's differ from the markdown's
  // digest, and the refusal is told apart by its kind.
  auto mismatch = verify_registry_signed_manifest(pinned, {"/x", {}, "sha256:" + std::string(64, 'f')});
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error().kind, RegistryInstallError::Kind::kDigestMismatch);
  auto undeclared = unsigned_from(RegistrySourceAuthority::labelled("local:/r"));
  // A profile that comes without a declared digest is refused, not accepted on its computed one.
  // The wording is the same as for signed candidates.
  undeclared.profile_digest.reset();
  EXPECT_EQ(verify_registry_signed_manifest(undeclared, {}).error().message(),
            "binding digest mismatch for acme/tool@1.0.0: expected signed manifest profile digest, received " +
                base::sha256_prefixed_hex(testing::kProfile));
}

// The profile state is compared byte for byte, so key order, indentation, escaping and the final
// newline are all fixed by this test.
TEST_F(ManifestVerification, ProfileStateDocumentAndAdvertisedRunners) {
  // Without advertised runners any runner manifest is accepted and its
  // names are the result's.
  auto c = candidate();
  // Runner names aren't part of the signed text, so clearing them needs no new signature.
  c.runner_names.clear();
  auto verified = verify_registry_signed_manifest(c, options());
  ASSERT_TRUE(verified) << verified.error().message();
  EXPECT_EQ(verified->runner_names, std::vector<std::string>{"main"});
  // Keys are in alphabetical order with two spaces per level. The two runner_names differ: origin
  // records what was advertised, here nothing, written as [], while profile records what the
  // document defines, here main.
  const std::string expected =
      "{\n"
      "  \"origin\": {\n"
      "    \"digest\": \"" + base::sha256_prefixed_hex(testing::kSkillMarkdown) + "\",\n"
      "    \"profile_digest\": \"" + base::sha256_prefixed_hex(testing::kProfile) + "\",\n"
      "    \"ref\": \"acme/tool@1.0.0\",\n"
      "    \"runner_names\": [],\n"
      "    \"skill_id\": \"acme/tool\",\n"
      "    \"source\": \"zelk-registry\",\n"
      "    \"source_label\": \"zelk registry\",\n"
      "    \"trust_tier\": \"verified\",\n"
      "    \"version\": \"1.0.0\"\n"
      "  },\n"
      "  \"profile\": {\n"
      "    \"digest\": \"" + base::sha256_prefixed_hex(testing::kProfile) + "\",\n"
      "    \"document\": \"skill: tool\\nrunners:\\n  main:\\n    default: true\\n    type: cli-tool\\n    command: echo\\n\",\n"
      "    \"runner_names\": [\n"
      "      \"main\"\n"
      "    ]\n"
      "  },\n"
      "  \"schema_version\": \"zelk.skill-profile.v1\",\n"
      "  \"skill\": {\n"
      "    \"digest\": \"" + base::sha256_prefixed_hex(testing::kSkillMarkdown) + "\",\n"
      "    \"name\": \"tool\",\n"
      "    \"path\": \"SKILL.md\"\n"
      "  }\n"
      "}\n";
  EXPECT_EQ(verified->profile_state, expected);
}

// A registry's answer must be the skill asked for and, when a version was
// asked for, that version: a signature says only who signed it.
TEST(AnsweredVersion, OnlyTheSkillAndVersionAskedForPass) {
  // Ids and versions are compared as plain text: "Acme/Tool" doesn't answer for "acme/tool", nor
  // "1.0.0" for "1.0". Without a requested version any version passes, but the id must still
  // match, and the refusal then names the request without an "@" part.
  struct Case {
    std::string requested_id;
    std::optional<std::string> requested_version;
    std::string answered_id, answered_version;
    std::string refusal;  // empty: accepted
  } cases[] = {
      {"acme/tool", "2.0.0", "acme/tool", "2.0.0", ""},
      {"acme/tool", std::nullopt, "acme/tool", "0.1.0", ""},
      {"acme/tool", "2.0.0", "acme/tool", "1.0.0", "registry returned acme/tool@1.0.0 when acme/tool@2.0.0 was requested"},
      {"acme/tool", std::nullopt, "acme/other", "2.0.0", "registry returned acme/other@2.0.0 when acme/tool was requested"},
      {"acme/tool", "2.0.0", "acme/other", "2.0.0", "registry returned acme/other@2.0.0 when acme/tool@2.0.0 was requested"},
      {"acme/tool", std::nullopt, "Acme/Tool", "1.0.0", "registry returned Acme/Tool@1.0.0 when acme/tool was requested"},
      {"acme/tool", "1.0", "acme/tool", "1.0.0", "registry returned acme/tool@1.0.0 when acme/tool@1.0 was requested"},
  };
  for (const auto& c : cases) {
    auto checked = check_answered_version(c.requested_id, c.requested_version, c.answered_id, c.answered_version);
    // An accepted answer has no error to read, so the loop moves on before the checks of kind and
    // message.
    if (c.refusal.empty()) {
      EXPECT_TRUE(checked) << c.answered_id << "@" << c.answered_version;
      continue;
    }
    ASSERT_FALSE(checked) << c.refusal;
    EXPECT_EQ(checked.error().kind, RegistryInstallError::Kind::kVersionSubstituted);
    EXPECT_EQ(checked.error().message(), c.refusal);
  }
}

// A digest that is absent keeps its line with nothing after the "=", so the text has eight lines
// for every manifest. Values stand unescaped between "=" and the line feed, which is why the
// verifier refuses those characters as a malformed payload.
TEST(SignedManifestText, EightLinesWithEmptyAbsentDigests) {
  EXPECT_EQ(signed_manifest_canonical_text("acme/tool", "1.0.0", "abc", std::nullopt, std::nullopt, "signer", "kid"),
            "zelk.registry.signed_manifest.v1\nskill_id=acme/tool\nversion=1.0.0\ndigest=abc\nprofile_digest=\n"
            "package_digest=\nsigner_id=signer\nkey_id=kid\n");
}

TEST(PackageDigest, OrderFreeAndEscapedLikeJson) {
  // No files gives no digest at all, not the digest of an empty list.
  EXPECT_EQ(compute_package_digest({}), std::nullopt);
  // The first content holds a quote, a backslash followed by t, a real tab, the control character
  // 1 and a non-ASCII letter, so each way of escaping occurs once. The files are listed out of
  // path order.
  const std::vector<RegistryPackageFile> files = {{"b.txt", "q\"b\\t\t\x01ü"}, {"a.txt", "x"}};
  EXPECT_EQ(compute_package_digest(files),
            base::sha256_hex("{\"files\":[{\"content\":\"x\",\"path\":\"a.txt\"},{\"content\":\"q\\\"b\\\\t\\t\\u0001ü\","
                             "\"path\":\"b.txt\"}]}"));
  EXPECT_EQ(compute_package_digest(files), compute_package_digest({files[1], files[0]}));
  // Both parts of a file count: this line changes a content and the next changes a path, and
  // either must give another digest.
  EXPECT_NE(compute_package_digest(files), compute_package_digest({{"b.txt", "q"}, {"a.txt", "x"}}));
  EXPECT_NE(compute_package_digest(files), compute_package_digest({{"c.txt", files[0].content}, files[1]}));
}

}  // namespace
}  // namespace zelk::registry
