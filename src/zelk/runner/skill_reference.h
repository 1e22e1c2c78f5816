// How `zelk skill` turns the reference it was given into the skill package to
// run: an existing path (following an exported shim back to its source), a
// skill in a project `skills` folder, a built-in official skill, or a registry
// reference, which is installed from its registry first.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/registry/registry_install.h"

namespace zelk::runner {

// The outcome of reference resolution; `installed` only for a registry install.
struct ResolvedSkillRef {
  std::string path;
  std::optional<registry::InstalledRegistrySkill> installed;
};

struct SkillReferenceInput {
  std::string typed_reference;          // the reference, invalid UTF-8 replaced by U+FFFD
  std::filesystem::path cwd;            // the process's working directory
  std::filesystem::path project_dir;    // resolved from ZELK_CWD / pnpm-workspace.yaml / INIT_CWD
  const base::Environment* env = nullptr;
  std::optional<std::string> registry;  // --registry
  std::optional<std::string> digest;    // --digest
};

// The registry provenance of an installed skill; nothing for a local one.
std::optional<base::JsonValue> installed_skill_to_json(const ResolvedSkillRef& ref);

// Resolves the reference; the error is the message the command reports.
std::expected<ResolvedSkillRef, std::string> resolve_skill_reference(const SkillReferenceInput& input);

// Follows an exported skill document back to the package it was generated
// from; any path that is no exported document comes back unchanged. The error
// is "failed to read {}: {}" or the "points at missing or invalid source" text.
std::expected<std::string, std::string> check_exported_skill_shim(const std::string& path);

// True when `skill_id` is exactly "<owner>/<name>" with two path-safe segments.
bool is_registry_skill_id(std::string_view skill_id);

}  // namespace zelk::runner
