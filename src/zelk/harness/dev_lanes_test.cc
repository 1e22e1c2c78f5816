/*
 * Runs the dev command body against a throwaway workspace holding one `sh` tool, and checks both
 * the returned report and what is left on disk. Tests write the tool and fixture files, adjust
 * context_, then call run(), which reads all of it afresh. Tools prove that they ran, or did not,
 * by leaving a file in the workspace. Failures come in two forms that the cases keep apart: a
 * fixture that fails still gives a report with assertions, while an error in preparing one gives
 * no report.
 */
#include "zelk/harness/dev_lanes.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"
#include "zelk/base/json_writer.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using zelk::testing::read_file;
using zelk::testing::run_program;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Ends with its own newline; the failing-doctor test expects the table to stop right there, with
// nothing added after it.
constexpr std::string_view kDoctorText =
    "  \u2717  doctor  1 error(s), 0 warning(s)\n\n  \u2717  zelk.tool.fixture.missing  tools/t/sh/manifest.json\n"
    "     Tool t.sh declares a manifest but has no deterministic fixture.\n";

// The text is filled in for a passing doctor too, so its absence from the table shows that the
// table left it out.
std::expected<DevDoctorReport, DevError> doctor_with(bool failed) {
  return DevDoctorReport{failed,
                         [](base::JsonWriter& w) { w.begin_object().member("schema", "zelk.doctor.v1").end_object(); },
                         std::string(kDoctorText)};
}

// A workspace with one sh tool, the dev context that runs it with a small
// output limit, and a private temporary directory that must end up empty.
class DevLanesTest : public ::testing::Test {
 protected:
  // The edits to `env` come before the two copies made from it, so TMPDIR and the planted secrets
  // reach both process_env and the process settings.
  DevLanesTest() {
    base::Environment env = base::Environment::snapshot();
    env.set("TMPDIR", tmp_.path().string());
    // The planted secrets share one value, so a child's environment can be searched by value as
    // well as by name.
    env.set("ZELK_RECEIPT_SIGN_KID", "never-shown");
    env.set("ZELK_PUBLIC_API_TOKEN", "never-shown");
    // A provider's key and another program's token are secrets too.
    env.set("ACME_API_KEY", "never-shown");
    env.set("GITHUB_TOKEN", "never-shown");
    context_.doctor = [](const fs::path&) { return doctor_with(false); };
    context_.process_env = env;
    context_.process = dev_process_settings(env);
    // Set after the line above, which replaces the whole struct. The flood cases quote this number
    // in their messages.
    context_.process.output_limit = 4096;
  }

  // Tool `t.sh` lives in tools/t/sh, one directory per dotted segment. The JSON writer escapes the
  // quotes in `script`, so it can be written as plain shell. A second call replaces the script.
  void tool(const std::string& script) {
    write_file(ws_.path() / "tools/t/sh/manifest.json",
               base::to_compact_json(JsonValue(base::JsonObject{
                                         {"source", base::JsonObject{{"command", "sh"},
                                                                     {"args", base::JsonArray{"-c", script}}}}}))
                   .value());
  }

  void fixture(const std::string& name, const std::string& yaml) { write_file(ws_.path() / "fixtures" / name, yaml); }

  std::expected<DevReport, DevError> run(std::string lane = "deterministic",
                                         std::optional<fs::path> root = std::nullopt) {
    return run_dev_lanes(DevOptions{ws_.path(), std::move(root), std::move(lane)}, context_);
  }

  // Gives one `path: message` line per assertion. An empty report also gives an empty string, so
  // the git test checks the fixture count separately.
  std::string only_assertions(const DevReport& report) {
    std::string out;
    for (const auto& fixture : report.fixtures) {
      for (const auto& a : fixture.assertions) out += a.path + ": " + a.message + "\n";
    }
    return out;
  }

  // Two directories, so that the emptiness check on tmp_ sees scratch leftovers and not the
  // manifests and fixtures.
  TempDir ws_;
  TempDir tmp_;
  DevContext context_;
};

