/*
 * Implements the payment rules around a graph step that spends money: what may be admitted, what
 * must be proven afterwards, and what is stored so that a key is not charged twice. A fresh spend
 * is admitted with an open intent written to the effect state, then its output is checked by a
 * supervisor, tied to the receipt and persisted. Those later hooks share a context made at
 * admission and pass evidence and proof along in the output's metadata, so their order matters. A
 * spend already sealed is answered from its stored entry instead, and one with an unknown outcome
 * is escalated and refused.
 */
#include "zelk/runner/payment_family.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "zelk/effects/effect_state_rules.h"
#include "zelk/effects/effect_state_store.h"
#include "zelk/effects/payment_attenuation.h"
#include "zelk/effects/payment_authority.h"
#include "zelk/effects/payment_preflight.h"
#include "zelk/effects/payment_rail.h"

namespace zelk::runner {
namespace {

namespace fx = effects;
using kernel::AuthorityVerb;

// Names the family in the errors built here and is the key under which its records are looked up
// in the effect state, so the two cannot drift apart.
constexpr std::string_view kPayment = fx::kPaymentFamilyName;

// What admission hands to the step's later hooks: the spend it admitted,
// or nothing when the step runs under a verb that spends nothing.
struct PaymentAdmissionContext final : EffectFamilyContext {
  // When empty, check_effect_output, record_rail_result and persist_effect_state succeed without
  // doing anything and evidence_refs returns an empty list.
  std::optional<fx::PaymentAdmissionInputs> spend;
  // Where persistence finds the run's effect state after the step.
  RunEnvironment env;
  std::filesystem::path base_dir;
  std::optional<std::string> receipt_dir;
  // What the run protects, which the finality supervisor's process may not reach.
  process::ProtectedPaths protected_paths;
};

// The sealed spend a replay answers from.
struct PaymentReplayContext final : EffectFamilyContext {
  // Rail, counterparty, currency and amount come from the sealed proof, while the two references
  // come from the spend now requested. replay_lookup has compared the two sides before building
  // this. The values are copied, so the context does not depend on the entry staying alive.
  PaymentReplayContext(const fx::EffectIdempotencyEntry& entry, const fx::PaymentAdmissionInputs& spend,
                       std::string act)
      : rail_proof_ref(entry.rail_proof_ref),
        idempotency_key(entry.idempotency_key),
        resource_ref(spend.authority_resource_ref),
        spend_capability_ref(spend.spend_capability_ref),
        rail(entry.supervisor_proof.rail),
        counterparty(entry.supervisor_proof.counterparty),
        currency(entry.supervisor_proof.currency),
        act_id(std::move(act)),
        supervisor_proof(entry.supervisor_proof),
        amount_minor(entry.supervisor_proof.amount_minor) {}

