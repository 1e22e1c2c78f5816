#include "zelk/runner/run_protection.h"

#include <algorithm>
#include <set>

#include "zelk/adapters/external_adapter_manifest.h"
#include "zelk/base/file_io.h"
#include "zelk/effects/effect_state_store.h"
#include "zelk/home/zelk_home.h"
#include "zelk/parser/tool_places.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/payment_finality_supervisor.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/step_handlers.h"
#include "zelk/tools/tool_run.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

// How deep nested graphs are followed for their definitions.
constexpr int kMaxGraphNesting = 32;

// Gathers the definitions a source in `dir` reads when it runs, and for a
// graph those of the steps it runs later.
class DefinitionGatherer {
 public:
  DefinitionGatherer(const RunEnvironment& env, process::ProtectedPaths& into) : env_(env), into_(into) {}

  // The directory of the run's own definition, which nested steps may name again.
  void add_run_dir(const fs::path& dir) { seen_.insert(canonical_key(dir)); }

  void add_source(const parser::SkillSource& source, const fs::path& dir, int depth) {
    if (source.type == parser::SourceKind::kExternalAdapter) {
      if (auto file = adapters::external_adapter_manifest_file(source.raw, dir)) add_file(std::move(*file));
    }
    if (source.type == parser::SourceKind::kCatalog && source.catalog_ref) add_tool(*source.catalog_ref, dir);
    if (source.type != parser::SourceKind::kGraph || !source.graph || depth >= kMaxGraphNesting) return;
    for (const parser::GraphStep& step : source.graph->steps) {
      if (step.tool) add_tool(*step.tool, dir);
      auto kind = step_kind(step);
      if (!kind || *kind != "subskill" || !step.skill || is_registry_skill_reference(*step.skill)) continue;
      add_skill(dir, step, depth + 1);
    }
  }

 private:
  // The skill a step of the graph in `graph_dir` names by path, read the way
  // the step will run it.
  void add_skill(const fs::path& graph_dir, const parser::GraphStep& step, int depth) {
    const fs::path dir = graph_dir / *step.skill;
    into_.skill_dirs.push_back(dir);
    if (!seen_.insert(canonical_key(dir)).second) return;
    if (auto nested = resolve_nested_registry_skill(graph_dir, step, env_)) add_source(nested->source, nested->dir, depth);
  }

  void add_tool(const std::string& reference, const fs::path& dir) {
    if (auto manifest = tools::find_tool_manifest(reference, env_, dir)) add_file(std::move(*manifest));
  }

  void add_file(fs::path file) { into_.definition_files.push_back(std::move(file)); }

  static fs::path canonical_key(const fs::path& dir) {
    std::error_code ec;
    fs::path key = fs::weakly_canonical(dir, ec);  // path access: key of a nested skill's directory, so that each is walked once
    return ec ? dir : key;
  }

  const RunEnvironment& env_;
  process::ProtectedPaths& into_;
  std::set<fs::path> seen_;
};

// Whether a graph has steps that run a registry skill, which the run
// installs into its registry step directory: a graph without any never
// reads or writes it.
bool installs_registry_steps(const parser::SkillSource& source) {
  if (source.type != parser::SourceKind::kGraph || !source.graph) return false;
  return std::any_of(source.graph->steps.begin(), source.graph->steps.end(), [](const parser::GraphStep& step) {
    return step.skill && is_registry_skill_reference(*step.skill);
  });
}

}  // namespace

process::ProtectedPaths protect_run(const ProtectedRun& run) {
  process::ProtectedPaths found;
  const fs::path effect_state =
      effects::payment_effect_state_path(run.env, run.skill_dir, run.command_env, run.receipt_dir);
  found.state_dirs = {run.store.project_dir, run.store.receipt_dir, effect_state.parent_path(),
                      home::resolve_zelk_home(run.env, run.skill_dir),
                      home::resolve_zelk_home(run.command_env, run.store.cwd)};
  if (installs_registry_steps(run.source)) found.state_dirs.push_back(registry_step_skills_dir(run.skill_dir, run.env));
  // The payment supervisor the command reads vouches for every spend.
  if (auto supervisor = payment_finality_supervisor_manifest(run.command_env)) {
    found.definition_files.push_back(std::move(*supervisor));
  }
  if (run.graph_file != nullptr) {
    found.definition_files.push_back(*run.graph_file);
  } else {
    found.skill_dirs.push_back(run.skill_dir);
  }
  DefinitionGatherer gatherer(run.env, found);
  gatherer.add_run_dir(run.skill_dir);
  gatherer.add_source(run.source, run.skill_dir, 0);
  // The places the project and the run's skills are read from, spelled as
  // lookup, `zelk dev` and the harness spell them: a bind that holds where
  // a link leads one keeps it there.
  const fs::path& project = run.store.cwd;
  found.projects.push_back(project);
  std::vector<fs::path> from{project, run.skill_dir};
  from.insert(from.end(), found.skill_dirs.begin(), found.skill_dirs.end());
  for (const fs::path& dir : from) {
    found.places.push_back(dir / parser::kFixturePlaceName);
    for (fs::path& place : parser::tool_places(dir, project)) found.places.push_back(std::move(place));
  }
  process::ProtectedPaths unique;
  process::merge_protected_paths(unique, found);
  return unique;
}

process::ProtectedPaths protect_graph_run(const GraphRunContext& context, const fs::path& skill_dir,
                                          const parser::SkillSource& source, const fs::path* graph_file) {
  return protect_run(
      ProtectedRun{context.store, context.env, context.command_env, context.receipt_dir, skill_dir, source, graph_file});
}

process::ProtectedPaths protect_step_run(const adapters::AdapterRequest& request, const receipt::ReceiptPaths& store,
                                         const std::optional<std::string>& receipt_dir) {
  return protect_run(
      ProtectedRun{store, request.env, request.command_env, receipt_dir, request.skill_dir, request.source});
}

}  // namespace zelk::runner
