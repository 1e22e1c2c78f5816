/*
 * Exercises the payment authority rules from JSON text up to admission: whether one term lies
 * within another, how the authority object is read or refused with an exact path and message, and
 * which refusal or admission the final check gives. The table tests name the rule each case bends
 * and compare against a fixed outcome. The validation tests parse a good fixture, wrap it with
 * context_of and then edit the authority or the context. The context refers to the authority's
 * terms instead of copying them, so the authority must stay alive and in place while the context
 * is used.
 */
#include "zelk/effects/payment_authority.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "support/json_support.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/record.h"
#include "zelk/effects/payment_attenuation.h"
#include "zelk/effects/payment_testing.h"
#include "zelk/receipt/receipt_read.h"

namespace zelk::effects {
namespace {

using testing::payment_authority_object;
using testing::payment_limit_json;
using testing::payment_term_json;

// Builds a term from JSON text rather than field by field, so a case can leave a member out or
// give it text that is no valid value, such as the expiry "soon". The defaults give a commit-only
// term under the fixture's payment limit.
receipt::AuthorityTerm term(std::string_view verbs = R"(["commit"])", std::string_view limit = payment_limit_json(),
                            std::string_view extra = "") {
  std::string text = payment_term_json("t", verbs, limit);
  // Splices the extra members in before the last character, the closing brace. The comma is added
  // here, so `extra` must not begin with one: `"expires_at":"soon"` makes the text end in
  // `,"expires_at":"soon"}`.
  if (!extra.empty()) text.insert(text.size() - 1, std::string(",") + std::string(extra));
  // A bad fixture text is reported with the JSON itself and the reader's error, since a case
  // passes only fragments and the fault may lie in how they were joined.
  auto read = base::read_json_text<receipt::AuthorityTerm>(text);
  EXPECT_TRUE(read.has_value()) << text << "\n" << read.error().to_string();
  return *read;
}

// Parent and child are bound by reference to `a`; the binding, refs, decision and proof are
// copied. A later change to a term of `a` is therefore seen through the context, while a change to
// its binding or decision is not and must be made on the context itself.
PaymentAuthorityCheckContext context_of(const TypedPaymentAuthority& a, std::string act = "act_pay") {
  // The values are matched to the struct's members by position, so this list has to follow their
  // declaration order. The idempotency key and the spend capability are not part of the parsed
  // authority and are supplied here.
  return PaymentAuthorityCheckContext{a.spend_capability_binding,
                                      a.parent_authority,
                                      a.child_authority,
                                      a.child_harness_ref,
                                      std::move(act),
                                      a.consumed_spend_capability_refs,
                                      a.reservation_decision,
                                      a.subset_proof,
                                      std::string("idem-1"),
                                      base::Reference{base::ReferenceKind::kGrant, base::NonEmptyString::of("cap:1")}};
}

// A child may add demands but not drop the parent's: receipt_before_success or an expiry on the
// child alone passes, on the parent alone it fails. Equal terms are not enough by themselves, as
// two identical prepare terms without a per-call cap, or two identical commit terms without an
// authorization form, are still refused.
TEST(PaymentAttenuation, KeepsTheChildWithinItsParentOnEveryRule) {
  // Used to find offsets for edits made to a fresh limit text. The replaced lengths must match the
  // sought text exactly: 4 for `8000`, 5 for `"ach"` with its quotes, and 20 for the peer member
  // with its trailing comma, which keeps the JSON well formed once it is cut out.
  const std::string base_limit = payment_limit_json();
  // Expiries are compared as instants, not as text. 01:00 at +01:00 is 00:00Z and so equals the
  // parent's 00:00Z, which passes; 00:30 at -01:00 is 01:30Z, later than the parent's 01:00Z, and
  // fails although its text sorts earlier. An expiry that cannot be read fails as well.
  struct Case {
    const char* name;
    receipt::AuthorityTerm child, parent;
    bool within;
  } cases[] = {
      {"identical", term(), term(), true},
      {"verbs reordered", term(R"(["commit","estimate"])"), term(R"(["estimate","commit"])"), true},
      {"extra verb", term(R"(["commit","reverse"])"), term(), false},
      {"run cap equal", term(), term(), true},
      {"run cap above parent", term(R"(["commit"])", payment_limit_json(R"(,"max_per_period_units":1)").replace(base_limit.find("8000"), 4, "8001")),
       term(), false},
      {"child without run cap under capped parent",
       term(R"(["commit"])", R"({"family":"payment","unit":"USD","max_per_call_units":5000,"max_per_period_units":10,"channels":["ach"],"peer":"merchant-1","authorization_form":"single_use_capability","single_use_capability":true,"idempotency_required":true})"),
       term(), false},
      {"prepare without per-call cap",
       term(R"(["prepare"])", R"({"family":"payment","unit":"USD","channels":["ach"]})"),
       term(R"(["prepare"])", R"({"family":"payment","unit":"USD","channels":["ach"]})"), false},
      {"peer dropped", term(R"(["commit"])", payment_limit_json().replace(base_limit.find(R"("peer":"merchant-1",)"), 20, "")),
       term(), false},
      {"parent receipt_before_success only", term(), term(R"(["commit"])", payment_limit_json(R"(,"receipt_before_success":true)")), false},
      {"child receipt_before_success only", term(R"(["commit"])", payment_limit_json(R"(,"receipt_before_success":true)")), term(), true},
      {"parent expiry, child none", term(), term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T00:00:00Z")"), false},
      {"child expiry, parent none", term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T00:00:00Z")"), term(), true},
      {"same instant other offset",
       term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T01:00:00+01:00")"),
       term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T00:00:00Z")"), true},
      {"child expiry later by instant though earlier as text",
       term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T00:30:00-01:00")"),
       term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T01:00:00Z")"), false},
      {"unreadable expiry", term(R"(["commit"])", payment_limit_json(), R"("expires_at":"soon")"),
       term(R"(["commit"])", payment_limit_json(), R"("expires_at":"2027-01-01T00:00:00Z")"), false},
      {"external signer both sides",
       term(R"(["commit"])", R"({"family":"payment","unit":"USD","max_per_call_units":5,"max_per_run_units":5,"channels":["ach"],"authorization_form":"external_signer"})"),
       term(R"(["commit"])", R"({"family":"payment","unit":"USD","max_per_call_units":5,"max_per_run_units":5,"channels":["ach"],"authorization_form":"external_signer"})"),
       true},
      {"no authorization form",
       term(R"(["commit"])", R"({"family":"payment","unit":"USD","max_per_call_units":5,"max_per_run_units":5,"channels":["ach"]})"),
       term(R"(["commit"])", R"({"family":"payment","unit":"USD","max_per_call_units":5,"max_per_run_units":5,"channels":["ach"]})"),
       false},
      {"other channel", term(R"(["commit"])", payment_limit_json().replace(base_limit.find("\"ach\""), 5, "\"wire\"")), term(), false},
  };
  for (const auto& c : cases) EXPECT_EQ(authority_term_within(c.child, c.parent), c.within) << c.name;

  // A label is display text on a reference, so changing it on the child must not make the resource
  // count as a different one.
  receipt::AuthorityTerm labelled = term();
  labelled.resource_ref.label = base::NonEmptyString::of("other label");
  EXPECT_TRUE(authority_term_within(labelled, term()));
}

