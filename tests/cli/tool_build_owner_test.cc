// Root building the tools of another user's checkout (CI as root over a
// host checkout, a `sudo zelk tool build`): the manifests it writes are that
// user's, whose own builds go on working, and a link of that user's on the
// way leads no write of root's into a directory of root's.
#include <gtest/gtest.h>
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

class RootBuildsToolsInAnotherUsersCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root in another user's checkout";
    open_to_other_users(tmp_.path());
  }

  // `zelk tool build --all` run by root in `project`, with a HOME there.
  static RunResult build_as_root(const fs::path& project) {
    return testing::run_program(ZELK_BINARY, {"tool", "build", "--all"},
                                {project, {{"PATH", "/usr/bin:/bin"}, {"HOME", project.string()}}, std::nullopt,
                                 std::chrono::seconds(120)});
  }

  testing::TempDir tmp_;
};

TEST_F(RootBuildsToolsInAnotherUsersCheckout, TheManifestRootWritesIsTheCheckoutOwnersWhoseNextBuildWorks) {
  const fs::path project = tmp_.path() / "project";
  testing::write_file(project / "tools/ns/t/manifest.json", kAuthored);
  give_to_nobody(project);

  RunResult built = build_as_root(project);
  EXPECT_EQ(built.status, 0) << built.err;
  EXPECT_EQ(built.out, "\n  tool build  1 tool(s)\n");
  EXPECT_TRUE(testing::read_file(project / "tools/ns/t/manifest.json").starts_with("{\n  \"schema\""));
  for (const auto& [name, what] : testing::describe_tree(project))
    EXPECT_TRUE(what.starts_with("65534:65534 ")) << name << " " << what;

  testing::write_file(project / "tools/ns/t/run.sh", "true\n");
  give_to_nobody(project);
  RunResult again = run_zelk_as_nobody({"tool", "build", "--all"}, project, {}, project);
  EXPECT_EQ(again.status, 0) << again.out << again.err;
  EXPECT_EQ(again.out, "\n  tool build  1 tool(s)\n");
  for (const auto& [name, what] : testing::describe_tree(project))
    EXPECT_TRUE(what.starts_with("65534:65534 ")) << name << " " << what;
}

TEST_F(RootBuildsToolsInAnotherUsersCheckout, TheUsersLinkToADirectoryOfRootsLeadsNoManifestWriteThere) {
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

}  // namespace
}  // namespace zelk
