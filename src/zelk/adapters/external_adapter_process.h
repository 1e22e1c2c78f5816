// One run of one external adapter: the manifest is checked against the
// invocation, the adapter is prepared under its sandbox intent by the one
// local-process preparation, started by the one spawner with the compact
// invocation document and a line feed on standard input, waited for within
// the manifest's invocation_ms, and its one output frame is read and checked.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/external_adapter_error.h"
#include "zelk/adapters/external_adapter_frames.h"
#include "zelk/adapters/external_adapter_manifest.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/reference.h"
#include "zelk/process/credentials.h"
#include "zelk/process/protected_paths.h"

namespace zelk::adapters {

inline constexpr std::string_view kExternalAdapterInvocationSchema = "zelk.external_adapter.invocation.v1";
// Bytes kept of each output stream; more standard output fails the invocation.
inline constexpr size_t kExternalAdapterCaptureLimit = 1048576;

struct ExternalAdapterInvocation {
  std::string invocation_id;
  std::string adapter_id;  // must be the manifest's
  std::string run_id;
  std::string step_id;
  std::string source_type;  // must be one the manifest supports
  std::string skill_ref;
  base::Reference harness_ref;
  base::Reference host_ref;
  base::JsonObject inputs;
  std::optional<base::JsonObject> resolved_inputs;
  std::optional<std::string> cwd;
  std::optional<std::string> receipt_dir;
  std::optional<base::JsonObject> env;  // every value must be a JSON string
  std::optional<std::vector<ExternalAdapterCredentialReference>> credential_refs;
  std::optional<base::JsonObject> metadata;
};

struct ExternalAdapterProcessResult {
  ExternalAdapterResponse response;  // redacted and checked
  int32_t exit_code = 0;             // always 0: any other ending is an error
  uint64_t duration_ms = 0;
};

// The invocation document: one compact object, members in their fixed order
// (absent optional members left out, never null), then one line feed. Fails
// only on a non-finite number in a map.
base::WriteResult<std::string> write_external_adapter_invocation(const ExternalAdapterInvocation& invocation);

// Runs the adapter. Checks before anything starts, in order: ambient
// credential values, adapter id, source type, timeouts, transport, command,
// sandbox profile, network with writable paths, working directory, adapter
// environment, cwd policy. Then: time-out, non-zero exit or signal, standard
// output over 1 MiB, frame reading, response checks. Standard error is
// discarded. `command_env` (the command's own snapshot) places temporary
// directories; no writable grant may reach `protected_paths`, what the run
// writes or a later run trusts. No child outlives the call.
std::expected<ExternalAdapterProcessResult, ExternalAdapterError> run_external_adapter_process(
    const ExternalAdapterManifest& manifest, const ExternalAdapterInvocation& invocation,
    const process::CredentialDelivery& delivery, const base::Environment& command_env,
    const process::ProtectedPaths& protected_paths);

}  // namespace zelk::adapters
