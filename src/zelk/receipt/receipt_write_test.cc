/*
 * Pins the JSON text the receipt writer produces, member order included, and checks that the
 * reader turns it back into an equal receipt. Most cases start from the minimal receipt, change
 * one part and search the compact output for a fragment, so each fragment also fixes the
 * neighbouring members it spans. The remaining tests cover string escaping, non-finite numbers
 * refused through the text, JSON value and streaming entry points, number formatting, and sync
 * points written outside a receipt.
 */
#include "zelk/receipt/receipt_write.h"

#include <cmath>
#include <limits>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_testing.h"

namespace zelk::receipt {
namespace {

using ::testing::HasSubstr;
using testing::minimal_receipt;
using testing::reference;
using testing::text;
using testing::when;
using testing::written_compact;

// The comparison is on the whole string, so a member added or reordered anywhere fails here, which
// the fragment searches below could miss. Unset lineage and metadata leave no trace: the text ends
// with the seal. The two attenuation members are equally unset but appear as null.
TEST(ReceiptWriter, MinimalReceiptHasExactlyItsStoredText) {
  EXPECT_EQ(written_compact(minimal_receipt()),
            R"({"schema":"zelk.receipt.v1","id":"sha256:00","created_at":"now","canonicalization":"zelk.receipt.c14n.v1",)"
            R"("issuer":{"type":"local","kid":"local","public_key_sha256":"sha256:11"},)"
            R"("signature":{"alg":"Ed25519","value":"sig:pending"},"digest":"sha256:22",)"
            R"("idempotency":{"intent_key":"i","trigger_fingerprint":"t","content_hash":"c"},)"
            R"("subject":{"kind":"skill_run","ref":{"type":"receipt","uri":"zelk:skill"},"commitments":[]},)"
            R"("authority":{"actor_ref":{"type":"receipt","uri":"zelk:actor"},"grant_refs":[],"scope_refs":[],)"
            R"("authority_proof_refs":[],"attenuation":{"parent_authority_ref":null,"subset_proof":null},"terms":[],)"
            R"("enforcement":{"profile_hash":"sha256:55","redaction_refs":[],"setup_refs":[],"teardown_refs":[]}},)"
            R"("signals":[],"decisions":[],"acts":[],)"
            R"("seal":{"disposition":"closed","reason_code":"ok","summary":"done","closed_at":"a","last_observed_at":"b","criteria":[]}})");
}

// The three trailing lists stay empty and are expected as [] wherever an intent is written.
Intent small_intent() { return Intent{text("p"), text("l"), {}, {}, {}}; }
Closure small_closure() { return Closure{ClosureDisposition::kClosed, text("r"), text("s"), when("t")}; }

// Each member's absence rule (left out, null, [] or {}), pinned on the smallest record that has it.
TEST(ReceiptWriter, AbsentMembersAreWrittenByTheirOwnRule) {
  // The fill functions are plain function pointers, so the lambdas can't capture anything. Values
  // a case needs must be built inside its lambda.
  struct Case {
    const char* name;
    void (*fill)(Receipt&);
    // A contiguous piece of the output, not a whole document. Fragments that run to a closing
    // bracket also prove that no further member follows inside that object.
    const char* expected;
  };
  const Case cases[] = {
      {"decision: nulls and empty lists",
       [](Receipt& r) {
         // Initialisers are positional, so {} means an empty list or an unset optional depending
         // on the member at that place. The expected text tells them apart: artifact_refs becomes
         // [] while closure becomes null.
         r.decisions.push_back(Decision{text("d"), DecisionChoice::kOpen, DecisionInputs{}, small_intent(), {}, {},
                                        DecisionJustification{text("j"), {}}, {}, {}});
       },
       R"("decisions":[{"decision_id":"d","choice":"open","inputs":{"signal_refs":[],"target_ref":null,)"
       R"("opportunity_refs":[],"selection_ref":null},"proposed_intent":{"purpose":"p","legitimacy":"l",)"
       R"("success_criteria":[],"constraints":[],"derived_from":[]},"selected_act_id":null,)"
       R"("selected_harness_ref":null,"justification":{"summary":"j","evidence_refs":[]},"closure":null,"artifact_refs":[]}])"},
      {"act: optional members left out, provenance members null",
       [](Receipt& r) {
         // The provenance is set but holds nothing, so "by" appears as an object with three nulls.
         // The last case of this table passes {} at the same place, and there "by" is left out
         // entirely.
         ReceiptAct a{text("a"), ActForm::kObservation, small_intent(), text("s"), {}, RunnerProvenance{}, {}, {}, {},
                      {}, small_closure(), {}, {}};
         r.acts.push_back(a);
       },
       R"("acts":[{"id":"a","form":"observation","intent":{"purpose":"p","legitimacy":"l","success_criteria":[],)"
       R"("constraints":[],"derived_from":[]},"summary":"s","criterion_bindings":[],)"
       R"("by":{"provider":null,"model":null,"prompt_version":null},"source_refs":[],"target_refs":[],)"
       R"("artifact_refs":[],"closure":{"disposition":"closed","reason_code":"r","summary":"s","closed_at":"t"}}])"},
      {"term: empty bounds object, empty lists written",
       [](Receipt& r) {
         // Empty lists directly in the term are written as [], but the empty lists inside its
         // bounds are left out, which reduces bounds to {}. The next case shows them appearing
         // once they hold an element.
         r.authority.terms.push_back(AuthorityTerm{text("t"), reference("p"), reference("r"),
                                                   AuthorityResourceFamily::kNetwork, {}, AuthorityBounds{}, {}, {}, {},
                                                   {}, reference("i"), {}});
       },
       R"("terms":[{"term_id":"t","principal_ref":{"type":"receipt","uri":"p"},"resource_ref":{"type":"receipt","uri":"r"},)"
       R"("resource_family":"network","verbs":[],"bounds":{},"conditions":[],"approvals":[],"capabilities":[],)"
       R"("issued_by_ref":{"type":"receipt","uri":"i"}}])"},
      {"effect limit: only set flags, channels always",
       [](Receipt& r) {
         AuthorityBounds b;
         AuthorityEffectLimit l{text("f"), text("u"), {}, {}, {}, {}, {}, {}, {}, {}, {}, {}, {}};
         // This is the one member filled besides family and unit. The unset ones between them
         // vanish, yet the empty channels list is still written, as "channels":[].
         l.recovery_required = true;
         b.effect_limits.push_back(l);
         b.effects.push_back(AuthorityEffectGuard{text("f"), {}, {}});
         // The condition's third member is unset and left out, while its parameters are a set but
         // empty object and so come out as {}. The approval shows the same rule: three unset
         // members leave just approval_ref.
         r.authority.terms.push_back(AuthorityTerm{text("t"), reference("p"), reference("r"),
                                                   AuthorityResourceFamily::kEffect, {}, b,
                                                   {AuthorityCondition{text("c"), AuthorityConditionPredicate::kWithinBudget, {}, JsonObject{}}},
                                                   {AuthorityApproval{reference("a"), {}, {}, {}}}, {}, {}, reference("i"), {}});
       },
       R"("bounds":{"effect_limits":[{"family":"f","unit":"u","channels":[],"recovery_required":true}],)"
       R"("effects":[{"family":"f"}]},"conditions":[{"condition_id":"c","predicate":"within_budget","parameters":{}}],)"
       R"("approvals":[{"approval_ref":{"type":"receipt","uri":"a"}}])"},
      {"lineage: lists only",
       [](Receipt& r) { r.lineage = Lineage{}; },
       R"("lineage":{"children":[],"sync":[]}})"},
      {"sync point without gate; seal criteria; metadata present but empty",
       [](Receipt& r) {
         // The lineage must be set before the next statement reaches into it, because the minimal
         // receipt has none.
         r.lineage = Lineage{};
         // Counts of 0 are real values and are written as 0, not treated as absent. The last two
         // places are the branch receipts, written as [], and the gate, left out.
         r.lineage->sync.push_back(FanoutReceiptSyncPoint{text("g"), FanoutSyncStrategy::kAll, FanoutSyncAction::kHalt,
                                                          text("r"), text("why"), 0, 0, 0, 0, {}, {}});
         // An empty metadata object differs from no metadata: here it is written as {}, while the
         // minimal receipt has no such member. Reading back must keep that difference for the
         // equality check to hold.
         r.metadata = JsonObject{};
       },
       R"("sync":[{"group_id":"g","strategy":"all","decision":"halt","rule_fired":"r","reason":"why","branch_count":0,)"
       R"("success_count":0,"failure_count":0,"required_successes":0,"branch_receipts":[]}]},"metadata":{}})"},
      {"verification, check, binding and surface without optionals",
       [](Receipt& r) {
         // Both leading members are unset and left out, so the expected object starts at status.
         // The check's unset members go the same way, but its lists stay as [].
         Verification v{{}, {}, VerificationCheckStatus::kPassed,
                        {VerificationCheck{text("c"), {}, VerificationCheckStatus::kPending, {}, {}, {}, {}}}, {}, {}};
         // Filling both the revision and the verification details shows the order in which they
         // follow the closure. The surface's false flag is still written, as "mutating":false.
         ReceiptAct a{text("a"), ActForm::kVerification, small_intent(), text("s"),
                      {CriterionBinding{text("b"), CriterionStatus::kPending, {}, {}, {}}}, {}, {}, {}, {}, {},
                      small_closure(),
                      RevisionDetails{ChangeRequest{text("q"), text("s"), {}, {}}, ChangePlan{text("p"), text("s"), {}, {}},
                                      {TargetSurface{reference("x"), false, {}}}, {}, {}, {}, {}},
                      VerificationDetails{{}, v, {}}};
         r.acts.push_back(a);
       },
       R"("criterion_bindings":[{"criterion_id":"b","status":"pending","evidence_refs":[],"verification_refs":[]}],)"
       R"("source_refs":[],"target_refs":[],"artifact_refs":[],"closure":{"disposition":"closed","reason_code":"r",)"
       R"("summary":"s","closed_at":"t"},"revision":{"change_request":{"request_id":"q","summary":"s",)"
       R"("target_surfaces":[],"success_criteria":[]},"change_plan":{"plan_id":"p","summary":"s","steps":[],"risks":[]},)"
       R"("target_surfaces":[{"surface_ref":{"type":"receipt","uri":"x"},"mutating":false}],"invariants":[],)"
       R"("handoff_refs":[],"revision_refs":[]},"verification":{"criterion_ids":[],"verification":{"status":"passed",)"
       R"("checks":[{"check_id":"c","criterion_ids":[],"status":"pending","checked_refs":[],"evidence_refs":[]}],)"
       R"("evidence_refs":[]}}}])"},
  };
  for (const auto& c : cases) {
    // A fresh receipt for each case keeps one case's changes out of the next one's text.
    Receipt r = minimal_receipt();
    c.fill(r);
    const std::string written = written_compact(r);
    EXPECT_THAT(written, HasSubstr(c.expected)) << c.name;
    // The round trip covers what the fragment can't: the reader must accept the left-out and null
    // forms, and no value outside the fragment may be lost or altered.
    auto back = read_receipt(written);
    // ASSERT stops the test before the dereference below. The streamed message is evaluated only
    // on failure, so error() isn't called on a successful result.
    ASSERT_TRUE(back.has_value()) << c.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, r) << c.name;
  }
}

TEST(ReceiptWriter, TextsAreEscapedOnlyWhereJsonRequires) {
  Receipt r = minimal_receipt();
  r.subject.kind = text("a\"b\\c\nd\x1f\x7f/\xc3\xa9\t");
  // The expectation joins raw literals, where backslashes are literal output, with an ordinary
  // literal for the bytes 0x7f, 0xc3 and 0xa9.
  EXPECT_THAT(written_compact(r), HasSubstr(R"("kind":"a\"b\\c\nd\u001f)" "\x7f/\xc3\xa9" R"(\t")"));
}

TEST(ReceiptWriter, NonFiniteNumberFailsTheWholeWriteInEveryForm) {
  struct Case {
    const char* name;
    void (*fill)(Receipt&);
  };
  // The three cases put the bad number in different places: a free object, a typed number field,
  // and an object nested two levels down inside a list element.
  const Case cases[] = {
      {"metadata", [](Receipt& r) { r.metadata = JsonObject{{"x", JsonValue(std::nan(""))}}; }},
      {"max_cost_units",
       [](Receipt& r) {
         AuthorityBounds b;
         // The number type itself can hold infinity, so the refusal has to come at writing time.
         b.max_cost_units = JsonNumber::from_float(std::numeric_limits<double>::infinity());
         r.authority.terms.push_back(AuthorityTerm{text("t"), reference("p"), reference("r"),
                                                   AuthorityResourceFamily::kEffect, {}, b, {}, {}, {}, {},
                                                   reference("i"), {}});
       }},
      {"gate",
       [](Receipt& r) {
         r.lineage = Lineage{};
         r.lineage->sync.push_back(FanoutReceiptSyncPoint{
             text("g"), FanoutSyncStrategy::kAll, FanoutSyncAction::kHalt, text("r"), text("why"), 0, 0, 0, 0, {},
             JsonObject{{"value", JsonValue(JsonObject{{"deep", JsonValue(-std::numeric_limits<double>::infinity())}})}}});
       }},
  };
  for (const auto& c : cases) {
    Receipt r = minimal_receipt();
    c.fill(r);
    auto t = write_receipt_json(r);
    ASSERT_FALSE(t.has_value()) << c.name;
    EXPECT_EQ(t.error().message(), "non-finite numbers are not valid JSON") << c.name;
    EXPECT_FALSE(receipt_to_json_value(r).has_value()) << c.name;
    // With the streaming form the failure surfaces at finish(), so a caller has to check that
    // result before using the output.
    base::JsonWriter w;
    write_receipt(w, r);
    EXPECT_FALSE(w.finish().has_value()) << c.name;
  }
}

TEST(ReceiptWriter, WholeFloatsInFreeObjectsAreWrittenAsIntegers) {
  Receipt r = minimal_receipt();
  // 2.0 loses its fraction and becomes 2, while 2.5 keeps it. Being whole isn't enough for plain
  // digits: 1e21 is written as 1e+21, with an explicit plus sign, and 1e-7 keeps its exponent too.
  r.metadata = JsonObject{{"a", JsonValue(2.0)}, {"b", JsonValue(2.5)}, {"c", JsonValue(1e-7)}, {"d", JsonValue(1e21)}};
  EXPECT_THAT(written_compact(r), HasSubstr(R"("metadata":{"a":2,"b":2.5,"c":1e-7,"d":1e+21}})"));
}

// The writer receives a bare array with no receipt around it, and the members must match the form
// used inside lineage.
TEST(ReceiptWriter, SyncPointsWriteAloneForCheckpoints) {
  base::JsonWriter w;
  // The counts 1 to 4 all differ, so two swapped count members would show. The gate is given as b
  // then a but expected as a then b, which pins sorted keys.
  write_fanout_sync_points(w, {FanoutReceiptSyncPoint{text("g"), FanoutSyncStrategy::kAny, FanoutSyncAction::kPause,
                                                     text("r"), text("why"), 1, 2, 3, 4, {text("x")},
                                                     JsonObject{{"b", JsonValue(1)}, {"a", JsonValue(2)}}}});
  EXPECT_EQ(w.finish().value_or(""),
            R"([{"group_id":"g","strategy":"any","decision":"pause","rule_fired":"r","reason":"why","branch_count":1,)"
            R"("success_count":2,"failure_count":3,"required_successes":4,"branch_receipts":["x"],"gate":{"a":2,"b":1}}])");
}

}  // namespace
}  // namespace zelk::receipt