  // The proof reference that replay_outcome must find again in the rebuilt receipt.
  std::string rail_proof_ref;
  fx::EffectIdempotencyKey idempotency_key;
  base::Reference resource_ref;
  base::Reference spend_capability_ref;
  std::string rail, counterparty, currency, act_id;
  fx::PaymentSupervisorProof supervisor_proof;
  uint64_t amount_minor = 0;
};

// Keeps the kind, and with it the verb of a rejection or the phase of a failure. The return after
// the switch turns a kind not listed there into an invalid error, so control cannot run off the
// end.
EffectFamilyError family_error(const fx::PaymentError& e) {
  switch (e.kind) {
    case fx::PaymentError::Kind::kRejected:
      return EffectFamilyError::rejected(std::string(kPayment), e.verb, e.message);
    case fx::PaymentError::Kind::kFailed:
      return EffectFamilyError::failed(std::string(kPayment), e.phase, e.message);
    case fx::PaymentError::Kind::kInvalid:
      return EffectFamilyError::invalid(std::string(kPayment), e.message);
  }
  return EffectFamilyError::invalid(std::string(kPayment), e.message);
}

// A refusal by the rules, as opposed to `failed`, which reports that a phase could not be carried
// out. The verb defaults to commit because spending is what these hooks guard.
std::unexpected<EffectFamilyError> rejected(std::string message, AuthorityVerb verb = AuthorityVerb::kCommit) {
  return std::unexpected(EffectFamilyError::rejected(std::string(kPayment), verb, std::move(message)));
}

std::unexpected<EffectFamilyError> failed(std::string_view phase, std::string message) {
  return std::unexpected(EffectFamilyError::failed(std::string(kPayment), std::string(phase), std::move(message)));
}

// A step "pay" gives "act_pay". The authority check, the recorded intent, the proof claim and the
// search through the receipt's acts all use this id, so it must be formed in one place.
std::string act_id_of(const parser::GraphStep& step) { return fmt::format("act_{}", step.id); }

// A missing run id stays unset instead of becoming an empty text, and a clock set before 1970
// leaves now_seconds unset instead of handing on a negative time.
fx::PaymentRunContext run_context(const RunEnvironment& env) {
  fx::PaymentRunContext run;
  if (auto id = env.get("ZELK_RUN_ID")) run.run_id = std::string(*id);
  const auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  if (seconds >= 0) run.now_seconds = seconds;
  return run;
}

// A spend's authority and the run id behind its run cap are the caller's
// own: an earlier step's output cannot widen what this step may spend.
std::optional<EffectFamilyError> own_input_refusal(const parser::GraphStep& step) {
  // `context` is where earlier steps' outputs arrive. The mere presence of either name refuses the
  // step, whatever its value and even if the step also has an input of its own with that name.
  for (std::string_view name : {"reserved_payment_authority", "run_id"}) {
    if (step.context.contains(std::string(name))) {
      return EffectFamilyError::rejected(
          std::string(kPayment), AuthorityVerb::kCommit,
          fmt::format("{} must be the step's own input, not an earlier step's output, before payment rail execution",
                      name));
    }
  }
  return std::nullopt;
}

// The preflight of a payment step whose spend is bound, or nothing.
struct BoundSpend {
  // The preflight is held beside the spend because callers still need its authority and
  // idempotency key for validate_typed_payment_authority.
  fx::PaymentPreflight preflight;
  std::optional<fx::PaymentAdmissionInputs> spend;
};

// There are three results besides an error: no BoundSpend for a step that is not a payment, a
// BoundSpend with an empty spend for a payment step that binds none, and a full one. Callers
// therefore test both levels before they dereference.
EffectResult<std::optional<BoundSpend>> bound_spend(const EffectStepView& view) {
  auto preflight = fx::check_payment_preflight(view.inputs);
  if (!preflight) return std::unexpected(family_error(preflight.error()));
  if (!*preflight) return std::optional<BoundSpend>();
  // Comes after the preflight, so a step that is no payment may carry a "run_id" from an earlier
  // step without being refused.
  if (auto refusal = own_input_refusal(view.step)) return std::unexpected(*refusal);
  auto spend = fx::read_payment_admission_inputs(**preflight, view.inputs, run_context(view.env));
  if (!spend) return std::unexpected(family_error(spend.error()));
  return std::optional<BoundSpend>(BoundSpend{std::move(**preflight), std::move(*spend)});
}

// The fields are filled by position and must follow the order of PaymentAuthorityCheckContext.
// `consumed` is a separate argument because admit_effect extends the step's own list with what the
// store knows, while the two lookups pass the list as it stands.
fx::PaymentAuthorityCheckContext check_context(const fx::PaymentPreflight& preflight, std::string act_id,
                                               std::vector<base::Reference> consumed) {
  const fx::TypedPaymentAuthority& a = preflight.authority;
  return fx::PaymentAuthorityCheckContext{a.spend_capability_binding, a.parent_authority,     a.child_authority,
                                          a.child_harness_ref,        std::move(act_id),      std::move(consumed),
                                          a.reservation_decision,     a.subset_proof,         preflight.idempotency_key,
                                          preflight.spend_capability_ref};
}

// The phase says which operation needed the store, so the same opening failure reads differently
// in a lookup, at admission and when persisting.
EffectResult<std::unique_ptr<fx::EffectStateStore>> open_store(const RunEnvironment& env,
                                                             const std::filesystem::path& base_dir,
                                                             const std::optional<std::string>& receipt_dir,
                                                             const base::Environment& command_env,
                                                             std::string_view phase) {
  auto store = fx::open_payment_effect_state_store(env, base_dir, command_env, receipt_dir);
  if (!store) return failed(phase, store.error().message());
  return std::move(*store);
}

// A null context and one of another type both make the cast yield null, and both become a failure
// of the given phase. The returned pointer is borrowed: it stays valid as long as the binding or
// record that holds the shared pointer.
template <class Context>
EffectResult<const Context*> context_as(const std::shared_ptr<const EffectFamilyContext>& context,
                                        std::string_view phase, std::string_view message) {
  const auto* typed = dynamic_cast<const Context*>(context.get());
  if (!typed) return failed(phase, std::string(message));
  return typed;
}

EffectResult<const PaymentAdmissionContext*> admission_context(const EffectFamilyBinding& binding) {
  return context_as<PaymentAdmissionContext>(binding.context, "effect context", "payment admission context is missing");
}

EffectResult<const PaymentReplayContext*> replay_context(const EffectReplayRecord& record) {
  return context_as<PaymentReplayContext>(record.context, "effect replay context", "payment replay context is missing");
}

// Returns nothing when the four values agree, otherwise the text of the refusal. With 500 USD
// recorded under a key and 700 USD requested under the same key on the same rail, the message
// quotes both amounts, so the caller can see that the key was reused for another spend.
std::optional<std::string> refuse_other_spend(const fx::EffectIdempotencyKey& key, uint64_t amount,
                                              std::string_view currency, std::string_view rail,
                                              std::string_view counterparty, const fx::PaymentAdmissionInputs& spend) {
  if (amount == spend.amount_minor && currency == spend.currency && rail == spend.rail &&
      counterparty == spend.counterparty) {
    return std::nullopt;
  }
  return fmt::format(
      "payment idempotency key {} has in-flight rail mutation for {} {} on {} {}, but this spend requested {} {} on {} {}",
      key.key, amount, currency, rail, counterparty, spend.amount_minor, spend.currency, spend.rail, spend.counterparty);
}

// Either field is enough, so a record in which one of the two was escalated still blocks a retry.
bool escalated(const fx::EffectMutation& m) {
  return m.status == fx::EffectMutationStatus::kEscalated || m.recovery_state == fx::EffectRecoveryState::kEscalated;
}

// The mutation a spend whose outcome is unknown leaves behind: escalated,
// so no later attempt reaches the rail before someone resolves it.
fx::EffectMutation escalated_mutation(const fx::EffectFinalityIntent& intent) {
  // Filled by position from the intent, which holds what was admitted. The nullopt is the proof
  // reference: an intent alone gives no proof that the rail acted.
  return fx::EffectMutation{intent.idempotency_key,   intent.rail,
                            intent.amount_minor,      intent.currency,
                            intent.counterparty,      fx::EffectMutationStatus::kEscalated,
                            std::nullopt,             fx::EffectRecoveryState::kEscalated};
}

// Gives the refusals of record_rail_result one common opening, with the specific reason after the
// colon.
std::unexpected<EffectFamilyError> rail_rejected(const fx::PaymentRailSupervisorError& e) {
  return rejected(fmt::format("spend success requires supervisor-verified rail proof: {}", e.message()));
}

// States what a proof has to cover. The amounts and parties come from the admitted spend and not
// from the step's output; the proof reference alone is passed in from the rail packet. The
// receipt's id and digest tie the claim to one receipt, so a receipt that changes later needs
// refresh_supervisor_proof.
fx::PaymentProofClaim spend_claim(const fx::PaymentAdmissionInputs& spend, std::string proof_ref, std::string act_id,
                                  const receipt::Receipt& receipt) {
  return fx::PaymentProofClaim{std::move(proof_ref), spend.rail,           spend.counterparty,
                               spend.currency,      spend.key.key,        spend.spend_capability_ref.uri.str(),
                               std::move(act_id),   receipt.id.str(),     receipt.digest.str(),
                               spend.amount_minor};
}

// Where a rail's own recovery hint leaves a spend.
std::pair<fx::EffectRecoveryState, fx::EffectMutationStatus> recovery_of(const fx::PaymentRailPacket& packet) {
  // An explicit hint decides before the presence of a proof does: a packet with a proof but the
  // hint "partial" counts as in flight. An absent or unknown hint matches none of the texts and
  // falls through, where a proof means sealed and no proof means still in flight.
  const std::optional<std::string>& hint = packet.recovery_hint_status;
  if (hint == "sealed") return {fx::EffectRecoveryState::kSealed, fx::EffectMutationStatus::kFulfilled};
  if (hint == "escalated" || hint == "terminal_decline") {
    return {fx::EffectRecoveryState::kEscalated, fx::EffectMutationStatus::kEscalated};
  }
  if (hint == "in_flight" || hint == "partial" || hint == "recoverable_timeout") {
    return {fx::EffectRecoveryState::kInFlight, fx::EffectMutationStatus::kPartial};
  }
  if (packet.rail_proof) return {fx::EffectRecoveryState::kSealed, fx::EffectMutationStatus::kFulfilled};
  return {fx::EffectRecoveryState::kInFlight, fx::EffectMutationStatus::kPartial};
}

// The hooks are const and keep nothing about a step in the object. What one hook learns reaches
// the next through the context, the output's metadata or the effect state store, so one instance
// can serve many steps.
class PaymentFamily final : public EffectFamily {
 public:
  PaymentFamily(std::shared_ptr<const fx::PaymentFinalitySupervisor> supervisor, base::Environment command_env)
      : supervisor_(std::move(supervisor)), command_env_(std::move(command_env)) {}

