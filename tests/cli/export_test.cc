// `zelk export` run as a program into a temporary HOME that already holds
// agent host folders: the documents' frontmatter as an independent YAML
// reader sees it, the Codex rules file across runs, the JSON report and the
// refused command lines.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

// Prints the frontmatter of each document given as one JSON line.
const char* const kReadFrontmatter = R"py(
import json, sys, yaml
for path in sys.argv[1:]:
    text = open(path, encoding="utf-8").read()
    _, front, _ = text.split("---\n", 2)
    print(json.dumps(yaml.safe_load(front), sort_keys=True))
)py";

// Gives each test a temporary tree with two sides: `home_`, holding the agent host folders an
// export writes into, and `work_`, the directory commands run in, holding the skills they export.
// `zelk()` ties the two together by passing `home_` as HOME; a test that calls `run_zelk` itself
// does not get that HOME.
class CliExport : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = dir_.path() / "home";
    work_ = dir_.path() / "work";
    fs::create_directories(home_ / ".claude/skills");
    fs::create_directories(home_ / ".codex/skills");
    // A rule the user already has, so that the codex runs must add to a file with content and
    // leave this line as it is.
    write_file(home_ / ".codex/rules/default.rules", "prefix_rule(pattern = [\"git\"], decision = \"allow\")\n");
    // The name differs from the folder and contains a space, and the description holds a colon and
    // a line starting with `#`. Copied out as a plain YAML scalar, that text would be misread or
    // cut short.
    write_file(work_ / "skills/demo/SKILL.md",
               "---\nname: my demo\ndescription: |\n  First line: with colon\n  # not a comment\ninputs:\n"
               "  query: {required: true, description: what to find}\n---\nBody\n");
    // With no description here, the exported document has to supply its own default text.
    write_file(work_ / "skills/plain/SKILL.md", "---\nname: plain\n---\n");
  }

  // `emplace` leaves an existing key alone, so a HOME or ZELK_EXPORT_BIN passed in `env` wins over
  // these defaults.
  RunResult zelk(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    env.emplace("HOME", home_.string());
    // The space in this path makes quoting visible: the Claude document must wrap it in single
    // quotes, while the rules file holds it as one array element.
    env.emplace("ZELK_EXPORT_BIN", "/opt/zelk tools/zelk");
    return run_zelk(args, {.cwd = work_, .env = env});
  }

  TempDir dir_;
  fs::path home_;
  fs::path work_;
};

