#include "zelk/base/store_directory.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/test_support.h"
#include "zelk/base/atomic_file.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::describe_tree;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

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

}  // namespace
}  // namespace zelk::base
