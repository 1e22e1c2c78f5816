/*
 * Reads and changes the durable state of effect families, and chooses which kind of store a caller
 * gets. Look-ups search the store's own copy through one shared helper. Mutating operations use
 * those look-ups for an early answer, then pass a rule to update_family_state, which runs it on
 * the state held under the exclusive write. The early answer may rest on a stale copy, so the rule
 * inside the write is the one that decides whether anything changes. The opening functions try the
 * hosted backend first and then a local file, and the payment variant falls back to a file in the
 * run's receipt directory.
 */
#include "zelk/effects/effect_state_store.h"

#include <optional>
#include <string>
#include <system_error>
#include <utility>

#include "zelk/base/unicode.h"
#include "zelk/effects/hosted_effect_state_store.h"
#include "zelk/effects/local_effect_state_store.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/store.h"

namespace zelk::effects {
namespace {

// Looks up one key in whichever map of the family state `collection` points to, so every getter
// shares the same handling of an absent family and an absent key. The result points into `state`
// itself and lives only as long as that record does.
template <class T>
const T* find_record(const EffectFamilyState* state, const std::map<std::string, T> EffectFamilyState::*collection,
                     const std::string& key) {
  // A family that has no state yet is the same to callers as a missing key.
  if (state == nullptr) return nullptr;
  const auto& records = state->*collection;
  auto it = records.find(key);
  return it == records.end() ? nullptr : &it->second;
}

}  // namespace

const EffectIdempotencyEntry* EffectStateStore::get_idempotency_entry(std::string_view family,
                                                                      const EffectIdempotencyKey& key) const {
  return find_record(cached_family_state(family), &EffectFamilyState::idempotency_entries, effect_state_key(key));
}

const EffectCapabilityConsumption* EffectStateStore::get_capability_consumption(
    std::string_view family, std::string_view capability_ref) const {
  // The maps are keyed by std::string and have no look-up by string_view, so a temporary string is
  // built for the search.
  return find_record(cached_family_state(family), &EffectFamilyState::consumed_spend_capabilities,
                     std::string(capability_ref));
}

const EffectMutation* EffectStateStore::get_rail_mutation(std::string_view family,
                                                          const EffectIdempotencyKey& key) const {
  return find_record(cached_family_state(family), &EffectFamilyState::rail_mutations, effect_state_key(key));
}

const EffectFinalityIntent* EffectStateStore::get_finality_intent(std::string_view family,
                                                                  const EffectIdempotencyKey& key) const {
  return find_record(cached_family_state(family), &EffectFamilyState::finality_intents, effect_state_key(key));
}

const EffectFinalityRecord* EffectStateStore::get_finality_record(std::string_view family,
                                                                  std::string_view money_movement_id) const {
  return find_record(cached_family_state(family), &EffectFamilyState::finality_records,
                     std::string(money_movement_id));
}

const EffectFinalityEventRecord* EffectStateStore::get_finality_event(std::string_view family, std::string_view rail,
                                                                      std::string_view provider_event_id) const {
  // The rail is part of the key, so an event is found only under the rail it was recorded with.
  return find_record(cached_family_state(family), &EffectFamilyState::finality_events,
                     effect_state_key({rail, provider_event_id}));
}

// Each operation below first asks the store's own copy what it decides on
// its own, then makes its change under the exclusive write.

EffectStateResult<void> EffectStateStore::record_idempotency_entry(std::string_view family,
                                                                   EffectIdempotencyEntry entry) {
  // This spares the exclusive write when the own copy already holds the key. A key recorded by
  // another store since this one was opened is not seen here; the rule below refuses it. The
  // entry's content is not compared, so an identical entry is refused too.
  if (get_idempotency_entry(family, entry.idempotency_key) != nullptr) {
    return std::unexpected(EffectStateError::idempotency_key_recorded(effect_state_key(entry.idempotency_key)));
  }
  // The entry is captured by reference and passed on without being moved from, because the change
  // may run more than once and each run needs it whole.
  return update_family_state(family, [&](EffectFamilyState& s) { return apply_record_idempotency_entry(s, entry); });
}

EffectStateResult<void> EffectStateStore::consume_spend_capability(std::string_view family,
                                                                   EffectCapabilityConsumption consumption) {
  if (get_capability_consumption(family, consumption.capability_ref) != nullptr) {
    return std::unexpected(EffectStateError::spend_capability_consumed(consumption.capability_ref));
  }
  return update_family_state(family,
                             [&](EffectFamilyState& s) { return apply_consume_spend_capability(s, consumption); });
}

EffectStateResult<void> EffectStateStore::record_finality_record(std::string_view family,
                                                                 EffectFinalityRecord record) {
  const EffectFinalityRecord* held = get_finality_record(family, record.money_movement_id);
  // A held record does not by itself refuse the new one, since finality moves forward under the
  // same money movement id. Only a record that may not replace the held one stops here.
  if (held != nullptr && !finality_record_replaceable(*held, record)) {
    return std::unexpected(EffectStateError::finality_record_conflict(record.money_movement_id));
  }
  return update_family_state(family, [&](EffectFamilyState& s) { return apply_record_finality_record(s, record); });
}

EffectStateResult<void> EffectStateStore::record_finality_event(std::string_view family,
                                                                EffectFinalityEventRecord event) {
  if (const EffectFinalityEventRecord* held = get_finality_event(family, event.rail, event.provider_event_id)) {
    // An identical replay succeeds without a write, so a repeated event does no harm. The same
    // rail and event id with any differing field is a conflict.
    if (*held == event) return {};
    return std::unexpected(
        EffectStateError::finality_event_conflict(effect_state_key({event.rail, event.provider_event_id})));
  }
  return update_family_state(family, [&](EffectFamilyState& s) { return apply_record_finality_event(s, event); });
}

EffectStateResult<void> EffectStateStore::record_finality_intent(
    std::string_view family, EffectFinalityIntent intent, const std::optional<PaymentRunSpendScope>& run_scope,
    const std::optional<PaymentPeriodSpendScope>& period_scope) {
  // The comparison covers the intent alone. An identical replay returns before the scopes are
  // used, so it reserves nothing a second time.
  if (const EffectFinalityIntent* held = get_finality_intent(family, intent.idempotency_key)) {
    if (*held == intent) return {};
    return std::unexpected(EffectStateError::finality_intent_conflict(effect_state_key(intent.idempotency_key)));
  }
  // The intent and both reservations are made inside one change, so a cap refusal leaves none of
  // them behind. Both scopes are optional, and an absent one is handed to the rule as it is.
  return update_family_state(family, [&](EffectFamilyState& s) {
    return apply_record_finality_intent(s, family, intent, run_scope, period_scope);
  });
}

EffectStateResult<void> EffectStateStore::seal_run_spend(std::string_view family, const PaymentSpendPlan& plan,
                                                         std::string_view receipt_ref) {
  // A plan without a run scope has no run ledger to seal, so this succeeds without taking the
  // exclusive write.
  if (!plan.run_scope) return {};
  return update_family_state(family, [&](EffectFamilyState& s) -> EffectStateResult<void> {
    // The sealing rule reports no outcome, so the change always succeeds and the state is written
    // back even when the rule altered nothing.
    apply_seal_run_spend(s, family, plan, receipt_ref);
    return {};
  });
}

EffectStateResult<void> EffectStateStore::seal_period_spend(std::string_view family, const PaymentSpendPlan& plan,
                                                            std::string_view receipt_ref) {
  if (!plan.period_scope) return {};
  return update_family_state(family, [&](EffectFamilyState& s) -> EffectStateResult<void> {
    apply_seal_period_spend(s, family, plan, receipt_ref);
    return {};
  });
}

EffectStateResult<std::optional<EffectMutation>> EffectStateStore::update_rail_mutation(
    std::string_view family, const EffectIdempotencyKey& key) {
  // The own copy alone decides that there is nothing to escalate. A mutation that another store
  // wrote after this one was opened is therefore answered as none.
  if (get_rail_mutation(family, key) == nullptr) return std::optional<EffectMutation>();
  std::optional<EffectMutation> updated;
  auto written = update_family_state(family, [&](EffectFamilyState& s) -> EffectStateResult<void> {
    // Assigned afresh on every run of the change, so after a repeated run the value belongs to the
    // last state, the one that was written.
    updated = apply_update_rail_mutation(s, key);
    return {};
  });
  // When the write fails, the value in `updated` was never stored, so it is dropped and only the
  // error goes out.
  if (!written) return std::unexpected(std::move(written.error()));
  return updated;
}

EffectStateResult<void> EffectStateStore::record_rail_mutation(std::string_view family, EffectMutation mutation) {
  if (get_rail_mutation(family, mutation.idempotency_key) != nullptr) {
    return std::unexpected(EffectStateError::rail_mutation_recorded(effect_state_key(mutation.idempotency_key)));
  }
  return update_family_state(family, [&](EffectFamilyState& s) { return apply_record_rail_mutation(s, mutation); });
}

// Success may carry a null pointer, meaning that neither a hosted backend nor a local path is
// configured. Callers must check the result and then the pointer.
EffectStateResult<std::unique_ptr<EffectStateStore>> open_effect_state_store(const base::Environment& environment,
                                                                             const std::filesystem::path& base_dir) {
  auto backend = load_hosted_effect_state_backend(environment);
  if (!backend) return std::unexpected(std::move(backend.error()));
  // There are two layers here: the outer result failed if the configuration could not be used, and
  // the inner optional is empty if no backend is configured. An unusable hosted configuration is
  // thus an error and never falls through to the local file.
  if (*backend) {
    auto hosted = HostedEffectStateStore::open(std::move(**backend));
    if (!hosted) return std::unexpected(std::move(hosted.error()));
    return std::unique_ptr<EffectStateStore>(std::move(*hosted));
  }
  auto path = resolve_effect_state_path(environment, base_dir);
  if (!path) return std::unique_ptr<EffectStateStore>();
  auto document = load_effect_state_document(*path);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::unique_ptr<EffectStateStore>(std::make_unique<LocalEffectStateStore>(*path, std::move(*document)));
}

namespace {

// The directories of the run whose local payment effect state is kept in its
// receipt directory: found exactly as the run's receipts are, so the two
// never part ways.
receipt::ReceiptPaths payment_effect_state_receipt_paths(const base::Environment& command_env,
                                                         const std::optional<std::string>& explicit_receipt_dir) {
  // The error_code form does not throw when the working directory cannot be read; the hint then
  // becomes "." below.
  std::error_code error;
  const std::filesystem::path cwd = std::filesystem::current_path(error);
  return receipt::resolve_receipt_paths({.environment = &command_env,
                                         .cwd_hint = error ? "." : cwd.string(),
                                         .explicit_dir = explicit_receipt_dir,
                                         .flag_dir = std::nullopt});
}

}  // namespace

std::filesystem::path payment_effect_state_path(const base::Environment& environment,
                                                const std::filesystem::path& base_dir,
                                                const base::Environment& command_env,
                                                const std::optional<std::string>& explicit_receipt_dir) {
  auto state_path = environment.get("ZELK_EFFECT_STATE_PATH");
  // The resolver is asked only when the variable holds more than whitespace, so a blank setting
  // leads to the receipt directory just as an unset one does.
  if (state_path && !base::trim_unicode(*state_path).empty()) {
    // If the resolver still finds no path, control falls through to the receipt directory, so a
    // path always comes back.
    if (auto path = resolve_effect_state_path(environment, base_dir)) return *path;
  }
  return payment_effect_state_receipt_paths(command_env, explicit_receipt_dir).receipt_dir /
         receipt::kStoreEffectStateFileName;
}

EffectStateResult<std::unique_ptr<EffectStateStore>> open_payment_effect_state_store(
    const base::Environment& environment, const std::filesystem::path& base_dir, const base::Environment& command_env,
    const std::optional<std::string>& explicit_receipt_dir) {
  // Loaded here only to learn whether a backend is configured. When one is,
  // open_effect_state_store loads it again from the same environment and opens it.
  auto backend = load_hosted_effect_state_backend(environment);
  if (!backend) return std::unexpected(std::move(backend.error()));
  if (*backend) return open_effect_state_store(environment, base_dir);
  // Unlike open_effect_state_store, the local branch always has a path, so when it succeeds the
  // pointer is never null.
  const std::filesystem::path path = payment_effect_state_path(environment, base_dir, command_env, explicit_receipt_dir);
  auto document = load_effect_state_document(path);
  if (!document) return std::unexpected(std::move(document.error()));
  return std::unique_ptr<EffectStateStore>(std::make_unique<LocalEffectStateStore>(path, std::move(*document)));
}

}  // namespace zelk::effects
