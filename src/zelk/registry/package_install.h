// A verified registry version becomes a skill directory: SKILL.md, X.yaml,
// the profile state ".zelk/profile.json" and the package files. Installing
// is idempotent and never overwrites: every file is created through a
// temporary sibling and a rename that refuses an existing name, identical
// content already there counts as installed, and no link below the
// destination is followed. Also the services the runner uses on installed
// skills and the messages of its nested registry steps.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/skill_document.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/verified_copy.h"

namespace zelk::registry {

// The limits of a package: as many files, as large, as publishing accepts.
inline constexpr size_t kMaxPackageFiles = 128;
inline constexpr size_t kMaxPackageFileBytes = 524'288;
inline constexpr size_t kMaxPackageBytes = 2'097'152;

struct RegistryInstallResult {
  std::filesystem::path skill_path;  // the installed SKILL.md; its parent is the skill directory
  std::string skill_name;
  std::string source;
  std::string source_label;
  std::string digest;  // "sha256:<hex>" of the markdown
  std::vector<std::string> runner_names;
  std::optional<std::string> skill_id;
  std::optional<std::string> version;
  std::optional<std::string> profile_digest;
  std::optional<std::filesystem::path> profile_state_path;
  bool unchanged = false;  // nothing had to be written
  std::optional<TrustTier> trust_tier;
  // The verified package, relative to the skill directory: what a run of
  // this version may find there, and all it may run.
  std::vector<VerifiedPackageFile> files;
};

// Verifies the candidate, checks every file against what is on disk, then
// writes what is missing below `options.destination` /
// slug(owner)/slug(name)/slug(version) (or slug(skill name) for a reference
// without owner). A refused version leaves the disk as it was. Everything is
// read and written below the opened root one name at a time following no
// link (a link between the root and the destination is refused naming it),
// and what is made there is the root's owner's, missing directories above
// the root the nearest existing one's.
std::expected<RegistryInstallResult, RegistryInstallError> install_registry_package(
    const RegistryInstallCandidate& candidate, const RegistryInstallOptions& options);

// A package file path: not empty, "/" separators, relative, no empty or
// hidden piece ("." and ".." included), not the top-level "X.yaml" or
// "SKILL.md". The message names the rule broken.
std::expected<void, std::string> validate_package_file_path(std::string_view path);

// Every path by validate_package_file_path, in list order, and no path
// twice ("duplicate package file '{}'").
std::expected<void, std::string> check_package_file_paths(const std::vector<RegistryPackageFile>& files);

// The package limits: at most kMaxPackageFiles files, each at most
// kMaxPackageFileBytes, kMaxPackageBytes in all. The message names the limit.
std::expected<void, std::string> check_package_limits(const std::vector<RegistryPackageFile>& files);

// The validated SKILL.md of a skill directory: "skill file is missing at {}",
// the read failure, or the parser's own text.
std::expected<parser::SkillProfile, adapters::RuntimeError> load_skill_package(const std::filesystem::path& skill_dir);

// The names of the runners marked `default`, in name order.
std::vector<std::string> select_default_runners(const std::map<std::string, parser::RunnerDefinition>& runners);

// A nested registry step's install failure: "nested skill registry ref '{}'
// failed admission: {}".
std::string nested_registry_admission_failure(std::string_view ref, const RegistryInstallError& error);
// The same for the failure's text.
std::string nested_registry_admission_failure(std::string_view ref, std::string_view failure);

// The directory a nested registry step runs: the parent of the installed
// SKILL.md, or "nested skill registry ref '{}' installed to invalid path {}".
std::expected<std::filesystem::path, std::string> nested_registry_skill_dir(std::string_view ref,
                                                                            const RegistryInstallResult& result);

}  // namespace zelk::registry
