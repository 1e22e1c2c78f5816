// One thread-outbox provider exchange: the gates a manifest and a request
// must pass, the provider process (through the one spawner, started
// directly, its environment exactly the delivered credentials, bounded in
// time and output), and the screening, redaction and checks of its reply.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/thread_outbox_error.h"
#include "zelk/adapters/thread_outbox_records.h"
#include "zelk/base/environment.h"
#include "zelk/base/json_value.h"
#include "zelk/process/credentials.h"
#include "zelk/process/protected_paths.h"
#include "zelk/process/sandbox_paths.h"

namespace zelk::adapters {

inline constexpr uint64_t kThreadOutboxTimeoutMs = 5000;
inline constexpr uint64_t kThreadOutboxOutputLimit = 1048576;

// The limits and place of one provider run.
struct ProviderProcessSettings {
  std::optional<std::filesystem::path> working_directory;
  uint64_t timeout_ms = kThreadOutboxTimeoutMs;          // the whole run: frame, output and exit
  uint64_t max_output_bytes = kThreadOutboxOutputLimit;  // per stream
  // The step source's sandbox: a declared one confines the provider as it
  // confines a cli-tool (the run's environment maps place its directories).
  process::SandboxDecl sandbox;
  base::Environment env;
  base::Environment command_env;
  process::ProtectedPaths protected_paths;  // the run's own, which no grant may reach
};

struct ThreadOutboxProviderOutcome {
  std::optional<base::JsonObject> output;  // the reply envelope's output object
  ThreadOutboxProviderObservation observation;
  std::string stderr_text;  // redacted and cut to the output limit
  std::optional<int32_t> exit_code;
  uint64_t duration_ms = 0;
};

struct ThreadOutboxProviderReply {
  std::optional<base::JsonObject> output;
  ThreadOutboxProviderObservation observation;
};

// The path of the first member whose name is secret-like (token, apikey,
// secret, password, accesstoken, authorization once "-", "_" and "." are
// dropped and the rest lower-cased), depth first with member names tested
// before their values: "$.output.api_key", "$[0].secret". Names only.
std::optional<std::string> find_secret_like_field(const base::JsonValue& value, const std::string& path);

// Replaces every delivered credential value (longest first) inside every
// string of `value`; names, numbers and booleans are left alone.
void redact_json_credential_values(base::JsonValue& value, const process::CredentialDelivery& delivery);

// Reads a provider's standard output: refuses an empty reply, a non-JSON
// one and one with a secret-like member name; redacts delivered values; takes
// the observation out of an {"observation", "output"} envelope; decodes it
// strictly and fills absent delivery observations with the step's own.
std::expected<ThreadOutboxProviderReply, ThreadOutboxProviderFailure> check_thread_outbox_observation(
    std::string_view reply, const process::CredentialDelivery& delivery);

// The observation must echo the manifest's adapter and provider, the
// requested operation and the request's id; an accepted push must say where
// it went.
std::expected<void, ThreadOutboxProviderFailure> check_observation_identity(
    const ThreadOutboxProviderManifest& manifest, ThreadOutboxProviderOperation operation, std::string_view request_id,
    const ThreadOutboxProviderObservation& observation);

// The request must name the manifest's adapter and provider.
std::expected<void, ThreadOutboxProviderFailure> check_thread_outbox_provider_identity(
    const ThreadOutboxProviderManifest& manifest, std::string_view adapter_id, std::string_view provider);

// The gate (operation supported, process transport, a command, identity),
// then the provider run.
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxProviderFailure> check_thread_outbox_push_gate(
    const ProviderProcessSettings& settings, const ThreadOutboxProviderManifest& manifest,
    const ThreadOutboxProviderPush& push, const process::CredentialDelivery& delivery);
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxProviderFailure> check_thread_outbox_fetch_gate(
    const ProviderProcessSettings& settings, const ThreadOutboxProviderManifest& manifest,
    const ThreadOutboxProviderFetch& fetch, const process::CredentialDelivery& delivery);

// Runs the manifest's command with `frame` on its standard input. A bare
// command is looked up in /usr/bin:/bin. The frame is written and both
// output streams read in one loop, all within `timeout_ms`; on timeout the
// process group gets SIGTERM, then SIGKILL, and the child is always reaped.
// A frame the provider did not take whole is the request's Json failure
// where the provider exited 0; one that failed is named by how it ended.
std::expected<ThreadOutboxProviderOutcome, ThreadOutboxProviderFailure> run_thread_outbox_provider_process(
    const ProviderProcessSettings& settings, const ThreadOutboxProviderManifest& manifest,
    ThreadOutboxProviderOperation operation, std::string_view request_id, std::string frame,
    const process::CredentialDelivery& delivery);

}  // namespace zelk::adapters
