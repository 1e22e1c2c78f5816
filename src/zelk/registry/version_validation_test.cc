/*
 * Validates payloads that start from one complete example and differ by a small change, then
 * compares either the full error message or the resulting record. The first test walks the
 * failures, including payloads with two faults that show which check comes first. The second
 * covers defaults, labels, and the sorting and digest of package files. The third covers the
 * attestations, both through the validator and by calling the source builder directly.
 */
#include "zelk/registry/version_validation.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "zelk/registry/manifest_verification.h"

namespace zelk::registry {
namespace {

using Payload = RegistrySkillVersionPayload;
using Files = std::vector<RegistryPackageFile>;

// Passes validation unchanged, so a refusal in a case comes from that case's own change. Members
// with defaults, such as `trust_tier`, `maturity` and the catalogue labels, are left unset on
// purpose of the defaults test, which uses this payload as it is.
Payload complete_payload() {
  Payload p;
  p.skill_id = "acme/tool";
  p.owner = "acme";
  p.name = "tool";
  p.version = "1.0.0";
  p.digest = "abc";
  p.markdown = "---\nname: tool\n---\n";
  // Not a known kind by intent of the value: the validator only asks for non-empty text here and
  // keeps no list of source types.
  p.source_type = "some-new-kind";
  p.publisher = RegistryPublisher{"organization", "acme", std::nullopt, std::nullopt};
  p.created_at = "2024-05-01T10:00:00.000Z";
  return p;
}

// Provider and event are both accepted values, so a case can break one of them and leave the other
// good. `profile_path` stays unset, which keeps it out of the derived metadata.
RegistrySourceMetadata github_source() {
  RegistrySourceMetadata s;
  s.provider = "github";
  s.repo = "acme/skills";
  s.repo_url = "https://github.example/acme/skills";
  s.skill_path = "tool/SKILL.md";
  s.ref = "refs/tags/v1";
  s.sha = "deadbeef";
  s.default_branch = "main";
  s.event = "tag";
  return s;
}

// The two cases that remove two members pin the order. Without publisher and skill id the error
// names the publisher, as its check comes long before the table of required texts; without skill
// id and name it names the skill id, the earlier row of that table. The blank owner and blank
// publisher id pass, because a space counts as content.
TEST(VersionValidation, ReportsTheFirstFailingCheckInOrder) {
  struct Case {
    std::string name;
    // Edits the payload in place before it is validated; the empty-object case replaces it
    // outright.
    std::function<void(Payload&)> change;
    std::string message;  // empty: valid
  } cases[] = {
      {"complete", [](Payload&) {}, ""},
      {"empty object", [](Payload& p) { p = Payload{}; }, "invalid registry version payload at registry_version.owner: missing required field"},
      {"empty owner", [](Payload& p) { p.owner = ""; }, "invalid registry version payload at registry_version.owner: missing required field"},
      {"blank owner is content", [](Payload& p) { p.owner = " "; }, ""},
      {"no created_at", [](Payload& p) { p.created_at.reset(); },
       "invalid registry version payload at registry_version.created_at: missing required field"},
      {"no publisher, no skill id", [](Payload& p) { p.publisher.reset(); p.skill_id.reset(); },
       "invalid registry version payload at registry_version.publisher: missing required field"},
      {"capital kind", [](Payload& p) { p.publisher->kind = "Organization"; },
       "invalid registry version payload at registry_version.publisher.kind: must be one of organization, user, team, service, or publisher"},
      {"abbreviated kind", [](Payload& p) { p.publisher->kind = "org"; },
       "invalid registry version payload at registry_version.publisher.kind: must be one of organization, user, team, service, or publisher"},
      {"empty publisher id", [](Payload& p) { p.publisher->id = ""; },
       "invalid registry version payload at registry_version.publisher.id: must be a non-empty string"},
      {"blank publisher id", [](Payload& p) { p.publisher->id = " "; }, ""},
      {"other provider", [](Payload& p) { p.source_metadata = github_source(); p.source_metadata->provider = "gitlab"; },
       "invalid registry version payload at registry_version.source_metadata.provider: must be github"},
      {"other event", [](Payload& p) { p.source_metadata = github_source(); p.source_metadata->event = "release"; },
       "invalid registry version payload at registry_version.source_metadata.event: must be one of enrollment, push, tag, or tombstone"},
      {"unsafe package path", [](Payload& p) { p.package_files = Files{{"../x", "c"}}; },
       "invalid registry version payload at registry_version.package_files: package file path '../x' contains an unsafe segment"},
      {"duplicate package path", [](Payload& p) { p.package_files = Files{{"a", "1"}, {"a", "1"}}; },
       "invalid registry version payload at registry_version.package_files: duplicate package file 'a'"},
      {"prefixed package digest", [](Payload& p) {
         // The files must be set before the digest is computed from them on the next line. One
         // file is enough for a digest to exist, so the dereference holds.
         p.package_files = Files{{"a", "1"}};
         p.package_digest = "sha256:" + *compute_package_digest(*p.package_files);
       }, "invalid registry version payload at registry_version.package_digest: declared digest sha256:" +
              *compute_package_digest({{"a", "1"}}) + " does not match package files " + *compute_package_digest({{"a", "1"}})},
      {"digest without files", [](Payload& p) { p.package_digest = "abc"; },
       "invalid registry version payload at registry_version.package_digest: declared without package_files"},
      {"no skill id", [](Payload& p) { p.skill_id.reset(); p.name.reset(); },
       "invalid registry version payload at registry_version.skill_id: missing required field"},
      {"no name", [](Payload& p) { p.name = ""; },
       "invalid registry version payload at registry_version.name: missing required field"},
      {"no version", [](Payload& p) { p.version.reset(); },
       "invalid registry version payload at registry_version.version: missing required field"},
      {"no digest", [](Payload& p) { p.digest.reset(); },
       "invalid registry version payload at registry_version.digest: missing required field"},
      {"no markdown", [](Payload& p) { p.markdown.reset(); },
       "invalid registry version payload at registry_version.markdown: missing required field"},
      {"no source type", [](Payload& p) { p.source_type.reset(); },
       "invalid registry version payload at registry_version.source_type: missing required field"},
  };
  for (const auto& c : cases) {
    // A fresh payload for each case keeps one case's change from leaking into the next.
    Payload p = complete_payload();
    c.change(p);
    auto v = validate_registry_version_payload(std::move(p));
    // A valid result is mapped to the empty string, so a single comparison covers both outcomes,
    // and the case name tells which row failed.
    EXPECT_EQ(v ? "" : v.error().message(), c.message) << c.name;
  }
}

TEST(VersionValidation, FillsDefaultsAndNormalisesLabels) {
  auto v = validate_registry_version_payload(complete_payload());
  ASSERT_TRUE(v);
  EXPECT_EQ(v->trust_tier, TrustTier::kCommunity);
  EXPECT_EQ(v->maturity, RegistryMaturity::kAlpha);
  EXPECT_EQ(v->catalog_kind, "skill");
  EXPECT_EQ(v->catalog_audience, "public");
  EXPECT_EQ(v->catalog_visibility, "public");
  // No `updated_at` was given, so this is the creation time.
  EXPECT_EQ(v->updated_at, "2024-05-01T10:00:00.000Z");
  EXPECT_TRUE(v->runner_names.empty() && v->required_scopes.empty() && v->tags.empty());
  // No files were given, so there is nothing to compute a digest from and the member stays unset.
  EXPECT_FALSE(v->package_digest);

  // The first row holds labels that are kept. The second differs only in capitals, and all three
  // fall back. The third mixes the outcomes: "tool" becomes "skill", "operator" is kept and
  // "hidden" becomes "public", so each label is judged by itself.
  struct Labels {
    std::optional<std::string> kind, audience, visibility;
    std::string out_kind, out_audience, out_visibility;
  } labels[] = {
      {"graph", "builder", "internal", "graph", "builder", "internal"},
      {"Graph", "Builder", "Internal", "skill", "public", "public"},
      {"tool", "operator", "hidden", "skill", "operator", "public"},
  };
  for (const auto& l : labels) {
    Payload p = complete_payload();
    p.catalog_kind = l.kind;
    p.catalog_audience = l.audience;
    p.catalog_visibility = l.visibility;
    // Present but empty, unlike the unset member in the first part of this test; both must end as
    // the creation time.
    p.updated_at = "";
    auto out = validate_registry_version_payload(std::move(p));
    EXPECT_EQ(out->catalog_kind, l.out_kind);
    EXPECT_EQ(out->catalog_audience, l.out_audience);
    EXPECT_EQ(out->catalog_visibility, l.out_visibility);
    EXPECT_EQ(out->updated_at, out->created_at);
  }

  Payload files = complete_payload();
  // Given in reverse so that the sort has something to do.
  files.package_files = Files{{"b", "2"}, {"a", "1"}};
  auto sorted = validate_registry_version_payload(std::move(files));
  EXPECT_EQ(sorted->package_files, (Files{{"a", "1"}, {"b", "2"}}));
  // The expected digest is taken from the sorted list, the same order the validator hashes in.
  EXPECT_EQ(sorted->package_digest, compute_package_digest({{"a", "1"}, {"b", "2"}}));
}

TEST(VersionValidation, DerivesAndMergesAttestations) {
  Payload p = complete_payload();
  p.publisher = RegistryPublisher{"user", "u-1", "handle", std::nullopt};
  // Passes a copy, since `p` is changed and validated again below.
  auto community = validate_registry_version_payload(p);
  // With no source and no attestations in the payload, only the publisher's own entry remains.
  ASSERT_EQ(community->attestations.size(), 1u);
  const RegistryAttestation& a = community->attestations[0];
  EXPECT_EQ(a.kind, "publisher");
  EXPECT_EQ(a.id, "publisher:u-1");
  EXPECT_EQ(a.status, "declared");
  EXPECT_EQ(a.summary, "handle");
  EXPECT_FALSE(a.source);
  EXPECT_EQ(a.issued_at, "2024-05-01T10:00:00.000Z");
  // There is no `publisher_display_name` member, because the publisher has none at this point.
  EXPECT_EQ(a.metadata, base::JsonValue(base::JsonObject{{"publisher_handle", "handle"},
                                                         {"publisher_id", "u-1"},
                                                         {"publisher_kind", "user"},
                                                         {"trust_tier", "community"}}));

  // Any tier other than community turns the publisher's status from "declared" into "verified".
  p.trust_tier = TrustTier::kVerified;
  p.publisher->display_name = "Display";
  p.source_metadata = github_source();
  // Same kind and id as the entry derived from the GitHub source, so it takes that entry's slot.
  RegistryAttestation replacement{"source", "github_source", "revoked", "manual", std::nullopt, std::nullopt, std::nullopt};
  // Its kind and id match no derived entry, so it is appended.
  RegistryAttestation extra{"review", "r1", "verified", "reviewed", std::nullopt, std::nullopt, std::nullopt};
  p.attestations = {replacement, extra};
  auto verified = validate_registry_version_payload(p);
  // Four entries go in, publisher, derived source, `replacement` and `extra`, and three come out,
  // as two share a key. The replacement sits at index 1, where the derived one first appeared, not
  // at the end.
  ASSERT_EQ(verified->attestations.size(), 3u);
  EXPECT_EQ(verified->attestations[0].status, "verified");
  EXPECT_EQ(verified->attestations[0].summary, "Display");
  EXPECT_EQ(verified->attestations[1], replacement);
  EXPECT_EQ(verified->attestations[2], extra);

  // Called directly because the replacement above hid the derived entry from the merged result.
  auto derived = source_attestation(github_source(), "t");
  ASSERT_EQ(derived.size(), 1u);
  EXPECT_EQ(derived[0].summary, "github:acme/skills@deadbeef");
  EXPECT_EQ(derived[0].source, "https://github.example/acme/skills");
  // The repository URL is carried in `source`, and provider and default branch aren't repeated in
  // the metadata.
  EXPECT_EQ(derived[0].metadata, base::JsonValue(base::JsonObject{{"event", "tag"},
                                                                  {"ref", "refs/tags/v1"},
                                                                  {"repo", "acme/skills"},
                                                                  {"sha", "deadbeef"},
                                                                  {"skill_path", "tool/SKILL.md"}}));
  EXPECT_TRUE(source_attestation(std::nullopt, "t").empty());
}

}  // namespace
}  // namespace zelk::registry
