/*
 * Checks path normalization, directory resolution, error texts, whole transfers over a pipe, and
 * the creation of files and directories on a real file system. Tests that touch the disk work in a
 * TempDir of their own. The umask belongs to the whole process, so the two tests that change it
 * put it back before an assertion can return early.
 */
#include "zelk/base/file_io.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "support/test_support.h"

namespace zelk::base {
namespace {

// "a/../.." gives "..": the first ".." cancels "a", the second has nothing left to cancel and
// stays. Directly under the root such a ".." is dropped instead, so "/.." is "/". A lone "."
// becomes the empty path.
TEST(FileIo, NormalizesPathsLexically) {
  struct Case {
    const char* in;
    const char* out;
  };
  for (Case c : {Case{"/a/./b/../c", "/a/c"}, Case{"/..", "/"}, Case{"/../a", "/a"}, Case{"a/../..", ".."},
                 Case{"../../a", "../../a"}, Case{"a//b/", "a/b"}, Case{"./a", "a"}, Case{"/", "/"},
                 Case{"/w/a/b/.", "/w/a/b"}, Case{"/w/./.zelk/tools", "/w/.zelk/tools"}, Case{"/w/", "/w"},
                 Case{".", ""}, Case{"./", ""}, Case{"", ""}}) {
    EXPECT_EQ(normalize_path_lexically(c.in).string(), c.out) << c.in;
  }
}

// Links are followed before the ".." after them, as opening the path would:
// "link/../demo" is the "demo" beside the link's target, not the one beside
// the link.
TEST(FileIo, RealDirectoryPathResolvesWhatTheSystemWouldOpen) {
  zelk::testing::TempDir dir;
  const std::filesystem::path d = dir.path();
  std::filesystem::create_directories(d / "real/sub");
  std::filesystem::create_directories(d / "real/demo");
  std::filesystem::create_directories(d / "cwd/demo");
  std::filesystem::create_symlink("../real/sub", d / "cwd/link");
  zelk::testing::write_file(d / "file", "");
  // An absolute path ignores the base, and an empty path stands for the base itself. "missing/.."
  // is refused although its text would cancel out to the base, since the missing directory has to
  // be passed through.
  struct Case {
    std::filesystem::path path, base;
    std::optional<std::filesystem::path> want;
  } cases[] = {
      {"link/../demo", d / "cwd", d / "real/demo"},
      {d / "cwd/link/../demo", "/elsewhere", d / "real/demo"},
      {d / "cwd/link", "", d / "real/sub"},
      {d / "real/./sub//", "", d / "real/sub"},
      {"", d / "cwd/link", d / "real/sub"},
      {".", d / "cwd/", d / "cwd"},
      {"missing", d, std::nullopt},
      {"missing/..", d, std::nullopt},
      {"file", d, std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(real_directory_path(c.path, c.base), c.want) << c.path << " against " << c.base;
  }
}

TEST(FileIo, OsErrorTextNamesTheErrorNumber) {
  EXPECT_EQ(os_error_text(ENOENT), "No such file or directory (os error 2)");
  EXPECT_EQ(os_error_text(std::error_code(EACCES, std::system_category())), "Permission denied (os error 13)");
  // A code of another category is no errno value, so its message is expected without the "(os
  // error n)" suffix.
  EXPECT_EQ(os_error_text(std::make_error_code(std::future_errc::no_state)),
            std::make_error_code(std::future_errc::no_state).message());
}

// More than a pipe holds, so both sides see partial transfers.
TEST(FileIo, WriteAllAndReadUpToMoveEveryByteThroughAPipe) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  std::string payload(1 << 20, '\0');
  for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<char>(i * 7);
  // The writer needs a thread of its own: the payload overfills the pipe, so writing it all before
  // the first read would block for good.
  auto writer = std::async(std::launch::async, [&] {
    auto written = write_all(fds[1], payload);
    ::close(fds[1]);
    return written.has_value();
  });
  auto head = read_up_to(fds[0], 1000);
  // Asks for 1000 bytes more than are left, so this read ends by the writer closing its end, not
  // by reaching its limit.
  auto rest = read_up_to(fds[0], payload.size());
  ::close(fds[0]);
  EXPECT_TRUE(writer.get());
  ASSERT_TRUE(head && rest);
  EXPECT_EQ(*head + *rest, payload);
  EXPECT_EQ(head->size(), 1000u);
}

TEST(FileIo, CreateNewFileKeepsItsModeAndRefusesAnExistingPath) {
  zelk::testing::TempDir dir;
  const auto path = dir.path() / "new";
  const mode_t old_mask = ::umask(022);
  auto created = create_new_file(path, "content", 0666);
  ::umask(old_mask);
  ASSERT_TRUE(created);
  EXPECT_EQ(zelk::testing::read_file(path), "content");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // 0666 with the bits of the mask 022 cleared is 0644.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  auto again = create_new_file(path, "other", 0600);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), std::errc::file_exists);
  EXPECT_EQ(zelk::testing::read_file(path), "content");
}

TEST(FileIo, CreatePrivateDirectoriesMakesEachMissingLevelOwnerOnly) {
  zelk::testing::TempDir dir;
  const auto kept = dir.path() / "kept";
  ASSERT_EQ(::mkdir(kept.c_str(), 0755), 0);
  // mkdir's mode is cut by the umask in force, so chmod makes 0755 certain before it is compared
  // below.
  ASSERT_EQ(::chmod(kept.c_str(), 0755), 0);
  // With nothing masked, the 0700 found below must come from the function itself.
  const mode_t old_mask = ::umask(0);
  auto made = create_private_directories(kept / "a" / "b");
  auto again = create_private_directories(kept / "a" / "b");
  ::umask(old_mask);
  ASSERT_TRUE(made);
  EXPECT_TRUE(again);
  EXPECT_EQ(zelk::testing::permission_bits(kept), 0755u);
  EXPECT_EQ(zelk::testing::permission_bits(kept / "a"), 0700u);
  EXPECT_EQ(zelk::testing::permission_bits(kept / "a" / "b"), 0700u);

  zelk::testing::write_file(dir.path() / "file", "x");
  auto blocked = create_private_directories(dir.path() / "file" / "sub");
  ASSERT_FALSE(blocked);
  EXPECT_EQ(blocked.error(), std::errc::not_a_directory);
}

}  // namespace
}  // namespace zelk::base
