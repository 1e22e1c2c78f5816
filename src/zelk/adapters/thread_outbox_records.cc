/*
 * Converts the protocol's documents between JSON and structs. On the way in, a RecordSpec per
 * struct names its JSON members, and specs nest: reading a push reads its locator, payload and
 * profile through their own specs. On the way out nothing is driven by the specs: requests are
 * written member by member, with helpers shared by push and fetch, and an observation is built as
 * a JSON object. A member added to a struct therefore has to be added to its spec and also to the
 * matching writer, if there is one. The name tables serve both directions, and the lasting state
 * is constant: the tables and the specs, each spec built on first use.
 */
#include "zelk/adapters/thread_outbox_records.h"

#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"

namespace zelk::adapters {
namespace {

using base::JsonContent;
using base::JsonReader;
using base::JsonWriter;
using base::ReadResult;
using base::RecordSpec;

// Entry i is the text of the enumerator with value i, so these tables keep the order in which the
// header declares the enumerators: kFetch has value 1 and kOperationNames[1] is "fetch". Swapping
// two entries would still compile, but would exchange their meanings.
constexpr std::string_view kOperationNames[] = {"push", "fetch"};
constexpr std::string_view kManifestSchemaNames[] = {"zelk.thread_outbox_provider.manifest.v1"};
// Shared by both requests and the observation, which differ in their schema text. The writers
// below take entry 0 of this table directly and do not consult the struct's protocol_version.
constexpr std::string_view kProtocolNames[] = {"zelk.thread_outbox_provider.v1"};
constexpr std::string_view kPushSchemaNames[] = {"zelk.thread_outbox_provider.push.v1"};
constexpr std::string_view kFetchSchemaNames[] = {"zelk.thread_outbox_provider.fetch.v1"};
constexpr std::string_view kObservationSchemaNames[] = {"zelk.thread_outbox_provider.observation.v1"};
constexpr std::string_view kTransportKindNames[] = {"process"};
constexpr std::string_view kPayloadFormatNames[] = {"markdown", "plain_text", "json"};
constexpr std::string_view kObservationStatusNames[] = {"accepted", "skipped", "failed"};
// Not interchangeable with kObservationStatusNames: success is split into "created" and "replayed"
// here, so "skipped" has index 2 in this table and index 1 in the other.
constexpr std::string_view kIdempotencyStatusNames[] = {"created", "replayed", "skipped", "failed"};

// The two shapes a fetch target may take, each an object of one member.
struct FetchThreadTarget {
  // The wrapper lets the target's single key be read as an ordinary required member.
  // FetchTargetCodec moves the locator out and drops the wrapper.
  ThreadOutboxProviderThreadLocator thread_locator;
};
struct FetchProviderTarget {
  ThreadOutboxProviderLocator provider_locator;
};

// The unnamed pointer parameter carries no data; its type alone selects the overload. This one
// sits in the unnamed namespace because its struct does too.
const RecordSpec<FetchThreadTarget>& json_record_spec(const FetchThreadTarget*) {
  // A function-local static is initialized once, on the first call, even when several threads
  // arrive together. Later calls return the same object, so the reference outlives the call.
  static const RecordSpec<FetchThreadTarget> spec(
      "struct ThreadOutboxProviderFetchThreadTarget",
      {base::required<&FetchThreadTarget::thread_locator>("thread_locator")});
  return spec;
}

const RecordSpec<FetchProviderTarget>& json_record_spec(const FetchProviderTarget*) {
  // Differs from the thread shape in its key alone at this level. That key is what decides between
  // the two attempts, since the target carries no tag.
  static const RecordSpec<FetchProviderTarget> spec(
      "struct ThreadOutboxProviderFetchProviderTarget",
      {base::required<&FetchProviderTarget::provider_locator>("provider_locator")});
  return spec;
}

// Every fault inside a target reads as the one untagged refusal: the
// refusals of the two attempts are dropped.
struct FetchTargetCodec {
  using Value = ThreadOutboxProviderFetchTarget;
  // Tries the two shapes in turn on content that is already parsed, which is why the same value
  // can be read twice. A target such as {"provider_locator": {...}} fails the first attempt for
  // want of "thread_locator" and is taken by the second.
  static ReadResult<Value> read(const JsonContent& c) {
    // The braces fill ThreadOutboxProviderFetchTarget by position, thread locator first, and leave
    // the other optional empty. This keeps the rule that one of the two is set; reordering the
    // struct's fields would break both returns.
    if (auto thread = base::read_json<FetchThreadTarget>(c)) return Value{std::move(thread->thread_locator), {}};
    if (auto provider = base::read_json<FetchProviderTarget>(c))
      return Value{{}, std::move(provider->provider_locator)};
    return std::unexpected(base::untagged_mismatch("ThreadOutboxProviderFetchTarget"));
  }
  // The streaming form first gathers the whole target into a JsonContent, because a reader that
  // has moved past the first attempt's input could not offer it to the second.
  static ReadResult<Value> read(JsonReader& r) {
    auto c = base::read_json_content(r);
    // A failure to read the content itself keeps its own error. Only content that was read but
    // fits neither shape gets the untagged refusal.
    if (!c) return std::unexpected(std::move(c.error()));
    return read(*c);
  }
};

// Writes the key and the array together, so the caller must be inside an open object. An empty
// vector gives "key":[]; leaving the member out is the caller's decision, made by testing the
// optional before the call.
void write_references(JsonWriter& w, std::string_view key, const std::vector<Reference>& refs) {
  w.key(key).begin_array();
  for (const Reference& ref : refs) base::write_reference(w, ref);
  w.end_array();
}

// Writes the value only: the caller must have written the key just before. The chain stops at
// key("thread_ref") because write_reference supplies that key's value, and nothing may be written
// between the two.
void write_thread_locator(JsonWriter& w, const ThreadOutboxProviderThreadLocator& t) {
  w.begin_object().member("provider", t.provider.str()).key("thread_ref");
  base::write_reference(w, t.thread_ref);
  w.member("locator", t.locator.str()).end_object();
}

// Like write_thread_locator, this expects its key to be written already. Its reference is
// optional, so the key "provider_ref" is written inside the test; a key without a value would
// spoil the frame.
void write_provider_locator(JsonWriter& w, const ThreadOutboxProviderLocator& l) {
  w.begin_object().member("provider", l.provider.str()).member("locator", l.locator.str());
  if (l.provider_ref) {
    w.key("provider_ref");
    base::write_reference(w, *l.provider_ref);
  }
  w.end_object();
}

// Unlike the locator writers, this one writes its own key, so calling it after a key of the
// caller's would put two keys in a row. Push and fetch both use it with the same member name.
void write_idempotency(JsonWriter& w, const ThreadOutboxProviderIdempotency& i) {
  w.key("idempotency").begin_object().member("key", i.key.str());
  if (i.content_hash) w.member("content_hash", i.content_hash->str());
  w.end_object();
}

// Opens and closes the "provider_profile" object itself. The credential references are not
// optional, so an empty list still appears as "credential_refs":[].
void write_profile(JsonWriter& w, const ThreadOutboxProviderCredentialProfile& p) {
  w.key("provider_profile")
      .begin_object()
      .member("provider", p.provider.str())
      .member("purpose", base::enum_name(p.purpose))
      .member("profile_id", p.profile_id.str())
      .member("delivery_mode", base::enum_name(p.delivery_mode));
  write_references(w, "credential_refs", p.credential_refs);
  w.end_object();
}

// The members every request ends with, from its credential references on.
void write_request_tail(JsonWriter& w, const std::vector<Reference>& credential_delivery_refs,
                        const ThreadOutboxProviderReceiptContext& c, const DateTimeString& requested_at) {
  // This list is a plain vector in both requests, so the member is present even when there are no
  // deliveries, as an empty array.
  write_references(w, "credential_delivery_refs", credential_delivery_refs);
  w.key("receipt_context").begin_object().key("harness_ref");
  base::write_reference(w, c.harness_ref);
  w.key("host_ref");
  base::write_reference(w, c.host_ref);
  // The two optional lists keep absent and empty apart: no value leaves the member out, while a
  // present but empty vector is written as [].
  if (c.authority_proof_refs) write_references(w, "authority_proof_refs", *c.authority_proof_refs);
  if (c.scope_refs) write_references(w, "scope_refs", *c.scope_refs);
  w.end_object();
  // The first end_object, above, closed "receipt_context"; this one closes the request object that
  // the frame function opened. Hence the tail has to be the last thing written before
  // finish_frame, and a member written after it would fall outside the request.
  w.member("requested_at", requested_at.str()).end_object();
}

std::string finish_frame(JsonWriter& w) {
  // Only non-finite numbers fail a writer, and a frame holds no number.
  std::string frame = w.finish().value_or(std::string());
  // The line feed ends the frame. Line breaks inside strings are escaped in JSON, so a body with
  // several lines does not add raw line feeds before this one.
  frame.push_back('\n');
  return frame;
}

}  // namespace

// As with the specs, the argument's type picks the table and its value is ignored. The spans point
// at constants with static storage, so they stay valid after the call.
std::span<const std::string_view> json_enum_names(ThreadOutboxProviderOperation) { return kOperationNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxManifestSchema) { return kManifestSchemaNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxProtocolVersion) { return kProtocolNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxPushSchema) { return kPushSchemaNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxFetchSchema) { return kFetchSchemaNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxObservationSchema) { return kObservationSchemaNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxTransportKind) { return kTransportKindNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxPayloadFormat) { return kPayloadFormatNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxObservationStatus) { return kObservationStatusNames; }
std::span<const std::string_view> json_enum_names(ThreadOutboxIdempotencyStatus) { return kIdempotencyStatusNames; }

std::string_view operation_name(ThreadOutboxProviderOperation operation) { return base::enum_name(operation); }

// Only "kind" has to be present. A transport without a command is therefore readable, and code
// that starts the process has to test the optional first.
const RecordSpec<ThreadOutboxProviderTransport>& json_record_spec(const ThreadOutboxProviderTransport*) {
  using T = ThreadOutboxProviderTransport;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderTransport",
                                  {base::required<&T::kind>("kind"), base::optional<&T::command>("command"),
                                   base::optional<&T::args>("args"), base::optional<&T::endpoint>("endpoint")});
  return spec;
}

