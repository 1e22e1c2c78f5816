// The documents of the thread-outbox provider protocol
// ("zelk.thread_outbox_provider.v1"): the provider manifest, the push and
// fetch requests and the provider's observation, with their strict readers,
// the one frame writer (a request as one compact line) and the observation
// as a JSON object for step outputs.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/record_fwd.h"
#include "zelk/base/reference.h"
#include "zelk/base/text_values.h"
#include "zelk/process/credential_observation.h"

namespace zelk::adapters {

using base::DateTimeString;
using base::NonEmptyString;
using base::Reference;

// The enumerators index a table of names in the source file, so a new one goes at the end of both,
// or at the same place in both.
enum class ThreadOutboxProviderOperation { kPush, kFetch };
// An overload per enum gives the texts in enumerator order. The argument only selects the
// overload; its value does not affect the result.
std::span<const std::string_view> json_enum_names(ThreadOutboxProviderOperation);
// "push" or "fetch".
std::string_view operation_name(ThreadOutboxProviderOperation operation);

// The fixed texts of the protocol: each a one-word vocabulary.
enum class ThreadOutboxManifestSchema { kV1 };
// With a single enumerator, a struct built in code already holds the right value by default. A
// second version would also need a change in the writers, which take the first name without
// looking at the field.
enum class ThreadOutboxProtocolVersion { kV1 };
enum class ThreadOutboxPushSchema { kV1 };
enum class ThreadOutboxFetchSchema { kV1 };
enum class ThreadOutboxObservationSchema { kV1 };
enum class ThreadOutboxTransportKind { kProcess };
// The enumerator with value zero is kMarkdown, yet a rendered payload starts as kJson through its
// own initializer. Value-initializing a bare variable of this type would give a different format
// from a default payload.
enum class ThreadOutboxPayloadFormat { kMarkdown, kPlainText, kJson };
// Describes the request as a whole, whereas ThreadOutboxIdempotencyStatus below describes what
// became of its key. An observation carries both, and they are set separately.
enum class ThreadOutboxObservationStatus { kAccepted, kSkipped, kFailed };
enum class ThreadOutboxIdempotencyStatus { kCreated, kReplayed, kSkipped, kFailed };
std::span<const std::string_view> json_enum_names(ThreadOutboxManifestSchema);
std::span<const std::string_view> json_enum_names(ThreadOutboxProtocolVersion);
std::span<const std::string_view> json_enum_names(ThreadOutboxPushSchema);
std::span<const std::string_view> json_enum_names(ThreadOutboxFetchSchema);
std::span<const std::string_view> json_enum_names(ThreadOutboxObservationSchema);
std::span<const std::string_view> json_enum_names(ThreadOutboxTransportKind);
std::span<const std::string_view> json_enum_names(ThreadOutboxPayloadFormat);
std::span<const std::string_view> json_enum_names(ThreadOutboxObservationStatus);
std::span<const std::string_view> json_enum_names(ThreadOutboxIdempotencyStatus);

// The three optionals are independent in this type: it does not tie the command to the kind. The
// arguments are plain strings, so an empty argument can be represented.
struct ThreadOutboxProviderTransport {
  ThreadOutboxTransportKind kind = ThreadOutboxTransportKind::kProcess;
  std::optional<NonEmptyString> command;
  std::optional<std::vector<std::string>> args;
  std::optional<NonEmptyString> endpoint;
};

// What a manifest asks for, in contrast to ThreadOutboxProviderCredentialProfile, which a request
// carries. The two share provider, purpose, profile id and delivery mode, the members by which one
// can be compared with the other.
struct ThreadOutboxProviderCredentialNeed {
  NonEmptyString provider;
  process::CredentialPurpose purpose = process::CredentialPurpose::kProviderApi;
  NonEmptyString profile_id;
  process::CredentialDeliveryMode delivery_mode = process::CredentialDeliveryMode::kProcessEnv;
  bool required = false;
  std::optional<std::vector<Reference>> scope_refs;
};

// The false defaults claim nothing for a manifest built in code. A manifest that is read must give
// all three flags.
struct ThreadOutboxProviderReceiptCapabilities {
  bool idempotent_push = false;
  bool readback = false;
  bool stable_provider_event_hash = false;
};

struct ThreadOutboxProviderRedactionCapabilities {
  bool redacts_credentials = false;
  bool redacts_provider_payloads = false;
  bool supports_redaction_refs = false;
};

// An absent list of needs and an empty one are distinct values here, so test the optional before
// going through it.
struct ThreadOutboxProviderManifest {
  ThreadOutboxManifestSchema schema = ThreadOutboxManifestSchema::kV1;
  ThreadOutboxProtocolVersion protocol_version = ThreadOutboxProtocolVersion::kV1;
  NonEmptyString adapter_id;
  NonEmptyString provider;
  NonEmptyString name;
  NonEmptyString version;
  std::vector<ThreadOutboxProviderOperation> supported_operations;
  ThreadOutboxProviderTransport transport;
  std::optional<std::vector<ThreadOutboxProviderCredentialNeed>> credential_needs;
  ThreadOutboxProviderReceiptCapabilities receipt_capabilities;
  ThreadOutboxProviderRedactionCapabilities redaction_capabilities;
};

// Used by a push and by a fetch of a thread. The reference is mandatory, unlike the one in
// ThreadOutboxProviderLocator.
struct ThreadOutboxProviderThreadLocator {
  NonEmptyString provider;
  Reference thread_ref;
  NonEmptyString locator;
};

struct ThreadOutboxProviderLocator {
  NonEmptyString provider;
  NonEmptyString locator;
  std::optional<Reference> provider_ref;
};

// Common to push and fetch. The observation answers with a different struct, which repeats the key
// and adds a status.
struct ThreadOutboxProviderIdempotency {
  NonEmptyString key;
  std::optional<NonEmptyString> content_hash;
};

// The body is text in every format, including kJson, where it holds a serialized document. The
// hash is written as given, so whoever changes the body must also renew the hash.
struct ThreadOutboxProviderRenderedPayload {
  ThreadOutboxPayloadFormat format = ThreadOutboxPayloadFormat::kJson;
  NonEmptyString body;
  std::optional<NonEmptyString> body_sha256;
  std::optional<std::vector<Reference>> redaction_refs;
};

// The references are a plain vector: having none is expressed by an empty list, which is still
// written to the frame.
struct ThreadOutboxProviderCredentialProfile {
  NonEmptyString provider;
  process::CredentialPurpose purpose = process::CredentialPurpose::kProviderApi;
  NonEmptyString profile_id;
  process::CredentialDeliveryMode delivery_mode = process::CredentialDeliveryMode::kProcessEnv;
  std::vector<Reference> credential_refs;
};

// The last nested record of both requests, written after the credential delivery references and
// before the request time.
struct ThreadOutboxProviderReceiptContext {
  Reference harness_ref;
  Reference host_ref;
  std::optional<std::vector<Reference>> authority_proof_refs;
  std::optional<std::vector<Reference>> scope_refs;
};

// The provider is named here, in the thread locator and in the profile. Reading fills the three
// separately, so code that assembles a push has to keep them in agreement.
struct ThreadOutboxProviderPush {
  ThreadOutboxPushSchema schema = ThreadOutboxPushSchema::kV1;
  ThreadOutboxProtocolVersion protocol_version = ThreadOutboxProtocolVersion::kV1;
  NonEmptyString push_id;
  NonEmptyString adapter_id;
  NonEmptyString provider;
  NonEmptyString outbox_entry_id;
  ThreadOutboxProviderThreadLocator thread_locator;
  ThreadOutboxProviderIdempotency idempotency;
  ThreadOutboxProviderRenderedPayload payload;
  ThreadOutboxProviderCredentialProfile provider_profile;
  std::vector<Reference> credential_delivery_refs;
  ThreadOutboxProviderReceiptContext receipt_context;
  DateTimeString requested_at;
};

// What a fetch reads: a thread, or a location at the provider; exactly one
// is set. No tag tells them apart: a reader tries the thread target first.
struct ThreadOutboxProviderFetchTarget {
  std::optional<ThreadOutboxProviderThreadLocator> thread_locator;
  std::optional<ThreadOutboxProviderLocator> provider_locator;
};

// Shares its closing members with the push, from idempotency on, which is why the source file can
// write them with the same helpers. A missing cursor is left out of the frame, not written as
// null.
struct ThreadOutboxProviderFetch {
  ThreadOutboxFetchSchema schema = ThreadOutboxFetchSchema::kV1;
  ThreadOutboxProtocolVersion protocol_version = ThreadOutboxProtocolVersion::kV1;
  NonEmptyString fetch_id;
  NonEmptyString adapter_id;
  NonEmptyString provider;
  ThreadOutboxProviderFetchTarget target;
  std::optional<NonEmptyString> readback_cursor;
  ThreadOutboxProviderIdempotency idempotency;
  ThreadOutboxProviderCredentialProfile provider_profile;
  std::vector<Reference> credential_delivery_refs;
  ThreadOutboxProviderReceiptContext receipt_context;
  DateTimeString requested_at;
};

// The default status suits a newly created result only. Code that builds a skipped or failed
// observation must set this status as well as the outer one.
struct ThreadOutboxProviderIdempotencyObservation {
  NonEmptyString key;
  ThreadOutboxIdempotencyStatus status = ThreadOutboxIdempotencyStatus::kCreated;
  std::optional<Reference> original_observation_ref;
};

// The count is unsigned and starts at zero. The summary as a whole is optional in the observation,
// so "no readback" and "read back zero items" can be told apart.
struct ThreadOutboxProviderReadbackSummary {
  uint64_t item_count = 0;
  std::optional<NonEmptyString> cursor;
  std::optional<NonEmptyString> latest_provider_event_id_hash;
};

struct ThreadOutboxProviderError {
  NonEmptyString code;
  NonEmptyString message;
  bool retryable = false;
};

// The defaults describe an accepted push. An observation built for a fetch, or for a skipped or
// failed push, must therefore overwrite operation and status; leaving them would report a success
// that did not happen. Empty optionals are omitted from the JSON form.
struct ThreadOutboxProviderObservation {
  ThreadOutboxObservationSchema schema = ThreadOutboxObservationSchema::kV1;
  ThreadOutboxProtocolVersion protocol_version = ThreadOutboxProtocolVersion::kV1;
  NonEmptyString observation_id;
  NonEmptyString adapter_id;
  NonEmptyString provider;
  ThreadOutboxProviderOperation operation = ThreadOutboxProviderOperation::kPush;
  NonEmptyString request_id;
  ThreadOutboxObservationStatus status = ThreadOutboxObservationStatus::kAccepted;
  ThreadOutboxProviderIdempotencyObservation idempotency;
  std::optional<ThreadOutboxProviderLocator> provider_locator;
  std::optional<NonEmptyString> provider_event_id_hash;
  std::optional<ThreadOutboxProviderReadbackSummary> readback_summary;
  std::optional<std::vector<process::CredentialDeliveryObservation>> delivery_observations;
  std::optional<std::vector<Reference>> redaction_refs;
  std::optional<std::vector<ThreadOutboxProviderError>> errors;
  DateTimeString observed_at;
};

// These overloads are declared here so that generic reading code can find the spec from the
// struct's type. The forward declaration of RecordSpec is enough for returning references.
// ThreadOutboxProviderFetchTarget has none, because a codec in the source file reads it.
const base::RecordSpec<ThreadOutboxProviderTransport>& json_record_spec(const ThreadOutboxProviderTransport*);
const base::RecordSpec<ThreadOutboxProviderCredentialNeed>& json_record_spec(const ThreadOutboxProviderCredentialNeed*);
const base::RecordSpec<ThreadOutboxProviderReceiptCapabilities>& json_record_spec(
    const ThreadOutboxProviderReceiptCapabilities*);
const base::RecordSpec<ThreadOutboxProviderRedactionCapabilities>& json_record_spec(
    const ThreadOutboxProviderRedactionCapabilities*);
const base::RecordSpec<ThreadOutboxProviderManifest>& json_record_spec(const ThreadOutboxProviderManifest*);
const base::RecordSpec<ThreadOutboxProviderThreadLocator>& json_record_spec(const ThreadOutboxProviderThreadLocator*);
const base::RecordSpec<ThreadOutboxProviderLocator>& json_record_spec(const ThreadOutboxProviderLocator*);
const base::RecordSpec<ThreadOutboxProviderIdempotency>& json_record_spec(const ThreadOutboxProviderIdempotency*);
const base::RecordSpec<ThreadOutboxProviderRenderedPayload>& json_record_spec(
    const ThreadOutboxProviderRenderedPayload*);
const base::RecordSpec<ThreadOutboxProviderCredentialProfile>& json_record_spec(
    const ThreadOutboxProviderCredentialProfile*);
const base::RecordSpec<ThreadOutboxProviderReceiptContext>& json_record_spec(const ThreadOutboxProviderReceiptContext*);
const base::RecordSpec<ThreadOutboxProviderPush>& json_record_spec(const ThreadOutboxProviderPush*);
const base::RecordSpec<ThreadOutboxProviderFetch>& json_record_spec(const ThreadOutboxProviderFetch*);
const base::RecordSpec<ThreadOutboxProviderIdempotencyObservation>& json_record_spec(
    const ThreadOutboxProviderIdempotencyObservation*);
const base::RecordSpec<ThreadOutboxProviderReadbackSummary>& json_record_spec(
    const ThreadOutboxProviderReadbackSummary*);
const base::RecordSpec<ThreadOutboxProviderError>& json_record_spec(const ThreadOutboxProviderError*);
const base::RecordSpec<ThreadOutboxProviderObservation>& json_record_spec(const ThreadOutboxProviderObservation*);

// The readers of parsed documents (no position in refusals): a record as an
// object or as the array of its members.
base::ReadResult<ThreadOutboxProviderManifest> read_thread_outbox_provider_manifest(const base::JsonContent& value);
// Covers the shape of the document and of its nested records. Comparisons between members, such as
// body against hash, are not part of the spec.
base::ReadResult<ThreadOutboxProviderPush> read_thread_outbox_provider_push(const base::JsonContent& value);
// A fault anywhere inside the target is reported as a mismatch of the target as a whole, because
// both shapes are tried before refusing.
base::ReadResult<ThreadOutboxProviderFetch> read_thread_outbox_provider_fetch(const base::JsonContent& value);
// The observation from JSON text; refusals end in " at line L column C".
base::ReadResult<ThreadOutboxProviderObservation> read_thread_outbox_observation(std::string_view text);

// The frame of a request: compact JSON in the protocol's member order,
// absent optional members left out, ended by one line feed. Cannot fail.
std::string thread_outbox_push_frame(const ThreadOutboxProviderPush& push);
// Expects one of the target's two locators to be set; if both are, the thread locator is the one
// written.
std::string thread_outbox_fetch_frame(const ThreadOutboxProviderFetch& fetch);

// The observation as a JSON object (absent optional members left out).
base::JsonValue thread_outbox_observation_to_json(const ThreadOutboxProviderObservation& observation);

}  // namespace zelk::adapters