// Conditions follow the same direction as the other rules: the child has to carry the parent's
// condition with the same parameters, and may carry one the parent lacks.
TEST(PaymentAttenuation, ComparesConditionParametersByKindAndValue) {
  // Only the parameters vary between two terms built here; id and predicate stay the same, so a
  // refusal comes from the parameters.
  auto with_condition = [](std::string_view parameters) {
    return term(R"(["commit"])", payment_limit_json(),
                std::string(R"("conditions":[{"condition_id":"c1","predicate":"within_budget","parameters":)") +
                    std::string(parameters) + "}]");
  };
  EXPECT_TRUE(authority_term_within(with_condition(R"({"max":1})"), with_condition(R"({"max":1})")));
  EXPECT_FALSE(authority_term_within(with_condition(R"({"max":2})"), with_condition(R"({"max":1})")));
  // The number's kind counts as well as its value: 1.0 is read as a float and 1 as an integer, so
  // they differ here even though they are numerically equal.
  EXPECT_FALSE(authority_term_within(with_condition(R"({"max":1.0})"), with_condition(R"({"max":1})")));
  // Dropping the parent's condition would widen the child, so this direction is refused while the
  // reverse below is accepted.
  EXPECT_FALSE(authority_term_within(term(), with_condition(R"({"max":1})")));
  EXPECT_TRUE(authority_term_within(with_condition(R"({"max":1})"), term()));
}