const RecordSpec<ThreadOutboxProviderCredentialNeed>& json_record_spec(const ThreadOutboxProviderCredentialNeed*) {
  using T = ThreadOutboxProviderCredentialNeed;
  // In the fifth entry the two uses of "required" differ: base::required says that the member must
  // be present, and &T::required is the flag being read. A need that is not mandatory must thus
  // say "required": false outright.
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderCredentialNeed",
      {base::required<&T::provider>("provider"), base::required<&T::purpose>("purpose"),
       base::required<&T::profile_id>("profile_id"), base::required<&T::delivery_mode>("delivery_mode"),
       base::required<&T::required>("required"), base::optional<&T::scope_refs>("scope_refs")});
  return spec;
}

// The flags are required members, so their false defaults in the struct do not stand in for a
// missing one: a manifest has to state each capability, including those it lacks.
const RecordSpec<ThreadOutboxProviderReceiptCapabilities>& json_record_spec(
    const ThreadOutboxProviderReceiptCapabilities*) {
  using T = ThreadOutboxProviderReceiptCapabilities;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderReceiptCapabilities",
      {base::required<&T::idempotent_push>("idempotent_push"), base::required<&T::readback>("readback"),
       base::required<&T::stable_provider_event_hash>("stable_provider_event_hash")});
  return spec;
}

