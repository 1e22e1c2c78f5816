// The publish harness gate: a package is published only after the harness
// cases its profile declares have passed in the staged copy of what is
// published. This build has no harness case runner, so a package whose
// profile declares cases is refused; packages without profile or without
// cases pass as "not_declared", as the runner would report them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "zelk/registry/publish_gate.h"

namespace zelk::harness {

// The gate over a package's staged harness directory. Fails (exit 1) with
// "inline harness failed for {dir}: {run error}" when the staged profile
// cannot be loaded, and with the not-available text when it declares cases.
std::expected<registry::HarnessRunSummary, registry::RegistryCommandError> run_publish_harness(
    const std::optional<std::filesystem::path>& harness_dir);

}  // namespace zelk::harness
