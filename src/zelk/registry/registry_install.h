// `zelk skill <owner>/<name>[@<version>]` runs a skill that is not on disk:
// the version is acquired from the selected registry, its signed manifest
// verified against the trusted keys and the package installed into a cache
// directory named after the registry and the content's digests. Official
// catalogue skills go to their own cache and get their packaged files laid
// over them. Also the texts and keys the `registry` command shares.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/registry_command_error.h"
#include "zelk/registry/trust_keys.h"
#include "zelk/registry/verified_copy.h"

namespace zelk::registry {

struct RegistryInstallRequest {
  std::string skill_id;                // "<owner>/<name>", or the catalogue's id
  std::optional<std::string> version;  // the reference's, or the catalogue's tag
  std::optional<std::string> registry;  // taken as the --registry value
  std::optional<std::string> digest;    // the expected digest
  std::filesystem::path workspace;      // the working directory
  bool official = false;                // a bare catalogue name
  // Official installs: the packaged copies laid over the installed skill.
  std::optional<std::filesystem::path> packaged_official_skills;
};

struct InstalledRegistrySkill {
  // Where the version runs: the install, or a private copy of it where
  // another user can change the install (see verified_copy.h).
  std::filesystem::path skill_dir;
  // The install's real path, wherever it runs from: what names the version
  // in a checkpoint and in what a run says (RunnablePackage::verified_dir).
  std::filesystem::path verified_dir;
  std::string markdown;                        // SKILL.md, as checked
  std::optional<std::string> runner_manifest;  // X.yaml, as checked: a run reads it from here
  std::shared_ptr<const PrivatePackageCopy> copy;  // the private copy, held while this lives
  std::string skill_id;
  std::string version;
  std::optional<std::string> digest;
  std::optional<std::string> profile_digest;
  std::string registry_source;              // "remote {}", "local {}" or "file {}"
  std::string registry_source_fingerprint;  // 16 hex digits of the source label's digest
  std::optional<std::string> trust_tier;
  std::string registry_key_id;
  bool trusted = true;
};

// Acquires, verifies and installs; the failure is the message the skill
// command reports. Steps already done stay done.
std::expected<InstalledRegistrySkill, std::string> install_registry_skill(const RegistryInstallRequest& request,
                                                                          const base::Environment& env);

// The install error's text; a digest mismatch, missing signed manifest,
// unknown key or bad signature first names its code word:
// "registry install {code}: {message}".
std::string registry_install_failure_message(const RegistryInstallError& error);

// The manifest trust keys for `authority`; a configuration error keeps its
// text, exit status 1 for an unusable key and 64 for a missing setting.
std::expected<std::vector<ManifestTrustKey>, RegistryCommandError> load_install_trust_keys(
    const base::Environment& env, const std::optional<RegistrySourceAuthority>& authority);

// The provenance object: skill_id, each known text, trust_state "trusted".
base::JsonValue installed_skill_to_json(const InstalledRegistrySkill& installed);

}  // namespace zelk::registry