const RecordSpec<ThreadOutboxProviderRedactionCapabilities>& json_record_spec(
    const ThreadOutboxProviderRedactionCapabilities*) {
  using T = ThreadOutboxProviderRedactionCapabilities;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderRedactionCapabilities",
                                  {base::required<&T::redacts_credentials>("redacts_credentials"),
                                   base::required<&T::redacts_provider_payloads>("redacts_provider_payloads"),
                                   base::required<&T::supports_redaction_refs>("supports_redaction_refs")});
  return spec;
}

// The nested transport, needs and capabilities are read through the specs above.
// "credential_needs" is the one optional member; without it the field stays without a value, which
// differs from an empty list.
const RecordSpec<ThreadOutboxProviderManifest>& json_record_spec(const ThreadOutboxProviderManifest*) {
  using T = ThreadOutboxProviderManifest;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderManifest",
      {base::required<&T::schema>("schema"), base::required<&T::protocol_version>("protocol_version"),
       base::required<&T::adapter_id>("adapter_id"), base::required<&T::provider>("provider"),
       base::required<&T::name>("name"), base::required<&T::version>("version"),
       base::required<&T::supported_operations>("supported_operations"), base::required<&T::transport>("transport"),
       base::optional<&T::credential_needs>("credential_needs"),
       base::required<&T::receipt_capabilities>("receipt_capabilities"),
       base::required<&T::redaction_capabilities>("redaction_capabilities")});
  return spec;
}

