/*
 * Runs a thread-outbox provider as a child process, writes one request frame to its standard input
 * and turns its standard output into a checked observation. The push and fetch gates compare the
 * request with the manifest before anything is started, then both enter the same process runner.
 * After a clean exit within the output limits, the reply is parsed, searched for secret-like
 * names, redacted, validated and matched against the request. Each stage returns the first failure
 * it meets, so the order of the checks decides which error the caller sees. The credential
 * delivery supplies the child's environment values and the values redacted from its output.
 */
#include "zelk/adapters/thread_outbox_provider.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/process/capture.h"
#include "zelk/process/child_process.h"
#include "zelk/process/local_process.h"
#include "zelk/process/redaction.h"

namespace zelk::adapters {
namespace {

using Failure = ThreadOutboxProviderFailure;
using FK = ThreadOutboxProviderFailure::Kind;
using base::JsonValue;

// Entries must be lower case and free of '-', '_' and '.', because names are compared after that
// reduction; an entry spelt "access_token" could never match.
constexpr std::string_view kSecretLikeNames[] = {"token",    "apikey",      "secret",
                                                 "password", "accesstoken", "authorization"};
constexpr std::string_view kProviderSearchPath = "/usr/bin:/bin";

// Reduces the name, then compares it whole: "Access-Token" becomes "accesstoken" and matches,
// while "token_count" becomes "tokencount" and does not.
bool is_secret_like_name(std::string_view name) {
  std::string kept;
  kept.reserve(name.size());
  for (char c : name) {
    if (c != '-' && c != '_' && c != '.') kept.push_back(c);
  }
  const std::string normal = base::to_lower_unicode(kept);
  return std::find(std::begin(kSecretLikeNames), std::end(kSecretLikeNames), normal) != std::end(kSecretLikeNames);
}

// Space, tab, line feed, form feed and carriage return only: a byte order
// mark or a non-breaking space stays and fails the parse.
std::string_view trim_reply(std::string_view text) {
  constexpr std::string_view kBlank = " \t\n\f\r";
  // An all-blank reply must return before `substr`, which throws for a start of npos. For " {}\n"
  // the first kept index is 1 and the last 2, giving length 2.
  const size_t first = text.find_first_not_of(kBlank);
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(kBlank) - first + 1);
}

// Tells an absent command from a blank one, as each has its own message. The process runner
// dereferences `transport.command` and relies on this check having passed.
std::expected<void, Failure> check_command(const ThreadOutboxProviderManifest& manifest) {
  const auto& command = manifest.transport.command;
  if (!command) return std::unexpected(Failure::of(FK::kMissingProcessCommand));
  if (base::trim_unicode(command->view()).empty()) return std::unexpected(Failure::of(FK::kEmptyProcessCommand));
  return {};
}

// Tests the operation first, then the transport, the command and last the identity, so a manifest
// with several mismatches reports the earliest of these.
std::expected<void, Failure> check_gate(const ThreadOutboxProviderManifest& manifest,
                                        ThreadOutboxProviderOperation operation, std::string_view adapter_id,
                                        std::string_view provider) {
  const auto& supported = manifest.supported_operations;
  if (std::find(supported.begin(), supported.end(), operation) == supported.end()) {
    return std::unexpected(Failure::of(FK::kOperationNotSupported, std::string(operation_name(operation))));
  }
  // An endpoint is refused even when the manifest also gives a command.
  if (manifest.transport.endpoint) return std::unexpected(Failure::of(FK::kUnsupportedTransport));
  if (auto ok = check_command(manifest); !ok) return ok;
  return check_thread_outbox_provider_identity(manifest, adapter_id, provider);
}

// An I/O error keeps the context recorded by the process layer; other kinds are also reported as
// I/O, under one general context with their whole message as the detail.
Failure process_failure(const process::ProcessError& error) {
  if (error.kind() == process::ProcessError::Kind::kIo) return Failure::of(FK::kIo, error.context(), error.detail());
  return Failure::of(FK::kIo, "preparing thread outbox provider process", error.message());
}

}  // namespace