  std::string_view family_name() const override { return kPayment; }

  // Either name, whether given as an input or received from an earlier step, marks a payment in
  // progress and switches the index off. Presence counts, not the value.
  bool allows_runtime_index(const EffectStepView& view) const override {
    for (std::string_view name : {"payment_challenge", "spend_capability_ref"}) {
      if (view.step.inputs.contains(std::string(name)) || view.step.context.contains(std::string(name))) return false;
    }
    return true;
  }

  // Looks for a sealed entry under the spend's idempotency key and returns what is needed to
  // answer from it. No entry means no replay. An entry found under the key must also agree with
  // the present request, otherwise the key is refused instead of returning the result of a
  // different spend.
  EffectResult<std::optional<EffectReplayRecord>> replay_lookup(const EffectStepView& view) const override {
    auto bound = bound_spend(view);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound || !(*bound)->spend) return std::optional<EffectReplayRecord>();
    const fx::PaymentAdmissionInputs& spend = *(*bound)->spend;
    std::optional<fx::EffectIdempotencyEntry> entry;
    {
      auto store = open_store(view.env, view.skill_dir, view.receipt_dir, command_env_, "state replay lookup");
      if (!store) return std::unexpected(std::move(store.error()));
      // The entry is copied out because the pointer leads into the store, which is closed at the
      // end of this block.
      if (const fx::EffectIdempotencyEntry* held = (*store)->get_idempotency_entry(kPayment, spend.key)) entry = *held;
    }
    if (!entry) return std::optional<EffectReplayRecord>();
    const fx::PaymentPreflight& preflight = (*bound)->preflight;
    // A replay needs a valid authority too. The store's own consumption record is not added to the
    // list here, unlike in admit_effect: the first run may have left one for this very capability,
    // and the replay repeats that spend.
    auto admitted = fx::validate_typed_payment_authority(
        check_context(preflight, act_id_of(view.step), preflight.authority.consumed_spend_capability_refs));
    if (!admitted) return std::unexpected(family_error(fx::payment_authority_check_failure(admitted.error())));
    // An optional without a verb compares unequal as well, so a step admitted for nothing or for
    // another verb gets no replay.
    if (admitted->verb != receipt::AuthorityVerb::kCommit) return std::optional<EffectReplayRecord>();
    // Example: a key sealed for 500 USD and now used for 700 USD is refused with both amounts in
    // the message.
    if (entry->amount_minor != spend.amount_minor || entry->currency != spend.currency) {
      return rejected(fmt::format("payment idempotency key {} was sealed for {} {}, but this spend requested {} {}",
                                  spend.key.key, entry->amount_minor, entry->currency, spend.amount_minor,
                                  spend.currency));
    }
    // The entry's own amount and currency agreed above; rail, counterparty and capability are held
    // by the proof, so they are compared from there.
    const fx::PaymentSupervisorProof& proof = entry->supervisor_proof;
    if (proof.rail != spend.rail || proof.counterparty != spend.counterparty ||
        proof.spend_capability_ref != spend.spend_capability_ref.uri.view()) {
      return rejected(fmt::format(
          "payment idempotency key {} supervisor proof was sealed for {} {}, capability {}, but this spend requested {} "
          "{}, capability {}",
          spend.key.key, proof.rail, proof.counterparty, proof.spend_capability_ref, spend.rail, spend.counterparty,
          spend.spend_capability_ref.uri.view()));
    }
    // From here on the replay hooks work from this context and do not open the store again.
    auto context = std::make_shared<PaymentReplayContext>(*entry, spend, act_id_of(view.step));
    return std::optional<EffectReplayRecord>(EffectReplayRecord{entry->receipt_ref, entry->receipt_created_at,
                                                                entry->receipt_digest, std::string(kPayment),
                                                                entry->outputs, std::move(context)});
  }