// The fixture must pass unedited from parsing to admission. The refusal tests below start from the
// same object, so if this one fails their results say little about the rule each case names.
TEST(TypedPaymentAuthority, ReadsTheAuthorityAndAdmitsTheBoundSpend) {
  auto authority = parse_typed_payment_authority(payment_authority_object());
  ASSERT_TRUE(authority.has_value()) << authority.error().message;
  auto admitted = validate_typed_payment_authority(context_of(*authority));
  ASSERT_TRUE(admitted.has_value()) << payment_authority_check_text(admitted.error());
  EXPECT_EQ(admitted->verb, receipt::AuthorityVerb::kCommit);
  EXPECT_EQ(admitted->effect_family, "payment");
  EXPECT_EQ(admitted->parent_term_id, "parent");
  EXPECT_EQ(admitted->child_term_id, "child");
}

// A term object in its array form (an absent list given empty), with `extra`
// more values or `drop` fewer.
void term_as_array(base::JsonValue& term, size_t extra, size_t drop = 0) {
  // The position of a name here is the position of its value in the array form, so the order
  // matters as much as the names. There are 12 entries, and `expires_at` stands at index 9, right
  // after the three lists.
  static constexpr std::string_view kTermMembers[] = {
      "term_id",    "principal_ref", "resource_ref",  "resource_family", "verbs",         "bounds",
      "conditions", "approvals",     "capabilities",  "expires_at",      "issued_by_ref", "credential_ref"};
  // try_emplace leaves a list that is already present untouched and adds an empty one otherwise,
  // so these three positions are filled and the values after them do not shift.
  for (const char* list : {"conditions", "approvals", "capabilities"}) {
    term.as_object().try_emplace(list, base::JsonArray{});
  }
  term = zelk::testing::array_form(term, kTermMembers, extra, drop);
}

