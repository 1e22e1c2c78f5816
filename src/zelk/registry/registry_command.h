// `zelk registry search|read|resolve|install|publish`: the registry target
// is chosen, the one subcommand runs against the local store or the hosted
// registry, and the whole output (text blocks or the --json document) is
// built before anything is printed.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zelk/base/environment.h"
#include "zelk/registry/publish_gate.h"
#include "zelk/registry/registry_command_error.h"
#include "zelk/registry/registry_results.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

enum class RegistrySubcommand { kSearch, kRead, kResolve, kInstall, kPublish };

struct RegistryCommandOptions {
  RegistrySubcommand subcommand = RegistrySubcommand::kSearch;
  // search: the query; read, resolve, install: the reference; publish: the
  // skill markdown path.
  std::string argument;
  std::optional<uint64_t> limit;
  std::optional<std::string> registry;
  std::optional<std::string> registry_dir;
  std::optional<std::string> version;
  std::optional<std::string> digest;
  std::optional<std::string> destination;
  std::optional<std::string> installation_id;
  std::optional<std::string> owner;
  std::optional<std::string> profile;
  bool upsert = false;
  bool json = false;
  std::optional<TrustTier> trust_tier;
};

// Runs the subcommand in `cwd` (the process's directory) with the command's
// environment snapshot; `gate` runs a publish's harness cases. The output
// text for exit status 0, or the failure with its status (1, or 64 for a
// usage error).
std::expected<std::string, RegistryCommandError> run_registry_command(const RegistryCommandOptions& options,
                                                                      const base::Environment& env,
                                                                      const std::filesystem::path& cwd,
                                                                      const PublishHarnessGate& gate);

// Runs the subcommand and gives its result, for the text and JSON renderers.
std::expected<RegistryCommandResult, RegistryCommandError> execute_registry_command(
    const RegistryCommandOptions& options, const base::Environment& env, const std::filesystem::path& cwd,
    const PublishHarnessGate& gate);

// A local hit as a search summary, with its eight trust signals: "verified"
// only for a digest or binding recomputed from the stored text and equal.
RegistrySkillSummary local_search_summary(const RegistrySkillVersion& version,
                                          const std::optional<std::string>& registry_url);

}  // namespace zelk::registry
