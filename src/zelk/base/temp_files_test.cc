#include "zelk/base/temp_files.h"

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using detail::create_held_temp_dir;
using detail::open_own_temp_parent;
using detail::OwnTempParent;
using detail::remove_left_temp_dirs;

mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// The user an ordinary user's rows run as when the tests run as root.
constexpr unsigned kOrdinaryUser = 65534;

// `dir` opened as the parent of zelk's own directories, which it must be.
OwnTempParent own_parent(const fs::path& dir) {
  auto parent = open_own_temp_parent(dir);
  EXPECT_TRUE(parent) << dir << ": " << parent.error().message();
  EXPECT_EQ(parent ? parent->path : fs::path(), dir);
  return parent ? std::move(*parent) : OwnTempParent{};
}

// Runs `body` in a child as an ordinary user, to whom everything below
// `dir` is given first: as user and group 65534 when this is root (which no
// mode stops), else as this user. What `body` returns, or what kept it from
// running.
std::string as_ordinary_user(const fs::path& dir, const std::function<std::string()>& body) {
  const bool root = ::geteuid() == 0;
  if (root) {
    if (auto refused = zelk::testing::give_tree_to(dir, kOrdinaryUser)) return "cannot give away " + refused->string();
  }
  int pipe_fds[2];
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t child = ::fork();
  if (child < 0) return "no fork";
  if (child == 0) {
    ::close(pipe_fds[0]);
    const bool switched = !root || (::setgroups(0, nullptr) == 0 &&
                                    ::setresgid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0 &&
                                    ::setresuid(kOrdinaryUser, kOrdinaryUser, kOrdinaryUser) == 0);
    const std::string said = switched ? body() : std::string("cannot become user 65534");
    const bool wrote =
        said.empty() || ::write(pipe_fds[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
    ::_exit(wrote ? 0 : 1);
  }
  ::close(pipe_fds[1]);
  std::string said = read_up_to(pipe_fds[0], 4096).value_or("the child's answer could not be read");
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    said += " (the child ended with status " + std::to_string(status) + ")";
  }
  return said;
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

// zelk makes what it keeps for its own use in the process's temporary
// directory only where nobody but root and the running user can change it
// or a directory above it; anywhere else, in /tmp. A directory its group
// may write counts as the user's own only where that group is the user's
// private group (kept for the test's own users, end to end); any other
// group sends it to /tmp, even one that lists the user alone. The ordinary
// layouts keep their place.
TEST(TempFiles, OwnDirectoriesGoWhereNoOtherUserCanChangeThem) {
  TempDir root;
  const fs::path mine = root.path() / "mine";
  fs::create_directory(mine);
  struct Row {
    std::string layout;
    fs::path wanted;
    fs::path expected;  // where they go
    std::function<void()> make;
    mode_t umask = 022;  // while zelk makes what is missing
  };
  const fs::path tmp("/tmp");
  // A directory `name` of the group `gid` with `mode`.
  const auto grouped = [&](const std::string& name, gid_t gid, mode_t mode) {
    return [&root, name, gid, mode] {
      const fs::path dir = root.path() / name;
      fs::create_directory(dir);
      EXPECT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), gid), 0) << dir;
      EXPECT_EQ(::chmod(dir.c_str(), mode), 0) << dir;
    };
  };
  std::vector<Row> rows = {
      {"this user's directory", mine, mine, [] {}},
      {"a missing directory below it", mine / "new/tmp", mine / "new/tmp", [] {}},
      {"a missing directory below it, made under umask 002", mine / "new002/tmp", mine / "new002/tmp", [] {}, 002},
      {"a sticky directory anyone may write", root.path() / "sticky", root.path() / "sticky",
       [&] { fs::create_directory(root.path() / "sticky"); ::chmod((root.path() / "sticky").c_str(), 01777); }},
      {"this user's link to their own directory", root.path() / "link", mine,
       [&] { fs::create_directory_symlink(mine, root.path() / "link"); }},
      {"/tmp", tmp, tmp, [] {}},
      {"a directory others may write without the sticky bit", root.path() / "open", tmp,
       [&] { fs::create_directory(root.path() / "open"); ::chmod((root.path() / "open").c_str(), 0777); }},
      {"one below a directory others may write", root.path() / "open2/inner", tmp,
       [&] {
         fs::create_directories(root.path() / "open2/inner");
         ::chmod((root.path() / "open2").c_str(), 0777);
       }},
      {"a file", root.path() / "file", tmp, [&] { zelk::testing::write_file(root.path() / "file", "x"); }},
  };
  if (::geteuid() == 0) {
    rows.push_back({"another user's directory", root.path() / "theirs", tmp, [&] {
                      fs::create_directory(root.path() / "theirs");
                      EXPECT_EQ(::chown((root.path() / "theirs").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
                    }});
    rows.push_back({"another user's link to root's directory", root.path() / "theirs2/link", tmp, [&] {
                      fs::create_directory(root.path() / "theirs2");
                      fs::create_directory_symlink(mine, root.path() / "theirs2/link");
                      EXPECT_EQ(::lchown((root.path() / "theirs2/link").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
                      EXPECT_EQ(::chown((root.path() / "theirs2").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
                    }});
    rows.push_back({"nogroup's (gid 65534), which users share", root.path() / "nogroup", tmp,
                    grouped("nogroup", 65534, 0775)});
  }
  const auto& groups = zelk::testing::throwaway_groups();
  if (groups) {
    rows.push_back({"a group's that lists this user alone, named otherwise and not their primary group",
                    root.path() / "own", tmp, grouped("own", groups->own, 0775)});
    rows.push_back({"the same, setgid", root.path() / "own-setgid", tmp, grouped("own-setgid", groups->own, 02775)});
    rows.push_back({"a missing directory made under umask 002 where new entries get a team's group",
                    root.path() / "team-entries/new/tmp", root.path() / "team-entries/new/tmp",
                    grouped("team-entries", groups->shared, 02755), 002});
    rows.push_back({"a group's with a second member", root.path() / "shared", tmp,
                    grouped("shared", groups->shared, 0775)});
    rows.push_back({"a team's setgid directory", root.path() / "team", tmp, grouped("team", groups->shared, 02775)});
    rows.push_back({"a group's that lists this user alone but is another user's primary group",
                    root.path() / "primary", tmp, grouped("primary", groups->primary, 0775)});
  } else {
    std::cout << "the rows of groups made for them are not run: " << groups.error() << "\n";
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    row.make();
    const mode_t before = ::umask(row.umask);
    auto parent = open_own_temp_parent(row.wanted);
    ::umask(before);
    ASSERT_TRUE(parent) << parent.error().message();
    EXPECT_EQ(parent->path, row.expected);
    auto made = create_held_temp_dir(*parent, "zelk-own-");
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_EQ(made->path.parent_path(), row.expected);
    EXPECT_TRUE(remove_held_temp_dir(*made));
  }
}

// What lets another user change a directory is told by the directory, its
// own or one above it, and why.
TEST(TempFiles, WhatLetsAnotherUserChangeADirectoryIsToldByWhichAndWhy) {
  TempDir root;
  ::chmod(root.path().c_str(), 0755);
  struct Row {
    std::string layout;
    fs::path dir;
    std::string told;  // "" for none
    std::function<void()> make;
  };
  const fs::path below = root.path() / "open/below";
  std::vector<Row> rows = {
      {"this user's", root.path() / "mine", "", [&] { fs::create_directory(root.path() / "mine"); }},
      {"writable by others", root.path() / "all", root.path().string() + "/all is writable by others",
       [&] { fs::create_directory(root.path() / "all"); ::chmod((root.path() / "all").c_str(), 0777); }},
      {"below one writable by others", below, root.path().string() + "/open is writable by others",
       [&] { fs::create_directories(below); ::chmod((root.path() / "open").c_str(), 0777); }},
      {"below a sticky one", root.path() / "sticky/below", "",
       [&] { fs::create_directories(root.path() / "sticky/below"); ::chmod((root.path() / "sticky").c_str(), 01777); }},
  };
  if (::geteuid() == 0) {
    rows.push_back({"another user's", root.path() / "theirs", root.path().string() + "/theirs is owned by uid 65534", [&] {
                      fs::create_directory(root.path() / "theirs");
                      EXPECT_EQ(::chown((root.path() / "theirs").c_str(), kOrdinaryUser, kOrdinaryUser), 0);
                    }});
  }
  if (const auto& groups = zelk::testing::throwaway_groups()) {
    for (const auto& [layout, name, gid] :
         {std::tuple<std::string, std::string, gid_t>{"writable by a group with a second member", "shared",
                                                      groups->shared},
          {"writable by a group that lists this user alone, named otherwise", "own", groups->own}}) {
      const fs::path dir = root.path() / name;
      rows.push_back({layout, dir, dir.string() + " is writable by group " + std::to_string(gid), [dir, gid] {
                        fs::create_directory(dir);
                        EXPECT_EQ(::chown(dir.c_str(), static_cast<uid_t>(-1), gid), 0);
                        ::chmod(dir.c_str(), 0775);
                      }});
    }
  }
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    row.make();
    OwnedFd dir(::open(row.dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(dir.valid()) << row.dir;
    const std::optional<OpenToOthers> open = where_open_to_others(dir.get(), row.dir, false);
    EXPECT_EQ(open ? open->text() : "", row.told);
  }
}

// A held directory is swept once its maker lets go, by closing its hold or
// by dying of SIGKILL, never while it is held; only names the sweep wants,
// and never another user's.
TEST(TempFiles, AHeldDirectoryIsSweptOnlyOnceItsMakerLetsGo) {
  TempDir root;
  const auto all = [](std::string_view) { return std::optional<TempDirMaker>(TempDirMaker{}); };
  auto made = create_held_temp_dir(own_parent(root.path() / "nested"), "zelk-test-");
  ASSERT_TRUE(made) << made.error().message();
  const std::string name = made->path.filename().string();
  EXPECT_EQ(made->path.parent_path(), root.path() / "nested");
  EXPECT_EQ(name.size(), std::string("zelk-test-").size() + kHeldTemporarySuffixDigits) << name;
  EXPECT_EQ(mode_of(made->path), 0700u);
  zelk::testing::write_file(made->path / "inside", "x");
  remove_left_temp_dirs(own_parent(root.path() / "nested"), all);
  EXPECT_TRUE(fs::exists(made->path / "inside"));
  made->hold = HeldFile();
  remove_left_temp_dirs(own_parent(root.path() / "nested"), [&](std::string_view other) {
    return other != name ? std::optional<TempDirMaker>(TempDirMaker{}) : std::nullopt;
  });
  EXPECT_TRUE(fs::exists(made->path / "inside"));
  remove_left_temp_dirs(own_parent(root.path() / "nested"), all);
  EXPECT_FALSE(fs::exists(made->path));

  int ready[2];
  ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = create_held_temp_dir(own_parent(root.path()), "zelk-child-");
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
  remove_left_temp_dirs(own_parent(root.path()), all);
  const size_t while_alive = children();
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ASSERT_TRUE(wrote);
  EXPECT_EQ(while_alive, 1u);
  remove_left_temp_dirs(own_parent(root.path()), all);
  EXPECT_EQ(children(), 0u);

  if (::geteuid() == 0) {
    const fs::path theirs = root.path() / "theirs";
    fs::create_directory(theirs);
    ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
    remove_left_temp_dirs(own_parent(root.path()), all);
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
    while (!done) remove_left_temp_dirs(own_parent(root.path()), all);
  });
  int lost = 0;
  for (int i = 0; i < 300; ++i) {
    auto made = create_held_temp_dir(own_parent(root.path()), "zelk-race-");
    if (!made || !fs::exists(made->path)) {
      ++lost;
      continue;
    }
    remove_left_temp_dirs(own_parent(root.path()), all);
    if (!fs::exists(made->path)) ++lost;
    (void)remove_path_tree(made->path);
  }
  done = true;
  sweeper.join();
  EXPECT_EQ(lost, 0);
}

// A directory still named as its maker made it, before its lock and its
// name, is swept once its maker is gone (its pid names no process and no
// one holds its lock), whatever modes are left in it, and never while its
// maker lives nor for a name the sweep does not want.
TEST(TempFiles, ADirectoryMadeAsideIsSweptOnlyOnceItsMakerIsGone) {
  TempDir root;
  const std::string gone = std::to_string(zelk::testing::dead_pid());
  const std::string live = std::to_string(::getpid());
  const std::string hex(32, 'a');
  struct Case {
    std::string name;
    bool locked;  // a holder has its lock
    bool swept;
  } cases[] = {
      {"zelk-test-1" + hex + ".making-" + gone, false, true},
      {"zelk-test-2" + hex + ".making-" + live, false, false},
      {"zelk-test-3" + hex + ".making-" + gone, true, false},
      {"other-4" + hex + ".making-" + gone, false, false},
  };
  std::vector<HeldFile> holds;
  for (const Case& c : cases) {
    zelk::testing::write_file(root.path() / c.name / "cache/mod/f", "x");
    ASSERT_EQ(::chmod((root.path() / c.name / "cache/mod").c_str(), 0555), 0);
    if (!c.locked) continue;
    holds.emplace_back(::open((root.path() / c.name).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_EQ(::flock(holds.back().fd(), LOCK_EX | LOCK_NB), 0);
  }
  remove_left_temp_dirs(own_parent(root.path()), [](std::string_view name) {
    return name.starts_with("zelk-test-") ? std::optional<TempDirMaker>(TempDirMaker{}) : std::nullopt;
  });
  for (const Case& c : cases) EXPECT_EQ(fs::exists(root.path() / c.name / "cache/mod/f"), !c.swept) << c.name;
  EXPECT_FALSE(fs::exists(root.path() / cases[0].name));
}

// Whatever modes were left in a tree, an ordinary user who owns it removes
// it whole, and no link in it is followed: what a link leads to keeps its
// modes and its content. A tree deeper than the directories a removal may
// hold open at once goes too, with few descriptors to spare.
TEST(TempFiles, ATreeGoesWhateverModesWereLeftInItAndNoLinkIsFollowed) {
  struct Case {
    std::string name;
    std::function<void(const fs::path& tree)> make;  // the tree's entries, then their modes
    rlim_t descriptors = 0;                          // a limit for the removal, or none
  };
  auto dir = [](const fs::path& p, mode_t mode) { ASSERT_EQ(::chmod(p.c_str(), mode), 0) << p; };
  const Case cases[] = {
      {"read-only directories",
       [&](const fs::path& tree) {
         zelk::testing::write_file(tree / "cache/mod/f", "x");
         zelk::testing::write_file(tree / "cache/mod/sub/g", "x");
         dir(tree / "cache/mod/sub", 0555);
         dir(tree / "cache/mod", 0555);
         dir(tree / "cache", 0500);
         dir(tree, 0555);
       }},
      {"directories that cannot be listed",
       [&](const fs::path& tree) {
         zelk::testing::write_file(tree / "shut/inner/f", "x");
         zelk::testing::write_file(tree / "blind/f", "x");
         fs::create_directories(tree / "empty");
         dir(tree / "shut/inner", 0);
         dir(tree / "shut", 0);
         dir(tree / "blind", 0300);
         dir(tree / "empty", 0);
         dir(tree, 0);
       }},
      {"links out of the tree",
       [&](const fs::path& tree) {
         fs::create_directories(tree / "ro");
         fs::create_directory_symlink("../outside", tree / "out");
         fs::create_directory_symlink("../../outside/shut", tree / "ro/shut");
         fs::create_symlink("../../outside/f", tree / "ro/f");
         dir(tree / "ro", 0555);
       }},
      {"a deep tree",
       [&](const fs::path& tree) {
         fs::path level = tree;
         std::vector<fs::path> levels;
         for (int i = 0; i < 100; ++i) levels.push_back(level /= "d");
         zelk::testing::write_file(level / "f", "x");
         for (auto it = levels.rbegin(); it != levels.rend(); ++it) dir(*it, it == levels.rbegin() ? 0 : 0555);
       },
       64},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir root;
    const fs::path outside = root.path() / "outside";
    zelk::testing::write_file(outside / "f", "keep");
    fs::create_directories(outside / "shut");
    const fs::path tree = root.path() / "tree";
    fs::create_directories(tree);
    c.make(tree);
    ASSERT_EQ(::chmod((outside / "shut").c_str(), 0), 0);
    ASSERT_EQ(::chmod(outside.c_str(), 0555), 0);
    const std::string said = as_ordinary_user(root.path(), [&] {
      if (c.descriptors != 0) {
        const rlimit limit{c.descriptors, c.descriptors};
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) return std::string("no descriptor limit");
      }
      auto removed = remove_path_tree(tree);
      return removed ? std::string() : removed.error().message();
    });
    EXPECT_EQ(said, "");
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_EQ(mode_of(outside), 0555u);
    EXPECT_EQ(mode_of(outside / "shut"), 0u);
    EXPECT_EQ(zelk::testing::read_file(outside / "f"), "keep");
  }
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