const RecordSpec<ThreadOutboxProviderThreadLocator>& json_record_spec(const ThreadOutboxProviderThreadLocator*) {
  using T = ThreadOutboxProviderThreadLocator;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderThreadLocator",
      {base::required<&T::provider>("provider"), base::required<&T::thread_ref>("thread_ref"),
       base::required<&T::locator>("locator")});
  return spec;
}

// The reference is optional here, whereas ThreadOutboxProviderThreadLocator requires its
// "thread_ref". The same spec serves a fetch target and the locator in an observation.
const RecordSpec<ThreadOutboxProviderLocator>& json_record_spec(const ThreadOutboxProviderLocator*) {
  using T = ThreadOutboxProviderLocator;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderLocator",
                                  {base::required<&T::provider>("provider"), base::required<&T::locator>("locator"),
                                   base::optional<&T::provider_ref>("provider_ref")});
  return spec;
}

const RecordSpec<ThreadOutboxProviderIdempotency>& json_record_spec(const ThreadOutboxProviderIdempotency*) {
  using T = ThreadOutboxProviderIdempotency;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderIdempotency",
                                  {base::required<&T::key>("key"), base::optional<&T::content_hash>("content_hash")});
  return spec;
}

// The hash is read as text beside the body. The spec describes members one at a time and does not
// compare the two.
const RecordSpec<ThreadOutboxProviderRenderedPayload>& json_record_spec(const ThreadOutboxProviderRenderedPayload*) {
  using T = ThreadOutboxProviderRenderedPayload;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderRenderedPayload",
      {base::required<&T::format>("format"), base::required<&T::body>("body"),
       base::optional<&T::body_sha256>("body_sha256"), base::optional<&T::redaction_refs>("redaction_refs")});
  return spec;
}

// Shares four members with the credential need but replaces the need's flag and scopes by the
// references themselves, which must be present even if the list is empty.
const RecordSpec<ThreadOutboxProviderCredentialProfile>& json_record_spec(
    const ThreadOutboxProviderCredentialProfile*) {
  using T = ThreadOutboxProviderCredentialProfile;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderCredentialProfile",
      {base::required<&T::provider>("provider"), base::required<&T::purpose>("purpose"),
       base::required<&T::profile_id>("profile_id"), base::required<&T::delivery_mode>("delivery_mode"),
       base::required<&T::credential_refs>("credential_refs")});
  return spec;
}

const RecordSpec<ThreadOutboxProviderReceiptContext>& json_record_spec(const ThreadOutboxProviderReceiptContext*) {
  using T = ThreadOutboxProviderReceiptContext;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderReceiptContext",
      {base::required<&T::harness_ref>("harness_ref"), base::required<&T::host_ref>("host_ref"),
       base::optional<&T::authority_proof_refs>("authority_proof_refs"), base::optional<&T::scope_refs>("scope_refs")});
  return spec;
}