// Absent and null are different faults: an erased member is "required before payment rail
// execution", while a null one reaches the reader and is refused as a unit value. The first case
// erases parent and child together and expects the parent's path, which pins down the reading
// order.
TEST(TypedPaymentAuthority, RefusesReadingFaultsWithTheMemberPath) {
  struct Case {
    const char* name;
    // A plain function pointer, so the lambdas below cannot capture and each edit depends on
    // nothing but the object it is given. For the array cases the lengths follow from 12 members:
    // 1 extra gives 13 and 3 extra give 15, while the short array is reported as 9, the index of
    // `expires_at`.
    void (*edit)(base::JsonObject&);
    PaymentError error;
  } cases[] = {
      {"no parent", [](base::JsonObject& a) { a.erase("parent_authority"); a.erase("child_authority"); },
       PaymentError::rejected("reserved_payment_authority.parent_authority is required before payment rail execution")},
      {"null parent", [](base::JsonObject& a) { a["parent_authority"] = base::JsonValue(); },
       PaymentError::rejected("reserved_payment_authority.parent_authority is not valid typed payment authority: "
                              "invalid type: unit value, expected struct AuthorityTerm")},
      {"child without bounds", [](base::JsonObject& a) { a["child_authority"].as_object().erase("bounds"); },
       PaymentError::rejected("reserved_payment_authority.child_authority is not valid typed payment authority: "
                              "missing field `bounds`")},
      {"no harness", [](base::JsonObject& a) { a.erase("child_harness_ref"); },
       PaymentError::rejected("reserved_payment_authority.child_harness_ref is required before payment rail execution")},
      {"null decision", [](base::JsonObject& a) { a["reservation_decision"] = base::JsonValue(); },
       PaymentError::rejected("reserved_payment_authority.reservation_decision is not valid typed payment authority: "
                              "invalid type: unit value, expected struct Decision")},
      {"binding extra member", [](base::JsonObject& a) { a["spend_capability_binding"].as_object()["note"] = base::JsonValue("x"); },
       PaymentError::rejected("reserved_payment_authority.spend_capability_binding is not valid typed payment authority: "
                              "unknown field `note`, expected one of `child_harness_ref`, `act_id`, `reservation_decision_id`, "
                              "`idempotency_key`, `amount_minor`, `currency`, `counterparty`, `rail`")},
      {"consumed null", [](base::JsonObject& a) { a["consumed_spend_capability_refs"] = base::JsonValue(); },
       PaymentError::rejected("reserved_payment_authority.consumed_spend_capability_refs is not valid typed payment "
                              "authority: invalid type: unit value, expected a sequence")},
      {"child as a long array", [](base::JsonObject& a) { term_as_array(a["child_authority"], 1); },
       PaymentError::rejected("reserved_payment_authority.child_authority is not valid typed payment authority: "
                              "invalid length 13, expected fewer elements in array")},
      {"child as a short array", [](base::JsonObject& a) { term_as_array(a["child_authority"], 0, 6); },
       PaymentError::rejected("reserved_payment_authority.child_authority is not valid typed payment authority: "
                              "invalid length 9, expected struct AuthorityTerm with 12 elements")},
      {"parent as a long array", [](base::JsonObject& a) { term_as_array(a["parent_authority"], 3); },
       PaymentError::rejected("reserved_payment_authority.parent_authority is not valid typed payment authority: "
                              "invalid length 15, expected fewer elements in array")},
      {"non-finite", [](base::JsonObject& a) { a["child_authority"].as_object()["bounds"].as_object()["max_cost_units"] = base::JsonValue(std::nan("")); },
       PaymentError::failed("serializing input", "non-finite numbers are not valid JSON")},
  };
  for (const auto& c : cases) {
    // Built anew for each case, because the edits erase or overwrite members and would otherwise
    // pile up.
    base::JsonObject authority = payment_authority_object();
    c.edit(authority);
    auto read = parse_typed_payment_authority(authority);
    // Ends the whole test on an unexpected success, since the next line reads the error, which
    // exists only on a refusal.
    ASSERT_FALSE(read.has_value()) << c.name;
    // PaymentError compares by all its fields, so kind, verb and phase are checked along with the
    // message.
    EXPECT_EQ(read.error(), c.error) << c.name << ": " << read.error().message;
  }
  // The array form of exactly its members reads as the object does.
  base::JsonObject positional = payment_authority_object();
  // With 0 extra and 0 dropped the array has exactly the 12 values, the one length of the array
  // cases here that is accepted.
  term_as_array(positional["child_authority"], 0);
  auto child = parse_typed_payment_authority(positional);
  ASSERT_TRUE(child.has_value()) << child.error().message;
  EXPECT_EQ(child->child_authority.term_id.str(), "child");
  // An integral float where an integer is expected is that integer.
  base::JsonObject authority = payment_authority_object();
  // 1250.0 has no fractional part and is read as 1250. This is looser than the comparison of
  // condition parameters, where 1.0 and 1 are kept apart.
  authority["spend_capability_binding"].as_object()["amount_minor"] = base::JsonValue(1250.0);
  auto read = parse_typed_payment_authority(authority);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->spend_capability_binding->amount_minor, 1250u);
}

