/*
 * Reads payment evidence out of a step's JSON outputs and metadata for the ledger projection, and
 * checks settlement and paid tool proofs against it. The packet readers share one convention: an
 * empty optional means the outputs hold no such evidence, an error means the evidence is there but
 * incomplete or malformed, and a value is complete. Reservation, settlement, refusal and paid tool
 * evidence are read independently of each other. The supervisor check then needs a settlement and
 * a reservation already read, since it takes its expected claim from both.
 */
#include "zelk/effects/payment_ledger_packets.h"

#include <fmt/format.h>

namespace zelk::effects {
namespace {

using Error = PaymentLedgerProjectionError;
using ErrorKind = PaymentLedgerProjectionError::Kind;

constexpr std::string_view kReservationPacket = "payment_reservation_packet";
// Serves two lookups: the name of a packet of its own in the outputs, and the name of a member
// nested in the reservation packet's data.
constexpr std::string_view kRefusalPacket = "payment_refusal_packet";
constexpr std::string_view kPaidToolResult = "paid_echo_result";

// Returns a bare unexpected, which converts to a LedgerResult of whatever value type the calling
// reader has. The path names the member as the message should show it and is not used for lookup.
std::unexpected<Error> evidence_missing(std::string_view path) {
  return std::unexpected(Error(ErrorKind::kEvidenceMissing, std::string(path)));
}

// Null means the member is absent; a member that holds JSON null gives a pointer to that value.
// The pointer refers into `object`, so it must not outlive it.
const base::JsonValue* ledger_member(const base::JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// Accepts a null object so that lookups can be nested: if any step of the path is absent or not an
// object, the whole chain yields null without a check at each level.
const base::JsonObject* ledger_object(const base::JsonObject* object, std::string_view name) {
  if (object == nullptr) return nullptr;
  const base::JsonValue* value = ledger_member(*object, name);
  return value && value->is_object() ? &value->as_object() : nullptr;
}

// A text member counts only as a non-empty string.
std::optional<std::string> ledger_text(const base::JsonObject* object, std::string_view name) {
  if (object == nullptr) return std::nullopt;
  const base::JsonValue* value = ledger_member(*object, name);
  // A number or an empty string is treated like an absent member, so callers report it as missing
  // rather than invalid.
  if (!value || !value->is_string() || value->as_string().empty()) return std::nullopt;
  return value->as_string();
}

// The binding inside `reserved_payment_authority` wins over one at the top level of the packet
// data. The top-level one is used when the nested one is absent or not an object; the two are
// never merged.
const base::JsonObject* spend_capability_binding(const base::JsonObject& data) {
  if (const base::JsonObject* nested = ledger_object(ledger_object(&data, "reserved_payment_authority"),
                                                     "spend_capability_binding")) {
    return nested;
  }
  return ledger_object(&data, "spend_capability_binding");
}

// The first payment limit of the child authority's bounds, else of the parent's.
const base::JsonObject* payment_limit(const base::JsonObject& data) {
  const base::JsonObject* authority = ledger_object(&data, "reserved_payment_authority");
  // The child comes first as the narrower term. If its limits hold no payment entry, the parent's
  // are searched: a child listing just another family and a parent listing `payment` gives the
  // parent's limit. Once the child has a payment limit the parent is not consulted, even if that
  // limit lacks a member the caller needs.
  for (std::string_view term : {"child_authority", "parent_authority"}) {
    const base::JsonObject* bounds = ledger_object(ledger_object(authority, term), "bounds");
    const base::JsonValue* limits = bounds ? ledger_member(*bounds, "effect_limits") : nullptr;
    // Moves on to the next term instead of giving up, so a child without a limit list still lets
    // the parent's be found.
    if (!limits || !limits->is_array()) continue;
    for (const base::JsonValue& limit : limits->as_array()) {
      if (!limit.is_object()) continue;
      const base::JsonValue* family = ledger_member(limit.as_object(), "family");
      if (family && family->is_string() && family->as_string() == kPaymentFamilyName) return &limit.as_object();
    }
  }
  return nullptr;
}

// Keeps the member name and folds the packet reader's error into two kinds: a field marked invalid
// stays invalid, and anything else is reported as missing.
Error from_packet_error(const EffectStateError& e) {
  const ErrorKind kind = e.packet_field() == EffectStateError::PacketField::kInvalid ? ErrorKind::kEvidenceInvalid
                                                                                      : ErrorKind::kEvidenceMissing;
  return Error(kind, e.packet_member());
}

}  // namespace

// What the two details hold depends on the kind: for a proof not on its receipt they are the proof
// ref and the receipt id, for the I/O and JSON kinds the location and the cause. Code that builds
// an error has to pass them in the order used here.
std::string PaymentLedgerProjectionError::message() const {
  switch (kind_) {
    case ErrorKind::kNoReservationEvidence:
      return "payment ledger projection requires at least one reservation evidence packet";
    case ErrorKind::kNoSettlementOrRefusal:
      return "payment ledger projection requires a rail settlement or refusal evidence packet";
    case ErrorKind::kSettlementProofNotOnReceipt:
      return fmt::format("settlement evidence proof ref {} is not present as a typed payment rail proof on receipt {}",
                         first_, second_);
    case ErrorKind::kSettlementProofMissing:
      return fmt::format("settlement evidence proof ref {} is missing supervisor proof", first_);
    case ErrorKind::kSettlementProofMismatch:
      return fmt::format("settlement evidence supervisor proof mismatch: {}", first_);
    case ErrorKind::kPaidProofUnmatched:
      return fmt::format("paid tool evidence proof ref {} has no matching settlement proof", first_);
    case ErrorKind::kChildReceiptUnreferenced:
      return fmt::format("child receipt {} is not referenced by graph receipt {}", first_, second_);
    case ErrorKind::kSettlementReservationMismatch: return "settlement evidence does not match reservation evidence";
    case ErrorKind::kSourceReceiptNotRef:
      return fmt::format("payment ledger projection source receipt id {} is not a receipt ref", first_);
    case ErrorKind::kArtifactConflict:
      return fmt::format("payment ledger projection artifact already exists with different contents at {}", first_);
    case ErrorKind::kArtifactIo:
      return fmt::format("payment ledger projection artifact I/O failed at {}: {}", first_, second_);
    case ErrorKind::kArtifactJson:
      return fmt::format("payment ledger projection artifact JSON failed at {}: {}", first_, second_);
    case ErrorKind::kEvidenceMissing: return fmt::format("payment ledger projection evidence is missing {}", first_);
    case ErrorKind::kEvidenceInvalid:
      return fmt::format("payment ledger projection evidence field {} has an invalid value", first_);
    case ErrorKind::kRunIdUnsafe:
      return fmt::format("payment ledger projection run id {} is not safe for a local ledger file", first_);
    case ErrorKind::kEventConflict:
      return fmt::format("payment ledger projection event already exists with different contents at {}", first_);
    case ErrorKind::kEventIo:
      return fmt::format("payment ledger projection event I/O failed at {}: {}", first_, second_);
    case ErrorKind::kEventJson:
      return fmt::format("payment ledger projection event JSON failed at {}: {}", first_, second_);
  }
  // Reached when the kind matches no case above; the first detail is then shown without any
  // wording around it.
  return first_;
}

// Members are checked one after another and the first one at fault is returned, so a packet with
// several gaps reports them one at a time.
LedgerResult<std::optional<PaymentReservationEvidence>> read_payment_reservation_packet(const base::JsonObject& outputs) {
  const base::JsonObject* data = packet_data_object(outputs, kReservationPacket);
  if (data == nullptr) return std::optional<PaymentReservationEvidence>();
  const base::JsonObject* binding = spend_capability_binding(*data);
  // A packet without a binding is not counted as reservation evidence and is no error. Such a
  // packet may still carry a nested refusal, which read_payment_refusal_packet picks up.
  if (binding == nullptr) return std::optional<PaymentReservationEvidence>();

  PaymentReservationEvidence r;
  const base::JsonValue* amount = ledger_member(*binding, "amount_minor");
  if (!amount) return evidence_missing("spend_capability_binding.amount_minor");
  auto whole = whole_amount_minor(*amount);
  // The amount is there but is not accepted as a whole number of minor units, hence invalid; an
  // absent amount was reported as missing just above.
  if (!whole) return std::unexpected(Error(ErrorKind::kEvidenceInvalid, "spend_capability_binding.amount_minor"));
  r.amount_minor = *whole;

  struct BindingText {
    std::string_view name;
    std::string* out;
  };
  // Each entry points at the field of `r` it fills, so the three share one check. The list order
  // decides which gap is reported first: currency, then rail, then counterparty.
  for (const BindingText& t : {BindingText{"currency", &r.currency}, BindingText{"rail", &r.rail},
                               BindingText{"counterparty", &r.counterparty}}) {
    auto text = ledger_text(binding, t.name);
    if (!text) return evidence_missing(fmt::format("spend_capability_binding.{}", t.name));
    *t.out = std::move(*text);
  }
  // The operation is stated by the limit, not by the binding. ledger_text takes a null object, so
  // having no payment limit at all and having one without an operation end in the same error; the
  // `*` in the path stands for child or parent.
  auto operation = ledger_text(payment_limit(*data), "operation");
  if (!operation) return evidence_missing("reserved_payment_authority.*.bounds.effect_limits[].operation");
  r.operation = std::move(*operation);
  auto key = ledger_text(binding, "idempotency_key");
  if (!key) return evidence_missing("spend_capability_binding.idempotency_key");
  r.idempotency_key = std::move(*key);
  // Taken from the packet data itself, not from the binding, and reduced to the uri; other members
  // of the reference are not kept.
  auto capability = ledger_text(ledger_object(data, "spend_capability_ref"), "uri");
  if (!capability) return evidence_missing("spend_capability_ref.uri");
  r.spend_capability_ref = std::move(*capability);
  return std::optional(std::move(r));
}

// Does the full read, so a reservation with a gap gives an error here and not true.
LedgerResult<bool> has_payment_reservation_packet(const base::JsonObject& outputs) {
  auto reservation = read_payment_reservation_packet(outputs);
  if (!reservation) return std::unexpected(std::move(reservation.error()));
  return reservation->has_value();
}

LedgerResult<std::optional<PaymentSettlementEvidence>> read_rail_result_packet(const base::JsonObject& outputs,
                                                                               const base::JsonObject& metadata) {
  auto packet = read_payment_rail_packet(outputs);
  if (!packet) return std::unexpected(from_packet_error(packet.error()));
  // Without a rail proof there is no settlement to speak of, so a packet that carries just a
  // result also counts as no evidence. From here on a proof exists, and a missing result or result
  // field is an error.
  if (!*packet || !(*packet)->rail_proof) return std::optional<PaymentSettlementEvidence>();
  if (!(*packet)->rail_result) return evidence_missing("effect_evidence_packet.data.rail_result");
  const PaymentRailResult& result = *(*packet)->rail_result;
  if (!result.amount_minor) return evidence_missing("rail_result.amount_minor");
  if (!result.currency) return evidence_missing("rail_result.currency");
  if (!result.rail) return evidence_missing("rail_result.rail");

  // Filled by position, in the order of the struct's fields. The amount, currency and rail come
  // from the result, the proof ref and key from the proof; the last two stay empty until the
  // metadata is read below.
  PaymentSettlementEvidence s{*result.amount_minor, *result.currency, *result.rail, (*packet)->rail_proof->proof_ref,
                              (*packet)->rail_proof->idempotency_key, std::nullopt, std::nullopt};
  // A supervisor proof that cannot be read is reported as a mismatch. One that is merely absent
  // passes through here as empty and is refused later by check_settlement_supervisor_proof.
  auto proof = read_payment_supervisor_proof_value(metadata);
  if (!proof) return std::unexpected(Error(ErrorKind::kSettlementProofMismatch, proof.error().message()));
  s.supervisor_proof = std::move(*proof);
  auto evidence = read_settlement_evidence(metadata);
  if (!evidence) return std::unexpected(Error(ErrorKind::kSettlementProofMismatch, evidence.error().message()));
  s.supervisor_evidence = std::move(*evidence);
  return std::optional(std::move(s));
}

LedgerResult<std::optional<PaymentRefusalEvidence>> read_payment_refusal_packet(const base::JsonObject& outputs) {
  const base::JsonObject* data = packet_data_object(outputs, kRefusalPacket);
  // A refusal packet of its own comes first; failing that, one nested in the reservation packet's
  // data is used.
  if (data == nullptr) data = ledger_object(packet_data_object(outputs, kReservationPacket), kRefusalPacket);
  if (data == nullptr) return std::optional<PaymentRefusalEvidence>();
  auto reason = ledger_text(data, "reason_code");
  if (!reason) return evidence_missing("payment_refusal_packet.reason_code");
  // An absent flag or one that is not a boolean reads as false, so the text "true" is false too.
  // Unlike a missing reason code, this raises no error.
  auto flag = [data](std::string_view name) {
    const base::JsonValue* value = ledger_member(*data, name);
    return value && value->is_bool() && value->as_bool();
  };
  return std::optional(PaymentRefusalEvidence{std::move(*reason), flag("rail_call_performed"),
                                              flag("ledger_spend_recorded")});
}

LedgerResult<std::optional<PaidToolEvidence>> read_paid_tool_result(const base::JsonObject& outputs) {
  // Looked up directly among the outputs, without the packet wrapper that the reservation and
  // refusal readers go through.
  const base::JsonObject* result = ledger_object(&outputs, kPaidToolResult);
  if (result == nullptr) return std::optional<PaidToolEvidence>();
  auto proof_ref = ledger_text(result, "payment_proof_ref");
  if (!proof_ref) return evidence_missing("paid_echo_result.payment_proof_ref");
  return std::optional(PaidToolEvidence{std::move(*proof_ref)});
}

// An empty result means the proof matches. The absence of a proof is tested first and has its own
// kind, which keeps "no proof" apart from "a proof of something else".
std::optional<PaymentLedgerProjectionError> check_settlement_supervisor_proof(
    const PaymentSettlementEvidence& settlement, const PaymentReservationEvidence& reservation,
    std::string_view act_id, std::string_view receipt_id, std::string_view receipt_digest) {
  if (!settlement.supervisor_proof) return Error(ErrorKind::kSettlementProofMissing, settlement.proof_ref);
  // Counterparty and spend capability come from the reservation, while amount, currency, rail and
  // key come from the settlement. Settlement and reservation amounts are therefore not compared
  // here: with 1250 settled, the proof is held to 1250 whatever was reserved.
  const PaymentProofClaim expected{settlement.proof_ref,
                                   settlement.rail,
                                   reservation.counterparty,
                                   settlement.currency,
                                   settlement.idempotency_key,
                                   reservation.spend_capability_ref,
                                   std::string(act_id),
                                   std::string(receipt_id),
                                   std::string(receipt_digest),
                                   settlement.amount_minor};
  if (auto m = check_supervisor_proof(*settlement.supervisor_proof, expected, settlement.supervisor_evidence)) {
    return Error(ErrorKind::kSettlementProofMismatch, m->message());
  }
  return std::nullopt;
}

// All paid tool results must cite this one proof ref; the first that does not is named in the
// error. An empty list passes, since there is then no paid result to account for.
std::optional<PaymentLedgerProjectionError> check_paid_tool_proof_refs(const std::vector<PaidToolEvidence>& paid,
                                                                       std::string_view proof_ref) {
  for (const PaidToolEvidence& p : paid) {
    if (p.payment_proof_ref != proof_ref) return Error(ErrorKind::kPaidProofUnmatched, p.payment_proof_ref);
  }
  return std::nullopt;
}

}  // namespace zelk::effects
