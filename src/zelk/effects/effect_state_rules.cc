/*
 * Changes one family's payment state in memory, checking for conflicts before the first write. A
 * payment normally enters through apply_record_finality_intent, which reserves its amount on
 * copies of the run and period ledgers; a rail mutation recorded later under the same key moves
 * the intent's status, and the seal functions mark the ledger items. The joined idempotency key
 * ties intent, mutation, idempotency entry and ledger item together. Sealing rebuilds the ledger
 * key, so it finds the reservation only with the family, scope and currency used to reserve.
 */
#include "zelk/effects/effect_state_rules.h"

#include <charconv>
#include <chrono>
#include <limits>
#include <map>
#include <tuple>
#include <utility>

#include <fmt/format.h>

namespace zelk::effects {
namespace {

// Clamps at the largest uint64_t instead of wrapping, since a wrapped total would look small and
// pass a cap. The test subtracts from the maximum, which cannot underflow: for a = max - 5 and b =
// 10, a exceeds max - 10, so the result is max.
uint64_t saturating_add(uint64_t a, uint64_t b) {
  return a > std::numeric_limits<uint64_t>::max() - b ? std::numeric_limits<uint64_t>::max() : a + b;
}

// A reservation worked out on a copy: the ledger entry to store, or nothing
// when the item was there already.
template <class Entry>
struct Reserved {
  std::string ledger_key;
  // When empty, the caller skips both the ledger write and the pruning.
  std::optional<Entry> entry;
};

// What a ledger under a key must agree on with the scope of a new spend.
auto identity(const EffectRunSpendLedgerEntry& e) {
  // The cap belongs to the identity although the ledger key leaves it out: a ledger opened with a
  // cap of 1000 conflicts with a later spend that brings 1200. Comparing the parts also tells
  // apart scopes whose unescaped texts happen to join into the same key. The tuple holds
  // references, so `e` must outlive it.
  return std::tie(e.run_id, e.authority_ref, e.currency, e.max_per_run_units);
}
auto identity(const EffectPeriodSpendLedgerEntry& e) {
  return std::tie(e.authority_ref, e.currency, e.max_per_period_units, e.period, e.window_start);
}
// Overloads such as this one let the reserve_spend template serve both ledger types, whose cap
// fields have different names.
uint64_t cap_of(const EffectRunSpendLedgerEntry& e) { return e.max_per_run_units; }
uint64_t cap_of(const EffectPeriodSpendLedgerEntry& e) { return e.max_per_period_units; }

// The entry is unused except to select the overload, and with it the error kind.
EffectStateError ledger_conflict(const EffectRunSpendLedgerEntry&, std::string key) {
  return EffectStateError::run_spend_ledger_conflict(std::move(key));
}
EffectStateError ledger_conflict(const EffectPeriodSpendLedgerEntry&, std::string key) {
  return EffectStateError::period_spend_ledger_conflict(std::move(key));
}
EffectStateError cap_exceeded(const EffectRunSpendLedgerEntry& e, uint64_t attempted) {
  return EffectStateError::run_spend_cap_exceeded(e.run_id, e.authority_ref, e.currency, attempted,
                                                  e.max_per_run_units);
}
EffectStateError cap_exceeded(const EffectPeriodSpendLedgerEntry& e, uint64_t attempted) {
  return EffectStateError::period_spend_cap_exceeded(e.window_start, e.period, e.authority_ref, e.currency, attempted,
                                                     e.max_per_period_units);
}

// Reserves the intent's amount in the ledger under `ledger_key`, which is
// `fresh` (no totals, no items) when there is none yet. The same key with the
// same amount is reserved already; with another amount, or a ledger of
// another scope under the key, it conflicts.
template <class Entry>
EffectStateResult<Reserved<Entry>> reserve_spend(const std::map<std::string, Entry>& ledger, std::string ledger_key,
                                                 Entry fresh, const EffectFinalityIntent& intent) {
  // Work goes on in `entry`, a local copy, while `ledger` stays const, so a refusal further down
  // has nothing to undo.
  Reserved<Entry> out{std::move(ledger_key), std::nullopt};
  Entry entry = std::move(fresh);
  if (auto it = ledger.find(out.ledger_key); it != ledger.end()) {
    // Must run before the stored ledger replaces `entry`, which until then still describes the
    // requested scope.
    if (identity(it->second) != identity(entry)) return std::unexpected(ledger_conflict(entry, out.ledger_key));
    entry = it->second;
  }
  std::string item_key = effect_state_key(intent.idempotency_key);
  if (auto it = entry.entries.find(item_key); it != entry.entries.end()) {
    // Returns ahead of the cap check, so repeating a reservation succeeds even when the ledger is
    // full. The item's status is not looked at.
    if (it->second.amount_minor == intent.amount_minor) return out;
    return std::unexpected(ledger_conflict(entry, out.ledger_key));
  }
  // Sealing does not lower reserved_minor, so it counts sealed payments as well and is enough for
  // the cap check by itself. With a cap of 100 and 80 reserved, a payment of 20 gives 100 and
  // passes; 21 gives 101 and is refused.
  const uint64_t attempted = saturating_add(entry.reserved_minor, intent.amount_minor);
  if (attempted > cap_of(entry)) return std::unexpected(cap_exceeded(entry, attempted));
  entry.reserved_minor = attempted;
  entry.entries.emplace(std::move(item_key), EffectRunSpendLedgerItem{.idempotency_key = intent.idempotency_key,
                                                                      .amount_minor = intent.amount_minor,
                                                                      .status = EffectRunSpendLedgerItemStatus::kReserved,
                                                                      .receipt_ref = std::nullopt});
  out.entry = std::move(entry);
  return out;
}

// Moves an item to sealed and adds its amount to sealed_minor, leaving reserved_minor alone. With
// 100 reserved and 30 sealed, sealing an item of 20 gives 50 sealed and still 100 reserved;
// sealing it again keeps 50 but replaces the receipt reference.
template <class Entry>
void seal_item(Entry& entry, const EffectIdempotencyKey& key, std::string_view receipt_ref) {
  auto it = entry.entries.find(effect_state_key(key));
  if (it == entry.entries.end()) return;
  EffectRunSpendLedgerItem& item = it->second;
  // Reads the old status, so it has to come before the assignment below or the amount would never
  // be counted.
  if (item.status != EffectRunSpendLedgerItemStatus::kSealed) {
    entry.sealed_minor = saturating_add(entry.sealed_minor, item.amount_minor);
  }
  item.status = EffectRunSpendLedgerItemStatus::kSealed;
  item.receipt_ref = std::string(receipt_ref);
}

EffectFinalityIntentStatus intent_status_for(EffectRecoveryState state) {
  switch (state) {
    case EffectRecoveryState::kInFlight: return EffectFinalityIntentStatus::kOpen;
    case EffectRecoveryState::kSealed: return EffectFinalityIntentStatus::kSealed;
    case EffectRecoveryState::kEscalated: return EffectFinalityIntentStatus::kEscalated;
  }
  // Reached only by a value outside the named enumerators.
  return EffectFinalityIntentStatus::kOpen;
}

// One decimal field of a window start: ASCII digits only, at least one.
std::optional<unsigned> date_field(std::string_view text) {
  // Nine digits give at most 999999999, which fits a 32-bit unsigned, so the parse cannot
  // overflow.
  if (text.empty() || text.size() > 9) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars stops at the first non-digit, so the end check is what refuses "12x"; a sign or
  // leading space fails in the parse itself.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Zero padding makes text order match date order for four-digit years, which the pruning
// comparison relies on.
std::string format_date(int year, unsigned month, unsigned day) {
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

}  // namespace

std::string run_spend_ledger_key(std::string_view family, const PaymentRunSpendScope& scope,
                                 std::string_view currency) {
  return effect_state_key({family, scope.run_id, scope.authority_ref, currency});
}

// The window start comes last, so the windows of one period share a key prefix and lie side by
// side in the ordered map; prune_period_spend_windows depends on this order.
std::string period_spend_ledger_key(std::string_view family, const PaymentPeriodSpendScope& scope,
                                    std::string_view currency) {
  return effect_state_key({family, scope.authority_ref, currency, scope.period, scope.window_start});
}

// An equal entry is refused too, so a caller answering a retry has to look up the stored entry
// rather than record it again.
EffectStateResult<void> apply_record_idempotency_entry(EffectFamilyState& state, EffectIdempotencyEntry entry) {
  std::string key = effect_state_key(entry.idempotency_key);
  if (state.idempotency_entries.contains(key)) return std::unexpected(EffectStateError::idempotency_key_recorded(key));
  state.idempotency_entries.emplace(std::move(key), std::move(entry));
  return {};
}

EffectStateResult<void> apply_consume_spend_capability(EffectFamilyState& state,
                                                       EffectCapabilityConsumption consumption) {
  // The capability reference alone is the key, so a second consumption is refused whichever
  // payment it names.
  if (state.consumed_spend_capabilities.contains(consumption.capability_ref)) {
    return std::unexpected(EffectStateError::spend_capability_consumed(consumption.capability_ref));
  }
  // Copied out first because the record that holds this text is moved in the same call.
  std::string key = consumption.capability_ref;
  state.consumed_spend_capabilities.emplace(std::move(key), std::move(consumption));
  return {};
}

EffectStateResult<void> apply_record_rail_mutation(EffectFamilyState& state, EffectMutation mutation) {
  std::string key = effect_state_key(mutation.idempotency_key);
  // Comes before the intent is touched, so a refused mutation leaves the intent's status as it
  // was.
  if (state.rail_mutations.contains(key)) return std::unexpected(EffectStateError::rail_mutation_recorded(key));
  // A missing intent is no error: the mutation is still stored, but an intent recorded afterwards
  // does not pick up its state.
  if (auto intent = state.finality_intents.find(key); intent != state.finality_intents.end()) {
    intent->second.status = intent_status_for(mutation.recovery_state);
  }
  state.rail_mutations.emplace(std::move(key), std::move(mutation));
  return {};
}

// Phase, confirmation depth, latest receipt, terminal reason and update time are not compared, so
// these may change between records. Two absent thresholds count as equal; an absent and a present
// one do not.
bool finality_record_replaceable(const EffectFinalityRecord& held, const EffectFinalityRecord& next) {
  return held.rail == next.rail && held.finality_threshold == next.finality_threshold &&
         held.original_receipt_ref == next.original_receipt_ref;
}

EffectStateResult<void> apply_record_finality_record(EffectFamilyState& state, EffectFinalityRecord record) {
  auto it = state.finality_records.find(record.money_movement_id);
  if (it == state.finality_records.end()) {
    std::string key = record.money_movement_id;
    state.finality_records.emplace(std::move(key), std::move(record));
    return {};
  }
  if (!finality_record_replaceable(it->second, record)) {
    return std::unexpected(EffectStateError::finality_record_conflict(record.money_movement_id));
  }
  // Replaces the whole record without merging, so an optional value absent from the new record is
  // lost from the stored one.
  it->second = std::move(record);
  return {};
}

EffectStateResult<void> apply_record_finality_event(EffectFamilyState& state, EffectFinalityEventRecord event) {
  // The rail is part of the key, so the same provider event id on two rails makes two separate
  // events.
  std::string key = effect_state_key({event.rail, event.provider_event_id});
  auto it = state.finality_events.find(key);
  if (it == state.finality_events.end()) {
    state.finality_events.emplace(std::move(key), std::move(event));
    return {};
  }
  // Equality covers received_at and the signature digest, so a repeat counts as identical only if
  // it carries the first delivery's values.
  if (it->second == event) return {};
  return std::unexpected(EffectStateError::finality_event_conflict(key));
}

EffectStateResult<void> apply_record_finality_intent(EffectFamilyState& state, std::string_view family,
                                                     EffectFinalityIntent intent,
                                                     const std::optional<PaymentRunSpendScope>& run_scope,
                                                     const std::optional<PaymentPeriodSpendScope>& period_scope) {
  std::string key = effect_state_key(intent.idempotency_key);
  if (auto it = state.finality_intents.find(key); it != state.finality_intents.end()) {
    // Status takes part in this comparison, so a replay matches only while the stored status
    // equals the one passed in. The scopes are not compared, because this returns before they are
    // read.
    if (it->second == intent) return {};
    return std::unexpected(EffectStateError::finality_intent_conflict(key));
  }
  // Both reservations are kept aside until both have succeeded: if the run cap admits the amount
  // but the period cap refuses it, the run ledger is still unchanged.
  std::optional<Reserved<EffectRunSpendLedgerEntry>> run;
  if (run_scope) {
    auto reserved = reserve_spend(state.run_spend_ledger, run_spend_ledger_key(family, *run_scope, intent.currency),
                                  EffectRunSpendLedgerEntry{.run_id = run_scope->run_id,
                                                            .authority_ref = run_scope->authority_ref,
                                                            .currency = intent.currency,
                                                            .max_per_run_units = run_scope->max_per_run_units},
                                  intent);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    run = std::move(*reserved);
  }
  std::optional<Reserved<EffectPeriodSpendLedgerEntry>> period;
  if (period_scope) {
    auto reserved = reserve_spend(
        state.period_spend_ledger, period_spend_ledger_key(family, *period_scope, intent.currency),
        EffectPeriodSpendLedgerEntry{.authority_ref = period_scope->authority_ref,
                                     .currency = intent.currency,
                                     .max_per_period_units = period_scope->max_per_period_units,
                                     .period = period_scope->period,
                                     .window_start = period_scope->window_start},
        intent);
    if (!reserved) return std::unexpected(std::move(reserved.error()));
    period = std::move(*reserved);
  }
  // Assigning serves both cases, a ledger opened by this payment and an updated copy of a stored
  // one.
  if (run && run->entry) state.run_spend_ledger.insert_or_assign(run->ledger_key, std::move(*run->entry));
  if (period && period->entry) {
    state.period_spend_ledger.insert_or_assign(period->ledger_key, std::move(*period->entry));
    // Needs intent.currency, so it must run before the intent is moved into the map below.
    prune_period_spend_windows(state, family, *period_scope, intent.currency);
  }
  state.finality_intents.emplace(std::move(key), std::move(intent));
  return {};
}

// The key uses the `family` argument, not plan.family, together with the plan's scope and
// currency.
void apply_seal_run_spend(EffectFamilyState& state, std::string_view family, const PaymentSpendPlan& plan,
                          std::string_view receipt_ref) {
  if (!plan.run_scope) return;
  auto it = state.run_spend_ledger.find(run_spend_ledger_key(family, *plan.run_scope, plan.currency));
  if (it != state.run_spend_ledger.end()) seal_item(it->second, plan.idempotency_key, receipt_ref);
}

// A window already pruned is simply not found, so sealing a payment from it changes nothing here.
void apply_seal_period_spend(EffectFamilyState& state, std::string_view family, const PaymentSpendPlan& plan,
                             std::string_view receipt_ref) {
  if (!plan.period_scope) return;
  auto it = state.period_spend_ledger.find(period_spend_ledger_key(family, *plan.period_scope, plan.currency));
  if (it != state.period_spend_ledger.end()) seal_item(it->second, plan.idempotency_key, receipt_ref);
}

// Touches the mutation alone; unlike apply_record_rail_mutation, it leaves the status of the
// intent under the same key as it is.
std::optional<EffectMutation> apply_update_rail_mutation(EffectFamilyState& state, const EffectIdempotencyKey& key) {
  auto it = state.rail_mutations.find(effect_state_key(key));
  if (it == state.rail_mutations.end()) return std::nullopt;
  it->second.status = EffectMutationStatus::kEscalated;
  it->second.recovery_state = EffectRecoveryState::kEscalated;
  return it->second;
}

// Splits at the first two dashes: in "2024-03-15" they sit at 4 and 7, giving 2024, 03 and 15. A
// leading dash leaves the year empty and a third dash lands in the day, and date_field refuses
// both.
std::optional<std::string> period_window_cutoff(std::string_view period, std::string_view window_start) {
  const size_t first = window_start.find('-');
  if (first == std::string_view::npos) return std::nullopt;
  const size_t second = window_start.find('-', first + 1);
  if (second == std::string_view::npos) return std::nullopt;
  auto year = date_field(window_start.substr(0, first));
  auto month = date_field(window_start.substr(first + 1, second - first - 1));
  auto day = date_field(window_start.substr(second + 1));
  if (!year || !month || !day || *month < 1 || *month > 12 || *day < 1 || *day > 31) return std::nullopt;
  // std::chrono's civil calendar reaches year 32767.
  if (*year > 32766) return std::nullopt;
  namespace chr = std::chrono;
  // The day plays no part here: "2024-03-15" gives "2024-02-01", and January steps back to
  // December, so "2024-01-01" gives "2023-12-01".
  if (period == "monthly") {
    if (*month == 1) return format_date(static_cast<int>(*year) - 1, 12, 1);
    return format_date(static_cast<int>(*year), *month - 1, 1);
  }
  int days_back = 0;
  if (period == "daily") days_back = 1;
  else if (period == "weekly") days_back = 7;
  else return std::nullopt;
  // A day past the month's end counts on into the next month.
  const chr::year_month_day start{chr::year(static_cast<int>(*year)), chr::month(*month), chr::day(*day)};
  // Subtracting on the day count crosses month ends correctly: weekly "2024-03-04" gives
  // "2024-02-26". Daily "2023-02-31" first counts on to March 3 and gives "2023-03-02".
  const chr::year_month_day cutoff{chr::sys_days(start) - chr::days(days_back)};
  return format_date(static_cast<int>(cutoff.year()), static_cast<unsigned>(cutoff.month()),
                     static_cast<unsigned>(cutoff.day()));
}

void prune_period_spend_windows(EffectFamilyState& state, std::string_view family,
                                const PaymentPeriodSpendScope& scope, std::string_view currency) {
  auto cutoff = period_window_cutoff(scope.period, scope.window_start);
  // Without a cutoff no window can be called old, so the ledgers stay.
  if (!cutoff) return;
  // The prefix ends in the period name without a separator; none of "daily", "weekly" and
  // "monthly" begins another, so they do not mix.
  const std::string prefix = effect_state_key({family, scope.authority_ref, currency, scope.period});
  auto& ledger = state.period_spend_ledger;
  // Keys with a common prefix are contiguous in the map, so the walk starts at the first and stops
  // at the first key without it.
  for (auto it = ledger.lower_bound(prefix); it != ledger.end() && it->first.starts_with(prefix);) {
    // Compares dates as text, and a window starting exactly at the cutoff stays: for daily
    // "2024-03-02", "2024-03-01" is kept and "2024-02-29" goes. erase returns the next iterator,
    // since the erased one may not be advanced.
    if (it->second.window_start < *cutoff) it = ledger.erase(it);
    else ++it;
  }
}

// Times before the epoch round down to their own day, not toward zero: -1 second gives day -1,
// 1969-12-31, where plain division would give 1970-01-01.
EffectStateResult<std::string> period_window_start(std::string_view period, int64_t seconds) {
  namespace chr = std::chrono;
  // Whole days, so the window is a UTC date.
  const chr::sys_days day{chr::days(seconds >= 0 ? seconds / 86400 : (seconds - 86399) / 86400)};
  chr::sys_days start;
  if (period == "daily") {
    start = day;
  } else if (period == "weekly") {
    // Weekday subtraction wraps within 0 to 6, so Monday goes back 0 days and Sunday 6: Sunday
    // 2024-03-03 belongs to the week of 2024-02-26.
    start = day - (chr::weekday(day) - chr::Monday);
  } else if (period == "monthly") {
    const chr::year_month_day date{day};
    start = chr::sys_days(date.year() / date.month() / chr::day(1));
  } else {
    // Names must match exactly, so "Daily" ends here too.
    return std::unexpected(EffectStateError::unsupported_period(std::string(period)));
  }
  const chr::year_month_day date{start};
  return format_date(static_cast<int>(date.year()), static_cast<unsigned>(date.month()),
                     static_cast<unsigned>(date.day()));
}

}  // namespace zelk::effects