  // Decides whether an earlier attempt under this key left the rail in doubt. Success means that
  // nothing unresolved was found. An unresolved attempt ends in a rejection even after a
  // successful escalation, so the step does not go on to spend a second time.
  EffectResult<void> recovery_lookup(const EffectStepView& view) const override {
    auto bound = bound_spend(view);
    if (!bound) return std::unexpected(std::move(bound.error()));
    if (!*bound || !(*bound)->spend) return {};
    const fx::PaymentAdmissionInputs& spend = *(*bound)->spend;
    auto store = open_store(view.env, view.skill_dir, view.receipt_dir, command_env_, "state recovery lookup");
    if (!store) return std::unexpected(std::move(store.error()));
    std::optional<fx::EffectMutation> mutation;
    std::optional<fx::EffectFinalityIntent> open_intent;
    // Taken as a copy because update_family_state below may change the records that the store's
    // pointers refer to.
    if (const fx::EffectMutation* held = (*store)->get_rail_mutation(kPayment, spend.key)) mutation = *held;
    // The intent matters just when nothing later was recorded. A mutation describes the attempt
    // better, and a sealed entry means that the outcome is known.
    if (!mutation && !(*store)->get_idempotency_entry(kPayment, spend.key)) {
      const fx::EffectFinalityIntent* intent = (*store)->get_finality_intent(kPayment, spend.key);
      if (intent && intent->status == fx::EffectFinalityIntentStatus::kOpen) open_intent = *intent;
    }
    // Checked ahead of the authority, so an escalated key is refused whatever authority the step
    // now brings.
    if (mutation && escalated(*mutation)) {
      return rejected(fmt::format(
          "payment idempotency key {} has an escalated rail mutation; resolve it before retrying", spend.key.key));
    }
    // An open intent without a mutation or an entry is a rail call whose
    // outcome was never recorded: as much in flight as a partial mutation.
    if (mutation ? !mutation->in_flight() : !open_intent) return {};

    // Past this point the attempt is in flight. Authority and the identity of the spend are
    // checked before the state is touched, so a step that may not spend, or that reuses the key
    // for another spend, cannot escalate someone else's record.
    const fx::PaymentPreflight& preflight = (*bound)->preflight;
    auto admitted = fx::validate_typed_payment_authority(
        check_context(preflight, act_id_of(view.step), preflight.authority.consumed_spend_capability_refs));
    if (!admitted) return std::unexpected(family_error(fx::payment_authority_check_failure(admitted.error())));
    // Exactly one of the two sources is set here: the conditional return above let through an
    // in-flight mutation or, without a mutation, an open intent.
    std::optional<std::string> other =
        mutation ? refuse_other_spend(spend.key, mutation->amount_minor, mutation->currency, mutation->rail,
                                      mutation->counterparty, spend)
                 : refuse_other_spend(spend.key, open_intent->amount_minor, open_intent->currency, open_intent->rail,
                                      open_intent->counterparty, spend);
    if (other) return rejected(std::move(*other));

    // Works on the state handed to the callback and not on the copies read earlier. If there is a
    // mutation to update, that is sufficient. Otherwise an escalated mutation is made from the
    // intent, and if the intent has gone too, nothing is written.
    auto escalation = (*store)->update_family_state(kPayment, [&](fx::EffectFamilyState& state) -> fx::EffectStateResult<void> {
      if (fx::apply_update_rail_mutation(state, spend.key)) return {};
      auto intent = state.finality_intents.find(fx::effect_state_key(spend.key));
      if (intent == state.finality_intents.end()) return {};
      return fx::apply_record_rail_mutation(state, escalated_mutation(intent->second));
    });
    // A state that could not be escalated is a failure; one that was escalated still refuses the
    // step below.
    if (!escalation) return failed("state recovery escalation", escalation.error().message());
    return rejected(fmt::format(
        "payment idempotency key {} has an in-flight rail mutation; recovery escalated without issuing a second rail "
        "mutation",
        spend.key.key));
  }

