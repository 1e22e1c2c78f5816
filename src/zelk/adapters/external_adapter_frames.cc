/*
 * Turns what an adapter process wrote to standard output into one response or an error. The text
 * is trimmed and read twice: first for its "schema" alone, then with the record spec of the frame
 * type that the schema names. A response frame loses reserved metadata and is redacted, a
 * host-resolution frame is rewritten as a response that carries the request, and a credential
 * request ends in an error. Whether the response belongs to the invocation is a separate check,
 * validate_external_adapter_response(), which the reader does not call.
 */
#include "zelk/adapters/external_adapter_frames.h"

#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/process/redaction.h"

namespace zelk::adapters {
namespace {

using base::JsonObject;
using base::JsonValue;

// The accepted spellings of these JSON members, handed out by the json_enum_names() overloads
// below. Each of the two schema lists has a single name.
constexpr std::string_view kResponseStatusNames[] = {"completed", "failed", "host_resolution_requested", "cancelled"};
constexpr std::string_view kHostResolutionSchemaNames[] = {kExternalAdapterHostResolutionSchema};
constexpr std::string_view kCredentialRequestSchemaNames[] = {kExternalAdapterCredentialRequestSchema};

// These phrases complete "external adapter JSON failed while ...", so each begins with a verb in
// -ing. They tell a frame that failed the first look from one that failed its full read.
constexpr std::string_view kProbeStage = "parsing external adapter response frame";
constexpr std::string_view kCredentialRequestStage = "validating unexpected external adapter credential request";
constexpr std::string_view kHostResolutionStage = "validating external adapter host-resolution frame";
constexpr std::string_view kResponseStage = "validating external adapter response frame";

// Frames stand only as objects; the records nested in them may be arrays.
base::RecordOptions frame_object_form_only() {
  // Used by the specs of the three whole frames. The specs of nested records do not pass it and
  // keep the default options.
  base::RecordOptions options;
  options.array_form = false;
  return options;
}

// The probe: only "schema" is looked at, whatever else the frame holds.
struct FrameSchemaProbe {
  // Kept as plain text and not as an enum, so that an unknown schema can still be read and named
  // in the error.
  std::string schema;
};
// The pointer argument only selects the overload and is not read. The probe runs on every type of
// frame, so it must skip the members it does not know. The static spec is built once, on first
// use, as in the overloads below.
const base::RecordSpec<FrameSchemaProbe>& json_record_spec(const FrameSchemaProbe*) {
  static const base::RecordSpec<FrameSchemaProbe> spec(
      "struct ExternalAdapterFrameSchema", {base::required<&FrameSchemaProbe::schema>("schema")}, base::skip_unknown());
  return spec;
}

// A required resolution request; its record type has no empty value.
struct ResolutionRequestCodec {
  using Value = std::optional<ResolutionRequest>;
  // One overload reads straight from the reader, the other from content already read; both end in
  // wrap(), so they give the same result.
  static base::ReadResult<Value> read(base::JsonReader& r) { return wrap(ResolutionRequest::read_json(r)); }
  static base::ReadResult<Value> read(const base::JsonContent& c) { return wrap(ResolutionRequest::read_json(c)); }

