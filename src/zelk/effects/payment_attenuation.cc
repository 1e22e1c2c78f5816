/*
 * Decides whether one authority term stays inside another. authority_term_within is the entry: it
 * compares resource, verbs, capabilities, conditions, approvals and expiry, then hands over to
 * payment_limit_within, which compares the two payment limits and ends with
 * commit_authorization_allowed. Containment runs in two directions: what a term grants must be
 * found in the parent, while what the parent demands must be found in the child. The functions
 * keep no state, and the first failed comparison ends the check.
 */
#include "zelk/effects/payment_attenuation.h"

#include <algorithm>
#include <optional>

#include "zelk/kernel/rfc3339.h"

namespace zelk::effects {
namespace {

using receipt::AuthorityEffectLimit;
using receipt::AuthorityTerm;
using receipt::AuthorityVerb;

// A child cap needs a parent without one or one at least as large; a child
// without a cap needs a parent without one.
bool cap_within(const std::optional<uint64_t>& child, const std::optional<uint64_t>& parent) {
  // Equal caps pass. Under a parent cap of 400, a child cap of 500 fails, and so does a child
  // without one, because no cap is wider than any number.
  if (child) return !parent || *child <= *parent;
  return !parent;
}

template <class Text>
bool text_demand_met(const std::optional<Text>& child, const std::optional<Text>& parent) {
  // A silent parent leaves the child free to name any text or none; once the parent names one, the
  // child must repeat exactly that text.
  return !parent || (child && *child == *parent);
}

bool condition_equal(const receipt::AuthorityCondition& a, const receipt::AuthorityCondition& b) {
  if (a.condition_id != b.condition_id || a.predicate != b.predicate || a.refs != b.refs) return false;
  // Presence is compared first, so that both optionals are known to be set when they are
  // dereferenced below.
  if (a.parameters.has_value() != b.parameters.has_value()) return false;
  return !a.parameters || parameters_equal(*a.parameters, *b.parameters);
}

// Terms with any of these verbs must have a per-call cap on both sides in payment_limit_within;
// for others a missing cap can still pass.
bool spends(const AuthorityTerm& term) {
  return has_verb(term, AuthorityVerb::kEstimate) || has_verb(term, AuthorityVerb::kPrepare) ||
         has_verb(term, AuthorityVerb::kCommit) || has_verb(term, AuthorityVerb::kReverse);
}

}  // namespace

// The result points into the term's own effect_limits, so it lives no longer than the term and its
// list. Null means no payment limit; a second one in the list is never looked at.
const receipt::AuthorityEffectLimit* payment_limit(const receipt::AuthorityTerm& term) {
  for (const AuthorityEffectLimit& limit : term.bounds.effect_limits) {
    if (limit.family.view() == "payment") return &limit;
  }
  return nullptr;
}

bool has_verb(const AuthorityTerm& term, AuthorityVerb verb) {
  return std::find(term.verbs.begin(), term.verbs.end(), verb) != term.verbs.end();
}

bool has_capability(const AuthorityTerm& term, receipt::AuthorityCapability capability) {
  return std::find(term.capabilities.begin(), term.capabilities.end(), capability) != term.capabilities.end();
}

bool same_reference_target(const base::Reference& a, const base::Reference& b) {
  return a.type == b.type && a.uri == b.uri;
}

bool contains_reference(std::span<const base::Reference> list, const base::Reference& reference) {
  return std::any_of(list.begin(), list.end(),
                     [&](const base::Reference& r) { return same_reference_target(r, reference); });
}

// Entries are paired in iteration order, and std::equal with both end iterators also returns false
// when the sizes differ.
bool parameters_equal(const base::JsonObject& a, const base::JsonObject& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](const auto& x, const auto& y) {
    return x.first == y.first && base::json_values_match(x.second, y.second);
  });
}

// The child may add conditions but not drop one. A parent without conditions is covered by any
// child, even an empty one.
bool conditions_cover(std::span<const receipt::AuthorityCondition> child,
                      std::span<const receipt::AuthorityCondition> parent) {
  return std::all_of(parent.begin(), parent.end(), [&](const receipt::AuthorityCondition& p) {
    return std::any_of(child.begin(), child.end(), [&](const auto& c) { return condition_equal(c, p); });
  });
}

bool approvals_cover(std::span<const receipt::AuthorityApproval> child,
                     std::span<const receipt::AuthorityApproval> parent) {
  return std::all_of(parent.begin(), parent.end(), [&](const receipt::AuthorityApproval& p) {
    return std::find(child.begin(), child.end(), p) != child.end();
  });
}

