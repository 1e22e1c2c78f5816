/*
 * Compares slug_characters with exact slugs, edge dashes included.
 */
#include "zelk/base/slug.h"

#include <gtest/gtest.h>

#include <string>

namespace zelk::base {
namespace {

// U+0130 lower-cases to "i" and a combining dot; the dot is not kept, hence "i-".
TEST(SlugCharacters, TrimsLowersAndFoldsRunsOfOtherCharacters) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"  My Skill!  ", "my-skill-"},
      {"a -b", "a--b"},
      {"a  b", "a-b"},
      {"_x.y_", "_x.y_"},
      {"\u00a0Caf\u00c9\u3000", "caf-"},
      {"\u0130", "i-"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(slug_characters(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace zelk::base