// The second half is the control: the same tool does write ran.txt once the doctor passes, so the
// file's earlier absence means the lanes never started.
TEST_F(DevLanesTest, AFailingDoctorStopsBeforeAnyFixture) {
  tool("echo ran > \"$ZELK_REPO_ROOT/ran.txt\"");
  fixture("a.yaml", "target: {kind: tool, ref: t.sh}\n");
  context_.doctor = [](const fs::path&) { return doctor_with(true); };
  auto report = run();
  ASSERT_TRUE(report);
  EXPECT_EQ(report->status, DevStatus::kFailure);
  EXPECT_TRUE(report->fixtures.empty());
  EXPECT_FALSE(fs::exists(ws_.path() / "ran.txt"));
  // The table says which check stopped the lanes.
  EXPECT_EQ(dev_report_text(*report), "\n  \u2717  dev  0 fixture(s)\n" + std::string(kDoctorText));

  // A doctor that passed is not shown.
  context_.doctor = [](const fs::path&) { return doctor_with(false); };
  report = run();
  ASSERT_TRUE(report);
  EXPECT_TRUE(fs::exists(ws_.path() / "ran.txt"));
  EXPECT_EQ(dev_report_text(*report).find("doctor"), std::string::npos) << dev_report_text(*report);
}

// Only the timeout case has a short bound; the flood has a day and returns
// only because passing the output limit ends it.
TEST_F(DevLanesTest, HostileToolsAreBoundedAndSeeNoSecrets) {
  // Saved because the loop overwrites the timeout; the last two cases need it back.
  const std::chrono::nanoseconds usual = context_.process.timeout;
  // In the env case grep exits with 1 when no line matched, so `test $? = 1` turns "nothing found"
  // into success and a single hit into a failed tool. Mode 700 means that only the owner can enter
  // the scratch directory.
  struct Case {
    std::string script;
    std::chrono::nanoseconds timeout;
    std::string assertions;
  } cases[] = {
      {"sleep 30", std::chrono::seconds(1), "process: Tool process timed out after 1s.\n"},
      {"yes flood", std::chrono::hours(24), "process: Tool output exceeded 4096 bytes.\n"},
      {"yes flood >&2", std::chrono::hours(24), "process: Tool output exceeded 4096 bytes.\n"},
      {"env | grep -c -e ZELK_RECEIPT_SIGN -e TOKEN -e never-shown; test $? = 1", usual, ""},
      {"test \"$(stat -c %a \"$ZELK_FIXTURE_ROOT\")\" = 700", usual, ""},
  };
  for (const Case& c : cases) {
    context_.process.timeout = c.timeout;
    tool(c.script);
    // The `workspace` member asks for a scratch directory, which gives the emptiness check below
    // something to catch, also after a timeout or a flood.
    fixture("a.yaml", "target: {kind: tool, ref: t.sh}\nworkspace: {files: {a.txt: x}}\n");
    auto report = run();
    ASSERT_TRUE(report) << report.error().debug();
    EXPECT_EQ(only_assertions(*report), c.assertions) << c.script;
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.script;
  }
}

// A root naming the workspace itself, however spelled, runs what no root
// runs: the root's fixtures and the tools' own.
TEST_F(DevLanesTest, ARootSpellingTheWorkspaceAlsoRunsTheToolFixtures) {
  tool("echo ran");
  write_file(ws_.path() / "tools/t/sh/fixtures/own.yaml", "target: {kind: tool, ref: t.sh}\n");
  fixture("root.yaml", "target: {kind: tool, ref: t.sh}\n");
  const fs::path ws = ws_.path();
  for (const std::optional<fs::path>& root :
       {std::optional<fs::path>(), std::optional(ws), std::optional(ws / ""), std::optional(ws / "."),
        std::optional(ws / "./"), std::optional(ws / "tools/../")}) {
    auto report = run("deterministic", root);
    ASSERT_TRUE(report) << report.error().debug();
    std::string names;
    for (const auto& fixture : report->fixtures) names += fixture.name + " ";
    // The fixtures carry no name, so the file stems show up here. The comparison fixes the order
    // too: the workspace's fixtures before the tool's.
    EXPECT_EQ(names, "root own ") << root.value_or("(none)");
  }
}