// No member is optional at this level; optional ones occur only inside the nested records. The
// entries follow the order in which thread_outbox_push_frame writes them, which helps when
// comparing the two after a change.
const RecordSpec<ThreadOutboxProviderPush>& json_record_spec(const ThreadOutboxProviderPush*) {
  using T = ThreadOutboxProviderPush;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderPush",
      {base::required<&T::schema>("schema"), base::required<&T::protocol_version>("protocol_version"),
       base::required<&T::push_id>("push_id"), base::required<&T::adapter_id>("adapter_id"),
       base::required<&T::provider>("provider"), base::required<&T::outbox_entry_id>("outbox_entry_id"),
       base::required<&T::thread_locator>("thread_locator"), base::required<&T::idempotency>("idempotency"),
       base::required<&T::payload>("payload"), base::required<&T::provider_profile>("provider_profile"),
       base::required<&T::credential_delivery_refs>("credential_delivery_refs"),
       base::required<&T::receipt_context>("receipt_context"), base::required<&T::requested_at>("requested_at")});
  return spec;
}

// The target names FetchTargetCodec explicitly because its struct has no spec of its own: it is a
// choice between two shapes, not a record with fixed members. The other nested records are found
// through their specs.
const RecordSpec<ThreadOutboxProviderFetch>& json_record_spec(const ThreadOutboxProviderFetch*) {
  using T = ThreadOutboxProviderFetch;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderFetch",
      {base::required<&T::schema>("schema"), base::required<&T::protocol_version>("protocol_version"),
       base::required<&T::fetch_id>("fetch_id"), base::required<&T::adapter_id>("adapter_id"),
       base::required<&T::provider>("provider"), base::required<&T::target, FetchTargetCodec>("target"),
       base::optional<&T::readback_cursor>("readback_cursor"), base::required<&T::idempotency>("idempotency"),
       base::required<&T::provider_profile>("provider_profile"),
       base::required<&T::credential_delivery_refs>("credential_delivery_refs"),
       base::required<&T::receipt_context>("receipt_context"), base::required<&T::requested_at>("requested_at")});
  return spec;
}

// The status is required, so the struct's default of kCreated is not what a reader falls back on
// when the member is missing.
const RecordSpec<ThreadOutboxProviderIdempotencyObservation>& json_record_spec(
    const ThreadOutboxProviderIdempotencyObservation*) {
  using T = ThreadOutboxProviderIdempotencyObservation;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderIdempotencyObservation",
                                  {base::required<&T::key>("key"), base::required<&T::status>("status"),
                                   base::optional<&T::original_observation_ref>("original_observation_ref")});
  return spec;
}

// The count must be present, even when it is zero; the cursor and the latest event's hash may be
// missing, as they can be when nothing was read.
const RecordSpec<ThreadOutboxProviderReadbackSummary>& json_record_spec(const ThreadOutboxProviderReadbackSummary*) {
  using T = ThreadOutboxProviderReadbackSummary;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderReadbackSummary",
                                  {base::required<&T::item_count>("item_count"), base::optional<&T::cursor>("cursor"),
                                   base::optional<&T::latest_provider_event_id_hash>("latest_provider_event_id_hash")});
  return spec;
}

const RecordSpec<ThreadOutboxProviderError>& json_record_spec(const ThreadOutboxProviderError*) {
  using T = ThreadOutboxProviderError;
  static const RecordSpec<T> spec("struct ThreadOutboxProviderError",
                                  {base::required<&T::code>("code"), base::required<&T::message>("message"),
                                   base::required<&T::retryable>("retryable")});
  return spec;
}