// Pins both the refusals and their order. The case without a decision also drops the subset proof
// and still expects the missing decision, so that check comes first. The per-call cap is
// inclusive: 5000 is admitted and 5001 is a binding mismatch, as is an amount of 0.
TEST(TypedPaymentAuthority, RefusesTheFirstBrokenCheck) {
  using K = PaymentAuthorityCheckError;
  const std::string base_limit = payment_limit_json();
  struct Case {
    const char* name;
    // Takes both objects because the data is split between them: term edits go to the authority,
    // which the context sees by reference, and the rest go to the context's own copies. The case
    // with an added reverse verb keeps its proof and is still refused, so the proof does not stand
    // in for comparing the terms.
    void (*edit)(TypedPaymentAuthority&, PaymentAuthorityCheckContext&);
    std::optional<K> error;
  } cases[] = {
      {"admitted", [](auto&, auto&) {}, std::nullopt},
      {"no decision", [](auto&, auto& c) { c.reservation_decision.reset(); c.subset_proof.reset(); }, K::kReservationDecisionMissing},
      {"deferring decision", [](auto&, auto& c) { c.reservation_decision->choice = receipt::DecisionChoice::kDefer; }, K::kDecisionSelectsNothing},
      {"no idempotency key", [](auto&, auto& c) { c.idempotency_key = ""; }, K::kIdempotencyKeyMissing},
      {"wildcard peer", [](auto& a, auto&) { a.child_authority.bounds.effect_limits[0].peer = base::NonEmptyString::of("*"); }, K::kCounterpartyUnbounded},
      {"no binding", [](auto&, auto& c) { c.binding.reset(); }, K::kSingleUseCapabilityMissing},
      {"no spend capability", [](auto&, auto& c) { c.spend_capability_ref.reset(); }, K::kSingleUseCapabilityMissing},
      {"zero amount", [](auto&, auto& c) { c.binding->amount_minor = 0; }, K::kBindingMismatch},
      {"amount at per-call cap", [](auto&, auto& c) { c.binding->amount_minor = 5000; }, std::nullopt},
      {"amount over per-call cap", [](auto&, auto& c) { c.binding->amount_minor = 5001; }, K::kBindingMismatch},
      {"other act", [](auto&, auto& c) { c.act_id = "act_other"; }, K::kBindingMismatch},
      {"consumed under another label",
       [](auto&, auto& c) {
         // The same capability under a different label still counts as spent; otherwise
         // relabelling would let a single-use capability be used again.
         base::Reference consumed = *c.spend_capability_ref;
         consumed.label = base::NonEmptyString::of("used");
         c.consumed_refs.push_back(consumed);
       },
       K::kCapabilityConsumed},
      {"no subset proof", [](auto&, auto& c) { c.subset_proof.reset(); }, K::kSubsetProofMissing},
      {"proof of other terms", [](auto&, auto& c) { c.subset_proof->compared_terms[0].child_term_id = base::NonEmptyString::of("x"); }, K::kSubsetProofInvalid},
      {"equal relation counts", [](auto&, auto& c) { c.subset_proof->compared_terms[0].relation = receipt::SubsetRelation::kEqual; }, std::nullopt},
      {"child wider than parent", [](auto& a, auto&) { a.child_authority.verbs.push_back(receipt::AuthorityVerb::kReverse); }, K::kNotSubset},
      {"commit outside any payment limit", [](auto& a, auto&) { a.child_authority.bounds.effect_limits.clear(); }, K::kPaymentLimitMissing},
      {"commit on another resource family", [](auto& a, auto&) { a.child_authority.resource_family = receipt::AuthorityResourceFamily::kNetwork; }, K::kPaymentLimitMissing},
  };
  for (const auto& c : cases) {
    auto authority = parse_typed_payment_authority(payment_authority_object());
    ASSERT_TRUE(authority.has_value());
    // Must come before the edit, which needs a context to change. Edits to the authority's terms
    // made afterwards still reach the check through the references.
    PaymentAuthorityCheckContext context = context_of(*authority);
    c.edit(*authority, context);
    auto admitted = validate_typed_payment_authority(context);
    if (!c.error) {
      EXPECT_TRUE(admitted.has_value()) << c.name << ": " << payment_authority_check_text(admitted.error());
    } else {
      ASSERT_FALSE(admitted.has_value()) << c.name;
      EXPECT_EQ(admitted.error(), *c.error) << c.name << ": " << payment_authority_check_text(admitted.error());
    }
  }
  EXPECT_EQ(payment_authority_check_failure(K::kPaymentLimitMissing),
            PaymentError::rejected("payment spend requires an effect authority with a payment limit"));
}

// The decision and the binding are demanded of a child that lists commit. A child that can merely
// estimate is admitted without them, with the subset proof still in place.
TEST(TypedPaymentAuthority, LetsANonCommittingChildThroughOnTheProofAlone) {
  auto authority = parse_typed_payment_authority(payment_authority_object());
  ASSERT_TRUE(authority.has_value());
  // Replaces the whole verb list, so commit is gone; adding estimate beside it would keep the
  // commit checks in force.
  authority->child_authority.verbs = {receipt::AuthorityVerb::kEstimate};
  PaymentAuthorityCheckContext context = context_of(*authority);
  context.binding.reset();
  context.reservation_decision.reset();
  auto admitted = validate_typed_payment_authority(context);
  ASSERT_TRUE(admitted.has_value()) << payment_authority_check_text(admitted.error());
  EXPECT_EQ(admitted->verb, receipt::AuthorityVerb::kEstimate);
}

}  // namespace
}  // namespace zelk::effects
