#include "zelk/runner/skill_reference.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/registry/registry_testing.h"
#include "zelk/runner/export_marker.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

class SkillReferenceTest : public ::testing::Test {
 protected:
  SkillReferenceTest() {
    cwd_ = tmp_.path() / "work";
    project_ = tmp_.path() / "proj";
    write_file(cwd_ / "skills/both/X.yaml", "cwd\n");
    write_file(project_ / "skills/both/X.yaml", "project\n");
    write_file(project_ / "skills/only-project/X.yaml", "project\n");
    env_.set("ZELK_HOME", (tmp_.path() / "home").string());
  }

  std::expected<ResolvedSkillRef, std::string> resolve(const std::string& ref, const fs::path& project) {
    return resolve_skill_reference(SkillReferenceInput{ref, cwd_, project, &env_, std::nullopt, std::nullopt});
  }

  TempDir tmp_;
  fs::path cwd_;
  fs::path project_;
  base::Environment env_;
};

TEST_F(SkillReferenceTest, ResolvesPathsAndProjectSkillsFolders) {
  const std::string abs_dir = (cwd_ / "skills/both").string();
  struct Case {
    std::string ref;
    std::string path;
  };
  const Case cases[] = {
      {abs_dir, abs_dir},
      {"skills/both", "skills/both"},
      {"only-project", (project_ / "skills/only-project").string()},
      {"not/here/at/all", "not/here/at/all"},
  };
  // The working directory's skills folder, tried first, answers alone when
  // the project is the working directory.
  for (const std::string& ref : {"both", "both/"}) {
    auto resolved = resolve(ref, cwd_);
    ASSERT_TRUE(resolved.has_value()) << ref << ": " << resolved.error();
    EXPECT_EQ(resolved->path, (cwd_ / "skills" / ref).string());
  }
  for (const auto& c : cases) {
    auto resolved = resolve(c.ref, project_);
    ASSERT_TRUE(resolved.has_value()) << c.ref << ": " << resolved.error();
    EXPECT_EQ(resolved->path, c.path) << c.ref;
    EXPECT_FALSE(resolved->installed.has_value());
  }
}

TEST_F(SkillReferenceTest, RefusesWhatItCannotResolveWithTheCommandsTexts) {
  const std::string tried = (cwd_ / "skills/name@1.0").string();
  struct Case {
    std::string ref;
    std::string message;
  };
  const Case cases[] = {
      {"name@1.0", "could not resolve skill ref 'name@1.0'; tried " + tried + " and " + tried +
                       ". Search with `zelk skill search name@1.0` or run a registry ref directly with "
                       "`zelk skill <owner>/<name>@<version>`."},
      {"registry:solo", "Registry ref 'registry:solo' is ambiguous. Use '<owner>/<name>' instead."},
      {"zelk://skill/a/b/c", "Registry ref 'zelk://skill/a/b/c' is ambiguous. Use '<owner>/<name>' instead."},
      // Registry references are installed from the home's empty store.
      {"acme/tool@1.2.0", "registry skill not found: acme/tool"},
      {"zelk://skill/acme%2Ftool", "registry skill not found: acme/tool"},
      // The version starts after the last "@", so an "@" inside the skill id stays there.
      {"acme@corp/tool@1.0", "registry skill not found: acme@corp/tool"},
  };
  for (const auto& c : cases) {
    auto resolved = resolve(c.ref, cwd_);
    ASSERT_FALSE(resolved.has_value()) << c.ref;
    EXPECT_EQ(resolved.error(), c.message);
  }
}

// A plain name that two lookup places answer with different skills is
// refused, naming both in lookup order and the way out; one place answering
// through another's spelling (a link to it) is one answer.
TEST_F(SkillReferenceTest, ANameTwoPlacesAnswerIsRefusedNamingBoth) {
  write_file(cwd_ / "here/X.yaml", "path\n");
  write_file(cwd_ / "skills/here/X.yaml", "folder\n");
  fs::create_directory_symlink(cwd_ / "skills/only-cwd", cwd_ / "linked");
  write_file(cwd_ / "skills/only-cwd/X.yaml", "cwd\n");
  fs::create_directory_symlink(cwd_ / "skills/only-cwd", cwd_ / "skills/linked");
  auto refusal = [](const std::string& ref, const fs::path& a, const fs::path& b) {
    return "skill ref '" + ref + "' names both " + a.string() + " and " + b.string() +
           "; run the one you mean by its path (`zelk skill " + a.string() + "` or `zelk skill " + b.string() + "`)";
  };
  struct Case {
    std::string ref;
    fs::path project;
    std::string want;  // the path resolved, or the refusal
  };
  const Case cases[] = {
      {"here", cwd_, refusal("here", cwd_ / "here", cwd_ / "skills/here")},
      {"both", project_, refusal("both", cwd_ / "skills/both", project_ / "skills/both")},
      {"both/", project_, refusal("both/", cwd_ / "skills/both/", project_ / "skills/both/")},
      {"linked", cwd_, "linked"},
      // The way out: each by its path.
      {"./here", cwd_, "./here"},
      {"skills/here", cwd_, "skills/here"},
      {(project_ / "skills/both").string(), project_, (project_ / "skills/both").string()},
  };
  for (const Case& c : cases) {
    auto resolved = resolve(c.ref, c.project);
    EXPECT_EQ(resolved ? resolved->path : resolved.error(), c.want) << c.ref;
  }
}

