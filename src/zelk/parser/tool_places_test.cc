#include "zelk/parser/tool_places.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace zelk::parser {
namespace {

namespace fs = std::filesystem;

std::vector<fs::path> paths(std::initializer_list<const char*> names) { return {names.begin(), names.end()}; }

// The places of a skill, in lookup order: its own `tools`, what an
// enclosing run added, the project's `tools` (also `<p>/tools` for a skill
// at `<p>/skills/<name>`), and each `.zelk/tools` from the skill up to the
// project root, the `zelk add` levels among them; none of the walk for a
// skill outside the project.
TEST(ToolPlaces, ASkillReadsItsOwnPlacesThenTheAddedThenTheProjectsWalk) {
  struct Case {
    fs::path skill;
    fs::path root;
    std::vector<fs::path> added;
    std::vector<fs::path> want;
  } cases[] = {
      {"/p/skills/g", "/p", {},
       paths({"/p/skills/g/tools", "/p/tools", "/p/skills/g/.zelk/tools", "/p/skills/.zelk/tools", "/p/.zelk/tools"})},
      {"/p/skills/acme/g/1.0.0", "/p", {},
       paths({"/p/skills/acme/g/1.0.0/tools", "/p/tools", "/p/skills/acme/g/1.0.0/.zelk/tools",
              "/p/skills/acme/g/.zelk/tools", "/p/skills/acme/.zelk/tools", "/p/skills/.zelk/tools",
              "/p/.zelk/tools"})},
      {"/p/apps/web", "/p", {}, paths({"/p/apps/web/tools", "/p/tools", "/p/apps/web/.zelk/tools",
                                       "/p/apps/.zelk/tools", "/p/.zelk/tools"})},
      {"/p", "/p", {}, paths({"/p/tools", "/p/.zelk/tools"})},
      {"/q/s", "/p", {}, paths({"/q/s/tools", "/p/tools"})},
      {"/p/skills/g/", "/p/./", {}, paths({"/p/skills/g/tools", "/p/tools", "/p/skills/g/.zelk/tools",
                                           "/p/skills/.zelk/tools", "/p/.zelk/tools"})},
      // Nested in skills/outer, g reads what outer's run added after its own.
      {"/p/skills/g", "/p", paths({"/p/skills/outer/tools", "/p/tools"}),
       paths({"/p/skills/g/tools", "/p/skills/outer/tools", "/p/tools", "/p/skills/g/.zelk/tools",
              "/p/skills/.zelk/tools", "/p/.zelk/tools"})},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(tool_places(c.skill, c.root, c.added), c.want) << c.skill << " in " << c.root;
  }
}

// What a run hands its children: the skill's own `tools`, and the project's
// for a skill in a `skills` directory, spelled from the skill's directory.
TEST(ToolPlaces, TheSkillsOwnPlacesGoWithItSpelledFromIt) {
  EXPECT_EQ(skill_tool_places("skills/demo/."), paths({"skills/demo/tools", "tools"}));
  EXPECT_EQ(skill_tool_places("./a/skills/demo/"), paths({"./a/skills/demo/tools", "./a/tools"}));
  EXPECT_EQ(skill_tool_places("/p/Skills/demo"), paths({"/p/Skills/demo/tools"}));
  EXPECT_EQ(skill_tool_places("demo"), paths({"demo/tools"}));
}

// What a grant keeps of a skill is every place a lookup for it reads with
// any project root from the skill up to the grant's root: each of those
// lists is within it, and nothing outside the grant's root is named.
TEST(ToolPlaces, KeepingCoversTheLookupOfEveryProjectRootUpToTheTop) {
  struct Case {
    fs::path skill;
    fs::path top;
    std::vector<fs::path> want;
  } cases[] = {
      {"/p/skills/g", "/p",
       paths({"/p/skills/g/tools", "/p/tools", "/p/skills/g/.zelk/tools", "/p/skills/tools", "/p/skills/.zelk/tools",
              "/p/.zelk/tools"})},
      {"/p/skills/g", "/p/skills",
       paths({"/p/skills/g/tools", "/p/skills/g/.zelk/tools", "/p/skills/tools", "/p/skills/.zelk/tools"})},
      {"/p/skills/acme/g/1.0.0", "/p/skills/acme",
       paths({"/p/skills/acme/g/1.0.0/tools", "/p/skills/acme/g/1.0.0/.zelk/tools", "/p/skills/acme/g/tools",
              "/p/skills/acme/g/.zelk/tools", "/p/skills/acme/tools", "/p/skills/acme/.zelk/tools"})},
      {"/p", "/p", paths({"/p/tools", "/p/.zelk/tools"})},
      {"/q/s", "/p", {}},
  };
  for (const Case& c : cases) {
    const std::vector<fs::path> kept = tool_places_up_to(c.skill, c.top);
    EXPECT_EQ(kept, c.want) << c.skill << " up to " << c.top;
    for (fs::path root = c.skill; root.has_relative_path(); root = root.parent_path()) {
      for (const fs::path& place : tool_places(c.skill, root)) {
        const bool inside = place.native().starts_with(c.top.native() + "/");
        EXPECT_EQ(std::find(kept.begin(), kept.end(), place) != kept.end(), inside && !kept.empty())
            << place << " for the root " << root;
      }
      if (root == c.top) break;
    }
  }
}

// A directory lies in a place by its names alone: any `tools` may be some
// project's, and a namespace and a tool lie one and two names below it.
TEST(ToolPlaces, ADirectoryLiesInAPlaceByItsNames) {
  const std::pair<fs::path, std::optional<int>> cases[] = {
      {"/p/tools", 0},
      {"/p/skills/g/.zelk/tools/", 0},
      {"/tools", 0},
      {"/p/tools/ns", 1},
      {"/p/skills/g/tools/ns/probe", 2},
      {"tools/ns/probe/.", 2},
      {"/p/tools/ns/probe/fixtures", std::nullopt},
      {"/p/skills/g", std::nullopt},
      {"/p/.zelk", std::nullopt},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(depth_in_tool_place(dir), want) << dir;
}

// The skill places a directory holds are those of a project rooted there
// and of one rooted above it: a grant of `skills` holds the skills right in
// it and the `zelk add` installs three names down, one of an owner's
// directory those two names down.
TEST(ToolPlaces, ADirectoryHoldsTheSkillPlacesOfEveryRootAboveIt) {
  using Names = std::vector<std::vector<std::string>>;
  const std::pair<fs::path, Names> cases[] = {
      {"/p", {{}, {"*"}, {"skills", "*"}, {"skills", "*", "*", "*"}}},
      {"/p/skills", {{}, {"*"}, {"skills", "*"}, {"skills", "*", "*", "*"}, {"*", "*", "*"}}},
      {"/p/skills/acme", {{}, {"*"}, {"skills", "*"}, {"skills", "*", "*", "*"}, {"*", "*"}}},
      {"/p/skills/acme/g", {{}, {"*"}, {"skills", "*"}, {"skills", "*", "*", "*"}}},
      {"/skills/", {{}, {"*"}, {"skills", "*"}, {"skills", "*", "*", "*"}, {"*", "*", "*"}}},
  };
  for (const auto& [dir, want] : cases) EXPECT_EQ(skill_places_below(dir), want) << dir;
}

}  // namespace
}  // namespace zelk::parser
