#include "zelk/workspace/export.h"

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/runner/export_marker.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

std::string skill_md(const std::string& name, const std::string& extra = "") {
  return "---\nname: " + name + "\n" + extra + "---\nBody\n";
}

class Export : public ::testing::Test {
 protected:
  void SetUp() override {
    work_ = dir_.path() / "work";
    home_ = dir_.path() / "home";
    fs::create_directories(work_);
    fs::create_directories(home_);
  }

  std::expected<ExportOutcome, ExportError> run(ExportOptions options, base::Environment::Map env = {}) {
    env.emplace("HOME", home_.string());
    env.emplace("ZELK_EXPORT_BIN", "/opt/zelk");
    return run_export_command(options, work_, base::Environment(std::move(env)));
  }

  fs::path claude_doc(const std::string& name) const { return home_ / ".claude/skills" / name / "SKILL.md"; }

  testing::TempDir dir_;
  fs::path work_;
  fs::path home_;
};

TEST_F(Export, CollectsTheProjectAndSkipsInternalSkillsUnlessNamed) {
  write_file(work_ / "SKILL.md", skill_md("root"));
  write_file(work_ / "skills/b/SKILL.md", skill_md("beta", "description: B\ninputs:\n  q: {required: true}\n"));
  write_file(work_ / "skills/a/SKILL.md", skill_md("alpha"));
  write_file(work_ / "skills/a/X.yaml",
             "runners:\n  z: {type: cli-tool, command: r, inputs: {late: {}}}\n"
             "  m: {type: cli-tool, command: r, default: true, inputs: {picked: {description: P, required: true}}}\n");
  write_file(work_ / "skills/hidden/SKILL.md", skill_md("hidden"));
  write_file(work_ / "skills/hidden/X.yaml",
             "runners: {}\ncatalog: {kind: skill, audience: builder, visibility: internal, role: harness-fixture, "
             "part_of: [x]}\n");
  write_file(work_ / "skills/notes.txt", "x\n");
  fs::create_directories(work_ / "skills/wip");

  auto scanned = collect_export_skills({{}, fs::canonical(work_), {}});
  ASSERT_TRUE(scanned.has_value()) << scanned.error().message();
  std::vector<std::string> names;
  for (const auto& skill : *scanned) names.push_back(skill.name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "beta", "root"}));
  EXPECT_EQ((*scanned)[0].inputs.size(), 1u);
  EXPECT_EQ((*scanned)[0].inputs.at("picked").description, "P");
  EXPECT_EQ((*scanned)[1].description, "B");
  EXPECT_EQ((*scanned)[2].description, "Run this skill through zelk governance.");

  auto named = collect_export_skills({{}, fs::canonical(work_), {"hidden", "skills/a/skill.MD", "hidden"}});
  ASSERT_TRUE(named.has_value()) << named.error().message();
  ASSERT_EQ(named->size(), 3u);
  EXPECT_EQ((*named)[0].name, "alpha");
  EXPECT_EQ((*named)[1].name, "hidden");
  EXPECT_EQ((*named)[2].name, "hidden");
}

TEST_F(Export, ResolvesOfficialNamesAndRefusesWhatDoesNotResolve) {
  const fs::path official = dir_.path() / "official";
  write_file(official / "zelk/lint/SKILL.md", skill_md("lint"));
  write_file(official / "multi/one/SKILL.md", skill_md("one"));
  write_file(official / "multi/two/SKILL.md", skill_md("two"));
  write_file(official / "single/inner/SKILL.md", skill_md("inner"));
  const fs::path root = fs::canonical(work_);
  auto lint = resolve_export_skill_reference("zelk/lint", root, {dir_.path() / "none", official});
  ASSERT_TRUE(lint.has_value()) << lint.error().message();
  EXPECT_EQ(*lint, fs::canonical(official / "zelk/lint"));
  auto inner = resolve_export_skill_reference("single", root, {official});
  ASSERT_TRUE(inner.has_value()) << inner.error().message();
  EXPECT_EQ(*inner, fs::canonical(official / "single/inner"));

  struct Case {
    std::string reference;
    std::string message;
  } cases[] = {
      {"multi", "official skill reference multi is ambiguous in " + (official / "multi").string() +
                    "; use an explicit skill path"},
      {"zelk/", "skill reference zelk/ does not resolve to a SKILL.md package"},
      {"a/b", "skill reference a/b does not resolve to a SKILL.md package"},
      {"nothing", "skill reference nothing does not resolve to a SKILL.md package"},
  };
  for (const Case& c : cases) {
    auto refused = resolve_export_skill_reference(c.reference, root, {official});
    ASSERT_FALSE(refused.has_value()) << c.reference;
    EXPECT_EQ(refused.error().message(), c.message);
    EXPECT_EQ(refused.error().exit_status(), 64);
  }
  write_file(official / "multi/SKILL.md", skill_md("multi"));
  EXPECT_EQ(resolve_export_skill_reference("multi", root, {official}), fs::canonical(official / "multi"));
}

