/*
 * Publishes small packages into a store below a temporary directory and checks both the returned
 * record and what lies on disk. The first tests cover derived fields, republishing, refusals and
 * the lists gathered from skill and profile. The last two are about ownership and symbolic links
 * and are skipped unless run as root, since they hand directories to another user. Expected
 * digests and tags are computed in the tests from the same input texts.
 */
#include "zelk/registry/local_publish.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;

// Each test gets its own temporary directory, so versions published by one are not seen by
// another.
class LocalPublish : public ::testing::Test {
 protected:
  // Not created here: the first successful publish makes it, and the refusal test relies on its
  // absence.
  fs::path store() const { return dir_.path() / "registry"; }
  std::expected<LocalPublishResult, RegistryStoreError> publish(std::string_view markdown, LocalPublishRequest r = {}) {
    return publish_to_local_registry(store(), markdown, std::move(r));
  }
  TempDir dir_;
};

TEST_F(LocalPublish, DerivesOwnerPublisherAndVersionTag) {
  const std::string md(testing::kSkillMarkdown);
  auto bare = publish(md);
  ASSERT_TRUE(bare) << bare.error().message();
  const std::string m = base::sha256_hex(md);
  // With neither profile nor package files, the tag comes straight from the markdown digest.
  EXPECT_EQ(bare->record.version, "sha-" + m.substr(0, 12));
  EXPECT_EQ(bare->record.skill_id, "local/tool");
  EXPECT_EQ(bare->record.owner, "local");
  EXPECT_EQ(bare->record.publisher, (RegistryPublisher{"publisher", "local", "local", std::nullopt}));
  EXPECT_FALSE(bare->unchanged);
  EXPECT_FALSE(bare->record.signed_manifest);
  EXPECT_EQ(bare->record.source_type, "cli-tool");
  EXPECT_EQ(bare->record.description, "A small tool");
  EXPECT_EQ(bare->link.run_command, "zelk skill local/tool@sha-" + m.substr(0, 12));
  EXPECT_TRUE(fs::exists(store() / "local/tool" / ("sha-" + m.substr(0, 12) + ".json")));

  LocalPublishRequest profiled;
  profiled.owner = "Team Blue";
  profiled.profile_document = std::string(testing::kProfile);
  auto with_profile = publish(md, profiled);
  ASSERT_TRUE(with_profile) << with_profile.error().message();
  const std::string p = base::sha256_hex(testing::kProfile);
  // The hashed text is put together by hand, so a change to its key order or to the way an absent
  // digest is written fails here. The package digest is empty because the request has no files.
  EXPECT_EQ(with_profile->record.version,
            "sha-" + base::sha256_hex(R"({"markdown_digest":")" + m + R"(","package_digest":"","profile_digest":")" +
                                      p + R"("})")
                         .substr(0, 12));
  // The owner's text is kept, while the id below uses its slug.
  EXPECT_EQ(with_profile->record.owner, "Team Blue");
  EXPECT_EQ(with_profile->record.skill_id, "team-blue/tool");
  EXPECT_EQ(with_profile->record.runner_names, std::vector<std::string>{"main"});
  EXPECT_EQ(with_profile->record.profile_digest, p);

  // The owner "zelk" is the one case where the derived publisher is an organization.
  LocalPublishRequest official;
  official.owner = "zelk";
  official.version = "1.0.0";
  EXPECT_EQ(publish(md, official)->record.publisher.kind, "organization");
}

