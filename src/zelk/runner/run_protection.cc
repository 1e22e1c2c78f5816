#include "zelk/runner/run_protection.h"

#include <algorithm>

#include "zelk/effects/effect_state_store.h"
#include "zelk/home/zelk_home.h"
#include "zelk/runner/definition_gathering.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/payment_finality_supervisor.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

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
  // What the run's readers read, and a later run's, gathered when a grant
  // is to be kept clear of it.
  GatheredRun gathered{run.store.cwd, run.skill_dir, run.source, std::nullopt, run.env};
  if (run.graph_file != nullptr) gathered.graph_file = *run.graph_file;
  found.gatherings.push_back(gather_run_definitions(std::move(gathered)));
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
