/*
 * Lists a real directory holding a file, a directory, a link and a fifo and checks the names and
 * types reported, then checks that a failed open hands back the system's own error.
 */
#include "zelk/base/directory_listing.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

TEST(DirectoryListing, ListsEveryNameOnceWithItsType) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  fs::create_directory(dir.path() / "sub");
  fs::create_symlink("file", dir.path() / "link");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  auto listing = DirectoryListing::open(dir.path());
  ASSERT_TRUE(listing);
  std::map<std::string, DirectoryEntryType> seen;
  for (;;) {
    auto entry = listing->next();
    // Two layers: a read error fails the test here, while an empty optional inside a good result
    // marks the end.
    ASSERT_TRUE(entry);
    if (!*entry) break;
    // The name is copied because the view lasts only until the next call; emplace reports false if
    // a name comes twice.
    EXPECT_TRUE(seen.emplace(std::string((*entry)->name), (*entry)->type).second) << (*entry)->name;
  }
  // Exactly four also shows that "." and ".." were left out.
  ASSERT_EQ(seen.size(), 4u);
  // File systems that do not report types leave every entry kUnknown.
  if (seen["file"] != DirectoryEntryType::kUnknown) {
    EXPECT_EQ(seen["file"], DirectoryEntryType::kRegular);
    EXPECT_EQ(seen["sub"], DirectoryEntryType::kDirectory);
    EXPECT_EQ(seen["link"], DirectoryEntryType::kSymlink);
    EXPECT_EQ(seen["fifo"], DirectoryEntryType::kOther);
  }
  EXPECT_GE(listing->fd(), 0);
}

TEST(DirectoryListing, OpenFailsWithTheSystemError) {
  TempDir dir;
  write_file(dir.path() / "file", "x");
  EXPECT_EQ(DirectoryListing::open(dir.path() / "absent").error(), std::errc::no_such_file_or_directory);
  EXPECT_EQ(DirectoryListing::open(dir.path() / "file").error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace zelk::base
