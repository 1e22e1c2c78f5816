// `zelk list` run as a program: the listing of the working directory, the
// empty text and document, and refused command lines.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

// The same directory is listed while empty, then with one valid and one invalid skill.
TEST(CliList, ListsTheWorkingDirectory) {
  TempDir dir;
  RunResult empty = run_zelk({"list"}, {.cwd = dir.path()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_EQ(empty.out, "No zelk authoring primitives found.\n");
  // The document names the requested kind even when there are no items.
  RunResult document = run_zelk({"list", "packets", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(document.status, 0) << document.err;
  EXPECT_EQ(document.out, "{\n  \"schema\": \"zelk.list.v1\",\n  \"root\": \"" + dir.path().string() +
                              "\",\n  \"requested_kind\": \"packets\",\n  \"items\": []\n}\n");

  write_file(dir.path() / "skills/s/X.yaml", "skill: s\nrunners: {}\n");
  // Invalid beside the valid `s`, which the filter must leave out. The file gives no skill name,
  // so the listing shows its directory's, `t`.
  write_file(dir.path() / "skills/t/X.yaml", "runners: []\n");
  RunResult listed = run_zelk({"list", "--invalidOnly"}, {.cwd = dir.path()});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "skill\tinvalid\tt\tskills/t/X.yaml\n  diagnostic\tzelk.skill.profile.invalid\n");
}

// Wrong command lines end with 64, the conventional usage status; a workspace that cannot be read
// ends with 1.
TEST(CliList, RefusesBadCommandLinesAndUnreadableWorkspaces) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::string err;
    int status;
  } cases[] = {
      {{"list", "tools", "graphs"}, "zelk: zelk list accepts at most one kind\n", 64},
      {{"list", "--json=1"}, "zelk: --json does not take a value\n", 64},
      {{"list", "--ok-only", "--invalidOnly", "--json"},
       "zelk: zelk list accepts either --ok-only or --invalid-only\n",
       64},
      {{"list", "widgets"}, "zelk: zelk list kind must be tools, skills, graphs, packets, or overlays\n", 64},
  };
  for (const Case& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = dir.path()});
    // Every case has at least two arguments, so index 1 exists.
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The byte 0xff occurs in no valid UTF-8 text, so decoding the file must fail.
  write_file(dir.path() / "package.json", "{\"name\": \"\xff\"}");
  RunResult undecodable = run_zelk({"list"}, {.cwd = dir.path()});
  EXPECT_EQ(undecodable.status, 1);
  EXPECT_EQ(undecodable.out, "");
  EXPECT_EQ(undecodable.err, "zelk: runtime I/O failed while reading " + (dir.path() / "package.json").string() +
                                 ": stream did not contain valid UTF-8\n");
  // Removed first, or its error could be reported in place of the next one.
  std::filesystem::remove(dir.path() / "package.json");
  // Opening a plain file as a directory fails with ENOTDIR, error 20 on Linux; it must not pass
  // for an empty listing.
  write_file(dir.path() / "tools", "a file where a directory belongs");
  RunResult broken = run_zelk({"list", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_EQ(broken.err, "zelk: runtime I/O failed while reading directory " + (dir.path() / "tools").string() +
                            ": Not a directory (os error 20)\n");
}

}  // namespace
}  // namespace zelk::testing
