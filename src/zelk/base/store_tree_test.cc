#include "zelk/base/store_tree.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A tree removed below an opened directory goes whole, whatever kinds of
// file it holds; a link in it is removed itself, and the directory it leads
// to keeps everything in it.
TEST(RemoveTreeBelow, RemovesTheWholeTreeAndNothingALinkLeadsTo) {
  TempDir dir;
  write_file(dir.path() / "elsewhere/keep.txt", "keep\n");
  write_file(dir.path() / "store/tree/a.txt", "a\n");
  write_file(dir.path() / "store/tree/deep/er/b.txt", "b\n");
  ASSERT_EQ(::mkfifo((dir.path() / "store/tree/fifo").c_str(), 0600), 0);
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "store/tree/deep/link");
  write_file(dir.path() / "store/beside.txt", "beside\n");
  auto store = StoreDirectory::open(dir.path() / "store");
  ASSERT_TRUE(store);
  ASSERT_TRUE(remove_tree_below(*store, "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "store/tree")));
  EXPECT_TRUE(fs::exists(dir.path() / "store/beside.txt"));
  EXPECT_EQ(zelk::testing::read_file(dir.path() / "elsewhere/keep.txt"), "keep\n");

  // A link named as the tree is removed itself; gone already is success.
  fs::create_directory_symlink(dir.path() / "elsewhere", dir.path() / "store/tree");
  ASSERT_TRUE(remove_tree_below(*store, "tree"));
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "store/tree")));
  EXPECT_TRUE(fs::exists(dir.path() / "elsewhere/keep.txt"));
  EXPECT_TRUE(remove_tree_below(*store, "tree"));
  for (const char* name : {"", ".", "..", "a/b"}) {
    auto refused = remove_tree_below(*store, name);
    ASSERT_FALSE(refused) << name;
    EXPECT_EQ(refused.error(), std::errc::invalid_argument) << name;
  }
}

}  // namespace
}  // namespace zelk::base
