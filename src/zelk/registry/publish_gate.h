// What the publish harness gate reports and how the `registry` command
// calls it. The gate runs the harness cases of the staged package, so it
// lives above the runner; the command takes it as a function.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zelk/registry/registry_command_error.h"

namespace zelk::registry {

struct HarnessRunSummary {
  std::string status;  // "passed", "failed" or "not_declared"
  uint64_t case_count = 0;
  uint64_t assertion_error_count = 0;
  std::vector<std::string> assertion_errors;
  std::vector<std::string> case_names;
  std::vector<std::string> receipt_ids;
  uint64_t graph_case_count = 0;
};

// The summary of a package that declares no harness cases.
inline HarnessRunSummary not_declared_harness_summary() { return HarnessRunSummary{"not_declared"}; }

// Runs the gate over a package's staged harness directory (none: a package
// without profile); the summary, or the failure that stops the publish.
using PublishHarnessGate =
    std::function<std::expected<HarnessRunSummary, RegistryCommandError>(const std::optional<std::filesystem::path>&)>;

}  // namespace zelk::registry