// Searches depth first and returns the path of the first hit, extending the path at each level:
// {"items":[{"api_key":1}]} searched from "$" gives "$.items[0].api_key". Only names are judged,
// so a member counts whatever its value, and scalars end the descent.
std::optional<std::string> find_secret_like_field(const JsonValue& value, const std::string& path) {
  if (value.is_array()) {
    const auto& items = value.as_array();
    for (size_t i = 0; i < items.size(); ++i) {
      if (auto hit = find_secret_like_field(items[i], fmt::format("{}[{}]", path, i))) return hit;
    }
  } else if (value.is_object()) {
    for (const auto& [name, member] : value.as_object()) {
      std::string member_path = fmt::format("{}.{}", path, name);
      if (is_secret_like_name(name)) return member_path;
      if (auto hit = find_secret_like_field(member, member_path)) return hit;
    }
  }
  return std::nullopt;
}

// Rewrites string values in place at every depth. Member names, numbers, booleans and nulls stay
// as they are.
void redact_json_credential_values(JsonValue& value, const process::CredentialDelivery& delivery) {
  if (value.is_string()) {
    value.as_string() = process::redact_credential_values(delivery, value.as_string());
  } else if (value.is_array()) {
    for (JsonValue& item : value.as_array()) redact_json_credential_values(item, delivery);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.as_object()) redact_json_credential_values(member, delivery);
  }
}

// Turns raw reply bytes into an observation and optional output. It does not compare the reply
// with the request; the process runner does that afterwards.
std::expected<ThreadOutboxProviderReply, Failure> check_thread_outbox_observation(
    std::string_view reply, const process::CredentialDelivery& delivery) {
  const std::string_view trimmed = trim_reply(reply);
  if (trimmed.empty()) return std::unexpected(Failure::of(FK::kEmptyResponse));
  auto parsed = base::deserialize_json_value(trimmed);
  if (!parsed) {
    return std::unexpected(
        Failure::of(FK::kJson, "parsing thread outbox provider observation", parsed.error().to_string()));
  }
  JsonValue answer = std::move(*parsed);
  // Runs on the whole answer before the envelope is opened, so `output` is searched as well as the
  // observation and the reported path starts at the reply's root. The failure carries the path,
  // not the value.
  if (auto hit = find_secret_like_field(answer, "$")) return std::unexpected(Failure::of(FK::kSecretLikeField, *hit));
  redact_json_credential_values(answer, delivery);

  std::optional<base::JsonObject> output;
  JsonValue observation_value;
  // A reply may be an envelope with "observation" and optional "output", or the bare observation
  // itself. The envelope case copies the observation because `output` is still to be read from
  // `answer`; the bare case can move, as `answer` is not used again.
  if (const JsonValue* enveloped = answer.find("observation"); enveloped != nullptr) {
    observation_value = *enveloped;
    // A null output counts as absent; any other value that is not an object is refused.
    if (const JsonValue* given = answer.find("output"); given != nullptr && !given->is_null()) {
      if (!given->is_object()) return std::unexpected(Failure::of(FK::kOutputNotObject));
      output = given->as_object();
    }
  } else {
    observation_value = std::move(answer);
  }
  // The observation reader takes text, so the redacted value is serialized again. Passing the
  // original reply instead would bring back the unredacted strings and the envelope.
  auto text = base::to_compact_json(observation_value);
  if (!text) {
    return std::unexpected(
        Failure::of(FK::kJson, "serializing redacted thread outbox provider observation", text.error().message()));
  }
  auto observation = read_thread_outbox_observation(*text);
  if (!observation) {
    return std::unexpected(
        Failure::of(FK::kJson, "validating thread outbox provider observation", observation.error().to_string()));
  }
  // The delivery's own observation only fills a gap: delivery observations sent by the provider
  // are kept and not merged with it.
  if (!observation->delivery_observations && delivery.observation) {
    observation->delivery_observations = std::vector{*delivery.observation};
  }
  return ThreadOutboxProviderReply{.output = std::move(output), .observation = std::move(*observation)};
}

