#include "zelk/harness/publish_gate.h"

#include <fmt/format.h>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/unicode.h"
#include "zelk/runner/run_driver.h"

namespace zelk::harness {

std::expected<registry::HarnessRunSummary, registry::RegistryCommandError> run_publish_harness(
    const std::optional<std::filesystem::path>& harness_dir) {
  if (!harness_dir) return registry::not_declared_harness_summary();
  auto manifest = runner::load_skill_run_profile(*harness_dir);
  if (!manifest)
    return std::unexpected(registry::RegistryCommandError::failure(fmt::format(
        "inline harness failed for {}: {}", base::utf8_lossy(harness_dir->native()),
        adapters::format_run_error(manifest.error()))));
  if (!manifest->harness_cases || manifest->harness_cases->empty()) return registry::not_declared_harness_summary();
  return std::unexpected(registry::RegistryCommandError::failure(
      "running a package's harness cases before publishing is not available in this build"));
}

}  // namespace zelk::harness
