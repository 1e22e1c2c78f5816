#include "zelk/base/environment_secrets.h"

#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/file_io.h"

namespace zelk::base {
namespace {

// `block` ("NAME=value\0" entries) with the values of `name` made '*'.
std::string with_value_hidden(const std::string& block, const std::string& name) {
  std::string out;
  std::size_t start = 0;
  while (start < block.size()) {
    std::size_t end = block.find('\0', start);
    if (end == std::string::npos) end = block.size();
    std::string entry = block.substr(start, end - start);
    if (entry.starts_with(name + "=")) entry = name + "=" + std::string(entry.size() - name.size() - 1, '*');
    out += entry;
    if (end < block.size()) out.push_back('\0');
    start = end + 1;
  }
  return out;
}

// What `work` reports when it runs in a forked copy of this process, whose
// original environment block it may change freely; the copy must exit 0.
std::string report_of_forked(const std::function<std::string()>& work) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "no pipe";
  pid_t pid = ::fork();
  if (pid < 0) return "no fork";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    ::_exit(write_all(pipe_fds[1], work()) ? 0 : 2);
  }
  ::close(pipe_fds[1]);
  auto report = read_up_to(pipe_fds[0], std::size_t{1} << 20);
  ::close(pipe_fds[0]);
  int status = 0;
  const bool exited_zero = ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  if (!report) return "unreadable report";
  return exited_zero ? *report : "copy failed: " + *report;
}

// The block is the one this test process started with, so the work happens
// in a forked copy of it: it repoints and removes the variable first, as the
// signing code does, and reports what /proc/self/environ shows afterwards.
TEST(HideEnvironmentSecrets, OverwritesTheValueInTheBlockProcShowsAndNothingElse) {
  const std::string before = zelk::testing::read_file("/proc/self/environ");
  std::string name;
  for (std::size_t start = 0; start < before.size() && name.empty();) {
    std::size_t end = before.find('\0', start);
    std::string entry = before.substr(start, end - start);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos && eq > 0 && eq + 1 < entry.size()) name = entry.substr(0, eq);
    start = end == std::string::npos ? before.size() : end + 1;
  }
  if (name.empty()) GTEST_SKIP() << "the test process started without a variable to hide";

  const std::string report = report_of_forked([&] {
    ::setenv(name.c_str(), "repointed", 1);
    ::unsetenv(name.c_str());
    auto hidden = hide_environment_secrets([&](std::string_view n) { return n == name; });
    std::string text = hidden ? "hidden" : "failed: " + hidden.error().message();
    text += ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0) == 0 ? " undumpable\n" : " dumpable\n";
    return text + zelk::testing::read_file("/proc/self/environ");
  });
  const std::string expected = with_value_hidden(before, name);
  ASSERT_NE(expected, before);
  EXPECT_EQ(report, "hidden undumpable\n" + expected) << name;
}

// Every value goes from the block, while the process itself reads its
// environment as before and can still change it.
TEST(HideProcessEnvironment, BlanksEveryValueInTheBlockAndKeepsTheProcessView) {
  const std::string before = zelk::testing::read_file("/proc/self/environ");
  std::string expected = before;
  std::vector<std::pair<std::string, std::string>> entries;
  for (std::size_t start = 0; start < before.size();) {
    std::size_t end = std::min(before.find('\0', start), before.size());
    std::string entry = before.substr(start, end - start);
    std::size_t eq = entry.find('=');
    if (eq != std::string::npos) {
      entries.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
      std::fill(expected.begin() + static_cast<std::ptrdiff_t>(start + eq + 1),
                expected.begin() + static_cast<std::ptrdiff_t>(end), '*');
    }
    start = end + 1;
  }
  if (expected == before) GTEST_SKIP() << "the test process started without a value to hide";

  const std::string report = report_of_forked([&] {
    auto hidden = hide_process_environment();
    std::string text = hidden ? "hidden\n" : "failed: " + hidden.error().message() + "\n";
    for (const auto& [name, value] : entries) {
      const char* now = std::getenv(name.c_str());
      if (now == nullptr || value != now) text += "changed " + name + "\n";
    }
    ::setenv("ZELK_TEST_AFTER_HIDING", "set", 1);
    const char* after = std::getenv("ZELK_TEST_AFTER_HIDING");
    if (after == nullptr || std::string(after) != "set") text += "setenv lost\n";
    return text + zelk::testing::read_file("/proc/self/environ");
  });
  EXPECT_EQ(report, "hidden\n" + expected);
}

}  // namespace
}  // namespace zelk::base
