// The rules every effect-state store applies to one family's state: records
// written once, conflicts, identical replays, spend reservations against run
// and period caps, sealing and the pruning of old period windows. Pure: the
// stores run them on the state they read under their exclusive write, and a
// caller that needs several of them in one write runs them in one
// `EffectStateStore::update_family_state`. A rule that refuses leaves the
// state exactly as it was.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/effects/effect_state_error.h"
#include "zelk/effects/effect_state_records.h"

namespace zelk::effects {

template <class T>
using EffectStateResult = std::expected<T, EffectStateError>;

// The cap of one run's spending under one authority.
struct PaymentRunSpendScope {
  std::string run_id;
  std::string authority_ref;
  uint64_t max_per_run_units = 0;
};

// The cap of one period window's spending under one authority. `period` is
// "daily", "weekly" or "monthly"; `window_start` the window's first day, YYYY-MM-DD.
struct PaymentPeriodSpendScope {
  std::string authority_ref;
  std::string period;
  std::string window_start;
  uint64_t max_per_period_units = 0;
};

// The payment family's record of one admitted spend; sealing reads its key,
// currency and scopes.
struct PaymentSpendPlan {
  EffectIdempotencyKey idempotency_key;
  std::string spend_capability_ref;
  std::string rail;
  std::string counterparty;
  std::string currency;
  std::string act_id;
  std::optional<PaymentRunSpendScope> run_scope;
  std::optional<PaymentPeriodSpendScope> period_scope;
  std::string family;
  uint64_t amount_minor = 0;
};

// family␟run_id␟authority_ref␟currency
std::string run_spend_ledger_key(std::string_view family, const PaymentRunSpendScope& scope, std::string_view currency);
// family␟authority_ref␟currency␟period␟window_start
std::string period_spend_ledger_key(std::string_view family, const PaymentPeriodSpendScope& scope,
                                    std::string_view currency);

// Insert-once records: a key already present is refused, equal record or not.
EffectStateResult<void> apply_record_idempotency_entry(EffectFamilyState& state, EffectIdempotencyEntry entry);
EffectStateResult<void> apply_consume_spend_capability(EffectFamilyState& state, EffectCapabilityConsumption consumption);
// Also moves the status of the intent under the same key to the mutation's
// recovery state (in_flight: open, sealed: sealed, escalated: escalated).
EffectStateResult<void> apply_record_rail_mutation(EffectFamilyState& state, EffectMutation mutation);

// True when `next` may replace `held`: the same rail, finality threshold and
// original receipt.
bool finality_record_replaceable(const EffectFinalityRecord& held, const EffectFinalityRecord& next);
// Replaces a record of the same rail, finality threshold and original receipt;
// any other record under the money movement id is a conflict.
EffectStateResult<void> apply_record_finality_record(EffectFamilyState& state, EffectFinalityRecord record);
// An identical event is accepted and changes nothing; a different one conflicts.
EffectStateResult<void> apply_record_finality_event(EffectFamilyState& state, EffectFinalityEventRecord event);

// Records the intent and reserves its amount in the run and period ledgers of
// the given scopes, all or nothing. An identical intent changes nothing and
// reserves nothing again; a different one conflicts. A reservation that would
// pass a cap is refused; reaching it exactly is allowed.
EffectStateResult<void> apply_record_finality_intent(EffectFamilyState& state, std::string_view family,
                                                     EffectFinalityIntent intent,
                                                     const std::optional<PaymentRunSpendScope>& run_scope,
                                                     const std::optional<PaymentPeriodSpendScope>& period_scope);

// Marks the plan's item in its run (period) ledger sealed with `receipt_ref`,
// counting its amount once. No scope, no ledger or no item: nothing changes.
void apply_seal_run_spend(EffectFamilyState& state, std::string_view family, const PaymentSpendPlan& plan,
                          std::string_view receipt_ref);
void apply_seal_period_spend(EffectFamilyState& state, std::string_view family, const PaymentSpendPlan& plan,
                             std::string_view receipt_ref);

// Marks the mutation under `key` escalated in both vocabularies and returns a
// copy of it; nothing when there is none.
std::optional<EffectMutation> apply_update_rail_mutation(EffectFamilyState& state, const EffectIdempotencyKey& key);

// The first window start that stays for `period` when `window_start` opens a
// window: the day before ("daily"), seven days before ("weekly"), the first of
// the previous month ("monthly"). Nothing for another period or a start that
// is not year-month-day.
std::optional<std::string> period_window_cutoff(std::string_view period, std::string_view window_start);

// The first day (YYYY-MM-DD, UTC) of the "daily", "weekly" (from Monday) or
// "monthly" window holding `seconds` since the epoch; another period name is
// UnsupportedPeriod.
EffectStateResult<std::string> period_window_start(std::string_view period, int64_t seconds);

// Removes the period ledgers of the scope's family, authority, currency and
// period whose window starts before the cutoff.
void prune_period_spend_windows(EffectFamilyState& state, std::string_view family,
                                const PaymentPeriodSpendScope& scope, std::string_view currency);

}  // namespace zelk::effects
