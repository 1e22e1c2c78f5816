/*
 * Checks which variables build_skill_child_environment adds to a copy of the run's map and which
 * values it leaves alone. The tool-root cases create real directories under a temporary root,
 * because the builder lists only places that exist when it is called. Values are compared through
 * one helper, while added() is checked separately to tell a value zelk chose from one the snapshot
 * brought.
 */
#include "zelk/runner/child_environment.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

// Copies the value out, so a missing variable compares equal to std::nullopt and stays distinct
// from one set to empty text.
std::optional<std::string> get(const base::Environment& env, std::string_view name) {
  auto v = env.get(name);
  return v ? std::optional<std::string>(std::string(*v)) : std::nullopt;
}

TEST(ChildEnvironment, AddsMissingVariablesAndNeverOverwrites) {
  // PATH is set both here and in the process map below, so the result shows which one wins.
  ChildRunContext context{"/work/proj", base::Environment(base::Environment::Map{{"PATH", "/mine"}, {"ZELK_PROJECT_DIR", "/p"}})};
  auto env = build_skill_child_environment(
      context, "/nonexistent-skill",
      base::Environment(base::Environment::Map{{"PATH", "/proc-path"}, {"PATHEXT", ".EXE"}, {"SystemRoot", "\xff\xfe"}}));
  EXPECT_EQ(get(env, "PATH"), "/mine");
  EXPECT_EQ(get(env, "PATHEXT"), ".EXE");
  EXPECT_EQ(get(env, "SystemRoot"), std::nullopt);  // not UTF-8 in the process: skipped
  EXPECT_EQ(get(env, "ZELK_CWD"), "/work/proj");
  EXPECT_EQ(get(env, "ZELK_PROJECT_DIR"), "/p");
  // No tool place exists on disk for this skill, so the joined list stays empty and the variable
  // is left out.
  EXPECT_EQ(get(env, "ZELK_TOOL_ROOTS"), std::nullopt);
}

TEST(ChildEnvironment, ToolRootsListTheSkillsOwnToolsThenTheProjectsShared) {
  zelk::testing::TempDir tmp;
  const fs::path root = tmp.path();
  struct Case {
    std::vector<std::string> dirs;  // created under root
    std::string skill;              // relative to root
    std::optional<std::string> expected;
  };
  // The project's shared tools count only when the skill's parent is named exactly "skills":
  // "skill" and "Skills" yield the skill's own tools alone, though proj/tools exists. In the
  // "we:ird" case the path contains the list separator, so the whole variable is dropped.
  const Case cases[] = {
      {{"a/proj/skills/demo/tools", "a/proj/tools"}, "a/proj/skills/demo",
       "a/proj/skills/demo/tools:a/proj/tools"},
      {{"b/proj/skills/demo", "b/proj/tools"}, "b/proj/skills/demo", "b/proj/tools"},
      {{"c/proj/skill/demo/tools", "c/proj/tools"}, "c/proj/skill/demo", "c/proj/skill/demo/tools"},
      {{"d/proj/Skills/demo/tools", "d/proj/tools"}, "d/proj/Skills/demo", "d/proj/Skills/demo/tools"},
      {{"e/we:ird/tools"}, "e/we:ird", std::nullopt},
      // A trailing separator or "." names the same directory, whose parent is still skills.
      {{"f/proj/skills/demo/tools", "f/proj/tools"}, "f/proj/skills/demo/", "f/proj/skills/demo/tools:f/proj/tools"},
      {{"g/proj/skills/demo", "g/proj/tools"}, "./g/proj/skills/demo/.", "./g/proj/tools"},
  };
  for (const auto& c : cases) {
    for (const auto& d : c.dirs) fs::create_directories(root / d);
    // Relative skill directories keep their relative form: run from the temporary root.
    const fs::path saved = fs::current_path();
    // The working directory belongs to the whole process, so it is put back before the checks run.
    fs::current_path(root);
    auto env = build_skill_child_environment(ChildRunContext{root, {}}, c.skill, base::Environment());
    fs::current_path(saved);
    EXPECT_EQ(get(env, "ZELK_TOOL_ROOTS"), c.expected) << c.skill;
    // zelk's own lookup takes them for the project's places, not the user's roots.
    EXPECT_EQ(env.added("ZELK_TOOL_ROOTS"), c.expected.has_value()) << c.skill;
  }
}

TEST(ChildEnvironment, KeepsAToolRootsValueFromTheSnapshot) {
  zelk::testing::TempDir tmp;
  fs::create_directories(tmp.path() / "s/tools");
  ChildRunContext context{tmp.path(), base::Environment(base::Environment::Map{{"ZELK_TOOL_ROOTS", "/given"}})};
  auto env = build_skill_child_environment(context, tmp.path() / "s", base::Environment());
  EXPECT_EQ(get(env, "ZELK_TOOL_ROOTS"), "/given");
  EXPECT_FALSE(env.added("ZELK_TOOL_ROOTS"));
  // A nested run's map already holds its parent's: they stay zelk's.
  auto nested = build_skill_child_environment(ChildRunContext{tmp.path(), env}, tmp.path() / "s", base::Environment());
  EXPECT_FALSE(nested.added("ZELK_TOOL_ROOTS"));
  ChildRunContext fresh{tmp.path(), {}};
  auto parent = build_skill_child_environment(fresh, tmp.path() / "s", base::Environment());
  // The child runs a different skill, "t", yet keeps the parent's "s/tools" value: the variable is
  // already in its map, and the added mark travels with the copied map.
  auto child = build_skill_child_environment(ChildRunContext{tmp.path(), parent}, tmp.path() / "t", base::Environment());
  EXPECT_EQ(get(child, "ZELK_TOOL_ROOTS"), (tmp.path() / "s/tools").string());
  EXPECT_TRUE(child.added("ZELK_TOOL_ROOTS"));
}

}  // namespace
}  // namespace zelk::runner
