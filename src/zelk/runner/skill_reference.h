// How `zelk skill` turns the reference it was given into the skill package to
// run: an existing path (following an exported shim back to its source), a
// skill in a project `skills` folder, a built-in official skill, or a registry
// reference, which is installed from its registry first.
#pragma once

#include <expected>
#include <filesystem>
#include <initializer_list>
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
// from: only a document whose last line is the generated marker with an
// absolute source redirects; any other path comes back unchanged. The error
// is "failed to read {}: {}" or the "points at missing or invalid source" text.
std::expected<std::string, std::string> check_exported_skill_shim(const std::string& path);

// The skill a dev fixture's `target: {kind: skill, ref: <ref>}` names in
// the project `ws` (not a registry reference): `<ws>/skills/<ref>`, else
// `<ws>/<ref>` (a ref starting "./" names only the path), a directory
// holding SKILL.md, named where it really lies. Nothing when none is found;
// the refusal when two answer the one ref, as one planted in the place
// tried first could otherwise shadow the one meant.
std::expected<std::optional<std::filesystem::path>, std::string> find_fixture_skill_target(
    const std::filesystem::path& ws, const std::string& ref);

// How a text that names a skill is taken, judged alike on every road that
// takes one (`zelk skill`, `mcp serve`, the harness, `dev`, graph steps and
// context skills). kRegistry: it carries a registry prefix, and only the
// registry answers it, never a path. kLocal: the road looks it up by its own
// rules. A text of exactly the registry's form (has_registry_version_form:
// its form alone decides) that also names an existing entry at one of
// `places` (the paths the road would take it for) is refused naming both
// and how to say either: a path any command can make must not decide which
// signed version runs. Any other text is a path as its road takes it.
enum class SkillText { kRegistry, kLocal };
std::expected<SkillText, std::string> judge_skill_text(std::string_view text,
                                                       std::initializer_list<std::filesystem::path> places);

// True when `skill_id` is exactly "<owner>/<name>" with two path-safe segments.
bool is_registry_skill_id(std::string_view skill_id);

// True when `text` has exactly the form a registry version takes:
// "<owner>/<name>@<version>" whose id passes is_registry_skill_id and whose
// version is one segment the store accepts (not empty, "." or "..", and no
// "/" or "\"). "skills/report@2/SKILL.md", "team/alice@example.com/rep"
// and "./x@1" are not.
bool has_registry_version_form(std::string_view text);

}  // namespace zelk::runner
