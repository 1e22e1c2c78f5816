/*
 * Reads a payment authority from JSON into typed terms and decides whether the child term may be
 * used. parse_typed_payment_authority does the reading and reports trouble as a PaymentError;
 * validate_typed_payment_authority works on a context the caller fills and returns either an
 * admission or the first refusal. For a committing child, check_commit looks at the decision, key,
 * counterparty and spend capability before check_subset_proof compares the child with its parent.
 * payment_authority_check_failure turns a refusal into a PaymentError. The context is only read,
 * so an admission does not mark a capability as consumed.
 */
#include "zelk/effects/payment_authority.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "zelk/base/json_content.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/effects/payment_attenuation.h"
#include "zelk/receipt/receipt_read.h"

namespace zelk::effects {

// The unnamed pointer parameter is never read; its type alone selects this overload. All eight
// members are required, so a binding that lacks one fails to read and does not reach the
// comparison with default values.
const base::RecordSpec<PaymentSpendCapabilityBinding>& json_record_spec(const PaymentSpendCapabilityBinding*) {
  using R = PaymentSpendCapabilityBinding;
  using base::required;
  // Built once, on the first call, and kept until the program ends, so the returned reference
  // stays valid.
  static const base::RecordSpec<R> spec("struct PaymentSpendCapabilityBinding",
                                        {
                                            required<&R::child_harness_ref>("child_harness_ref"),
                                            required<&R::act_id>("act_id"),
                                            required<&R::reservation_decision_id>("reservation_decision_id"),
                                            required<&R::idempotency_key>("idempotency_key"),
                                            required<&R::amount_minor>("amount_minor"),
                                            required<&R::currency>("currency"),
                                            required<&R::counterparty>("counterparty"),
                                            required<&R::rail>("rail"),
                                        });
  return spec;
}

namespace {

using Check = PaymentAuthorityCheckError;
using receipt::AuthorityVerb;

// Reads a present member as T: the value passes through the in-memory
// conversion first, whose failure is no authority refusal but a failure.
template <class T>
PaymentResult<T> read_payment_member(const base::JsonValue& value, std::string_view path) {
  // The two steps fail differently: a value that cannot be converted is a failure of processing,
  // while one that converts but does not fit T is a rejection that names the path.
  auto content = base::json_value_to_content(value);
  if (!content) return std::unexpected(PaymentError::failed("serializing input", content.error().message));
  auto read = base::read_json<T>(*content);
  if (!read) {
    return std::unexpected(
        PaymentError::rejected(fmt::format("{} is not valid typed payment authority: {}", path, read.error().message)));
  }
  return std::move(*read);
}

// Null means the member is absent. A member holding JSON null is present and gives a pointer,
// which refers into the object and must not outlive it.
const base::JsonValue* find_member(const base::JsonObject& object, std::string_view name) {
  auto it = object.find(std::string(name));
  return it == object.end() ? nullptr : &it->second;
}

// Name is the key looked up, path the full name shown in errors; only an absent member gets the
// "is required" text.
template <class T>
PaymentResult<T> read_required(const base::JsonObject& authority, std::string_view name, std::string_view path) {
  const base::JsonValue* value = find_member(authority, name);
  if (!value) return std::unexpected(payment_input_required(path));
  return read_payment_member<T>(*value, path);
}

template <class T>
PaymentResult<std::optional<T>> read_optional(const base::JsonObject& authority, std::string_view name,
                                              std::string_view path) {
  const base::JsonValue* value = find_member(authority, name);
  // Only absence gives an empty optional. A JSON null goes on to T's reader like any other value.
  if (!value) return std::optional<T>();
  auto read = read_payment_member<T>(*value, path);
  if (!read) return std::unexpected(std::move(read.error()));
  return std::optional<T>(std::move(*read));
}

bool is_blank(std::string_view text) { return base::trim_unicode(text).empty(); }

// The choice must be one of these four, and the decision must also name an act or a harness;
// either one is enough.
bool decision_may_spend(const receipt::Decision& decision) {
  using receipt::DecisionChoice;
  const DecisionChoice choice = decision.choice;
  const bool chosen = choice == DecisionChoice::kOpen || choice == DecisionChoice::kContinue ||
                      choice == DecisionChoice::kSpawnChild || choice == DecisionChoice::kClose;
  return chosen && (decision.selected_act_id || decision.selected_harness_ref);
}

// The caller must have checked that binding and reservation_decision are set, as both are
// dereferenced at once. The limit is the child's payment limit. The function ties the binding to
// the act and harness being run, to the decision, and to the limit's amount, currency, channel and
// peer.
bool binding_matches(const PaymentAuthorityCheckContext& context, const receipt::AuthorityEffectLimit& limit) {
  const PaymentSpendCapabilityBinding& binding = *context.binding;
  const receipt::Decision& decision = *context.reservation_decision;
  if (!same_reference_target(binding.child_harness_ref, context.child_harness_ref)) return false;
  if (binding.act_id != context.act_id) return false;
  // A decision may name just an act or just a harness, so each is compared only when present;
  // decision_may_spend has already ensured that at least one is.
  if (decision.selected_act_id && decision.selected_act_id->view() != context.act_id) return false;
  if (decision.selected_harness_ref && !same_reference_target(*decision.selected_harness_ref, context.child_harness_ref)) {
    return false;
  }
  if (binding.reservation_decision_id != decision.decision_id.view()) return false;
  // The key is needed here even when the limit does not require one. A commit without a key is
  // then refused as a binding mismatch, not as a missing key.
  if (!context.idempotency_key || binding.idempotency_key != *context.idempotency_key) return false;
  // With a per-call cap of 1250 the amounts 1 to 1250 pass, while 0 and 1251 fail. A limit without
  // a cap matches no amount at all.
  if (!limit.max_per_call_units || binding.amount_minor < 1 || binding.amount_minor > *limit.max_per_call_units) {
    return false;
  }
  if (binding.currency != limit.unit.view()) return false;
  // The rail must be one of the limit's channels, so an empty channel list matches nothing.
  if (std::none_of(limit.channels.begin(), limit.channels.end(), [&](const auto& c) { return c.view() == binding.rail; })) {
    return false;
  }
  return limit.peer && binding.counterparty == limit.peer->view();
}

// An empty result means the commit may go on. The order matters beyond the choice of error: the
// earlier checks establish what binding_matches and the consumed check dereference.
std::optional<Check> check_commit(const PaymentAuthorityCheckContext& context, const receipt::AuthorityEffectLimit& limit) {
  if (!context.reservation_decision) return Check::kReservationDecisionMissing;
  if (!decision_may_spend(*context.reservation_decision)) return Check::kDecisionSelectsNothing;
  // Only an empty key counts as missing here; white space is not trimmed.
  if (limit.idempotency_required && (!context.idempotency_key || context.idempotency_key->empty())) {
    return Check::kIdempotencyKeyMissing;
  }
  // Wildcards are refused before the binding is compared, because a binding whose counterparty is
  // itself "any" would otherwise equal the peer.
  if (!limit.peer || limit.peer->view() == "any" || limit.peer->view() == "*") return Check::kCounterpartyUnbounded;
  // Narrower than commit_authorization_allowed: the external signer form that passes there is
  // refused here, and so is an absent form. A missing binding or capability reference gives the
  // same error.
  if (!limit.single_use_capability || limit.authorization_form != receipt::AuthorizationForm::kSingleUseCapability ||
      !has_capability(context.child, receipt::AuthorityCapability::kEffectSingleUseCapability) || !context.binding ||
      !context.spend_capability_ref) {
    return Check::kSingleUseCapabilityMissing;
  }
  if (!binding_matches(context, limit)) return Check::kBindingMismatch;
  // Compared by type and uri, and last, so that "already consumed" is reported only for a
  // capability whose binding fits this act.
  if (contains_reference(context.consumed_refs, *context.spend_capability_ref)) return Check::kCapabilityConsumed;
  return std::nullopt;
}

// The proof has to be present and name the right parent and terms, but it does not settle the
// matter: authority_term_within still does the comparison itself.
std::optional<Check> check_subset_proof(const PaymentAuthorityCheckContext& context) {
  if (!context.subset_proof) return Check::kSubsetProofMissing;
  const receipt::AuthoritySubsetProof& proof = *context.subset_proof;
  // The algorithm and time need only be non-blank; neither is interpreted. The parent reference is
  // compared with Reference's own operator, not with same_reference_target.
  if (is_blank(proof.comparison_algorithm.view()) || is_blank(proof.checked_at.view()) ||
      proof.parent_authority_ref != context.parent.resource_ref) {
    return Check::kSubsetProofInvalid;
  }
  // Both ids must match within one entry. An entry for this child with another parent does not
  // count, and further entries are ignored.
  auto names_terms = [&](const receipt::AuthoritySubsetComparison& c) {
    return c.child_term_id == context.child.term_id && c.parent_term_id == context.parent.term_id;
  };
  if (std::none_of(proof.compared_terms.begin(), proof.compared_terms.end(), names_terms)) {
    return Check::kSubsetProofInvalid;
  }
  if (!authority_term_within(context.child, context.parent)) return Check::kNotSubset;
  return std::nullopt;
}

// The guard family and the two guard flags of the admission.
void derive_guards(const PaymentAuthorityCheckContext& context, PaymentAuthorityAdmission& admission) {
  const auto& child_guards = context.child.bounds.effects;
  // The child's guards replace the parent's as a whole when there are any; the two lists are not
  // merged for choosing the family.
  const auto& guards = child_guards.empty() ? context.parent.bounds.effects : child_guards;
  const receipt::AuthorityEffectLimit* parent_limit = payment_limit(context.parent);
  const receipt::AuthorityEffectLimit* child_limit = payment_limit(context.child);
  // The first guard names the family. Without guards, a payment limit on either term makes it the
  // payment family, and with neither it stays unset.
  if (!guards.empty()) {
    admission.effect_family = guards.front().family.str();
  } else if (parent_limit || child_limit) {
    admission.effect_family = std::string(kPaymentFamilyName);
  }
  bool guard_receipt = false;
  if (admission.effect_family) {
    // Both terms are searched whichever list named the family, so a parent guard of the same
    // family still sets the flags when the child has guards of its own.
    for (const receipt::AuthorityTerm* term : {&context.parent, &context.child}) {
      for (const auto& guard : term->bounds.effects) {
        if (guard.family.view() != *admission.effect_family) continue;
        for (auto kind : guard.guard_kinds) {
          if (kind == receipt::EffectGuardKind::kReceiptBeforeSuccess) guard_receipt = true;
          if (kind == receipt::EffectGuardKind::kNonReplay) admission.non_replay = true;
        }
      }
    }
  }
  admission.receipt_before_success = guard_receipt;
  // Without a receipt guard, the payment family falls back to the limit's flag. The parent's limit
  // is asked first, and the child's counts only when the parent has none. non_replay has no such
  // fallback and comes from guards alone.
  if (!guard_receipt && admission.effect_family == kPaymentFamilyName) {
    if (parent_limit) {
      admission.receipt_before_success = parent_limit->receipt_before_success;
    } else if (child_limit) {
      admission.receipt_before_success = child_limit->receipt_before_success;
    }
  }
}

}  // namespace

PaymentError payment_input_required(std::string_view path) {
  return PaymentError::rejected(fmt::format("{} is required before payment rail execution", path));
}

// A null value is taken as a missing input, so the result of find_member can be passed straight
// in.
PaymentResult<base::Reference> read_reference_input(const base::JsonValue* value, std::string_view label) {
  if (!value) return std::unexpected(payment_input_required(label));
  return read_payment_member<base::Reference>(*value, label);
}

// Members are read in a fixed order and the first error returns, so with both terms missing only
// parent_authority is reported. Both terms and the harness reference are required, the other four
// optional. The members are not compared with one another here; that is left to
// validate_typed_payment_authority.
PaymentResult<TypedPaymentAuthority> parse_typed_payment_authority(const base::JsonObject& authority) {
  auto parent = read_required<receipt::AuthorityTerm>(authority, "parent_authority",
                                                      "reserved_payment_authority.parent_authority");
  if (!parent) return std::unexpected(std::move(parent.error()));
  auto child = read_required<receipt::AuthorityTerm>(authority, "child_authority",
                                                     "reserved_payment_authority.child_authority");
  if (!child) return std::unexpected(std::move(child.error()));
  auto decision = read_optional<receipt::Decision>(authority, "reservation_decision",
                                                   "reserved_payment_authority.reservation_decision");
  if (!decision) return std::unexpected(std::move(decision.error()));
  auto proof = read_optional<receipt::AuthoritySubsetProof>(authority, "subset_proof",
                                                            "reserved_payment_authority.subset_proof");
  if (!proof) return std::unexpected(std::move(proof.error()));
  auto harness = read_reference_input(find_member(authority, "child_harness_ref"),
                                      "reserved_payment_authority.child_harness_ref");
  if (!harness) return std::unexpected(std::move(harness.error()));
  auto binding = read_optional<PaymentSpendCapabilityBinding>(authority, "spend_capability_binding",
                                                              "reserved_payment_authority.spend_capability_binding");
  if (!binding) return std::unexpected(std::move(binding.error()));
  auto consumed = read_optional<std::vector<base::Reference>>(
      authority, "consumed_spend_capability_refs", "reserved_payment_authority.consumed_spend_capability_refs");
  if (!consumed) return std::unexpected(std::move(consumed.error()));
  // The values are matched by position, so they must keep the order of the struct's members. An
  // absent consumed list becomes an empty one, while the decision, proof and binding stay
  // optional.
  return TypedPaymentAuthority{std::move(*parent),   std::move(*child),    std::move(*harness),
                               consumed->value_or(std::vector<base::Reference>{}),
                               std::move(*decision), std::move(*proof),    std::move(*binding)};
}

std::string_view payment_authority_check_text(PaymentAuthorityCheckError error) {
  switch (error) {
    case Check::kReservationDecisionMissing:
      return "payment spend requires a reservation decision";
    case Check::kDecisionSelectsNothing:
      return "payment reservation decision did not select an act or harness";
    case Check::kSubsetProofMissing:
      return "payment authority attenuation requires a subset proof";
    case Check::kSubsetProofInvalid:
      return "payment authority attenuation subset proof is invalid";
    case Check::kNotSubset:
      return "child payment authority is not a subset of parent authority";
    case Check::kSingleUseCapabilityMissing:
      return "payment spend requires a single-use spend capability";
    case Check::kBindingMismatch:
      return "payment spend capability binding does not match the child harness act";
    case Check::kCapabilityConsumed:
      return "single-use payment spend capability was already consumed";
    case Check::kIdempotencyKeyMissing:
      return "payment spend requires a deterministic idempotency key";
    case Check::kCounterpartyUnbounded:
      return "payment spend requires a bounded non-wildcard counterparty";
    case Check::kPaymentLimitMissing:
      return "payment spend requires an effect authority with a payment limit";
  }
  // Reached only by a value that no case lists; it gives the same text as the first case.
  return "payment spend requires a reservation decision";
}

PaymentError payment_authority_check_failure(PaymentAuthorityCheckError error) {
  return PaymentError::rejected(std::string(payment_authority_check_text(error)));
}

// The descriptive members are filled in before any check, and a refusal discards them. Terms of
// another family, or without a payment limit, are admitted without a subset proof if they do not
// commit.
std::expected<PaymentAuthorityAdmission, PaymentAuthorityCheckError> validate_typed_payment_authority(
    const PaymentAuthorityCheckContext& context) {
  PaymentAuthorityAdmission admission;
  admission.idempotency_key = context.idempotency_key;
  admission.parent_term_id = context.parent.term_id.str();
  admission.child_term_id = context.child.term_id.str();
  admission.spend_capability_ref = context.spend_capability_ref;
  derive_guards(context, admission);

  const bool commits = has_verb(context.child, AuthorityVerb::kCommit);
  const receipt::AuthorityEffectLimit* limit = payment_limit(context.child);
  if (context.child.resource_family != receipt::AuthorityResourceFamily::kEffect || !limit) {
    // Only a spend outside any payment limit is refused; other terms are not this family's.
    if (commits) return std::unexpected(Check::kPaymentLimitMissing);
    return admission;
  }
  // This runs before the subset proof, so a commit that lacks both a decision and a proof reports
  // the missing decision.
  if (commits) {
    if (auto refused = check_commit(context, *limit)) return std::unexpected(*refused);
  }
  if (auto refused = check_subset_proof(context)) return std::unexpected(*refused);
  // Commit wins wherever it stands: verbs prepare and commit give commit, while estimate and
  // prepare give estimate, the first listed.
  if (commits) {
    admission.verb = AuthorityVerb::kCommit;
  } else if (!context.child.verbs.empty()) {
    admission.verb = context.child.verbs.front();
  }
  return admission;
}

}  // namespace zelk::effects
