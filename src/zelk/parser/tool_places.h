// The places zelk reads definitions from: one list, made here, that tool
// lookup, `zelk tool inspect`, `zelk dev`, the harness and what a sandbox
// grant keeps all take, so that none of them can find a definition another
// misses, and a project's places (kProjectPlaces), read alike for every
// project. A tool place holds the tool `a.b` as `a/b/manifest.json`; a skill
// place a directory with X.yaml or SKILL.md; a fixture place the fixtures
// `zelk dev` runs, as `*.yaml` right inside it.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zelk::parser {

// The name every place ends in: a directory's `tools`, or its `.zelk/tools`.
inline constexpr std::string_view kToolPlaceName = "tools";
// How many names lie between a place and a tool's manifest: its namespace
// and the tool.
inline constexpr int kToolPlaceDepth = 2;
inline constexpr std::string_view kToolManifestName = "manifest.json";

// The places that go with the skill in `skill_dir` wherever it runs, spelled
// from it: its own `tools`, and for a skill at `<p>/skills/<name>` the
// project's `<p>/tools`. A run hands them to its children in ZELK_TOOL_ROOTS.
std::vector<std::filesystem::path> skill_tool_places(const std::filesystem::path& skill_dir);

// Every place a lookup for the skill (or project directory) in `skill_dir`
// reads, for a project rooted at `project_root`, in lookup order and none
// twice (compared by components): the skill's own `tools`, the places an
// enclosing run `added`, the rest of skill_tool_places, the project root's
// `tools`, and each `.zelk/tools` from `skill_dir` up to `project_root`, the
// nearer first (none when `skill_dir` does not lie at or below
// `project_root`, judged by components; so a skill installed in
// `skills/<owner>/<name>/<version>` reads `skills/<owner>/<name>/.zelk/tools`
// and `skills/<owner>/.zelk/tools` on the way). Path arithmetic only: whether
// a place exists is not asked.
std::vector<std::filesystem::path> tool_places(const std::filesystem::path& skill_dir,
                                               const std::filesystem::path& project_root,
                                               const std::vector<std::filesystem::path>& added = {});

// Every place a lookup for the skill in `skill_dir` reads with any project
// root from `skill_dir` up to `top` (its `tools` and `.zelk/tools`, and
// those of every directory on the way), for keeping what a later run may
// read; places outside `top` are left out. Empty when `skill_dir` does not
// lie at or below `top`.
std::vector<std::filesystem::path> tool_places_up_to(const std::filesystem::path& skill_dir,
                                                     const std::filesystem::path& top);

// The names a skill's loaders read in its directory.
inline constexpr std::string_view kSkillFileNames[] = {"X.yaml", "SKILL.md"};

// The name every fixture place ends in: the `fixtures` of a project, of a
// skill's directory (one holding X.yaml or SKILL.md) and of a tool's
// (kToolPlaceDepth names below a tool place). Those are the fixture places
// zelk's own roads read, and a grant of one keeps it whole; any other
// directory called so (`spec/fixtures`, or `tests/fixtures` where `tests`
// holds no definition) is the command's, as granted.
inline constexpr std::string_view kFixturePlaceName = "fixtures";

// Where `zelk export --project` puts the project's skill documents (export
// shims), one directory a skill: `zelk skill` given one runs the package
// its last line names.
inline constexpr std::string_view kExportedSkillPlace = ".claude/skills";

// Where a project's graph files lie that a fixture names by a bare name:
// `graphs/<name>.yaml` or `graphs/<name>/graph.yaml`.
inline constexpr std::string_view kGraphPlaceName = "graphs";

// What a place of a project holds.
enum class PlaceKind {
  kSkill,        // the place is a skill's directory (X.yaml or SKILL.md in it)
  kTools,        // tools, kToolPlaceDepth names below the place
  kFixtures,     // the fixtures `zelk dev` runs, right inside the place
  kExportShims,  // export shims, a directory each right inside the place
};

// A place of a project: its names below the project's directory
// ("/"-separated, "*" for any name, "" for the directory itself), and how
// many names below the place its definitions' directories lie.
struct ProjectPlace {
  PlaceKind kind;
  std::string_view names;
  int depth;
};

// A project's places, the one list every road that reads a project takes:
// its skills (the directory itself, a directory right inside it, one in its
// `skills`, and one `zelk add` installed in `skills/<owner>/<name>/<version>`),
// its tool places (those tool_places gives for the project's own directory),
// its fixture place and its export shims.
inline constexpr ProjectPlace kProjectPlaces[] = {
    {PlaceKind::kSkill, "", 0},
    {PlaceKind::kSkill, "*", 0},
    {PlaceKind::kSkill, "skills/*", 0},
    {PlaceKind::kSkill, "skills/*/*/*", 0},
    {PlaceKind::kTools, kToolPlaceName, kToolPlaceDepth},
    {PlaceKind::kTools, ".zelk/tools", kToolPlaceDepth},
    {PlaceKind::kFixtures, kFixturePlaceName, 0},
    {PlaceKind::kExportShims, kExportedSkillPlace, 1},
};

// The names of `place` below a project's directory, split ("*" for any;
// none for the directory itself).
std::vector<std::string> project_place_names(const ProjectPlace& place);

// A project's place as it meets the directory `dir`, for the project
// `above` names over `dir` (0: `dir` itself). Where the place lies at or
// below `dir`, `below` holds the names from `dir` down to it ("*" for any;
// none when `dir` is it) and `inside` is 0; where `dir` lies in the place,
// `inside` says how many names down (at most the place's depth, so `dir` is
// a directory its definitions lie in or one of theirs).
struct PlaceMeeting {
  const ProjectPlace* place = nullptr;
  std::size_t above = 0;
  std::vector<std::string> below;
  int inside = 0;
};

// Every place of every project at or above `dir` that meets it, judged by
// names alone (any directory can be a project's): in kProjectPlaces order,
// and for each place the nearer project first. So a grant of `skills` meets
// the skills right inside it and those installed three names down, one of
// `app/fixtures` the fixture place of `app`, and one of `app/tools/ns` a
// namespace of `app`'s tool place.
std::vector<PlaceMeeting> places_meeting(const std::filesystem::path& dir);

}  // namespace zelk::parser