// Confirms that the reply answers this very request. Mismatch values are passed as expected, then
// received, which is the order the messages print.
std::expected<void, Failure> check_observation_identity(const ThreadOutboxProviderManifest& manifest,
                                                        ThreadOutboxProviderOperation operation,
                                                        std::string_view request_id,
                                                        const ThreadOutboxProviderObservation& observation) {
  if (observation.adapter_id != manifest.adapter_id) {
    return std::unexpected(
        Failure::of(FK::kObservationAdapterIdMismatch, manifest.adapter_id.str(), observation.adapter_id.str()));
  }
  if (observation.provider != manifest.provider) {
    return std::unexpected(
        Failure::of(FK::kObservationProviderMismatch, manifest.provider.str(), observation.provider.str()));
  }
  if (observation.operation != operation) {
    return std::unexpected(Failure::of(FK::kObservationOperationMismatch, std::string(operation_name(operation)),
                                       std::string(operation_name(observation.operation))));
  }
  // The expected id is the push id or the fetch id, depending on which gate started the run.
  if (observation.request_id.view() != request_id) {
    return std::unexpected(
        Failure::of(FK::kObservationRequestIdMismatch, std::string(request_id), observation.request_id.str()));
  }
  // An accepted push must say where the message went. A fetch, or a push with another status,
  // passes without a locator.
  if (operation == ThreadOutboxProviderOperation::kPush &&
      observation.status == ThreadOutboxObservationStatus::kAccepted && !observation.provider_locator) {
    return std::unexpected(Failure::of(FK::kMissingProviderLocator));
  }
  return {};
}

// Compares the manifest with the ids named by the request, adapter before provider, by exact text.
std::expected<void, Failure> check_thread_outbox_provider_identity(const ThreadOutboxProviderManifest& manifest,
                                                                   std::string_view adapter_id,
                                                                   std::string_view provider) {
  if (manifest.adapter_id.view() != adapter_id) {
    return std::unexpected(Failure::of(FK::kAdapterIdMismatch, manifest.adapter_id.str(), std::string(adapter_id)));
  }
  if (manifest.provider.view() != provider) {
    return std::unexpected(Failure::of(FK::kProviderMismatch, manifest.provider.str(), std::string(provider)));
  }
  return {};
}

// Nothing is started unless the gate passes. The push id travels as the request id, so the
// observation must repeat it.
std::expected<ThreadOutboxProviderOutcome, Failure> check_thread_outbox_push_gate(
    const ProviderProcessSettings& settings, const ThreadOutboxProviderManifest& manifest,
    const ThreadOutboxProviderPush& push, const process::CredentialDelivery& delivery) {
  constexpr auto kPush = ThreadOutboxProviderOperation::kPush;
  if (auto ok = check_gate(manifest, kPush, push.adapter_id, push.provider); !ok) return std::unexpected(ok.error());
  return run_thread_outbox_provider_process(settings, manifest, kPush, push.push_id.view(),
                                            thread_outbox_push_frame(push), delivery);
}

// The fetch counterpart of the push gate, differing in the operation, the id to be echoed and the
// frame.
std::expected<ThreadOutboxProviderOutcome, Failure> check_thread_outbox_fetch_gate(
    const ProviderProcessSettings& settings, const ThreadOutboxProviderManifest& manifest,
    const ThreadOutboxProviderFetch& fetch, const process::CredentialDelivery& delivery) {
  constexpr auto kFetch = ThreadOutboxProviderOperation::kFetch;
  if (auto ok = check_gate(manifest, kFetch, fetch.adapter_id, fetch.provider); !ok) {
    return std::unexpected(ok.error());
  }
  return run_thread_outbox_provider_process(settings, manifest, kFetch, fetch.fetch_id.view(),
                                            thread_outbox_fetch_frame(fetch), delivery);
}

