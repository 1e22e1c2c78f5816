/*
 * Carries a payment's settlement evidence from an untyped JSON payload to a proof that can be
 * checked against a sealed receipt. A payload is parsed strictly into an evidence record, which is
 * encoded into step metadata and read back from it. Building a proof compares that record with the
 * claimed spend and seals both, with the receipt, under one SHA-256 digest; a later check repeats
 * the comparisons and, given the evidence, recomputes the digest. A separate reader takes the
 * looser rail packet from step outputs, and further helpers build or look for the references that
 * tie receipts to proofs. Failures come back as values, and the first one found in a fixed order
 * is the one reported.
 */
#include "zelk/effects/payment_rail.h"

#include <array>
#include <cmath>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/digest.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/effects/effect_state_document.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/tree.h"

namespace zelk::effects {

// Describes the evidence record for the reader of stored metadata. The pointer parameter is
// unnamed and unread: its type alone selects this overload. A field added to the record must also
// be added to the payload parser, the encoder and the digest writer below, which each list the
// members by hand or through optional_evidence_members.
const base::RecordSpec<PaymentSupervisorSettlementEvidence>& json_record_spec(const PaymentSupervisorSettlementEvidence*) {
  using R = PaymentSupervisorSettlementEvidence;
  using base::optional;
  using base::required;
  // A function-local static is built once, on the first call, and its initialization is
  // thread-safe, so the returned reference stays valid for later callers.
  static const base::RecordSpec<R> spec("struct PaymentSupervisorSettlementEvidence",
                                        {
                                            required<&R::verifier_id>("verifier_id"),
                                            required<&R::proof_ref>("proof_ref"),
                                            required<&R::rail>("rail"),
                                            required<&R::counterparty>("counterparty"),
                                            required<&R::amount_minor>("amount_minor"),
                                            required<&R::currency>("currency"),
                                            required<&R::idempotency_key>("idempotency_key"),
                                            optional<&R::payment_admission_id>("payment_admission_id"),
                                            optional<&R::money_movement_id>("money_movement_id"),
                                            optional<&R::kernel_token_digest>("kernel_token_digest"),
                                            optional<&R::proof_locator>("proof_locator"),
                                            optional<&R::proof_status>("proof_status"),
                                            optional<&R::settlement_status>("settlement_status"),
                                            optional<&R::provider_event_ref>("provider_event_ref"),
                                        },
                                        base::skip_unknown());
  return spec;
}

namespace {

using RailKind = PaymentRailSupervisorError::Kind;

// The meaning of a, b and c depends on the kind; message() decides which of them it prints. The
// status starts out empty, so a kStatusNotFulfilled error needs it set afterwards.
PaymentRailSupervisorError rail_error(RailKind kind, std::string a = {}, std::string b = {}, std::string c = {}) {
  return PaymentRailSupervisorError{kind, std::move(a), std::move(b), std::move(c), std::nullopt};
}

// The pointer leads into `object` and is good only while that member stays in place. A member
// holding JSON null is still found, so callers that treat null as absent must test for it
// themselves.
const base::JsonValue* rail_member(const base::JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// A missing member and one of another type both give nullptr, so callers cannot tell them apart.
const base::JsonObject* object_member(const base::JsonObject& object, std::string_view name) {
  const base::JsonValue* value = rail_member(object, name);
  return value && value->is_object() ? &value->as_object() : nullptr;
}

// The lenient reader, used for the rail packet: missing, not a string and empty all become
// nullopt, with no error. payload_text is the strict counterpart.
std::optional<std::string> loose_text(const base::JsonObject& object, std::string_view name) {
  const base::JsonValue* value = rail_member(object, name);
  if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
  return value->as_string();
}

PaymentRailSupervisorError payload_invalid(std::string message) {
  return rail_error(RailKind::kEvidenceInvalid, std::move(message));
}

// Missing and wrongly typed members get different messages. An empty string is accepted here,
// unlike in loose_text, and JSON null counts as a wrong type: "got null".
RailResult<std::string> payload_text(const base::JsonObject& payload, std::string_view name) {
  const base::JsonValue* value = rail_member(payload, name);
  if (!value) return std::unexpected(payload_invalid(fmt::format("payment supervisor payload is missing {}", name)));
  if (!value->is_string()) {
    return std::unexpected(payload_invalid(
        fmt::format("payment supervisor payload field {} must be {}, got {}", name, "string", payment_json_kind_name(*value))));
  }
  return value->as_string();
}

// Null is handled before payload_text is called, because that function would refuse it as a
// non-string. The only error left to pass on is a present value of another type.
RailResult<std::optional<std::string>> payload_optional_text(const base::JsonObject& payload, std::string_view name) {
  const base::JsonValue* value = rail_member(payload, name);
  if (!value || value->is_null()) return std::optional<std::string>();
  auto text = payload_text(payload, name);
  if (!text) return std::unexpected(std::move(text.error()));
  return std::optional<std::string>(std::move(*text));
}

// Goes by how the number is held, not only by its value: unsigned 1250 and signed 1250 both pass,
// while a float 1250.0 is refused, though whole_amount_minor would take it. A signed -5 falls
// through to the last return and reads "must be unsigned integer, got number".
RailResult<uint64_t> payload_amount(const base::JsonObject& payload, std::string_view name) {
  const base::JsonValue* value = rail_member(payload, name);
  if (!value) return std::unexpected(payload_invalid(fmt::format("payment supervisor payload is missing {}", name)));
  if (value->is_number()) {
    const base::JsonNumber& n = value->as_number();
    if (n.kind() == base::JsonNumber::Kind::kUnsigned) return n.as_unsigned();
    // The sign test must come before the cast, which would turn -1 into 2^64 - 1.
    if (n.kind() == base::JsonNumber::Kind::kSigned && n.as_signed() >= 0) return static_cast<uint64_t>(n.as_signed());
  }
  return std::unexpected(payload_invalid(fmt::format("payment supervisor payload field {} must be {}, got {}", name,
                                                     "unsigned integer", payment_json_kind_name(*value))));
}

using OptionalEvidenceMembers = std::array<std::pair<std::string_view, const std::optional<std::string>*>, 7>;

// Members 8 to 14, in declared order.
OptionalEvidenceMembers optional_evidence_members(const PaymentSupervisorSettlementEvidence& e) {
  // The pointers lead into `e`, so the array must not outlive it. Both the encoder and the digest
  // writer walk this list; its order is part of the digested text, so reordering it changes the
  // digest of evidence that has two or more of these members.
  return {{{"payment_admission_id", &e.payment_admission_id},
           {"money_movement_id", &e.money_movement_id},
           {"kernel_token_digest", &e.kernel_token_digest},
           {"proof_locator", &e.proof_locator},
           {"proof_status", &e.proof_status},
           {"settlement_status", &e.settlement_status},
           {"provider_event_ref", &e.provider_event_ref}}};
}

// Writes the members in the exact order that is hashed. Renaming, reordering or retyping one gives
// a different digest for the same evidence, and proofs already stored would no longer match it.
void write_evidence_members(base::JsonWriter& w, const PaymentSupervisorSettlementEvidence& e) {
  w.member("verifier_id", e.verifier_id).member("proof_ref", e.proof_ref).member("rail", e.rail);
  w.member("counterparty", e.counterparty).key("amount_minor").unsigned_integer(e.amount_minor);
  w.member("currency", e.currency).member("idempotency_key", e.idempotency_key);
  for (const auto& [name, value] : optional_evidence_members(e)) {
    // An absent member is left out rather than written as null, so evidence with none of the
    // optional members hashes over just the seven required ones. The first star follows the
    // array's pointer, the second opens the optional.
    if (*value) w.member(name, **value);
  }
}

// Two steps can fail here, the conversion to content and the reading of the record; both report
// through the same error type, so the caller handles them as one.
template <class T>
base::ReadResult<T> read_metadata_record(const base::JsonValue& value) {
  auto content = base::json_value_to_content(value);
  if (!content) return std::unexpected(std::move(content.error()));
  return base::read_json<T>(*content);
}

}  // namespace

std::string_view payment_json_kind_name(const base::JsonValue& value) {
  switch (value.type()) {
    case base::JsonValue::Type::kNull: return "null";
    case base::JsonValue::Type::kBool: return "bool";
    case base::JsonValue::Type::kNumber: return "number";
    case base::JsonValue::Type::kString: return "string";
    case base::JsonValue::Type::kArray: return "array";
    case base::JsonValue::Type::kObject: return "object";
  }
  // Reached only if the type matches none of the cases. With no default label, compilers that
  // check enum switches can point out a newly added type.
  return "null";
}
// Keeps an absent text apart from an empty one: None against Some("").
std::string debug_optional_text(const std::optional<std::string>& text) {
  if (!text) return "None";
  std::string out = "Some(";
  out += base::read_messages::debug_quoted(*text);
  return out + ")";
}

// Each kind picks its own slots. For example kFieldMismatch with a = amount_minor, b = 500, c =
// 700 ends in "field amount_minor mismatch: expected 500, got 700". Only kStatusNotFulfilled reads
// the status.
std::string PaymentRailSupervisorError::message() const {
  switch (kind) {
    case RailKind::kNotConfigured: return "payment rail supervisor is not configured";
    case RailKind::kPacketRequired: return "payment rail packet is required for supervisor proof";
    case RailKind::kResultRequired: return "payment rail result is required for supervisor proof";
    case RailKind::kProofClaimRequired: return "payment rail proof claim is required for supervisor proof";
    case RailKind::kEvidenceMissing: return "payment rail supervisor evidence is missing";
    case RailKind::kEvidenceInvalid: return fmt::format("payment rail supervisor evidence is invalid: {}", a);
    case RailKind::kProofInvalid: return fmt::format("payment rail supervisor proof is invalid: {}", a);
    case RailKind::kMetadataSerialization:
      return fmt::format("payment rail supervisor metadata serialization failed: {}", a);
    case RailKind::kStatusNotFulfilled:
      return fmt::format("payment rail result status {} is not fulfilled", debug_optional_text(status));
    case RailKind::kFieldMismatch:
      return fmt::format("payment rail supervisor proof field {} mismatch: expected {}, got {}", a, b, c);
    case RailKind::kReceiptMissingAct: return fmt::format("payment receipt is missing act {}", a);
    case RailKind::kActMissingTypedRailProof:
      return fmt::format("payment receipt act {} is missing typed rail proof {}", a, b);
    case RailKind::kPacketInvalid: return fmt::format("payment rail packet is invalid: {}", a);
  }
  return a;
}

// Uses the slots as the rail error does: a is the detail or the field name, b the expected value
// and c the one received.
std::string PaymentFinalitySupervisorError::message() const {
  switch (kind) {
    case Kind::kNotConfigured: return "payment finality supervisor is not configured";
    case Kind::kInvalidEvidence: return fmt::format("payment finality supervisor evidence is invalid: {}", a);
    case Kind::kDenied: return fmt::format("payment finality supervisor denied request: {}", a);
    case Kind::kFieldMismatch:
      return fmt::format("payment finality supervisor field {} mismatch: expected {}, got {}", a, b, c);
  }
  return a;
}

// Gives nullptr if either level is missing or is not an object. The result points into `outputs`,
// which must outlive its use.
const base::JsonObject* packet_data_object(const base::JsonObject& outputs, std::string_view name) {
  const base::JsonObject* packet = object_member(outputs, name);
  return packet ? object_member(*packet, "data") : nullptr;
}

// Judges the value rather than its spelling: 1250 and 1250.0 both give 1250, while 12.5, -1 and
// the string "1250" give nothing.
std::optional<uint64_t> whole_amount_minor(const base::JsonValue& value) {
  if (!value.is_number()) return std::nullopt;
  const base::JsonNumber& n = value.as_number();
  switch (n.kind()) {
    case base::JsonNumber::Kind::kUnsigned:
      return n.as_unsigned();
    case base::JsonNumber::Kind::kSigned:
      if (n.as_signed() < 0) return std::nullopt;
      return static_cast<uint64_t>(n.as_signed());
    case base::JsonNumber::Kind::kFloat: {
      const double f = n.as_float();
      // The bound is 2^64, which a double holds exactly; 2^64 - 1 would round up to it. Converting
      // a double of that size to uint64_t is undefined behaviour, so the range tests must come
      // before the cast. The largest double let through is 2^64 - 2048.
      if (!std::isfinite(f) || f < 0 || f != std::trunc(f) || f >= 18446744073709551616.0) return std::nullopt;
      return static_cast<uint64_t>(f);
    }
  }
  return std::nullopt;
}

// Each of the three parts is optional and read on its own, so a packet may come back with all of
// them empty. No packet at all gives an empty optional, which is not an error.
std::expected<std::optional<PaymentRailPacket>, EffectStateError> read_payment_rail_packet(const base::JsonObject& outputs) {
  const base::JsonObject* data = packet_data_object(outputs, kEffectEvidencePacket);
  if (!data) return std::optional<PaymentRailPacket>();
  PaymentRailPacket packet;
  if (const base::JsonObject* result = object_member(*data, "rail_result")) {
    PaymentRailResult r;
    r.status = loose_text(*result, "status");
    r.rail = loose_text(*result, "rail");
    // A missing amount is fine and stays empty, but one that is present must be usable. JSON null
    // counts as present here and is refused, as is 12.5.
    if (const base::JsonValue* amount = rail_member(*result, "amount_minor")) {
      r.amount_minor = whole_amount_minor(*amount);
      if (!r.amount_minor) {
        return std::unexpected(
            EffectStateError::payment_packet(EffectStateError::PacketField::kInvalid, "rail_result.amount_minor"));
      }
    }
    r.currency = loose_text(*result, "currency");
    r.counterparty = loose_text(*result, "counterparty");
    packet.rail_result = std::move(r);
  }
  if (const base::JsonObject* proof = object_member(*data, "rail_proof")) {
    // Unlike the result's texts, the proof claim is all or nothing: once the rail_proof object
    // exists, it needs both texts. As loose_text drops empty strings and other types, these too
    // are reported as missing.
    auto proof_ref = loose_text(*proof, "proof_ref");
    if (!proof_ref) {
      return std::unexpected(EffectStateError::payment_packet(EffectStateError::PacketField::kMissing, "rail_proof.proof_ref"));
    }
    auto key = loose_text(*proof, "idempotency_key");
    if (!key) {
      return std::unexpected(
          EffectStateError::payment_packet(EffectStateError::PacketField::kMissing, "rail_proof.idempotency_key"));
    }
    packet.rail_proof = PaymentRailProofClaim{std::move(*proof_ref), std::move(*key)};
  }
  if (const base::JsonObject* hint = object_member(*data, "recovery_hint")) {
    packet.recovery_hint_status = loose_text(*hint, "status");
  }
  return std::optional<PaymentRailPacket>(std::move(packet));
}

// Stops at the first bad member, in declared order. With both rail and currency missing, the error
// names rail.
RailResult<PaymentSupervisorSettlementEvidence> parse_settlement_evidence_payload(const base::JsonObject& payload) {
  PaymentSupervisorSettlementEvidence e;
  struct Required {
    std::string_view name;
    std::string* out;
  };
  // Each entry pairs a member name with the field it fills. The entries are const, but the strings
  // they point to are not, so the loop can write through them into `e`.
  for (const Required& r : {Required{"verifier_id", &e.verifier_id}, Required{"proof_ref", &e.proof_ref},
                            Required{"rail", &e.rail}, Required{"counterparty", &e.counterparty}}) {
    auto text = payload_text(payload, r.name);
    if (!text) return std::unexpected(std::move(text.error()));
    *r.out = std::move(*text);
  }
  // Read between the two groups of texts to keep errors in declared order: a bad amount is
  // reported before a missing currency.
  auto amount = payload_amount(payload, "amount_minor");
  if (!amount) return std::unexpected(std::move(amount.error()));
  e.amount_minor = *amount;
  for (const Required& r : {Required{"currency", &e.currency}, Required{"idempotency_key", &e.idempotency_key}}) {
    auto text = payload_text(payload, r.name);
    if (!text) return std::unexpected(std::move(text.error()));
    *r.out = std::move(*text);
  }
  struct Optional {
    std::string_view name;
    std::optional<std::string>* out;
  };
  for (const Optional& o :
       {Optional{"payment_admission_id", &e.payment_admission_id}, Optional{"money_movement_id", &e.money_movement_id},
        Optional{"kernel_token_digest", &e.kernel_token_digest}, Optional{"proof_locator", &e.proof_locator},
        Optional{"proof_status", &e.proof_status}, Optional{"settlement_status", &e.settlement_status},
        Optional{"provider_event_ref", &e.provider_event_ref}}) {
    // Missing or null leaves the field empty; a number or an object is still refused, so optional
    // here does not mean unchecked.
    auto text = payload_optional_text(payload, o.name);
    if (!text) return std::unexpected(std::move(text.error()));
    *o.out = std::move(*text);
  }
  return e;
}

// The stored form of the evidence. Absent optional members are omitted, not set to null. The
// digest is not taken over this object but over the text of write_evidence_members, so the member
// order of a JsonObject has no effect on it.
base::JsonObject encode_settlement_evidence(const PaymentSupervisorSettlementEvidence& e) {
  base::JsonObject object{{"verifier_id", base::JsonValue(e.verifier_id)},
                          {"proof_ref", base::JsonValue(e.proof_ref)},
                          {"rail", base::JsonValue(e.rail)},
                          {"counterparty", base::JsonValue(e.counterparty)},
                          {"amount_minor", base::JsonValue(e.amount_minor)},
                          {"currency", base::JsonValue(e.currency)},
                          {"idempotency_key", base::JsonValue(e.idempotency_key)}};
  for (const auto& [name, value] : optional_evidence_members(e)) {
    if (*value) object[std::string(name)] = base::JsonValue(**value);
  }
  return object;
}

// Only a missing member means there is no evidence. Any value under the key, null included, goes
// to the record reader, and a failure there becomes kEvidenceInvalid with the reader's text.
RailResult<std::optional<PaymentSupervisorSettlementEvidence>> read_settlement_evidence(const base::JsonObject& metadata) {
  const base::JsonValue* value = rail_member(metadata, kSupervisorEvidenceKey);
  if (!value) return std::optional<PaymentSupervisorSettlementEvidence>();
  auto evidence = read_metadata_record<PaymentSupervisorSettlementEvidence>(*value);
  if (!evidence) return std::unexpected(rail_error(RailKind::kEvidenceInvalid, evidence.error().to_string()));
  return std::optional(std::move(*evidence));
}

// Hashing the evidence together with the spend, act and receipt binds them: the same evidence
// under another act_id or receipt_digest gives another digest. The build and the check must both
// come through here to get the same bytes.
std::string settlement_evidence_digest(const PaymentSupervisorSettlementEvidence& evidence,
                                       std::string_view spend_capability_ref, std::string_view act_id,
                                       std::string_view receipt_ref, std::string_view receipt_digest) {
  base::JsonWriter w;
  w.begin_object().key("evidence").begin_object();
  write_evidence_members(w, evidence);
  w.end_object();
  w.member("spend_capability_ref", spend_capability_ref).member("act_id", act_id);
  w.member("receipt_ref", receipt_ref).member("receipt_digest", receipt_digest).end_object();
  // Texts and one integer: the writer cannot fail.
  return base::sha256_prefixed_hex(w.text());
}

// An empty result means the two agree. The match is byte for byte, so "usd" and "USD" differ.
// Expected comes before got, and swapping them would turn the message round.
std::optional<PaymentRailSupervisorError> compare_proof_text(std::string_view field, std::string_view expected,
                                                            std::string_view got) {
  if (expected == got) return std::nullopt;
  return rail_error(RailKind::kFieldMismatch, std::string(field), std::string(expected), std::string(got));
}

// Compares as integers and makes decimal text only for the error, so no precision is lost on large
// amounts.
std::optional<PaymentRailSupervisorError> compare_proof_amount(std::string_view field, uint64_t expected, uint64_t got) {
  if (expected == got) return std::nullopt;
  return rail_error(RailKind::kFieldMismatch, std::string(field), std::to_string(expected), std::to_string(got));
}

RailResult<PaymentSupervisorProof> build_payment_supervisor_proof(const PaymentSupervisorSettlementEvidence& e,
                                                                  const PaymentProofClaim& claim) {
  // The verifier and the settlement status are checked before the claim, so evidence from another
  // verifier is reported as such even when its amount is wrong too.
  if (auto m = compare_proof_text("verifier_id", kLocalPaymentVerifierId, e.verifier_id)) return std::unexpected(*m);
  // A status that is absent passes; one that is present must be exactly "fulfilled".
  if (e.settlement_status && *e.settlement_status != "fulfilled") {
    PaymentRailSupervisorError error = rail_error(RailKind::kStatusNotFulfilled);
    error.status = e.settlement_status;
    return std::unexpected(std::move(error));
  }
  // All six comparisons run while the list is built, and the loop then returns the first mismatch
  // in list order. That order decides which field an error names when several differ.
  for (auto m : {compare_proof_text("proof_ref", claim.proof_ref, e.proof_ref),
                 compare_proof_text("rail", claim.rail, e.rail),
                 compare_proof_text("counterparty", claim.counterparty, e.counterparty),
                 compare_proof_amount("amount_minor", claim.amount_minor, e.amount_minor),
                 compare_proof_text("currency", claim.currency, e.currency),
                 compare_proof_text("idempotency_key", claim.idempotency_key, e.idempotency_key)}) {
    if (m) return std::unexpected(*m);
  }
  // The values are given by position, so their order must follow the type's own; most are strings,
  // and two swapped ones would still compile. The spend, act and receipt values come from the
  // claim, since the evidence has none. The optional evidence members are not copied and reach the
  // proof only through the digest.
  return PaymentSupervisorProof{
      e.verifier_id,          e.proof_ref,  e.rail,           e.counterparty,     e.amount_minor,
      e.currency,             e.idempotency_key,              claim.spend_capability_ref,
      claim.act_id,           claim.receipt_ref,              claim.receipt_digest,
      settlement_evidence_digest(e, claim.spend_capability_ref, claim.act_id, claim.receipt_ref, claim.receipt_digest)};
}

// A missing member gives an empty optional. Failing to convert the value and failing to read the
// proof from it both become kProofInvalid.
RailResult<std::optional<PaymentSupervisorProof>> read_payment_supervisor_proof_value(const base::JsonObject& metadata) {
  const base::JsonValue* value = rail_member(metadata, kSupervisorProofKey);
  if (!value) return std::optional<PaymentSupervisorProof>();
  auto content = base::json_value_to_content(*value);
  if (!content) return std::unexpected(rail_error(RailKind::kProofInvalid, content.error().message));
  auto proof = read_payment_supervisor_proof(*content);
  if (!proof) return std::unexpected(rail_error(RailKind::kProofInvalid, proof.error().to_string()));
  return std::optional(std::move(*proof));
}

// All twelve members are written each time, with none optional, unlike the evidence encoding.
base::JsonObject encode_payment_supervisor_proof(const PaymentSupervisorProof& p) {
  return base::JsonObject{
      {"verifier_id", base::JsonValue(p.verifier_id)},       {"proof_ref", base::JsonValue(p.proof_ref)},
      {"rail", base::JsonValue(p.rail)},                     {"counterparty", base::JsonValue(p.counterparty)},
      {"amount_minor", base::JsonValue(p.amount_minor)},     {"currency", base::JsonValue(p.currency)},
      {"idempotency_key", base::JsonValue(p.idempotency_key)},
      {"spend_capability_ref", base::JsonValue(p.spend_capability_ref)},
      {"act_id", base::JsonValue(p.act_id)},                 {"receipt_ref", base::JsonValue(p.receipt_ref)},
      {"receipt_digest", base::JsonValue(p.receipt_digest)}, {"evidence_digest", base::JsonValue(p.evidence_digest)},
  };
}

std::optional<PaymentRailSupervisorError> check_supervisor_proof(
    const PaymentSupervisorProof& p, const PaymentProofClaim& x,
    const std::optional<PaymentSupervisorSettlementEvidence>& evidence) {
  // Covers the fields that build_payment_supervisor_proof took from evidence and claim alike,
  // including the four that name the spend, act and receipt. As there, the first mismatch in list
  // order is returned.
  for (auto m : {compare_proof_text("verifier_id", kLocalPaymentVerifierId, p.verifier_id),
                 compare_proof_text("proof_ref", x.proof_ref, p.proof_ref),
                 compare_proof_text("rail", x.rail, p.rail),
                 compare_proof_text("counterparty", x.counterparty, p.counterparty),
                 compare_proof_amount("amount_minor", x.amount_minor, p.amount_minor),
                 compare_proof_text("currency", x.currency, p.currency),
                 compare_proof_text("idempotency_key", x.idempotency_key, p.idempotency_key),
                 compare_proof_text("spend_capability_ref", x.spend_capability_ref, p.spend_capability_ref),
                 compare_proof_text("act_id", x.act_id, p.act_id),
                 compare_proof_text("receipt_ref", x.receipt_ref, p.receipt_ref),
                 compare_proof_text("receipt_digest", x.receipt_digest, p.receipt_digest)}) {
    if (m) return m;
  }
  // Runs whether or not evidence was given; without evidence it is the only test made on the
  // digest.
  if (!p.evidence_digest.starts_with("sha256:")) {
    return rail_error(RailKind::kProofInvalid, "evidence_digest must be a sha256 digest");
  }
  // The comparisons above have already shown that these four values of the proof equal the
  // claim's, so the digest is recomputed for the claimed spend. This step also catches a change in
  // members that no comparison covers: evidence whose proof_locator was altered after the build
  // hashes differently.
  if (evidence && settlement_evidence_digest(*evidence, p.spend_capability_ref, p.act_id, p.receipt_ref,
                                             p.receipt_digest) != p.evidence_digest) {
    return rail_error(RailKind::kProofInvalid, "stored supervisor evidence does not match the sealed evidence_digest");
  }
  return std::nullopt;
}

bool is_typed_rail_proof(const base::Reference& r, std::string_view proof_ref, std::string_view idempotency_key) {
  // The locator is optional and must be tested before it is read. A reference without one does not
  // match, even against an empty idempotency key.
  return r.type == base::ReferenceKind::kVerification && r.proof_kind == base::ReferenceProofKind::kEffectEvidence &&
         r.uri.view() == proof_ref && r.locator && r.locator->view() == idempotency_key;
}

// Looks through each criterion binding of the act and succeeds at the first match, so one matching
// reference is enough.
std::optional<PaymentRailSupervisorError> check_receipt_rail_proof(const std::vector<receipt::ReceiptAct>& acts,
                                                                  std::string_view act_id, std::string_view proof_ref,
                                                                  std::string_view idempotency_key) {
  bool act_found = false;
  for (const receipt::ReceiptAct& act : acts) {
    // The search goes on after an act that has the id but no match, so if several acts share the
    // id, a match in any of them counts.
    if (act.id.view() != act_id) continue;
    act_found = true;
    for (const receipt::CriterionBinding& binding : act.criterion_bindings) {
      for (const base::Reference& r : binding.verification_refs) {
        if (is_typed_rail_proof(r, proof_ref, idempotency_key)) return std::nullopt;
      }
    }
  }
  // The flag separates two failures: no act with this id, and an act that is there but lacks the
  // reference.
  if (!act_found) return rail_error(RailKind::kReceiptMissingAct, std::string(act_id));
  return rail_error(RailKind::kActMissingTypedRailProof, std::string(act_id), std::string(proof_ref));
}

// Sets the type, URI, locator and proof kind that is_typed_rail_proof tests, so the two must
// change together. The label is for readers and plays no part in the match.
base::Reference payment_proof_verification_ref(std::string_view proof_ref, std::string_view idempotency_key) {
  base::Reference r{.type = base::ReferenceKind::kVerification, .uri = base::NonEmptyString::of(std::string(proof_ref))};
  // An empty key leaves the locator unset, because the field holds non-empty text.
  if (!idempotency_key.empty()) r.locator = base::NonEmptyString::of(std::string(idempotency_key));
  r.label = base::NonEmptyString::of("payment rail supervisor proof");
  r.proof_kind = base::ReferenceProofKind::kEffectEvidence;
  return r;
}

// Its kind is kReceipt, so is_typed_rail_proof does not take it for a rail proof.
base::Reference sealed_effect_receipt_reference(std::string_view receipt_id, std::string_view receipt_digest) {
  base::Reference ref{base::ReferenceKind::kReceipt, base::NonEmptyString::of(receipt::receipt_uri(receipt_id))};
  ref.locator = base::NonEmptyString::of(std::string(receipt_digest));
  ref.label = base::NonEmptyString::of("sealed effect receipt");
  return ref;
}

// Reads the whole list, adds one entry and writes the list back under "refs". The metadata is
// touched only after the read has succeeded. Nothing looks for duplicates: appending the same
// reference twice stores it twice.
std::expected<void, std::string> append_effect_verification_ref(base::JsonObject& metadata,
                                                                const base::Reference& reference) {
  auto refs = receipt::effect_verification_refs_from_metadata(metadata);
  if (!refs) return std::unexpected(std::move(refs.error()));
  refs->push_back(reference);
  base::JsonArray list;
  for (const base::Reference& r : *refs) list.push_back(base::reference_to_json(r));
  metadata[std::string(receipt::kEffectVerificationRefsKey)] = base::JsonObject{{"refs", std::move(list)}};
  return {};
}

// For example {"stdout":"x","n":1} becomes n = 1, stdout = the text {"n":1}, stderr = "" and
// status = "success".
std::expected<base::JsonObject, EffectStateError> build_replay_safe_outputs(const base::JsonObject& outputs) {
  // Walks down to the rail proof and erases one member in place. If a level is missing or is not
  // an object there is nothing to drop, and the object is left as it is.
  auto strip_session = [](base::JsonObject& object) {
    auto packet = object.find(std::string(kEffectEvidencePacket));
    if (packet == object.end() || !packet->second.is_object()) return;
    auto data = packet->second.as_object().find("data");
    if (data == packet->second.as_object().end() || !data->second.is_object()) return;
    auto proof = data->second.as_object().find("rail_proof");
    if (proof == data->second.as_object().end() || !proof->second.is_object()) return;
    proof->second.as_object().erase("rail_session_material_ref");
  };
  base::JsonObject safe = outputs;
  strip_session(safe);
  // Starts again from `outputs`, not from `safe`, to form the text that will become stdout. The
  // three stream members are removed so that the old stdout is not nested inside the new one.
  base::JsonObject rest = outputs;
  for (const char* name : {"stdout", "stderr", "status"}) rest.erase(name);
  // Needed a second time because `rest` still holds the session material; without this call it
  // would end up inside the stdout text, although `safe` had dropped it.
  strip_session(rest);
  auto text = base::to_compact_json(base::JsonValue(std::move(rest)));
  if (!text) return std::unexpected(EffectStateError::replay_outputs_serialize_failed(text.error().message()));
  // Assignment replaces any stdout already there, whereas try_emplace below fills in stderr and
  // status only when they are missing, so a status the step reported is kept.
  safe["stdout"] = base::JsonValue(std::move(*text));
  safe.try_emplace("stderr", base::JsonValue(std::string()));
  safe.try_emplace("status", base::JsonValue(std::string("success")));
  return safe;
}

}  // namespace zelk::effects