TEST_F(SkillReferenceTest, InstallsARegistryReferenceAndKeepsItsProvenance) {
  registry::testing::OpensslSigner signer;
  const fs::path store = tmp_.path() / "store";
  registry::testing::store_version(store, registry::testing::signed_stored_version(signer, "acme-key"));
  env_.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer.public_key_base64());
  env_.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
  env_.set("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
  auto resolved = resolve_skill_reference(
      SkillReferenceInput{"registry:acme/tool@1.0.0", cwd_, cwd_, &env_, "file://" + store.string(), std::nullopt});
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  ASSERT_TRUE(resolved->installed.has_value());
  EXPECT_EQ(resolved->path, resolved->installed->skill_dir.string());
  EXPECT_TRUE(fs::exists(resolved->installed->skill_dir / "SKILL.md"));
  EXPECT_EQ(resolved->installed->registry_source, "file " + store.string());
  auto provenance = installed_skill_to_json(*resolved);
  ASSERT_TRUE(provenance.has_value());
  EXPECT_EQ(provenance->as_object().at("trust_state").as_string(), "trusted");
}

TEST_F(SkillReferenceTest, FollowsAnExportedShimBackToItsSource) {
  const fs::path source = project_ / "skills/both";
  const fs::path shim = tmp_.path() / "host/demo";
  write_file(shim / "SKILL.md",
             "---\nname: demo\n---\nbody\n\n" + export_marker_line("claude", source.string()) + "\n");
  auto resolved = check_exported_skill_shim(shim.string());
  ASSERT_TRUE(resolved.has_value()) << resolved.error();
  EXPECT_EQ(*resolved, source.string());

  const fs::path broken = tmp_.path() / "host/broken";
  write_file(broken / "SKILL.md", export_marker_line("codex", "/nowhere"));
  auto refused = check_exported_skill_shim((broken / "SKILL.md").string());
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "exported skill shim " + (broken / "SKILL.md").string() +
                                 " points at missing or invalid source /nowhere; rerun `zelk export`");

  // A package with its own X.yaml is never treated as a shim.
  write_file(source / "SKILL.md", export_marker_line("claude", "/nowhere") + "\n");
  EXPECT_EQ(check_exported_skill_shim(source.string()), source.string());
}

// A generated document saved again with CRLF line ends still redirects.
TEST_F(SkillReferenceTest, AShimSavedWithCrlfLineEndsIsFollowed) {
  const std::string source = (project_ / "skills/both").string();
  const std::string marker = export_marker_line("claude", source);
  for (const std::string& text : {"---\r\nname: demo\r\n---\r\nbody\r\n\r\n" + marker + "\r\n", marker + "\r\n",
                                  "body\r\n" + marker, "body\n" + marker + "\n"}) {
    const fs::path doc = tmp_.path() / "host/demo/SKILL.md";
    write_file(doc, text);
    auto checked = check_exported_skill_shim(doc.string());
    ASSERT_TRUE(checked.has_value()) << checked.error();
    EXPECT_EQ(*checked, source) << text;
  }
}

TEST_F(SkillReferenceTest, OnlyTheGeneratedLastLineRedirects) {
  const std::string source = (project_ / "skills/both").string();
  const std::string marker = export_marker_line("claude", source);
  // Each document is plain text for the shim check: the path comes back unchanged.
  const std::string plain[] = {
      marker + "\nmore text after the marker\n",
      "Documents of this kind end with " + marker + "\n",
      marker + "\r",
      marker + "\r\r\n",
      "<!-- zelk-export:claude source=" + source + " -->\n",
      "<!-- zelk-export: host=claude source=" + source + " - generated, do not edit -->\n",
      export_marker_line("claude", "skills/both") + "\n",
      export_marker_line("vim", source) + "\n",
      export_marker_line("claude", "") + "\n",
  };
  for (const std::string& text : plain) {
    const fs::path doc = tmp_.path() / "hand/SKILL.md";
    write_file(doc, text);
    auto checked = check_exported_skill_shim(doc.string());
    ASSERT_TRUE(checked.has_value()) << text;
    EXPECT_EQ(*checked, doc.string()) << text;
  }
}

// Exactly the registry's form: an id of two safe segments and a version of
// one; a path with an "@" part-way is no registry version.
TEST(SkillText, OnlyTheRegistrysOwnFormIsAVersion) {
  for (const char* text : {"local/hello@0.1.0", "acme/tool@v2", "acme/tool@1.0.0-rc.1+build.5", "a/b@x"})
    EXPECT_TRUE(has_registry_version_form(text)) << text;
  for (const char* text : {"team/alice@example.com/rep", "skills/report@2/SKILL.md", "skills/report@2/",
                           "vendor/lib@2/inner", "qa/suite@2/fx.yaml", "./x@1", "/tmp/a@1", "my@dir", "a/b@",
                           "a/b@.", "a/b@..", "a/b@1\\2", "a/b/c@1", "@a/b", "a/b"})
    EXPECT_FALSE(has_registry_version_form(text)) << text;
}

}  // namespace
}  // namespace zelk::runner