// Expects the caller to have passed the operation and identity gate, since only the command is
// checked again here. It waits for the captured result, then judges how the process ended before
// looking at what it wrote.
std::expected<ThreadOutboxProviderOutcome, Failure> run_thread_outbox_provider_process(
    const ProviderProcessSettings& settings, const ThreadOutboxProviderManifest& manifest,
    ThreadOutboxProviderOperation operation, std::string_view request_id, std::string frame,
    const process::CredentialDelivery& delivery) {
  if (auto ok = check_command(manifest); !ok) return std::unexpected(ok.error());

  // The provider's environment holds no search path: a bare command is
  // found in the system's own directories, before any sandbox wraps it.
  std::string program = manifest.transport.command->str();
  // A command containing a slash is used as written. A bare name that is not found in the search
  // path is passed on unchanged.
  if (program.find('/') == std::string::npos) {
    program = process::find_program(program, kProviderSearchPath).value_or(program);
  }
  const std::vector<std::string> args = manifest.transport.args.value_or(std::vector<std::string>{});

  process::ProcessSpawnRequest request;
  std::optional<process::PreparedLocalProcess> prepared;
  // With a sandbox, the program, arguments, directory and environment go into the prepared
  // process, and `request` carries just the input, limits and label. Without one, `request` must
  // hold them all, and its environment is the delivery's alone.
  if (settings.sandbox) {
    const std::filesystem::path dir = settings.working_directory.value_or(std::filesystem::path("."));
    auto confined = process::prepare_provider_process(program, args, settings.sandbox, dir, settings.env,
                                                      settings.command_env, settings.protected_paths,
                                                      delivery.process_env);
    if (!confined) return std::unexpected(process_failure(confined.error()));
    prepared = std::move(*confined);
  } else {
    request.program = std::move(program);
    request.args = args;
    if (settings.working_directory) request.cwd = settings.working_directory->string();
    request.env = delivery.process_env;
  }
  request.resource_limits = false;
  request.stdin_bytes = std::move(frame);
  request.stdin_context = "writing thread outbox provider request";
  // The cap is 9,223,372,036,854 ms, the largest count that still fits a signed 64-bit integer
  // once converted to nanoseconds. A larger setting would overflow in such a conversion.
  request.timeout = std::chrono::milliseconds(std::min<uint64_t>(settings.timeout_ms, INT64_MAX / 1'000'000));
  request.label = "thread outbox provider";
  request.capture_limit = static_cast<size_t>(settings.max_output_bytes);

  auto captured = prepared ? process::run_prepared_process(*prepared, std::move(request))
                          : process::spawn_and_capture_process(std::move(request));
  if (!captured) return std::unexpected(process_failure(captured.error()));
  // Tested before the wait status, because a process stopped at the deadline may also show a
  // non-zero status and would otherwise be reported as a plain failure.
  if (captured->timed_out) return std::unexpected(Failure::limit(FK::kProcessTimedOut, settings.timeout_ms));
  // Redaction comes before the first use of this text, since it goes into the failure message as
  // well as into the successful outcome.
  std::string stderr_text = process::redact_and_truncate_output(delivery, captured->stderr_stream.bytes,
                                                                static_cast<size_t>(settings.max_output_bytes));
  // A request the provider did not take whole is a symptom where it failed
  // (a killed supervisor among them): how it ended is what is reported.
  if (captured->wait_status != 0) {
    return std::unexpected(
        Failure::of(FK::kProcessFailed, process::describe_wait_status(captured->wait_status), stderr_text));
  }
  // Reached only after a zero wait status: a provider that exits normally without taking the whole
  // request still fails the run.
  if (captured->stdin_unwritten) {
    return std::unexpected(
        Failure::of(FK::kJson, "serializing thread outbox provider request", captured->stdin_unwritten->text));
  }
  // Must precede parsing: a reply over the limit would otherwise be read as JSON although it is
  // refused for its size.
  if (captured->stdout_stream.exceeded) {
    return std::unexpected(Failure::limit(FK::kResponseTooLarge, settings.max_output_bytes));
  }
  if (captured->stderr_stream.exceeded) {
    return std::unexpected(Failure::limit(FK::kStderrTooLarge, settings.max_output_bytes));
  }
  auto reply = check_thread_outbox_observation(captured->stdout_stream.bytes, delivery);
  if (!reply) return std::unexpected(reply.error());
  if (auto ok = check_observation_identity(manifest, operation, request_id, reply->observation); !ok) {
    return std::unexpected(ok.error());
  }
  // The exit code can be the constant 0 because a non-zero wait status has already returned above.
  return ThreadOutboxProviderOutcome{.output = std::move(reply->output),
                                     .observation = std::move(reply->observation),
                                     .stderr_text = std::move(stderr_text),
                                     .exit_code = 0,
                                     .duration_ms = captured->duration_ms};
}


}  // namespace zelk::adapters
