#include "zelk/runner/definition_gathering.h"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "zelk/adapters/external_adapter_manifest.h"
#include "zelk/base/definition_opener.h"
#include "zelk/parser/dev_fixtures.h"
#include "zelk/parser/tool_places.h"
#include "zelk/runner/export_marker.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/skill_reference.h"
#include "zelk/runner/step_handlers.h"
#include "zelk/tools/tool_run.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using base::DefinitionRead;
using base::Naming;
using base::Trust;

constexpr DefinitionRead kLookedAt{Naming::kLookedFor, Trust::kNothing, "definition"};
constexpr DefinitionRead kListedPlace{Naming::kLookedFor, Trust::kNothing, "directory"};
constexpr DefinitionRead kToolManifest{Naming::kLookedFor, Trust::kFile, "definition"};
constexpr DefinitionRead kFixturePlace{Naming::kLookedFor, Trust::kWhole, "fixture directory"};
constexpr DefinitionRead kSkillPlace{Naming::kLookedFor, Trust::kPlace, "definition"};
// What a later step of the run executes: the running skill's own parts and
// those of each skill its own steps name by path.
constexpr DefinitionRead kRunStepPart{Naming::kRunStep, Trust::kFile, kSkillDefinition.kind};

// Shim documents are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxShimBytes = 16u << 20;

// Whether a place's tools are also where `zelk dev` reads their fixtures:
// a directory's `tools`, not its `.zelk/tools`.
bool place_holds_dev_fixtures(const fs::path& place) { return place.parent_path().filename() != ".zelk"; }

// Whether `dir` is a tool's directory in a place whose tools' fixtures
// `zelk dev` reads: kToolPlaceDepth names below such a place.
bool is_dev_tool_dir(const fs::path& dir) {
  fs::path place = dir;
  for (int i = 0; i < parser::kToolPlaceDepth; ++i) place = place.parent_path();
  return place.filename() == parser::kToolPlaceName && place_holds_dev_fixtures(place);
}

fs::path ancestor(fs::path dir, std::size_t names) {
  for (std::size_t i = 0; i < names; ++i) dir = dir.parent_path();
  return dir;
}

fs::path joined(fs::path dir, std::span<const std::string> names) {
  for (const std::string& name : names) dir /= name;
  return dir;
}

bool may_be_directory(base::DirectoryEntryType type) {
  return type == base::DirectoryEntryType::kDirectory || type == base::DirectoryEntryType::kSymlink ||
         type == base::DirectoryEntryType::kUnknown;
}

// Whether a listing that failed with `error` leaves what the directory
// holds unknown (it is there, but could not be read).
bool unknown_after(const std::error_code& error) {
  return error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory;
}

