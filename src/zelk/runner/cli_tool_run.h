// The run path of a skill whose runner is a local command: one process through
// the cli-tool runner, sealed as one step into a receipt, stored, and reported
// as the skill-run result document. A command that fails is a completed run
// sealed with disposition failed, not an error.
#pragma once

#include <string>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {

// Runs the command, seals and stores its receipt ("cli-tool {runner}
// completed") and builds the result.
SkillRunResult run_cli_tool_skill(const PreparedRun& run, adapters::AdapterRequest invocation);

// "run_<runner>_<12 hex digits of the SHA-256 of the inputs' compact JSON>".
std::string generated_cli_tool_run_id(const std::string& runner_name, const base::JsonObject& inputs);

// The structured output of a command: its trimmed standard output read as
// JSON, else that text as a JSON string ("" when silent).
base::JsonValue structured_output_from_stdout(const std::string& stdout_text);

// Seals a single-step run (cli-tool or agent) with the given closure;
// `evidence_refs` join the evidence of its criterion.
std::expected<receipt::Receipt, adapters::SkillRunError> seal_single_step_run(
    const std::string& run_id, const std::string& runner_name, const adapters::SkillOutput& output,
    receipt::ClosureDisposition disposition, const std::string& reason_code, const std::string& summary,
    const receipt::ReceiptSigningContext& signing, const std::vector<base::Reference>& evidence_refs = {});

}  // namespace zelk::runner
