// The publish harness gate: a package is published only after the harness
// cases its profile declares have passed in the staged copy of what is
// published. Their receipts go to a private temporary directory removed
// afterwards, signed by the configured signer or, without one, by a key made
// of fresh random bytes for this run alone.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>

#include "zelk/base/environment.h"
#include "zelk/registry/publish_gate.h"

namespace zelk::harness {

// The gate over a package's staged harness directory (none: a package
// without profile, "not_declared"). Fails (exit 1) with "inline harness
// failed for {dir}: {run error}" when the cases cannot run and "Harness failed
// for {dir}: {assertion errors joined by "; "}" when one failed.
// When none of the three signing variables has a non-blank value, sets them
// to the gate's own signer: key id "zelk-publish-harness-local", issuer type
// "ci" and a seed of 32 fresh random bytes, which is returned (for wiping);
// otherwise leaves `env` alone and returns the empty text.
std::string add_publish_harness_signer(base::Environment& env);

std::expected<registry::HarnessRunSummary, registry::RegistryCommandError> run_publish_harness(
    const std::optional<std::filesystem::path>& harness_dir);

}  // namespace zelk::harness
