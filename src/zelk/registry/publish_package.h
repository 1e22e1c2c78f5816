// What `zelk registry publish <path>` sends or stores: the skill's markdown,
// its execution profile and the files admitted to travel with them, each
// checked against the package limits, plus a private staged copy in which
// the harness cases run before anything is published. Files travel only
// when an admission rule names them; build output, dependencies, editor and
// version-control files and local secrets stay behind without a message.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/temp_files.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

struct PublishPackage {
  std::string markdown;
  std::vector<RegistryPackageFile> package_files;  // by path; neither the markdown nor the profile read
  std::optional<std::string> profile_document;
  // The staged copy, present exactly with a profile; the caller removes it
  // with base::remove_held_temp_dir(harness_hold), beneath its descriptor.
  std::optional<std::filesystem::path> harness_dir;
  base::HeldTempDir harness_hold;
};

// Reads the package named by `path` (a directory holding SKILL.md, or the
// markdown file itself) and `profile` (else the markdown's sibling X.yaml),
// collects the admitted files and stages the harness directory. The first
// failure is the message; a failed preparation leaves no staged directory.
std::expected<PublishPackage, std::string> prepare_publish_package(std::string_view path,
                                                                   const std::optional<std::string>& profile,
                                                                   const base::Environment& env,
                                                                   const std::filesystem::path& cwd);

// The script file named by one profile text: trimmed, one leading "./"
// dropped, no "/" left, ending in ".js" or ".mjs"; else nothing.
std::optional<std::string> profile_script_name(std::string_view text);

// The script names a profile's runners use (command, args, and the command
// and args of inline graph run steps); none without a profile path.
std::expected<std::set<std::string>, std::string> select_profile_script_names(
    const std::optional<std::filesystem::path>& canonical_profile);

// Walks `root` and keeps the admitted files (sorted by path), checking each
// against the limits; the markdown and the profile themselves are passed over.
std::expected<std::vector<RegistryPackageFile>, std::string> collect_publish_package_files(
    const std::filesystem::path& root, const std::filesystem::path& canonical_markdown,
    const std::optional<std::filesystem::path>& canonical_profile, const std::set<std::string>& script_names);

// The prefixes of the directories a publish makes in the temporary
// directory: the gate's receipts, and the staged copy its cases run in.
inline constexpr std::string_view kPublishHarnessPrefix = "zelk-publish-harness";
inline constexpr std::string_view kPublishProfileHarnessPrefix = "zelk-publish-profile-harness-";

// A fresh private directory (mode 700, random name), held as
// base::make_own_temp_dir makes it, for a publish step, inside the
// temporary directory of `env` (or /tmp, as base::make_own_temp_dir says),
// once what killed publishes left there (either prefix above, their maker
// gone) is swept.
std::expected<base::HeldTempDir, std::string> create_publish_temp_dir(std::string_view prefix,
                                                                      const base::Environment& env);

// Stages SKILL.md, X.yaml and the package files (never over the first two)
// in a fresh private directory, every file created exclusively beneath its
// descriptor.
std::expected<base::HeldTempDir, std::string> stage_publish_harness(
    std::string_view markdown, std::string_view profile_document, const std::vector<RegistryPackageFile>& files,
    const base::Environment& env);

}  // namespace zelk::registry
