#include "zelk/base/command_input.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include "support/test_support.h"

namespace zelk::base {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A read that blocks is the fault these tests look for: the alarm ends the
// test program instead of letting it hang.
class CommandInputReader : public ::testing::Test {
 protected:
  void SetUp() override { ::alarm(30); }
  void TearDown() override { ::alarm(0); }
  TempDir dir_;
};

TEST_F(CommandInputReader, ReadsUpToTheLimitAndJudgesEncodingBeforeSize) {
  struct Case {
    const char* label;
    std::string content;
    size_t limit;
    InputEncoding encoding;
    std::optional<std::string> read;  // absent: refused
    InputError::Kind refusal;
    std::string message;
  } cases[] = {
      {"at the limit", "12345678", 8, InputEncoding::kBytes, "12345678", {}, ""},
      {"one byte over", "123456789", 8, InputEncoding::kBytes, std::nullopt, InputError::Kind::kTooLarge,
       "input exceeds the 8-byte limit"},
      {"empty", "", 8, InputEncoding::kUtf8, "", {}, ""},
      {"bytes are not judged as text", "\xff\xfe", 8, InputEncoding::kBytes, "\xff\xfe", {}, ""},
      {"not UTF-8", "ok \xff", 8, InputEncoding::kUtf8, std::nullopt, InputError::Kind::kNotUtf8,
       "stream did not contain valid UTF-8"},
      {"a character cut by the limit is not malformed", "a\xc3\xa9", 1, InputEncoding::kUtf8, std::nullopt,
       InputError::Kind::kTooLarge, "input exceeds the 1-byte limit"},
      {"malformed before the cut", "\xff" "abcdef", 4, InputEncoding::kUtf8, std::nullopt, InputError::Kind::kNotUtf8,
       "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    const fs::path path = dir_.path() / "input";
    write_file(path, c.content);
    auto result = read_command_input(path, c.limit, c.encoding);
    if (c.read) {
      ASSERT_TRUE(result) << c.label << ": " << result.error().message();
      EXPECT_EQ(*result, *c.read) << c.label;
    } else {
      ASSERT_FALSE(result) << c.label;
      EXPECT_EQ(result.error().kind, c.refusal) << c.label;
      EXPECT_EQ(result.error().message(), c.message) << c.label;
    }
  }
}

TEST_F(CommandInputReader, FifoWithoutWriterReadsAsEmpty) {
  const fs::path fifo = dir_.path() / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto result = read_command_input(fifo, 16, InputEncoding::kUtf8);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "");
}

TEST_F(CommandInputReader, EndlessDeviceStopsOneBytePastTheLimit) {
  auto result = read_command_input(fs::path("/dev/zero"), 100000, InputEncoding::kUtf8);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, InputError::Kind::kTooLarge);
  EXPECT_EQ(result.error().limit, 100000u);
}

// Whether thread `tid` of this process sleeps in read(2): the kernel names
// the system call a blocked thread is in, or, where it does not say, at
// least that the thread sleeps.
bool blocked_in_read(pid_t tid) {
  const std::string task = "/proc/self/task/" + std::to_string(tid);
  const std::string call = zelk::testing::read_file(task + "/syscall");
  if (!call.empty()) return call.starts_with(std::to_string(SYS_read) + " ");
  const std::string stat = zelk::testing::read_file(task + "/stat");
  const size_t name_end = stat.rfind(") ");
  return name_end != std::string::npos && stat.compare(name_end + 2, 1, "S") == 0;
}

// A descriptor path is how a shell hands over a process substitution; its
// writer may be slow, and the reader must wait for it rather than see the
// open's non-blocking mode. The writer here writes only once the reader is
// blocked in its read, so a reader that does not wait finds nothing yet.
TEST_F(CommandInputReader, DescriptorPathWaitsForASlowWriter) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  const pid_t reader = static_cast<pid_t>(::syscall(SYS_gettid));
  std::atomic<bool> returned = false;
  bool reader_waited = false;
  std::thread writer([&] {
    while (!returned && !(reader_waited = blocked_in_read(reader))) std::this_thread::yield();
    EXPECT_EQ(::write(fds[1], "late", 4), 4);
    ::close(fds[1]);
  });
  auto result = read_command_input(fs::path("/dev/fd/" + std::to_string(fds[0])), 16, InputEncoding::kUtf8);
  returned = true;
  writer.join();
  ::close(fds[0]);
  EXPECT_TRUE(reader_waited);
  ASSERT_TRUE(result) << result.error().message();
  EXPECT_EQ(*result, "late");
}

TEST_F(CommandInputReader, SystemErrorsCarryTheirNumber) {
  fs::create_directory(dir_.path() / "dir");
  struct Case {
    fs::path path;
    std::string message;
  } cases[] = {
      {dir_.path() / "absent", "No such file or directory (os error 2)"},
      {dir_.path() / "dir", "Is a directory (os error 21)"},
  };
  for (const Case& c : cases) {
    auto result = read_command_input(c.path, 16, InputEncoding::kBytes);
    ASSERT_FALSE(result) << c.path;
    EXPECT_EQ(result.error().kind, InputError::Kind::kSystem) << c.path;
    EXPECT_EQ(result.error().message(), c.message) << c.path;
  }
}

}  // namespace
}  // namespace zelk::base