// Status and idempotency are both required, while what depends on the outcome is optional:
// locator, event hash, readback summary and errors. The spec does not tie these to the status, so
// a failed observation without errors still has the right shape.
const RecordSpec<ThreadOutboxProviderObservation>& json_record_spec(const ThreadOutboxProviderObservation*) {
  using T = ThreadOutboxProviderObservation;
  static const RecordSpec<T> spec(
      "struct ThreadOutboxProviderObservation",
      {base::required<&T::schema>("schema"), base::required<&T::protocol_version>("protocol_version"),
       base::required<&T::observation_id>("observation_id"), base::required<&T::adapter_id>("adapter_id"),
       base::required<&T::provider>("provider"), base::required<&T::operation>("operation"),
       base::required<&T::request_id>("request_id"), base::required<&T::status>("status"),
       base::required<&T::idempotency>("idempotency"), base::optional<&T::provider_locator>("provider_locator"),
       base::optional<&T::provider_event_id_hash>("provider_event_id_hash"),
       base::optional<&T::readback_summary>("readback_summary"),
       base::optional<&T::delivery_observations>("delivery_observations"),
       base::optional<&T::redaction_refs>("redaction_refs"), base::optional<&T::errors>("errors"),
       base::required<&T::observed_at>("observed_at")});
  return spec;
}

// The spec does the whole work here: the result is either a complete struct or the refusal, never
// a partly filled manifest.
ReadResult<ThreadOutboxProviderManifest> read_thread_outbox_provider_manifest(const JsonContent& value) {
  return base::read_json<ThreadOutboxProviderManifest>(value);
}

ReadResult<ThreadOutboxProviderPush> read_thread_outbox_provider_push(const JsonContent& value) {
  return base::read_json<ThreadOutboxProviderPush>(value);
}

ReadResult<ThreadOutboxProviderFetch> read_thread_outbox_provider_fetch(const JsonContent& value) {
  return base::read_json<ThreadOutboxProviderFetch>(value);
}

// Starts from raw text, unlike the three readers above, so errors of JSON syntax and of document
// shape both come back through this one result.
ReadResult<ThreadOutboxProviderObservation> read_thread_outbox_observation(std::string_view text) {
  return base::read_json_text<ThreadOutboxProviderObservation>(text);
}

// Writes the request in one pass. The object opened here is closed in write_request_tail, so the
// calls below form a fixed sequence and cannot be reordered without changing the member order or
// the nesting.
std::string thread_outbox_push_frame(const ThreadOutboxProviderPush& p) {
  JsonWriter w;
  w.begin_object()
      .member("schema", kPushSchemaNames[0])
      .member("protocol_version", kProtocolNames[0])
      .member("push_id", p.push_id.str())
      .member("adapter_id", p.adapter_id.str())
      .member("provider", p.provider.str())
      .member("outbox_entry_id", p.outbox_entry_id.str())
      .key("thread_locator");
  write_thread_locator(w, p.thread_locator);
  write_idempotency(w, p.idempotency);
  // The body is always written as a JSON string, even when the format is "json". A body of {"a":1}
  // thus appears in the frame as "body":"{\"a\":1}", and the receiver has to parse it a second
  // time.
  w.key("payload")
      .begin_object()
      .member("format", base::enum_name(p.payload.format))
      .member("body", p.payload.body.str());
  if (p.payload.body_sha256) w.member("body_sha256", p.payload.body_sha256->str());
  if (p.payload.redaction_refs) write_references(w, "redaction_refs", *p.payload.redaction_refs);
  w.end_object();
  write_profile(w, p.provider_profile);
  write_request_tail(w, p.credential_delivery_refs, p.receipt_context, p.requested_at);
  return finish_frame(w);
}

