// `zelk policy inspect|lint`: the text and JSON reports as goldens, where a
// relative path is read from and how the report shows it, and the refusals,
// which go to standard error as text, with --json too.
//
// The goldens in tests/cli/policy were recorded from the program and checked
// by hand against the documented report layouts: clean.json has no finding;
// findings.json repeats a source id (on a source allowing merge-assist
// without source-thread publishing), points a target at an unknown owner
// route and an unknown runner, and lets a target without kivlor be mutated.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

fs::path policy_golden(const std::string& name) { return fs::path(ZELK_SOURCE_DIR) / "tests/cli/policy" / name; }

// A directory holding the goldens' policies, where the program runs.
struct Workspace {
  TempDir dir;
  Workspace() {
    for (const char* name : {"clean.json", "findings.json", "invalid_id.json", "two_documents.json"}) {
      fs::copy_file(policy_golden(name), dir.path() / name);
    }
  }
  RunResult run(std::vector<std::string> args, std::map<std::string, std::string> env = {}) const {
    args.insert(args.begin(), "policy");
    return run_zelk(args, {.cwd = dir.path(), .env = std::move(env)});
  }
};

TEST(CliPolicy, PrintsTheReportAsTextAndJson) {
  Workspace ws;
  struct Case {
    std::vector<std::string> args;
    std::string expected;
    int status;
  } cases[] = {
      {{"inspect", "clean.json"}, "clean.inspect.txt", 0},
      {{"inspect", "--json", "clean.json"}, "clean.inspect.json", 0},
      {{"lint", "findings.json"}, "findings.lint.txt", 1},
      {{"lint", "findings.json", "--json"}, "findings.lint.json", 1},
  };
  for (const auto& c : cases) {
    RunResult r = ws.run(c.args);
    EXPECT_EQ(r.out, read_file(policy_golden(c.expected))) << c.expected;
    EXPECT_EQ(r.err, "") << c.expected;
    EXPECT_EQ(r.status, c.status) << c.expected;
  }

  // The two subcommands differ in the action word alone; inspect fails on findings too.
  std::string inspected = read_file(policy_golden("findings.lint.txt"));
  inspected.replace(inspected.find("fail  policy lint  failure"), 26, "fail  policy inspect  failure");
  RunResult r = ws.run({"inspect", "findings.json"});
  EXPECT_EQ(r.out, inspected);
  EXPECT_EQ(r.status, 1);

  const std::string text = read_file(policy_golden("clean.inspect.txt"));
  EXPECT_TRUE(text.starts_with("\n  ok  policy inspect  success\n"));
  EXPECT_TRUE(text.ends_with("actions=reply-only\n\n"));
  EXPECT_EQ(text.find("  findings\n"), std::string::npos);
}

TEST(CliPolicy, RefusesOnStandardErrorInEveryMode) {
  Workspace ws;
  write_file(ws.dir.path() / "latin1.json", "{\"policy_id\": \"caf\xe9\"}");
  const std::string at = ws.dir.path().string();
  const std::string invalid_id = "zelk: /policy_id failed validation (invalid_id): policy_id must match ^[A-Za-z0-9_.:-]+$.\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"inspect", "invalid_id.json"}, invalid_id},
      {{"lint", "invalid_id.json"}, invalid_id},
      {{"inspect", "invalid_id.json", "--json"}, invalid_id},
      {{"lint", "--json", "invalid_id.json"}, invalid_id},
      {{"lint", "two_documents.json", "--json"},
       "zelk: invalid JSON policy " + at + "/two_documents.json: trailing characters at line 66 column 1\n"},
      {{"lint", "latin1.json"},
       "zelk: failed to read policy " + at + "/latin1.json: stream did not contain valid UTF-8\n"},
      {{"inspect", "absent.json", "--json"},
       "zelk: failed to read policy " + at + "/absent.json: No such file or directory (os error 2)\n"},
  };
  for (const auto& c : cases) {
    RunResult r = ws.run(c.args);
    EXPECT_EQ(r.err, c.err) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.status, 1) << c.args[1];
  }

  RunResult usage = ws.run({"lint"});
  EXPECT_EQ(usage.status, 64);
  EXPECT_EQ(usage.out, "");
}

TEST(CliPolicy, ReadsRelativePathsFromZelkCwdThenInitCwdAndShowsThemBelowIt) {
  Workspace ws;
  TempDir elsewhere;
  fs::create_directories(ws.dir.path() / "sub");
  fs::copy_file(policy_golden("clean.json"), ws.dir.path() / "sub" / "policy.json");
  fs::copy_file(policy_golden("findings.json"), elsewhere.path() / "policy.json");
  fs::copy_file(policy_golden("findings.json"), ws.dir.path() / "policy.json");
  const std::string sub = (ws.dir.path() / "sub").string();

  // The path line of a report, and whether the clean policy was the one read.
  auto path_line = [](const RunResult& r) {
    const size_t start = r.out.find("  path      ");
    if (start == std::string::npos) return r.err;
    return r.out.substr(start + 12, r.out.find('\n', start) - start - 12) + (r.status == 0 ? " (clean)" : " (findings)");
  };
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string shown;
  } cases[] = {
      {{"inspect", "policy.json"}, {{"ZELK_CWD", sub}, {"INIT_CWD", elsewhere.path().string()}}, "policy.json (clean)"},
      {{"inspect", "policy.json"}, {{"INIT_CWD", sub}}, "policy.json (clean)"},
      {{"inspect", "sub/policy.json"}, {}, "sub/policy.json (clean)"},
      {{"inspect", "policy.json"}, {{"ZELK_CWD", ""}, {"INIT_CWD", sub}}, "policy.json (findings)"},
      {{"inspect", sub + "/policy.json"}, {{"ZELK_CWD", ws.dir.path().string()}}, "sub/policy.json (clean)"},
      {{"inspect", (elsewhere.path() / "policy.json").string()}, {{"ZELK_CWD", sub}}, "policy.json (findings)"},
      {{"inspect", "policy.json"}, {{"ZELK_CWD", sub + "/"}}, "policy.json (clean)"},
  };
  for (const auto& c : cases) EXPECT_EQ(path_line(ws.run(c.args, c.env)), c.shown) << c.args[1];
}

}  // namespace
}  // namespace zelk::testing
