#include "zelk/base/temp_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

TEST(TempFiles, PrivateDirectoryHasRandomNameAndMode0700) {
  TempDir root;
  mode_t old = ::umask(0);
  auto a = create_private_temp_dir(root.path() / "nested", "zelk-test-");
  auto b = create_private_temp_dir(root.path() / "nested", "zelk-test-");
  ::umask(old);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), root.path() / "nested");
  EXPECT_TRUE(a->filename().string().starts_with("zelk-test-"));
  EXPECT_EQ(mode_of(*a), 0700u);
}

TEST(TempFiles, SystemTempDirComesFromTheSnapshotOnly) {
  // The process's own TMPDIR is ignored: only the snapshot handed in counts.
  const char* saved = std::getenv("TMPDIR");
  const std::optional<std::string> restore = saved ? std::optional<std::string>(saved) : std::nullopt;
  ::setenv("TMPDIR", "/process/tmp", 1);
  struct Case {
    Environment::Map vars;
    fs::path expected;
  } cases[] = {
      {{}, "/tmp"},
      {{{"TMPDIR", ""}}, "/tmp"},
      {{{"TMPDIR", "/var/scratch"}}, "/var/scratch"},
      {{{"TMPDIR", "rel"}, {"TMP", "/t"}}, "rel"},
      {{{"TMP", "/t"}, {"TEMP", "/u"}}, "/tmp"},
  };
  for (const auto& c : cases) EXPECT_EQ(system_temp_dir(Environment(c.vars)), c.expected) << c.expected;
  if (restore) {
    ::setenv("TMPDIR", restore->c_str(), 1);
  } else {
    ::unsetenv("TMPDIR");
  }
}

TEST(TempFiles, PrivateFileIsExclusiveMode0600AndNeverFollowsLinks) {
  TempDir root;
  mode_t old = ::umask(0);
  fs::path file = root.path() / "inputs.json";
  ASSERT_TRUE(create_private_file(file, "{\"a\":1}").has_value());
  ::umask(old);
  EXPECT_EQ(zelk::testing::read_file(file), "{\"a\":1}");
  EXPECT_EQ(mode_of(file), 0600u);

  // An existing file is refused and keeps its content.
  auto again = create_private_file(file, "other");
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(zelk::testing::read_file(file), "{\"a\":1}");

  // A link planted at the name is refused, and its target is untouched.
  fs::path target = root.path() / "target";
  zelk::testing::write_file(target, "keep");
  fs::path link = root.path() / "link.json";
  fs::create_symlink(target, link);
  EXPECT_FALSE(create_private_file(link, "overwrite").has_value());
  EXPECT_EQ(zelk::testing::read_file(target), "keep");
  fs::path dangling = root.path() / "dangling.json";
  fs::create_symlink(root.path() / "missing", dangling);
  EXPECT_FALSE(create_private_file(dangling, "x").has_value());
  EXPECT_FALSE(fs::exists(root.path() / "missing"));
}

TEST(TempFiles, RemovePathTreeRemovesDirectoriesFilesAndLinksButNotLinkTargets) {
  TempDir root;
  fs::path keep = root.path() / "keep";
  zelk::testing::write_file(keep / "file", "x");
  fs::path dir = root.path() / "dir";
  zelk::testing::write_file(dir / "a" / "b", "x");
  fs::create_directory_symlink(keep, dir / "to-keep");
  ASSERT_TRUE(remove_path_tree(dir).has_value());
  EXPECT_FALSE(fs::exists(dir));
  EXPECT_TRUE(fs::exists(keep / "file"));
  fs::path link = root.path() / "link";
  fs::create_symlink(keep, link);
  ASSERT_TRUE(remove_path_tree(link).has_value());
  EXPECT_TRUE(fs::exists(keep));
  EXPECT_FALSE(remove_path_tree(root.path() / "missing").has_value());
}

}  // namespace
}  // namespace zelk::base
