// The payment evidence a finished graph run leaves in its step outputs, as
// the payment-ledger projection gathers it: the spend reservation, the rail
// settlement with its supervisor proof, the refusal and the paid tool's
// proof reference; the projection's error with its fixed texts; and the two
// cross-checks of a settlement. Pure readers: nothing here writes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/effects/effect_state_records.h"
#include "zelk/effects/payment_rail.h"

namespace zelk::effects {

class PaymentLedgerProjectionError {
 public:
  enum class Kind {
    kNoReservationEvidence,
    kNoSettlementOrRefusal,
    kSettlementProofNotOnReceipt,    // proof ref, receipt id
    kSettlementProofMissing,         // proof ref
    kSettlementProofMismatch,        // text
    kPaidProofUnmatched,             // proof ref
    kChildReceiptUnreferenced,       // child receipt id, graph receipt id
    kSettlementReservationMismatch,
    kSourceReceiptNotRef,            // source receipt id
    kArtifactConflict,               // path
    kArtifactIo,                     // path, error text
    kArtifactJson,                   // path, error text
    kEvidenceMissing,                // dotted member path
    kEvidenceInvalid,                // dotted member path
    kRunIdUnsafe,                    // run id
    kEventConflict,                  // path
    kEventIo,                        // path, error text
    kEventJson,                      // path, error text
  };

  explicit PaymentLedgerProjectionError(Kind kind, std::string first = {}, std::string second = {})
      : kind_(kind), first_(std::move(first)), second_(std::move(second)) {}

  Kind kind() const { return kind_; }
  // The variant's text with the carried values in their places.
  std::string message() const;

  friend bool operator==(const PaymentLedgerProjectionError&, const PaymentLedgerProjectionError&) = default;

 private:
  Kind kind_;
  std::string first_;
  std::string second_;
};

template <class T>
using LedgerResult = std::expected<T, PaymentLedgerProjectionError>;

struct PaymentReservationEvidence {
  uint64_t amount_minor = 0;
  std::string currency, rail, counterparty, operation, idempotency_key;
  std::string spend_capability_ref;  // the reference's uri
  friend bool operator==(const PaymentReservationEvidence&, const PaymentReservationEvidence&) = default;
};

struct PaymentSettlementEvidence {
  uint64_t amount_minor = 0;
  std::string currency, rail, proof_ref, idempotency_key;
  std::optional<PaymentSupervisorProof> supervisor_proof;
  // The supervisor's stored evidence, when the step kept it: the proof's
  // evidence digest is recomputed over it.
  std::optional<PaymentSupervisorSettlementEvidence> supervisor_evidence;
  friend bool operator==(const PaymentSettlementEvidence&, const PaymentSettlementEvidence&) = default;
};

struct PaymentRefusalEvidence {
  std::string reason_code;
  bool rail_call_performed = false;
  bool ledger_spend_recorded = false;
  friend bool operator==(const PaymentRefusalEvidence&, const PaymentRefusalEvidence&) = default;
};

struct PaidToolEvidence {
  std::string payment_proof_ref;
  friend bool operator==(const PaidToolEvidence&, const PaidToolEvidence&) = default;
};

// The reservation of output "payment_reservation_packet"; nothing when the
// packet or its spend capability binding is absent. Refusals name the first
// missing or invalid member. An amount of 2^64 or more is invalid.
LedgerResult<std::optional<PaymentReservationEvidence>> read_payment_reservation_packet(const base::JsonObject& outputs);
// Whether the outputs hold a complete reservation, or the same refusal.
LedgerResult<bool> has_payment_reservation_packet(const base::JsonObject& outputs);

// The settlement of the rail packet "effect_evidence_packet", with the
// supervisor proof and evidence kept in the step output's `metadata`;
// nothing without a packet or without its rail proof claim.
LedgerResult<std::optional<PaymentSettlementEvidence>> read_rail_result_packet(const base::JsonObject& outputs,
                                                                               const base::JsonObject& metadata);

// The refusal of output "payment_refusal_packet", else the one nested in the
// reservation packet's data; nothing when neither is there.
LedgerResult<std::optional<PaymentRefusalEvidence>> read_payment_refusal_packet(const base::JsonObject& outputs);

// The proof reference of output "paid_echo_result"; nothing when that
// output is absent or no object.
LedgerResult<std::optional<PaidToolEvidence>> read_paid_tool_result(const base::JsonObject& outputs);

// The settlement's supervisor proof against the spend it claims: the
// settlement's own members, the reservation's counterparty and capability,
// the proving act and the receipt (id and digest) it was sealed under.
std::optional<PaymentLedgerProjectionError> check_settlement_supervisor_proof(
    const PaymentSettlementEvidence& settlement, const PaymentReservationEvidence& reservation,
    std::string_view act_id, std::string_view receipt_id, std::string_view receipt_digest);

// Every paid tool's proof reference must be the settlement's; the first
// other one is refused.
std::optional<PaymentLedgerProjectionError> check_paid_tool_proof_refs(const std::vector<PaidToolEvidence>& paid,
                                                                       std::string_view proof_ref);

}  // namespace zelk::effects
