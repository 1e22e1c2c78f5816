// The external adapter step, entry of the adapter table's "external-adapter"
// row: loads the step's adapter manifest, builds the invocation from the
// step (identifiers, references, inputs, working directory, the screened run
// environment, credential references), runs the adapter once and maps its
// response to the step's output. A host-resolution request comes back as a
// failed output whose metadata carries the request for the runner.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/external_adapter_error.h"
#include "zelk/adapters/external_adapter_process.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/environment.h"

namespace zelk::adapters {

// Runs the request's external adapter. A request of another source type is
// `UnsupportedAdapter`; every other failure is `SkillFailed` with the skill
// name and the step error's message.
std::expected<SkillOutput, RuntimeError> invoke_external_adapter(AdapterRequest request);

// ASCII letters, digits, "-", "." and "_" kept, each run of anything else one
// "_", then "-", "." and "_" trimmed from both ends ("skill" when nothing is
// left) and every "." made "-": "Daily Report.beta" gives "Daily_Report-beta".
std::string sanitize_external_adapter_name(std::string_view name);

// The run variables an adapter may see, in name order: names beginning with
// "ZELK_" whose upper-cased form holds none of SECRET, TOKEN, KEY, PASSWORD,
// CREDENTIAL and that the system does not reserve as secret-bearing.
std::vector<std::pair<std::string, std::string>> screen_ambient_secret_env(const base::Environment& env);

// The step's output for a checked response: status, streams, exit code (an
// exit code outside 32 bits is ResponseExitCodeOutOfRange) and the metadata
// with adapter_id, external_adapter_status, process_exit_code and, given an
// observation, credential_delivery_observations set over the response's own.
std::expected<SkillOutput, ExternalAdapterStepError> external_adapter_step_output(
    ExternalAdapterProcessResult result, const process::CredentialDelivery& delivery);

}  // namespace zelk::adapters