 private:
  // A read error is passed on as it is, and a success gives an optional that is set. A
  // host-resolution frame that parsed therefore has a request, which
  // record_host_resolution_request() relies on when it dereferences it.
  static base::ReadResult<Value> wrap(base::ReadResult<ResolutionRequest> read) {
    if (!read) return std::unexpected(std::move(read.error()));
    return Value(std::move(*read));
  }
};

// Narrows a JSON value of any shape to a number, string or boolean: 12.5, "fast" and true pass,
// while null, [1] and {} give a mismatch error. A failed read is passed on before the value is
// looked at.
base::ReadResult<ExternalAdapterTelemetryValue> telemetry_value_from(base::ReadResult<JsonValue> value) {
  if (!value) return std::unexpected(std::move(value.error()));
  if (!value->is_number() && !value->is_string() && !value->is_bool()) {
    return std::unexpected(base::untagged_mismatch("ExternalAdapterTelemetryValue"));
  }
  return ExternalAdapterTelemetryValue{std::move(*value)};
}

// ASCII white space as frames are trimmed: no vertical tab.
bool is_adapter_frame_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Cuts white space at both ends only and returns a view into the caller's buffer, which must
// outlive it. "\n{...}\r\n" becomes "{...}", and text of nothing but white space becomes empty.
std::string_view trim_adapter_frame(std::string_view text) {
  while (!text.empty() && is_adapter_frame_space(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_adapter_frame_space(text.back())) text.remove_suffix(1);
  return text;
}

void redact_adapter_text(std::string& text, const process::CredentialDelivery& delivery) {
  text = process::redact_credential_values(delivery, text);
}

// Rewrites string values in place and goes down through arrays and objects to any depth. Numbers,
// booleans and null are left as they are.
void redact_adapter_strings(JsonValue& value, const process::CredentialDelivery& delivery) {
  if (value.is_string()) {
    redact_adapter_text(value.as_string(), delivery);
  } else if (value.is_array()) {
    for (JsonValue& element : value.as_array()) redact_adapter_strings(element, delivery);
  } else if (value.is_object()) {
    for (auto& [name, member] : value.as_object()) redact_adapter_strings(member, delivery);
  }
}

// An absent object stays absent and is not turned into an empty one.
void redact_adapter_object(std::optional<JsonObject>& object, const process::CredentialDelivery& delivery) {
  if (!object) return;
  for (auto& [name, member] : *object) redact_adapter_strings(member, delivery);
}

}  // namespace

// In these three overloads the argument serves only to pick the list by type; its value is
// ignored.
std::span<const std::string_view> json_enum_names(ExternalAdapterResponseStatus) { return kResponseStatusNames; }
std::span<const std::string_view> json_enum_names(ExternalAdapterHostResolutionSchema) {
  return kHostResolutionSchemaNames;
}
std::span<const std::string_view> json_enum_names(ExternalAdapterCredentialRequestSchema) {
  return kCredentialRequestSchemaNames;
}

// Both overloads read a full JSON value first and leave the check of its type to
// telemetry_value_from().
base::ReadResult<ExternalAdapterTelemetryValue> ExternalAdapterTelemetryValue::read_json(base::JsonReader& reader) {
  return telemetry_value_from(base::deserialize_json_value(reader));
}
base::ReadResult<ExternalAdapterTelemetryValue> ExternalAdapterTelemetryValue::read_json(
    const base::JsonContent& content) {
  return telemetry_value_from(base::deserialize_json_value(content));
}

const base::RecordSpec<ExternalAdapterArtifactObservation>& json_record_spec(
    const ExternalAdapterArtifactObservation*) {
  using R = ExternalAdapterArtifactObservation;
  static const base::RecordSpec<R> spec("struct ExternalAdapterArtifactObservation",
                                        {
                                            base::required<&R::artifact_ref>("artifact_ref"),
                                            base::optional<&R::summary>("summary"),
                                        });
  return spec;
}

// All three members are required, so an error entry without "retryable" is not accepted.
const base::RecordSpec<ExternalAdapterErrorObservation>& json_record_spec(const ExternalAdapterErrorObservation*) {
  using R = ExternalAdapterErrorObservation;
  static const base::RecordSpec<R> spec("struct ExternalAdapterErrorObservation",
                                        {
                                            base::required<&R::code>("code"),
                                            base::required<&R::message>("message"),
                                            base::required<&R::retryable>("retryable"),
                                        });
  return spec;
}

// The value goes through ExternalAdapterTelemetryValue::read_json(), which limits it to a number,
// string or boolean.
const base::RecordSpec<ExternalAdapterTelemetryObservation>& json_record_spec(
    const ExternalAdapterTelemetryObservation*) {
  using R = ExternalAdapterTelemetryObservation;
  static const base::RecordSpec<R> spec("struct ExternalAdapterTelemetryObservation",
                                        {
                                            base::required<&R::name>("name"),
                                            base::required<&R::value>("value"),
                                            base::optional<&R::unit>("unit"),
                                        });
  return spec;
}

// The JSON names "stdout" and "stderr" map to members with a _text suffix, as the bare names are
// macros of the C library. Identity, status and time are required; streams, exit code, output and
// the lists may be missing, so code that uses them must test them first.
const base::RecordSpec<ExternalAdapterResponse>& json_record_spec(const ExternalAdapterResponse*) {
  using R = ExternalAdapterResponse;
  static const base::RecordSpec<R> spec("struct ExternalAdapterResponse",
                                        {
                                            base::required<&R::schema>("schema"),
                                            base::required<&R::protocol_version>("protocol_version"),
                                            base::required<&R::invocation_id>("invocation_id"),
                                            base::required<&R::adapter_id>("adapter_id"),
                                            base::required<&R::status>("status"),
                                            base::optional<&R::stdout_text>("stdout"),
                                            base::optional<&R::stderr_text>("stderr"),
                                            base::optional<&R::exit_code>("exit_code"),
                                            base::optional<&R::output>("output"),
                                            base::optional<&R::artifacts>("artifacts"),
                                            base::optional<&R::errors>("errors"),
                                            base::optional<&R::telemetry>("telemetry"),
                                            base::optional<&R::metadata>("metadata"),
                                            base::required<&R::observed_at>("observed_at"),
                                        },
                                        frame_object_form_only());
  return spec;
}

// Names a credential by reference, provider and purpose; the record has no member for the
// credential's value.
const base::RecordSpec<ExternalAdapterCredentialReference>& json_record_spec(
    const ExternalAdapterCredentialReference*) {
  using R = ExternalAdapterCredentialReference;
  static const base::RecordSpec<R> spec("struct ExternalAdapterCredentialReference",
                                        {
                                            base::required<&R::credential_ref>("credential_ref"),
                                            base::required<&R::provider>("provider"),
                                            base::required<&R::purpose>("purpose"),
                                        });
  return spec;
}

// The request needs its own codec because it is stored as an optional although the frame must
// contain it.
const base::RecordSpec<ExternalAdapterHostResolutionFrame>& json_record_spec(
    const ExternalAdapterHostResolutionFrame*) {
  using R = ExternalAdapterHostResolutionFrame;
  static const base::RecordSpec<R> spec("struct ExternalAdapterHostResolutionFrame",
                                        {
                                            base::required<&R::schema>("schema"),
                                            base::required<&R::protocol_version>("protocol_version"),
                                            base::required<&R::frame_id>("frame_id"),
                                            base::required<&R::invocation_id>("invocation_id"),
                                            base::required<&R::adapter_id>("adapter_id"),
                                            base::required<&R::request, ResolutionRequestCodec>("request"),
                                            base::required<&R::requested_at>("requested_at"),
                                        },
                                        frame_object_form_only());
  return spec;
}

// The frame always leads to an error, but it is still read in full, so that a malformed one is
// reported as a JSON failure and a well-formed one by its request id.
const base::RecordSpec<ExternalAdapterCredentialRequest>& json_record_spec(const ExternalAdapterCredentialRequest*) {
  using R = ExternalAdapterCredentialRequest;
  static const base::RecordSpec<R> spec("struct ExternalAdapterCredentialRequest",
                                        {
                                            base::required<&R::schema>("schema"),
                                            base::required<&R::protocol_version>("protocol_version"),
                                            base::required<&R::request_id>("request_id"),
                                            base::required<&R::adapter_id>("adapter_id"),
                                            base::required<&R::invocation_id>("invocation_id"),
                                            base::required<&R::credential_refs>("credential_refs"),
                                            base::required<&R::requested_at>("requested_at"),
                                        },
                                        frame_object_form_only());
  return spec;
}

// The first two names match as prefixes, the other four only as a whole: "zelk_run" is reserved,
// "my_zelk_run" and "agent_request_id_2" are not. The reader drops reserved members from a
// response frame, so an adapter can't set them through its own metadata. A new name that the
// program sets itself belongs here too.
bool is_reserved_adapter_metadata_name(std::string_view name) {
  return name.starts_with("zelk_") || name.starts_with("external_adapter_host_resolution_") ||
         name == "credential_delivery_observations" || name == "agent_request_id" ||
         name == "payment_rail_supervisor_evidence" || name == "payment_rail_supervisor_proof";
}

// Expects exactly one frame in the output. On success the texts have been through redaction, but
// the ids are still the adapter's claim, so the caller has to run
// validate_external_adapter_response() on the result.
std::expected<ExternalAdapterResponse, ExternalAdapterError> read_external_adapter_frames(
    std::string_view stdout_bytes, const process::CredentialDelivery& delivery) {
  const std::string_view frame = trim_adapter_frame(stdout_bytes);
  if (frame.empty()) return std::unexpected(ExternalAdapterError::no_stdout_response());
  // Fails on text that isn't valid JSON and on a frame without a "schema" string; both are
  // reported under the probe stage.
  auto probe = base::read_json_text<FrameSchemaProbe>(frame);
  if (!probe) return std::unexpected(ExternalAdapterError::json(std::string(kProbeStage), probe.error().to_string()));

  if (probe->schema == kExternalAdapterCredentialRequestSchema) {
    auto request = base::read_json_text<ExternalAdapterCredentialRequest>(frame);
    if (!request) {
      return std::unexpected(
          ExternalAdapterError::json(std::string(kCredentialRequestStage), request.error().to_string()));
    }
    // The id is text chosen by the adapter and ends up in a message, so credential values in it
    // are replaced first.
    return std::unexpected(ExternalAdapterError::unexpected_credential_request(
        process::redact_credential_values(delivery, request->request_id.str())));
  }
  if (probe->schema == kExternalAdapterHostResolutionSchema) {
    auto host = base::read_json_text<ExternalAdapterHostResolutionFrame>(frame);
    if (!host) {
      return std::unexpected(ExternalAdapterError::json(std::string(kHostResolutionStage), host.error().to_string()));
    }
    // Returns without the metadata filter below, which would run against the members this function
    // adds itself.
    return record_host_resolution_request(std::move(*host), delivery);
  }
  if (probe->schema == kExternalAdapterResponseSchema) {
    auto response = base::read_json_text<ExternalAdapterResponse>(frame);
    if (!response) {
      return std::unexpected(ExternalAdapterError::json(std::string(kResponseStage), response.error().to_string()));
    }
    // Only metadata written by the adapter passes through here. Absent metadata is left absent,
    // and metadata with nothing but reserved names becomes an empty object.
    if (response->metadata)
      std::erase_if(*response->metadata, [](const auto& m) { return is_reserved_adapter_metadata_name(m.first); });
    redact_external_adapter_texts(*response, delivery);
    // The response sits inside the read result, so without the move it would be copied into the
    // return value.
    return std::move(*response);
  }
  // An unknown schema is quoted in the error, and as adapter text it is redacted like the request
  // id above.
  return std::unexpected(
      ExternalAdapterError::unsupported_frame_schema(process::redact_credential_values(delivery, probe->schema)));
}

// Compares schema, protocol version, adapter id and invocation id in that order, as exact strings,
// and reports the first difference only. If both ids are wrong, the error names adapter_id. The
// reader has redacted the response by then, so the values quoted here are the redacted ones.
std::expected<void, ExternalAdapterError> validate_external_adapter_response(std::string_view adapter_id,
                                                                             std::string_view invocation_id,
                                                                             const ExternalAdapterResponse& response) {
  if (response.schema != kExternalAdapterResponseSchema) {
    return std::unexpected(ExternalAdapterError::response_schema(response.schema));
  }
  if (response.protocol_version != kExternalAdapterProtocolVersion) {
    return std::unexpected(ExternalAdapterError::response_protocol_version(response.protocol_version));
  }
  if (response.adapter_id != adapter_id) {
    return std::unexpected(
        ExternalAdapterError::response_field_mismatch("adapter_id", response.adapter_id, std::string(adapter_id)));
  }
  if (response.invocation_id != invocation_id) {
    return std::unexpected(ExternalAdapterError::response_field_mismatch("invocation_id", response.invocation_id,
                                                                         std::string(invocation_id)));
  }
  return {};
}

// Edits the response in place, field by field, so a new text field has to be added here by hand to
// be covered.
void redact_external_adapter_texts(ExternalAdapterResponse& response, const process::CredentialDelivery& delivery) {
  // Without credentials in the process environment the response is left untouched and the walk is
  // saved.
  if (delivery.process_env.empty()) return;
  // The loop goes over pointers because a list of the strings themselves would hold copies and the
  // edits would be lost.
  for (std::string* text : {&response.schema, &response.protocol_version, &response.invocation_id, &response.adapter_id,
                            &response.observed_at}) {
    redact_adapter_text(*text, delivery);
  }
  if (response.stdout_text) redact_adapter_text(*response.stdout_text, delivery);
  if (response.stderr_text) redact_adapter_text(*response.stderr_text, delivery);
  redact_adapter_object(response.output, delivery);
  redact_adapter_object(response.metadata, delivery);
  if (response.artifacts) {
    for (auto& artifact : *response.artifacts) {
      if (artifact.summary) redact_adapter_text(*artifact.summary, delivery);
    }
  }
  if (response.errors) {
    for (auto& error : *response.errors) {
      redact_adapter_text(error.code, delivery);
      redact_adapter_text(error.message, delivery);
    }
  }
  if (response.telemetry) {
    for (auto& item : *response.telemetry) {
      redact_adapter_text(item.name, delivery);
      if (item.unit) redact_adapter_text(*item.unit, delivery);
      // Numbers and booleans have no text to redact, and as_string() may be called only on a
      // string.
      if (item.value.value.is_string()) redact_adapter_text(item.value.value.as_string(), delivery);
    }
  }
}

// Turns the frame into an ordinary response, so that callers handle one result type and recognise
// this case by its status. The ids are taken from the frame and not from the invocation, which
// leaves a mismatch for validate_external_adapter_response() to find.
std::expected<ExternalAdapterResponse, ExternalAdapterError> record_host_resolution_request(
    ExternalAdapterHostResolutionFrame frame, const process::CredentialDelivery& delivery) {
  // Dereferences the optional request, so a frame built by hand must have it set; one read from
  // JSON does. Writing it first means a failure returns before a response is built.
  auto request = write_resolution_request(*frame.request);
  if (!request) {
    return std::unexpected(
        ExternalAdapterError::json("serializing external adapter host-resolution request", request.error().message()));
  }
  ExternalAdapterResponse response;
  response.schema = std::string(kExternalAdapterResponseSchema);
  response.protocol_version = std::string(kExternalAdapterProtocolVersion);
  response.invocation_id = frame.invocation_id.str();
  response.adapter_id = frame.adapter_id.str();
  response.status = ExternalAdapterResponseStatus::kHostResolutionRequested;
  response.stderr_text = "external adapter requested host resolution";
  // The written request is moved into the metadata, so `request` must not be used after this.
  response.metadata = JsonObject{{std::string(kHostResolutionFrameIdMember), frame.frame_id.str()},
                                 {std::string(kHostResolutionRequestMember), std::move(*request)}};
  // The frame has no "observed_at" of its own, so the time of the request fills that required
  // field.
  response.observed_at = frame.requested_at.str();
  // Has to come last: the ids, the time and the request in the metadata come from the adapter, and
  // a field set after this call would miss redaction.
  redact_external_adapter_texts(response, delivery);
  return response;
}

}  // namespace zelk::adapters
