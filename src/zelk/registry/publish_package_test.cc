/*
 * Drives prepare_publish_package against real package trees in temporary directories and checks
 * which files are admitted, what the staged copy holds and which message a refusal gives. The
 * fixture points TMPDIR into its own directory, so staging lands where a test can inspect it or
 * assert that it never happened. Successful preparations that staged a copy are recorded, and
 * teardown removes those copies. The limits are probed from both sides: one step over in the
 * refusal table, exactly at them in the last test.
 */
#include "zelk/registry/publish_package.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/temp_files.h"
#include "zelk/registry/registry_testing.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Script names sit in each place a runner can give them. "./run.mjs", " step.mjs " and "helper.js"
// reduce to plain file names; "node" has no script ending, 3 is not text, and "scripts/lib.mjs"
// and "a/b.js" hold a slash, so none of those selects a file.
const std::string kProfile = R"(skill: tool
runners:
  main:
    default: true
    type: cli-tool
    command: node
    args: ["./run.mjs", "--x", "scripts/lib.mjs"]
  flow:
    type: graph
    graph:
      name: g
      steps:
        - id: s
          run: {type: command, command: " step.mjs ", args: [helper.js, 3, "a/b.js"]}
)";

// Keeps the order of the package, so comparing the result with a literal list checks the sorting
// as well as the selection.
std::vector<std::string> paths_of(const std::vector<RegistryPackageFile>& files) {
  std::vector<std::string> out;
  for (const auto& f : files) out.push_back(f.path);
  return out;
}

class PublishPackaging : public ::testing::Test {
 protected:
  fs::path root() const { return dir_.path() / "pkg"; }
  // The tmp directory is only named here, not created; the refusal test depends on that when it
  // asserts that tmp does not exist.
  base::Environment env() const {
    return base::Environment({{"ZELK_CWD", dir_.path().string()}, {"TMPDIR", (dir_.path() / "tmp").string()}});
  }
  std::expected<PublishPackage, std::string> prepare(const std::string& path,
                                                     std::optional<std::string> profile = std::nullopt) {
    auto package = prepare_publish_package(path, profile, env(), dir_.path());
    // Recorded before the caller sees the result, so a failed assertion later in the test still
    // leaves the copy to teardown.
    if (package && package->harness_dir) staged_.push_back(*package->harness_dir);
    return package;
  }
  // GoogleTest calls this even after a fatal assertion has ended the test body, and before dir_ is
  // destroyed.
  void TearDown() override {
    for (const auto& dir : staged_) (void)base::remove_path_tree(dir);
  }
  TempDir dir_;
  std::vector<fs::path> staged_;
};

