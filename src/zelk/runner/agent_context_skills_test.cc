/*
 * Resolves context skills against a skill directory built on disk for each test, and compares the
 * outcome as text. The fixture writes entries below a temporary `main` directory, and its resolver
 * helper turns a result into either the full error message or "ok" with the entry count, so most
 * cases are one string comparison. Tests that look inside an entry, at its digest, ids or registry
 * data, call the resolver directly. Registry cases store versions in a second directory beside
 * `main` and reach it through an environment variable.
 */
#include "zelk/runner/agent_context_skills.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

constexpr const char* kStarted = "2024-05-01T10:00:00.000Z";

class ContextSkills : public ::testing::Test {
 protected:
  // The root is canonical because the pipe case compares an error that spells out the whole path.
  // `main` sits one level down so that `outside` and `registry` can be its siblings, outside the
  // skill but inside the temporary directory.
  void SetUp() override { skill_ = fs::canonical(dir_.path()) / "main"; }

  // A valid SKILL.md of exactly `size` bytes (at least its front matter).
  std::string document(const std::string& name, size_t size = 0) {
    std::string text = "---\nname: " + name + "\ndescription: context\n---\n";
    // Pads up to the requested size and never cuts. For `exact` the front matter is 41 bytes, so
    // 65,495 filler bytes bring it to 65,536; with size 0 the front matter stays as it is.
    if (text.size() < size) text += std::string(size - text.size(), 'x');
    return text;
  }

  // The skill's name is the last component of the entry. Without `x_yaml` no X.yaml is written, so
  // the entry has no catalog block and the role rule has nothing to refuse.
  void add(const std::string& entry, size_t size = 0, const std::string& x_yaml = "") {
    write_file(skill_ / entry / "SKILL.md", document(fs::path(entry).filename().string(), size));
    if (!x_yaml.empty()) write_file(skill_ / entry / "X.yaml", x_yaml);
  }

  // The step's error text, or "ok <count>".
  std::string resolve(const std::vector<std::string>& entries, const base::Environment& env = {}) {
    // The step id `s` must match the one spelled out in `refusal`, since the messages quote it.
    auto resolved = check_context_skill_limits("s", entries, skill_, env, kStarted);
    if (!resolved) return resolved.error().message();
    return "ok " + std::to_string(resolved->size());
  }

  TempDir dir_;
  fs::path skill_;
};

// Prefix shared by refusals of the step's own configuration. I/O and receipt errors do not carry
// it, so those cases spell out their full text.
std::string refusal(const std::string& message) {
  return "graph step 's' has invalid run configuration: " + message;
}

TEST_F(ContextSkills, CountAndSizeLimits) {
  std::vector<std::string> twelve;
  for (int i = 0; i < 12; ++i) {
    add("c" + std::to_string(i));
    twelve.push_back("c" + std::to_string(i));
  }
  EXPECT_EQ(resolve(twelve), "ok 12");
  std::vector<std::string> thirteen = twelve;
  // An absolute path would be refused on its own account. Getting the count message instead shows
  // that the number of entries is judged before any single entry.
  thirteen.push_back("/absolute/and/never/read");
  EXPECT_EQ(resolve(thirteen), refusal("context_skills declares 13 skills; the maximum is 12"));

  add("exact", kMaxContextSkillBytes);
  // One byte past the limit, to pin the bound as inclusive: 65,536 passes and 65,537 does not.
  add("over", kMaxContextSkillBytes + 1);
  EXPECT_EQ(resolve({"exact"}), "ok 1");
  EXPECT_EQ(resolve({"over"}), refusal("context skill 'over' is 65537 bytes; the maximum is 65536"));

  // Four documents of 65,536 bytes make exactly 262,144, the largest total accepted.
  for (const char* name : {"f1", "f2", "f3", "f4"}) add(name, kMaxContextSkillBytes);
  EXPECT_EQ(resolve({"f1", "f2", "f3", "f4"}), "ok 4");
  // `c0` was written by the loop above and is only 38 bytes long, but it takes the total to
  // 262,182 and the whole list is refused.
  EXPECT_EQ(resolve({"f1", "f2", "f3", "f4", "c0"}), refusal("context_skills resolved to more than 262144 bytes"));
}

