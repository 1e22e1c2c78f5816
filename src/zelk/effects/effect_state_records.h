// The records of the effect-state document: what a payment admitted, reserved,
// sealed and moved, kept under keys a retry can find again. Plain values with
// member-wise equality; effect_state_document.h reads and writes them.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/base/json_value.h"

namespace zelk::effects {

inline constexpr std::string_view kEffectStateSchemaVersion = "zelk.effect_state.v1";

// Joins the parts of a composite key with U+001F, nothing escaped, so the key
// of a record is exactly the stored member name.
std::string effect_state_key(std::initializer_list<std::string_view> parts);

// The identity of one payment effect; rail, counterparty and key joined are the
// key of every record of that effect.
struct EffectIdempotencyKey {
  std::string rail;
  std::string counterparty;
  std::string key;
  friend bool operator==(const EffectIdempotencyKey&, const EffectIdempotencyKey&) = default;
};
std::string effect_state_key(const EffectIdempotencyKey& key);

enum class EffectFinalityIntentStatus { kOpen, kSealed, kEscalated };
enum class EffectFinalityPhase { kProvisional, kInFlight, kSealed, kFailed, kReversed };
enum class EffectRunSpendLedgerItemStatus { kReserved, kSealed, kEscalated };
enum class EffectMutationStatus { kPartial, kFulfilled, kEscalated };
enum class EffectRecoveryState { kInFlight, kSealed, kEscalated };

// The written names, in declaration order (base::enum_name reads them).
std::span<const std::string_view> json_enum_names(EffectFinalityIntentStatus);
std::span<const std::string_view> json_enum_names(EffectFinalityPhase);
std::span<const std::string_view> json_enum_names(EffectRunSpendLedgerItemStatus);
std::span<const std::string_view> json_enum_names(EffectMutationStatus);
std::span<const std::string_view> json_enum_names(EffectRecoveryState);

struct EffectFinalityIntent {
  EffectIdempotencyKey idempotency_key;
  std::string rail;
  uint64_t amount_minor = 0;
  std::string currency;
  std::string counterparty;
  std::string spend_capability_ref;
  std::string act_id;
  EffectFinalityIntentStatus status = EffectFinalityIntentStatus::kOpen;
  friend bool operator==(const EffectFinalityIntent&, const EffectFinalityIntent&) = default;
};

struct EffectFinalityRecord {
  std::string money_movement_id;
  std::string rail;
  EffectFinalityPhase phase = EffectFinalityPhase::kProvisional;
  std::optional<uint64_t> confirmation_depth;
  std::optional<uint64_t> finality_threshold;
  std::string original_receipt_ref;
  std::string latest_receipt_ref;
  std::optional<std::string> terminal_reason;
  std::string updated_at;
  friend bool operator==(const EffectFinalityRecord&, const EffectFinalityRecord&) = default;
};

struct EffectFinalityEventRecord {
  std::string provider_event_id;
  std::string rail;
  std::string event_kind;
  std::string received_at;
  std::string signature_digest;
  std::string money_movement_id;
  EffectFinalityPhase result_phase = EffectFinalityPhase::kProvisional;
  friend bool operator==(const EffectFinalityEventRecord&, const EffectFinalityEventRecord&) = default;
};

// One payment counted in a run or period ledger.
struct EffectRunSpendLedgerItem {
  EffectIdempotencyKey idempotency_key;
  uint64_t amount_minor = 0;
  EffectRunSpendLedgerItemStatus status = EffectRunSpendLedgerItemStatus::kReserved;
  std::optional<std::string> receipt_ref;
  friend bool operator==(const EffectRunSpendLedgerItem&, const EffectRunSpendLedgerItem&) = default;
};

using EffectSpendItems = std::map<std::string, EffectRunSpendLedgerItem>;

struct EffectRunSpendLedgerEntry {
  std::string run_id;
  std::string authority_ref;
  std::string currency;
  uint64_t max_per_run_units = 0;
  uint64_t reserved_minor = 0;
  uint64_t sealed_minor = 0;
  EffectSpendItems entries;
  friend bool operator==(const EffectRunSpendLedgerEntry&, const EffectRunSpendLedgerEntry&) = default;
};

struct EffectPeriodSpendLedgerEntry {
  std::string authority_ref;
  std::string currency;
  uint64_t max_per_period_units = 0;
  std::string period;
  std::string window_start;
  uint64_t reserved_minor = 0;
  uint64_t sealed_minor = 0;
  EffectSpendItems entries;
  friend bool operator==(const EffectPeriodSpendLedgerEntry&, const EffectPeriodSpendLedgerEntry&) = default;
};

// The rail supervisor's proof of one money movement. `idempotency_key` is the
// key text alone, not the three-part record.
struct PaymentSupervisorProof {
  std::string verifier_id;
  std::string proof_ref;
  std::string rail;
  std::string counterparty;
  uint64_t amount_minor = 0;
  std::string currency;
  std::string idempotency_key;
  std::string spend_capability_ref;
  std::string act_id;
  std::string receipt_ref;
  std::string receipt_digest;
  std::string evidence_digest;
  friend bool operator==(const PaymentSupervisorProof&, const PaymentSupervisorProof&) = default;
};

// The sealed outcome of one payment, answered again to a retry of it.
struct EffectIdempotencyEntry {
  EffectIdempotencyKey idempotency_key;
  std::string receipt_ref;
  std::string receipt_created_at;
  std::string receipt_digest;
  std::string rail_proof_ref;
  PaymentSupervisorProof supervisor_proof;
  uint64_t amount_minor = 0;
  std::string currency;
  base::JsonObject outputs;
  friend bool operator==(const EffectIdempotencyEntry&, const EffectIdempotencyEntry&) = default;
};

struct EffectCapabilityConsumption {
  std::string capability_ref;
  EffectIdempotencyKey idempotency_key;
  std::optional<std::string> receipt_ref;
  std::optional<EffectRecoveryState> recovery_state;
  friend bool operator==(const EffectCapabilityConsumption&, const EffectCapabilityConsumption&) = default;
};

// One mutation issued on a rail; `status` and `recovery_state` name one state
// in two vocabularies (partial / in_flight, fulfilled / sealed, escalated).
struct EffectMutation {
  EffectIdempotencyKey idempotency_key;
  std::string rail;
  uint64_t amount_minor = 0;
  std::string currency;
  std::string counterparty;
  EffectMutationStatus status = EffectMutationStatus::kPartial;
  std::optional<std::string> proof_ref;
  EffectRecoveryState recovery_state = EffectRecoveryState::kInFlight;
  friend bool operator==(const EffectMutation&, const EffectMutation&) = default;

