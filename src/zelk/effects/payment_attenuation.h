// When a child payment authority term is an attenuation of its parent: never
// wider in resource, verbs, capabilities, limits or lifetime, never lighter
// in conditions, approvals or required safeguards. Pure predicates; the
// caller turns false into its one refusal.
#pragma once

#include <span>

#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/receipt/receipt.h"

namespace zelk::effects {

// The first effect limit of the term whose family is exactly "payment".
const receipt::AuthorityEffectLimit* payment_limit(const receipt::AuthorityTerm& term);

bool authority_term_within(const receipt::AuthorityTerm& child, const receipt::AuthorityTerm& parent);
bool conditions_cover(std::span<const receipt::AuthorityCondition> child,
                      std::span<const receipt::AuthorityCondition> parent);
bool approvals_cover(std::span<const receipt::AuthorityApproval> child,
                     std::span<const receipt::AuthorityApproval> parent);
bool payment_limit_within(const receipt::AuthorityTerm& child, const receipt::AuthorityTerm& parent);
bool limit_flags_within(const receipt::AuthorityEffectLimit& child, const receipt::AuthorityEffectLimit& parent);
bool commit_authorization_allowed(const receipt::AuthorityTerm& child, const receipt::AuthorityTerm& parent);

// By kind and uri only.
bool contains_reference(std::span<const base::Reference> list, const base::Reference& reference);
bool same_reference_target(const base::Reference& a, const base::Reference& b);
// Same keys, values by base::json_values_match (1 and 1.0 differ).
bool parameters_equal(const base::JsonObject& a, const base::JsonObject& b);

bool has_verb(const receipt::AuthorityTerm& term, receipt::AuthorityVerb verb);
bool has_capability(const receipt::AuthorityTerm& term, receipt::AuthorityCapability capability);

}  // namespace zelk::effects
