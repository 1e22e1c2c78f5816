#include "zelk/base/temp_files.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <optional>
#include <thread>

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

// A held directory is swept once its maker lets go, by closing its hold or
// by dying of SIGKILL, never while it is held; only names the sweep wants,
// and never another user's.
TEST(TempFiles, AHeldDirectoryIsSweptOnlyOnceItsMakerLetsGo) {
  TempDir root;
  const auto all = [](std::string_view) { return std::optional<TempDirMaker>(TempDirMaker{}); };
  auto made = create_held_temp_dir(root.path() / "nested", "zelk-test-");
  ASSERT_TRUE(made) << made.error().message();
  const std::string name = made->path.filename().string();
  EXPECT_EQ(made->path.parent_path(), root.path() / "nested");
  EXPECT_EQ(name.size(), std::string("zelk-test-").size() + kHeldTemporarySuffixDigits) << name;
  EXPECT_EQ(mode_of(made->path), 0700u);
  zelk::testing::write_file(made->path / "inside", "x");
  remove_left_temp_dirs(root.path() / "nested", all);
  EXPECT_TRUE(fs::exists(made->path / "inside"));
  made->hold = HeldFile();
  remove_left_temp_dirs(root.path() / "nested", [&](std::string_view other) {
    return other != name ? std::optional<TempDirMaker>(TempDirMaker{}) : std::nullopt;
  });
  EXPECT_TRUE(fs::exists(made->path / "inside"));
  remove_left_temp_dirs(root.path() / "nested", all);
  EXPECT_FALSE(fs::exists(made->path));

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = create_held_temp_dir(root.path(), "zelk-child-");
    if (!held || ::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  ::close(ready[1]);
  char byte = 0;
  const bool wrote = ::read(ready[0], &byte, 1) == 1;
  ::close(ready[0]);
  auto children = [&] {
    size_t count = 0;
    for (const auto& entry : fs::directory_iterator(root.path()))
      count += entry.path().filename().string().starts_with("zelk-child-") ? 1 : 0;
    return count;
  };
  remove_left_temp_dirs(root.path(), all);
  const size_t while_alive = children();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(while_alive, 1u);
  remove_left_temp_dirs(root.path(), all);
  EXPECT_EQ(children(), 0u);

  if (::geteuid() == 0) {
    const fs::path theirs = root.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    remove_left_temp_dirs(root.path(), all);
    EXPECT_TRUE(fs::exists(theirs));
  }
}

// A sweep running alongside never takes a directory its maker is making:
// whatever create_held_temp_dir hands out is there, and stays while held.
TEST(TempFiles, ASweepNeverTakesADirectoryBeingMade) {
  TempDir root;
  const auto all = [](std::string_view) { return std::optional<TempDirMaker>(TempDirMaker{}); };
  std::atomic<bool> done{false};
  std::thread sweeper([&] {
    while (!done) remove_left_temp_dirs(root.path(), all);
  });
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    auto made = create_held_temp_dir(root.path(), "zelk-race-");
    if (!made || !fs::exists(made->path)) {
      ++lost;
      continue;
    }
    remove_left_temp_dirs(root.path(), all);
    if (!fs::exists(made->path)) ++lost;
    (void)remove_path_tree(made->path);
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(lost, 0);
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