TEST_F(Export, RefusesUnsafeNamesInputsAndBrokenDefinitions) {
  struct Case {
    std::string skill;
    std::string profile;  // empty: none
    std::string message;
    int status;
  } cases[] = {
      {skill_md("'..'"), "", "skill name .. cannot be exported because it is not a safe path segment", 64},
      {skill_md("a/b"), "", "skill name a/b cannot be exported because it is not a safe path segment", 64},
      {skill_md("s", "inputs: {json: {}}\n"), "",
       "skill input json cannot be exported because it is not a safe zelk skill flag", 64},
      {skill_md("s", "inputs: {run-id: {}}\n"), "",
       "skill input run-id cannot be exported because it is not a safe zelk skill flag", 64},
      {skill_md("s"), "runners: {r: {type: cli-tool, command: x, inputs: {2fa: {}}}}\n",
       "skill input 2fa cannot be exported because it is not a safe zelk skill flag", 64},
      {skill_md("s"), "runners: 5\n",
       "validating " + (work_ / "skills/s/X.yaml").string() + ": runners must be an object.", 1},
      {"no frontmatter\n", "", "parsing " + (work_ / "skills/s/SKILL.md").string() + ":", 1},
  };
  for (const Case& c : cases) {
    fs::remove_all(work_ / "skills");
    write_file(work_ / "skills/s/SKILL.md", c.skill);
    if (!c.profile.empty()) write_file(work_ / "skills/s/X.yaml", c.profile);
    auto result = run({});
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_TRUE(result.error().message().starts_with(c.message)) << result.error().message();
    EXPECT_EQ(result.error().exit_status(), c.status) << c.message;
    EXPECT_FALSE(fs::exists(home_ / ".claude")) << c.message;
  }
  fs::remove_all(work_ / "skills");
  write_file(work_ / "skills/s/SKILL.md", skill_md("s", "inputs: {run_id2: {}}\n"));
  EXPECT_TRUE(run({}).has_value());
}

TEST_F(Export, PrunesOnlyThisHostsGeneratedDocuments) {
  write_file(work_ / "skills/keep/SKILL.md", skill_md("keep"));
  const std::string generated = "x\n" + runner::export_marker_line("claude", "/gone") + "\n";
  struct Case {
    std::string folder;
    std::string text;
    bool pruned;
  } cases[] = {
      {"stale", generated, true},
      {"stale-with-notes", generated, true},
      {"mention", "See <!-- zelk-export:claude source=/gone - generated, do not edit --> above.\nmore\n", false},
      {"marker-not-last", runner::export_marker_line("claude", "/gone") + "\nhand edit\n", false},
      {"other-host", "x\n" + runner::export_marker_line("codex", "/gone") + "\n", false},
      {"hand-written", skill_md("mine"), false},
      {"empty-source", "x\n" + runner::export_marker_line("claude", "") + "\n", false},
  };
  for (const Case& c : cases) write_file(claude_doc(c.folder), c.text);
  write_file(home_ / ".claude/skills/stale-with-notes/notes.md", "mine\n");

  auto outcome = run({});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  // In byte order: "-" sorts before "/".
  EXPECT_EQ(outcome->pruned,
            (std::vector<std::string>{claude_doc("stale-with-notes").string(), claude_doc("stale").string()}));
  for (const Case& c : cases) {
    EXPECT_EQ(fs::exists(claude_doc(c.folder)), !c.pruned) << c.folder;
    if (!c.pruned) {
      EXPECT_EQ(testing::read_file(claude_doc(c.folder)), c.text) << c.folder;
    }
  }
  EXPECT_FALSE(fs::exists(home_ / ".claude/skills/stale"));
  EXPECT_TRUE(fs::exists(home_ / ".claude/skills/stale-with-notes/notes.md"));
  ASSERT_EQ(outcome->exported.size(), 1u);
  EXPECT_EQ(outcome->exported[0].skill, "keep");
  EXPECT_EQ(testing::permission_bits(claude_doc("keep")), 0600u);

  // A second run rewrites the same document and removes nothing.
  auto again = run({});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(again->pruned.empty());
  EXPECT_EQ(again->exported.size(), 1u);
}

