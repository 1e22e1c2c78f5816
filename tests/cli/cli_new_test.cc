// `zelk new`: the scaffold it writes, its text and JSON reports, where it
// puts the package, and the targets it refuses.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

// Runs `zelk new` in a fresh temporary directory per test and checks the output together with what
// is then on disk. The scaffold written for the slug `my-skill` is compared with golden files read
// from the source tree, so a change to a template needs the matching golden changed too. The other
// tests look at a few markers, such as the `name:` line in SKILL.md or the presence of one file,
// because their slugs differ from the golden one.
std::string new_skill_golden(const std::string& name) {
  return read_file(std::string(ZELK_SOURCE_DIR) + "/tests/cli/cli/new_my-skill/" + name);
}

// `dir` appears twice, as the reported directory and in the `cd` hint, and must be the absolute
// path. The file count is fixed at 5, so a template added to the scaffold changes this text.
std::string text_report(const std::string& slug, const std::string& dir) {
  return "\n  zelk new  success\n\n  skill  " + slug + "\n  directory  " + dir + "\n  files  5\n  next  cd " + dir +
         " && zelk harness . --json && zelk skill . --input message=hello --json\n\n";
}

TEST(CliNew, WritesTheScaffoldAndReportsItAsText) {
  TempDir dir;
  // The name is trimmed, lowercased and stripped of punctuation, with the inner space turned into
  // a dash: `  My Skill! ` becomes `my-skill`.
  RunResult r = run_zelk({"new", "  My Skill! "}, {.cwd = dir.path()});
  fs::path target = dir.path() / "my-skill";
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, text_report("my-skill", target.string()));
  EXPECT_EQ(read_file(target / "SKILL.md"), new_skill_golden("SKILL.md"));
  EXPECT_EQ(read_file(target / "X.yaml"), new_skill_golden("X.yaml"));
  EXPECT_EQ(read_file(target / "run.mjs"), new_skill_golden("run.mjs"));
  EXPECT_EQ(read_file(target / "README.md"), new_skill_golden("README.md"));
  // The golden has another name because git would apply a file called `.gitignore` inside the
  // source tree.
  EXPECT_EQ(read_file(target / ".gitignore"), new_skill_golden("gitignore.txt"));
  // Counting the entries catches a stray extra file, which the comparisons above would miss. The
  // iterator also yields dotfiles, so `.gitignore` is among the five.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(target)) ++entries;
  EXPECT_EQ(entries, 5u);
}

TEST(CliNew, JsonReport) {
  TempDir dir;
  // `!!!` leaves no usable character for a slug, so the name falls back to `zelk-package`. The
  // flag stands before the name to show that the order is free.
  RunResult r = run_zelk({"new", "--json", "!!!"}, {.cwd = dir.path()});
  std::string target = (dir.path() / "zelk-package").string();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // Compared as text, so key order and indentation count. The path is inserted without escaping,
  // which holds as long as the temporary path has no character that JSON must escape.
  EXPECT_EQ(r.out, "{\n"
                   "  \"status\": \"success\",\n"
                   "  \"new\": {\n"
                   "    \"action\": \"skill\",\n"
                   "    \"name\": \"zelk-package\",\n"
                   "    \"directory\": \"" + target + "\",\n"
                   "    \"files\": [\n"
                   "      \"SKILL.md\",\n"
                   "      \"X.yaml\",\n"
                   "      \"run.mjs\",\n"
                   "      \"README.md\",\n"
                   "      \".gitignore\"\n"
                   "    ],\n"
                   "    \"next_steps\": [\n"
                   "      \"cd " + target + "\",\n"
                   "      \"zelk harness . --json\",\n"
                   "      \"zelk skill . --input message=hello --json\"\n"
                   "    ]\n"
                   "  }\n"
                   "}\n");
  EXPECT_TRUE(read_file(fs::path(target) / "SKILL.md").starts_with("---\nname: zelk-package\n"));
}

// The package lands under ZELK_CWD, else INIT_CWD (each made absolute against
// the process directory), else the process directory; an absolute
// --directory is used as given and the slug still fills the templates.
TEST(CliNew, TargetDirectoryResolution) {
  TempDir dir;
  // The command runs in `work`, one level below the temporary root, so a path resolved against the
  // process directory can be told from one given as absolute.
  fs::create_directories(dir.path() / "work");
  // `elsewhere` is not created here: the command has to make missing parent directories itself.
  std::string abs_target = (dir.path() / "elsewhere" / "pkg").string();
  // A directory argument replaces the slug as the last component: `new Delta rel` with INIT_CWD
  // `init`, run in `work`, gives `work/init/rel`. The cases share one temporary directory, so
  // their targets must differ, or a later one would be refused as non-empty.
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    fs::path expected;
  } cases[] = {
      {{"new", "Alpha"}, {{"ZELK_CWD", "sub"}}, dir.path() / "work" / "sub" / "alpha"},
      {{"new", "Beta"}, {{"ZELK_CWD", (dir.path() / "z").string()}, {"INIT_CWD", "ignored"}}, dir.path() / "z" / "beta"},
      {{"new", "Gamma"}, {{"INIT_CWD", (dir.path() / "i").string()}}, dir.path() / "i" / "gamma"},
      {{"new", "Delta", "rel"}, {{"INIT_CWD", "init"}}, dir.path() / "work" / "init" / "rel"},
      {{"new", "Eps", "--directory", abs_target}, {{"ZELK_CWD", "/nonexistent"}}, abs_target},
      {{"new", "Zeta", "--dir=pos"}, {}, dir.path() / "work" / "pos"},
  };
  for (const auto& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = dir.path() / "work", .env = c.env});
    EXPECT_EQ(r.status, 0) << c.args[1] << ": " << r.err;
    // The closing newline in the search text stops a longer path with the same beginning from
    // matching.
    EXPECT_TRUE(r.out.find("  directory  " + c.expected.string() + "\n") != std::string::npos) << r.out;
    EXPECT_TRUE(fs::exists(c.expected / "run.mjs")) << c.expected;
  }
  // The target directory is called `pkg`, yet the template carries `eps`, the slug of the name.
  std::string skill = read_file(fs::path(abs_target) / "SKILL.md");
  EXPECT_TRUE(skill.starts_with("---\nname: eps\n")) << skill;
}

