/*
 * Builds the error values of the effect-state code and turns them into readable messages. Each
 * factory stores a kind and moves its texts into general slots, which message() reads back as a_
 * to d_ according to that kind. The meaning of a slot therefore depends on the kind, and the
 * argument order in a factory must agree with the matching case in message(). The spend cap and
 * payment packet factories also set extra fields after construction. No text is formatted until
 * message() is called.
 */
#include "zelk/effects/effect_state_error.h"

#include <fmt/format.h>

namespace zelk::effects {

using K = EffectStateError::Kind;

// The texts are taken by value and moved, so a caller that passes a temporary pays for no copy.
// The braced return works only while the constructor is not explicit.
EffectStateError EffectStateError::no_parent_directory(std::string path) {
  return {K::kNoParentDirectory, std::move(path)};
}
// The path comes first and the cause second, the order shared by the other file errors; swapping
// them would still compile, since both are strings.
EffectStateError EffectStateError::read_failed(std::string path, std::string io_error) {
  return {K::kReadFailed, std::move(path), std::move(io_error)};
}
EffectStateError EffectStateError::parse_failed(std::string path, std::string json_error) {
  return {K::kParseFailed, std::move(path), std::move(json_error)};
}
EffectStateError EffectStateError::unsupported_schema_version(std::string path, std::string version) {
  return {K::kUnsupportedSchemaVersion, std::move(path), std::move(version)};
}
// The first slot holds the directory that could not be created, not the path of the state file.
EffectStateError EffectStateError::create_directory_failed(std::string directory, std::string io_error) {
  return {K::kCreateDirectoryFailed, std::move(directory), std::move(io_error)};
}
EffectStateError EffectStateError::write_failed(std::string path, std::string io_error) {
  return {K::kWriteFailed, std::move(path), std::move(io_error)};
}
EffectStateError EffectStateError::lock_failed(std::string path, std::string text) {
  return {K::kLockFailed, std::move(path), std::move(text)};
}
// With the writer's text as the cause, the message ends like "failed to serialize effect state P:
// recursion limit exceeded".
EffectStateError EffectStateError::serialize_failed(std::string path, std::string json_error) {
  return {K::kSerializeFailed, std::move(path), std::move(json_error)};
}
// The key is shown as it is given, so a joined map key would put its 0x1F separators into the
// message unescaped.
EffectStateError EffectStateError::idempotency_key_recorded(std::string key) {
  return {K::kIdempotencyKeyRecorded, std::move(key)};
}
EffectStateError EffectStateError::rail_mutation_recorded(std::string key) {
  return {K::kRailMutationRecorded, std::move(key)};
}
EffectStateError EffectStateError::finality_intent_conflict(std::string key) {
  return {K::kFinalityIntentConflict, std::move(key)};
}
// Takes a named object because the two numbers are not constructor arguments. For run r1,
// authority a, USD, 120 and 100 the message reads "run r1 would exceed max_per_run_units for
// a/USD: attempted 120, max 100".
EffectStateError EffectStateError::run_spend_cap_exceeded(std::string run_id, std::string authority_ref,
                                                          std::string currency, uint64_t attempted, uint64_t max) {
  EffectStateError e(K::kRunSpendCapExceeded, std::move(run_id), std::move(authority_ref), std::move(currency));
  e.attempted_ = attempted;
  e.max_ = max;
  return e;
}
// Concerns a clash with a stored ledger entry, not a cap, so it carries the ledger key and no
// amounts.
EffectStateError EffectStateError::run_spend_ledger_conflict(std::string ledger_key) {
  return {K::kRunSpendLedgerConflict, std::move(ledger_key)};
}
// The window start goes before the period name, because the message prints the period in brackets
// after it. This is the one kind that fills all four text slots.
EffectStateError EffectStateError::period_spend_cap_exceeded(std::string window_start, std::string period,
                                                             std::string authority_ref, std::string currency,
                                                             uint64_t attempted, uint64_t max) {
  EffectStateError e(K::kPeriodSpendCapExceeded, std::move(window_start), std::move(period), std::move(authority_ref),
                     std::move(currency));
  e.attempted_ = attempted;
  e.max_ = max;
  return e;
}
EffectStateError EffectStateError::period_spend_ledger_conflict(std::string ledger_key) {
  return {K::kPeriodSpendLedgerConflict, std::move(ledger_key)};
}
// Keeps the refused name as given; the accepted names are written out in message() and must be
// changed there if the set changes.
EffectStateError EffectStateError::unsupported_period(std::string period) {
  return {K::kUnsupportedPeriod, std::move(period)};
}
EffectStateError EffectStateError::finality_record_conflict(std::string money_movement_id) {
  return {K::kFinalityRecordConflict, std::move(money_movement_id)};
}
EffectStateError EffectStateError::finality_event_conflict(std::string key) {
  return {K::kFinalityEventConflict, std::move(key)};
}
EffectStateError EffectStateError::spend_capability_consumed(std::string capability_ref) {
  return {K::kSpendCapabilityConsumed, std::move(capability_ref)};
}
// The cause is in the first slot here, since replay outputs have no file path to report.
EffectStateError EffectStateError::replay_outputs_serialize_failed(std::string json_error) {
  return {K::kReplayOutputsSerializeFailed, std::move(json_error)};
}
EffectStateError EffectStateError::supervisor_proof_required(std::string proof_ref) {
  return {K::kSupervisorProofRequired, std::move(proof_ref)};
}
EffectStateError EffectStateError::supervisor_proof_mismatch(std::string text) {
  return {K::kSupervisorProofMismatch, std::move(text)};
}
// Like the two hosted errors after it, this takes a finished explanation, and message() only puts
// a fixed prefix before it.
EffectStateError EffectStateError::hosted_config_invalid(std::string message) {
  return {K::kHostedConfigInvalid, std::move(message)};
}
EffectStateError EffectStateError::hosted_not_supported(std::string message) {
  return {K::kHostedNotSupported, std::move(message)};
}
EffectStateError EffectStateError::hosted_transport_failed(std::string message) {
  return {K::kHostedTransportFailed, std::move(message)};
}
// One kind covers two faults of a packet field. The name goes into the first slot, and
// packet_field_ must be set as well, because message() picks its wording from it.
EffectStateError EffectStateError::payment_packet(PacketField field_kind, std::string field) {
  EffectStateError e(K::kPaymentPacket, std::move(field));
  e.packet_field_ = field_kind;
  return e;
}

std::string EffectStateError::message() const {
  // There is no default case, so a compiler with switch warnings on can point out a kind that has
  // no message yet.
  switch (kind_) {
    // Stored texts are passed as arguments, never as the format string, so braces in a path are
    // printed as they are.
    case K::kNoParentDirectory: return fmt::format("effect state path {} has no parent directory", a_);
    case K::kReadFailed: return fmt::format("failed to read effect state {}: {}", a_, b_);
    case K::kParseFailed: return fmt::format("failed to parse effect state {}: {}", a_, b_);
    case K::kUnsupportedSchemaVersion: return fmt::format("effect state {} has unsupported schema version {}", a_, b_);
    case K::kCreateDirectoryFailed: return fmt::format("failed to create effect state directory {}: {}", a_, b_);
    case K::kWriteFailed: return fmt::format("failed to write effect state {}: {}", a_, b_);
    case K::kLockFailed: return fmt::format("failed to lock effect state {}: {}", a_, b_);
    case K::kSerializeFailed: return fmt::format("failed to serialize effect state {}: {}", a_, b_);
    case K::kIdempotencyKeyRecorded: return fmt::format("idempotency key {} was already recorded", a_);
    case K::kRailMutationRecorded: return fmt::format("rail mutation for idempotency key {} was already recorded", a_);
    case K::kFinalityIntentConflict:
      return fmt::format("finality intent for idempotency key {} conflicts with an existing intent", a_);
    case K::kRunSpendCapExceeded:
      return fmt::format("run {} would exceed max_per_run_units for {}/{}: attempted {}, max {}", a_, b_, c_,
                         attempted_, max_);
    case K::kRunSpendLedgerConflict:
      return fmt::format("run spend ledger key {} conflicts with existing run spend state", a_);
    case K::kPeriodSpendCapExceeded:
      return fmt::format("period window {} ({}) would exceed max_per_period_units for {}/{}: attempted {}, max {}", a_,
                         b_, c_, d_, attempted_, max_);
    case K::kPeriodSpendLedgerConflict:
      return fmt::format("period spend ledger key {} conflicts with existing period spend state", a_);
    case K::kUnsupportedPeriod:
      return fmt::format("payment authority period {} is not supported; expected daily, weekly, or monthly", a_);
    case K::kFinalityRecordConflict:
      return fmt::format("finality record for {} conflicts with existing finality state", a_);
    case K::kFinalityEventConflict: return fmt::format("finality event {} conflicts with existing event state", a_);
    case K::kSpendCapabilityConsumed: return fmt::format("spend capability {} was already consumed", a_);
    case K::kReplayOutputsSerializeFailed:
      return fmt::format("failed to serialize replay-safe payment outputs: {}", a_);
    case K::kSupervisorProofRequired:
      return fmt::format("payment supervisor proof is required before sealing rail proof {}", a_);
    case K::kSupervisorProofMismatch: return fmt::format("payment supervisor proof mismatch: {}", a_);
    case K::kHostedConfigInvalid: return fmt::format("hosted effect state backend config is invalid: {}", a_);
    case K::kHostedNotSupported:
      return fmt::format("hosted effect state backend is not supported by native runtime: {}", a_);
    case K::kHostedTransportFailed: return fmt::format("hosted effect state transport failed: {}", a_);
    case K::kPaymentPacket:
      // Only kMissing gives the "is missing" wording; any other value of packet_field_ falls to
      // the invalid value text below.
      if (packet_field_ == PacketField::kMissing) return fmt::format("payment packet is missing {}", a_);
      return fmt::format("payment packet field {} has an invalid value", a_);
  }
  // Each case returns, so this is reached only if kind_ matches none of them; the first slot is
  // then the whole message.
  return a_;
}

}  // namespace zelk::effects