// Publishes version 1.0.0 four times: new, with the same content, with other content and no
// upsert, and with other content under upsert. The two creation times, 2024 and 2025, show which
// record's time was kept.
TEST_F(LocalPublish, RepublishingKeepsCreationAndOnlyUpsertReplacesOtherContent) {
  const std::string md(testing::kSkillMarkdown);
  LocalPublishRequest r;
  r.owner = "acme";
  r.version = "1.0.0";
  r.created_at = "2024-01-01T00:00:00.000Z";
  // Given out of order on purpose of the check below: the returned record keeps this order, while
  // the stored one reads back sorted by path.
  r.package_files = {{"docs/b.md", "b"}, {"docs/a.md", "a"}};
  auto first = publish(md, r);
  ASSERT_TRUE(first) << first.error().message();
  const fs::path file = store() / "acme/tool/1.0.0.json";
  const std::string first_text = read_file(file);
  // What was stored reads back as the same record once its files are sorted.
  auto back = load_registry_versions(store(), "acme/tool", "1.0.0");
  ASSERT_TRUE(back && *back);
  RegistrySkillVersion expected = first->record;
  std::ranges::sort(expected.package_files, {}, &RegistryPackageFile::path);
  EXPECT_EQ(**back, expected);

  // A later time in the request must not win while the content stays the same.
  r.created_at = "2025-06-01T00:00:00.000Z";
  auto again = publish(md, r);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->unchanged);
  EXPECT_EQ(again->record.created_at, "2024-01-01T00:00:00.000Z");
  // Equal digests do not leave the file alone: it is written again with a fresh `updated_at`.
  EXPECT_NE(read_file(file), first_text);

  // One more line changes the markdown digest, while the explicit version stays 1.0.0, so the two
  // contents collide.
  const std::string changed = md + "More.\n";
  auto refused = publish(changed, r);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "registry version acme/tool@1.0.0 already exists with a different digest");
  r.upsert = true;
  auto replaced = publish(changed, r);
  ASSERT_TRUE(replaced) << replaced.error().message();
  // "Unchanged" here means that a file for the version existed, even though its content has just
  // been replaced.
  EXPECT_TRUE(replaced->unchanged);
  // New content brings its own creation time, unlike the republish above.
  EXPECT_EQ(replaced->record.created_at, "2025-06-01T00:00:00.000Z");
  EXPECT_EQ(load_registry_versions(store(), "acme/tool", "1.0.0").value()->markdown, changed);
}

// Every refusal comes from building the record, before the store is opened, so the store's
// directory must not even exist afterwards.
TEST_F(LocalPublish, RefusalsLeaveTheStoreUntouched) {
  const std::string md(testing::kSkillMarkdown);
  struct Case {
    std::string name;
    std::string markdown;
    LocalPublishRequest request;
    std::string message;
  };
  LocalPublishRequest other_skill;
  // A valid manifest that names another skill; it passes loading and validation and fails at the
  // name comparison.
  other_skill.profile_document = "skill: other\nrunners:\n  main: {type: agent}\n";
  LocalPublishRequest bad_yaml;
  bad_yaml.profile_document = "runners: [";
  LocalPublishRequest bad_path;
  bad_path.package_files = {{".env", "SECRET=1"}};
  // The slug of "!!!" has nothing left in it, and the slug of ".." would be a step up the
  // directory tree; the two are refused with different messages.
  LocalPublishRequest punct_owner;
  punct_owner.owner = "!!!";
  LocalPublishRequest dot_owner;
  dot_owner.owner = "..";
  const Case cases[] = {
      {"no frontmatter", "just text", {}, "skill: Skill markdown must start with YAML frontmatter delimited by ---."},
      {"no name", "---\ndescription: x\n---\n", {}, "name is required."},
      {"profile names another skill", md, other_skill,
       "invalid registry version payload at profile_document.skill: runner manifest skill 'other' does not match "
       "skill 'tool'"},
      {"hidden package file", md, bad_path,
       "invalid registry version payload at registry_version.package_files: package file path '.env' contains an "
       "unsafe segment"},
      {"owner slug empty", md, punct_owner, "registry slugs cannot be empty"},
      {"owner slug ..", md, dot_owner, "registry path component '..' is not allowed"},
  };
  for (const auto& c : cases) {
    auto published = publish(c.markdown, c.request);
    ASSERT_FALSE(published) << c.name;
    EXPECT_EQ(published.error().message(), c.message) << c.name;
    EXPECT_FALSE(fs::exists(store())) << c.name;
  }
  // Checked apart from the table because only the error kind is compared; the message carries the
  // YAML loader's own wording.
  auto unreadable = publish(md, bad_yaml);
  ASSERT_FALSE(unreadable);
  EXPECT_EQ(unreadable.error().kind, RegistryStoreError::Kind::kParser);
  EXPECT_FALSE(fs::exists(store()));
}

