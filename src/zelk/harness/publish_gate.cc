/*
 * Runs a staged package's harness cases before publishing and turns the outcome into a summary or
 * a registry failure. All settings go into one snapshot of the environment: the signer is added
 * first, then the workspace directory, and only then are the effect families built and the cases
 * run from it. Receipts go to a temporary directory that is removed before the outcome is
 * examined.
 */
#include "zelk/harness/publish_gate.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "zelk/base/base64.h"
#include "zelk/base/environment.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/harness/case_runner.h"
#include "zelk/receipt/signing.h"
#include "zelk/registry/publish_package.h"
#include "zelk/receipt/signing_keys.h"
#include "zelk/runner/effect_family.h"

namespace zelk::harness {
namespace {

// A value made only of Unicode white space counts as unset, just like a missing one.
bool has_setting(const base::Environment& env, std::string_view name) {
  auto value = env.get(name);
  return value && !base::trim_unicode(*value).empty();
}

// Overwrites the generated seed wherever the gate kept it.
void wipe_default_seed(base::Environment& env, std::string& seed) {
  auto it = env.vars().find(receipt::kSignSeedVar);
  if (it != env.vars().end()) {
    std::string held = it->second;
    receipt::wipe_secret(held);
    env.set(std::string(receipt::kSignSeedVar), std::string(held.size(), '\0'));
  }
  receipt::wipe_secret(seed);
}

}  // namespace

std::string add_publish_harness_signer(base::Environment& env) {
  // One non-blank variable is enough to leave all three alone, so a partial configuration is never
  // mixed with generated values.
  if (has_setting(env, receipt::kSignKidVar) || has_setting(env, receipt::kSignSeedVar) ||
      has_setting(env, receipt::kSignIssuerTypeVar)) {
    return {};
  }
  // 32 bytes become 44 base64 characters, padding included.
  std::string bytes = base::random_bytes(32);
  std::string seed = base::base64_encode(bytes);
  receipt::wipe_secret(bytes);
  env.set(std::string(receipt::kSignKidVar), "zelk-publish-harness-local");
  env.set(std::string(receipt::kSignSeedVar), seed);
  env.set(std::string(receipt::kSignIssuerTypeVar), "ci");
  return seed;
}

std::expected<registry::HarnessRunSummary, registry::RegistryCommandError> run_publish_harness(
    const std::optional<std::filesystem::path>& harness_dir) {
  if (!harness_dir) return registry::not_declared_harness_summary();
  // Only for messages: bytes that are not UTF-8 are replaced here, while ZELK_CWD below gets the
  // native path.
  const std::string shown_dir = base::utf8_lossy(harness_dir->native());
  base::Environment env = base::Environment::snapshot();
  auto receipt_dir = registry::create_publish_temp_dir(registry::kPublishHarnessPrefix, env);
  if (!receipt_dir) return std::unexpected(registry::RegistryCommandError::failure(receipt_dir.error()));

  std::string seed = add_publish_harness_signer(env);
  // The cases run in the staged copy as `zelk harness` runs them in the
  // skill: that copy is their workspace, where their grants lie.
  env.set("ZELK_CWD", harness_dir->native());

  // Has to follow the changes to `env`, since the families are built from it.
  const runner::EffectFamilyRegistry families = runner::build_effect_families(env);
  auto summary = run_harness_cases(families, HarnessRunRequest{env, harness_dir->string(), receipt_dir->path.string()});
  // Both cleanups come before the summary is tested, so the failure returns below pass through
  // them too.
  wipe_default_seed(env, seed);
  (void)base::remove_held_temp_dir(*receipt_dir);

  if (!summary) {
    return std::unexpected(registry::RegistryCommandError::failure(
        fmt::format("inline harness failed for {}: {}", shown_dir, adapters::format_run_error(summary.error()))));
  }
  if (summary->status == "failed") {
    return std::unexpected(registry::RegistryCommandError::failure(
        fmt::format("Harness failed for {}: {}", shown_dir, fmt::join(summary->failures, "; "))));
  }
  // Values are given by position and must follow the member order of registry::HarnessRunSummary.
  return registry::HarnessRunSummary{summary->status,     summary->case_count,  summary->failure_count,
                                     summary->failures,   summary->case_names,  summary->receipt_ids,
                                     summary->graph_case_count};
}

}  // namespace zelk::harness