  // Decides under which verb the step runs and, for a commit that binds a spend, records the
  // intent before returning. Nothing is returned for a step that is not a payment or whose
  // authority yields no verb. The context built here is what the later hooks find in their
  // binding.
  EffectResult<std::optional<EffectAdmission>> admit_effect(const EffectStepView& view) const override {
    auto preflight = fx::check_payment_preflight(view.inputs);
    if (!preflight) return std::unexpected(family_error(preflight.error()));
    if (!*preflight) return std::optional<EffectAdmission>();
    if (auto refusal = own_input_refusal(view.step)) return std::unexpected(*refusal);
    const fx::PaymentPreflight& pre = **preflight;
    // A copy, because the list may grow by the stored consumption while `pre` stays as the
    // preflight gave it.
    std::vector<base::Reference> consumed = pre.authority.consumed_spend_capability_refs;
    if (pre.spend_capability_ref) {
      auto store = open_store(view.env, view.skill_dir, view.receipt_dir, command_env_, "state admission lookup");
      if (!store) return std::unexpected(std::move(store.error()));
      const base::Reference& spend_ref = *pre.spend_capability_ref;
      // The step's own list may omit a capability that an earlier run used up. Adding it from the
      // store lets the authority check see the earlier use.
      if ((*store)->get_capability_consumption(kPayment, spend_ref.uri.view())) {
        // Two references count as the same when type, uri, provider, locator and proof kind all
        // agree; this keeps the list free of a repeated entry.
        const bool listed = std::any_of(consumed.begin(), consumed.end(), [&](const base::Reference& r) {
          return r.type == spend_ref.type && r.uri == spend_ref.uri && r.provider == spend_ref.provider &&
                 r.locator == spend_ref.locator && r.proof_kind == spend_ref.proof_kind;
        });
        if (!listed) consumed.push_back(spend_ref);
      }
    }
    const std::string act_id = act_id_of(view.step);
    const auto& verbs = pre.authority.child_authority.verbs;
    // Picks the verb under which a refusal is reported: commit if the child authority has it or
    // lists no verbs, otherwise its first verb. The empty test has to come first because front()
    // needs an element. The cast keeps the number, so the kernel and receipt enums must number
    // their verbs alike.
    const AuthorityVerb refusal_verb =
        verbs.empty() || fx::has_verb(pre.authority.child_authority, receipt::AuthorityVerb::kCommit)
            ? AuthorityVerb::kCommit
            : static_cast<AuthorityVerb>(verbs.front());
    auto decision = fx::validate_typed_payment_authority(check_context(pre, act_id, std::move(consumed)));
    if (!decision) {
      return rejected(std::string(fx::payment_authority_check_text(decision.error())), refusal_verb);
    }
    // An authority that passes the check without yielding a verb asks for no effect, so no
    // admission is made and no intent is written.
    if (!decision->verb) return std::optional<EffectAdmission>();
    const AuthorityVerb verb = static_cast<AuthorityVerb>(*decision->verb);

    // Filled for non-commit verbs as well; their spend stays empty, and that is how later hooks
    // recognise them.
    auto context = std::make_shared<PaymentAdmissionContext>();
    context->env = view.env;
    context->base_dir = view.skill_dir;
    context->receipt_dir = view.receipt_dir;
    context->protected_paths = view.protected_paths;
    // The spend is read and recorded for a commit alone, so a step under another verb opens no
    // intent.
    if (verb == AuthorityVerb::kCommit) {
      auto spend = fx::read_payment_admission_inputs(pre, view.inputs, run_context(view.env));
      if (!spend) return std::unexpected(family_error(spend.error()));
      if (*spend) {
        const fx::PaymentAdmissionInputs& s = **spend;
        auto store = open_store(view.env, view.skill_dir, view.receipt_dir, command_env_,
                                "recording state settlement intent");
        if (!store) return std::unexpected(std::move(store.error()));
        // Written as open before the step's output exists. If the run stops before persisting,
        // this record is what recovery_lookup finds, and it holds enough to build an escalated
        // mutation.
        fx::EffectFinalityIntent intent{s.key,         s.rail, s.amount_minor, s.currency, s.counterparty,
                                        s.spend_capability_ref.uri.str(), act_id, fx::EffectFinalityIntentStatus::kOpen};
        // The run and period limits travel with the intent, so exceeding a limit shows up as an
        // error of this call and the admission stops here.
        auto recorded = (*store)->record_finality_intent(kPayment, std::move(intent), s.run_spend, s.period_spend);
        if (!recorded) {
          // Exceeding a limit is a refusal of the spend; other errors mean that the state could
          // not be recorded and are reported as failures.
          const auto kind = recorded.error().kind();
          if (kind == fx::EffectStateError::Kind::kRunSpendCapExceeded ||
              kind == fx::EffectStateError::Kind::kPeriodSpendCapExceeded) {
            return rejected(recorded.error().message());
          }
          return failed("recording state settlement intent", recorded.error().message());
        }
        // Moved last, because `s` refers into this object and the intent was filled through it.
        context->spend = std::move(**spend);
      }
    }
    // The term ids, key and capability are taken from the decision, so the witness carries what
    // the check returned and not what the step put forward.
    kernel::AuthorityAdmissionWitness witness{verb, decision->parent_term_id, decision->child_term_id,
                                              decision->idempotency_key, decision->spend_capability_ref};
    return std::optional<EffectAdmission>(EffectAdmission{std::move(witness), std::string(kPayment), std::move(context)});
  }

  // Has the supervisor confirm the proof that the step claims and leaves the evidence in the
  // output's metadata. It has to run before record_rail_result, which refuses a spend without that
  // evidence. A failed output is passed over, since it claims no success to confirm.
  EffectResult<void> check_effect_output(const parser::GraphStep&, const EffectFamilyBinding& binding,
                                         adapters::SkillOutput& output, const base::JsonObject& outputs) const override {
    auto context = admission_context(binding);
    if (!context) return std::unexpected(std::move(context.error()));
    if (!(*context)->spend || output.status == adapters::SkillOutputStatus::kFailure) return {};
    const fx::PaymentAdmissionInputs& spend = *(*context)->spend;
    auto packet = fx::read_payment_rail_packet(outputs);
    if (!packet) return failed("reading rail packet", packet.error().message());
    // No claimed proof leaves nothing to ask the supervisor. The step does not pass for that
    // reason: record_rail_result refuses a successful spend that lacks a packet or a proof.
    if (!*packet || !(*packet)->rail_proof) return {};

    // Describes the spend as admitted. The proof reference comes from the step's output, so the
    // supervisor is asked whether that proof covers the admitted amount, currency, rail and
    // counterparty.
    base::JsonObject payload{{"rail", base::JsonValue(spend.rail)},
                             {"counterparty", base::JsonValue(spend.counterparty)},
                             {"amount_minor", base::JsonValue(spend.amount_minor)},
                             {"currency", base::JsonValue(spend.currency)},
                             {"idempotency_key", base::JsonValue(spend.key.key)},
                             {"proof_ref", base::JsonValue((*packet)->rail_proof->proof_ref)}};
    // The three admission fields go together, so the supervisor sees either all of them or none.
    if (spend.admission) {
      payload["payment_admission_id"] = base::JsonValue(spend.admission->payment_admission_id);
      payload["money_movement_id"] = base::JsonValue(spend.admission->money_movement_id);
      payload["kernel_token_digest"] = base::JsonValue(spend.admission->kernel_token_digest);
    }
    // Passed on under a name that marks it as the skill's own statement; the evidence used below
    // comes from the answer.
    if ((*packet)->rail_result && (*packet)->rail_result->status) {
      payload["skill_settlement_status"] = base::JsonValue(*(*packet)->rail_result->status);
    }
    auto answer = supervisor_->invoke(
        fx::PaymentFinalityRequest{std::string(kPayment), std::move(payload), (*context)->protected_paths});
    if (!answer) return rejected(fmt::format("supervisor-verified rail proof is required: {}", answer.error().message()));
    // Compared before the evidence is parsed, because the payload has a meaning here just for this
    // family.
    if (answer->family != kPayment) {
      return rejected(fmt::format("supervisor returned evidence family {}, expected {}", answer->family, kPayment));
    }
    auto evidence = fx::parse_settlement_evidence_payload(answer->evidence);
    if (!evidence) {
      return rejected(fmt::format("supervisor-verified rail proof is required: {}", evidence.error().message()));
    }
    // The metadata carries the evidence to record_rail_result and persist_effect_state, and later
    // to refresh_supervisor_proof. It is encoded from the parsed form, not copied from the answer.
    output.metadata[std::string(fx::kSupervisorEvidenceKey)] = fx::encode_settlement_evidence(*evidence);
    // Adds a reference to the proof, in the same form that record_replayed_proof uses for a
    // replay.
    auto appended = fx::append_effect_verification_ref(
        output.metadata, fx::payment_proof_verification_ref(evidence->proof_ref, evidence->idempotency_key));
    if (!appended) return std::unexpected(EffectFamilyError::invalid("runtime", appended.error()));
    return {};
  }

