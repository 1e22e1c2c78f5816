/*
 * Runs real shell commands through the adapter and compares the resulting SkillOutput. A fixture
 * supplies a fresh skill directory and a plain request, which each test then adjusts. The table
 * covers the ways a child can end, and the remaining tests cover the exact capture limit and the
 * two treatments of process-env credentials.
 */
#include "zelk/adapters/cli_tool_adapter.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;

class CliToolAdapter : public ::testing::Test {
 protected:
  // The directory has to exist before a command can run in it.
  void SetUp() override { fs::create_directories(skill_dir()); }
  // Symbolic links in the temporary path are resolved, so the result is a real path. Only the
  // parent goes through canonical, which throws on a missing path; this works before "skill" has
  // been created.
  fs::path skill_dir() const { return fs::canonical(dir_.path()) / "skill"; }

  // A request running `script` under /bin/sh in the skill directory, unsandboxed.
  AdapterRequest shell(std::string script) const {
    AdapterRequest request;
    request.source.type = parser::SourceKind::kCliTool;
    request.source.command = "/bin/sh";
    request.source.args = {"-c", std::move(script)};
    request.source.timeout_seconds = 20;
    request.name = "tool";
    request.skill_dir = skill_dir();
    // The child's environment is built from PATH alone, so variables of the test runner do not
    // leak into the results.
    request.env = base::Environment(base::Environment::Map{{"PATH", "/usr/bin:/bin"}});
    return request;
  }

  TempDir dir_;
};

TEST_F(CliToolAdapter, TheChildsEndingBecomesStatusExitCodeAndTexts) {
  const std::string overflow_message = "zelk cli-tool output exceeded 1048576 byte capture limit; stdout/stderr omitted";
  struct Case {
    const char* name;
    std::string script;
    std::optional<parser::InputMode> input_mode;
    std::optional<uint64_t> timeout_seconds;
    SkillOutputStatus status;
    std::optional<int32_t> exit_code;
    std::string stdout_text;
    std::string stderr_text;
  };
  // The overflow row writes 1048577 bytes to stderr, one over the limit, and ten to stdout. Both
  // texts are lost and the status is Failure, yet the exit code is still 0. In the last row the
  // lone byte 0xFF becomes the three bytes of U+FFFD.
  const Case cases[] = {
      {"exit code 3", "echo out; echo err >&2; exit 3", {}, {}, SkillOutputStatus::kFailure, 3, "out\n", "err\n"},
      {"stdin mode gets the inputs as compact JSON", "cat", parser::InputMode::kStdin, {},
       SkillOutputStatus::kSuccess, 0, R"({"a":"x","b":1})", ""},
      {"other modes get the null device", "cat; echo done", parser::InputMode::kArgs, {}, SkillOutputStatus::kSuccess,
       0, "done\n", ""},
      {"one stream over the limit drops both", "head -c 1048577 /dev/zero >&2; printf 0123456789", {}, {},
       SkillOutputStatus::kFailure, 0, "", overflow_message},
      {"a timeout of 0 ends the child at once", "sleep 5", {}, 0, SkillOutputStatus::kFailure, std::nullopt, "", ""},
      {"invalid UTF-8 is replaced", "printf 'a\\377b'", {}, {}, SkillOutputStatus::kSuccess, 0, "a\xef\xbf\xbd" "b",
       ""},
  };
  for (const auto& c : cases) {
    AdapterRequest request = shell(c.script);
    request.source.input_mode = c.input_mode;
    // Rows without a timeout keep the 20 seconds from the fixture.
    if (c.timeout_seconds) request.source.timeout_seconds = c.timeout_seconds;
    // Given with b before a, while the stdin row expects a first, so that row also pins the member
    // order of the JSON.
    request.inputs = base::JsonObject{{"b", 1}, {"a", "x"}};
    auto out = run_cli_tool(std::move(request));
    ASSERT_TRUE(out.has_value()) << c.name << ": " << out.error().message();
    EXPECT_EQ(out->status, c.status) << c.name;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(out->stdout_text, c.stdout_text) << c.name;
    EXPECT_EQ(out->stderr_text, c.stderr_text) << c.name;
  }
}

// The limit is inclusive: 1048576 bytes pass whole, and only one more counts as exceeded.
TEST_F(CliToolAdapter, OutputOfExactlyTheLimitIsKept) {
  auto out = run_cli_tool(shell("head -c 1048576 /dev/zero | tr '\\0' a"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, SkillOutputStatus::kSuccess);
  EXPECT_EQ(out->stdout_text, std::string(1048576, 'a'));
}

TEST_F(CliToolAdapter, ProcessEnvCredentialsAreRefusedBeforeAnythingRuns) {
  AdapterRequest request = shell("touch ran");
  request.credential.process_env = {{"API_TOKEN", "s3cret"}};
  auto out = run_cli_tool(std::move(request));
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().message(),
            "credential delivery failed: credential process-env delivery is not supported across the 'cli-tool' "
            "boundary");
  // The error alone would not show that the command never started; the missing file does.
  EXPECT_FALSE(fs::exists(skill_dir() / "ran"));
}

TEST_F(CliToolAdapter, TheAdapterTableEntryDropsCredentialsAndRuns) {
  // The shell prints "unset" when the variable is missing or empty, so the output shows whether a
  // value reached the child.
  AdapterRequest request = shell("echo \"token=${API_TOKEN:-unset}\"");
  request.credential.process_env = {{"API_TOKEN", "s3cret"}};
  auto out = invoke_cli_tool_adapter(std::move(request));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, SkillOutputStatus::kSuccess);
  EXPECT_EQ(out->stdout_text, "token=unset\n");
}

}  // namespace
}  // namespace zelk::adapters
