// Nested skills of graph steps: a step's `skill` member resolved into the
// source declaration that runs it, a name and the directory it runs in.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "zelk/adapters/runtime_error.h"
#include "zelk/parser/graph.h"
#include "zelk/parser/skill_document.h"
#include "zelk/parser/skill_source.h"
#include "zelk/registry/verified_copy.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

struct ResolvedNestedSkill {
  parser::SkillSource source;
  std::string name;           // the selected runner's name, or the skill's own name without X.yaml
  std::filesystem::path dir;  // the nested skill's directory as resolved (links are not resolved)
  // A registry version's private copy (see registry/verified_copy.h), held
  // while the step may run from `dir`.
  std::shared_ptr<const registry::PrivatePackageCopy> copy;
};

// Whether a step's `skill` text is a registry reference ("registry:",
// "zelk-registry:" or "zelk://skill/", case-sensitive) rather than a path.
bool is_registry_skill_reference(std::string_view skill);

// Reads the skill package in `dir`: its SKILL.md, split and validated.
// SkillFileMissing when SKILL.md cannot be examined, Io "reading skill
// markdown" when it cannot be read, ParseGraph and ValidateGraph for refusals.
std::expected<parser::SkillProfile, adapters::RuntimeError> read_skill_package_dir(const std::filesystem::path& dir);
// The same for SKILL.md's bytes already read: ParseGraph or ValidateGraph.
std::expected<parser::SkillProfile, adapters::RuntimeError> parse_skill_package(std::string_view text);

// A graph file run on its own (a dev fixture's graph target, a harness
// case's): read, parsed and validated. Io "reading graph file", ParseGraph
// or ValidateGraph.
std::expected<parser::GraphDefinition, adapters::RuntimeError> read_graph_file(const std::filesystem::path& path);

// The directory a step's `skill` text (a path, not a registry reference)
// names for the graph in `skill_dir`: joined onto it (an absolute path
// replaces it). Path arithmetic only.
std::filesystem::path local_nested_skill_dir(const std::filesystem::path& skill_dir, const std::string& skill);

// The directory a graph's registry steps install into and later runs take
// installed copies from: ".zelk/registry-step-skills" of the project chosen
// from the graph's `skill_dir` and the run's ZELK_CWD. Never fails.
std::filesystem::path registry_step_skills_dir(const std::filesystem::path& skill_dir, const RunEnvironment& env);

// Resolves the step's `skill` against `skill_dir` (an absolute path replaces
// it). The nested directory's X.yaml selects the runner (the step's `runner`,
// else the one default, else the only runner); without X.yaml its SKILL.md
// declares the source, and a step naming a runner is refused. A registry
// reference is resolved in the ZELK_REGISTRY_DIR store, its signed manifest
// verified and the version installed once per content into the project's
// ".zelk/registry-step-skills"; the nested directory is the installed copy.
// Each refusal is an InvalidRunStep naming the reference.
std::expected<ResolvedNestedSkill, adapters::RuntimeError> resolve_nested_registry_skill(
    const std::filesystem::path& skill_dir, const parser::GraphStep& step, const RunEnvironment& env);

}  // namespace zelk::runner
