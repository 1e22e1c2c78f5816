/*
 * Checks slugs against a table of names, and the result block against its exact text, including an
 * absent value.
 */
#include "zelk/workspace/workspace_text.h"

#include <gtest/gtest.h>

namespace zelk::workspace {
namespace {

TEST(SlugifyName, Table) {
  // Kept characters are not merged, so "c..d--e" stays whole, while the accented letter and the
  // space after it form one run and become a single "-".
  struct Case {
    std::string name, slug;
  } cases[] = {
      {"My Skill!", "my-skill"},
      {"  \u00a0Padded\u3000 ", "padded"},
      {"a  b__c..d--e", "a-b__c..d--e"},
      {"--._x._--", "x"},
      {"!!!", "zelk-package"},
      {" \t ", "zelk-package"},
      {"", "zelk-package"},
      {"Caf\u00c9 Bar", "caf-bar"},
      {"v1.2_Beta", "v1.2_beta"},
  };
  for (const auto& c : cases) EXPECT_EQ(slugify_name(c.name), c.slug) << c.name;
}

TEST(InitReport, BlockLayout) {
  EXPECT_EQ(render_init_report("zelk init", {{"project", "/p"}, {"home", std::nullopt}}),
            "\n  zelk init  success\n\n  project  /p\n  home  -\n\n");
}

}  // namespace
}  // namespace zelk::workspace
