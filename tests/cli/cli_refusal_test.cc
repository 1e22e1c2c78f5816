// Refused command lines and command failures as the user sees them: exact
// standard output, standard error and exit status.
#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

struct Case {
  std::vector<std::string> args;
  int status;
  std::string out;
  std::string err;
};

std::string failure_document(const std::string& encoded_message) {
  return "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": " + encoded_message +
         ",\n    \"code\": \"invalid_args\"\n  }\n}\n";
}

void expect_cases(const std::vector<Case>& cases) {
  TempDir dir;
  for (const auto& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = dir.path()});
    std::string line;
    for (const auto& a : c.args) line += a + " ";
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.out, c.out) << line;
    EXPECT_EQ(r.err, c.err) << line;
  }
}

TEST(CliRefusals, UnknownCommandsAreUsageErrors) {
  expect_cases({
      {{"frobnicate"}, 64, "", "zelk: unknown command frobnicate\n"},
      {{"--json"}, 64, "", "zelk: unknown command --json\n"},
      {{"-h", "x"}, 64, "", "zelk: unknown command -h\n"},
      {{"--version", "extra"}, 64, "", "zelk: unknown command --version\n"},
      {{"\xff\xfe"}, 64, "", "zelk: unknown command <non-utf8>\n"},
      {{"Skill"}, 64, "", "zelk: unknown command Skill\n"},
  });
}

// Only skill, add and registry report refusals as JSON, and only when an
// argument is "--json" or begins with "--json=".
TEST(CliRefusals, JsonModeRule) {
  const std::string removed = "zelk skill add has been removed; use zelk add <ref>";
  expect_cases({
      {{"skill", "add", "x", "--json"}, 64, failure_document("\"" + removed + "\""), ""},
      {{"skill", "add", "x"}, 64, "", "zelk: " + removed + "\n"},
      {{"registry", "search", "--json", "--bogus"}, 64, failure_document("\"unknown registry flag --bogus\""), ""},
      {{"registry", "search", "--json=no", "--bogus"}, 64, failure_document("\"--json does not take a value\""), ""},
      {{"registry", "read", "a", "b", "--json"}, 64,
       failure_document("\"zelk registry read requires exactly one ref\""), ""},
      {{"add", "a", "b", "--json"}, 64, failure_document("\"zelk add accepts exactly one ref or repository URL\""), ""},
      {{"skill", "./s", "--run-id", "r", "--json=1"}, 64, failure_document("\"zelk skill --run-id requires --answers\""),
       ""},
      {{"add", "a", "b", "--jsonx"}, 64, "", "zelk: zelk add accepts exactly one ref or repository URL\n"},
      {{"doctor", "--json", "--bogus"}, 64, "", "zelk: unknown doctor flag --bogus\n"},
      {{"new", "--json"}, 64, "", "zelk: zelk new requires a package name\n"},
      {{"payment", "admission", "issue", "--input", "r"}, 64, "",
       "zelk: zelk payment admission issue requires --json\n"},
      {{"parser", "eval", "--input", "x"}, 64, "", "zelk: zelk parser eval requires --json\n"},
  });
}

TEST(CliRefusals, FailureDocumentEscapesTheMessage) {
  expect_cases({
      {{"registry", "search", "q", "--json", "--a\"b\\c\td\x01\xc3\xa9"}, 64,
       failure_document("\"unknown registry flag --a\\\"b\\\\c\\td\\u0001\xc3\xa9\""), ""},
  });
}

// The command error texts that the command line itself can reach.
TEST(CliRefusals, CommandErrorTextsFromTheCommandLine) {
  expect_cases({
      {{"login", "--browser=1"}, 64, "", "zelk: unknown login flag --browser\n"},
      {{"login", "--apiBaseUrl"}, 64, "", "zelk: --apiBaseUrl requires a value\n"},
      {{"publish"}, 64, "", "zelk: zelk publish requires a receipt JSON path\n"},
      {{"publish", "a.json", "b.json"}, 64, "", "zelk: zelk publish accepts exactly one receipt JSON path\n"},
      {{"publish", "a.json", "--dry-run"}, 64, "", "zelk: unknown publish flag --dry-run\n"},
      {{"config", "set", "agent.model"}, 64, "", "zelk: zelk config set requires a value\n"},
      {{"export", "cursor"}, 64, "", "zelk: zelk export target must be claude or codex, got cursor\n"},
      {{"mcp", "--runner", "r", "serve", "s"}, 64, "", "zelk: zelk mcp --runner must follow the serve subcommand\n"},
      {{"harness", "f.yaml", "--receipt-dir"}, 64, "", "zelk: --receipt-dir requires a directory\n"},
      {{"kernel", "eval"}, 64, "", "zelk: zelk kernel eval requires --json\n"},
      {{"kernel"}, 64, "", "zelk: kernel arguments must be UTF-8\n"},
      {{"tool", "build"}, 64, "", "zelk: zelk tool build requires a tool directory or --all\n"},
      {{"list", "--ok-only", "--invalid-only"}, 64, "", "zelk: zelk list accepts either --ok-only or --invalid-only\n"},
      {{"init", "--prefetch=1", "extra"}, 64, "", "zelk: unexpected init argument extra\n"},
      {{"registry", "install", "x", "--trust-tier", "gold"}, 64, "",
       "zelk: invalid registry trust tier gold; expected first_party, verified, or community\n"},
  });
}

}  // namespace
}  // namespace zelk::testing
