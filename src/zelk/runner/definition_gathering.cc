#include "zelk/runner/definition_gathering.h"

#include <sys/stat.h>

#include <algorithm>
#include <span>
#include <string>
#include <string_view>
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

// Shim documents are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxShimBytes = 16u << 20;

// How many references deep the gathering follows one road; each definition
// is read once, so a longer road only nests more of them.
constexpr int kMaxReferenceDepth = 256;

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

bool may_be_directory(base::DirectoryEntryType type) {
  return type == base::DirectoryEntryType::kDirectory || type == base::DirectoryEntryType::kSymlink ||
         type == base::DirectoryEntryType::kUnknown;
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

// Reads what a later run reads, through the readers that read it.
class Gatherer {
 public:
  explicit Gatherer(base::DefinitionRecord& record) : record_(record) {}

  // A project a later run's lookup starts from: the skills at its skill
  // places, its tool places, its fixtures and its export shims.
  void project(const fs::path& given) {
    auto real = real_of(given);
    if (!real || !record_.first_visit("project", real->native())) return;
    for (const std::vector<std::string>& names : parser::skill_place_names()) expand(*real, names, *real, false);
    for (const fs::path& place : parser::tool_places(*real, *real)) tool_place(place, *real);
    fixture_place(*real / parser::kFixturePlaceName, *real);
    shims(*real);
  }

  // A bind, as every project at or above it would read it: the skills at
  // its skill places, with the places read for them up to the bind's root;
  // its own places; what is in it where it is a place, a namespace or a
  // tool; and itself where it is the fixture place of a skill or a tool.
  void bind(const fs::path& root) {
    if (!record_.first_visit("bind", root.native())) return;
    auto st = base::stat_definition(root, kLookedAt);
    if (!st || !S_ISDIR(st->st_mode)) return;
    for (const std::vector<std::string>& names : parser::skill_places_below(root)) expand(root, names, root, true);
    for (const fs::path& place : parser::tool_places_up_to(root, root)) tool_place(place, root);
    if (std::optional<int> depth = parser::depth_in_tool_place(root)) {
      fs::path place = root;
      for (int i = 0; i < *depth; ++i) place = place.parent_path();
      tools(root, parser::kToolPlaceDepth - *depth, place_holds_dev_fixtures(place), root);
    }
    if (root.filename() == parser::kFixturePlaceName) {
      const fs::path above = root.parent_path();
      if (holds_skill(above) || is_dev_tool_dir(above)) fixture_place(root, above);
    }
  }

  // The run's own skill, read whatever it holds, and what its source (the
  // one the run runs, a registry version's checked copy included) leads
  // to, its own steps looked up as the run looks them up.
  void own_skill(const fs::path& dir, const parser::SkillSource& source, const fs::path& project,
                 const RunEnvironment& env) {
    skill(dir, project, nullptr, false, true);
    if (auto real = real_of(dir)) follow(source, *real, project, dir / "X.yaml", &env);
  }

  // A graph file run on its own, and its steps, looked up as the run does.
  void own_graph(const fs::path& file, const parser::SkillSource& source, const fs::path& project,
                 const RunEnvironment& env) {
    graph_file(file, project);
    if (auto real = real_of(file)) follow(source, real->parent_path(), project, file, &env);
  }

  std::optional<fs::path> real_of(const fs::path& path, const DefinitionRead& read = kLookedAt) {
    auto real = base::real_definition_path(path, read);
    if (!real) return std::nullopt;
    return std::move(*real);
  }

 private:
  // A skill: a directory holding X.yaml or SKILL.md, a link there counted.
  bool holds_skill(const fs::path& dir) {
    return std::any_of(std::begin(parser::kSkillFileNames), std::end(parser::kSkillFileNames),
                       [&](std::string_view name) { return base::lstat_definition(dir / name, kLookedAt).has_value(); });
  }

  // The skills `names` ("*" for any) lead to below `dir`, for `project`.
  // A directory that cannot be listed may hold skills of any kind: what
  // lookup reads for them from it up to `project` is read as for one found.
  void expand(const fs::path& dir, std::span<const std::string> names, const fs::path& project, bool up_to) {
    if (names.empty()) {
      if (holds_skill(dir)) skill(dir, project, nullptr, up_to);
      return;
    }
    if (names.front() != "*") {
      expand(dir / names.front(), names.subspan(1), project, up_to);
      return;
    }
    std::error_code error;
    const std::vector<std::string> entries = directory_names(dir, &error);
    if (error && error != std::errc::no_such_file_or_directory && error != std::errc::not_a_directory) {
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
  // `project`), and its fixtures. `named_by`: the definition that names it
  // by its path, for one that is not found in a place; `own`: the run's
  // own, whose loaders read it even where it is missing.
  void skill(const fs::path& spelled, const fs::path& project, const fs::path* named_by, bool up_to,
             bool own = false) {
    const DefinitionRead at{Naming::kLookedFor, Trust::kPlace, "definition"};
    auto real = real_of(spelled, at);
    if (!real && !own) return;
    for (std::string_view name : parser::kSkillFileNames) (void)base::stat_definition(spelled / name, kSkillDefinition);
    if (!real) return;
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
      for (const auto& [name, runner] : manifest->runners) follow(runner.source, real, project, profile, nullptr);
      return;
    }
    // One that cannot be read or parsed is kept as a file and leads nowhere.
    if (base::stat_definition(profile, kLookedAt)) return;
    const fs::path document = spelled / "SKILL.md";
    auto source = check_exported_skill_shim(spelled.string());
    if (source && *source != spelled.string()) {
      skill(*source, project, &document, false);
      return;
    }
    if (auto package = read_skill_package_dir(spelled)) follow(package->source, real, project, document, nullptr);
  }

  // What a source in `dir`, declared in `definition`, leads to: an external
  // adapter's manifest, and a graph's skills by path, nested ones too. With
  // the run's `env`, its catalog and tool steps are looked up as the run
  // looks them up (a root the user configured included); every other
  // tool a step may name lies in the places read for its skill.
  void follow(const parser::SkillSource& source, const fs::path& dir, const fs::path& project,
              const fs::path& definition, const RunEnvironment* env) {
    if (depth_ >= kMaxReferenceDepth) return;
    ++depth_;
    if (source.type == parser::SourceKind::kExternalAdapter) {
      (void)adapters::load_external_adapter_manifest(source.raw, dir);
    }
    if (source.type == parser::SourceKind::kCatalog && source.catalog_ref && env != nullptr) {
      (void)tools::find_tool_manifest(*source.catalog_ref, *env, dir);
    }
    if (source.type == parser::SourceKind::kGraph && source.graph) {
      for (const parser::GraphStep& step : source.graph->steps) {
        if (step.tool && env != nullptr) (void)tools::find_tool_manifest(*step.tool, *env, dir);
        auto kind = step_kind(step);
        if (!kind || *kind != "subskill" || !step.skill || is_registry_skill_reference(*step.skill)) continue;
        skill(local_nested_skill_dir(dir, *step.skill), project, &definition, false);
      }
    }
    --depth_;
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
    follow(source, dir, project, file, nullptr);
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

  // A fixture place `zelk dev` reads whole, and each fixture in it, read
  // once wherever it lies however many spellings lead there.
  void fixture_place(const fs::path& dir, const fs::path& project) {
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
      if (found && *found) skill(**found, project, &file, false);
    } else if (kind->as_string() == "graph") {
      auto found = parser::dev_graph_target(project, text);
      if (found && *found) graph_file(**found, project);
    } else if (kind->as_string() == "tool") {
      if (auto manifest = parser::dev_tool_manifest_path(project, text)) {
        (void)base::stat_definition(*manifest, kToolManifest);
      }
    }
  }

  // The export shims `zelk skill` follows in the project, and the packages
  // they name.
  void shims(const fs::path& project) {
    const fs::path place = project / parser::kExportedSkillPlace;
    for (const std::string& name : directory_names(place)) {
      const fs::path dir = place / name;
      const fs::path document = dir / "SKILL.md";
      auto text = base::read_definition(document, kMaxShimBytes, kLookedAt);
      if (!text || !read_export_marker(*text)) continue;
      auto source = check_exported_skill_shim(dir.string());
      if (source && *source != dir.string()) skill(*source, project, &document, false);
    }
  }

  base::DefinitionRecord& record_;
  int depth_ = 0;
};

class RunGathering final : public process::DefinitionGathering {
 public:
  explicit RunGathering(GatheredRun run) : run_(std::move(run)) {}

  void gather(base::DefinitionRecord& record) const override {
    Gatherer gatherer(record);
    gatherer.project(run_.project);
    const fs::path project = gatherer.real_of(run_.project).value_or(run_.project);
    if (run_.graph_file) {
      gatherer.own_graph(*run_.graph_file, run_.source, project, run_.env);
    } else {
      gatherer.own_skill(run_.skill_dir, run_.source, project, run_.env);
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
