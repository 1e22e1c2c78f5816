// Help, version and usage texts of the built program, and what it does when
// its output or its standard descriptors are gone.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

std::string usage_golden(const std::string& name) { return read_file(std::string(ZELK_SOURCE_DIR) + "/tests/cli/cli/" + name); }

TEST(CliUsage, HelpWordsPrintTheirTextsByteForByte) {
  struct Case {
    std::vector<std::string> args;
    std::string text;
    size_t bytes;
  } cases[] = {
      {{}, "usage/main.txt", 1991},
      {{"-h"}, "usage/main.txt", 1991},
      {{"--help"}, "usage/main.txt", 1991},
      {{"export", "-h"}, "usage/main.txt", 1991},
      {{"history", "--since", "x", "--help"}, "usage/history.txt", 308},
      {{"skill", "./s", "--input", "-h"}, "usage/skill.txt", 392},
      {{"verify", "--receipt", "r", "--help"}, "usage/verify.txt", 249},
      {{"publish", "r.json", "-h"}, "usage/publish.txt", 459},
  };
  TempDir dir;
  for (const auto& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = dir.path()});
    std::string expected = usage_golden(c.text);
    ASSERT_EQ(expected.size(), c.bytes) << c.text;
    EXPECT_EQ(r.status, 0) << c.text;
    EXPECT_EQ(r.out, expected) << c.text;
    EXPECT_EQ(r.err, "") << c.text;
  }
}

TEST(CliUsage, VersionWords) {
  for (std::string word : {"-V", "--version"}) {
    RunResult r = run_zelk({word});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "zelk-cli 0.6.6\n");
    EXPECT_EQ(r.err, "");
  }
}

// Runs zelk with standard output on a pipe whose reader is already gone.
RunResult run_into_closed_pipe(const std::vector<std::string>& args) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  ::close(out[0]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    std::vector<char*> argv{const_cast<char*>(ZELK_BINARY)};
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(ZELK_BINARY, argv.data());
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  RunResult r;
  char buf[512];
  ssize_t n;
  while ((n = ::read(err[0], buf, sizeof buf)) > 0) r.err.append(buf, static_cast<size_t>(n));
  ::close(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return r;
}

TEST(CliUsage, WritingIntoAClosedPipeFailsWithStatusOne) {
  for (auto args : std::vector<std::vector<std::string>>{{"--version"}, {"--help"}, {"skill", "add", "--json"}}) {
    RunResult r = run_into_closed_pipe(args);
    EXPECT_EQ(r.status, 1) << args[0];
    EXPECT_EQ(r.err, "") << args[0];
  }
}

// With descriptors 0-2 closed, the first file zelk opens would take one of
// their numbers, and the report meant for standard output would land in it.
TEST(CliUsage, ClosedStandardDescriptorsNeverReceiveFiles) {
  TempDir dir;
  RunResult r = run_program("/bin/sh",
                            {"-c", std::string("exec 0<&- 1>&- 2>&-; exec '") + ZELK_BINARY + "' new demo"},
                            {.cwd = dir.path(), .env = {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(read_file(dir.path() / "demo" / "run.mjs"), usage_golden("new_my-skill/run.mjs"));
  std::string skill = read_file(dir.path() / "demo" / "SKILL.md");
  EXPECT_EQ(skill.find("success"), std::string::npos);
  EXPECT_TRUE(skill.starts_with("---\nname: demo\n"));
}

}  // namespace
}  // namespace zelk::testing