  // Turns the evidence into a supervisor proof bound to this receipt. The packet must report
  // "fulfilled", agree with the admitted spend, and name a proof that the receipt's act carries;
  // then the evidence is matched with the claim. The first failing check decides the message, and
  // the proof is written to the metadata after the last one passes.
  EffectResult<void> record_rail_result(const EffectCompletion& c) const override {
    auto context = admission_context(c.binding);
    if (!context) return std::unexpected(std::move(context.error()));
    if (!(*context)->spend || c.output.status == adapters::SkillOutputStatus::kFailure) return {};
    const fx::PaymentAdmissionInputs& spend = *(*context)->spend;
    const std::string act_id = act_id_of(c.step);
    using RailKind = fx::PaymentRailSupervisorError::Kind;
    auto packet = fx::read_payment_rail_packet(c.outputs);
    if (!packet) return rail_rejected({RailKind::kPacketInvalid, packet.error().message(), {}, {}, std::nullopt});
    if (!*packet) return rail_rejected({RailKind::kPacketRequired, {}, {}, {}, std::nullopt});
    if (!(*packet)->rail_result) return rail_rejected({RailKind::kResultRequired, {}, {}, {}, std::nullopt});
    const fx::PaymentRailResult& result = *(*packet)->rail_result;
    // `status` is optional, and an absent one differs from "fulfilled" too, so a silent rail is
    // refused like a declining one.
    if (result.status != "fulfilled") return rail_rejected({RailKind::kStatusNotFulfilled, {}, {}, {}, result.status});
    // Keeps the first disagreement: once it is set, the later comparisons are skipped. A field
    // that the rail left out is no mismatch. With 500 admitted and 700 reported, the amount is
    // named even if the currency differs as well.
    std::optional<fx::PaymentRailSupervisorError> mismatch;
    if (result.rail) mismatch = fx::compare_proof_text("rail_result.rail", spend.rail, *result.rail);
    if (!mismatch && result.amount_minor) {
      mismatch = fx::compare_proof_amount("rail_result.amount_minor", spend.amount_minor, *result.amount_minor);
    }
    if (!mismatch && result.currency) mismatch = fx::compare_proof_text("rail_result.currency", spend.currency, *result.currency);
    if (!mismatch && result.counterparty) {
      mismatch = fx::compare_proof_text("rail_result.counterparty", spend.counterparty, *result.counterparty);
    }
    if (mismatch) return rail_rejected(*mismatch);
    if (!(*packet)->rail_proof) return rail_rejected({RailKind::kProofClaimRequired, {}, {}, {}, std::nullopt});
    const fx::PaymentRailProofClaim& claim = *(*packet)->rail_proof;
    // The key must be stated in the claim, unlike the optional result fields above, so a proof
    // issued for another key does not fit this spend.
    if (auto m = fx::compare_proof_text("rail_proof.idempotency_key", spend.key.key, claim.idempotency_key)) {
      return rail_rejected(*m);
    }
    // Looks in the acts of the receipt for this step's act id, so the proof has to be part of the
    // receipt and not just of the step's output.
    if (auto m = fx::check_receipt_rail_proof(c.receipt.acts, act_id, claim.proof_ref, spend.key.key)) {
      return rail_rejected(*m);
    }
    auto evidence = fx::read_settlement_evidence(c.output.metadata);
    if (!evidence) return rail_rejected(evidence.error());
    if (!*evidence) return rail_rejected({RailKind::kEvidenceMissing, {}, {}, {}, std::nullopt});
    // The claim is made from the admitted spend, this act and this receipt, so the resulting proof
    // holds for that combination.
    auto proof = fx::build_payment_supervisor_proof(**evidence, spend_claim(spend, claim.proof_ref, act_id, c.receipt));
    if (!proof) return rail_rejected(proof.error());
    c.output.metadata[std::string(fx::kSupervisorProofKey)] = fx::encode_payment_supervisor_proof(*proof);
    return {};
  }

