#include "zelk/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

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
  EXPECT_EQ(result.error().error, std::errc::is_a_directory);
  EXPECT_EQ(result.error().message(), "Is a directory");
  EXPECT_EQ(result.error().step, AtomicWriteError::Step::kReplace);
  EXPECT_EQ(result.error().temporary.parent_path(), dir.path());
  EXPECT_TRUE(result.error().temporary.filename().string().starts_with(".taken.tmp."));
  EXPECT_FALSE(has_temp_file(dir.path()));
}

TEST(AtomicFile, MissingDirectoryIsAnIoError) {
  TempDir dir;
  auto result = write_file_atomically(dir.path() / "absent", "a", "b", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().error, std::errc::no_such_file_or_directory);
  EXPECT_EQ(result.error().step, AtomicWriteError::Step::kWrite);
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

TEST(AtomicFile, RacingCreatorsOfOneNameNeverBothWin) {
  for (bool same_content : {true, false}) {
    TempDir dir;
    constexpr int kWriters = 8;
    std::vector<std::expected<CreateOutcome, AtomicWriteError>> results(kWriters, CreateOutcome::kWritten);
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
      writers.emplace_back([&, i] {
        std::string content = same_content ? "one content" : "content " + std::to_string(i);
        results[i] = create_file_atomically(dir.path(), "key", content, WriteSync::kNone);
      });
    }
    for (auto& w : writers) w.join();
    int written = 0;
    for (int i = 0; i < kWriters; ++i) {
      if (results[i] && *results[i] == CreateOutcome::kWritten) {
        ++written;
        if (!same_content) {
          EXPECT_EQ(read_file(dir.path() / "key"), "content " + std::to_string(i));
        }
      } else if (same_content) {
        EXPECT_EQ(results[i], CreateOutcome::kIdenticalExists);
      } else {
        ASSERT_FALSE(results[i]);
        EXPECT_EQ(results[i].error().kind, AtomicWriteError::Kind::kConflict);
      }
    }
    EXPECT_EQ(written, 1) << (same_content ? "same content" : "different content");
    EXPECT_FALSE(has_temp_file(dir.path()));
  }
}

TEST(AtomicFile, CreateNeverOpensOrReplacesALinkInTheWay) {
  TempDir dir;
  write_file(dir.path() / "elsewhere", "abc");
  fs::create_symlink(dir.path() / "elsewhere", dir.path() / "r.json");
  auto result = create_file_atomically(dir.path(), "r.json", "abc", WriteSync::kNone);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_TRUE(fs::is_symlink(dir.path() / "r.json"));
  EXPECT_EQ(read_file(dir.path() / "elsewhere"), "abc");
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
