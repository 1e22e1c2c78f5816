// The inline harness cases of a skill package (the `harness.cases` of its
// X.yaml): each case runs as a full, sealed skill run through the run
// driver, its expected status is checked, and a summary comes back. Behind
// `zelk harness <skill-dir>` and the registry's publish gate.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/runner/effect_family.h"

namespace zelk::harness {

struct HarnessRunRequest {
  std::optional<base::Environment> env;  // none: the process environment
  std::string skill_path;
  std::optional<std::string> receipt_dir;
};

struct HarnessCaseSummary {
  std::vector<std::string> failures;  // in case order
  std::vector<std::string> case_names;
  std::vector<std::string> receipt_ids;
  std::string status;  // "passed", "failed" or "not_declared"
  uint64_t case_count = 0;
  uint64_t failure_count = 0;
  uint64_t graph_case_count = 0;
};

// Runs every declared case in order; a case's failure never stops the next.
// Fails only when the package cannot be prepared or the working directory
// cannot be read.
std::expected<HarnessCaseSummary, adapters::SkillRunError> run_harness_cases(
    const runner::EffectFamilyRegistry& effect_families, const HarnessRunRequest& request);

// The outcome a skill-run result document stands for: "needs_agent",
// "failure", "policy_denied" or "sealed".
std::string actual_run_status(const base::JsonValue& document);

// The summary document of inline mode: status, case_count,
// assertion_error_count, assertion_errors, case_names, receipt_ids,
// graph_case_count, in that order.
std::string inline_summary_json(const HarnessCaseSummary& summary);

}  // namespace zelk::harness
