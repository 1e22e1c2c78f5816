// The places zelk reads definitions from: one list, made here, that tool
// lookup, `zelk tool inspect`, `zelk dev`, the harness and what a sandbox
// grant keeps all take, so that none of them can find a definition another
// misses. A tool place holds the tool `a.b` as `a/b/manifest.json`; a skill
// place a directory with X.yaml or SKILL.md; a fixture place the fixtures
// `zelk dev` runs, as `*.yaml` right inside it.
#pragma once

#include <filesystem>
#include <optional>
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

// How deep `dir` lies in a place, by its names: 0 when it is one (any
// directory called `tools` is one, as any directory can be a project's root),
// 1 for a namespace in one, 2 for a tool's directory; nothing when none of
// its last kToolPlaceDepth + 1 names is a place's.
std::optional<int> depth_in_tool_place(const std::filesystem::path& dir);

// Where skills are found, relative to a project's directory ("*" for any
// name): the directory itself, a directory right inside it, one in its
// `skills`, and one `zelk add` installed in `skills/<owner>/<name>/<version>`.
inline constexpr std::string_view kSkillPlaces[] = {"", "*", "skills/*", "skills/*/*/*"};

// The names a skill's loaders read in its directory.
inline constexpr std::string_view kSkillFileNames[] = {"X.yaml", "SKILL.md"};

// Where `zelk export --project` puts the project's skill documents (export
// shims), one directory a skill: `zelk skill` given one runs the package
// its last line names.
inline constexpr std::string_view kExportedSkillPlace = ".claude/skills";

// kSkillPlaces, each as the names to follow below the project's directory
// ("*" for any; none for the directory itself), in the same order.
const std::vector<std::vector<std::string>>& skill_place_names();

// The skill places at or below `dir` for any project root at or above it,
// each as the names to follow below `dir` ("*" for any; none for `dir`
// itself), none twice: so a grant of `skills` holds the skills right
// inside it and those installed three names down.
std::vector<std::vector<std::string>> skill_places_below(const std::filesystem::path& dir);

// The name every fixture place ends in: the `fixtures` of the run's
// project root, of a skill's directory (one holding X.yaml or SKILL.md)
// and of a tool's (kToolPlaceDepth names below a tool place). Those are
// the fixture places zelk's own roads read, and a grant of one keeps it
// whole; any other directory called so (`spec/fixtures`, `tests/fixtures`)
// is the command's, as granted.
inline constexpr std::string_view kFixturePlaceName = "fixtures";

}  // namespace zelk::parser