TEST_F(Export, AHandWrittenDocumentAtTheDestinationStaysWithAWarning) {
  write_file(work_ / "skills/a/SKILL.md", skill_md("alpha"));
  write_file(work_ / "skills/b/SKILL.md", skill_md("beta"));
  write_file(claude_doc("alpha"), "my own alpha\n");
  auto outcome = run({});
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(testing::read_file(claude_doc("alpha")), "my own alpha\n");
  EXPECT_EQ(outcome->warnings, (std::vector<std::string>{claude_doc("alpha").string() +
                                                         " was not generated by zelk export; left unchanged"}));
  ASSERT_EQ(outcome->exported.size(), 1u);
  EXPECT_EQ(outcome->exported[0].path, claude_doc("beta").string());
  auto text = render_export_report(*outcome, false);
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, "zelk export claude global\nwarning: " + claude_doc("alpha").string() +
                       " was not generated by zelk export; left unchanged\nexported 1 skill(s)\n- beta -> " +
                       claude_doc("beta").string() + "\n");
}

TEST_F(Export, TheExecutableMustBeAbsoluteAndCodexHasNoProjectScope) {
  auto relative =
      run_export_command({}, work_, base::Environment(base::Environment::Map{{"ZELK_EXPORT_BIN", " bin/zelk"}}));
  ASSERT_FALSE(relative.has_value());
  EXPECT_EQ(relative.error().message(), "ZELK_EXPORT_BIN must be an absolute path:  bin/zelk");
  EXPECT_EQ(relative.error().exit_status(), 64);
  auto blank = export_executable(base::Environment(base::Environment::Map{{"ZELK_EXPORT_BIN", "  "}}));
  ASSERT_TRUE(blank.has_value());
  EXPECT_TRUE(blank->is_absolute());

  ExportOptions codex_project;
  codex_project.target = ExportTarget::kCodex;
  codex_project.project = true;
  codex_project.references = {"does-not-exist"};
  auto unsupported = run(codex_project);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(),
            "zelk export codex --project is not supported until Codex project skill and rules paths are verified");
  EXPECT_EQ(unsupported.error().exit_status(), 1);
}

TEST_F(Export, ProjectScopeWritesBesideTheProjectWithRelativeArguments) {
  write_file(work_ / "SKILL.md", skill_md("root"));
  write_file(work_ / "skills/a/SKILL.md", skill_md("alpha"));
  ExportOptions options;
  options.project = true;
  auto outcome = run(options);
  ASSERT_TRUE(outcome.has_value()) << outcome.error().message();
  EXPECT_EQ(outcome->scope, "project");
  const std::string alpha = testing::read_file(work_ / ".claude/skills/alpha/SKILL.md");
  EXPECT_NE(alpha.find("```bash\n/opt/zelk skill skills/a \\\n"), std::string::npos) << alpha;
  const std::string root = testing::read_file(work_ / ".claude/skills/root/SKILL.md");
  EXPECT_NE(root.find("```bash\n/opt/zelk skill  \\\n"), std::string::npos) << root;
  EXPECT_FALSE(fs::exists(home_ / ".claude"));
}

}  // namespace
}  // namespace zelk::workspace
