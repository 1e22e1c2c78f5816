// The publish harness gate: a package is published only after the harness
// cases its profile declares have passed in the staged copy of what is
// published. Their receipts go to a private temporary directory removed
// afterwards, signed by the configured signer or, without one, by a key made
// of fresh random bytes for this run alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "zelk/registry/publish_gate.h"

namespace zelk::harness {

// The gate over a package's staged harness directory (none: a package
// without profile, "not_declared"). Fails (exit 1) with "inline harness
// failed for {dir}: {run error}" when the cases cannot run and "Harness failed
// for {dir}: {assertion errors joined by "; "}" when one failed.
std::expected<registry::HarnessRunSummary, registry::RegistryCommandError> run_publish_harness(
    const std::optional<std::filesystem::path>& harness_dir);

}  // namespace zelk::harness
