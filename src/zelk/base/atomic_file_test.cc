#include "zelk/base/atomic_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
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


TEST(AtomicFile, ReplacingCanKeepTheReplacedFilesMode) {
  TempDir dir;
  write_file(dir.path() / "v.json", "old");
  ASSERT_EQ(::chmod((dir.path() / "v.json").c_str(), 0640), 0);
  ASSERT_TRUE(write_file_atomically(dir.path(), "v.json", "new", WriteSync::kNone, TargetMode::kKeepExisting));
  EXPECT_EQ(read_file(dir.path() / "v.json"), "new");
  EXPECT_EQ(zelk::testing::permission_bits(dir.path() / "v.json"), 0640u);
  ASSERT_TRUE(write_file_atomically(dir.path(), "fresh.json", "x", WriteSync::kNone, TargetMode::kKeepExisting));
  EXPECT_EQ(zelk::testing::permission_bits(dir.path() / "fresh.json"), 0600u);
}

TEST(AtomicFileBelow, CreatesMissingDirectoriesAndComparesExistingFiles) {
  TempDir dir;
  EXPECT_EQ(create_file_below(dir.path(), "a/b/c.txt", "abc", WriteSync::kNone), CreateOutcome::kWritten);
  EXPECT_EQ(read_file(dir.path() / "a/b/c.txt"), "abc");
  EXPECT_EQ(create_file_below(dir.path(), "a/b/c.txt", "abc", WriteSync::kNone), CreateOutcome::kIdenticalExists);
  auto different = create_file_below(dir.path(), "a/b/c.txt", "abd", WriteSync::kNone);
  ASSERT_FALSE(different);
  EXPECT_EQ(different.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_EQ(read_file_below(dir.path(), "a/b/c.txt", 3).value(), std::optional<std::string>("abc"));
  EXPECT_EQ(read_file_below(dir.path(), "a/b/c.txt", 2).error(), std::errc::file_too_large);
  EXPECT_EQ(read_file_below(dir.path(), "a/x/c.txt", 10).value(), std::nullopt);
  EXPECT_EQ(read_file_below(dir.path() / "absent", "c.txt", 10).value(), std::nullopt);
  for (const char* bad : {"../escape", "a/../b", "/abs", ""}) {
    auto refused = create_file_below(dir.path(), bad, "x", WriteSync::kNone);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().error, std::errc::invalid_argument) << bad;
  }
  EXPECT_FALSE(has_temp_file(dir.path() / "a/b"));
}

TEST(AtomicFileBelow, FollowsNoLinkOnTheWayNorAtTheTarget) {
  TempDir dir;
  const fs::path outside = dir.path() / "outside";
  fs::create_directories(outside);
  write_file(outside / "c.txt", "abc");
  const fs::path root = dir.path() / "root";
  fs::create_directories(root / "a");
  fs::create_directory_symlink(outside, root / "a/linked");
  fs::create_symlink(outside / "c.txt", root / "a/target.txt");
  ASSERT_EQ(::mkfifo((root / "a/fifo").c_str(), 0600), 0);

  auto through_parent = create_file_below(root, "a/linked/new.txt", "n", WriteSync::kNone);
  ASSERT_FALSE(through_parent);
  EXPECT_EQ(through_parent.error().error, std::errc::not_a_directory);
  EXPECT_EQ(through_parent.error().path, root / "a/linked");
  EXPECT_FALSE(fs::exists(outside / "new.txt"));
  EXPECT_EQ(read_file_below(root, "a/linked/c.txt", 10).error(), std::errc::not_a_directory);

  auto onto_link = create_file_below(root, "a/target.txt", "abc", WriteSync::kNone);
  ASSERT_FALSE(onto_link);
  EXPECT_EQ(onto_link.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_EQ(read_file_below(root, "a/target.txt", 10).error(), std::errc::too_many_symbolic_link_levels);

  auto onto_fifo = create_file_below(root, "a/fifo", "x", WriteSync::kNone);
  ASSERT_FALSE(onto_fifo);
  EXPECT_EQ(onto_fifo.error().kind, AtomicWriteError::Kind::kConflict);
  EXPECT_EQ(read_file_below(root, "a/fifo", 10).error(), std::errc::invalid_argument);
  EXPECT_EQ(read_file(outside / "c.txt"), "abc");
}

}  // namespace
}  // namespace zelk::base
