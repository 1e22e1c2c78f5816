#include "zelk/runner/nested_skill.h"

#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/parser/skill_document.h"
#include "zelk/registry/refs.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;

// SKILL.md files are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxSkillMarkdownBytes = 16u << 20;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  return fs::exists(path, ec);
}

}  // namespace

bool is_registry_skill_reference(std::string_view skill) {
  return registry::has_registry_ref_prefix(skill);
}

std::expected<parser::SkillProfile, RuntimeError> read_skill_package_dir(const fs::path& dir) {
  const fs::path markdown = dir / "SKILL.md";
  std::error_code ec;
  if (auto kind = fs::status(markdown, ec); ec || kind.type() == fs::file_type::not_found) return std::unexpected(RuntimeError::skill_file_missing(markdown.string()));
  auto text = base::read_regular_file(markdown, kMaxSkillMarkdownBytes);
  if (!text) return std::unexpected(RuntimeError::io("reading skill markdown", base::os_error_text(text.error())));
  auto document = parser::parse_skill_markdown(*text);
  if (!document) return std::unexpected(RuntimeError::parse_graph(document.error().message()));
  auto profile = parser::validate_skill_profile(*document, parser::SkillValidationMode::kStrict);
  if (!profile) return std::unexpected(RuntimeError::validate_graph(profile.error().message()));
  return std::move(*profile);
}

std::expected<ResolvedNestedSkill, RuntimeError> resolve_nested_registry_skill(const fs::path& skill_dir,
                                                                               const parser::GraphStep& step,
                                                                               const RunEnvironment& env) {
  if (!step.skill) return std::unexpected(RuntimeError::step_missing_skill(step.id));
  const std::string& skill = *step.skill;
  if (is_registry_skill_reference(skill)) {
    if (!env.contains("ZELK_REGISTRY_DIR")) {
      return std::unexpected(RuntimeError::invalid_run_step(
          step.id, fmt::format("nested skill '{}' is a registry ref, but ZELK_REGISTRY_DIR is not configured", skill)));
    }
    return std::unexpected(unavailable_in_this_build(step.id, fmt::format("nested registry skill '{}'", skill)));
  }

  const fs::path dir = skill_dir / skill;
  if (!path_exists(dir / "X.yaml")) {
    if (step.runner) return std::unexpected(RuntimeError::unsupported_runner_selection(*step.runner));
    auto package = read_skill_package_dir(dir);
    if (!package) return std::unexpected(package.error());
    return ResolvedNestedSkill{std::move(package->source), std::move(package->name), dir};
  }
  auto manifest = load_skill_run_profile(dir);
  if (!manifest) return std::unexpected(manifest.error());
  // The named runner, else the one default, else the only runner; every
  // other case names the runner asked for, or "default" when none was.
  auto selected = select_profile_runner(*manifest, step.runner);
  if (!selected) return std::unexpected(RuntimeError::unsupported_runner_selection(step.runner.value_or("default")));
  return ResolvedNestedSkill{selected->second->source, selected->first, dir};
}

}  // namespace zelk::runner
