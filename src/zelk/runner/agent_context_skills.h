// Context skills of agent acts: the skills a step names in `context_skills`,
// read (a skill directory below the running skill, or a skill of the local
// registry), checked for their catalog role and handed to the act as
// untrusted context entries. All or nothing: the first refusal ends the step.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/agent_context.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

inline constexpr size_t kMaxContextSkills = 12;
inline constexpr size_t kMaxContextSkillBytes = 65'536;
inline constexpr size_t kMaxContextSkillsTotalBytes = 262'144;

// Resolves the step's list in declaration order into context entries. Refuses
// more than 12 entries before any file is touched, a repeated entry, a
// document over 65,536 bytes (judged before it is read), a total over 262,144
// bytes, paths that are absolute, climb out ("..", or a link leading outside
// the skill directory) or name a "graph" component, and skills whose catalog
// role is not eligible. SKILL.md is read only as a regular file (a FIFO is an
// `Io` error and never waited on). `started_at` is every entry's created_at.
std::expected<std::vector<adapters::ContextEntry>, adapters::RuntimeError> check_context_skill_limits(
    const std::string& step_id, const std::vector<std::string>& context_skills,
    const std::filesystem::path& skill_dir, const RunEnvironment& env, const std::string& started_at);

// The role rule over a skill's catalog block: context is eligible, canonical
// and branded only when public; the other roles never.
std::expected<void, adapters::RuntimeError> check_context_skill_catalog_role(
    const std::string& step_id, const std::string& entry, const std::optional<parser::RunnerCatalog>& catalog);

}  // namespace zelk::runner