// Follows the same sequence as the push, with a target in place of thread locator and payload. The
// tail again closes the outer object.
std::string thread_outbox_fetch_frame(const ThreadOutboxProviderFetch& f) {
  JsonWriter w;
  w.begin_object()
      .member("schema", kFetchSchemaNames[0])
      .member("protocol_version", kProtocolNames[0])
      .member("fetch_id", f.fetch_id.str())
      .member("adapter_id", f.adapter_id.str())
      .member("provider", f.provider.str())
      .key("target")
      .begin_object();
  // At most one branch writes, so the thread locator wins if both are set, in line with the order
  // FetchTargetCodec tries. With neither set the target would be {}, which that codec refuses,
  // since both shapes require their member.
  if (f.target.thread_locator) {
    w.key("thread_locator");
    write_thread_locator(w, *f.target.thread_locator);
  } else if (f.target.provider_locator) {
    w.key("provider_locator");
    write_provider_locator(w, *f.target.provider_locator);
  }
  w.end_object();
  if (f.readback_cursor) w.member("readback_cursor", f.readback_cursor->str());
  write_idempotency(w, f.idempotency);
  write_profile(w, f.provider_profile);
  write_request_tail(w, f.credential_delivery_refs, f.receipt_context, f.requested_at);
  return finish_frame(w);
}

// Builds a value instead of text, so there is no frame and no closing line feed. Each nested
// object is completed in a local variable and then moved into the result.
base::JsonValue thread_outbox_observation_to_json(const ThreadOutboxProviderObservation& o) {
  base::JsonObject out;
  out["schema"] = std::string(kObservationSchemaNames[0]);
  out["protocol_version"] = std::string(kProtocolNames[0]);
  out["observation_id"] = o.observation_id.str();
  out["adapter_id"] = o.adapter_id.str();
  out["provider"] = o.provider.str();
  // The names are views into the static tables; the std::string makes a copy for the JSON value to
  // hold.
  out["operation"] = std::string(operation_name(o.operation));
  out["request_id"] = o.request_id.str();
  out["status"] = std::string(base::enum_name(o.status));
  base::JsonObject idempotency{{"key", o.idempotency.key.str()},
                               {"status", std::string(base::enum_name(o.idempotency.status))}};
  if (o.idempotency.original_observation_ref) {
    idempotency["original_observation_ref"] = base::reference_to_json(*o.idempotency.original_observation_ref);
  }
  out["idempotency"] = std::move(idempotency);
  if (o.provider_locator) {
    base::JsonObject locator{{"provider", o.provider_locator->provider.str()},
                             {"locator", o.provider_locator->locator.str()}};
    if (o.provider_locator->provider_ref) {
      locator["provider_ref"] = base::reference_to_json(*o.provider_locator->provider_ref);
    }
    out["provider_locator"] = std::move(locator);
  }
  if (o.provider_event_id_hash) out["provider_event_id_hash"] = o.provider_event_id_hash->str();
  if (o.readback_summary) {
    // The count stays a number. It is the one numeric member that this function itself writes, and
    // zero is written like any other count.
    base::JsonObject summary{{"item_count", o.readback_summary->item_count}};
    if (o.readback_summary->cursor) summary["cursor"] = o.readback_summary->cursor->str();
    if (o.readback_summary->latest_provider_event_id_hash) {
      summary["latest_provider_event_id_hash"] = o.readback_summary->latest_provider_event_id_hash->str();
    }
    out["readback_summary"] = std::move(summary);
  }
  // Tests whether the list is present, not whether it has elements: a present but empty list gives
  // "delivery_observations": [], and an absent one gives no member.
  if (o.delivery_observations) {
    base::JsonArray deliveries;
    for (const auto& d : *o.delivery_observations) {
      deliveries.push_back(process::serialize_credential_delivery_observation(d));
    }
    out["delivery_observations"] = std::move(deliveries);
  }
  if (o.redaction_refs) out["redaction_refs"] = base::references_to_json(*o.redaction_refs);
  if (o.errors) {
    base::JsonArray errors;
    // Each error is written with its flag, also when "retryable" is false, because the reader
    // requires all three members.
    for (const auto& e : *o.errors) {
      errors.push_back(
          base::JsonObject{{"code", e.code.str()}, {"message", e.message.str()}, {"retryable", e.retryable}});
    }
    out["errors"] = std::move(errors);
  }
  out["observed_at"] = o.observed_at.str();
  return out;
}

}  // namespace zelk::adapters