TEST_F(ContextSkills, EntriesThatLeaveTheSkillOrRepeatAreRefused) {
  add("inner");
  add("graphs");
  write_file(dir_.path() / "outside" / "SKILL.md", document("outside"));
  // The entry name looks like a plain relative path; only following the link shows that it leaves
  // the skill directory. It gets the same message as an absolute path.
  fs::create_directory_symlink(dir_.path() / "outside", skill_ / "link");
  fs::create_directories(skill_ / "pipe");
  // Nothing ever opens this FIFO for writing, so a plain blocking open for reading would hang the
  // test instead of failing it.
  ASSERT_EQ(::mkfifo((skill_ / "pipe" / "SKILL.md").c_str(), 0600), 0);
  // Each case pairs a list with its exact outcome. Repeats are matched on the text as declared, so
  // `inner` and `./inner` count as two entries although they name one directory. `a/../inner`
  // would land back inside the skill and is still refused for its `..`. The graph rule matches a
  // whole path component: `x/graph/y` is refused, `graphs` is not. The registry case relies on the
  // default empty environment.
  const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
      {{"inner", "./inner"}, "ok 2"},
      {{"inner", "inner"}, refusal("context skill 'inner' is declared more than once")},
      {{"  "}, refusal("context skill ref must not be empty")},
      {{"/etc"}, refusal("context skill '/etc' must be a relative path or registry ref")},
      {{"link"}, refusal("context skill 'link' must be a relative path or registry ref")},
      {{"a/../inner"}, refusal("context skill 'a/../inner' must not contain '..'")},
      {{"x/graph/y"}, refusal("context skill 'x/graph/y' must not target graph stages")},
      {{"graphs"}, "ok 1"},
      {{"pipe"}, "runtime I/O failed while reading " + (skill_ / "pipe" / "SKILL.md").string() +
                     ": Invalid argument (os error 22)"},
      {{"registry:acme/ctx"}, refusal("context skill 'registry:acme/ctx' is a registry ref, but ZELK_REGISTRY_DIR is "
                                      "not configured")},
  };
  for (const auto& [entries, expected] : cases) EXPECT_EQ(resolve(entries), expected) << entries.front();
}

TEST_F(ContextSkills, CatalogRoleRule) {
  // A minimal runner profile; each skill below appends its own top-level catalog line to it.
  const std::string runner = "skill: x\nrunners:\n  r:\n    type: agent\n";
  // Internal visibility does not matter for the context role, while the same visibility refuses
  // the canonical skill named `internal`.
  add("ctx", 0, runner + "catalog: {kind: skill, audience: public, visibility: internal, role: context}\n");
  // No visibility is declared here, and the skill is accepted as public.
  add("public", 0, runner + "catalog: {kind: skill, audience: public, role: canonical}\n");
  add("internal", 0, runner + "catalog: {kind: skill, audience: public, visibility: internal, role: canonical}\n");
  add("stage", 0,
      runner + "catalog: {kind: skill, audience: public, visibility: internal, role: graph-stage, part_of: [g]}\n");
  EXPECT_EQ(resolve({"ctx", "public"}), "ok 2");
  EXPECT_EQ(resolve({"internal"}),
            refusal("context skill 'internal' is internal and must declare catalog.role=context to be used as agent "
                    "context"));
  EXPECT_EQ(resolve({"stage"}),
            refusal("context skill 'stage' has catalog.role=graph-stage, which is not eligible for context_skills"));
}

