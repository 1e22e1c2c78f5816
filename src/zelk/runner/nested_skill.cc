#include "zelk/runner/nested_skill.h"

#include "zelk/runner/run_driver.h"

namespace zelk::runner {

std::expected<ResolvedNestedSkill, adapters::RuntimeError> resolve_nested_registry_skill(
    const std::filesystem::path& skill_dir, const parser::GraphStep& step, const RunEnvironment& env) {
  if (!step.skill) return std::unexpected(adapters::RuntimeError::step_missing_skill(step.id));
  const std::filesystem::path dir = skill_dir / *step.skill;
  auto manifest = load_skill_run_profile(dir);
  if (!manifest) {
    if (const auto* runtime = manifest.error().runtime()) return std::unexpected(*runtime);
    return std::unexpected(adapters::RuntimeError::skill_file_missing(dir.string()));
  }
  auto selected = select_profile_runner(*manifest, step.runner);
  if (!selected) return std::unexpected(adapters::RuntimeError::unsupported_runner_selection(step.runner.value_or("default")));
  return ResolvedNestedSkill{selected->second->source, selected->first, dir};
}

}  // namespace zelk::runner