  // Stores the outcome of an admitted spend: the used capability, the entry for replays, and the
  // rail mutation. Unlike the two hooks before it, this one does not skip a failed output, because
  // a failed step may still bring a rail packet whose outcome has to be remembered.
  EffectResult<void> persist_effect_state(const EffectCompletion& c) const override {
    auto context = admission_context(c.binding);
    if (!context) return std::unexpected(std::move(context.error()));
    if (!(*context)->spend) return {};
    const fx::PaymentAdmissionInputs& spend = *(*context)->spend;
    auto proof = fx::read_payment_supervisor_proof_value(c.output.metadata);
    if (!proof) return failed("reading supervisor proof metadata", proof.error().message());
    auto evidence = fx::read_settlement_evidence(c.output.metadata);
    if (!evidence) return failed("reading supervisor proof metadata", evidence.error().message());
    const std::string act_id = act_id_of(c.step);
    // Filled by position. The amounts and limits are those of admission, and the seals of run and
    // period spend below are made from this plan.
    fx::PaymentSpendPlan plan{spend.key,      spend.spend_capability_ref.uri.str(),
                              spend.rail,     spend.counterparty,
                              spend.currency, act_id,
                              spend.run_spend, spend.period_spend,
                              std::string(kPayment), spend.amount_minor};
    auto store = open_store((*context)->env, (*context)->base_dir, (*context)->receipt_dir, command_env_, "persisting state");
    if (!store) return std::unexpected(std::move(store.error()));
    auto packet = fx::read_payment_rail_packet(c.outputs);
    if (!packet) return failed("persisting state", packet.error().message());
    // Without a packet nothing is known of the rail. Nothing is written, so the open intent stays
    // for recovery_lookup to find.
    if (!*packet) return {};
    const fx::PaymentRailPacket& p = **packet;
    const auto [recovery, status] = recovery_of(p);
    const std::string receipt_ref = c.receipt.id.str();
    std::optional<fx::EffectIdempotencyEntry> entry;
    // An entry makes later runs answer from it without paying again, so it is built just for a
    // packet with a proof, and the supervisor proof must be present and match this spend and
    // receipt.
    if (p.rail_proof) {
      if (!*proof) {
        return failed("persisting state", fx::EffectStateError::supervisor_proof_required(p.rail_proof->proof_ref).message());
      }
      // Repeats the comparison made when the proof was built, because the proof is read back from
      // metadata here and the receipt passed in now is the one being stored.
      if (auto m = fx::check_supervisor_proof(**proof, spend_claim(spend, p.rail_proof->proof_ref, act_id, c.receipt),
                                              *evidence)) {
        return failed("persisting state", fx::EffectStateError::supervisor_proof_mismatch(m->message()).message());
      }
      // A later replay returns these outputs, so the entry takes the form built for that purpose
      // and not the step's raw outputs.
      auto outputs = fx::build_replay_safe_outputs(c.outputs);
      if (!outputs) return failed("persisting state", outputs.error().message());
      const fx::PaymentRailResult* result = p.rail_result ? &*p.rail_result : nullptr;
      // The amount and currency that the rail reported take precedence, with the admitted ones
      // filling the gaps. replay_lookup compares later requests with these stored values.
      entry = fx::EffectIdempotencyEntry{spend.key,
                                         receipt_ref,
                                         c.receipt.created_at.str(),
                                         c.receipt.digest.str(),
                                         p.rail_proof->proof_ref,
                                         **proof,
                                         result && result->amount_minor ? *result->amount_minor : spend.amount_minor,
                                         result && result->currency ? *result->currency : spend.currency,
                                         std::move(*outputs)};
    }
    // Any reported status counts, not just "fulfilled": the rail has answered, so the capability
    // counts as used and the mutation is recorded, with `status` and `recovery` saying how it
    // ended.
    const bool settled = p.rail_result && p.rail_result->status;
    // One write: a refusal anywhere leaves every record as it was.
    auto written = (*store)->update_family_state(kPayment, [&](fx::EffectFamilyState& state) -> fx::EffectStateResult<void> {
      // Existing records are left as they are in the three branches, so persisting the same spend
      // again neither replaces the first receipt nor runs into a duplicate.
      if (settled && !state.consumed_spend_capabilities.contains(plan.spend_capability_ref)) {
        auto consumed = fx::apply_consume_spend_capability(
            state, fx::EffectCapabilityConsumption{plan.spend_capability_ref, spend.key, receipt_ref, recovery});
        if (!consumed) return consumed;
      }
      // The run and period amounts are sealed together with a new entry. Outside this branch,
      // persisting the same key twice would seal them twice.
      if (entry && !state.idempotency_entries.contains(fx::effect_state_key(spend.key))) {
        auto recorded = fx::apply_record_idempotency_entry(state, *entry);
        if (!recorded) return recorded;
        fx::apply_seal_run_spend(state, kPayment, plan, receipt_ref);
        fx::apply_seal_period_spend(state, kPayment, plan, receipt_ref);
      }
      // Recorded after the entry in the same write, so a refusal here takes back the consumption
      // and the seals as well. Values that the rail left out come from the admitted spend.
      if (settled && !state.rail_mutations.contains(fx::effect_state_key(spend.key))) {
        const fx::PaymentRailResult& r = *p.rail_result;
        fx::EffectMutation mutation{spend.key,
                                    r.rail.value_or(spend.rail),
                                    r.amount_minor.value_or(spend.amount_minor),
                                    r.currency.value_or(spend.currency),
                                    r.counterparty.value_or(spend.counterparty),
                                    status,
                                    p.rail_proof ? std::optional(p.rail_proof->proof_ref) : std::nullopt,
                                    recovery};
        return fx::apply_record_rail_mutation(state, std::move(mutation));
      }
      return {};
    });
    if (!written) return failed("persisting state", written.error().message());
    return {};
  }

  // Puts the stored proof into a replayed output, where a fresh run would have it from
  // record_rail_result. The work is done on a copy of the metadata, so if the reference cannot be
  // added, the output keeps its old metadata.
  EffectResult<void> record_replayed_proof(const parser::GraphStep&, const EffectReplayRecord& record,
                                           adapters::SkillOutput& output) const override {
    auto context = replay_context(record);
    if (!context) return std::unexpected(std::move(context.error()));
    const fx::PaymentSupervisorProof& proof = (*context)->supervisor_proof;
    base::JsonObject metadata = output.metadata;
    metadata[std::string(fx::kSupervisorProofKey)] = fx::encode_payment_supervisor_proof(proof);
    auto appended =
        fx::append_effect_verification_ref(metadata, fx::payment_proof_verification_ref(proof.proof_ref, proof.idempotency_key));
    if (!appended) return std::unexpected(EffectFamilyError::invalid("runtime", appended.error()));
    output.metadata = std::move(metadata);
    return {};
  }