TEST_F(ContextSkills, EntriesCarryTheirDigestAndRun) {
  add("inner");
  auto entries = check_context_skill_limits("s", {"inner"}, skill_, {}, kStarted);
  ASSERT_TRUE(entries.has_value());
  const adapters::ContextEntry& entry = entries->front();
  // The digest covers the whole document, front matter included, and carries its `sha256:` prefix.
  const std::string hash = base::sha256_prefixed_hex(document("inner"));
  EXPECT_EQ(entry.meta.hash.str(), hash);
  // The length is passed because the literal holds NUL bytes, at which a plain C string would end:
  // 18 characters, a NUL, the 5 of `inner` and a NUL make 25. A change to the label or the entry
  // name must change this number too. The prefixed hash is appended as text, not as raw digest
  // bytes.
  EXPECT_EQ(entry.meta.artifact_id.str(),
            base::sha256_prefixed_hex(std::string("zelk.skill.context\0inner\0", 25) + hash));
  // The environment has no ZELK_RUN_ID here, so the entry carries this placeholder.
  EXPECT_EQ(entry.meta.run_id.str(), "zk_pending");
  EXPECT_EQ(entry.meta.created_at.str(), kStarted);
  EXPECT_EQ(entry.data.at("sha256"), base::JsonValue(hash));
  EXPECT_EQ(entry.data.at("security_boundary"), base::JsonValue("untrusted-agent-context"));

  base::Environment empty_run;
  // Set but empty is not the same as unset: the placeholder is not used, and the empty id is
  // refused when the entry is validated.
  empty_run.set("ZELK_RUN_ID", "");
  EXPECT_EQ(resolve({"inner"}, empty_run),
            "receipt validation failed: skill context artifact included an empty required field");
}

TEST_F(ContextSkills, RegistryEntriesAreTheTextTheirDigestNames) {
  const fs::path root = dir_.path() / "registry";
  registry::RegistrySkillVersion good = registry::testing::stored_version("acme", "ctx", "1.0.0");
  registry::testing::store_version(root, good);
  registry::RegistrySkillVersion bad = registry::testing::stored_version("acme", "bad", "1.0.0");
  // The stored digest belongs to a different text, so the record reads well but no longer matches
  // its markdown.
  bad.digest = base::sha256_hex("some other text");
  registry::testing::store_version(root, bad);
  base::Environment env;
  env.set("ZELK_REGISTRY_DIR", root.string());

  auto entries = check_context_skill_limits("s", {"registry:acme/ctx"}, skill_, env, kStarted);
  ASSERT_TRUE(entries.has_value()) << entries.error().message();
  const adapters::ContextEntry& entry = entries->front();
  // The registry keeps the bare hex digest; the entry adds the prefix.
  EXPECT_EQ(entry.meta.hash.str(), "sha256:" + good.digest);
  EXPECT_EQ(entry.data.at("content"), base::JsonValue(good.markdown));
  EXPECT_EQ(entry.data.at("skill_id"), base::JsonValue("acme/ctx"));
  EXPECT_EQ(entry.data.at("version"), base::JsonValue("1.0.0"));

  // The message gives both digests, the recorded one and the one computed from the markdown that
  // was read.
  EXPECT_EQ(resolve({"registry:acme/bad"}, env),
            refusal("context skill registry ref 'registry:acme/bad' could not be resolved: digest mismatch for "
                    "acme/bad@1.0.0: expected sha256:" + bad.digest + ", received " +
                    base::sha256_prefixed_hex(bad.markdown)));
  // An absent skill gets its own message, apart from one that was found but could not be resolved.
  EXPECT_EQ(resolve({"registry:acme/none"}, env),
            refusal("context skill registry ref 'registry:acme/none' was not found"));

  // A version file under acme/ctx that is another skill is not handed over.
  registry::testing::store_version_under(root, "acme/ctx", registry::testing::stored_version("acme", "other", "2.0.0"));
  EXPECT_EQ(resolve({"registry:acme/ctx@2.0.0"}, env),
            refusal("context skill registry ref 'registry:acme/ctx@2.0.0' could not be resolved: registry returned "
                    "acme/other@2.0.0 when acme/ctx@2.0.0 was requested"));
}

}  // namespace
}  // namespace zelk::runner
