/*
 * Carries one local command from start to result document: pick a run id, run the command, seal
 * its output into a receipt, store that receipt, then build the result from the same output and
 * receipt. Each stage returns early on error, so nothing is stored unless sealing worked, and no
 * result is built unless storing worked. A command that fails still takes the whole path and
 * differs only in disposition and reason code.
 */
#include "zelk/runner/cli_tool_run.h"

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/process/credential_observation.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/id_segment.h"
#include "zelk/runner/skill_run_result.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {

// Neither time nor randomness goes into the id, so repeating a runner with the same inputs gives
// the same id. Callers that need distinct ids must set request.run_id.
std::string generated_cli_tool_run_id(const std::string& runner_name, const base::JsonObject& inputs) {
  // An object of JSON values always writes (only built-in floats can be
  // non-finite, and inputs are read from text).
  const std::string text = base::to_compact_json(base::JsonValue(inputs)).value_or("{}");
  return fmt::format("run_{}_{}", sanitize_id_segment(runner_name), base::sha256_hex(text).substr(0, 12));
}

base::JsonValue structured_output_from_stdout(const std::string& stdout_text) {
  const std::string_view trimmed = base::trim_unicode(stdout_text);
  if (trimmed.empty()) return base::JsonValue("");
  // Text that does not parse is not an error: {"n":1} followed by a newline becomes an object,
  // while a plain "done" becomes the string "done".
  if (auto parsed = base::deserialize_json_value(trimmed)) return std::move(*parsed);
  return base::JsonValue(std::string(trimmed));
}

std::expected<receipt::Receipt, adapters::SkillRunError> seal_single_step_run(
    const std::string& run_id, const std::string& runner_name, const adapters::SkillOutput& output,
    receipt::ClosureDisposition disposition, const std::string& reason_code, const std::string& summary,
    const receipt::ReceiptSigningContext& signing, const std::vector<base::Reference>& evidence_refs) {
  StepMaterial material = extract_step_artifacts_and_signals(output);
  // The caller's references go after those extracted from the output, keeping both in order.
  material.evidence_refs.insert(material.evidence_refs.end(), evidence_refs.begin(), evidence_refs.end());
  StepCompletion completion;
  completion.closure = StepClosure{reason_code, summary, disposition};
  completion.harness_name = sanitize_id_segment(run_id);
  completion.step_id = sanitize_id_segment(runner_name);
  // The completion holds plain pointers to output and material, so both must stay alive until
  // record_step_completion returns.
  completion.output = &output;
  completion.material = &material;
  completion.created_at = base::format_rfc3339_now();
  completion.attempt = 1;
  auto sealed = record_step_completion(completion, signing);
  if (!sealed) return std::unexpected(adapters::SkillRunError(sealed.error()));
  return std::move(*sealed);
}

SkillRunResult run_cli_tool_skill(const PreparedRun& run, adapters::AdapterRequest invocation) {
  const SkillRunRequest& request = run.request;
  // Refused before the command starts, so a request with answers has no side effects and leaves no
  // receipt.
  if (request.answers) {
    return std::unexpected(adapters::SkillRunError::failed("zelk skill cli-tool runners do not support --answers"));
  }
  const std::string run_id = request.run_id ? *request.run_id : generated_cli_tool_run_id(run.runner_name, request.inputs);
  // Copied out first, because the invocation is moved into the runner on the next line.
  std::optional<process::CredentialDeliveryObservation> observation = invocation.credential.observation;
  auto executed = adapters::run_cli_tool(std::move(invocation));
  if (!executed) return std::unexpected(adapters::SkillRunError(executed.error()));
  adapters::SkillOutput output = std::move(*executed);
  // Must come before sealing, so that the output given to both the seal step and the result
  // builder carries the observation.
  process::attach_credential_delivery_observations(output.metadata, observation);

  const bool failed = output.status == adapters::SkillOutputStatus::kFailure;
  const auto disposition = failed ? receipt::ClosureDisposition::kFailed : receipt::ClosureDisposition::kClosed;
  const std::string reason_code = failed ? "process_failed" : "process_closed";
  // The summary reads "completed" even for a failed command; the disposition and reason code tell
  // the two apart.
  const std::string summary = fmt::format("cli-tool {} completed", run.runner_name);
  const receipt::ReceiptSigningContext signing = run.signer.context();

  auto sealed = seal_single_step_run(run_id, run.runner_name, output, disposition, reason_code, summary, signing);
  if (!sealed) return std::unexpected(sealed.error());

  auto stored = receipt::write_receipt_to_store(run.receipt_store, *sealed, signing);
  if (!stored) return std::unexpected(adapters::SkillRunError::receipt_store(stored.error().message()));
  // Store warnings do not stop the run, and without a warn callback they are dropped.
  if (run.options.warn) {
    for (const auto& warning : stored->warnings) run.options.warn(warning);
  }

  const base::JsonValue structured = structured_output_from_stdout(output.stdout_text);
  // The receipt is already in the store here, so a serializing error is returned without undoing
  // that write.
  auto receipt_json = receipt::receipt_to_json_value(*sealed);
  if (!receipt_json) {
    return std::unexpected(adapters::SkillRunError(adapters::RuntimeError::json("serializing receipt", receipt_json.error().message())));
  }
  return build_skill_run_result(run.manifest, run_id, output, structured, *sealed, std::move(*receipt_json));
}

}  // namespace zelk::runner
