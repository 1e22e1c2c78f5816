// What the built program loads when it starts: commands that make no HTTP
// request never load libcurl or libidn2, whose dependency trees would slow
// every start.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk::testing {
namespace {

TEST(CliStartup, CommandsWithoutHttpRequestsLoadNoHttpLibrary) {
  TempDir dir;
  write_file(dir.path() / "local/SKILL.md", "---\nname: local\ndescription: startup test\n---\n");
  write_file(dir.path() / "local/X.yaml", "skill: local\nrunners:\n  main:\n    type: cli-tool\n    command: 'true'\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
  } cases[] = {
      {{"--version"}, {}},
      {{"list"}, {}},
      {{"doctor"}, {}},
      // A local skill run: a child process, a sealed and signed receipt, the store.
      {{"skill", "./local"}, signing_env()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    std::map<std::string, std::string> env = c.env;
    env["LD_DEBUG"] = "libs";
    RunResult r = run_zelk(c.args, {.cwd = dir.path(), .env = env, .watchdog = std::chrono::seconds(120)});
    EXPECT_EQ(r.status, 0) << r.err;
    // The loader's trace is there, so an absent library is absent indeed.
    EXPECT_NE(r.err.find("libc.so.6"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libcurl"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("libidn2"), std::string::npos) << r.err;
  }
  // The run did happen: its receipt is in the store.
  EXPECT_EQ(stored_receipts(dir.path() / ".zelk/receipts").size(), 1u);
}

}  // namespace
}  // namespace zelk::testing