// Each trap leaves a trace if git falls into it: the hook writes `marker`, and a commit made
// through GIT_DIR would add a branch to `other`.
TEST_F(DevLanesTest, GitIgnoresTheUsersConfigurationHooksAndRepository) {
  TempDir home, other;
  write_file(home.path() / "hooks/pre-commit", "#!/bin/sh\necho hooked > " + (home.path() / "marker").string() + "\n");
  ::chmod((home.path() / "hooks/pre-commit").c_str(), 0755);
  write_file(home.path() / ".gitconfig", "[core]\n\thooksPath = " + (home.path() / "hooks").string() + "\n");
  ASSERT_EQ(run_program("/usr/bin/git", {"init", "-q", other.path().string()}, {}).status, 0);
  context_.process.env.set("HOME", home.path().string());
  context_.process.env.set("GIT_DIR", (other.path() / ".git").string());
  context_.process.env.set("GIT_WORK_TREE", other.path().string());

  // The tool itself inherits the environment; only the fixture's own git drops GIT_*.
  tool("unset GIT_DIR GIT_WORK_TREE; git log --oneline | wc -l; git status --porcelain");
  fixture("a.yaml",
          "target: {kind: tool, ref: t.sh}\n"
          "workspace: {files: {a.txt: one, b.txt: two}, git: {initial_branch: ' trunk ', dirty_files: {a.txt: changed}}}\n");
  auto report = run();
  ASSERT_TRUE(report) << report.error().debug();
  ASSERT_EQ(report->fixtures.size(), 1u);
  EXPECT_EQ(only_assertions(*report), "");
  // One log line is the baseline commit. ` M a.txt` is a change made after it and not staged, and
  // b.txt is missing from the status because it was committed and left alone.
  EXPECT_EQ(base::to_compact_json(report->fixtures[0].output.value_or(JsonValue())).value_or(""),
            R"("1\n M a.txt")");
  EXPECT_FALSE(fs::exists(home.path() / "marker"));
  // `git init` alone creates no branch file; the first commit does. Finding none under either name
  // means that no commit landed here.
  EXPECT_FALSE(fs::exists(other.path() / ".git/refs/heads/main"));
  EXPECT_FALSE(fs::exists(other.path() / ".git/refs/heads/trunk"));
  EXPECT_TRUE(fs::is_empty(tmp_.path()));
}

TEST_F(DevLanesTest, PreparationErrorsEndTheCommandAndLeaveNoScratchDirectory) {
  tool("true");
  // `{git: true}` brings no files, so the baseline commit has nothing to record and git exits with
  // 1.
  struct Case {
    std::string workspace;
    std::string debug;
  } cases[] = {
      {"{files: {../outside.txt: x}}", "EscapingWorkspacePath { path: \"../outside.txt\" }"},
      {"{files: {/etc/x: x}}", "AbsoluteWorkspacePath { path: \"/etc/x\" }"},
      {"{git: true}", "FixtureCommand { command: \"git commit -m fixture baseline\", status: 1, output: "},
  };
  for (const Case& c : cases) {
    fixture("a.yaml", "target: {kind: tool, ref: t.sh}\nworkspace: " + c.workspace + "\n");
    auto report = run();
    ASSERT_FALSE(report) << c.workspace;
    // Only the start is compared, because git's own output follows in the third case.
    EXPECT_TRUE(report.error().debug().starts_with(c.debug)) << report.error().debug();
    EXPECT_TRUE(fs::is_empty(tmp_.path())) << c.workspace;
  }
}

// Here the refusal is an assertion under `env.<name>`, so the command still returns a report, and
// ran.txt shows that the tool was not started.
TEST_F(DevLanesTest, ReservedEnvironmentNamesFailTheToolFixtureWithoutRunningIt) {
  tool("echo ran > \"$ZELK_REPO_ROOT/ran.txt\"");
  for (const std::string name : {"ZELK_RECEIPT_SIGN_SEED", "ZELK_SANDBOX_OFF", "ZELK_REGISTRY_URL",
                                 "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", "ZELK_PAYMENT_MODE"}) {
    fixture("a.yaml", "target: {kind: tool, ref: t.sh}\nenv: {" + name + ": x}\n");
    auto report = run();
    ASSERT_TRUE(report);
    EXPECT_EQ(only_assertions(*report), "env." + name + ": harness fixture env cannot set operator variable " + name + "\n");
    EXPECT_FALSE(fs::exists(ws_.path() / "ran.txt"));
  }
}

}  // namespace
}  // namespace zelk::harness
