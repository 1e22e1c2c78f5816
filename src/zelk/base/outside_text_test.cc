/*
 * Checks the exact text shown for outside input: first which characters are escaped and which
 * pass, then where a long result is cut.
 */
#include "zelk/base/outside_text.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::base {
namespace {

TEST(OutsideText, EscapesControlsDeleteC1AndBrokenUtf8) {
  struct Case {
    std::string in;
    std::string out;
  };
  // The nul row gives its length, because the literal alone would end at the zero byte. U+00A0 is
  // the first code point after the C1 range and stays.
  const Case cases[] = {
      {"plain text, ümlaut and 字", "plain text, ümlaut and 字"},
      {"\x1b[31mred\x1b[0m", "\\u{1b}[31mred\\u{1b}[0m"},
      {"line\nnext\ttab\r", "line\\u{a}next\\u{9}tab\\u{d}"},
      {std::string("nul\0end", 7), "nul\\u{0}end"},
      {"del\x7f", "del\\u{7f}"},
      {"c1 \xc2\x85 \xc2\x9b", "c1 \\u{85} \\u{9b}"},
      {"nbsp \xc2\xa0 stays", "nbsp \xc2\xa0 stays"},
      {"bad \xff byte", "bad \\u{ff} byte"},
      {"cut \xe2\x82", "cut \\u{e2}\\u{82}"},
      {"overlong \xc0\xaf", "overlong \\u{c0}\\u{af}"},
      {"surrogate \xed\xa0\x80", "surrogate \\u{ed}\\u{a0}\\u{80}"},
      {"replacement \xef\xbf\xbd kept", "replacement \xef\xbf\xbd kept"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(outside_text_for_display(c.in), c.out) << c.in;
}

TEST(OutsideText, CutsAtTheLimitBetweenWholeCharactersAndEscapes) {
  EXPECT_EQ(outside_text_for_display(std::string(kOutsideTextLimit, 'a')), std::string(kOutsideTextLimit, 'a'));
  EXPECT_EQ(outside_text_for_display(std::string(kOutsideTextLimit + 1, 'a')),
            std::string(kOutsideTextLimit, 'a') + "…");
  // A three-byte character that would straddle the limit is left out whole.
  std::string wide = std::string(kOutsideTextLimit - 2, 'a') + "字";
  // Limit - 2 bytes and a three-byte character make one byte too many.
  EXPECT_EQ(outside_text_for_display(wide), std::string(kOutsideTextLimit - 2, 'a') + "…");
  // So is an escape.
  std::string escape = std::string(kOutsideTextLimit - 3, 'a') + "\x1b";
  EXPECT_EQ(outside_text_for_display(escape), std::string(kOutsideTextLimit - 3, 'a') + "…");
  // A huge answer costs no more than the limit.
  std::string huge(10 << 20, '\x1b');
  // 682 escapes of six bytes fill 4092 bytes; the next would pass 4096.
  std::string shown = outside_text_for_display(huge);
  EXPECT_LE(shown.size(), kOutsideTextLimit + std::string("…").size());
  EXPECT_TRUE(shown.ends_with("…"));
}

}  // namespace
}  // namespace zelk::base