  // Confirms that a rebuilt receipt still stands for the sealed payment: it must refer to the rail
  // proof, and the stored proof must fit the claim formed from that receipt.
  EffectResult<void> replay_outcome(const parser::GraphStep&, const EffectReplayRecord& record,
                                    const receipt::Receipt& rebuilt, const adapters::SkillOutput&,
                                    const std::vector<base::Reference>&) const override {
    auto context = replay_context(record);
    if (!context) return std::unexpected(std::move(context.error()));
    const PaymentReplayContext& r = **context;
    // The reference may sit under whichever act and criterion, so the whole receipt is searched.
    // The uri and the proof kind must match on the same reference; the uri under another kind does
    // not count.
    bool found = false;
    for (const receipt::ReceiptAct& act : rebuilt.acts) {
      for (const receipt::CriterionBinding& binding : act.criterion_bindings) {
        for (const base::Reference& ref : binding.verification_refs) {
          found = found || (ref.uri.view() == r.rail_proof_ref &&
                            ref.proof_kind == base::ReferenceProofKind::kEffectEvidence);
        }
      }
    }
    if (!found) return rejected(fmt::format("sealed payment replay rebuilt receipt without rail proof {}", r.rail_proof_ref));
    // The id and digest are those of the rebuilt receipt, while the proof was sealed with the
    // original's. A replay that rebuilds a different receipt therefore shows up as a mismatch.
    fx::PaymentProofClaim expected{r.rail_proof_ref, r.rail, r.counterparty, r.currency, r.idempotency_key.key,
                                   r.spend_capability_ref.uri.str(), r.act_id, rebuilt.id.str(), rebuilt.digest.str(),
                                   r.amount_minor};
    // A replay has no stored evidence to recompute the digest from: the proof's form is checked.
    if (auto m = fx::check_supervisor_proof(r.supervisor_proof, expected, std::nullopt)) {
      return rejected(fmt::format("sealed payment replay supervisor proof mismatch: {}", m->message()));
    }
    return {};
  }

  // Binds an existing proof to the receipt given now, for a receipt whose id or digest has changed
  // since the proof was made. The old proof must first be shown to belong to the evidence beside
  // it; without this, refreshing would give a fresh digest to evidence that was altered in
  // between.
  EffectResult<void> refresh_supervisor_proof(adapters::SkillOutput& output,
                                              const receipt::Receipt& receipt) const override {
    constexpr std::string_view kPhase = "refreshing supervisor proof metadata";
    auto proof = fx::read_payment_supervisor_proof_value(output.metadata);
    if (!proof) return failed(kPhase, proof.error().message());
    // No proof means that no spend was proven here, and no evidence means that there is nothing to
    // compute a new digest from; both leave the output unchanged and succeed.
    if (!*proof) return {};
    auto evidence = fx::read_settlement_evidence(output.metadata);
    if (!evidence) return failed(kPhase, evidence.error().message());
    if (!*evidence) return {};
    const fx::PaymentSupervisorProof& old = **proof;
    // Recomputed with the old receipt's id and digest, since those went into the stored evidence
    // digest. Using the new receipt here would make every changed receipt look like altered
    // evidence.
    if (fx::settlement_evidence_digest(**evidence, old.spend_capability_ref, old.act_id, old.receipt_ref,
                                       old.receipt_digest) != old.evidence_digest) {
      fx::PaymentRailSupervisorError e{fx::PaymentRailSupervisorError::Kind::kProofInvalid,
                                       "stored supervisor evidence does not match the sealed evidence_digest", {}, {},
                                       std::nullopt};
      return failed(kPhase, e.message());
    }
    // Everything but the receipt's id and digest is carried over from the old proof, so a refresh
    // cannot change what was paid, to whom or under which capability.
    fx::PaymentProofClaim claim{old.proof_ref, old.rail, old.counterparty, old.currency, old.idempotency_key,
                                old.spend_capability_ref, old.act_id, receipt.id.str(), receipt.digest.str(),
                                old.amount_minor};
    auto refreshed = fx::build_payment_supervisor_proof(**evidence, claim);
    if (!refreshed) return failed(kPhase, refreshed.error().message());
    output.metadata[std::string(fx::kSupervisorProofKey)] = fx::encode_payment_supervisor_proof(*refreshed);
    return {};
  }

  // Lists the authority's resource first and the capability second, the order replay_evidence_refs
  // keeps for a replay. A step admitted without a spend has no such evidence.
  EffectResult<std::vector<base::Reference>> evidence_refs(const EffectFamilyBinding& binding) const override {
    auto context = admission_context(binding);
    if (!context) return std::unexpected(std::move(context.error()));
    if (!(*context)->spend) return std::vector<base::Reference>{};
    return std::vector<base::Reference>{(*context)->spend->authority_resource_ref, (*context)->spend->spend_capability_ref};
  }

  // Reads from the replay context, because a replayed step has a stored record and no admission
  // binding to ask.
  EffectResult<std::vector<base::Reference>> replay_evidence_refs(const EffectReplayRecord& record) const override {
    auto context = replay_context(record);
    if (!context) return std::unexpected(std::move(context.error()));
    return std::vector<base::Reference>{(*context)->resource_ref, (*context)->spend_capability_ref};
  }

 private:
  std::shared_ptr<const fx::PaymentFinalitySupervisor> supervisor_;
  // Handed to each opening of the effect state store, so lookups, admission and persistence reach
  // it with the same settings.
  base::Environment command_env_;
};

}  // namespace

// The supervisor must not be null, because check_effect_output calls it directly. It is shared, so
// the caller may keep using it alongside the returned family.
std::shared_ptr<const EffectFamily> make_payment_family(
    std::shared_ptr<const effects::PaymentFinalitySupervisor> supervisor, base::Environment command_env) {
  return std::make_shared<PaymentFamily>(std::move(supervisor), std::move(command_env));
}

}  // namespace zelk::runner
