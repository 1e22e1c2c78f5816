// The rules every effect-state store applies, run as one table on both
// stores: the local file and the hosted backend (a python peer). Each case
// opens two stores before its first write, so a rule is decided both on the
// store's own copy and again on the state found under the exclusive write
// (the second store's copy is stale). A refused step must leave the stored
// bytes exactly as they were.
#include "zelk/effects/effect_state_store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/effects/effect_state_test_support.h"
#include "zelk/effects/local_effect_state_store.h"

namespace zelk::effects {
namespace {

namespace fs = std::filesystem;
using namespace zelk::effects::testing;

enum class Backend { kLocal, kHosted };

// One backing store (a state file, or a backend) and the stores opened on it.
class StoreWorld {
 public:
  // Only the hosted world starts a peer, and its directory is created before the peer is given it.
  // For the local world peer_ stays empty, so the methods below test backend_ before touching it.
  explicit StoreWorld(Backend backend) : backend_(backend) {
    if (backend_ == Backend::kHosted) {
      fs::create_directories(dir_.path() / "peer");
      peer_.emplace(dir_.path() / "peer");
    }
  }

  // Sets just the one variable that selects the backend under test, so every open() goes through
  // the same choice that callers of open_effect_state_store get.
  base::Environment environment() const {
    if (backend_ == Backend::kLocal) return base::Environment({{"ZELK_EFFECT_STATE_PATH", state_path().string()}});
    return base::Environment({{"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", peer_->backend_json()}});
  }

  // Each call gives an independent store with its own copy, taken at this moment. Two stores
  // opened before a write therefore disagree after it, which is what the cases rely on.
  std::unique_ptr<EffectStateStore> open() const {
    auto store = open_effect_state_store(environment(), dir_.path());
    // The streamed error is evaluated only when the expectation fails, so error() is not called on
    // a successful result. The null return below lets the caller stop the test.
    EXPECT_TRUE(store.has_value()) << store.error().message();
    if (!store || !*store) return nullptr;
    return std::move(*store);
  }

  // The stored bytes: the state file, or what the backend keeps.
  std::string stored() const {
    if (backend_ == Backend::kHosted) return peer_->stored();
    // Before the first write there is no file, and that counts as empty bytes. A refused first
    // step can then be compared like any other.
    return fs::exists(state_path()) ? zelk::testing::read_file(state_path()) : std::string();
  }

  // The payment family as a store opened now finds it.
  EffectFamilyState payment_state() const {
    // Opening a new store reads what was really stored, not what either of the case's stores
    // remembers.
    auto store = open();
    const EffectFamilyState* state = store ? store->cached_family_state("payment") : nullptr;
    // The state is copied out because the store that owns it is destroyed on return. A missing
    // family becomes an empty state.
    return state ? *state : EffectFamilyState{};
  }

 private:
  fs::path state_path() const { return dir_.path() / "state" / "effect-state.json"; }

