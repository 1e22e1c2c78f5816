// The effect-state store: the one way effect families reach their durable
// state. Look-ups answer from the store's own copy, read when it was opened
// and replaced by every write it makes. A mutating operation first asks that
// copy (a duplicate or an identical replay is answered at once, writing
// nothing), then takes the implementation's exclusive write (the local
// file's lock, the hosted backend's versioned commit), applies its rule again
// to the state found there, and writes the family's whole state back, or,
// when the rule refuses, writes nothing at all.
//
// A store is opened per operation and dropped afterwards; it is used by one
// thread at a time.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>

#include "zelk/base/environment.h"
#include "zelk/effects/effect_state_error.h"
#include "zelk/effects/effect_state_records.h"
#include "zelk/effects/effect_state_rules.h"
#include "zelk/receipt/directories.h"

namespace zelk::effects {

// A change of one family's state; it fails to leave the stored state as it was.
using FamilyStateChange = std::function<EffectStateResult<void>(EffectFamilyState&)>;

class EffectStateStore {
 public:
  virtual ~EffectStateStore() = default;

  // Look-ups: the stored record, or nullptr when the family or the key is
  // absent. The pointer stays valid until the next mutating call.
  const EffectIdempotencyEntry* get_idempotency_entry(std::string_view family, const EffectIdempotencyKey& key) const;
  const EffectCapabilityConsumption* get_capability_consumption(std::string_view family,
                                                                std::string_view capability_ref) const;
  const EffectMutation* get_rail_mutation(std::string_view family, const EffectIdempotencyKey& key) const;
  const EffectFinalityIntent* get_finality_intent(std::string_view family, const EffectIdempotencyKey& key) const;
  const EffectFinalityRecord* get_finality_record(std::string_view family, std::string_view money_movement_id) const;
  const EffectFinalityEventRecord* get_finality_event(std::string_view family, std::string_view rail,
                                                      std::string_view provider_event_id) const;

  // The mutating operations; each applies the rule of the same name in
  // effect_state_rules.h.
  EffectStateResult<void> record_idempotency_entry(std::string_view family, EffectIdempotencyEntry entry);
  EffectStateResult<void> consume_spend_capability(std::string_view family, EffectCapabilityConsumption consumption);
  EffectStateResult<void> record_finality_record(std::string_view family, EffectFinalityRecord record);
  EffectStateResult<void> record_finality_event(std::string_view family, EffectFinalityEventRecord event);
  // The intent and its run and period reservations are one write.
  EffectStateResult<void> record_finality_intent(std::string_view family, EffectFinalityIntent intent,
                                                 const std::optional<PaymentRunSpendScope>& run_scope,
                                                 const std::optional<PaymentPeriodSpendScope>& period_scope);
  EffectStateResult<void> seal_run_spend(std::string_view family, const PaymentSpendPlan& plan,
                                         std::string_view receipt_ref);
  EffectStateResult<void> seal_period_spend(std::string_view family, const PaymentSpendPlan& plan,
                                            std::string_view receipt_ref);
  // The escalated mutation, or nothing when none is stored under the key.
  EffectStateResult<std::optional<EffectMutation>> update_rail_mutation(std::string_view family,
                                                                        const EffectIdempotencyKey& key);
  EffectStateResult<void> record_rail_mutation(std::string_view family, EffectMutation mutation);

  // Several changes of one family as one write: `change` runs on the state
  // the exclusive write finds (an empty one for a new family), and the whole
  // state is written when it succeeds; when it fails, nothing is written and
  // its error is returned. It may run more than once, each time on a fresh
  // state, so it keeps its results only from its last run. Nothing is asked
  // of the store's own copy first.
  virtual EffectStateResult<void> update_family_state(std::string_view family, const FamilyStateChange& change) = 0;

  // The store's own copy of a family's state (what the look-ups answer
  // from), or nullptr.
  virtual const EffectFamilyState* cached_family_state(std::string_view family) const = 0;
};

// The store a run uses: the hosted store when ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON
// configures one, else the local file resolved from `environment` and `base_dir`,
// else none (nullptr). Fails when the configuration or the file cannot be used.
EffectStateResult<std::unique_ptr<EffectStateStore>> open_effect_state_store(const base::Environment& environment,
                                                                             const std::filesystem::path& base_dir);

// The store a payment commits through: the hosted store or the file of
// ZELK_EFFECT_STATE_PATH when `environment` configures one, else the file
// "effect-state.json" in the run's receipt directory, resolved exactly as
// the run's receipts are (its own `explicit_receipt_dir`, then
// ZELK_RECEIPT_DIR of `command_env` against the working directory, then the
// project default), so no spend ever runs without idempotency and caps.
EffectStateResult<std::unique_ptr<EffectStateStore>> open_payment_effect_state_store(
    const base::Environment& environment, const std::filesystem::path& base_dir, const base::Environment& command_env,
    const std::optional<std::string>& explicit_receipt_dir);

// The file a payment's local effect state lives in, chosen as the store
// above chooses it (without a hosted store): ZELK_EFFECT_STATE_PATH of
// `environment` against `base_dir`, else "effect-state.json" in the run's
// receipt directory. Its directory is where every write of it lands (as a
// rename), so nothing a run starts may be granted it. Never fails.
std::filesystem::path payment_effect_state_path(const base::Environment& environment,
                                                const std::filesystem::path& base_dir,
                                                const base::Environment& command_env,
                                                const std::optional<std::string>& explicit_receipt_dir);

}  // namespace zelk::effects