// Trimming comes first, then a single "./" goes: " ./run.mjs " becomes "run.mjs", while
// "././run.js" still holds a slash after one removal and is refused. The ending is matched
// case-sensitively, so "RUN.MJS" gives nothing.
TEST(PublishScriptNames, OnlyPlainScriptFileNames) {
  struct Case {
    std::string text;
    std::optional<std::string> name;
  } cases[] = {
      {" ./run.mjs ", "run.mjs"}, {"run.js", "run.js"},   {"node", std::nullopt},        {"scripts/run.mjs", std::nullopt},
      {"../run.js", std::nullopt}, {"run.ts", std::nullopt}, {"././run.js", std::nullopt}, {"./", std::nullopt},
      {"RUN.MJS", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(profile_script_name(c.text), c.name) << c.text;
}

TEST_F(PublishPackaging, AdmitsOnlyNamedFilesAndStagesThem) {
  write_file(root() / "SKILL.md", std::string(testing::kSkillMarkdown));
  write_file(root() / "X.yaml", kProfile);
  for (const char* kept : {"run.mjs", "step.mjs", "helper.js", "manifest.json", "tools/echo/run.mjs",
                           "references/guide.md", "docs/references/a.md", "sub/SKILL.md", "sub/X.yaml"})
    write_file(root() / kept, std::string("content of ") + kept + "\n");
  // Many of these carry a name that is admitted elsewhere, such as dist/run.mjs,
  // assets/manifest.json and target/X.yaml, so the directory can overrule the name.
  // references/run.mjs shows that sharing a name with a profile script is not enough either.
  for (const char* left : {"lib.mjs", "scripts/lib.mjs", "references/data.json", "references/run.mjs", ".env",
                           ".env.local", ".npmrc", "id_rsa", "credentials.json", "server.pem",
                           ".github/workflows/ci.yml", "src/SKILL.md", "dist/run.mjs", "node_modules/p/manifest.json",
                           "deep/fixtures/x/SKILL.md", ".git/config", "assets/manifest.json", "target/X.yaml",
                           "README.md", "references/.hidden.md"})
    write_file(root() / left, "left behind\n");
  // The directory link leads to an admitted script, which would appear a second time under
  // linked-dir if the walk followed links. The file link has a name no rule admits, so it is
  // passed over without an error, unlike the linked SKILL.md files in the refusal table.
  fs::create_symlink(root() / "tools", root() / "linked-dir");
  fs::create_symlink(root() / "lib.mjs", root() / "other-link");

  auto package = prepare("pkg");
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->markdown, testing::kSkillMarkdown);
  EXPECT_EQ(package->profile_document, kProfile);
  // An exact comparison: the root SKILL.md and X.yaml must be absent, since they travel in their
  // own fields.
  EXPECT_EQ(paths_of(package->package_files),
            (std::vector<std::string>{"docs/references/a.md", "helper.js", "manifest.json", "references/guide.md",
                                      "run.mjs", "step.mjs", "sub/SKILL.md", "sub/X.yaml", "tools/echo/run.mjs"}));
  EXPECT_EQ(package->package_files[0].content, "content of docs/references/a.md\n");

  ASSERT_TRUE(package->harness_dir);
  const fs::path staged = *package->harness_dir;
  EXPECT_EQ(staged.parent_path(), dir_.path() / "tmp");
  EXPECT_TRUE(staged.filename().string().starts_with("zelk-publish-profile-harness-"));
  EXPECT_EQ(zelk::testing::permission_bits(staged), 0700u);
  EXPECT_EQ(read_file(staged / "SKILL.md"), testing::kSkillMarkdown);
  EXPECT_EQ(read_file(staged / "X.yaml"), kProfile);
  EXPECT_EQ(read_file(staged / "tools/echo/run.mjs"), "content of tools/echo/run.mjs\n");
  EXPECT_EQ(zelk::testing::permission_bits(staged / "references/guide.md"), 0600u);
  // lib.mjs exists in the source directory, so its absence shows that staging copies the admitted
  // list and not the tree.
  EXPECT_FALSE(fs::exists(staged / "lib.mjs"));
}

TEST_F(PublishPackaging, PackagesWithoutProfileOrWithAnOtherMarkdown) {
  write_file(root() / "SKILL.md", "skill\n");
  write_file(root() / "run.mjs", "x\n");
  write_file(root() / "manifest.json", "{}\n");
  // Without a profile no script is named, so run.mjs stays behind while manifest.json, which needs
  // no profile, still travels.
  auto bare = prepare("pkg");
  ASSERT_TRUE(bare) << bare.error();
  EXPECT_EQ(bare->profile_document, std::nullopt);
  EXPECT_EQ(bare->harness_dir, std::nullopt);
  EXPECT_EQ(paths_of(bare->package_files), (std::vector<std::string>{"manifest.json"}));

  write_file(root() / "README.md", "readme\n");
  write_file(root() / "X.yaml", "runners: {}\n");
  // SKILL.md, run.mjs and manifest.json still lie beside README.md, yet the package list is empty:
  // a markdown file of another name brings no files along, though its sibling X.yaml is still
  // taken as the profile.
  auto readme = prepare((root() / "README.md").string());
  ASSERT_TRUE(readme) << readme.error();
  EXPECT_EQ(readme->markdown, "readme\n");
  EXPECT_EQ(readme->profile_document, "runners: {}\n");
  EXPECT_TRUE(readme->package_files.empty());
}

TEST_F(PublishPackaging, AProfileFromElsewhereLetsThePackagesOwnTravel) {
  write_file(root() / "SKILL.md", "skill\n");
  write_file(root() / "X.yaml", "package profile\n");
  write_file(root() / "references/a.md", "a\n");
  write_file(dir_.path() / "other.yaml", "runners: {}\n");
  auto package = prepare("pkg", (dir_.path() / "other.yaml").string());
  ASSERT_TRUE(package) << package.error();
  EXPECT_EQ(package->profile_document, "runners: {}\n");
  // The package's own X.yaml is not the profile in use here, so it travels as an ordinary file. It
  // sorts before "references/a.md" because uppercase letters precede lowercase ones in byte order.
  EXPECT_EQ(paths_of(package->package_files), (std::vector<std::string>{"X.yaml", "references/a.md"}));
  // The gate runs what is published: the staged X.yaml is the profile sent.
  EXPECT_EQ(read_file(*package->harness_dir / "X.yaml"), "runners: {}\n");
}

TEST_F(PublishPackaging, RefusalsWithTheirMessages) {
  // Exactly the per-file limit; four of these make 2097152 bytes, exactly the total limit.
  const std::string big(524288, 'a');
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> make;
    std::string expected;  // {root} stands for the package directory
  } cases[] = {
      {"missing", [](const fs::path&) {}, "failed to read skill package {root}: No such file or directory (os error 2)"},
      {"markdown not utf-8", [](const fs::path& r) { write_file(r / "SKILL.md", "\xff\n"); },
       "failed to read skill markdown {root}/SKILL.md: stream did not contain valid UTF-8"},
      {"markdown fifo",
       [](const fs::path& r) {
         // The parent must exist first, as mkfifo does not create it. A plain blocking open of a
         // FIFO waits for a writer, so a reader that did not refuse it would hang this test.
         fs::create_directories(r);
         ::mkfifo((r / "SKILL.md").c_str(), 0600);
       },
       "failed to read skill markdown {root}/SKILL.md: Invalid argument (os error 22)"},
      {"linked root markdown",
       [](const fs::path& r) {
         // The target is an ordinary readable file, so the link itself is what gets refused.
         write_file(r.parent_path() / "elsewhere.md", "x\n");
         fs::create_directories(r);
         fs::create_symlink(r.parent_path() / "elsewhere.md", r / "SKILL.md");
       },
       "remote publish package file {root}/SKILL.md is not a regular file"},
      {"linked nested markdown",
       [](const fs::path& r) {
         write_file(r / "SKILL.md", "x\n");
         fs::create_directories(r / "sub");
         fs::create_symlink(r / "SKILL.md", r / "sub/SKILL.md");
       },
       "remote publish package file {root}/sub/SKILL.md is not a regular file"},
      {"one file too large",
       [&big](const fs::path& r) {
         write_file(r / "SKILL.md", "x\n");
         write_file(r / "references/ok.md", big);
         // 524289 bytes, one over the per-file limit, while the total stays well under its own.
         write_file(r / "references/big.md", big + "a");
       },
       "remote publish package file {root}/references/big.md exceeds 524288 bytes"},
      {"too much in all",
       [&big](const fs::path& r) {
         write_file(r / "SKILL.md", "x\n");
         for (int i = 0; i < 4; ++i) write_file(r / "references" / ("f" + std::to_string(i) + ".md"), big);
         // The four files before it fill the total exactly, so this single byte makes 2097153. No
         // file exceeds the per-file limit, which leaves the total as the only possible refusal.
         write_file(r / "references/z/one.md", "a");
       },
       "remote publish package files exceed 2097152 total bytes"},
      {"too many files",
       [](const fs::path& r) {
         write_file(r / "SKILL.md", "x\n");
         for (int i = 0; i < 129; ++i) write_file(r / "references" / ("f" + std::to_string(i) + ".md"), "a");
       },
       "remote publish package cannot contain more than 128 package files"},
      {"file not utf-8",
       [](const fs::path& r) {
         write_file(r / "SKILL.md", "x\n");
         // 0xC3 opens a two-byte sequence, but "(" is not a continuation byte.
         write_file(r / "manifest.json", "\xc3(");
       },
       "remote publish package file {root}/manifest.json must be UTF-8 text: stream did not contain valid UTF-8"},
      {"profile unparsable",
       [](const fs::path& r) {
         write_file(r / "SKILL.md", "x\n");
         write_file(r / "X.yaml", "runners: [\n");
       },
       "failed to parse profile while selecting publish package files {root}/X.yaml: "},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const fs::path r = dir.path() / "pkg";
    c.make(r);
    auto package = prepare_publish_package(r.string(), std::nullopt, env(), dir_.path());
    // Reached only if a case wrongly succeeds; the copy must be recorded before the fatal
    // assertion below leaves the test.
    if (package && package->harness_dir) staged_.push_back(*package->harness_dir);
    ASSERT_FALSE(package) << c.name;
    std::string expected = c.expected;
    if (size_t at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, r.string());
    // An expectation ending in ": " is compared as a prefix, which leaves the parser's own wording
    // open.
    if (expected.ends_with(": ")) {
      EXPECT_TRUE(package.error().starts_with(expected)) << c.name << ": " << package.error();
    } else {
      EXPECT_EQ(package.error(), expected) << c.name;
    }
  }
  EXPECT_FALSE(fs::exists(dir_.path() / "tmp")) << "nothing staged for a refused package";
}

TEST_F(PublishPackaging, LimitsAreInclusive) {
  const std::string big(524288, 'a');
  write_file(root() / "SKILL.md", "x\n");
  // Both size limits are met exactly. The two bytes of SKILL.md cannot count towards the total, or
  // it would be 2097154 and refused.
  for (int i = 0; i < 4; ++i) write_file(root() / "references" / ("f" + std::to_string(i) + ".md"), big);
  auto at_total = prepare("pkg");
  ASSERT_TRUE(at_total) << at_total.error();
  EXPECT_EQ(at_total->package_files.size(), 4u);

  // A separate directory keeps the four large files out of this count. SKILL.md is named directly
  // this time and still collects its neighbours, without being one of the 128.
  TempDir dir;
  write_file(dir.path() / "SKILL.md", "x\n");
  for (int i = 0; i < 128; ++i) write_file(dir.path() / "references" / ("f" + std::to_string(i) + ".md"), "a");
  auto at_count = prepare((dir.path() / "SKILL.md").string());
  ASSERT_TRUE(at_count) << at_count.error();
  EXPECT_EQ(at_count->package_files.size(), 128u);
}

}  // namespace
}  // namespace zelk::registry
