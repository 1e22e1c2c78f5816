/*
 * Pins the UTF-8 helpers to exact bytes: which inputs count as valid and how bad ones are
 * repaired, what trimming removes, and how case mapping treats special letters.
 */
#include "zelk/base/unicode.h"

#include <gtest/gtest.h>

namespace zelk::base {
namespace {

TEST(Unicode, ValidatesAndDecodesLossily) {
  struct Case {
    std::string in;
    bool valid;
    std::string lossy;
  } cases[] = {
      {"plain", true, "plain"},
      {"\xc3\xa9\xf0\x9f\x98\x80", true, "\xc3\xa9\xf0\x9f\x98\x80"},
      {"a\xff" "b", false, "a\xef\xbf\xbd" "b"},
      {"\xc0\xaf", false, "\xef\xbf\xbd\xef\xbf\xbd"},           // overlong
      {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // surrogate
      {"\xf0\x9f\x98", false, "\xef\xbf\xbd"},                   // truncated: one maximal subpart
      {"\xef\xbf\xbd", true, "\xef\xbf\xbd"},
  };
  // The input is printed on failure to tell which row broke.
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_utf8(c.in), c.valid) << c.in;
    EXPECT_EQ(utf8_lossy(c.in), c.lossy) << c.in;
  }
}

// The first text mixes one-, two- and three-byte white space, so trimming must step by whole
// sequences at both ends.
TEST(Unicode, TrimsWhiteSpaceOnly) {
  EXPECT_EQ(trim_unicode("\xe3\x80\x80 \t a b\xc2\xa0\n\xe2\x80\xa8"), "a b");
  EXPECT_EQ(trim_unicode("\xe2\x80\x8b" "x"), "\xe2\x80\x8b" "x");  // zero-width space is not White_Space
  EXPECT_EQ(trim_unicode("  "), "");
  EXPECT_TRUE(is_unicode_white_space(0x85));
  EXPECT_FALSE(is_unicode_white_space(0x1C));
}

// Covers mappings that grow from one code point to two, both lowercase sigmas, and an invalid byte
// that must survive unchanged.
TEST(Unicode, MapsCaseFully) {
  EXPECT_EQ(to_upper_unicode("stra\xc3\x9f" "e"), "STRASSE");
  EXPECT_EQ(to_lower_unicode("\xc4\xb0"), "i\xcc\x87");
  EXPECT_EQ(to_lower_unicode("\xce\x9f\xce\x94\xce\x9f\xce\xa3 \xce\xa3"), "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83");
  EXPECT_EQ(to_upper_unicode("\xc3\xa9t\xc3\xa9"), "\xc3\x89T\xc3\x89");
  EXPECT_EQ(to_lower_unicode("A\xff"), "a\xff");
}

}  // namespace
}  // namespace zelk::base
