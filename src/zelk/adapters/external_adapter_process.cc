/*
 * Runs one external adapter as a child process and turns its standard output into a checked
 * response. The run goes through fixed stages: refusals that need only the arguments, a
 * description of the adapter as a skill source for the shared local-process preparation,
 * serializing the invocation, spawning, and judging how the child ended before its output is read.
 * The first failure ends the run with its own error, so the order of the stages decides which
 * message a caller sees. No state is kept between runs.
 */
#include "zelk/adapters/external_adapter_process.h"

#include <fmt/format.h>
#include <string.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <limits>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/unicode.h"
#include "zelk/process/capture.h"
#include "zelk/process/local_process.h"

namespace zelk::adapters {
namespace {

using base::JsonObject;
using base::JsonValue;
using ProcessRunError = ExternalAdapterError;

std::string_view transport_variant_name(ExternalAdapterTransportKind kind) {
  return kind == ExternalAdapterTransportKind::kHttp ? "Http" : "Process";
}

// "exit status: N", or the signal's number and name.
std::string render_wait_status(int status) {
  if (WIFEXITED(status)) return fmt::format("exit status: {}", WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    // sigabbrev_np returns the name without its SIG prefix, so 9 gives KILL and the text "signal:
    // 9 (SIGKILL)"; it returns null for a number with no abbreviation, which is then shown alone.
    const char* name = sigabbrev_np(signal);
    return name != nullptr ? fmt::format("signal: {} (SIG{})", signal, name) : fmt::format("signal: {}", signal);
  }
  return fmt::format("wait status: {}", status);
}

// The working directory of step 9: the invocation's cwd, else the directory
// of an absolute adapter script named first among the arguments.
std::optional<std::string> adapter_working_directory(const ExternalAdapterManifest& manifest,
                                                     const ExternalAdapterInvocation& invocation) {
  if (invocation.cwd) return *invocation.cwd;
  const auto& args = manifest.transport.args;
  if (!args || args->empty()) return std::nullopt;
  const std::string& script = args->front();
  if (script.empty() || script.front() != '/') return std::nullopt;
  const std::filesystem::path path(script);
  // A lone "/" has no part after the root, so it names no script. "/opt/a/run.sh" passes and gives
  // "/opt/a"; "/run.sh" gives "/".
  if (path.relative_path().empty()) return std::nullopt;
  return path.parent_path().string();
}

// Turns milliseconds into a nanosecond duration without overflow. The cap is the int64_t maximum
// divided by 1000000, or 9223372036854 ms, the largest whole number of milliseconds whose
// nanosecond count still fits; 1500 becomes 1500000000 ns, while a value above the cap is lowered
// to it. The minimum is taken before the cast, so a uint64_t beyond the int64_t range cannot turn
// negative.
std::chrono::nanoseconds invocation_time_limit(uint64_t invocation_ms) {
  constexpr uint64_t kLongest = static_cast<uint64_t>(std::numeric_limits<int64_t>::max() / 1000000);
  return std::chrono::milliseconds(static_cast<int64_t>(std::min(invocation_ms, kLongest)));
}

}  // namespace

base::WriteResult<std::string> write_external_adapter_invocation(const ExternalAdapterInvocation& invocation) {
  base::JsonWriter writer;
  writer.begin_object()
      .member("schema", kExternalAdapterInvocationSchema)
      .member("protocol_version", kExternalAdapterProtocolVersion)
      .member("invocation_id", invocation.invocation_id)
      .member("adapter_id", invocation.adapter_id)
      .member("run_id", invocation.run_id)
      .member("step_id", invocation.step_id)
      .member("source_type", invocation.source_type)
      .member("skill_ref", invocation.skill_ref);
  writer.key("harness_ref");
  base::write_reference(writer, invocation.harness_ref);
  writer.key("host_ref");
  base::write_reference(writer, invocation.host_ref);
  // Required, so an empty map is still written, as "inputs":{}.
  writer.member("inputs", JsonValue(invocation.inputs));
  // The optional members are tested for presence, not for content: an empty map that is set is
  // written as {}, and one that is not set leaves no key.
  if (invocation.resolved_inputs) writer.member("resolved_inputs", JsonValue(*invocation.resolved_inputs));
  if (invocation.cwd) writer.member("cwd", *invocation.cwd);
  if (invocation.receipt_dir) writer.member("receipt_dir", *invocation.receipt_dir);
  if (invocation.env) writer.member("env", JsonValue(*invocation.env));
  if (invocation.credential_refs) {
    writer.key("credential_refs").begin_array();
    for (const auto& entry : *invocation.credential_refs) {
      writer.begin_object().key("credential_ref");
      base::write_reference(writer, entry.credential_ref);
      writer.member("provider", entry.provider.str()).member("purpose", base::enum_name(entry.purpose)).end_object();
    }
    writer.end_array();
  }
  if (invocation.metadata) writer.member("metadata", JsonValue(*invocation.metadata));
  writer.end_object();
  auto text = writer.finish();
  // A failed finish is passed on before the line feed is added, since there is then no text to
  // append to.
  if (!text) return text;
  text->push_back('\n');
  return text;
}

std::expected<ExternalAdapterProcessResult, ProcessRunError> run_external_adapter_process(
    const ExternalAdapterManifest& manifest, const ExternalAdapterInvocation& invocation,
    const process::CredentialDelivery& delivery, const base::Environment& command_env,
    const process::ProtectedPaths& protected_paths) {
  // Credentials may reach the adapter only through structured references, so values meant for the
  // child's environment refuse the run before anything else is looked at.
  if (!delivery.process_env.empty()) return std::unexpected(ProcessRunError::ambient_credential_delivery());
  if (invocation.adapter_id != manifest.adapter_id.str()) {
    return std::unexpected(
        ProcessRunError::invocation_adapter_id_mismatch(invocation.adapter_id, manifest.adapter_id.str()));
  }
  bool supported = false;
  for (const auto& type : manifest.supported_source_types)
    supported = supported || type.str() == invocation.source_type;
  if (!supported) {
    return std::unexpected(ProcessRunError::unsupported_source_type(manifest.adapter_id.str(), invocation.source_type));
  }
  if (manifest.timeouts.startup_ms == 0) return std::unexpected(ProcessRunError::startup_timeout_not_positive());
  if (manifest.timeouts.invocation_ms == 0) return std::unexpected(ProcessRunError::invocation_timeout_not_positive());
  const ExternalAdapterTransport& transport = manifest.transport;
  if (transport.kind != ExternalAdapterTransportKind::kProcess) {
    return std::unexpected(ProcessRunError::unsupported_transport(std::string(transport_variant_name(transport.kind))));
  }
  if (!transport.command) return std::unexpected(ProcessRunError::transport_missing_command());
  // A command can be non-empty and still blank: "   " is a valid NonEmptyString and is caught
  // here.
  if (base::trim_unicode(transport.command->str()).empty()) return std::unexpected(ProcessRunError::command_empty());
  const ExternalAdapterSandboxIntent& intent = manifest.sandbox_intent;
  const auto profile = kernel::parse_sandbox_profile(intent.profile.str());
  if (!profile)
    return std::unexpected(
        ProcessRunError::sandbox_denied(ProcessRunError::unsupported_profile_text(intent.profile.str())));
  // A list that is present but empty grants nothing, so it is accepted with the network profile.
  if (*profile == kernel::SandboxProfile::kNetwork && intent.writable_paths && !intent.writable_paths->empty()) {
    return std::unexpected(ProcessRunError::sandbox_denied(ProcessRunError::network_writable_paths_text()));
  }
  auto cwd = adapter_working_directory(manifest, invocation);
  if (!cwd) return std::unexpected(ProcessRunError::sandbox_denied(ProcessRunError::cwd_required_text()));

  base::Environment adapter_env;
  if (invocation.env) {
    for (const auto& [name, value] : *invocation.env) {
      if (!value.is_string()) return std::unexpected(ProcessRunError::invocation_env_value_not_string(name));
      adapter_env.set(name, value.as_string());
    }
  }
  // Set after the env entries so that receipt_dir wins over an env entry of the same name. The
  // document is written from the invocation and still carries the original entry.
  if (invocation.receipt_dir) adapter_env.set("ZELK_RECEIPT_DIR", *invocation.receipt_dir);
  const auto cwd_policy = kernel::parse_sandbox_cwd_policy(intent.cwd_policy.str());
  if (!cwd_policy) {
    return std::unexpected(
        ProcessRunError::sandbox_denied(ProcessRunError::unsupported_cwd_policy_text(intent.cwd_policy.str())));
  }

  parser::SkillSource source;
  source.type = parser::SourceKind::kExternalAdapter;
  source.command = transport.command->str();
  if (transport.args) source.args = *transport.args;
  parser::SourceSandbox sandbox;
  sandbox.profile = *profile;
  sandbox.cwd_policy = *cwd_policy;
  if (intent.writable_paths) {
    for (const auto& path : *intent.writable_paths) sandbox.writable_paths.push_back(path.str());
  }
  sandbox.network = intent.network;
  // The allowlist is made from adapter_env itself, after receipt_dir was added, so each variable
  // set for the adapter is also listed; a name that the preparation reserves is refused there.
  std::vector<std::string> allowlist;
  for (const auto& [name, value] : adapter_env.vars()) allowlist.push_back(name);
  sandbox.env_allowlist = std::move(allowlist);
  source.sandbox = std::move(sandbox);
  auto sandbox_denied = [](const process::ProcessError& error) {
    return std::unexpected(ProcessRunError::sandbox_denied(from_process_error(error).message()));
  };
  // The invocation's inputs are not passed here; they travel in the document on standard input.
  auto prepared =
      process::prepare_local_process(source, *cwd, base::JsonObject{}, adapter_env, command_env, protected_paths);
  if (!prepared) return sandbox_denied(prepared.error());

  // Serialized before the spawn, so a document that cannot be written starts no child.
  auto document = write_external_adapter_invocation(invocation);
  if (!document)
    return std::unexpected(
        ProcessRunError::json("serializing external adapter invocation", document.error().message()));

  process::ProcessSpawnRequest spawn;
  spawn.stdin_bytes = std::move(*document);
  spawn.stdin_context = "writing external adapter invocation";
  spawn.label = "external adapter";
  spawn.timeout = invocation_time_limit(manifest.timeouts.invocation_ms);
  spawn.capture_limit = kExternalAdapterCaptureLimit;
  auto captured = process::run_prepared_process(*prepared, std::move(spawn));
  if (!captured) {
    const process::ProcessError& error = captured.error();
    // A sandbox that did not prove itself is refused as one that could not be prepared.
    if (error.kind() == process::ProcessError::Kind::kSandboxViolation) return sandbox_denied(error);
    if (error.kind() == process::ProcessError::Kind::kIo) {
      return std::unexpected(ProcessRunError::process_io(error.context(), error.detail()));
    }
    return std::unexpected(ProcessRunError::process_io("running external adapter process", error.message()));
  }
  // Asked before the wait status, so a run stopped at its limit is reported as a time-out and not
  // by the signal or status it ended with.
  if (captured->timed_out) return std::unexpected(ProcessRunError::process_timed_out(manifest.timeouts.invocation_ms));
  // A non-zero ending discards the output unread: a valid frame followed by exit 1 is still an
  // error.
  if (captured->wait_status != 0) {
    // The adapter's standard error is not shown, nor the line the capture
    // ends it with when the adapter's supervisor was killed: that line is
    // how it ended.
    const std::optional<int> killed = captured->supervisor_killed_by;
    return std::unexpected(ProcessRunError::process_exited(killed ? process::killed_supervisor_text(*killed)
                                                                  : render_wait_status(captured->wait_status)));
  }
  // Tested before reading, because the kept bytes are then only the first part of the output and
  // must not be taken for a whole frame.
  if (captured->stdout_stream.exceeded)
    return std::unexpected(ProcessRunError::response_too_large(kExternalAdapterCaptureLimit));

  auto response = read_external_adapter_frames(captured->stdout_stream.bytes, delivery);
  if (!response) return std::unexpected(response.error());
  // Ties the frame to the present run: an answer for "inv-2" is refused when "inv-1" was asked.
  if (auto valid = validate_external_adapter_response(invocation.adapter_id, invocation.invocation_id, *response);
      !valid) {
    return std::unexpected(valid.error());
  }
  return ExternalAdapterProcessResult{std::move(*response), 0, captured->duration_ms};
}

}  // namespace zelk::adapters
