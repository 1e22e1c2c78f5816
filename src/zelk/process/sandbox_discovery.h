// What zelk's own lookup would read in a workspace-write grant's bind on a
// later run, found through the one list of places (parser/tool_places): the
// skills at every skill place, the tool manifests in every tool place, the
// fixture places, and what could not be read, which is never taken as
// empty. Each bind is read from its own descriptor; the run's project is
// read from the places its lookup starts at, following links wherever they
// lie, for what they lead into a bind. sandbox_paths keeps what it finds.
#pragma once

#include <expected>
#include <filesystem>
#include <vector>

#include "zelk/process/sandbox_paths.h"

namespace zelk::process {

// The names a skill's loaders read.
inline constexpr const char* kSkillNames[] = {"X.yaml", "SKILL.md"};

// What zelk's own discovery finds in a grant's bind: paths to walk and keep,
// spelled from the bind's root through any link, and the directories it
// could not read, with the error, which are kept whole.
struct DiscoveredDefinitions {
  std::vector<std::filesystem::path> skill_dirs;
  std::vector<std::filesystem::path> files;
  std::vector<std::filesystem::path> fixture_dirs;
  // As spelled, with the error, and where it really lies (read from its
  // descriptor when a link may be on the way).
  struct Unreadable {
    std::filesystem::path path;
    int error = 0;
    std::filesystem::path real;
  };
  std::vector<Unreadable> unreadable;
  // Each skill a bind's discovery found (the run's own in it included):
  // where it really lies, the bind's root, and whether a link on the way
  // from that root led there. Lookup reads places for it outside the bind
  // too, which discover_linked_definitions reads.
  struct Skill {
    std::filesystem::path real;
    std::filesystem::path bind;
    bool linked = false;
  };
  std::vector<Skill> skills;
};

// A place the run's project or skills are read from
// (ProtectedPaths::places): as spelled, which tells its kind, where it
// really lies (a missing tail appended to where its existing part lies),
// and where the directory holding it really lies (the run's project or
// skill, which the place's name may be a link in).
struct ResolvedPlace {
  std::filesystem::path spelled;
  std::filesystem::path real;
  std::filesystem::path holder;
};

// What zelk's own discovery finds in a grant's bind, following links as
// lookup does: the skills (a directory holding X.yaml or SKILL.md) at every
// skill place (parser::skill_places_below) the bind holds for any project
// root; the tool manifests in every place parser::tool_places_up_to lists
// for the bind's root and for each of those skills and the run's own
// (`skill_dirs`), from the skill up to the bind's root; when the bind is
// itself a place or lies in one (parser::depth_in_tool_place), the
// manifests already in it; and the fixture places zelk reads there: those
// of the tools in a `tools`, the `fixtures` of the bind's root when it is
// the run's project or one of its skills, and the bind itself when it is
// the `fixtures` of a skill or of a tool (parser::kFixturePlaceName; a
// skill's own are kept with the skill). Each directory is
// read once: the cost is linear in what the bind holds at those places.
// Of `places` (the run's places, resolved as where each really lies), those
// the bind holds are kept too, however their spelling leads there: a
// fixture place as one, a tool place by its manifests (and, in a `tools`,
// its tools' fixtures). Each skill found, the run's own in the bind
// included, is noted in `found.skills`.
void discover_definitions(const WritableGrant& grant, const std::vector<std::filesystem::path>& skill_dirs,
                          const std::vector<ResolvedPlace>& places, DiscoveredDefinitions& found);

// What a later run's lookup reads for the project in `project` that really
// lies in one of the `grants`' binds, however the links on the way lead
// there, whether they lie in a bind or not: the skills at the project's
// skill places (parser::kSkillPlaces), the tool manifests in the places
// parser::tool_places lists for the project and for each of those skills
// (from where the skill really lies, as lookup reads them), for each skill
// a bind's discovery found (`found.skills`) and in each of the run's
// `places`, and the fixture places: those of the skills and of the tools in
// a `tools`. Each is spelled through the links that lead to it, from where
// the project really lies, as lookup spells it: a skill directory, a
// manifest, or a fixture directory, or a skill's X.yaml or SKILL.md that
// is itself a link into a bind. It reads the places lookup reads, not what a
// bind holds: a directory reached from the project without a link, in a
// bind that lies in the project, is left to that bind's discovery (call
// discover_definitions for every grant first), and a run's place that
// really lies in a bind too. What it cannot read is noted in `unreadable`.
void discover_linked_definitions(const std::filesystem::path& project, const std::vector<ResolvedPlace>& places,
                                 const std::vector<WritableGrant>& grants, DiscoveredDefinitions& found);

// A path's name that names a directory entry: not empty, "." or "..".
bool is_normal_name(const std::filesystem::path& component);

}  // namespace zelk::process
