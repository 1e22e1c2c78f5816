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

// How a place meets a directory, written "<place>@<names above>" and then
// ">" with the names down to the place, or " in " with how far in.
std::vector<std::string> meetings(const fs::path& dir, PlaceKind kind) {
  std::vector<std::string> out;
  for (const PlaceMeeting& m : places_meeting(dir)) {
    if (m.place->kind != kind) continue;
    std::string text = std::string(m.place->names) + "@" + std::to_string(m.above);
    if (m.inside > 0) {
      text += " in " + std::to_string(m.inside);
    } else {
      text += ">";
      for (std::size_t i = 0; i < m.below.size(); ++i) text += (i == 0 ? "" : "/") + m.below[i];
    }
    out.push_back(std::move(text));
  }
  return out;
}

// A directory meets the places of every project at or above it by its
// names alone, any directory being some project's: the skill places a
// project rooted there holds and those of one rooted above it (a grant of
// `skills` holds the skills right in it and the `zelk add` installs three
// names down), a tool place it is, holds or lies in down to a tool's
// directory, and a fixture or shim place it is or holds; nothing deeper in
// a place than its definitions' directories.
TEST(ProjectPlaces, ADirectoryMeetsThePlacesOfEveryProjectAtOrAboveIt) {
  struct Case {
    fs::path dir;
    PlaceKind kind;
    std::vector<std::string> want;
  } cases[] = {
      {"/p", PlaceKind::kSkill, {"@0>", "*@0>*", "*@1>", "skills/*@0>skills/*", "skills/*/*/*@0>skills/*/*/*"}},
      {"/p/skills", PlaceKind::kSkill,
       {"@0>", "*@0>*", "*@1>", "skills/*@0>skills/*", "skills/*@1>*", "skills/*/*/*@0>skills/*/*/*",
        "skills/*/*/*@1>*/*/*"}},
      {"/p/skills/acme", PlaceKind::kSkill,
       {"@0>", "*@0>*", "*@1>", "skills/*@0>skills/*", "skills/*@2>", "skills/*/*/*@0>skills/*/*/*",
        "skills/*/*/*@2>*/*"}},
      {"/skills/", PlaceKind::kSkill,
       {"@0>", "*@0>*", "*@1>", "skills/*@0>skills/*", "skills/*@1>*", "skills/*/*/*@0>skills/*/*/*",
        "skills/*/*/*@1>*/*/*"}},
      {"/p", PlaceKind::kTools, {"tools@0>tools", ".zelk/tools@0>.zelk/tools"}},
      {"/p/.zelk", PlaceKind::kTools, {"tools@0>tools", ".zelk/tools@0>.zelk/tools", ".zelk/tools@1>tools"}},
      {"/p/skills/g/.zelk/tools/", PlaceKind::kTools,
       {"tools@0>tools", "tools@1>", ".zelk/tools@0>.zelk/tools", ".zelk/tools@2>"}},
      {"/tools", PlaceKind::kTools, {"tools@0>tools", "tools@1>", ".zelk/tools@0>.zelk/tools"}},
      {"/p/tools/ns", PlaceKind::kTools, {"tools@0>tools", "tools@2 in 1", ".zelk/tools@0>.zelk/tools"}},
      {"tools/ns/probe/.", PlaceKind::kTools, {"tools@0>tools", "tools@3 in 2", ".zelk/tools@0>.zelk/tools"}},
      {"/p/tools/ns/probe/fixtures", PlaceKind::kTools, {"tools@0>tools", ".zelk/tools@0>.zelk/tools"}},
      {"/p/fixtures", PlaceKind::kFixtures, {"fixtures@0>fixtures", "fixtures@1>"}},
      {"/p/fixtures/deep", PlaceKind::kFixtures, {"fixtures@0>fixtures"}},
      {"/p/.claude", PlaceKind::kExportShims, {".claude/skills@0>.claude/skills", ".claude/skills@1>skills"}},
      {"/p/.claude/skills", PlaceKind::kExportShims, {".claude/skills@0>.claude/skills", ".claude/skills@2>"}},
      {"/p/.claude/skills/s", PlaceKind::kExportShims, {".claude/skills@0>.claude/skills", ".claude/skills@3 in 1"}},
      {"/p/.claude/skills/s/x", PlaceKind::kExportShims, {".claude/skills@0>.claude/skills"}},
  };
  for (const Case& c : cases) EXPECT_EQ(meetings(c.dir, c.kind), c.want) << c.dir;
}

// A project's tool places in the one list are those lookup reads for the
// project's own directory, in lookup order.
TEST(ProjectPlaces, TheToolPlacesAreThoseLookupReadsForTheProject) {
  std::vector<fs::path> listed;
  for (const ProjectPlace& place : kProjectPlaces) {
    if (place.kind == PlaceKind::kTools) listed.push_back(fs::path("/p") / place.names);
  }
  EXPECT_EQ(listed, tool_places("/p", "/p"));
}

}  // namespace
}  // namespace zelk::parser