// Feeds the same lists from several places at once to pin down order, trimming and duplicates. The
// skill has no runtime and no risk of its own, so both must come from the fallbacks.
TEST_F(LocalPublish, CollectsScopesTagsRuntimeAndRiskFromEverySource) {
  // Of the auth scopes, ' repo:read ' is trimmed and 7 is skipped as it is no string. The `zelk`
  // scopes then add nothing: 'repo:read' is already there and '' is empty.
  const std::string md =
      "---\nname: tool\nsource:\n  type: cli-tool\n  command: echo\nauth:\n  scopes: [' repo:read ', 'repo:write', 7]\n"
      "zelk:\n  scopes: ['repo:read', '']\n  tags: [docs, ' docs', docs]\n  risk: {level: low}\n---\nBody\n";
  LocalPublishRequest r;
  // Runner b is written before a, yet the names come back as a, b. Both runners ask for the scope
  // net, once with blanks around it, and it is stored once.
  r.profile_document =
      "runners:\n  b:\n    type: agent\n    runtime: {node: 20}\n    zelk: {scopes: [net], tags: [docs, agent]}\n"
      "  a:\n    type: agent\n    auth: {scopes: [' net ']}\n";
  auto published = publish(md, r);
  ASSERT_TRUE(published) << published.error().message();
  const RegistrySkillVersion& v = published->record;
  EXPECT_EQ(v.required_scopes, (std::vector<std::string>{"repo:read", "repo:write", "net"}));
  // Tags are not trimmed, so "docs" and " docs" count as two, while the repeated "docs" from skill
  // and runner is dropped.
  EXPECT_EQ(v.tags, (std::vector<std::string>{"docs", " docs", "agent"}));
  // Only b declares a runtime, so a is left out of the derived list.
  EXPECT_EQ(v.runtime, base::JsonValue(base::JsonObject{{"runners", base::JsonArray{"b"}}}));
  EXPECT_EQ(v.risk, base::JsonValue(base::JsonObject{{"level", "low"}}));
  EXPECT_EQ(v.runner_names, (std::vector<std::string>{"a", "b"}));
}

// Root publishing into a store of another user's makes the skill's
// directories and the version file that user's, with the modes the user's
// own publish gives them; into a store of its own what it makes stays its own.
TEST_F(LocalPublish, WhatRootPublishesIntoAnotherUsersStoreIsTheirs) {
  // Changing a directory's owner to another user takes root.
  if (::geteuid() != 0) GTEST_SKIP() << "publishes as root into a store of another user";
  fs::create_directories(store());
  ASSERT_EQ(::chown(store().c_str(), 65534, 65534), 0);
  const fs::path own = dir_.path() / "own";
  // The first store exists and belongs to the other user; the second is missing, so the publish
  // makes it and it stays root's. Each number serves as both user and group id.
  for (const auto& [root, uid] : {std::pair{store(), 65534u}, std::pair{own, 0u}}) {
    SCOPED_TRACE(root.string());
    LocalPublishRequest request;
    request.owner = "acme";
    request.version = "1.0.0";
    auto published = publish_to_local_registry(root, testing::kSkillMarkdown, std::move(request));
    ASSERT_TRUE(published) << published.error().message();
    for (const fs::path& made : {root / "acme", root / "acme/tool", root / "acme/tool/1.0.0.json"}) {
      struct stat st {};
      // lstat looks at the entry itself, so a link in its place would not pass on its target's
      // owner.
      ASSERT_EQ(::lstat(made.c_str(), &st), 0) << made;
      EXPECT_EQ(st.st_uid, uid) << made;
      EXPECT_EQ(st.st_gid, uid) << made;
    }
    // Readable and writable by its owner alone, in both stores.
    EXPECT_EQ(zelk::testing::permission_bits(root / "acme/tool/1.0.0.json"), 0600u);
  }
}

// A store that is the home's "registry", reached below the opened home: a
// link there to a directory of another user's is refused naming it, and
// nothing is written where it leads.
TEST_F(LocalPublish, TheHomesStoreIsReachedBelowTheHomeFollowingNoLink) {
  if (::geteuid() != 0) GTEST_SKIP() << "a directory of another user's takes root to make";
  const fs::path home = dir_.path() / "home";
  const fs::path elsewhere = dir_.path() / "elsewhere";
  fs::create_directories(home);
  fs::create_directories(elsewhere);
  LocalPublishRequest request;
  // Everything below this directory is reached without following links; the home itself is opened
  // as it stands.
  request.opened_root = home;
  auto published = publish_to_local_registry(home / "registry", testing::kSkillMarkdown, request);
  ASSERT_TRUE(published) << published.error().message();
  EXPECT_TRUE(fs::exists(home / "registry/local/tool"));

  // The first publish made a real directory here; it has to go before a link can take its name.
  fs::remove_all(home / "registry");
  ASSERT_EQ(::chown(elsewhere.c_str(), 65534, 65534), 0);
  fs::create_directory_symlink(elsewhere, home / "registry");
  auto refused = publish_to_local_registry(home / "registry", testing::kSkillMarkdown, request);
  ASSERT_FALSE(refused);
  // The message says "reading" and names the link, not the directory it leads to: the refusal
  // comes before the step that would create the skill's directory.
  EXPECT_EQ(refused.error().message(), "io error while reading " + (home / "registry").string() + ": " +
                                           (home / "registry").string() +
                                           " is a symbolic link, which store writes and zelk verify never follow");
  // Checks the target as well as the error, since a refusal that came too late could already have
  // made directories there.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

}  // namespace
}  // namespace zelk::registry
