// The README's examples, run as a new user would run them: every example
// block in document order, on a fresh HOME, with the built program as `zelk`
// (see readme_examples.h for how a block is marked).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "cli/readme_examples.h"
#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

using testing::ReadmeBlock;
using testing::RunResult;

// Run by the suite's user and, when the suite runs as root, by user 65534
// as well, whose sandboxes bubblewrap sets up in user namespaces of their
// own: the grants a new user writes seal for either.
class ReadmeByUser : public ::testing::TestWithParam<Who> {};
INSTANTIATE_TEST_SUITE_P(Users, ReadmeByUser, kEveryUser, who_name);

TEST_P(ReadmeByUser, ExamplesRunAsWritten) {
  if (const std::string why = why_who_cannot_run(GetParam()); !why.empty()) GTEST_SKIP() << why;
  testing::TempDir dir;
  testing::ReadmeSession session(dir.path(), {},
                                 GetParam() == Who::kNobody ? std::optional<unsigned>(kNobody) : std::nullopt);
  std::map<std::string, RunResult> previous;  // each example's last script
  const std::vector<ReadmeBlock> blocks = testing::readme_blocks();
  ASSERT_FALSE(blocks.empty()) << "README: no example blocks";
  for (const ReadmeBlock& block : blocks) {
    const std::string where = "README line " + std::to_string(block.line) + " (example " + block.example + ")";
    switch (block.kind) {
      case ReadmeBlock::Kind::kFiles:
        session.write_files(block);
        break;
      case ReadmeBlock::Kind::kScript: {
        RunResult run = session.run(block);
        EXPECT_EQ(run.status, block.status) << where << ":\n" << block.text << "\nstdout:\n" << run.out
                                            << "\nstderr:\n" << run.err;
        previous[block.example] = std::move(run);
        break;
      }
      case ReadmeBlock::Kind::kOutput: {
        auto it = previous.find(block.example);
        ASSERT_NE(it, previous.end()) << where << ": no script printed this";
        EXPECT_TRUE(testing::shows_lines(it->second.out, block.text))
            << where << ": the README shows\n" << block.text << "but the script printed\n" << it->second.out;
        break;
      }
    }
  }
  // What the grants example's command wrote is that user's.
  expect_made_by(GetParam(), session.directory("grants") / "report.txt");
}

// The check of shown output is only as strong as its matching: a "…" spans
// text within one line, never a line break, and the lines must follow one
// another.
TEST(Readme, ShownOutputMatchesOnlyWhatWasPrinted) {
  const std::string printed = "\n  \u2713  dev  2 fixture(s)\n  \u2713  deterministic  hello  12ms\n  done\n";
  struct Case {
    std::string shown;
    bool matches;
  } cases[] = {
      {"  \u2713  dev  2 fixture(s)\n", true},
      {"  \u2713  dev  2 fixture(s)\n  \u2713  deterministic  hello  \u2026ms\n", true},
      {"  \u2026  hello  \u2026\n  done\n", true},
      {"  \u2713  dev  2 fixture(s)\n  done\n", false},
      {"  \u2713  dev  3 fixture(s)\n", false},
      {"  \u2713  dev\n", false},
      {"\u2713  dev  2 fixture(s)\n", false},
      {"  \u2713  dev  2 fixture(s)\u2026ms\n", false},
      {"  \u2713  deterministic  hello  \u2026s\n  \u2713  dev  2 fixture(s)\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(testing::shows_lines(printed, c.shown), c.matches) << c.shown;
}

// A files block writes each listed file: a one-line content beside its
// path, or the lines indented below it.
TEST(Readme, AFilesBlockListsPathsAndContents) {
  const auto files = testing::readme_listed_files(
      "a/manifest.json     {\"x\": 1}\nb/fixture.yaml\n    name: b\n    expect:\n      status: success\n\n"
      "    after: blank\nc/empty\n");
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a/manifest.json", "{\"x\": 1}\n"},
      {"b/fixture.yaml", "name: b\nexpect:\n  status: success\n\nafter: blank\n"},
      {"c/empty", ""},
  };
  EXPECT_EQ(files, expected);
}

}  // namespace
}  // namespace zelk
