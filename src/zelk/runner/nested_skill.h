// Nested skills of graph steps: a step's `skill` member resolved into the
// source declaration that runs it and the directory it runs in.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zelk/adapters/runtime_error.h"
#include "zelk/parser/graph.h"
#include "zelk/parser/skill_source.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

struct ResolvedNestedSkill {
  parser::SkillSource source;
  std::string name;
  std::filesystem::path dir;
};

// Resolves the step's skill against `skill_dir`.
std::expected<ResolvedNestedSkill, adapters::RuntimeError> resolve_nested_registry_skill(
    const std::filesystem::path& skill_dir, const parser::GraphStep& step, const RunEnvironment& env);

}  // namespace zelk::runner
