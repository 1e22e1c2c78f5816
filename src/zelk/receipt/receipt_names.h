// The written names of the receipt model's enumerations, in declaration order.
// Readers match them byte for byte and writers emit them (base::enum_name,
// base::parse_enum_name); the unknown-variant refusals list them in this order.
#pragma once

#include <span>
#include <string_view>

#include "zelk/base/record_fwd.h"
#include "zelk/receipt/receipt.h"

namespace zelk::receipt {

// Only the argument's type matters, so any value of the enum will do. The span views storage that
// lasts for the whole program, so a caller may keep it. For an enum declared in this namespace, a
// template in base can find the overload by argument-dependent lookup.
std::span<const std::string_view> json_enum_names(ReceiptSchema);
// This type, like the schema, commitment algorithm, subset proof and verification schema types,
// has a single name, so any other word is refused.
std::span<const std::string_view> json_enum_names(SignatureAlgorithm);
std::span<const std::string_view> json_enum_names(CommitmentAlgorithm);
std::span<const std::string_view> json_enum_names(SubsetProofResult);
std::span<const std::string_view> json_enum_names(VerificationSchema);
std::span<const std::string_view> json_enum_names(ReceiptIssuerType);
std::span<const std::string_view> json_enum_names(CommitmentScope);
std::span<const std::string_view> json_enum_names(DecisionChoice);
std::span<const std::string_view> json_enum_names(ActForm);
std::span<const std::string_view> json_enum_names(CriterionStatus);
// Close to CriterionStatus but not interchangeable: a check is "passed" or "missing" where a
// criterion is "verified" or "unknown".
std::span<const std::string_view> json_enum_names(VerificationCheckStatus);
// These are past forms, such as "closed" and "declined"; DecisionChoice has "close" and "decline",
// so a word from one list fails in the other.
std::span<const std::string_view> json_enum_names(ClosureDisposition);
std::span<const std::string_view> json_enum_names(AuthorityResourceFamily);
std::span<const std::string_view> json_enum_names(AuthorityVerb);
std::span<const std::string_view> json_enum_names(AuthorityCapability);
std::span<const std::string_view> json_enum_names(AuthorityConditionPredicate);
std::span<const std::string_view> json_enum_names(SubsetRelation);
std::span<const std::string_view> json_enum_names(AuthorizationForm);
std::span<const std::string_view> json_enum_names(EffectGuardKind);

using base::enum_name;
using base::parse_enum_name;

// The shared matchers: the name's value, or "unknown variant `<name>`,
// expected <names>" without a position. Every reader of these words uses them.
inline base::ReadResult<ActForm> parse_act_form(std::string_view name) { return parse_enum_name<ActForm>(name); }
// A failed match comes back as an error in the ReadResult, so check it before using the value.
// Matching is exact: "closed" is accepted, "Closed" is refused.
inline base::ReadResult<ClosureDisposition> parse_closure_disposition(std::string_view name) {
  return parse_enum_name<ClosureDisposition>(name);
}
inline base::ReadResult<AuthorityResourceFamily> parse_resource_family(std::string_view name) {
  return parse_enum_name<AuthorityResourceFamily>(name);
}
// "spawn_child" is both a verb here and a DecisionChoice, so the same text passes either matcher
// and only the result type tells them apart.
inline base::ReadResult<AuthorityVerb> parse_authority_verb(std::string_view name) {
  return parse_enum_name<AuthorityVerb>(name);
}
// The capability for spawning is written "child_harness_spawn"; the verb "spawn_child" is refused
// here.
inline base::ReadResult<AuthorityCapability> parse_authority_capability(std::string_view name) {
  return parse_enum_name<AuthorityCapability>(name);
}
inline base::ReadResult<AuthorityConditionPredicate> parse_authority_condition_predicate(std::string_view name) {
  return parse_enum_name<AuthorityConditionPredicate>(name);
}
inline base::ReadResult<VerificationCheckStatus> parse_verification_check_status(std::string_view name) {
  return parse_enum_name<VerificationCheckStatus>(name);
}
inline base::ReadResult<DecisionChoice> parse_decision_choice(std::string_view name) {
  return parse_enum_name<DecisionChoice>(name);
}
inline base::ReadResult<CommitmentScope> parse_commitment_scope(std::string_view name) {
  return parse_enum_name<CommitmentScope>(name);
}
inline base::ReadResult<ReceiptIssuerType> parse_issuer_type(std::string_view name) {
  return parse_enum_name<ReceiptIssuerType>(name);
}

}  // namespace zelk::receipt
