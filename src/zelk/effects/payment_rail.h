// What a payment step reports about its rail and what vouches for it: the
// rail packet among the step outputs, the finality supervisor's settlement
// evidence, the supervisor proof that ties a spend to its sealed receipt, and
// the errors of their checks. Pure readers, writers and comparisons.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/effects/effect_state_error.h"
#include "zelk/effects/effect_state_records.h"
#include "zelk/receipt/receipt.h"

namespace zelk::effects {

inline constexpr std::string_view kLocalPaymentVerifierId = "zelk.payment_rail_supervisor.local.v1";
inline constexpr std::string_view kSupervisorEvidenceKey = "payment_rail_supervisor_evidence";
inline constexpr std::string_view kSupervisorProofKey = "payment_rail_supervisor_proof";
inline constexpr std::string_view kEffectEvidencePacket = "effect_evidence_packet";

// "null", "bool", "number", "string", "array" or "object".
std::string_view payment_json_kind_name(const base::JsonValue& value);

// None, or Some("text") with backslash, quote and control characters escaped.
std::string debug_optional_text(const std::optional<std::string>& text);

struct PaymentRailSupervisorError {
  enum class Kind {
    kNotConfigured,
    kPacketRequired,
    kResultRequired,
    kProofClaimRequired,
    kEvidenceMissing,
    kEvidenceInvalid,
    kProofInvalid,
    kMetadataSerialization,
    kStatusNotFulfilled,
    kFieldMismatch,
    kReceiptMissingAct,
    kActMissingTypedRailProof,
    kPacketInvalid,
  };
  Kind kind = Kind::kNotConfigured;
  std::string a, b, c;                // message / field, expected, got / act id, proof ref
  std::optional<std::string> status;  // kStatusNotFulfilled
  std::string message() const;
  friend bool operator==(const PaymentRailSupervisorError&, const PaymentRailSupervisorError&) = default;
};

template <class T>
using RailResult = std::expected<T, PaymentRailSupervisorError>;

struct PaymentFinalitySupervisorError {
  enum class Kind { kNotConfigured, kInvalidEvidence, kDenied, kFieldMismatch };
  Kind kind = Kind::kNotConfigured;
  std::string a, b, c;
  std::string message() const;
  friend bool operator==(const PaymentFinalitySupervisorError&, const PaymentFinalitySupervisorError&) = default;
};

struct PaymentRailResult {
  std::optional<std::string> status, rail, currency, counterparty;
  std::optional<uint64_t> amount_minor;
};
struct PaymentRailProofClaim {
  std::string proof_ref;
  std::string idempotency_key;
};
struct PaymentRailPacket {
  std::optional<PaymentRailResult> rail_result;
  std::optional<PaymentRailProofClaim> rail_proof;
  std::optional<std::string> recovery_hint_status;
};

// An amount in minor units: a whole number from 0 to 2^64 - 1, whatever
// number kind it was written as; a float of 2^64 or more is no amount (never
// capped), nor is anything that is not a number.
std::optional<uint64_t> whole_amount_minor(const base::JsonValue& value);

// The "data" object of the named output, when that output is an object with one.
const base::JsonObject* packet_data_object(const base::JsonObject& outputs, std::string_view name);
// The rail packet of "effect_evidence_packet"; nothing when there is none.
// Refusals are the payment-packet effect-state errors. An amount must be a
// whole number from 0 to 2^64 - 1; a float beyond it is refused, not capped.
std::expected<std::optional<PaymentRailPacket>, EffectStateError> read_payment_rail_packet(const base::JsonObject& outputs);

struct PaymentSupervisorSettlementEvidence {
  std::string verifier_id, proof_ref, rail, counterparty;
  uint64_t amount_minor = 0;
  std::string currency, idempotency_key;
  std::optional<std::string> payment_admission_id, money_movement_id, kernel_token_digest, proof_locator,
      proof_status, settlement_status, provider_event_ref;
  friend bool operator==(const PaymentSupervisorSettlementEvidence&, const PaymentSupervisorSettlementEvidence&) = default;
};

// "payment supervisor payload is missing {}" / "... field {} must be {}, got {}",
// as the evidence-invalid variant.
RailResult<PaymentSupervisorSettlementEvidence> parse_settlement_evidence_payload(const base::JsonObject& payload);
base::JsonObject encode_settlement_evidence(const PaymentSupervisorSettlementEvidence& evidence);
// From step output metadata; nothing without the member.
RailResult<std::optional<PaymentSupervisorSettlementEvidence>> read_settlement_evidence(const base::JsonObject& metadata);
// "sha256:" + hex SHA-256 of {"evidence":{...in declared order},"spend_capability_ref",
// "act_id","receipt_ref","receipt_digest"}.
std::string settlement_evidence_digest(const PaymentSupervisorSettlementEvidence& evidence,
                                       std::string_view spend_capability_ref, std::string_view act_id,
                                       std::string_view receipt_ref, std::string_view receipt_digest);

// What a supervisor proof must say about one spend.
struct PaymentProofClaim {
  std::string proof_ref, rail, counterparty, currency, idempotency_key, spend_capability_ref, act_id, receipt_ref,
      receipt_digest;
  uint64_t amount_minor = 0;
};

std::optional<PaymentRailSupervisorError> compare_proof_text(std::string_view field, std::string_view expected,
                                                            std::string_view got);
std::optional<PaymentRailSupervisorError> compare_proof_amount(std::string_view field, uint64_t expected, uint64_t got);

// The proof of `evidence` for `claim`, after checking the verifier, the
// settlement status and that the evidence speaks of the claimed spend.
RailResult<PaymentSupervisorProof> build_payment_supervisor_proof(const PaymentSupervisorSettlementEvidence& evidence,
                                                                  const PaymentProofClaim& claim);

// From step output metadata; nothing without the member.
RailResult<std::optional<PaymentSupervisorProof>> read_payment_supervisor_proof_value(const base::JsonObject& metadata);
base::JsonObject encode_payment_supervisor_proof(const PaymentSupervisorProof& proof);

// Field by field against `expected`, then the evidence digest: recomputed
// over `evidence` when given (stored evidence at hand), else only its form.
std::optional<PaymentRailSupervisorError> check_supervisor_proof(
    const PaymentSupervisorProof& proof, const PaymentProofClaim& expected,
    const std::optional<PaymentSupervisorSettlementEvidence>& evidence);

// Whether `r` is the typed rail proof of `proof_ref`: a verification
// reference of effect evidence located at `idempotency_key`.
bool is_typed_rail_proof(const base::Reference& r, std::string_view proof_ref, std::string_view idempotency_key);

// The act `act_id` of the receipt must carry the typed verification
// reference of `proof_ref` located at `idempotency_key`.
std::optional<PaymentRailSupervisorError> check_receipt_rail_proof(const std::vector<receipt::ReceiptAct>& acts,
                                                                  std::string_view act_id, std::string_view proof_ref,
                                                                  std::string_view idempotency_key);

// The reference the output check appends for a verified proof.
base::Reference payment_proof_verification_ref(std::string_view proof_ref, std::string_view idempotency_key);

// The reference by which the receipt of a replayed step names the sealed
// receipt of the run that made its effect: that receipt's URI, located at its
// digest. The supervisor proof of the effect stays tied to that receipt.
base::Reference sealed_effect_receipt_reference(std::string_view receipt_id, std::string_view receipt_digest);

// Appends `reference` to the step's effect verification references in
// `metadata`; on failure (a malformed list) returns the reader's message and
// leaves the metadata as it was.
std::expected<void, std::string> append_effect_verification_ref(base::JsonObject& metadata,
                                                                const base::Reference& reference);

// The outputs kept in an idempotency entry: session material dropped from
// the rail proof, stdout replaced by the compact JSON of the other outputs,
// stderr and status added when missing.
std::expected<base::JsonObject, EffectStateError> build_replay_safe_outputs(const base::JsonObject& outputs);

}  // namespace zelk::effects
