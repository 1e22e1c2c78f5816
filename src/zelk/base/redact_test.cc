#include "zelk/base/redact.h"

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(Redact, ReplacesLongestValueFirstAndNeverLeavesATail) {
  struct Case {
    const char* text;
    std::vector<std::string_view> values;
    const char* expected;
  };
  const Case cases[] = {
      // The short value is a prefix of the long one: the long one must go whole.
      {"abcdef", {"abc", "abcdef"}, "[R]"},
      {"abcdef and abc", {"abc", "abcdef"}, "[R] and [R]"},
      // A short value that is a suffix of the long one, given first.
      {"key=token-XYZ", {"XYZ", "token-XYZ"}, "key=[R]"},
      {"aaaa", {"aa"}, "[R][R]"},
      {"aaa", {"aa"}, "[R]a"},
      {"nothing secret", {"abc"}, "nothing secret"},
      {"empty values change nothing", {"", ""}, "empty values change nothing"},
      {"", {"abc"}, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(redact_values(c.text, c.values, "[R]"), c.expected) << c.text;
  }
}

TEST(Redact, ReplaceAllOccurrencesDoesNotOverlap) {
  EXPECT_EQ(replace_all_occurrences("ababab", "aba", "-"), "-bab");
  EXPECT_EQ(replace_all_occurrences("abc", "", "-"), "abc");
}

}  // namespace
}  // namespace zelk::base