TEST_F(CliExport, WritesDocumentsAYamlReaderAcceptsAndKeepsOneRulesBlock) {
  RunResult claude = zelk({"export", "claude"});
  EXPECT_EQ(claude.status, 0) << claude.err;
  // The target folder takes the frontmatter name, so `skills/demo` is exported to `my demo`.
  const fs::path demo = home_ / ".claude/skills/my demo/SKILL.md";
  const fs::path plain = home_ / ".claude/skills/plain/SKILL.md";
  EXPECT_EQ(claude.out, "zelk export claude global\nexported 2 skill(s)\n- my demo -> " + demo.string() +
                            "\n- plain -> " + plain.string() + "\n");
  RunResult yaml = run_program("/usr/bin/python3", {"-c", kReadFrontmatter, demo.string(), plain.string()},
                               {.env = {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(yaml.status, 0) << yaml.err;
  // One line per document, in argument order, with keys sorted by the script. The block scalar's
  // final newline is gone from the description, and the skill's `inputs` are not carried over.
  EXPECT_EQ(yaml.out,
            "{\"allowed-tools\": \"Bash('/opt/zelk tools/zelk' skill *)\", \"description\": \"First line: with "
            "colon\\n# not a comment\", \"name\": \"my demo\"}\n"
            "{\"allowed-tools\": \"Bash('/opt/zelk tools/zelk' skill *)\", \"description\": \"Run this skill through "
            "zelk governance.\", \"name\": \"plain\"}\n");

  const std::string rules_before = read_file(home_ / ".codex/rules/default.rules");
  // The second run meets the block the first one wrote and must give the same report.
  for (int run = 0; run < 2; ++run) {
    // Naming `plain` narrows the export, so `my demo` is absent from the report although its skill
    // still exists.
    RunResult codex = zelk({"export", "codex", "plain", "--json"});
    EXPECT_EQ(codex.status, 0) << codex.err;
    EXPECT_EQ(codex.out,
              "{\n  \"target\": \"codex\",\n  \"scope\": \"global\",\n  \"exported\": [\n    {\n"
              "      \"skill\": \"plain\",\n      \"path\": \"" +
                  (home_ / ".codex/skills/plain/SKILL.md").string() +
                  "\"\n    }\n  ],\n  \"pruned\": [],\n  \"rules_file\": \"" +
                  (home_ / ".codex/rules/default.rules").string() + "\",\n  \"warnings\": []\n}\n");
  }
  // Comparing the whole file after two runs proves that the block was not appended twice and that
  // the user's rule still precedes it.
  EXPECT_EQ(read_file(home_ / ".codex/rules/default.rules"),
            rules_before +
                "\n# >>> zelk-export start (managed) >>>\n"
                "prefix_rule(pattern = [\"zelk\", \"skill\"], decision = \"allow\", justification = \"zelk skill "
                "invocations are trusted\")\n"
                "prefix_rule(pattern = [\"/opt/zelk tools/zelk\", \"skill\"], decision = \"allow\", justification = "
                "\"zelk skill invocations are trusted\")\n"
                "# <<< zelk-export end <<<\n");

  // The Claude documents of a skill that is gone are pruned on the next run.
  fs::remove_all(work_ / "skills/demo");
  RunResult pruned = zelk({"export", "claude"});
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_EQ(pruned.out, "zelk export claude global\nexported 1 skill(s)\n- plain -> " + plain.string() +
                            "\npruned 1 stale file(s)\n- " + demo.string() + "\n");
  // Pruning removes the skill's folder too, not just its SKILL.md.
  EXPECT_FALSE(fs::exists(demo.parent_path()));
  EXPECT_TRUE(fs::exists(home_ / ".codex/skills/plain/SKILL.md"));
}

TEST_F(CliExport, RefusedLinesAndRequests) {
  // Refused arguments and settings expect status 64; the unsupported codex `--project` request
  // expects 1.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string err;
    int status;
  } cases[] = {
      {{"export"}, {}, "zelk: export arguments must be UTF-8\n", 64},
      {{"export", "--json", "claude"}, {}, "zelk: zelk export target must be claude or codex, got --json\n", 64},
      {{"export", "claude", "--project=1"}, {}, "zelk: --project does not take a value\n", 64},
      {{"export", "claude"},
       {{"ZELK_EXPORT_BIN", "bin/zelk"}},
       "zelk: ZELK_EXPORT_BIN must be an absolute path: bin/zelk\n",
       64},
      {{"export", "codex", "--project", "--json"},
       {},
       "zelk: zelk export codex --project is not supported until Codex project skill and rules paths are verified\n",
       1},
      {{"export", "claude", "nowhere"},
       {},
       "zelk: skill reference nowhere does not resolve to a SKILL.md package\n",
       64},
  };
  for (const Case& c : cases) {
    // Called directly rather than through `zelk()`, so each run gets just its row's variables from
    // this test.
    RunResult r = run_zelk(c.args, {.cwd = work_, .env = c.env});
    EXPECT_EQ(r.status, c.status) << c.err;
    // Standard output stays empty even for the row that passes `--json`; the refusal is plain text
    // on standard error.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // Nothing was written below the HOME those runs had.
  EXPECT_FALSE(fs::exists(work_ / ".home"));
}

}  // namespace
}  // namespace zelk::testing