  // Partial or in_flight: the rail's outcome is not known yet.
  bool in_flight() const {
    return status == EffectMutationStatus::kPartial || recovery_state == EffectRecoveryState::kInFlight;
  }
};

// One family's state: eight collections, each keyed as effect_state_key builds
// the key of its record, ordered by the key's bytes.
struct EffectFamilyState {
  std::map<std::string, EffectFinalityIntent> finality_intents;
  std::map<std::string, EffectFinalityRecord> finality_records;
  std::map<std::string, EffectFinalityEventRecord> finality_events;
  std::map<std::string, EffectRunSpendLedgerEntry> run_spend_ledger;
  std::map<std::string, EffectPeriodSpendLedgerEntry> period_spend_ledger;
  std::map<std::string, EffectIdempotencyEntry> idempotency_entries;
  std::map<std::string, EffectCapabilityConsumption> consumed_spend_capabilities;
  std::map<std::string, EffectMutation> rail_mutations;
  friend bool operator==(const EffectFamilyState&, const EffectFamilyState&) = default;
};

struct EffectStateDocument {
  std::string schema_version{kEffectStateSchemaVersion};
  std::map<std::string, EffectFamilyState> families;
  friend bool operator==(const EffectStateDocument&, const EffectStateDocument&) = default;
};

}  // namespace zelk::effects
