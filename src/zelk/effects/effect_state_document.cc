/*
 * Converts the effects state, named families that hold maps of records, between C++ structs and
 * JSON. Reading is driven by tables: a json_record_spec overload lists the members of one struct,
 * and the read functions name the struct to the generic reader. Writing is done by hand in the
 * write_record overloads, which emit members in the order of the tables and nest through
 * write_map. A new field therefore has to be added on both sides. Before producing text, both
 * public writers check that the free-form `outputs` values are shallow enough to be read again.
 */
#include "zelk/effects/effect_state_document.h"

#include <array>
#include <utility>

#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"

namespace zelk::effects {

using base::defaulted;
using base::JsonWriter;
using base::optional;
using base::RecordSpec;
using base::required;

namespace {

// These arrays carry no enumerator values, so a name's position is its only link to its
// enumerator: keep the order in step with the enum. The strings themselves are part of the stored
// format, and renaming one changes what existing files mean to the reader.
constexpr std::array<std::string_view, 3> kIntentStatusNames = {"open", "sealed", "escalated"};
constexpr std::array<std::string_view, 5> kPhaseNames = {"provisional", "in_flight", "sealed", "failed", "reversed"};
constexpr std::array<std::string_view, 3> kItemStatusNames = {"reserved", "sealed", "escalated"};
constexpr std::array<std::string_view, 3> kMutationStatusNames = {"partial", "fulfilled", "escalated"};
constexpr std::array<std::string_view, 3> kRecoveryStateNames = {"in_flight", "sealed", "escalated"};

// The writers refuse a value that is too deep with the reader's own message, so the limit is
// reported alike in both directions.
constexpr std::string_view kRecursionLimit = base::read_messages::kRecursionLimit;

// Levels the stored file opens above a value of an entry's `outputs`: the
// document, `families`, the family, `idempotency_entries`, the entry and
// `outputs`. The reader allows 127 levels in all.
constexpr size_t kLevelsAboveOutputs = 6;
// With 127 levels in all, 127 - 6 leaves 121 for one output value. The hosted commit body opens
// just five levels above such a value (body, `state`, `idempotency_entries`, entry, `outputs`), so
// the same bound holds there with one level to spare. Wrapping the document in a further object
// would mean raising kLevelsAboveOutputs.
constexpr size_t kMaxOutputsValueLevels = base::JsonReader::kDefaultDepth - 1 - kLevelsAboveOutputs;

}  // namespace

// The unnamed parameter only selects the overload; its value is not read. The spans point at
// constants with static storage, so they stay valid for the whole run.
std::span<const std::string_view> json_enum_names(EffectFinalityIntentStatus) { return kIntentStatusNames; }
std::span<const std::string_view> json_enum_names(EffectFinalityPhase) { return kPhaseNames; }
std::span<const std::string_view> json_enum_names(EffectRunSpendLedgerItemStatus) { return kItemStatusNames; }
std::span<const std::string_view> json_enum_names(EffectMutationStatus) { return kMutationStatusNames; }
std::span<const std::string_view> json_enum_names(EffectRecoveryState) { return kRecoveryStateNames; }

// Joins the parts with the control character 0x1F between them. Empty parts keep their separators,
// so {"a", "", "b"} and {"a", "b"} give different keys. Different lists of the same length are
// certain to give different keys only while no part contains 0x1F itself.
std::string effect_state_key(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool first = true;
  for (std::string_view part : parts) {
    // A flag is used instead of testing `out.empty()`, because an empty first part must still be
    // followed by a separator: {"", "b"} gives 0x1F and `b`, not plain `b`.
    if (!first) out += '\x1f';
    first = false;
    out += part;
  }
  return out;
}

// The order rail, counterparty, key is part of the result: changing it would change the derived
// keys, and entries saved under the old ones would no longer be found.
std::string effect_state_key(const EffectIdempotencyKey& key) {
  return effect_state_key({key.rail, key.counterparty, key.key});
}

// The member tables, found by the record toolkit through argument-dependent lookup.
const RecordSpec<EffectIdempotencyKey>& json_record_spec(const EffectIdempotencyKey*) {
  static const RecordSpec<EffectIdempotencyKey> spec("struct EffectIdempotencyKey",
                                                     {
                                                         required<&EffectIdempotencyKey::rail>("rail"),
                                                         required<&EffectIdempotencyKey::counterparty>("counterparty"),
                                                         required<&EffectIdempotencyKey::key>("key"),
                                                     });
  return spec;
}

// `rail` and `counterparty` occur twice, inside the nested `idempotency_key` object and next to
// it. The table reads both places independently and does not compare them.
const RecordSpec<EffectFinalityIntent>& json_record_spec(const EffectFinalityIntent*) {
  using R = EffectFinalityIntent;
  static const RecordSpec<R> spec("struct EffectFinalityIntent", {
                                                                    required<&R::idempotency_key>("idempotency_key"),
                                                                    required<&R::rail>("rail"),
                                                                    required<&R::amount_minor>("amount_minor"),
                                                                    required<&R::currency>("currency"),
                                                                    required<&R::counterparty>("counterparty"),
                                                                    required<&R::spend_capability_ref>(
                                                                        "spend_capability_ref"),
                                                                    required<&R::act_id>("act_id"),
                                                                    required<&R::status>("status"),
                                                                });
  return spec;
}

// The members marked `optional` are std::optional in the struct. Their writer emits null when they
// are empty instead of dropping the name, so the table has to accept that form for a written
// record to be read again.
const RecordSpec<EffectFinalityRecord>& json_record_spec(const EffectFinalityRecord*) {
  using R = EffectFinalityRecord;
  static const RecordSpec<R> spec("struct EffectFinalityRecord",
                                  {
                                      required<&R::money_movement_id>("money_movement_id"),
                                      required<&R::rail>("rail"),
                                      required<&R::phase>("phase"),
                                      optional<&R::confirmation_depth>("confirmation_depth"),
                                      optional<&R::finality_threshold>("finality_threshold"),
                                      required<&R::original_receipt_ref>("original_receipt_ref"),
                                      required<&R::latest_receipt_ref>("latest_receipt_ref"),
                                      optional<&R::terminal_reason>("terminal_reason"),
                                      required<&R::updated_at>("updated_at"),
                                  });
  return spec;
}

const RecordSpec<EffectFinalityEventRecord>& json_record_spec(const EffectFinalityEventRecord*) {
  using R = EffectFinalityEventRecord;
  static const RecordSpec<R> spec("struct EffectFinalityEventRecord",
                                  {
                                      required<&R::provider_event_id>("provider_event_id"),
                                      required<&R::rail>("rail"),
                                      required<&R::event_kind>("event_kind"),
                                      required<&R::received_at>("received_at"),
                                      required<&R::signature_digest>("signature_digest"),
                                      required<&R::money_movement_id>("money_movement_id"),
                                      required<&R::result_phase>("result_phase"),
                                  });
  return spec;
}

// Only `receipt_ref` may be absent; an item without one is written with null in its place.
const RecordSpec<EffectRunSpendLedgerItem>& json_record_spec(const EffectRunSpendLedgerItem*) {
  using R = EffectRunSpendLedgerItem;
  static const RecordSpec<R> spec("struct EffectRunSpendLedgerItem",
                                  {
                                      required<&R::idempotency_key>("idempotency_key"),
                                      required<&R::amount_minor>("amount_minor"),
                                      required<&R::status>("status"),
                                      optional<&R::receipt_ref>("receipt_ref"),
                                  });
  return spec;
}

// `entries` is a nested map, written by write_map like the maps of the family itself. The totals
// `reserved_minor` and `sealed_minor` are stored beside it as separate numbers; neither reading
// nor writing here recomputes them from the entries.
const RecordSpec<EffectRunSpendLedgerEntry>& json_record_spec(const EffectRunSpendLedgerEntry*) {
  using R = EffectRunSpendLedgerEntry;
  static const RecordSpec<R> spec("struct EffectRunSpendLedgerEntry",
                                  {
                                      required<&R::run_id>("run_id"),
                                      required<&R::authority_ref>("authority_ref"),
                                      required<&R::currency>("currency"),
                                      required<&R::max_per_run_units>("max_per_run_units"),
                                      required<&R::reserved_minor>("reserved_minor"),
                                      required<&R::sealed_minor>("sealed_minor"),
                                      required<&R::entries>("entries"),
                                  });
  return spec;
}

// Keeps the same totals and nested entries as the per-run ledger, but is described by `period` and
// `window_start` in place of `run_id`. Both are plain text here, so their format is left to the
// code that uses the records.
const RecordSpec<EffectPeriodSpendLedgerEntry>& json_record_spec(const EffectPeriodSpendLedgerEntry*) {
  using R = EffectPeriodSpendLedgerEntry;
  static const RecordSpec<R> spec("struct EffectPeriodSpendLedgerEntry",
                                  {
                                      required<&R::authority_ref>("authority_ref"),
                                      required<&R::currency>("currency"),
                                      required<&R::max_per_period_units>("max_per_period_units"),
                                      required<&R::period>("period"),
                                      required<&R::window_start>("window_start"),
                                      required<&R::reserved_minor>("reserved_minor"),
                                      required<&R::sealed_minor>("sealed_minor"),
                                      required<&R::entries>("entries"),
                                  });
  return spec;
}

// `idempotency_key` is a single string in this record, unlike the three-part object that the other
// records store under the same name. The two forms are not interchangeable in the JSON.
const RecordSpec<PaymentSupervisorProof>& json_record_spec(const PaymentSupervisorProof*) {
  using R = PaymentSupervisorProof;
  static const RecordSpec<R> spec("struct PaymentSupervisorProof",
                                  {
                                      required<&R::verifier_id>("verifier_id"),
                                      required<&R::proof_ref>("proof_ref"),
                                      required<&R::rail>("rail"),
                                      required<&R::counterparty>("counterparty"),
                                      required<&R::amount_minor>("amount_minor"),
                                      required<&R::currency>("currency"),
                                      required<&R::idempotency_key>("idempotency_key"),
                                      required<&R::spend_capability_ref>("spend_capability_ref"),
                                      required<&R::act_id>("act_id"),
                                      required<&R::receipt_ref>("receipt_ref"),
                                      required<&R::receipt_digest>("receipt_digest"),
                                      required<&R::evidence_digest>("evidence_digest"),
                                  });
  return spec;
}

// Nests two further records, the key object and the supervisor proof, each read through its own
// table. Receipt reference, receipt digest, amount and currency appear both here and in the proof,
// and this layer does not check that they agree.
const RecordSpec<EffectIdempotencyEntry>& json_record_spec(const EffectIdempotencyEntry*) {
  using R = EffectIdempotencyEntry;
  static const RecordSpec<R> spec("struct EffectIdempotencyEntry",
                                  {
                                      required<&R::idempotency_key>("idempotency_key"),
                                      required<&R::receipt_ref>("receipt_ref"),
                                      required<&R::receipt_created_at>("receipt_created_at"),
                                      required<&R::receipt_digest>("receipt_digest"),
                                      required<&R::rail_proof_ref>("rail_proof_ref"),
                                      required<&R::supervisor_proof>("supervisor_proof"),
                                      required<&R::amount_minor>("amount_minor"),
                                      required<&R::currency>("currency"),
                                      required<&R::outputs>("outputs"),
                                  });
  return spec;
}

// `recovery_state` is optional here but required in EffectMutation, so code that handles a
// consumption has to allow for a missing state.
const RecordSpec<EffectCapabilityConsumption>& json_record_spec(const EffectCapabilityConsumption*) {
  using R = EffectCapabilityConsumption;
  static const RecordSpec<R> spec("struct EffectCapabilityConsumption",
                                  {
                                      required<&R::capability_ref>("capability_ref"),
                                      required<&R::idempotency_key>("idempotency_key"),
                                      optional<&R::receipt_ref>("receipt_ref"),
                                      optional<&R::recovery_state>("recovery_state"),
                                  });
  return spec;
}

const RecordSpec<EffectMutation>& json_record_spec(const EffectMutation*) {
  using R = EffectMutation;
  static const RecordSpec<R> spec("struct EffectMutation", {
                                                              required<&R::idempotency_key>("idempotency_key"),
                                                              required<&R::rail>("rail"),
                                                              required<&R::amount_minor>("amount_minor"),
                                                              required<&R::currency>("currency"),
                                                              required<&R::counterparty>("counterparty"),
                                                              required<&R::status>("status"),
                                                              optional<&R::proof_ref>("proof_ref"),
                                                              required<&R::recovery_state>("recovery_state"),
                                                          });
  return spec;
}

// The maps are `defaulted` where other tables say `required`, so a family may leave some of them
// out. The writer always emits all eight, with an empty map as `{}`, so a sparse family comes back
// out in full form.
const RecordSpec<EffectFamilyState>& json_record_spec(const EffectFamilyState*) {
  using R = EffectFamilyState;
  static const RecordSpec<R> spec(
      "struct EffectFamilyState", {
                                      defaulted<&R::finality_intents>("finality_intents"),
                                      defaulted<&R::finality_records>("finality_records"),
                                      defaulted<&R::finality_events>("finality_events"),
                                      defaulted<&R::run_spend_ledger>("run_spend_ledger"),
                                      defaulted<&R::period_spend_ledger>("period_spend_ledger"),
                                      defaulted<&R::idempotency_entries>("idempotency_entries"),
                                      defaulted<&R::consumed_spend_capabilities>("consumed_spend_capabilities"),
                                      defaulted<&R::rail_mutations>("rail_mutations"),
                                  });
  return spec;
}

// `schema_version` has to be present, but its value is not compared with anything here; callers of
// read_effect_state_document receive it as read.
const RecordSpec<EffectStateDocument>& json_record_spec(const EffectStateDocument*) {
  using R = EffectStateDocument;
  static const RecordSpec<R> spec("struct EffectStateDocument", {
                                                                   required<&R::schema_version>("schema_version"),
                                                                   required<&R::families>("families"),
                                                               });
  return spec;
}

// This record is only read, so it has a table but no write_record overload. Its counterpart for
// sending, the commit body, is put together directly in write_hosted_commit_body.
const RecordSpec<HostedFamilyResponse>& json_record_spec(const HostedFamilyResponse*) {
  using R = HostedFamilyResponse;
  static const RecordSpec<R> spec("struct HostedFamilyResponse", {
                                                                    required<&R::state>("state"),
                                                                    required<&R::version>("version"),
                                                                });
  return spec;
}

base::ReadResult<EffectStateDocument> read_effect_state_document(std::string_view text) {
  return base::read_json_text<EffectStateDocument>(text);
}

// Takes a reader instead of text, so a family can be read as a value inside a larger JSON input
// that the caller is already walking through.
base::ReadResult<EffectFamilyState> read_effect_family_state(base::JsonReader& reader) {
  return base::read_json<EffectFamilyState>(reader);
}

base::ReadResult<HostedFamilyResponse> read_hosted_family_response(std::string_view text) {
  return base::read_json_text<HostedFamilyResponse>(text);
}

// Starts from JSON content that is already held in memory, but goes through the same member table
// as a proof nested in a stored entry.
base::ReadResult<PaymentSupervisorProof> read_payment_supervisor_proof(const base::JsonContent& value) {
  return base::read_json<PaymentSupervisorProof>(value);
}

namespace {

// Levels of nesting a value opens (0 for a scalar), counted no further than
// `limit` + 1 so a value built in code of any depth costs little.
size_t nesting_levels(const base::JsonValue& value, size_t limit) {
  // At limit 0 a container counts as one level without a look inside, which is what stops the
  // recursion. With limit 1, `[[[]]]` gives 2 rather than its true 3: enough to show that the
  // limit is exceeded.
  if (limit == 0) return value.is_array() || value.is_object() ? 1 : 0;
  size_t deepest = 0;
  if (value.is_array()) {
    for (const auto& v : value.as_array()) deepest = std::max(deepest, nesting_levels(v, limit - 1));
  } else if (value.is_object()) {
    for (const auto& [k, v] : value.as_object()) deepest = std::max(deepest, nesting_levels(v, limit - 1));
  } else {
    return 0;
  }
  // Adds the level this container opens itself. An empty array gives 0 + 1 = 1, and `{"a":[1]}`
  // gives 2: the number counts 0, the array 1, the object 2.
  return deepest + 1;
}

// Guards against writing text that the reader would then refuse. Only `outputs` needs the check,
// since it is the one member holding arbitrary JSON; the rest of a family has a fixed, shallow
// shape. A value of 121 levels passes, as 6 + 121 = 127, and one of 122 is rejected.
bool outputs_readable_back(const EffectFamilyState& state) {
  for (const auto& [key, entry] : state.idempotency_entries) {
    for (const auto& [name, value] : entry.outputs) {
      if (nesting_levels(value, kMaxOutputsValueLevels) > kMaxOutputsValueLevels) return false;
    }
  }
  return true;
}

// Every record writer, declared before the map writer that calls them.
void write_record(JsonWriter& w, const EffectFinalityIntent& r);
// These declarations are needed, not just tidy. write_map is a template, and its call to
// write_record finds overloads in this unnamed namespace only if they are declared above it; the
// later lookup by argument type does not search unnamed namespaces. A new record type kept in a
// map needs a line here. PaymentSupervisorProof has none because it is written by a direct call
// placed after its definition.
void write_record(JsonWriter& w, const EffectFinalityRecord& r);
void write_record(JsonWriter& w, const EffectFinalityEventRecord& r);
void write_record(JsonWriter& w, const EffectRunSpendLedgerItem& r);
void write_record(JsonWriter& w, const EffectRunSpendLedgerEntry& r);
void write_record(JsonWriter& w, const EffectPeriodSpendLedgerEntry& r);
void write_record(JsonWriter& w, const EffectIdempotencyEntry& r);
void write_record(JsonWriter& w, const EffectCapabilityConsumption& r);
void write_record(JsonWriter& w, const EffectMutation& r);
void write_record(JsonWriter& w, const EffectFamilyState& s);

// Writes the enumerator's name and not its number, so the stored text does not depend on the
// enum's numeric values.
template <class E>
void write_enum(JsonWriter& w, std::string_view name, E value) {
  w.key(name).string(base::enum_name(value));
}

void write_text(JsonWriter& w, std::string_view name, std::string_view value) { w.key(name).string(value); }

void write_u64(JsonWriter& w, std::string_view name, uint64_t value) { w.key(name).unsigned_integer(value); }

// The name is written even when there is no value, so a record has the same members every time. An
// empty string stays distinct from an absent one: the first is written as `""`, the second as
// null.
void write_optional_text(JsonWriter& w, std::string_view name, const std::optional<std::string>& value) {
  w.key(name);
  if (value) w.string(*value);
  else w.null();
}

// Tests whether a value is present, not whether it is nonzero: a depth of 0 is written as 0, and
// only an absent one as null.
void write_optional_u64(JsonWriter& w, std::string_view name, const std::optional<uint64_t>& value) {
  w.key(name);
  if (value) w.unsigned_integer(*value);
  else w.null();
}

// Writes the key as an object of three strings. This is separate from effect_state_key, which
// joins the same three parts into one string.
void write_key(JsonWriter& w, std::string_view name, const EffectIdempotencyKey& key) {
  w.key(name).begin_object();
  write_text(w, "rail", key.rail);
  write_text(w, "counterparty", key.counterparty);
  write_text(w, "key", key.key);
  w.end_object();
}

// The member names are repeated from this struct's table and must be spelled the same there, since
// the compiler does not compare the two. That holds for each writer below.
void write_record(JsonWriter& w, const EffectFinalityIntent& r) {
  w.begin_object();
  write_key(w, "idempotency_key", r.idempotency_key);
  write_text(w, "rail", r.rail);
  write_u64(w, "amount_minor", r.amount_minor);
  write_text(w, "currency", r.currency);
  write_text(w, "counterparty", r.counterparty);
  write_text(w, "spend_capability_ref", r.spend_capability_ref);
  write_text(w, "act_id", r.act_id);
  write_enum(w, "status", r.status);
  w.end_object();
}

// Depth, threshold and reason go through the optional helpers, matching the members that the table
// marks `optional`; a plain write_text would not accept them.
void write_record(JsonWriter& w, const EffectFinalityRecord& r) {
  w.begin_object();
  write_text(w, "money_movement_id", r.money_movement_id);
  write_text(w, "rail", r.rail);
  write_enum(w, "phase", r.phase);
  write_optional_u64(w, "confirmation_depth", r.confirmation_depth);
  write_optional_u64(w, "finality_threshold", r.finality_threshold);
  write_text(w, "original_receipt_ref", r.original_receipt_ref);
  write_text(w, "latest_receipt_ref", r.latest_receipt_ref);
  write_optional_text(w, "terminal_reason", r.terminal_reason);
  write_text(w, "updated_at", r.updated_at);
  w.end_object();
}

void write_record(JsonWriter& w, const EffectFinalityEventRecord& r) {
  w.begin_object();
  write_text(w, "provider_event_id", r.provider_event_id);
  write_text(w, "rail", r.rail);
  write_text(w, "event_kind", r.event_kind);
  write_text(w, "received_at", r.received_at);
  write_text(w, "signature_digest", r.signature_digest);
  write_text(w, "money_movement_id", r.money_movement_id);
  write_enum(w, "result_phase", r.result_phase);
  w.end_object();
}

void write_record(JsonWriter& w, const EffectRunSpendLedgerItem& r) {
  w.begin_object();
  write_key(w, "idempotency_key", r.idempotency_key);
  write_u64(w, "amount_minor", r.amount_minor);
  write_enum(w, "status", r.status);
  write_optional_text(w, "receipt_ref", r.receipt_ref);
  w.end_object();
}

// Overload resolution on T picks the writer for the map's records. std::map iterates in key order,
// so equal states give identical text whatever order the records were inserted in.
template <class T>
void write_map(JsonWriter& w, std::string_view name, const std::map<std::string, T>& records) {
  w.key(name).begin_object();
  for (const auto& [key, record] : records) {
    w.key(key);
    write_record(w, record);
  }
  w.end_object();
}

void write_record(JsonWriter& w, const EffectRunSpendLedgerEntry& r) {
  w.begin_object();
  write_text(w, "run_id", r.run_id);
  write_text(w, "authority_ref", r.authority_ref);
  write_text(w, "currency", r.currency);
  write_u64(w, "max_per_run_units", r.max_per_run_units);
  write_u64(w, "reserved_minor", r.reserved_minor);
  write_u64(w, "sealed_minor", r.sealed_minor);
  // Opens an object inside the ledger entry, which itself sits inside the family's ledger map; the
  // writer calls have to stay balanced at each of these levels.
  write_map(w, "entries", r.entries);
  w.end_object();
}

void write_record(JsonWriter& w, const EffectPeriodSpendLedgerEntry& r) {
  w.begin_object();
  write_text(w, "authority_ref", r.authority_ref);
  write_text(w, "currency", r.currency);
  write_u64(w, "max_per_period_units", r.max_per_period_units);
  write_text(w, "period", r.period);
  write_text(w, "window_start", r.window_start);
  write_u64(w, "reserved_minor", r.reserved_minor);
  write_u64(w, "sealed_minor", r.sealed_minor);
  write_map(w, "entries", r.entries);
  w.end_object();
}

// All members are plain text or numbers, including `idempotency_key`, which uses write_text here
// and not write_key because the proof holds it as one string.
void write_record(JsonWriter& w, const PaymentSupervisorProof& r) {
  w.begin_object();
  write_text(w, "verifier_id", r.verifier_id);
  write_text(w, "proof_ref", r.proof_ref);
  write_text(w, "rail", r.rail);
  write_text(w, "counterparty", r.counterparty);
  write_u64(w, "amount_minor", r.amount_minor);
  write_text(w, "currency", r.currency);
  write_text(w, "idempotency_key", r.idempotency_key);
  write_text(w, "spend_capability_ref", r.spend_capability_ref);
  write_text(w, "act_id", r.act_id);
  write_text(w, "receipt_ref", r.receipt_ref);
  write_text(w, "receipt_digest", r.receipt_digest);
  write_text(w, "evidence_digest", r.evidence_digest);
  w.end_object();
}

void write_record(JsonWriter& w, const EffectIdempotencyEntry& r) {
  w.begin_object();
  write_key(w, "idempotency_key", r.idempotency_key);
  write_text(w, "receipt_ref", r.receipt_ref);
  write_text(w, "receipt_created_at", r.receipt_created_at);
  write_text(w, "receipt_digest", r.receipt_digest);
  write_text(w, "rail_proof_ref", r.rail_proof_ref);
  // write_record emits only the object and not its name, so the name has to be written first.
  // write_map does the same for the records it holds.
  w.key("supervisor_proof");
  write_record(w, r.supervisor_proof);
  write_u64(w, "amount_minor", r.amount_minor);
  write_text(w, "currency", r.currency);
  w.key("outputs").begin_object();
  // Output values are passed to the writer whole, at whatever depth they have. The depth check has
  // already run by then, because both public writers call outputs_readable_back before they create
  // a JsonWriter.
  for (const auto& [name, value] : r.outputs) w.key(name).value(value);
  w.end_object();
  w.end_object();
}

void write_record(JsonWriter& w, const EffectCapabilityConsumption& r) {
  w.begin_object();
  write_text(w, "capability_ref", r.capability_ref);
  write_key(w, "idempotency_key", r.idempotency_key);
  write_optional_text(w, "receipt_ref", r.receipt_ref);
  w.key("recovery_state");
  // Written out here because write_enum takes a plain enumerator; the value is dereferenced only
  // once it is known to be present.
  if (r.recovery_state) w.string(base::enum_name(*r.recovery_state));
  else w.null();
  w.end_object();
}

void write_record(JsonWriter& w, const EffectMutation& r) {
  w.begin_object();
  write_key(w, "idempotency_key", r.idempotency_key);
  write_text(w, "rail", r.rail);
  write_u64(w, "amount_minor", r.amount_minor);
  write_text(w, "currency", r.currency);
  write_text(w, "counterparty", r.counterparty);
  write_enum(w, "status", r.status);
  write_optional_text(w, "proof_ref", r.proof_ref);
  write_enum(w, "recovery_state", r.recovery_state);
  w.end_object();
}

// This overload serves both public writers: through write_map for the `families` of a stored
// document, and by a direct call for the `state` of a commit body. A change to it therefore alters
// both formats.
void write_record(JsonWriter& w, const EffectFamilyState& s) {
  w.begin_object();
  write_map(w, "finality_intents", s.finality_intents);
  write_map(w, "finality_records", s.finality_records);
  write_map(w, "finality_events", s.finality_events);
  write_map(w, "run_spend_ledger", s.run_spend_ledger);
  write_map(w, "period_spend_ledger", s.period_spend_ledger);
  write_map(w, "idempotency_entries", s.idempotency_entries);
  write_map(w, "consumed_spend_capabilities", s.consumed_spend_capabilities);
  write_map(w, "rail_mutations", s.rail_mutations);
  w.end_object();
}

// The write calls above do not look at errors, so this is where a failure of the JsonWriter comes
// to light. It is reduced to its message text, the error type both public writers return. Their
// callers get either the complete text or an error, never partial output.
std::expected<std::string, std::string> finish(JsonWriter& w) {
  auto text = w.finish();
  if (!text) return std::unexpected(text.error().message());
  return std::move(*text);
}

}  // namespace

std::expected<std::string, std::string> write_effect_state_document(const EffectStateDocument& document) {
  // All families are checked before the first character is written. One value that is too deep in
  // any family refuses the whole document.
  for (const auto& [name, state] : document.families) {
    if (!outputs_readable_back(state)) return std::unexpected(std::string(kRecursionLimit));
  }
  // The stored document uses the pretty style, while the commit body uses the compact one. The
  // style is the writer's only setting here, and both go through the same record writers.
  JsonWriter w(JsonWriter::Style::kPretty);
  w.begin_object();
  write_text(w, "schema_version", document.schema_version);
  write_map(w, "families", document.families);
  w.end_object();
  return finish(w);
}

// Builds an object with the version number and one family's state. `expected_version` is written
// as given; nothing here compares it with the state or advances it.
std::expected<std::string, std::string> write_hosted_commit_body(uint64_t expected_version,
                                                                 const EffectFamilyState& state) {
  // Uses the bound worked out for the stored document, so a state accepted here also fits when it
  // is written as a family of that document.
  if (!outputs_readable_back(state)) return std::unexpected(std::string(kRecursionLimit));
  JsonWriter w(JsonWriter::Style::kCompact);
  w.begin_object();
  write_u64(w, "expected_version", expected_version);
  w.key("state");
  write_record(w, state);
  w.end_object();
  return finish(w);
}

}  // namespace zelk::effects