  Backend backend_;
  // Declared before peer_ so that it is destroyed after it: members go in reverse order, and the
  // peer's directory must outlive the peer.
  zelk::testing::TempDir dir_;
  std::optional<HostedPeer> peer_;
};

// Turns a result into one string, empty for success and the error message otherwise, so a step can
// state its whole expectation as text.
std::string outcome(const EffectStateResult<void>& result) { return result ? "" : result.error().message(); }

std::string outcome(const EffectStateResult<std::optional<EffectMutation>>& result) {
  if (!result) return result.error().message();
  if (!*result) return "none";
  // Status and recovery state must both read escalated; if only one of them moved, the text says
  // "not escalated" and the step fails.
  return (*result)->status == EffectMutationStatus::kEscalated &&
                 (*result)->recovery_state == EffectRecoveryState::kEscalated
             ? "escalated"
             : "not escalated";
}

using Op = std::function<std::string(EffectStateStore&)>;

// One action of a case: which store acts, what it does, and the text it must produce. The store
// index matters, because a store that has not written since it was opened decides from an old copy
// and must be corrected by the rule under the exclusive write.
struct Step {
  int store;  // 0 or 1, both opened before the case's first step
  Op op;
  std::string expected;  // "" for success
  bool unchanged = false;  // the stored bytes must stay as they were
};

// Leaves the stored bytes unchecked. It also suits a replay from a stale store, which cannot
// answer from its own copy and has to go through the exclusive write.
Step ok(int store, Op op, std::string expected = "") { return {store, std::move(op), std::move(expected)}; }
// The message has no default, so a refusal always names its exact error, and the stored bytes must
// not change.
Step refused(int store, Op op, std::string message) { return {store, std::move(op), std::move(message), true}; }
// For steps that succeed without writing: an identical replay the own copy already knows, a plan
// without the scope, or an escalation with no mutation in the copy.
Step quiet(int store, Op op, std::string expected = "") { return {store, std::move(op), std::move(expected), true}; }

Op record_intent(EffectFinalityIntent i, std::optional<PaymentRunSpendScope> run,
                 std::optional<PaymentPeriodSpendScope> period = std::nullopt) {
  // Everything is captured by value, because the operation runs long after the arguments and the
  // locals of rule_cases are gone.
  return [=](EffectStateStore& s) { return outcome(s.record_finality_intent("payment", i, run, period)); };
}

// The records a sealed payment leaves, written in one transaction: its
// idempotency entry, its capability consumption and its rail mutation.
Op admit(std::string key, std::string capability) {
  return [=](EffectStateStore& s) {
    // Goes straight to update_family_state, so no look-up in the own copy comes first and only the
    // rules under the write decide. Capturing by reference is enough for the inner lambda, since
    // it runs only during this call.
    return outcome(s.update_family_state("payment", [&](EffectFamilyState& state) -> EffectStateResult<void> {
      if (auto r = apply_record_idempotency_entry(state, entry(key)); !r) return r;
      if (auto r = apply_consume_spend_capability(state, consumption(capability, key)); !r) return r;
      // The rail mutation comes last on purpose: when it is refused, the entry and the consumption
      // have already been added to the state in memory, and the test can see that neither reaches
      // storage.
      return apply_record_rail_mutation(state,
                                        mutation(key, EffectMutationStatus::kFulfilled, EffectRecoveryState::kSealed));
    }));
  };
}

std::string key_text(const std::string& key) { return effect_state_key(key_of(key)); }

// The run ledger's key is made of family, run, authority and currency. The cap is not part of it,
// so an intent that brings another cap meets the same ledger and conflicts.
const std::string kRunLedger = effect_state_key({"payment", "run-1", "auth-1", "USD"});

// A named sequence of steps, followed by a check on the state that a newly opened store reads
// back.
struct Case {
  const char* name;
  std::vector<Step> steps;
  std::function<void(const EffectFamilyState&)> check;
};

// Builds the table anew for each backend. The shared records are set up first and copied into the
// steps that use them, so no step can affect another through them.
std::vector<Case> rule_cases() {
  EffectFinalityRecord record{.money_movement_id = "mm-1",
                              .rail = "rail-x",
                              .phase = EffectFinalityPhase::kInFlight,
                              .confirmation_depth = 1,
                              .finality_threshold = 6,
                              .original_receipt_ref = "receipt:1",
                              .latest_receipt_ref = "receipt:1",
                              .terminal_reason = std::nullopt,
                              .updated_at = "2024-03-01T00:00:00Z"};
  // Keeps the original receipt and moves the phase and latest receipt on, which makes it an
  // allowed replacement for `record`.
  EffectFinalityRecord advanced = record;
  advanced.phase = EffectFinalityPhase::kSealed;
  advanced.latest_receipt_ref = "receipt:2";
  // Differs from `record` only in its original receipt, and that alone makes it a conflict.
  EffectFinalityRecord other_origin = record;
  other_origin.original_receipt_ref = "receipt:9";
  EffectFinalityEventRecord event{.provider_event_id = "evt-1",
                                  .rail = "rail-x",
                                  .event_kind = "settled",
                                  .received_at = "2024-03-01T00:00:01Z",
                                  .signature_digest = "sha256:aa",
                                  .money_movement_id = "mm-1",
                                  .result_phase = EffectFinalityPhase::kSealed};
  // Has the same rail and event id as `event`, so it lands on the same key, but its other digest
  // makes it a conflict and not a replay.
  EffectFinalityEventRecord other_signature = event;
  other_signature.signature_digest = "sha256:bb";
  // Differs from the stored k1 entry in its receipt. The refusal reads the same as for an
  // identical entry, because insert-once records are matched by key alone.
  EffectIdempotencyEntry changed_entry = entry("k1");
  changed_entry.receipt_ref = "receipt:other";
  // Its window start of 2024-02-20 is older than every auth-1 window in the pruning case, so it
  // survives only if pruning stays within one authority.
  PaymentPeriodSpendScope other_authority = period_scope(1000, "2024-02-20");
  other_authority.authority_ref = "auth-2";

  return {
      {"insert-once records refuse a second record under their key",
       {
           ok(0, [](auto& s) { return outcome(s.record_idempotency_entry("payment", entry("k1"))); }),
           refused(0, [](auto& s) { return outcome(s.record_idempotency_entry("payment", entry("k1"))); },
                   "idempotency key " + key_text("k1") + " was already recorded"),
           refused(1, [=](auto& s) { return outcome(s.record_idempotency_entry("payment", changed_entry)); },
                   "idempotency key " + key_text("k1") + " was already recorded"),
           ok(0, [](auto& s) { return outcome(s.consume_spend_capability("payment", consumption("cap:1", "k1"))); }),
           refused(1, [](auto& s) { return outcome(s.consume_spend_capability("payment", consumption("cap:1", "k1"))); },
                   "spend capability cap:1 was already consumed"),
           ok(0,
              [](auto& s) {
                return outcome(s.record_rail_mutation(
                    "payment", mutation("k1", EffectMutationStatus::kFulfilled, EffectRecoveryState::kSealed)));
              }),
           refused(1,
                   [](auto& s) {
                     // Uses the same key with another status, so a write that slipped through
                     // would show up as kPartial in the check.
                     return outcome(s.record_rail_mutation(
                         "payment", mutation("k1", EffectMutationStatus::kPartial, EffectRecoveryState::kInFlight)));
                   },
                   "rail mutation for idempotency key " + key_text("k1") + " was already recorded"),
       },
       [](const EffectFamilyState& s) {
         // Store 1 had never seen k1 when it tried the changed entry, so that refusal came from
         // the rule under the write, and the first entry is still the one stored.
         ASSERT_EQ(s.idempotency_entries.size(), 1u);
         EXPECT_EQ(s.idempotency_entries.at(key_text("k1")), entry("k1"));
         EXPECT_EQ(s.rail_mutations.at(key_text("k1")).status, EffectMutationStatus::kFulfilled);
       }},

      {"a run cap may be reached exactly and not exceeded, also from a stale copy",
       {
           ok(0, record_intent(intent("k1", 60), run_scope(100))),
           ok(1, record_intent(intent("k2", 40), run_scope(100))),
           refused(0, record_intent(intent("k3", 1), run_scope(100)),
                   "run run-1 would exceed max_per_run_units for auth-1/USD: attempted 101, max 100"),
       },
       [](const EffectFamilyState& s) {
         const auto& ledger = s.run_spend_ledger.at(kRunLedger);
         // 60 + 40 reaches the cap of 100 exactly and is accepted. Store 0's own copy then knows
         // only its 60, to which 1 more would fit; the refused figure of 101 shows that the sum
         // was taken from the state found under the write.
         EXPECT_EQ(ledger.reserved_minor, 100u);
         EXPECT_EQ(ledger.entries.size(), 2u);
         EXPECT_EQ(s.finality_intents.size(), 2u);
       }},

      {"a period cap refusal keeps the run reservation out too",
       {
           ok(0, record_intent(intent("k1", 50), run_scope(1000), period_scope(60))),
           refused(0, record_intent(intent("k2", 20), run_scope(1000), period_scope(60)),
                   "period window 2024-03-01 (daily) would exceed max_per_period_units for auth-1/USD: attempted "
                   "70, max 60"),
       },
       [](const EffectFamilyState& s) {
         // k2 would bring the run to 70 of 1000, which fits, but the period to 70 of 60, which
         // does not. The run total staying at 50 shows that the two reservations stand or fall
         // together.
         EXPECT_EQ(s.run_spend_ledger.at(kRunLedger).reserved_minor, 50u);
         EXPECT_EQ(s.run_spend_ledger.at(kRunLedger).entries.size(), 1u);
         EXPECT_EQ(s.period_spend_ledger.begin()->second.reserved_minor, 50u);
         EXPECT_FALSE(s.finality_intents.contains(key_text("k2")));
       }},

      {"an identical intent reserves once; a different one conflicts",
       {
           ok(0, record_intent(intent("k1", 30), run_scope(100))),
           quiet(0, record_intent(intent("k1", 30), run_scope(100))),
           ok(1, record_intent(intent("k1", 30), run_scope(100))),
           refused(0, record_intent(intent("k1", 31), run_scope(100)),
                   "finality intent for idempotency key " + key_text("k1") + " conflicts with an existing intent"),
           refused(1, record_intent(intent("k1", 31), run_scope(100)),
                   "finality intent for idempotency key " + key_text("k1") + " conflicts with an existing intent"),
       },
       [](const EffectFamilyState& s) { EXPECT_EQ(s.run_spend_ledger.at(kRunLedger).reserved_minor, 30u); }},

      {"a ledger holds its cap and each key's amount",
       {
           ok(0, record_intent(intent("k1", 30), run_scope(100), period_scope(100))),
           refused(0, record_intent(intent("k2", 10), run_scope(200)),
                   "run spend ledger key " + kRunLedger + " conflicts with existing run spend state"),
           refused(0, record_intent(intent("k2", 10), std::nullopt, period_scope(70)),
                   "period spend ledger key " + effect_state_key({"payment", "auth-1", "USD", "daily", "2024-03-01"}) +
                       " conflicts with existing period spend state"),
           // An item whose intent is gone: the same key with another amount.
           ok(0,
              [](auto& s) {
                // Clearing the intents while keeping the ledger lets k1 with 31 get past the
                // intent comparison. The item of 30 that the ledger still holds for k1 must then
                // refuse it.
                return outcome(s.update_family_state("payment", [](EffectFamilyState& state) -> EffectStateResult<void> {
                  state.finality_intents.clear();
                  return {};
                }));
              }),
           refused(1, record_intent(intent("k1", 31), run_scope(100)),
                   "run spend ledger key " + kRunLedger + " conflicts with existing run spend state"),
       },
       [](const EffectFamilyState& s) { EXPECT_EQ(s.run_spend_ledger.at(kRunLedger).reserved_minor, 30u); }},

      {"a new daily window prunes all but the previous window of its authority",
       {
           ok(0, record_intent(intent("k0", 1), std::nullopt, other_authority)),
           ok(0, record_intent(intent("k1", 1), std::nullopt, period_scope(1000, "2024-02-27"))),
           ok(1, record_intent(intent("k2", 1), std::nullopt, period_scope(1000, "2024-02-28"))),
           ok(0, record_intent(intent("k3", 1), std::nullopt, period_scope(1000, "2024-02-29"))),
           ok(1, record_intent(intent("k4", 1), std::nullopt, period_scope(1000, "2024-03-01"))),
       },
       [](const EffectFamilyState& s) {
         // Each new daily window drops its authority's windows before the previous day. Opening
         // 02-29 has the cutoff 02-28 and removes 02-27; opening 03-01 has the cutoff 02-29 and
         // removes 02-28. That leaves two windows for auth-1, and the map's key order puts auth-2
         // after them.
         std::vector<std::string> windows;
         for (const auto& [key, ledger] : s.period_spend_ledger) windows.push_back(ledger.authority_ref + "@" + ledger.window_start);
         EXPECT_EQ(windows, (std::vector<std::string>{"auth-1@2024-02-29", "auth-1@2024-03-01", "auth-2@2024-02-20"}));
       }},

      {"sealing counts an item once and keeps the last receipt",
       {
           ok(0, record_intent(intent("k1", 40), run_scope(100), period_scope(100))),
           ok(1, [](auto& s) { return outcome(s.seal_run_spend("payment", plan("k1", run_scope(100), period_scope(100)), "receipt:a")); }),
           ok(0, [](auto& s) { return outcome(s.seal_run_spend("payment", plan("k1", run_scope(100), period_scope(100)), "receipt:b")); }),
           ok(0, [](auto& s) { return outcome(s.seal_period_spend("payment", plan("k1", run_scope(100), period_scope(100)), "receipt:b")); }),
           quiet(1, [](auto& s) { return outcome(s.seal_run_spend("other", plan("k1", std::nullopt, std::nullopt), "receipt:c")); }),
           quiet(1, [](auto& s) { return outcome(s.seal_period_spend("payment", plan("k1", std::nullopt, std::nullopt), "receipt:c")); }),
           ok(0, [](auto& s) { return outcome(s.seal_run_spend("payment", plan("k9", run_scope(100), std::nullopt), "receipt:d")); }),
       },
       [](const EffectFamilyState& s) {
         const auto& run = s.run_spend_ledger.at(kRunLedger);
         EXPECT_EQ(run.reserved_minor, 40u);
         // k1 is sealed twice for the run but counts 40, not 80. The seal for k9, which has no
         // item in the ledger, succeeds and adds nothing.
         EXPECT_EQ(run.sealed_minor, 40u);
         EXPECT_EQ(run.entries.at(key_text("k1")).status, EffectRunSpendLedgerItemStatus::kSealed);
         // The second seal changes no total but still replaces receipt:a, so the ledger points to
         // the latest receipt.
         EXPECT_EQ(run.entries.at(key_text("k1")).receipt_ref, "receipt:b");
         // Sealing the run does not seal the period; this total comes from the separate
         // seal_period_spend step.
         EXPECT_EQ(s.period_spend_ledger.begin()->second.sealed_minor, 40u);
       }},

      {"finality records and events: compatible replace, identical replay, conflicts",
       {
           ok(0, [=](auto& s) { return outcome(s.record_finality_record("payment", record)); }),
           ok(1, [=](auto& s) { return outcome(s.record_finality_record("payment", advanced)); }),
           refused(0, [=](auto& s) { return outcome(s.record_finality_record("payment", other_origin)); },
                   "finality record for mm-1 conflicts with existing finality state"),
           ok(0, [=](auto& s) { return outcome(s.record_finality_event("payment", event)); }),
           quiet(0, [=](auto& s) { return outcome(s.record_finality_event("payment", event)); }),
           refused(0, [=](auto& s) { return outcome(s.record_finality_event("payment", other_signature)); },
                   "finality event " + effect_state_key({"rail-x", "evt-1"}) + " conflicts with existing event state"),
           refused(1, [=](auto& s) { return outcome(s.record_finality_event("payment", other_signature)); },
                   "finality event " + effect_state_key({"rail-x", "evt-1"}) + " conflicts with existing event state"),
       },
       [](const EffectFamilyState& s) {
         // Store 1 wrote the advanced record without having seen the first, so the replacement was
         // judged on the state under the write. The later attempt with another origin left it in
         // place.
         EXPECT_EQ(s.finality_records.at("mm-1").phase, EffectFinalityPhase::kSealed);
         EXPECT_EQ(s.finality_records.at("mm-1").latest_receipt_ref, "receipt:2");
       }},

      {"a rail mutation sets its intent's status; escalation marks both vocabularies",
       {
           ok(0, record_intent(intent("k1", 1), std::nullopt)),
           ok(0, record_intent(intent("k2", 1), std::nullopt)),
           ok(1,
              [](auto& s) {
                // A partial mutation still in flight must leave the intent of k1 open.
                return outcome(s.record_rail_mutation(
                    "payment", mutation("k1", EffectMutationStatus::kPartial, EffectRecoveryState::kInFlight)));
              }),
           ok(1,
              [](auto& s) {
                // A fulfilled and sealed mutation must close the intent of k2, in contrast to k1.
                return outcome(s.record_rail_mutation(
                    "payment", mutation("k2", EffectMutationStatus::kFulfilled, EffectRecoveryState::kSealed)));
              }),
           // Store 0 has not seen the mutation: its copy decides, nothing is written.
           quiet(0, [](auto& s) { return outcome(s.update_rail_mutation("payment", key_of("k1"))); }, "none"),
           quiet(1, [](auto& s) { return outcome(s.update_rail_mutation("other", key_of("k1"))); }, "none"),
           ok(1, [](auto& s) { return outcome(s.update_rail_mutation("payment", key_of("k1"))); }, "escalated"),
       },
       [](const EffectFamilyState& s) {
         // The escalation of k1 changes its mutation only; its intent remains open.
         EXPECT_EQ(s.finality_intents.at(key_text("k1")).status, EffectFinalityIntentStatus::kOpen);
         EXPECT_EQ(s.finality_intents.at(key_text("k2")).status, EffectFinalityIntentStatus::kSealed);
         const EffectMutation& escalated = s.rail_mutations.at(key_text("k1"));
         // The mutation was stored as kPartial and kInFlight, so both fields had to change.
         EXPECT_EQ(escalated.status, EffectMutationStatus::kEscalated);
         EXPECT_EQ(escalated.recovery_state, EffectRecoveryState::kEscalated);
       }},

      {"several records of one admission are written together or not at all",
       {
           ok(0,
              [](auto& s) {
                // Occupies k1 with a mutation written by store 0, which makes the last rule of the
                // admission below fail.
                return outcome(s.record_rail_mutation(
                    "payment", mutation("k1", EffectMutationStatus::kPartial, EffectRecoveryState::kInFlight)));
              }),
           refused(1, admit("k1", "cap:1"),
                   "rail mutation for idempotency key " + key_text("k1") + " was already recorded"),
           ok(1, admit("k2", "cap:2")),
       },
       [](const EffectFamilyState& s) {
         // Both records had been added before the mutation was refused, so their absence shows
         // that a failed change is dropped as a whole.
         EXPECT_FALSE(s.idempotency_entries.contains(key_text("k1")));
         EXPECT_FALSE(s.consumed_spend_capabilities.contains("cap:1"));
         // The same store then admits k2, so a refused change does not spoil the store for later
         // ones.
         EXPECT_TRUE(s.idempotency_entries.contains(key_text("k2")));
         EXPECT_TRUE(s.consumed_spend_capabilities.contains("cap:2"));
         EXPECT_TRUE(s.rail_mutations.contains(key_text("k2")));
       }},
  };
}

// The parameter picks the backend, so both kinds of store must pass the same table with the same
// messages.
class EffectStateStoreRules : public ::testing::TestWithParam<Backend> {};

// Runs each case in a world of its own, so no state carries over from one case to the next. Every
// step must give its exact text, and steps marked unchanged must also leave the stored bytes as
// they were.
TEST_P(EffectStateStoreRules, HoldOnEveryCaseAndLeaveRefusedStateByteIdentical) {
  for (const Case& c : rule_cases()) {
    SCOPED_TRACE(c.name);
    StoreWorld world(GetParam());
    // Both stores are opened before any step runs, so a write by one leaves the other with an
    // outdated copy.
    std::unique_ptr<EffectStateStore> stores[] = {world.open(), world.open()};
    // Steps dereference these pointers, so a store that failed to open has to end the test here.
    ASSERT_TRUE(stores[0] && stores[1]);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      const Step& step = c.steps[i];
      // Taken before every step, so each comparison covers that step alone and not the writes
      // before it.
      const std::string before = world.stored();
      EXPECT_EQ(step.op(*stores[step.store]), step.expected) << "step " << i;
      if (step.unchanged) {
        EXPECT_EQ(world.stored(), before) << "step " << i;
      }
    }
    // payment_state() opens a third store, so the check sees what was persisted and not what the
    // two stores hold in memory.
    if (c.check) c.check(world.payment_state());
  }
}

// The name generator makes the test names end in Local or Hosted instead of a bare index.
INSTANTIATE_TEST_SUITE_P(BothStores, EffectStateStoreRules, ::testing::Values(Backend::kLocal, Backend::kHosted),
                         [](const auto& info) { return info.param == Backend::kLocal ? "Local" : "Hosted"; });

// Covers the order of choice: hosted wins when both are set, a JSON value of only whitespace
// counts as unset and lets the local path win, and with neither, the opening succeeds without a
// store.
TEST(EffectStateStoreOpening, ChoosesHostedThenLocalThenNone) {
  zelk::testing::TempDir dir;
  fs::create_directories(dir.path() / "peer");
  HostedPeer peer(dir.path() / "peer");
  struct Case {
    base::Environment::Map env;
    const char* expected;
  } cases[] = {
      {{{"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", peer.backend_json()}, {"ZELK_EFFECT_STATE_PATH", "s.json"}},
       "hosted"},
      {{{"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", "  "}, {"ZELK_EFFECT_STATE_PATH", "s.json"}}, "local"},
      {{{"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", " \t"}}, "none"},
      {{{"ZELK_RECEIPT_DIR", ""}}, "none"},
  };
  for (const auto& c : cases) {
    auto store = open_effect_state_store(base::Environment(c.env), dir.path());
    // Having no store is not a failure, so even the "none" rows must return a value here.
    ASSERT_TRUE(store.has_value()) << store.error().message();
    // The null check has to come first, because dynamic_cast of a null pointer gives null and
    // would otherwise be reported as "hosted". Any store that is not the local type counts as
    // hosted.
    const char* kind = !*store                                                           ? "none"
                       : dynamic_cast<LocalEffectStateStore*>(store->get()) != nullptr ? "local"
                                                                                        : "hosted";
    // Compares the characters; plain equality on these two would compare pointers.
    EXPECT_STREQ(kind, c.expected);
  }
}

}  // namespace
}  // namespace zelk::effects
