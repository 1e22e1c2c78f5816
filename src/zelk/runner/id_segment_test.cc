/*
 * Pins sanitize_id_segment, shell_single_quote and build_rerun_command to literal input and output
 * pairs, so any change to a listed spelling fails here.
 */
#include "zelk/runner/id_segment.h"

#include <gtest/gtest.h>

#include "zelk/runner/rerun_command.h"

namespace zelk::runner {
namespace {

TEST(SanitizeIdSegment, KeepsSafeCharactersAndCollapsesTheRest) {
  struct Case {
    const char* in;
    const char* out;
  };
  // "..a.b.." loses its outer dots before the inner one turns into "-", giving "a-b". The two-byte
  // letters around "t" each collapse to one "_", and trimming then leaves "t".
  const Case cases[] = {
      {"My Run!", "My_Run"},       {"..a.b..", "a-b"},   {"a_-_b", "a_-_b"},
      {"\xc3\xa9t\xc3\xa9", "t"},  {"!!??", ""},         {"Build Tool", "Build_Tool"},
      {"a  //  b", "a_b"},         {"", ""},             {"v1.2.3", "v1-2-3"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitize_id_segment(c.in), c.out) << c.in;
}

TEST(ShellSingleQuote, QuotesOnlyWhatTheShellWouldSplitOrExpand) {
  EXPECT_EQ(shell_single_quote(""), "''");
  EXPECT_EQ(shell_single_quote("./demo"), "./demo");
  EXPECT_EQ(shell_single_quote("a@b:c_d-e.f"), "a@b:c_d-e.f");
  EXPECT_EQ(shell_single_quote("my skill"), "'my skill'");
  // A quote can't stand inside single quotes, so the word is closed, an escaped quote added and
  // the word reopened.
  EXPECT_EQ(shell_single_quote("it's"), "'it'\\''s'");
  EXPECT_EQ(shell_single_quote("$HOME"), "'$HOME'");
}

TEST(BuildRerunCommand, FillsDefaultsAndQuotesEveryValue) {
  EXPECT_EQ(build_rerun_command("run_1", std::nullopt, std::nullopt, std::nullopt, std::nullopt),
            "zelk skill SKILL.md --run-id run_1 --answers answers.json");
  // The runner " fast " is expected trimmed, while a runner of blanks alone, as in the next check,
  // drops the --runner flag altogether.
  EXPECT_EQ(build_rerun_command("run 1", std::string("./my skill"), std::string(" fast "), std::string("/r d"),
                                std::string("a.json")),
            "zelk skill './my skill' --runner fast --receipt-dir '/r d' --run-id 'run 1' --answers a.json");
  EXPECT_EQ(build_rerun_command("r", std::string("s"), std::string("  "), std::nullopt, std::nullopt),
            "zelk skill s --run-id r --answers answers.json");
}

}  // namespace
}  // namespace zelk::runner