// Each line reads "if the parent requires it, so must the child"; a child may switch on a
// safeguard the parent leaves off.
bool limit_flags_within(const AuthorityEffectLimit& child, const AuthorityEffectLimit& parent) {
  return (!parent.preflight_required || child.preflight_required) &&
         (!parent.commitment_required || child.commitment_required) &&
         (!parent.idempotency_required || child.idempotency_required) &&
         (!parent.recovery_required || child.recovery_required) &&
         (!parent.receipt_before_success || child.receipt_before_success);
}

// A child that does not commit needs no authorization. An external signer is enough by itself; any
// other form needs the single-use flag in both limits and the capability in both terms.
bool commit_authorization_allowed(const AuthorityTerm& child, const AuthorityTerm& parent) {
  if (!has_verb(child, AuthorityVerb::kCommit)) return true;
  const AuthorityEffectLimit* c = payment_limit(child);
  const AuthorityEffectLimit* p = payment_limit(parent);
  if (!c || !p || !c->authorization_form) return false;
  if (*c->authorization_form == receipt::AuthorizationForm::kExternalSigner) return true;
  const auto single_use = receipt::AuthorityCapability::kEffectSingleUseCapability;
  return c->single_use_capability && p->single_use_capability && has_capability(child, single_use) &&
         has_capability(parent, single_use);
}

bool payment_limit_within(const AuthorityTerm& child, const AuthorityTerm& parent) {
  const AuthorityEffectLimit* c = payment_limit(child);
  const AuthorityEffectLimit* p = payment_limit(parent);
  // Caps are plain numbers, so they can be compared only when both limits count in the same unit.
  if (!c || !p || c->unit != p->unit) return false;
  if (spends(child)) {
    // Stricter than cap_within: a child capped at 100 under a parent without a per-call cap passes
    // there but is refused here.
    if (!c->max_per_call_units || !p->max_per_call_units || *c->max_per_call_units > *p->max_per_call_units) {
      return false;
    }
  } else if (!cap_within(c->max_per_call_units, p->max_per_call_units)) {
    return false;
  }
  // Committing needs a run or period cap on each side, not necessarily the same one. A child with
  // only a run cap of 100 under a parent with only a period cap of 500 gets past this, but fails
  // the period comparison below.
  if (has_verb(child, AuthorityVerb::kCommit)) {
    if (!c->max_per_run_units && !c->max_per_period_units) return false;
    if (!p->max_per_run_units && !p->max_per_period_units) return false;
  }
  if (!cap_within(c->max_per_run_units, p->max_per_run_units)) return false;
  if (!cap_within(c->max_per_period_units, p->max_per_period_units)) return false;
  // An empty channel list does not mean every channel; on either side it refuses the child.
  if (c->channels.empty() || p->channels.empty()) return false;
  for (const auto& channel : c->channels) {
    if (std::find(p->channels.begin(), p->channels.end(), channel) == p->channels.end()) return false;
  }
  if (!text_demand_met(c->realm, p->realm) || !text_demand_met(c->peer, p->peer) ||
      !text_demand_met(c->operation, p->operation) || !text_demand_met(c->period, p->period)) {
    return false;
  }
  if (!limit_flags_within(*c, *p)) return false;
  if (!cap_within(c->preflight_ttl_ms, p->preflight_ttl_ms)) return false;
  // The threshold is compared like a cap: a parent value of 100 refuses a child with 200 or with
  // none.
  if (!cap_within(c->approval_threshold_units, p->approval_threshold_units)) return false;
  // Two absent forms are equal here; commit_authorization_allowed still refuses that for a
  // committing child.
  if (c->authorization_form != p->authorization_form) return false;
  return commit_authorization_allowed(child, parent);
}

bool authority_term_within(const AuthorityTerm& child, const AuthorityTerm& parent) {
  const auto effect = receipt::AuthorityResourceFamily::kEffect;
  if (child.resource_family != effect || parent.resource_family != effect) return false;
  if (!same_reference_target(child.resource_ref, parent.resource_ref)) return false;
  for (AuthorityVerb verb : child.verbs) {
    if (!has_verb(parent, verb)) return false;
  }
  for (auto capability : child.capabilities) {
    if (!has_capability(parent, capability)) return false;
  }
  if (!conditions_cover(child.conditions, parent.conditions)) return false;
  if (!approvals_cover(child.approvals, parent.approvals)) return false;
  // Without a parent expiry the child's is not even parsed. With one, the child must end at the
  // same instant or earlier.
  if (parent.expires_at) {
    if (!child.expires_at) return false;
    // Instants, not texts: "…Z" and "…+00:00" name the same moment. A text
    // that is no instant cannot be shown to end in time.
    auto child_end = kernel::parse_rfc3339_instant(child.expires_at->view());
    auto parent_end = kernel::parse_rfc3339_instant(parent.expires_at->view());
    if (!child_end || !parent_end || *child_end > *parent_end) return false;
  }
  return payment_limit_within(child, parent);
}

}  // namespace zelk::effects
