/*
 * Runs resolve_zelk_home over a table of environments and working directories and compares the
 * resulting text exactly. One temporary tree carries a workspace marker and the other has none, so
 * the same relative ZELK_HOME resolves differently from each.
 */
#include "zelk/home/zelk_home.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::home {
namespace {

namespace fs = std::filesystem;

TEST(ResolveZelkHome, FollowsZelkHomeThenHomeThenTheWorkingDirectory) {
  testing::TempDir dir;
  const fs::path repo = dir.path() / "repo";
  const fs::path app = repo / "packages" / "app";
  const fs::path plain = dir.path() / "plain" / "app";
  fs::create_directories(app);
  // The "state" directory exists under `plain`, yet the row with ZELK_CWD "/w" still expects
  // "/w/state": what exists on disk must not sway the choice of base.
  fs::create_directories(plain / "state");
  // The marker makes `repo` the workspace root of `app`, two levels below it.
  testing::write_file(repo / "pnpm-workspace.yaml", "packages: []\n");
  struct Case {
    const char* name;
    base::Environment::Map env;
    fs::path cwd;
    std::string expected;
  } cases[] = {
      {"absolute ZELK_HOME wins", {{"ZELK_HOME", "/abs/home"}, {"ZELK_CWD", "/w"}, {"HOME", "/h"}}, app, "/abs/home"},
      {"relative ZELK_HOME joins ZELK_CWD even when missing there",
       {{"ZELK_HOME", "state"}, {"ZELK_CWD", "/w"}},
       plain,
       "/w/state"},
      {"workspace root before INIT_CWD",
       {{"ZELK_HOME", "state"}, {"INIT_CWD", "/elsewhere"}},
       app,
       (repo / "state").string()},
      {"INIT_CWD without a workspace root", {{"ZELK_HOME", "state"}, {"INIT_CWD", "/elsewhere"}}, plain,
       "/elsewhere/state"},
      {"working directory last", {{"ZELK_HOME", "state"}}, plain, (plain / "state").string()},
      {"empty ZELK_HOME is the base with a trailing slash", {{"ZELK_HOME", ""}, {"ZELK_CWD", "/w"}}, plain, "/w/"},
      {"tilde is an ordinary name", {{"ZELK_HOME", "~/z"}, {"ZELK_CWD", "/w"}}, plain, "/w/~/z"},
      {"HOME", {{"HOME", "/Users/ana"}}, plain, "/Users/ana/.zelk"},
      {"HOME at the root", {{"HOME", "/"}}, plain, "/.zelk"},
      {"empty HOME", {{"HOME", ""}}, plain, ".zelk"},
      {"HOME as raw bytes", {{"HOME", "/h\xff"}}, plain, "/h\xff/.zelk"},
      {"no HOME", {{"ZELK_CWD", "/w"}}, plain, "./.zelk"},
  };
  for (const auto& c : cases) {
    // Text is compared because path equality would overlook a doubled separator; the row's name
    // identifies a failure.
    EXPECT_EQ(resolve_zelk_home(base::Environment(c.env), c.cwd).string(), c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelk::home
