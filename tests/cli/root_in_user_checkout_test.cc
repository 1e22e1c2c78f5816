// Root writing in another user's checkout (CI as root over a host checkout,
// a `sudo zelk tool build` or `sudo zelk new`): the manifests and scaffolds
// it writes are that user's, whose own commands go on working, and a link of
// that user's on the way leads no write of root's into a directory of root's.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skill_fixture.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

const std::string kAuthored = R"({"name": "ns.t", "source": {"type": "cli-tool", "command": "sh"}})";

class RootInAnotherUsersCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root in another user's checkout";
    open_to_other_users(tmp_.path());
  }

  // zelk run by root in `project`, with a HOME there.
  static RunResult as_root(const fs::path& project, const std::vector<std::string>& args) {
    return testing::run_program(ZELK_BINARY, args,
                                {project, {{"PATH", "/usr/bin:/bin"}, {"HOME", project.string()}}, std::nullopt,
                                 std::chrono::seconds(120)});
  }
  static RunResult build_as_root(const fs::path& project) { return as_root(project, {"tool", "build", "--all"}); }

  // Every entry below `dir` is user 65534's, group 65534.
  static void expect_all_of_nobody(const fs::path& dir) {
    for (const auto& [name, what] : testing::describe_tree(dir))
      EXPECT_TRUE(what.starts_with("65534:65534 ")) << name << " " << what;
  }

  testing::TempDir tmp_;
};

TEST_F(RootInAnotherUsersCheckout, ToolBuildTheManifestRootWritesIsTheCheckoutOwnersWhoseNextBuildWorks) {
  const fs::path project = tmp_.path() / "project";
  testing::write_file(project / "tools/ns/t/manifest.json", kAuthored);
  give_to_nobody(project);

  RunResult built = build_as_root(project);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "\n  tool build  1 tool(s)\n");
  EXPECT_TRUE(testing::read_file(project / "tools/ns/t/manifest.json").starts_with("{\n  \"schema\""));
  expect_all_of_nobody(project);

  testing::write_file(project / "tools/ns/t/run.sh", "true\n");
  give_to_nobody(project);
  RunResult again = run_zelk_as_nobody({"tool", "build", "--all"}, project, {}, project);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "\n  tool build  1 tool(s)\n");
  expect_all_of_nobody(project);
}

TEST_F(RootInAnotherUsersCheckout, ToolBuildTheUsersLinkToADirectoryOfRootsLeadsNoManifestWriteThere) {
  const fs::path roots = tmp_.path() / "roots";
  testing::write_file(roots / "tools/ns/t/manifest.json", kAuthored);
  const fs::path project = tmp_.path() / "project";
  fs::create_directories(project);
  fs::create_symlink(roots / "tools", project / "tools");
  give_to_nobody(project);
  const auto before = testing::describe_tree(roots);

  RunResult built = build_as_root(project);
  EXPECT_EQ(built.status, 1) << built.err;
  EXPECT_EQ(built.out, "\n  tool build  0 tool(s)\n  tools/ns/t: writing tool manifest " + project.string() +
                           "/tools/ns/t/manifest.json: " + project.string() +
                           "/tools is a symbolic link owned by uid 65534 leading to a directory owned by uid 0; zelk follows "
                           "another user's link only into that user's own directories\n");
  EXPECT_EQ(testing::describe_tree(roots), before);
}

// Root's scaffold, its missing parents with it, is the checkout owner's, who
// can then fill it and remove it; the owner's own scaffold is theirs as ever.
TEST_F(RootInAnotherUsersCheckout, NewMakesAScaffoldTheCheckoutOwnersWhoeverRunsIt) {
  for (bool root : {true, false}) {
    SCOPED_TRACE(root ? "root" : "the owner");
    const fs::path project = tmp_.path() / (root ? "by-root" : "by-owner");
    fs::create_directories(project);
    give_to_nobody(project);
    const std::vector<std::string> args{"new", "hello", "--directory", "skills/hello"};
    RunResult made = root ? as_root(project, args) : run_zelk_as_nobody(args, project, {}, project);
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(testing::read_file(project / "skills/hello/SKILL.md").starts_with("---\nname: hello\n"));
    expect_all_of_nobody(project);
    const mode_t umask = ::umask(0);
    ::umask(umask);
    EXPECT_EQ(testing::permission_bits(project / "skills/hello/SKILL.md"), 0666u & ~umask);

    RunResult removed = testing::run_program("/bin/rm", {"-r", (project / "skills").string()},
                                             {.cwd = project, .env = {}, .user = kNobody});
    EXPECT_EQ(removed.status, 0) << removed.err;
  }
}

TEST_F(RootInAnotherUsersCheckout, NewThroughTheUsersLinkToADirectoryOfRootsWritesNothingThere) {
  const fs::path roots = tmp_.path() / "roots";
  fs::create_directories(roots / "skills");
  testing::write_file(roots / "kept", "root's own");
  const fs::path project = tmp_.path() / "project";
  fs::create_directories(project);
  fs::create_symlink(roots / "skills", project / "skills");
  give_to_nobody(project);
  const auto before = testing::describe_tree(roots);

  RunResult made = as_root(project, {"new", "hello", "--directory", "skills/hello"});
  EXPECT_EQ(made.status, 1);
  EXPECT_EQ(made.out, "");
  EXPECT_EQ(made.err, "zelk: creating scaffold root " + (project / "skills/hello").string() + ": Permission denied\n");
  EXPECT_EQ(testing::describe_tree(roots), before);
}

}  // namespace
}  // namespace zelk
