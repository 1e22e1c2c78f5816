// Refused command lines as the user sees them: exact standard output,
// standard error and exit status.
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

// The parser's own table holds every refused command line and its text;
// here, the two ways a refusal reaches the user.
TEST(CliRefusals, UnknownCommandsAreUsageErrors) {
  expect_cases({
      {{"frobnicate"}, 64, "", "zelk: unknown command frobnicate\n"},
  });
}

// Only skill, add and registry report refusals as JSON, and only when an
// argument is "--json" or begins with "--json=": the document on standard
// output, nothing on standard error.
TEST(CliRefusals, JsonModeRule) {
  const std::string removed = "zelk skill add has been removed; use zelk add <ref>";
  expect_cases({
      {{"skill", "add", "x", "--json"}, 64, failure_document("\"" + removed + "\""), ""},
      {{"skill", "add", "x"}, 64, "", "zelk: " + removed + "\n"},
  });
}

TEST(CliRefusals, FailureDocumentEscapesTheMessage) {
  expect_cases({
      {{"registry", "search", "q", "--json", "--a\"b\\c\td\x01\xc3\xa9"}, 64,
       failure_document("\"unknown registry flag --a\\\"b\\\\c\\td\\u0001\xc3\xa9\""), ""},
  });
}

}  // namespace
}  // namespace zelk::testing
