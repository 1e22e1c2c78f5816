// Test helpers: step runs with a genuinely sealed (locally signed) receipt,
// for tests of what reads step runs, and a host that remembers what it saw.
#pragma once

#include <string>
#include <vector>

#include "zelk/base/json_writer.h"
#include "zelk/runner/resolution_host.h"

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

// The harness host over an answer document, remembering every event it sees
// as "<tag> <message> <data>".
class RecordingHost final : public ResolutionHost {
 public:
  explicit RecordingHost(const base::JsonObject& answers) : inner_(answers) {}
  std::expected<void, adapters::RuntimeError> record_event(ExecutionEvent event) override {
    events.push_back(std::string(execution_event_tag(event.type)) + " " + event.message + " " +
                     base::to_compact_json(*event.data).value_or(""));
    return {};
  }
  ResolutionOutcome resolve(ResolutionRequest request) override { return inner_.resolve(std::move(request)); }
  std::vector<std::string> events;

 private:
  HarnessFixtureHost inner_;
};

}  // namespace zelk::runner::testing
