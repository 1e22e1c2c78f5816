// The authority a payment step spends under, read from its
// `reserved_payment_authority` input and checked against the step: the
// parent grant, the child term attenuated for this act, the decision that
// selected the act, the proof that the child lies within the parent and the
// single-use spend capability bound to exactly this spend.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/effects/payment_error.h"
#include "zelk/receipt/receipt.h"

namespace zelk::effects {

// Ties one spend to one act of one child harness. Texts may be empty: the
// match against the act decides what they mean.
struct PaymentSpendCapabilityBinding {
  base::Reference child_harness_ref;
  std::string act_id;
  std::string reservation_decision_id;
  std::string idempotency_key;
  uint64_t amount_minor = 0;
  std::string currency;
  std::string counterparty;
  std::string rail;
  friend bool operator==(const PaymentSpendCapabilityBinding&, const PaymentSpendCapabilityBinding&) = default;
};

struct TypedPaymentAuthority {
  receipt::AuthorityTerm parent_authority;
  receipt::AuthorityTerm child_authority;
  base::Reference child_harness_ref;
  std::vector<base::Reference> consumed_spend_capability_refs;
  std::optional<receipt::Decision> reservation_decision;
  std::optional<receipt::AuthoritySubsetProof> subset_proof;
  std::optional<PaymentSpendCapabilityBinding> spend_capability_binding;
};

// "{path} is required before payment rail execution" (Rejected Commit).
PaymentError payment_input_required(std::string_view path);

// One member of a payment input read as T by its record rules: absent is
// payment_input_required, a non-finite number Failed "serializing input", a
// reader refusal Rejected "{path} is not valid typed payment authority: {}".
PaymentResult<base::Reference> read_reference_input(const base::JsonValue* value, std::string_view label);

// Reads the members of `reserved_payment_authority` in their fixed order;
// members not named are ignored.
PaymentResult<TypedPaymentAuthority> parse_typed_payment_authority(const base::JsonObject& authority);

struct PaymentAuthorityCheckContext {
  std::optional<PaymentSpendCapabilityBinding> binding;
  const receipt::AuthorityTerm& parent;
  const receipt::AuthorityTerm& child;
  base::Reference child_harness_ref;
  std::string act_id;  // "act_" + the step id
  std::vector<base::Reference> consumed_refs;
  std::optional<receipt::Decision> reservation_decision;
  std::optional<receipt::AuthoritySubsetProof> subset_proof;
  std::optional<std::string> idempotency_key;
  std::optional<base::Reference> spend_capability_ref;
};

struct PaymentAuthorityAdmission {
  std::optional<std::string> idempotency_key;
  std::optional<std::string> effect_family;
  std::string parent_term_id;
  std::string child_term_id;
  std::optional<base::Reference> spend_capability_ref;
  std::optional<receipt::AuthorityVerb> verb;
  bool receipt_before_success = false;
  bool non_replay = false;
};

// The refusals. A committing child that is no effect term or has no payment
// limit (kPaymentLimitMissing) is refused rather than let through unchecked.
enum class PaymentAuthorityCheckError {
  kReservationDecisionMissing,
  kDecisionSelectsNothing,
  kSubsetProofMissing,
  kSubsetProofInvalid,
  kNotSubset,
  kSingleUseCapabilityMissing,
  kBindingMismatch,
  kCapabilityConsumed,
  kIdempotencyKeyMissing,
  kCounterpartyUnbounded,
  kPaymentLimitMissing,
};

std::string_view payment_authority_check_text(PaymentAuthorityCheckError error);
// Rejected Commit with the kind's text.
PaymentError payment_authority_check_failure(PaymentAuthorityCheckError error);

// The first refusal in check order, or the admission with its verb. A child
// listing commit must be an effect term with a payment limit.
std::expected<PaymentAuthorityAdmission, PaymentAuthorityCheckError> validate_typed_payment_authority(
    const PaymentAuthorityCheckContext& context);

}  // namespace zelk::effects