// The entries of `dir` that may name a directory, sorted by name; none when
// it cannot be listed (the opener records a directory that cannot be read),
// with the error in `error`.
std::vector<std::string> directory_names(const fs::path& dir, std::error_code* error = nullptr) {
  std::vector<std::string> names;
  auto listing = base::list_definition_directory(dir, kListedPlace);
  if (!listing) {
    if (error != nullptr) *error = listing.error();
    return names;
  }
  for (base::ListedEntry& entry : *listing) {
    if (may_be_directory(entry.type)) names.push_back(std::move(entry.name));
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A read still to make: a skill, one of the run's own steps, a fixture
// place or a graph file, each reached by the road that spells `path`.
// References are followed from a list of these rather than by recursion,
// so that no chain of skills, fixtures, graphs or shims can run the stack
// out.
struct PendingRead {
  enum class Kind { kSkill, kRunStep, kFixturePlace, kGraphFile };
  Kind kind = Kind::kSkill;
  fs::path path;
  fs::path project;
  // kSkill: the places lookup reads for it are read for every project
  // root from it up to `project` (a bind's root).
  bool up_to = false;
  // kRunStep: the runner its step selects (the default one when none).
  std::optional<std::string> runner;
  // kSkill: known for a skill, so not probed for its files again: the
  // running skill, read whatever its directory holds, or one a place was
  // seen to hold.
  bool known = false;
};

// Reads what a later run reads, through the readers that read it.
class Gatherer {
 public:
  Gatherer(base::DefinitionRecord& record, const RunEnvironment& env) : record_(record), env_(env) {}

  // The run's project: every place of kProjectPlaces.
  void project(const fs::path& given) {
    auto real = real_of(given);
    if (!real || !record_.first_visit("project", real->native())) return;
    run_project_ = *real;
    for (const parser::PlaceMeeting& meeting : parser::places_meeting(*real)) {
      if (meeting.above != 0) continue;
      const fs::path place = joined(*real, meeting.below);
      switch (meeting.place->kind) {
        case parser::PlaceKind::kSkill:
          expand(*real, meeting.below, *real, false);
          break;
        case parser::PlaceKind::kTools:
          tool_place(place, *real);
          break;
        case parser::PlaceKind::kFixtures:
          fixture_place(place, *real);
          break;
        case parser::PlaceKind::kExportShims:
          shims(place, *real);
          break;
      }
    }
    drain();
  }

  // A bind, as every project at or above it would read it: each place of
  // kProjectPlaces of such a project that lies in the bind or that the bind
  // lies in. The skills there with the places read for them up to the
  // bind's root, the tools; a project's fixtures and export shims where its
  // places hold a definition a fixture there could target (any other
  // `fixtures` is the command's); and the bind itself where it is the
  // fixture place of a skill or a tool.
  void bind(const fs::path& root) {
    if (!record_.first_visit("bind", root.native())) return;
    auto st = base::stat_definition(root, kLookedAt);
    if (!st || !S_ISDIR(st->st_mode)) return;
    std::vector<std::vector<std::string>> skill_places;
    for (const parser::PlaceMeeting& meeting : parser::places_meeting(root)) {
      const fs::path project = ancestor(root, meeting.above);
      const fs::path place = joined(root, meeting.below);
      switch (meeting.place->kind) {
        case parser::PlaceKind::kSkill:
          if (std::find(skill_places.begin(), skill_places.end(), meeting.below) != skill_places.end()) break;
          skill_places.push_back(meeting.below);
          expand(root, meeting.below, root, true);
          break;
        case parser::PlaceKind::kTools:
          if (meeting.inside == 0) {
            tool_place(place, project);
          } else if (record_.first_visit("in place", root.native() + '\0' + std::to_string(meeting.inside))) {
            const fs::path in = ancestor(root, static_cast<std::size_t>(meeting.inside));
            tools(root, parser::kToolPlaceDepth - meeting.inside, place_holds_dev_fixtures(in), project);
          }
          break;
        case parser::PlaceKind::kFixtures:
          if (exists(place) && is_project(project)) fixture_place(place, project);
          break;
        case parser::PlaceKind::kExportShims:
          if (meeting.inside == 0) {
            if (exists(place) && is_project(project)) shims(place, project);
          } else if (is_project(project)) {
            shim(root, project);
          }
          break;
      }
    }
    if (root.filename() == parser::kFixturePlaceName && is_dev_tool_dir(root.parent_path())) {
      fixture_place(root, ancestor(root, parser::kToolPlaceDepth + 2));
    }
    drain();
  }

  // The run's own skill, read whatever it holds, and what its source (the
  // one the run runs, a registry version's checked copy included) leads
  // to: its own steps looked up as the run looks them up, and the skills
  // they name as the run runs them.
  void own_skill(const fs::path& dir, const parser::SkillSource& source, const fs::path& project) {
    (void)real_of(dir, kSkillPlace);
    for (std::string_view name : parser::kSkillFileNames) (void)base::stat_definition(dir / name, kRunStepPart);
    push({.kind = PendingRead::Kind::kSkill, .path = dir, .project = project, .known = true});
    if (real_of(dir)) follow(source, dir, project, true);
    drain();
  }

  // A graph file run on its own, and its steps, looked up as the run does.
  void own_graph(const fs::path& file, const parser::SkillSource& source, const fs::path& project) {
    push({.kind = PendingRead::Kind::kGraphFile, .path = file, .project = project});
    if (real_of(file)) follow(source, file.parent_path(), project, true);
    drain();
  }

  std::optional<fs::path> real_of(const fs::path& path, const DefinitionRead& read = kLookedAt) {
    auto real = base::real_definition_path(path, read);
    if (!real) return std::nullopt;
    return std::move(*real);
  }

 private:
  void push(PendingRead read) { pending_.push_back(std::move(read)); }

  // Makes the pending reads, in the order they were found, each one's own
  // before those of the reads it found.
  void drain() {
    std::reverse(pending_.begin(), pending_.end());
    while (!pending_.empty()) {
      PendingRead next = std::move(pending_.back());
      pending_.pop_back();
      const std::size_t mark = pending_.size();
      switch (next.kind) {
        case PendingRead::Kind::kSkill:
          skill(next.path, next.project, next.up_to, next.known);
          break;
        case PendingRead::Kind::kRunStep:
          run_step(next.path, next.runner, next.project);
          break;
        case PendingRead::Kind::kFixturePlace:
          read_fixture_place(next.path, next.project);
          break;
        case PendingRead::Kind::kGraphFile:
          graph_file(next.path, next.project);
          break;
      }
      std::reverse(pending_.begin() + static_cast<std::ptrdiff_t>(mark), pending_.end());
    }
  }

  bool exists(const fs::path& path) { return base::stat_definition(path, kLookedAt).has_value(); }

  // A skill: a directory holding X.yaml or SKILL.md, a link there counted.
  bool holds_skill(const fs::path& dir) {
    return std::any_of(std::begin(parser::kSkillFileNames), std::end(parser::kSkillFileNames),
                       [&](std::string_view name) { return base::lstat_definition(dir / name, kLookedAt).has_value(); });
  }

  // Whether `dir` is a project: the run's, or one whose places hold a
  // definition that a fixture there could target (a skill at a skill place,
  // a tool in a tool place, a graph file in its graphs). One whose places
  // cannot be read may hold any: it is taken for one. Probed with reads
  // that keep nothing.
  bool is_project(const fs::path& dir) {
    if (dir == run_project_) return true;
    if (auto known = projects_.find(dir.native()); known != projects_.end()) return known->second;
    bool found = false;
    for (const parser::ProjectPlace& place : parser::kProjectPlaces) {
      if (found) break;
      const std::vector<std::string> names = parser::project_place_names(place);
      if (place.kind == parser::PlaceKind::kSkill) found = probe_skills(dir, names);
      if (place.kind == parser::PlaceKind::kTools) found = probe_tools(joined(dir, names), parser::kToolPlaceDepth);
    }
    if (!found) found = probe_graphs(dir / parser::kGraphPlaceName);
    projects_.emplace(dir.native(), found);
    return found;
  }

  // Whether a skill lies at `names` ("*" for any) below `dir`, or may.
  bool probe_skills(const fs::path& dir, std::span<const std::string> names) {
    if (names.empty()) return holds_skill(dir);
    if (names.front() != "*") return probe_skills(dir / names.front(), names.subspan(1));
    std::error_code error;
    const std::vector<std::string> entries = directory_names(dir, &error);
    if (unknown_after(error)) return true;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& name) { return probe_skills(dir / name, names.subspan(1)); });
  }

  // Whether a tool lies `levels` names below `dir`, or may.
  bool probe_tools(const fs::path& dir, int levels) {
    if (levels == 0) return base::lstat_definition(dir / parser::kToolManifestName, kLookedAt).has_value();
    std::error_code error;
    const std::vector<std::string> entries = directory_names(dir, &error);
    if (unknown_after(error)) return true;
    return std::any_of(entries.begin(), entries.end(),
                       [&](const std::string& name) { return probe_tools(dir / name, levels - 1); });
  }

  // Whether a graph file a fixture could name by a bare name lies in
  // `graphs`: `<name>.yaml`, or `<name>/graph.yaml`, a file.
  bool probe_graphs(const fs::path& graphs) {
    auto listing = base::list_definition_directory(graphs, kListedPlace);
    if (!listing) return unknown_after(listing.error());
    auto is_file = [&](const fs::path& path) {
      auto st = base::stat_definition(path, kLookedAt);
      return st && S_ISREG(st->st_mode);
    };
    return std::any_of(listing->begin(), listing->end(), [&](const base::ListedEntry& entry) {
      if (entry.name.ends_with(".yaml") && is_file(graphs / entry.name)) return true;
      return may_be_directory(entry.type) && is_file(graphs / entry.name / "graph.yaml");
    });
  }

  // The skills `names` ("*" for any) lead to below `dir`, for `project`.
  // A directory that cannot be listed may hold skills of any kind: what
  // lookup reads for them from it up to `project` is read as for one found.
  void expand(const fs::path& dir, std::span<const std::string> names, const fs::path& project, bool up_to) {
    if (names.empty()) {
      if (holds_skill(dir)) {
        push({.kind = PendingRead::Kind::kSkill, .path = dir, .project = project, .up_to = up_to, .known = true});
      }
      return;
    }
    if (names.front() != "*") {
      expand(dir / names.front(), names.subspan(1), project, up_to);
      return;
    }
    std::error_code error;
    const std::vector<std::string> entries = directory_names(dir, &error);
    if (unknown_after(error)) {
      if (auto real = real_of(dir)) {
        for (const fs::path& place : parser::tool_places_up_to(*real, project)) {
          const fs::path relative = place.lexically_relative(*real);
          if (relative.empty() || *relative.begin() != "..") continue;
          tool_place(place, project);
        }
      }
    }
    for (const std::string& name : entries) expand(dir / name, names.subspan(1), project, up_to);
  }

  // The skill in `spelled` (as the road that reached it spells it): its
  // X.yaml and SKILL.md, read as its loaders read them (one missing keeps
  // its directory whole), what it leads to, the places lookup reads for it
  // (for `project`, or with `up_to` for every project root from it up to
  // `project`), and its fixtures. A directory holding neither file is a
  // skill not made yet, the command's to make: nothing of it is read,
  // unless it is `known` (the run's own, or seen at a place to hold one).
  void skill(const fs::path& spelled, const fs::path& project, bool up_to, bool known) {
    if (!known && !holds_skill(spelled)) return;
    auto real = real_of(spelled, kSkillPlace);
    if (!real) return;
    for (std::string_view name : parser::kSkillFileNames) (void)base::stat_definition(spelled / name, kSkillDefinition);
    if (record_.first_visit("skill", real->native())) follow_skill(spelled, *real, project);
    std::string places_key = real->native();
    places_key.push_back('\0');
    places_key.append(project.native());
    places_key.push_back(up_to ? '1' : '0');
    if (record_.first_visit("skill places", places_key)) {
      const std::vector<fs::path> places =
          up_to ? parser::tool_places_up_to(*real, project) : parser::tool_places(*real, project);
      for (const fs::path& place : places) tool_place(place, project);
    }
    fixture_place(spelled / parser::kFixturePlaceName, project);
  }

  // What the skill's definitions lead to: each runner's source in X.yaml;
  // without one, the package an export shim names, or SKILL.md's source.
  void follow_skill(const fs::path& spelled, const fs::path& real, const fs::path& project) {
    const fs::path profile = spelled / "X.yaml";
    if (auto manifest = load_skill_run_profile(spelled)) {
      for (const auto& [name, runner] : manifest->runners) follow(runner.source, real, project, false);
      return;
    }
    // One that cannot be read or parsed is kept as a file and leads nowhere.
    if (base::stat_definition(profile, kLookedAt)) return;
    auto source = check_exported_skill_shim(spelled.string());
    if (source && *source != spelled.string()) {
      push({.kind = PendingRead::Kind::kSkill, .path = *source, .project = project});
      return;
    }
    if (auto package = read_skill_package_dir(spelled)) follow(package->source, real, project, false);
  }

  // A skill one of the run's own steps names by path, in `spelled`, run
  // with `runner` as the step runs it: its X.yaml and SKILL.md are what a
  // later step executes, so one missing is recorded as the run's, even
  // where its directory is not there at all; it is read as any skill is,
  // and the runner the step selects leads on along the run's own steps.
  void run_step(const fs::path& spelled, const std::optional<std::string>& runner, const fs::path& project) {
    for (std::string_view name : parser::kSkillFileNames) (void)base::stat_definition(spelled / name, kRunStepPart);
    auto real = real_of(spelled);
    if (!real) return;
    push({.kind = PendingRead::Kind::kSkill, .path = spelled, .project = project});
    std::string key = real->native();
    key.push_back('\0');
    if (runner) key.append("=").append(*runner);
    if (!record_.first_visit("run step", key)) return;
    if (base::stat_definition(spelled / "X.yaml", kSkillDefinition)) {
      auto manifest = load_skill_run_profile(spelled);
      if (!manifest) return;
      auto selected = select_profile_runner(*manifest, runner);
      if (selected) follow(selected->second->source, spelled, project, true);
      return;
    }
    if (runner) return;
    if (auto package = read_skill_package_dir(spelled)) follow(package->source, spelled, project, true);
  }

  // What a source in `dir` leads to: an external adapter's manifest, and a
  // graph's skills by path. On the run's `own` road its catalog and tool
  // steps are looked up as the run looks them up (a root the user
  // configured included), and the skills its steps name are run steps;
  // every other tool a step may name lies in the places read for its skill.
  void follow(const parser::SkillSource& source, const fs::path& dir, const fs::path& project, bool own) {
    if (source.type == parser::SourceKind::kExternalAdapter) {
      (void)adapters::load_external_adapter_manifest(source.raw, dir);
    }
    if (source.type == parser::SourceKind::kCatalog && source.catalog_ref && own) {
      (void)tools::find_tool_manifest(*source.catalog_ref, env_, dir);
    }
    if (source.type != parser::SourceKind::kGraph || !source.graph) return;
    for (const parser::GraphStep& step : source.graph->steps) {
      if (step.tool && own) (void)tools::find_tool_manifest(*step.tool, env_, dir);
      auto kind = step_kind(step);
      if (!kind || *kind != "subskill" || !step.skill || is_registry_skill_reference(*step.skill)) continue;
      const fs::path nested = local_nested_skill_dir(dir, *step.skill);
      if (own) {
        push({.kind = PendingRead::Kind::kRunStep, .path = nested, .project = project, .runner = step.runner});
      } else {
        push({.kind = PendingRead::Kind::kSkill, .path = nested, .project = project});
      }
    }
  }

  // A graph file a fixture targets: its bytes, its steps, and the places
  // lookup reads for a step of it, from its own directory.
  void graph_file(const fs::path& file, const fs::path& project) {
    (void)base::stat_definition(file, kToolManifest);
    auto real = real_of(file);
    if (!real || !record_.first_visit("graph", real->native())) return;
    const fs::path dir = real->parent_path();
    for (const fs::path& place : parser::tool_places(dir, project)) tool_place(place, project);
    auto graph = read_graph_file(file);
    if (!graph) return;
    parser::SkillSource source;
    source.type = parser::SourceKind::kGraph;
    source.graph = std::move(*graph);
    follow(source, dir, project, false);
  }

  // The tools in the place `place`: each manifest, and in a `tools` each
  // tool's fixtures.
  void tool_place(const fs::path& place, const fs::path& project) {
    if (!record_.first_visit("place", place.native())) return;
    tools(place, parser::kToolPlaceDepth, place_holds_dev_fixtures(place), project);
  }

  // The tools `levels` names below `dir`, a place or a directory in one.
  void tools(const fs::path& dir, int levels, bool fixtures, const fs::path& project) {
    if (levels > 0) {
      for (const std::string& name : directory_names(dir)) tools(dir / name, levels - 1, fixtures, project);
      return;
    }
    (void)base::stat_definition(dir / parser::kToolManifestName, kToolManifest);
    if (fixtures) fixture_place(dir / parser::kFixturePlaceName, project);
  }

  void fixture_place(const fs::path& dir, const fs::path& project) {
    push({.kind = PendingRead::Kind::kFixturePlace, .path = dir, .project = project});
  }

  // A fixture place `zelk dev` reads whole, and each fixture in it, read
  // once wherever it lies however many spellings lead there.
  void read_fixture_place(const fs::path& dir, const fs::path& project) {
    if (!record_.first_visit("fixtures", dir.native())) return;
    auto real = real_of(dir, kFixturePlace);
    if (!real || !record_.first_visit("fixture place", real->native())) return;
    auto files = parser::list_yaml_files(dir);
    if (!files) return;
    for (const fs::path& file : *files) fixture(file, project);
  }

  // A fixture, and the target `zelk dev` runs for it in `project`.
  void fixture(const fs::path& file, const fs::path& project) {
    if (!record_.first_visit("fixture", file.native())) return;
    auto document = parser::read_dev_fixture(file);
    if (!document || !document->is_object()) return;
    const base::JsonValue* target = document->find("target");
    if (target == nullptr || !target->is_object()) return;
    const base::JsonValue* kind = target->find("kind");
    const base::JsonValue* ref = target->find("ref");
    if (kind == nullptr || !kind->is_string() || ref == nullptr || !ref->is_string()) return;
    const std::string& text = ref->as_string();
    if (kind->as_string() == "skill") {
      if (is_registry_skill_reference(text)) return;
      auto found = find_fixture_skill_target(project, text);
      if (found && *found) push({.kind = PendingRead::Kind::kSkill, .path = **found, .project = project});
    } else if (kind->as_string() == "graph") {
      auto found = parser::dev_graph_target(project, text);
      if (found && *found) push({.kind = PendingRead::Kind::kGraphFile, .path = **found, .project = project});
    } else if (kind->as_string() == "tool") {
      if (auto manifest = parser::dev_tool_manifest_path(project, text)) {
        (void)base::stat_definition(*manifest, kToolManifest);
      }
    }
  }

  // The export shims `zelk skill` follows in the shim place `place` of
  // `project`, and the packages they name.
  void shims(const fs::path& place, const fs::path& project) {
    for (const std::string& name : directory_names(place)) shim(place / name, project);
  }

  void shim(const fs::path& dir, const fs::path& project) {
    if (!record_.first_visit("shim", dir.native())) return;
    auto text = base::read_definition(dir / "SKILL.md", kMaxShimBytes, kLookedAt);
    if (!text || !read_export_marker(*text)) return;
    auto source = check_exported_skill_shim(dir.string());
    if (source && *source != dir.string()) push({.kind = PendingRead::Kind::kSkill, .path = *source, .project = project});
  }

  base::DefinitionRecord& record_;
  // The run's environment, for the lookups its own steps make.
  const RunEnvironment& env_;
  fs::path run_project_;
  // Whether a directory is a project, by its path, once probed.
  std::unordered_map<std::string, bool> projects_;
  std::vector<PendingRead> pending_;
};

class RunGathering final : public process::DefinitionGathering {
 public:
  explicit RunGathering(GatheredRun run) : run_(std::move(run)) {}

  void gather(base::DefinitionRecord& record) const override {
    Gatherer gatherer(record, run_.env);
    gatherer.project(run_.project);
    const fs::path project = gatherer.real_of(run_.project).value_or(run_.project);
    if (run_.graph_file) {
      gatherer.own_graph(*run_.graph_file, run_.source, project);
    } else {
      gatherer.own_skill(run_.skill_dir, run_.source, project);
    }
    for (const fs::path& root : record.roots()) gatherer.bind(root);
  }

 private:
  GatheredRun run_;
};

}  // namespace

std::shared_ptr<const process::DefinitionGathering> gather_run_definitions(GatheredRun run) {
  return std::make_shared<const RunGathering>(std::move(run));
}

}  // namespace zelk::runner
