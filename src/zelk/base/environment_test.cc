/*
 * Checks how environment entries become a sorted map, and how the directory functions choose
 * between ZELK_CWD, INIT_CWD, the workspace root and the process directory. The map tests build
 * from literal entries, so the variables of the test process do not matter. The directory tests
 * share a fixture and pass the working directory and the Environment as arguments; the process's
 * own directory is never changed.
 */
#include "zelk/base/environment.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The bytes 0xff and 0xfe never occur in UTF-8, so B is set for get but not for text. An empty
// value still counts as set, unlike an entry without "=".
TEST(Environment, FirstOccurrenceWinsAndBytesAreKept) {
  Environment env = Environment::from_entries({"A=1", "B=\xff", "A=2", "NOEQUALS", "\xfe=x", "E="});
  EXPECT_EQ(env.get("A"), "1");
  EXPECT_EQ(env.get("B"), "\xff");
  EXPECT_FALSE(env.text("B"));
  EXPECT_EQ(env.get("\xfe"), "x");
  EXPECT_EQ(env.get("E"), "");
  EXPECT_FALSE(env.get("NOEQUALS"));
  // Names sort by unsigned byte value, which puts 0xfe after the letters.
  EXPECT_EQ(env.to_entries(), (std::vector<std::string>{"A=1", "B=\xff", "E=", "\xfe=x"}));
}

// What zelk adds for a run is told apart in every copy of the map, while a
// child process sees it like any other variable; setting or erasing the
// name makes it an ordinary variable again.
TEST(Environment, AVariableAddedForARunIsToldApartInEveryCopy) {
  Environment env = Environment::from_entries({"A=1", "ROOTS=/user"});
  EXPECT_FALSE(env.added("ROOTS"));
  env.set_added("ROOTS", "/added");
  const Environment copy = env;
  EXPECT_TRUE(copy.added("ROOTS"));
  EXPECT_FALSE(copy.added("A"));
  EXPECT_EQ(copy.to_entries(), (std::vector<std::string>{"A=1", "ROOTS=/added"}));
  Environment set = copy;
  set.set("ROOTS", "/user");
  EXPECT_FALSE(set.added("ROOTS"));
  Environment erased = copy;
  erased.erase("ROOTS");
  erased.set("ROOTS", "/user");
  EXPECT_FALSE(erased.added("ROOTS"));
  // The mark lives beside the map, not in it, so an Environment rebuilt from vars() alone has lost
  // it.
  EXPECT_FALSE(Environment(copy.vars()).added("ROOTS"));
}

// Each test gets a new fixture and so its own tree: root_ holds the marker and cwd_ lies three
// levels below it.
class WorkingDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = tmp_.path() / "ws";
    cwd_ = root_ / "a" / "b" / "c";
    fs::create_directories(cwd_);
    write_file(root_ / "pnpm-workspace.yaml", "packages: []\n");
  }
  TempDir tmp_;
  fs::path root_;
  fs::path cwd_;
};

TEST_F(WorkingDirectory, WorkspaceRootMarkers) {
  EXPECT_EQ(find_workspace_root(cwd_), root_);
  EXPECT_EQ(find_workspace_root(root_), root_);
  fs::path other = tmp_.path() / "other";
  fs::create_directories(other / "pnpm-workspace.yaml");  // a directory still marks the root
  EXPECT_EQ(find_workspace_root(other), other);
  fs::path linked = tmp_.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(root_ / "pnpm-workspace.yaml", linked / "pnpm-workspace.yaml");
  EXPECT_EQ(find_workspace_root(linked), linked);
  fs::path broken = tmp_.path() / "broken";
  fs::create_directories(broken);
  // The link points at nothing, and since links are followed it marks no root. The result is empty
  // only while no directory above the temporary one holds a marker either.
  fs::create_symlink(broken / "missing", broken / "pnpm-workspace.yaml");
  EXPECT_FALSE(find_workspace_root(broken));
}

