// Test helper: step runs with a genuinely sealed (locally signed) receipt,
// for tests of what reads step runs.
#pragma once

#include <string>

#include "zelk/runner/step_handlers.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner::testing {

inline constexpr const char* kTestRunTimestamp = "2024-05-01T10:00:00.000Z";

// The step run of `step_id` (graph "g", attempt 1) with `outputs`, its output
// `output` sealed into its receipt.
inline StepRun sealed_step_run(const std::string& step_id, base::JsonObject outputs,
                               adapters::SkillOutput output = {}) {
  const StepMaterial material = extract_step_artifacts_and_signals(output);
  StepCompletion completion;
  completion.harness_name = "g";
  completion.step_id = step_id;
  completion.output = &output;
  completion.material = &material;
  completion.created_at = kTestRunTimestamp;
  auto receipt = record_step_completion(completion, receipt::ReceiptSigningContext{});
  parser::GraphStep step;
  step.id = step_id;
  return make_step_run(step, 1, step_id, std::move(output), std::move(outputs), std::move(receipt.value()));
}

}  // namespace zelk::runner::testing
