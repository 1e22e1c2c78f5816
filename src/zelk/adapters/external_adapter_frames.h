// What an external adapter process writes back: exactly one frame on its
// standard output, told apart by its "schema": a response, a request for host
// resolution (answers, an approval or an agent act), which becomes a response
// carrying the request in its metadata, or a credential request, which is
// refused. The frame records, their readers, the response checks against the
// invocation and the redaction of every adapter-supplied text live here.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/agent_act.h"
#include "zelk/adapters/external_adapter_error.h"
#include "zelk/adapters/external_adapter_manifest.h"
#include "zelk/base/json_value.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/reference.h"
#include "zelk/base/text_values.h"
#include "zelk/process/credential_observation.h"
#include "zelk/process/credentials.h"

namespace zelk::adapters {

inline constexpr std::string_view kExternalAdapterResponseSchema = "zelk.external_adapter.response.v1";
inline constexpr std::string_view kExternalAdapterHostResolutionSchema = "zelk.external_adapter.host_resolution.v1";
inline constexpr std::string_view kExternalAdapterCredentialRequestSchema =
    "zelk.external_adapter.credential_request.v1";
inline constexpr std::string_view kExternalAdapterProtocolVersion = "zelk.external_adapter.v1";

// The metadata members that carry a host-resolution request out of a step.
inline constexpr std::string_view kHostResolutionFrameIdMember = "external_adapter_host_resolution_frame_id";
inline constexpr std::string_view kHostResolutionRequestMember = "external_adapter_host_resolution_request";

enum class ExternalAdapterResponseStatus { kCompleted, kFailed, kHostResolutionRequested, kCancelled };
std::span<const std::string_view> json_enum_names(ExternalAdapterResponseStatus);

struct ExternalAdapterArtifactObservation {
  base::Reference artifact_ref;
  std::optional<std::string> summary;
  friend bool operator==(const ExternalAdapterArtifactObservation&,
                         const ExternalAdapterArtifactObservation&) = default;
};
const base::RecordSpec<ExternalAdapterArtifactObservation>& json_record_spec(const ExternalAdapterArtifactObservation*);

struct ExternalAdapterErrorObservation {
  std::string code;
  std::string message;
  bool retryable = false;
  friend bool operator==(const ExternalAdapterErrorObservation&, const ExternalAdapterErrorObservation&) = default;
};
const base::RecordSpec<ExternalAdapterErrorObservation>& json_record_spec(const ExternalAdapterErrorObservation*);

// A number (held as JsonValue holds numbers), a text or a boolean.
struct ExternalAdapterTelemetryValue {
  base::JsonValue value;
  friend bool operator==(const ExternalAdapterTelemetryValue&, const ExternalAdapterTelemetryValue&) = default;
  static base::ReadResult<ExternalAdapterTelemetryValue> read_json(base::JsonReader& reader);
  static base::ReadResult<ExternalAdapterTelemetryValue> read_json(const base::JsonContent& content);
};

struct ExternalAdapterTelemetryObservation {
  std::string name;
  ExternalAdapterTelemetryValue value;
  std::optional<std::string> unit;
  friend bool operator==(const ExternalAdapterTelemetryObservation&,
                         const ExternalAdapterTelemetryObservation&) = default;
};
const base::RecordSpec<ExternalAdapterTelemetryObservation>& json_record_spec(
    const ExternalAdapterTelemetryObservation*);

struct ExternalAdapterResponse {
  std::string schema;            // checked by validate_external_adapter_response
  std::string protocol_version;  // likewise
  std::string invocation_id;
  std::string adapter_id;
  ExternalAdapterResponseStatus status = ExternalAdapterResponseStatus::kCompleted;
  std::optional<std::string> stdout_text;
  std::optional<std::string> stderr_text;
  std::optional<int64_t> exit_code;
  std::optional<base::JsonObject> output;
  std::optional<std::vector<ExternalAdapterArtifactObservation>> artifacts;
  std::optional<std::vector<ExternalAdapterErrorObservation>> errors;
  std::optional<std::vector<ExternalAdapterTelemetryObservation>> telemetry;
  std::optional<base::JsonObject> metadata;
  std::string observed_at;
  friend bool operator==(const ExternalAdapterResponse&, const ExternalAdapterResponse&) = default;
};
const base::RecordSpec<ExternalAdapterResponse>& json_record_spec(const ExternalAdapterResponse*);

struct ExternalAdapterCredentialReference {
  base::Reference credential_ref;
  base::NonEmptyString provider;
  process::CredentialPurpose purpose = process::CredentialPurpose::kProviderApi;
  friend bool operator==(const ExternalAdapterCredentialReference&,
                         const ExternalAdapterCredentialReference&) = default;
};
const base::RecordSpec<ExternalAdapterCredentialReference>& json_record_spec(const ExternalAdapterCredentialReference*);

enum class ExternalAdapterHostResolutionSchema { kV1 };
std::span<const std::string_view> json_enum_names(ExternalAdapterHostResolutionSchema);
enum class ExternalAdapterCredentialRequestSchema { kV1 };
std::span<const std::string_view> json_enum_names(ExternalAdapterCredentialRequestSchema);

struct ExternalAdapterHostResolutionFrame {
  ExternalAdapterHostResolutionSchema schema = ExternalAdapterHostResolutionSchema::kV1;
  ExternalAdapterProtocolVersion protocol_version = ExternalAdapterProtocolVersion::kV1;
  base::NonEmptyString frame_id;
  base::NonEmptyString invocation_id;
  base::NonEmptyString adapter_id;
  std::optional<ResolutionRequest> request;  // always set once read
  base::DateTimeString requested_at;
  friend bool operator==(const ExternalAdapterHostResolutionFrame&,
                         const ExternalAdapterHostResolutionFrame&) = default;
};
const base::RecordSpec<ExternalAdapterHostResolutionFrame>& json_record_spec(const ExternalAdapterHostResolutionFrame*);

struct ExternalAdapterCredentialRequest {
  ExternalAdapterCredentialRequestSchema schema = ExternalAdapterCredentialRequestSchema::kV1;
  ExternalAdapterProtocolVersion protocol_version = ExternalAdapterProtocolVersion::kV1;
  base::NonEmptyString request_id;
  base::NonEmptyString adapter_id;
  base::NonEmptyString invocation_id;
  std::vector<ExternalAdapterCredentialReference> credential_refs;  // required, may be empty
  base::DateTimeString requested_at;
  friend bool operator==(const ExternalAdapterCredentialRequest&, const ExternalAdapterCredentialRequest&) = default;
};
const base::RecordSpec<ExternalAdapterCredentialRequest>& json_record_spec(const ExternalAdapterCredentialRequest*);

// Whether a response metadata member is one only zelk may write ("zelk_…",
// "external_adapter_host_resolution_…", credential observations, agent
// request ids, payment supervisor evidence and proof): signed receipts and
// payment proofs read them back, so an adapter's own are dropped.
bool is_reserved_adapter_metadata_name(std::string_view name);

// Reads the one frame in an adapter's captured standard output (trimmed of
// ASCII white space; vertical tab excepted): a response comes back redacted,
// its metadata without reserved members;
// a host-resolution frame comes back as the response that carries its
// request; a credential request, an unknown schema, empty output or any
// reading failure is an error.
std::expected<ExternalAdapterResponse, ExternalAdapterError> read_external_adapter_frames(
    std::string_view stdout_bytes, const process::CredentialDelivery& delivery);

// Checks schema, protocol version, then adapter_id and invocation_id against
// the invocation's, byte for byte; the first mismatch is the error.
std::expected<void, ExternalAdapterError> validate_external_adapter_response(std::string_view adapter_id,
                                                                             std::string_view invocation_id,
                                                                             const ExternalAdapterResponse& response);

// Replaces delivered credential values in every text the adapter supplied
// (identifiers, streams, string values inside output and metadata, the
// observations' texts); member names, numbers and booleans stay.
void redact_external_adapter_texts(ExternalAdapterResponse& response, const process::CredentialDelivery& delivery);

// The response a host-resolution frame becomes: status
// "host_resolution_requested", the fixed stderr, the frame's requested_at as
// observed_at and metadata holding the frame id and the request in its
// written form; redacted. Fails with Json only when the request cannot be
// written.
std::expected<ExternalAdapterResponse, ExternalAdapterError> record_host_resolution_request(
    ExternalAdapterHostResolutionFrame frame, const process::CredentialDelivery& delivery);

}  // namespace zelk::adapters