TEST(CliNew, EmptyDirectoryIsFilled) {
  TempDir dir;
  fs::create_directories(dir.path() / "empty");
  // A directory that already exists is accepted as long as it has no entries, in contrast to the
  // refusals below.
  RunResult r = run_zelk({"new", "x", "empty"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir.path() / "empty" / "X.yaml"));
}

// A refused target is left exactly as it was.
TEST(CliNew, RefusedTargetsAreNotTouched) {
  TempDir dir;
  // A single dotfile is enough to count as non-empty.
  write_file(dir.path() / "hidden" / ".keep", "mine");
  write_file(dir.path() / "full" / "SKILL.md", "my own skill");
  write_file(dir.path() / "afile", "plain");
  struct Case {
    std::string target;
    std::string err;
  } cases[] = {
      {"hidden", "zelk: Refusing to scaffold into non-empty directory: " + (dir.path() / "hidden").string() + "\n"},
      {"full", "zelk: Refusing to scaffold into non-empty directory: " + (dir.path() / "full").string() + "\n"},
      {"afile", "zelk: reading scaffold target " + (dir.path() / "afile").string() + ": Not a directory\n"},
  };
  for (const auto& c : cases) {
    // `--json` must not change a refusal of this command: the same line goes to standard error and
    // standard output stays empty.
    for (bool json : {false, true}) {
      std::vector<std::string> args{"new", "x", "--directory", c.target};
      if (json) args.push_back("--json");
      RunResult r = run_zelk(args, {.cwd = dir.path()});
      EXPECT_EQ(r.status, 1) << c.target;
      EXPECT_EQ(r.out, "") << c.target;
      EXPECT_EQ(r.err, c.err) << c.target;
    }
  }
  EXPECT_EQ(read_file(dir.path() / "hidden" / ".keep"), "mine");
  EXPECT_FALSE(fs::exists(dir.path() / "hidden" / "SKILL.md"));
  EXPECT_EQ(read_file(dir.path() / "full" / "SKILL.md"), "my own skill");
  // No X.yaml beside the kept SKILL.md shows that the refusal comes before any file is written,
  // not at the first name clash.
  EXPECT_FALSE(fs::exists(dir.path() / "full" / "X.yaml"));
  EXPECT_EQ(read_file(dir.path() / "afile"), "plain");
}

TEST(CliNew, UncreatableRootIsReported) {
  TempDir dir;
  // `nowhere` does not exist, so the link leads nowhere. Making `dangling` as a parent directory
  // then fails with "File exists", because the link itself occupies the name.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  RunResult r = run_zelk({"new", "x", "--directory", "dangling/pkg"}, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk: creating scaffold root " + (dir.path() / "dangling" / "pkg").string() + ": File exists\n");
}

// Variables that are not UTF-8 never stop a command; a target path that is not
// UTF-8 cannot be written as JSON, but the text report shows it lossily.
TEST(CliNew, EnvironmentThatIsNotUtf8) {
  TempDir dir;
  // The byte 0xff cannot occur in UTF-8, but a Linux file name may contain it.
  std::string odd = (dir.path() / "d\xff").string();
  RunResult text = run_zelk({"new", "a"}, {.cwd = dir.path(), .env = {{"ZELK_CWD", odd}, {"X\xfe", "\xff"}}});
  EXPECT_EQ(text.status, 0) << text.err;
  // The report shows the bad byte as U+FFFD, whose UTF-8 bytes are ef bf bd.
  EXPECT_TRUE(text.out.find("  directory  " + (dir.path() / "d\xef\xbf\xbd" / "a").string() + "\n") != std::string::npos)
      << text.out;
  // The replacement affects the report alone; the directory on disk keeps the raw byte.
  EXPECT_TRUE(fs::exists(fs::path(odd) / "a" / "SKILL.md"));

  // JSON has no lossy form here, so the same kind of path gives status 1 and no partial document
  // on standard output.
  RunResult json = run_zelk({"new", "b", "--json"}, {.cwd = dir.path(), .env = {{"ZELK_CWD", odd}}});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "");
  EXPECT_EQ(json.err, "zelk: failed to serialize new result: path contains invalid UTF-8 characters\n");
}

}  // namespace
}  // namespace zelk::testing
