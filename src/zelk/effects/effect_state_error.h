// The one error of effect-state stores and of the payment operations that
// persist into them, with the fixed text of each kind. Store storage errors
// (the first eight kinds and the three hosted ones) carry the system's or the
// JSON reader's text; rule refusals carry the record keys exactly as stored.
#pragma once

#include <cstdint>
#include <string>
#include <utility>

namespace zelk::effects {

// Holds one failure as a kind plus four text slots, two numbers and a packet-field flag whose
// meaning depends on that kind. The constructor is private, so a new error starts in one of the
// named static functions; callers then branch on kind() and take the readable text from message().
// The rules in effect_state_rules.cc return it through std::expected instead of throwing it.
class EffectStateError {
 public:
  enum class Kind {
    kNoParentDirectory,
    kReadFailed,
    kParseFailed,
    kUnsupportedSchemaVersion,
    kCreateDirectoryFailed,
    kWriteFailed,
    kLockFailed,
    kSerializeFailed,
    kIdempotencyKeyRecorded,
    kRailMutationRecorded,
    kFinalityIntentConflict,
    kRunSpendCapExceeded,
    kRunSpendLedgerConflict,
    kPeriodSpendCapExceeded,
    kPeriodSpendLedgerConflict,
    kUnsupportedPeriod,
    kFinalityRecordConflict,
    kFinalityEventConflict,
    kSpendCapabilityConsumed,
    kReplayOutputsSerializeFailed,
    kSupervisorProofRequired,
    kSupervisorProofMismatch,
    kHostedConfigInvalid,
    kHostedNotSupported,
    kHostedTransportFailed,
    kPaymentPacket,
  };
  enum class PacketField { kMissing, kInvalid };

  static EffectStateError no_parent_directory(std::string path);
  static EffectStateError read_failed(std::string path, std::string io_error);
  static EffectStateError parse_failed(std::string path, std::string json_error);
  static EffectStateError unsupported_schema_version(std::string path, std::string version);
  static EffectStateError create_directory_failed(std::string directory, std::string io_error);
  static EffectStateError write_failed(std::string path, std::string io_error);
  static EffectStateError lock_failed(std::string path, std::string text);
  static EffectStateError serialize_failed(std::string path, std::string json_error);
  static EffectStateError idempotency_key_recorded(std::string key);
  static EffectStateError rail_mutation_recorded(std::string key);
  static EffectStateError finality_intent_conflict(std::string key);
  // `attempted` is the ledger's reserved total with the new amount already added, not the amount
  // alone: 80 reserved plus a payment of 30 under a cap of 100 gives attempted 110 and max 100.
  static EffectStateError run_spend_cap_exceeded(std::string run_id, std::string authority_ref, std::string currency,
                                                 uint64_t attempted, uint64_t max);
  // Covers two cases in reserve_spend: the ledger under the key has another scope or cap, or it
  // already holds this payment with a different amount.
  static EffectStateError run_spend_ledger_conflict(std::string ledger_key);
  // The window start comes before the period name, and the four texts share one type, so swapped
  // arguments still compile.
  static EffectStateError period_spend_cap_exceeded(std::string window_start, std::string period,
                                                    std::string authority_ref, std::string currency,
                                                    uint64_t attempted, uint64_t max);
  static EffectStateError period_spend_ledger_conflict(std::string ledger_key);
  static EffectStateError unsupported_period(std::string period);
  static EffectStateError finality_record_conflict(std::string money_movement_id);
  // The key is the rail and the provider event id joined, as apply_record_finality_event builds
  // it.
  static EffectStateError finality_event_conflict(std::string key);
  static EffectStateError spend_capability_consumed(std::string capability_ref);
  static EffectStateError replay_outputs_serialize_failed(std::string json_error);
  static EffectStateError supervisor_proof_required(std::string proof_ref);
  static EffectStateError supervisor_proof_mismatch(std::string text);
  static EffectStateError hosted_config_invalid(std::string message);
  static EffectStateError hosted_not_supported(std::string message);
  static EffectStateError hosted_transport_failed(std::string message);
  static EffectStateError payment_packet(PacketField field_kind, std::string field);

  Kind kind() const { return kind_; }
  // Of a payment-packet error: whether the member was missing or invalid, and its path.
  PacketField packet_field() const { return packet_field_; }
  // Returns the first text slot whatever the kind, so check for kPaymentPacket before reading it
  // as a member path.
  const std::string& packet_member() const { return a_; }
  // The fixed message with the carried values in their places.
  std::string message() const;

  // Compares the carried texts and numbers too, so two errors of one kind about different keys are
  // unequal; compare kind() to test the kind alone.
  friend bool operator==(const EffectStateError&, const EffectStateError&) = default;

 private:
  EffectStateError(Kind kind, std::string a = {}, std::string b = {}, std::string c = {}, std::string d = {})
      : kind_(kind), a_(std::move(a)), b_(std::move(b)), c_(std::move(c)), d_(std::move(d)) {}

  Kind kind_;
  std::string a_;
  std::string b_;
  std::string c_;
  std::string d_;
  // The constructor takes neither number, so a cap error needs both assigned after construction;
  // otherwise they stay zero.
  uint64_t attempted_ = 0;
  uint64_t max_ = 0;
  PacketField packet_field_ = PacketField::kMissing;
};

}  // namespace zelk::effects
