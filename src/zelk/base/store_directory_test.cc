#include "zelk/base/store_directory.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/atomic_file.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::dead_pid;
using zelk::testing::describe_tree;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// What `open` says, run in a child process by user `uid` (with that group):
// "" when it succeeded, else its message.
std::string said_by(uid_t uid, const std::function<std::string()>& open) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(ends[0]);
    if (uid != ::geteuid() &&
        (::setgroups(0, nullptr) != 0 || ::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0))
      ::_exit(2);
    const std::string said = open();
    if (::write(ends[1], said.data(), said.size()) != static_cast<ssize_t>(said.size())) ::_exit(3);
    ::_exit(0);
  }
  ::close(ends[1]);
  std::string said;
  char buffer[512];
  for (ssize_t got; (got = ::read(ends[0], buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<size_t>(got));
  ::close(ends[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
  return said;
}

std::string open_message(const fs::path& path) {
  auto opened = StoreDirectory::open(path);
  return opened ? std::string() : opened.error().message();
}

// A directory below a store is reached only where no link is on the way: a
// link, at the first name or further down, is refused naming it, and
// nothing is made where it leads; the other failures name where they
// happened with the system's error.
TEST(StoreDirectory, ReachesADirectoryBelowOnlyWhereNoLinkIsOnTheWay) {
  TempDir dir;
  const fs::path store = dir.path() / "store";
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(store / "a/b");
  write_file(outside / "kept", "outside's");
  write_file(store / "file", "x");
  fs::create_directory_symlink(outside, store / "la");
  fs::create_directory_symlink("../../outside", store / "a/lb");
  const auto before = describe_tree(outside);
  auto opened = StoreDirectory::open(store);
  ASSERT_TRUE(opened) << opened.error().message();

  using Missing = StoreDirectory::Missing;
  using Kind = StoreDirectoryError::Kind;
  struct Case {
    const char* relative;
    Missing missing;
    std::optional<Kind> refused;  // none: reached
    fs::path at;                  // where it was reached or refused, below the store
    std::errc error{};
  };
  const Case cases[] = {
      {"a/b", Missing::kLeave, std::nullopt, "a/b"},
      {"new/deeper", Missing::kMake, std::nullopt, "new/deeper"},
      {"la", Missing::kLeave, Kind::kLink, "la"},
      {"la/made", Missing::kMake, Kind::kLink, "la"},
      {"a/lb/made", Missing::kMake, Kind::kLink, "a/lb"},
      {"file/made", Missing::kMake, Kind::kIo, "file", std::errc::not_a_directory},
      {"missing/deeper", Missing::kLeave, Kind::kIo, "missing", std::errc::no_such_file_or_directory},
      {"a/../a", Missing::kLeave, Kind::kIo, "a/../a", std::errc::invalid_argument},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.relative);
    auto reached = opened->beneath(c.relative, c.missing);
    if (!c.refused) {
      ASSERT_TRUE(reached) << reached.error().message();
      EXPECT_EQ(reached->path(), store / c.at);
      struct stat st {};
      ASSERT_EQ(::fstat(reached->fd(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
      continue;
    }
    ASSERT_FALSE(reached);
    EXPECT_EQ(reached.error().kind, *c.refused);
    EXPECT_EQ(reached.error().path, store / c.at);
    if (*c.refused == Kind::kLink) {
      EXPECT_EQ(reached.error().message(),
                (store / c.at).string() + " is a symbolic link, which store writes and zelk verify never follow");
    } else {
      EXPECT_EQ(reached.error().error, std::make_error_code(c.error));
    }
  }
  EXPECT_EQ(describe_tree(outside), before);
  EXPECT_FALSE(fs::exists(store / "missing"));
}

// A store is the directory that was opened, through whatever link led to
// it: once its name stands for another directory, what is written and made
// in it still lands in the one opened, and goes to its owner as judged then.
TEST(StoreDirectory, AStoreIsTheDirectoryOpenedWhateverItsNameComesToStandFor) {
  TempDir dir;
  const fs::path kept = dir.path() / "kept";
  const fs::path others = dir.path() / "others";
  fs::create_directories(kept);
  fs::create_directories(others);
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(::chown(kept.c_str(), 65534, 65534), 0);
  write_file(others / "index.json", "others'");
  const fs::path named = dir.path() / "named";
  fs::create_directory_symlink(kept, named);
  auto opened = StoreDirectory::open(named);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->owner_uid(), root ? 65534u : ::geteuid());
  if (root) EXPECT_EQ(opened->owner(), (FileOwner{65534, 65534}));

  // The name now leads to another directory, and the one opened has moved.
  fs::remove(named);
  fs::create_directory_symlink(others, named);
  fs::rename(kept, dir.path() / "moved");
  const auto before = describe_tree(others);
  ASSERT_TRUE(write_file_atomically(*opened, "index.json", "the store's", WriteSync::kNone));
  auto runs = opened->beneath("runs", StoreDirectory::Missing::kMake);
  ASSERT_TRUE(runs) << runs.error().message();
  ASSERT_TRUE(create_file_atomically(*runs, "r.json", "{}", WriteSync::kNone));

  EXPECT_EQ(describe_tree(others), before);
  EXPECT_EQ(read_file(dir.path() / "moved/index.json"), "the store's");
  EXPECT_EQ(read_file(dir.path() / "moved/runs/r.json"), "{}");
  for (const char* made : {"index.json", "runs", "runs/r.json"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((dir.path() / "moved" / made).c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_uid, root ? 65534u : ::geteuid()) << made;
  }
}

// A directory reached through a link of a user who is neither root nor the
// one opening it must be that link's owner's: a link of that user's leading
// to root's directory, to a third user's, or to one of root's below their
// own, is refused naming the link and both owners, at the first such link
// of a chain, relative or absolute; root's links and the opener's own lead
// anywhere. open_or_make refuses the same before it makes anything, and
// through a link to the link owner's own directory makes what is missing
// for that owner.
TEST(StoreDirectory, ALinkOfAnotherUserOnTheWayLeadsOnlyToThatUsersOwnDirectories) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes links and directories of other users";
  TempDir tmp;
  const fs::path dir = tmp.path();
  fs::permissions(dir, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                           fs::perms::others_read | fs::perms::others_exec);
  const fs::path roots = dir / "roots", nobodys = dir / "nobodys", thirds = dir / "thirds", links = dir / "links";
  for (const fs::path& made : {roots, nobodys / "roots-inside", thirds, links}) fs::create_directories(made);
  ASSERT_EQ(::chown(nobodys.c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chown(thirds.c_str(), 65533, 65533), 0);
  auto link = [&](const std::string& name, const fs::path& target, uid_t owner) {
    fs::create_directory_symlink(target, links / name);
    EXPECT_EQ(::lchown((links / name).c_str(), owner, owner), 0) << name;
    return links / name;
  };
  link("inner", roots, 65534);
  link("outer", links / "inner", 0);
  link("to-nobodys", nobodys, 0);
  link("via-roots-link", links / "to-nobodys", 65534);

  struct Case {
    const char* name;
    uid_t opener;
    uid_t link_owner;
    fs::path target;
    fs::path below;                 // opened below the link
    std::optional<fs::path> named;  // the link refused, "" for the case's own (none: opened)
    uid_t named_owner = 0;          // its owner
    uid_t directory_owner = 0;      // the owner of the directory it leads to
  };
  const Case cases[] = {
      {"root's link to root's directory", 0, 0, roots, {}, std::nullopt},
      {"root's link to another user's directory", 0, 0, nobodys, {}, std::nullopt},
      {"a user's link to their own directory", 0, 65534, nobodys, {}, std::nullopt},
      {"a user's link to a directory of theirs through root's link", 0, 65534, links / "to-nobodys", {}, std::nullopt},
      {"a user's link to root's directory", 0, 65534, roots, {}, "", 65534, 0},
      {"a user's relative link to root's directory", 0, 65534, "../roots", {}, "", 65534, 0},
      {"a user's link to a third user's directory", 0, 65534, thirds, {}, "", 65534, 65533},
      {"a user's link on the way to root's directory below theirs", 0, 65534, nobodys, "roots-inside", "", 65534, 0},
      {"root's link to a user's link to root's directory", 0, 0, links / "outer", {}, links / "inner", 65534, 0},
      {"the opener's own link to root's directory", 65534, 65534, roots, {}, std::nullopt},
      {"a third user's link to root's directory, for a user", 65534, 65533, roots, {}, "", 65533, 0},
      {"a third user's link to their own directory, for a user", 65534, 65533, thirds, {}, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path named = link(std::to_string(&c - cases), c.target, c.link_owner);
    const fs::path path = c.below.empty() ? named : named / c.below;
    const std::string said = said_by(c.opener, [&] { return open_message(path); });
    if (!c.named) {
      EXPECT_EQ(said, "");
      continue;
    }
    EXPECT_EQ(said, (c.named->empty() ? named : *c.named).string() + " is a symbolic link owned by uid " +
                        std::to_string(c.named_owner) + " leading to a directory owned by uid " +
                        std::to_string(c.directory_owner) +
                        "; zelk follows another user's link only into that user's own directories");
  }

  // Nothing is made through a refused link; through an accepted one what is
  // made is the link owner's.
  const auto before = describe_tree(roots);
  auto refused = StoreDirectory::open_or_make(links / "inner/store/deeper", 0755);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, StoreDirectoryError::Kind::kForeignLink);
  EXPECT_EQ(refused.error().path, links / "inner");
  EXPECT_EQ(refused.error().link_owner, 65534u);
  EXPECT_EQ(refused.error().directory_owner, 0u);
  EXPECT_EQ(describe_tree(roots), before);
  auto made = StoreDirectory::open_or_make(links / "via-roots-link/store/deeper", 0755);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(made->owner_uid(), 65534u);
  for (const char* below : {"store", "store/deeper"}) {
    struct stat st {};
    ASSERT_EQ(::lstat((nobodys / below).c_str(), &st), 0) << below;
    EXPECT_EQ(st.st_uid, 65534u) << below;
  }
}

// A home follows its owner's own links to its owner's own directories and
// files (Links::kOwnersOwn): beneath() reaches, and file_place() writes at,
// what such a link leads to; a link of another user, a link to another
// user's directory or file, a link to nothing, and every link under
// Links::kRefuse are refused naming the link.
TEST(StoreDirectory, AHomeFollowsOnlyItsOwnersOwnLinksToTheOwnersOwnThings) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes links and files of other users";
  TempDir tmp;
  const fs::path home = tmp.path() / "home", dotfiles = tmp.path() / "dotfiles", roots = tmp.path() / "roots";
  for (const fs::path& made : {home, dotfiles / "keys", roots / "keys"}) fs::create_directories(made);
  write_file(dotfiles / "rules", "mine\n");
  write_file(roots / "rules", "root's\n");
  auto link = [&](const std::string& name, const fs::path& target, uid_t owner) {
    fs::create_symlink(target, home / name);
    ASSERT_EQ(::lchown((home / name).c_str(), owner, owner), 0) << name;
  };
  link("own-dir", "../dotfiles/keys", 65534);
  link("own-file", dotfiles / "rules", 65534);
  link("chained-file", "own-file", 65534);
  link("roots-dir", roots / "keys", 65534);
  link("roots-file", roots / "rules", 65534);
  link("dangling", dotfiles / "missing/rules", 65534);
  link("other-users-dir", dotfiles / "keys", 65533);
  link("other-users-file", dotfiles / "rules", 65533);
  for (const fs::path& mine : {home, dotfiles, dotfiles / "keys", dotfiles / "rules"})
    ASSERT_EQ(::chown(mine.c_str(), 65534, 65534), 0);

  struct Case {
    const char* name;
    StoreDirectory::Links links;
    bool followed;
  };
  const Case cases[] = {
      {"own-dir", StoreDirectory::Links::kOwnersOwn, true},
      {"own-file", StoreDirectory::Links::kOwnersOwn, true},
      {"chained-file", StoreDirectory::Links::kOwnersOwn, true},
      {"roots-dir", StoreDirectory::Links::kOwnersOwn, false},
      {"roots-file", StoreDirectory::Links::kOwnersOwn, false},
      {"dangling", StoreDirectory::Links::kOwnersOwn, false},
      {"other-users-dir", StoreDirectory::Links::kOwnersOwn, false},
      {"other-users-file", StoreDirectory::Links::kOwnersOwn, false},
      {"own-dir", StoreDirectory::Links::kRefuse, false},
      {"own-file", StoreDirectory::Links::kRefuse, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (c.links == StoreDirectory::Links::kRefuse ? " refusing links" : ""));
    auto opened = StoreDirectory::open(home, c.links);
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    EXPECT_EQ(opened->owner_uid(), 65534u);
    const bool directory = std::string(c.name).ends_with("dir");
    const std::string refusal = (home / c.name).string() + " is " + std::string(kSymbolicLinkRefusal);
    if (directory) {
      auto reached = opened->beneath(c.name, StoreDirectory::Missing::kMake);
      if (!c.followed) {
        ASSERT_FALSE(reached.has_value());
        EXPECT_EQ(reached.error().message(), refusal);
        continue;
      }
      ASSERT_TRUE(reached.has_value()) << reached.error().message();
      EXPECT_EQ(reached->links(), c.links);
      ASSERT_TRUE(write_file_atomically(*reached, "key", "k", WriteSync::kNone).has_value());
      EXPECT_EQ(read_file(dotfiles / "keys/key"), "k");
      struct stat st {};
      ASSERT_EQ(::stat((dotfiles / "keys/key").c_str(), &st), 0);
      EXPECT_EQ(st.st_uid, 65534u);
      continue;
    }
    auto opened_entry = open_store_directory_entry(*opened, c.name, O_RDONLY);
    auto place = opened->file_place(c.name);
    if (!c.followed) {
      ASSERT_FALSE(opened_entry.has_value());
      EXPECT_EQ(opened_entry.error().message(), refusal);
      ASSERT_FALSE(place.has_value());
      EXPECT_EQ(place.error().message(), refusal);
      continue;
    }
    ASSERT_TRUE(opened_entry.has_value()) << opened_entry.error().message();
    ASSERT_TRUE(place.has_value()) << place.error().message();
    EXPECT_EQ(place->name, "rules");
    ASSERT_TRUE(write_file_atomically(place->directory, place->name, "again\n", WriteSync::kNone,
                                      TargetMode::kKeepExisting)
                    .has_value());
    EXPECT_TRUE(fs::is_symlink(home / c.name));
    EXPECT_EQ(read_file(dotfiles / "rules"), "again\n");
  }
  EXPECT_EQ(read_file(roots / "rules"), "root's\n");
  EXPECT_TRUE(fs::is_empty(roots / "keys"));
}

// What a root run killed in a user's directory may leave there: a
// directory aside under the temporary name of the one it was making (empty,
// root's or given away already), and temporary files, root's (killed before
// it gave one away, where the file system makes no unnamed files) or the
// user's (killed before its rename). The next making of that name clears the
// directories, and the sweep of a target its files, whether the user or root
// runs them; what a live maker or holder still has, a directory with
// something in it, and another name's are left.
TEST(StoreDirectory, WhatAKilledRootRunLeftInAUsersDirectoryIsClearedByTheUsersRunsAndByRoots) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes files of root in another user's directory";
  const std::string dead = std::to_string(dead_pid());
  const std::string live = std::to_string(::getpid());  // root's, and alive
  const std::string a(32, 'a'), b(32, 'b'), c(32, 'c');
  struct Entry {
    std::string name;
    enum { kDirectory, kFile } kind;
    uid_t owner;
    bool in_use;  // a directory with a file in it; a file its writer holds locked
    bool cleared;
  };
  const Entry entries[] = {
      {".x.tmp." + dead + "-" + a, Entry::kDirectory, 0, false, true},
      {".x.tmp." + dead + "-" + b, Entry::kDirectory, 65534, false, true},
      {".x.tmp." + dead + "-" + c, Entry::kDirectory, 0, true, false},
      {".x.tmp." + live + "-" + a, Entry::kDirectory, 0, false, false},
      {".y.tmp." + dead + "-" + a, Entry::kDirectory, 0, false, false},
      {".i.json.tmp." + dead + "-" + a, Entry::kFile, 0, false, true},
      {".i.json.tmp." + dead + "-" + b, Entry::kFile, 65534, false, true},
      {".i.json.tmp." + live + "-" + c, Entry::kFile, 65534, true, false},
  };
  for (const uid_t sweeper : {0u, 65534u}) {
    SCOPED_TRACE(sweeper == 0 ? "swept by root" : "swept by the user");
    TempDir tmp;
    fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec);
    const fs::path users = tmp.path() / "users";
    fs::create_directories(users);
    ASSERT_EQ(::chown(users.c_str(), 65534, 65534), 0);
    std::vector<OwnedFd> holds;
    for (const Entry& e : entries) {
      const fs::path path = users / e.name;
      if (e.kind == Entry::kDirectory) {
        fs::create_directory(path);
        if (e.in_use) write_file(path / "kept", "x");
      } else {
        write_file(path, "half");
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        if (e.in_use) {
          holds.emplace_back(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
          ASSERT_EQ(::flock(holds.back().get(), LOCK_EX), 0);
        }
      }
      ASSERT_EQ(::lchown(path.c_str(), e.owner, e.owner), 0) << e.name;
    }
    const std::string said = said_by(sweeper, [&]() -> std::string {
      auto store = StoreDirectory::open(users);
      if (!store) return store.error().message();
      auto made = store->beneath("x", StoreDirectory::Missing::kMake);
      if (!made) return made.error().message();
      remove_dead_writer_temp_files(*store, "i.json");
      return {};
    });
    EXPECT_EQ(said, "");
    for (const Entry& e : entries) EXPECT_EQ(fs::exists(fs::symlink_status(users / e.name)), !e.cleared) << e.name;
    struct stat st {};
    ASSERT_EQ(::lstat((users / "x").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

}  // namespace
}  // namespace zelk::base
