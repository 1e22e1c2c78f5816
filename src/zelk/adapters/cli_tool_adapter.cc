/*
 * Runs one local command and reports how it ended. The request is prepared into a launchable
 * process, run with its input, timeout and capture limit, and the captured result is mapped onto a
 * SkillOutput. Failing to launch or capture is an error, while a command that ran badly is an
 * output with status Failure. The table entry is the same path with the credentials cleared first.
 */
#include "zelk/adapters/cli_tool_adapter.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/process/capture.h"
#include "zelk/process/local_process.h"
#include "zelk/process/redaction.h"

namespace zelk::adapters {

std::expected<SkillOutput, RuntimeError> run_cli_tool(AdapterRequest request) {
  // A cli-tool child cannot be handed credential values: refuse before anything is prepared.
  if (!request.credential.process_env.empty()) {
    return std::unexpected(
        RuntimeError::credential_delivery(process::process_env_boundary_unsupported("cli-tool").message()));
  }
  auto prepared = process::prepare_local_process(request.source, request.skill_dir, request.inputs, request.env,
                                                 request.command_env, request.protected_paths);
  if (!prepared) return std::unexpected(from_process_error(prepared.error()));

  // Stays unset outside stdin mode, which differs from sending empty text: the process layer is
  // then given no input to write.
  std::optional<std::string> stdin_bytes;
  if (request.source.input_mode == parser::InputMode::kStdin) {
    auto text = base::to_compact_json(base::JsonValue(request.inputs));
    if (!text) return std::unexpected(RuntimeError::json("serializing stdin inputs", text.error().message()));
    stdin_bytes = std::move(*text);
  }
  process::ProcessSpawnRequest spawn;
  spawn.stdin_bytes = std::move(stdin_bytes);
  spawn.stdin_context = "writing cli-tool stdin";
  // The default of 60 replaces only a missing timeout. An explicit 0 is passed on as 0 and ends
  // the child at once.
  spawn.timeout = std::chrono::seconds(request.source.timeout_seconds.value_or(kDefaultCliToolTimeoutSeconds));
  spawn.label = "cli-tool";
  spawn.capture_limit = kCliToolCaptureLimit;

  auto captured = process::run_prepared_process(*prepared, std::move(spawn));
  if (!captured) return std::unexpected(from_process_error(captured.error()));

  SkillOutput output;
  // One stream over the limit is enough to drop the text of both.
  const bool exceeded = captured->stdout_stream.exceeded || captured->stderr_stream.exceeded;
  if (exceeded) {
    output.stderr_text =
        fmt::format("zelk cli-tool output exceeded {} byte capture limit; stdout/stderr omitted", kCliToolCaptureLimit);
    // What is omitted ended with the capture's line on a killed supervisor,
    // which is zelk's own, not the command's: it stays.
    if (captured->supervisor_killed_by) {
      output.stderr_text += "\n" + process::killed_supervisor_text(*captured->supervisor_killed_by) + "\n";
    }
  } else {
    output.stdout_text =
        process::redact_and_truncate_output(request.credential, captured->stdout_stream.bytes, kCliToolCaptureLimit);
    output.stderr_text =
        process::redact_and_truncate_output(request.credential, captured->stderr_stream.bytes, kCliToolCaptureLimit);
  }
  // A raw wait status: the low seven bits hold the ending signal and the next byte the exit code.
  // Exit 3 arrives as 768, whose low bits are 0 and whose shifted value is 3. After a signal the
  // exit code stays unset.
  const int status = captured->wait_status;
  output.status = (status != 0 || captured->timed_out || exceeded) ? SkillOutputStatus::kFailure
                                                                   : SkillOutputStatus::kSuccess;
  if ((status & 0x7f) == 0) output.exit_code = (status >> 8) & 0xff;
  output.duration_ms = captured->duration_ms;
  // What really confined the command: a sandbox that did not prove itself
  // may have left it to run on its declared policy alone.
  output.metadata = std::move(prepared->metadata);
  // Cleanup trouble is only reported in the metadata; the status settled above does not change.
  if (!captured->cleanup_errors.empty()) {
    base::JsonArray errors(captured->cleanup_errors.begin(), captured->cleanup_errors.end());
    output.metadata["cleanup_errors"] = std::move(errors);
  }
  return output;
}

// Clearing the delivery first is what lets such a request past the refusal in run_cli_tool. Code
// that needs the refusal has to call run_cli_tool directly.
std::expected<SkillOutput, RuntimeError> invoke_cli_tool_adapter(AdapterRequest request) {
  request.credential = process::CredentialDelivery{};
  return run_cli_tool(std::move(request));
}

}  // namespace zelk::adapters