TEST_F(WorkingDirectory, CommandDirectoryPrecedence) {
  // A workspace root lies above cwd_, so INIT_CWD loses to it, while ZELK_CWD wins without
  // existing.
  struct Case {
    std::vector<std::string> env;
    fs::path expected;
  } cases[] = {
      {{"ZELK_CWD=/does/not/exist", "INIT_CWD=/init"}, "/does/not/exist"},
      {{"INIT_CWD=/init"}, root_},
      {{}, root_},
  };
  for (const auto& c : cases) EXPECT_EQ(resolve_cwd_from_env(Environment::from_entries(c.env), cwd_), c.expected);
  fs::path plain = tmp_.path() / "plain";
  fs::create_directories(plain);
  EXPECT_EQ(resolve_cwd_from_env(Environment::from_entries({"INIT_CWD=/init"}), plain), "/init");
  EXPECT_EQ(resolve_cwd_from_env(Environment{}, plain), plain);
}

TEST_F(WorkingDirectory, PathArguments) {
  fs::path init = tmp_.path() / "init";
  fs::path zelk = tmp_.path() / "zelk";
  write_file(init / "only-in-init.txt", "x");
  fs::create_directories(zelk);
  Environment both = Environment::from_entries({"ZELK_CWD=" + zelk.string(), "INIT_CWD=" + init.string()});
  Environment init_only = Environment::from_entries({"INIT_CWD=" + init.string()});
  EXPECT_EQ(resolve_workspace_path("/abs/x", both, cwd_), "/abs/x");
  // ZELK_CWD comes first but lacks the file, so the probe moves on to INIT_CWD.
  EXPECT_EQ(resolve_workspace_path("only-in-init.txt", both, cwd_), init / "only-in-init.txt");
  EXPECT_EQ(resolve_workspace_path("missing.txt", both, cwd_), zelk / "missing.txt");
  // With no match anywhere, the fallback ranks the workspace root above INIT_CWD, the reverse of
  // the probing order.
  EXPECT_EQ(resolve_workspace_path("missing.txt", init_only, cwd_), root_ / "missing.txt");
  // An empty ZELK_CWD is still present, and joining "f" onto an empty path gives "f".
  EXPECT_EQ(resolve_workspace_path("f", Environment::from_entries({"ZELK_CWD="}), cwd_), "f");
  EXPECT_EQ(resolve_workspace_path("f", Environment::from_entries({"ZELK_CWD=\xff"}), cwd_), root_ / "f");

  // The form for places that need not exist never probes: an existing entry
  // below INIT_CWD does not win over the workspace root.
  EXPECT_EQ(anchor_workspace_path("only-in-init.txt", init_only, cwd_), root_ / "only-in-init.txt");
  EXPECT_EQ(anchor_workspace_path("only-in-init.txt", both, cwd_), zelk / "only-in-init.txt");
  EXPECT_EQ(anchor_workspace_path("/abs/x", both, cwd_), "/abs/x");
  EXPECT_EQ(anchor_workspace_path("", Environment::from_entries({"ZELK_CWD=/w"}), cwd_), "/w/");
}

TEST_F(WorkingDirectory, BaseDirectoryIsMadeAbsolute) {
  EXPECT_EQ(base_directory_from_env(Environment::from_entries({"ZELK_CWD=sub", "INIT_CWD=/i"}), "/w"), "/w/sub");
  EXPECT_EQ(base_directory_from_env(Environment::from_entries({"INIT_CWD=/i"}), "/w"), "/i");
  // The empty value is joined onto /w, which adds only the trailing separator.
  EXPECT_EQ(base_directory_from_env(Environment::from_entries({"ZELK_CWD="}), "/w"), "/w/");
  EXPECT_EQ(base_directory_from_env(Environment{}, "/w"), "/w");
}

}  // namespace
}  // namespace zelk::base
