// What a successful `registry` subcommand produced, and its --json document:
// {"status": "success", "registry": {"action": …}} with every member in its
// fixed order and its own rule for absent values.
#pragma once

#include <expected>
#include <string>
#include <variant>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/registry/hosted_answers.h"
#include "zelk/registry/hosted_publish.h"
#include "zelk/registry/local_publish.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/package_install.h"
#include "zelk/registry/publish_gate.h"

namespace zelk::registry {

struct RegistrySearchResult {
  std::string source;  // "remote", "file" or "local"
  std::string query;   // as the user gave it
  std::vector<RegistrySkillSummary> results;
};

struct RegistryReadResult {
  std::string source;
  std::string ref;
  RegistrySkillDetail skill;
};

struct RegistryResolveResult {
  std::string source;
  std::string ref;
  std::variant<RegistrySkillDetail, RegistryResolution> resolution;  // hosted or local
};

struct RegistryInstallCommandResult {
  std::string source;
  std::string ref;
  RegistryInstallResult install;
  base::JsonValue receipt_metadata;  // the install summary
  std::optional<RegistrySignedManifest> signed_manifest;  // of the installed version; text output only
};

struct LocalPublishPayload {
  LocalPublishResult result;
  HarnessRunSummary harness;
};

struct RegistryPublishResult {
  std::variant<LocalPublishPayload, HostedSkillPublishResult> publish;
};

using RegistryCommandResult = std::variant<RegistrySearchResult, RegistryReadResult, RegistryResolveResult,
                                           RegistryInstallCommandResult, RegistryPublishResult>;

// The document, pretty with one trailing line feed; fails with "path
// contains invalid UTF-8 characters" for an installed path that is not
// UTF-8, or with the JSON writer's message.
std::expected<std::string, std::string> write_registry_command_json(const RegistryCommandResult& result);

}  // namespace zelk::registry
