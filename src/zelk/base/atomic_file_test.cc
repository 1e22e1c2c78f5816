#include "zelk/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

bool has_temp_file(const fs::path& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) return true;
  return false;
}

TEST(AtomicFile, WritesPrivateFileAndReplacesExistingTarget) {
  TempDir dir;
  for (const char* content : {"first", "second, longer"}) {
    ASSERT_TRUE(write_file_atomically(dir.path(), "a.json", content, WriteSync::kDurable));
    EXPECT_EQ(read_file(dir.path() / "a.json"), content);
  }
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / "a.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicFile, FailedRenameReportsTargetAndLeavesNoTemporaryFile) {
  TempDir dir;
  fs::create_directory(dir.path() / "taken");
  write_file(dir.path() / "taken" / "inside", "x");
  auto result = write_file_atomically(dir.path(), "taken", "bytes", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().path, dir.path() / "taken");
  EXPECT_FALSE(result.error().message().empty());
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicFile, MissingDirectoryIsAnIoError) {
  TempDir dir;
  auto result = write_file_atomically(dir.path() / "absent", "a", "b", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::no_such_file_or_directory);
}

TEST(AtomicFile, CreateAcceptsIdenticalContentAndRefusesDifferentContent) {
  TempDir dir;
  EXPECT_EQ(create_file_atomically(dir.path(), "r.json", "abc", WriteSync::kNone), CreateOutcome::kWritten);
  EXPECT_EQ(create_file_atomically(dir.path(), "r.json", "abc", WriteSync::kNone), CreateOutcome::kIdenticalExists);
  for (const char* other : {"abd", "ab", "abcd"}) {
    auto result = create_file_atomically(dir.path(), "r.json", other, WriteSync::kNone);
    ASSERT_FALSE(result) << other;
    EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::kConflict);
  }
  EXPECT_EQ(read_file(dir.path() / "r.json"), "abc");
}

TEST(AtomicFile, ReadRegularFileRefusesFifosDirectoriesAndOversizedFiles) {
  TempDir dir;
  write_file(dir.path() / "small", "12345");
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  EXPECT_EQ(read_regular_file(dir.path() / "small", 5), "12345");
  EXPECT_EQ(read_regular_file(dir.path() / "small", 4).error(), std::errc::file_too_large);
  EXPECT_EQ(read_regular_file(dir.path() / "fifo", 10).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_regular_file(dir.path(), 10).error(), std::errc::is_a_directory);
  EXPECT_EQ(read_regular_file(dir.path() / "nope", 10).error(), std::errc::no_such_file_or_directory);
}

}  // namespace
}  // namespace zelk::base
