// Step receipts: what a step printed becomes evidence references, and each
// executed step (or single cli-tool run) is sealed into a receipt of its own
// with one act, one decision and a seal saying how the process ended.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"
#include "zelk/adapters/runtime_error.h"

namespace zelk::runner {

// What a step's output yields for its receipt.
struct StepMaterial {
  std::vector<base::Reference> signal_refs;
  std::vector<base::Reference> source_refs;
  std::vector<base::Reference> evidence_refs;
  std::vector<base::Reference> surface_refs;
  std::vector<base::Reference> artifact_refs;
  std::vector<base::Reference> verification_refs;
  base::JsonObject outputs;  // raw, skill_claim, status, stderr, stdout (the first two only for JSON output)
  base::JsonObject claim;    // the printed object, empty for anything else
};

// Reads the JSON the step printed (artifacts, signals with their source events,
// change-set target surfaces). Never fails: anything unusable is skipped.
StepMaterial extract_step_artifacts_and_signals(const adapters::SkillOutput& output);

// Reason code, summary and disposition that replace the defaults of a finished step.
struct StepClosure {
  std::string reason_code;
  std::string summary;
  receipt::ClosureDisposition disposition = receipt::ClosureDisposition::kClosed;
};

struct StepReceiptRequest {
  std::string reason_code;
  std::string summary;
  std::string harness_name;  // first part of the receipt's ids: the graph, fixture or run
  std::string step_id;
  const adapters::SkillOutput* output = nullptr;
  std::string created_at;  // RFC 3339, copied into every time member
  uint32_t attempt = 1;
  receipt::ClosureDisposition disposition = receipt::ClosureDisposition::kClosed;
};

// Seals the receipt of one executed step; the error is the sealing's
// "receipt validation failed: {}".
std::expected<receipt::Receipt, adapters::RuntimeError> seal_step_receipt(const StepReceiptRequest& request,
                                                                const StepMaterial& material,
                                                                const std::vector<base::Reference>& evidence_refs,
                                                                const receipt::ReceiptSigningContext& signing);

struct StepCompletion {
  std::vector<base::Reference> evidence_refs;
  std::optional<StepClosure> closure;  // absent: "process_closed"/"process_failed", "step {} completed"
  std::string harness_name;
  std::string step_id;
  const adapters::SkillOutput* output = nullptr;
  const StepMaterial* material = nullptr;
  std::string created_at;
  uint32_t attempt = 1;
};

// Completes the step's reason, summary and disposition and seals its receipt.
std::expected<receipt::Receipt, adapters::RuntimeError> record_step_completion(const StepCompletion& completion,
                                                                     const receipt::ReceiptSigningContext& signing);

}  // namespace zelk::runner
