/*
 * Checks which receipt texts are read and which are refused, down to the exact wording and
 * position of refusals. Most tests are lists of a JSON text and its expected outcome, run through
 * one helper that reduces a read to its message or "accepted". Whole receipts are made by writing
 * the shared minimal or full receipt and then editing that text or its JSON value, so these tests
 * depend on the writer as well as the reader. The last tests go beyond fixed texts: they probe the
 * nesting budget, a corpus of JSON samples, and wrong values at every depth.
 */
#include "zelk/receipt/receipt_read.h"

#include <filesystem>
#include <functional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/receipt/receipt_testing.h"
#include "zelk/receipt/receipt_write.h"

namespace zelk::receipt {
namespace {

using testing::full_receipt;
using testing::minimal_receipt;

// The refusal message (without its position), or "accepted".
template <class R>
std::string outcome(std::string_view text) {
  // Names the record type as R, so any record can be read on its own without a receipt around it.
  // The whole text must be used up, which is why a receipt followed by ` x` gives "trailing
  // characters".
  auto r = base::read_json_text<R>(text);
  return r ? "accepted" : r.error().message;
}

// Holds bare pointers. Many cases point into temporary strings through `c_str()`, which live only
// until the end of the full expression. The list must therefore stay inside the `expect_outcomes`
// call; stored in a variable first, its pointers would dangle.
struct Case {
  const char* text;
  const char* expected;
};

// R must be given explicitly, as it cannot be deduced from the arguments. `record` serves only to
// label failures.
template <class R>
void expect_outcomes(const char* record, std::initializer_list<Case> cases) {
  // A failed expectation does not stop the loop, so one run shows every case that went wrong, with
  // its text.
  for (const auto& c : cases) EXPECT_EQ(outcome<R>(c.text), c.expected) << record << ": " << c.text;
}

// The smallest reference used in the cases. It must not contain the capitals `REF`, or the
// substitution that inserts it would never end.
constexpr const char* kRef = R"({"type":"receipt","uri":"u"})";

// Puts the reference text wherever `REF` stands, so `["k",REF]` becomes
// `["k",{"type":"receipt","uri":"u"}]`. Member names in lower case, such as `ref`, are untouched.
std::string with_ref(std::string text) {
  // Each search starts again from the beginning, which ends only because the inserted text brings
  // in no new `REF`.
  for (size_t at; (at = text.find("REF")) != std::string::npos;) text.replace(at, 3, kRef);
  return text;
}

// Covers the outermost record: missing, unknown and repeated members, enum spellings, empty
// strings, and roots that are not objects. The refusal for an empty `[]` gives length 0, because
// `schema` at index 0 already needs an element.
TEST(ReceiptReader, RefusesTopLevelFaultsWithExactTexts) {
  // The edits below search this text for exact pieces, so they rely on the writer's compact layout
  // and member order.
  const std::string stored = write_receipt_json(minimal_receipt()).value();
  // Replaces the first occurrence only, in a fresh copy, so cases do not affect each other.
  auto replace = [&](std::string_view from, std::string_view to) {
    std::string t = stored;
    // If the piece is not found, `find` returns `npos` and `std::string::replace` throws
    // `std::out_of_range`. A change in the writer's layout thus breaks the test loudly instead of
    // leaving a case unedited.
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  // An enum value may also be written as an object with its name as the one key and null as the
  // value, hence `{"zelk.receipt.v1":null}` is accepted and `1` in place of the null is not. The
  // id `" "` is accepted because only emptiness is refused. A null `lineage` counts as seen, so a
  // second one is a duplicate.
  const std::string cases[][2] = {
      {"{}", "missing field `schema`"},
      {replace(R"("schema":"zelk.receipt.v1",)", R"("Schema":1,)"),
       "unknown field `Schema`, expected one of `schema`, `id`, `created_at`, `canonicalization`, `issuer`, "
       "`signature`, `digest`, `idempotency`, `subject`, `authority`, `signals`, `decisions`, `acts`, `seal`, "
       "`lineage`, `metadata`"},
      {replace("\"zelk.receipt.v1\"", "\"zelk.receipt.v2\""), "unknown variant `zelk.receipt.v2`, expected `zelk.receipt.v1`"},
      {replace("\"zelk.receipt.v1\"", R"({"zelk.receipt.v1":null})"), "accepted"},
      {replace("\"zelk.receipt.v1\"", R"({"zelk.receipt.v1":1})"), "invalid type: integer `1`, expected unit"},
      {replace("\"zelk.receipt.v1\"", "{}"), "expected value"},
      {replace("\"zelk.receipt.v1\"", "null"), "expected value"},
      {replace(R"(,"seal":{"disposition":"closed","reason_code":"ok","summary":"done","closed_at":"a","last_observed_at":"b","criteria":[]})", ""),
       "missing field `seal`"},
      {replace(R"("id":"sha256:00")", R"("id":"")"), "string must be non-empty"},
      {replace(R"("id":"sha256:00")", R"("id":" ")"), "accepted"},
      {replace(R"("created_at":"now")", R"("created_at":"")"), "datetime must be non-empty"},
      {replace(R"("alg":"Ed25519")", R"("alg":"ed25519")"), "unknown variant `ed25519`, expected `Ed25519`"},
      {replace(R"("alg":"Ed25519")", R"("alg":"Ed25519","kid":"k")"), "unknown field `kid`, expected `alg` or `value`"},
      {replace(R"("type":"local")", R"("type":"Local")"),
       "unknown variant `Local`, expected one of `local`, `hosted`, `ci`, `verifier`"},
      {replace(R"("signals":[],)", R"("signals":null,)"), "invalid type: null, expected a sequence"},
      {replace(R"("signals":[],"decisions":[],"acts":[],)", ""), "accepted"},
      {replace(R"("signals":[],)", R"("lineage":null,"metadata":null,"signals":[],)"), "accepted"},
      {replace(R"("signals":[],)", R"("metadata":{},"metadata":{},"signals":[],)"), "duplicate field `metadata`"},
      {replace(R"("signals":[],)", R"("lineage":null,"lineage":{},"signals":[],)"), "duplicate field `lineage`"},
      {replace(R"("signals":[],)", R"("metadata":5,"signals":[],)"), "invalid type: integer `5`, expected a map"},
      {stored + " x", "trailing characters"},
      {"[]", "invalid length 0, expected struct Receipt with 16 elements"},
      {"5", "invalid type: integer `5`, expected struct Receipt"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(outcome<Receipt>(text), expected) << text;
}

// Fixes the rule for short arrays: reading goes on past members that can default and stops at the
// first that cannot, and the refusal reports that index, not the number of elements given.
TEST(ReceiptReader, ArrayFormNamesTheFirstMemberWithoutElementOrDefault) {
  // The full receipt's members as an array, cut at several lengths.
  base::JsonValue value = receipt_to_json_value(full_receipt()).value();
  // Must follow the order of the receipt's table, since the array form has no names to match by.
  const char* order[] = {"schema", "id", "created_at", "canonicalization", "issuer", "signature", "digest", "idempotency",
                         "subject", "authority", "signals", "decisions", "acts", "seal", "lineage", "metadata"};
  // Builds an array of the first n members; n = 17 gives all 16 plus one surplus null.
  auto array_of = [&](size_t n) {
    base::JsonArray a;
    // The second bound keeps n = 17 inside `order`. The found value is dereferenced directly, so
    // the full receipt has to write all 16 members, the optional ones included.
    for (size_t i = 0; i < n && i < 16; ++i) a.push_back(*value.find(order[i]));
    if (n == 17) a.push_back(nullptr);
    return base::to_compact_json(base::JsonValue(a)).value();
  };
  // All 16 elements must give the same receipt as the object form would.
  auto whole = read_receipt(array_of(16));
  ASSERT_TRUE(whole.has_value()) << whole.error().to_string();
  EXPECT_EQ(*whole, full_receipt());
  // Ten elements end with `authority`. `signals`, `decisions` and `acts` at indexes 10 to 12
  // default, so the refusal names 13, the place of `seal`.
  EXPECT_EQ(outcome<Receipt>(array_of(10)), "invalid length 13, expected struct Receipt with 16 elements");
  // Only `metadata` is missing. An object could omit it, but an array needs a null there.
  EXPECT_EQ(outcome<Receipt>(array_of(15)), "invalid length 15, expected struct Receipt with 16 elements");
  // A surplus element is refused even when it is null.
  EXPECT_EQ(outcome<Receipt>(array_of(17)), "trailing characters");
}

// Goes through the subject and the authority records one at a time, mixing object and array form.
// Faulty values are reported as soon as they are read, before any check for missing members.
TEST(ReceiptReader, RefusesFaultsOfEachRecord) {
  // Nested records may choose their form independently: the subject is an object here while its
  // `input_context` is the array `["s","","h"]`. That case also shows that the middle string may
  // be empty. With `["k",REF]` the optional `input_context` at index 2 lacks its element.
  expect_outcomes<Subject>("Subject", {
      {with_ref(R"(["k",REF])").c_str(), "invalid length 2, expected struct Subject with 4 elements"},
      {with_ref(R"(["k",REF,null])").c_str(), "accepted"},
      {with_ref(R"({"kind":"k","ref":REF,"input_context":{"source":"s","value_hash":"h"}})").c_str(), "missing field `preview`"},
      {with_ref(R"({"kind":"k","ref":REF,"input_context":["s","","h"]})").c_str(), "accepted"},
      {with_ref(R"({"kind":"k","ref":REF,"commitments":[{"scope":"stdout","algorithm":"SHA256","value":"v","canonicalization":"c"}]})").c_str(),
       "unknown variant `SHA256`, expected `sha256`"},
      {with_ref(R"({"kind":"k","ref":REF,"commitments":[{"scope":null,"algorithm":"sha256","value":"v","canonicalization":"c"}]})").c_str(),
       "expected value"},
      {with_ref(R"({"kind":"k","ref":REF,"commitments":[["stdout","sha256","v"]]})").c_str(),
       "invalid length 3, expected struct ReceiptCommitment with 4 elements"},
      {R"({"kind":"k","ref":null})", "invalid type: null, expected struct Reference"},
  });
  // A null `attenuation` and an absent one fail with different texts: the first is a wrong type,
  // the second a missing field. With only two known names the unknown-field text joins them by
  // "or" instead of listing "one of".
  expect_outcomes<ReceiptAuthority>("ReceiptAuthority", {
      {with_ref(R"({"actor_ref":REF,"attenuation":null,"enforcement":{"profile_hash":"h"}})").c_str(),
       "invalid type: null, expected struct AuthorityAttenuation"},
      {with_ref(R"({"actor_ref":REF,"enforcement":{"profile_hash":"h"}})").c_str(), "missing field `attenuation`"},
      {with_ref(R"({"actor_ref":REF,"attenuation":{"x":1},"enforcement":["h"]})").c_str(),
       "unknown field `x`, expected `parent_authority_ref` or `subset_proof`"},
      {with_ref(R"([REF,[],[],[],{},null,[],["h"]])").c_str(), "accepted"},
      {with_ref(R"([REF,[],[],[],{},null,[]])").c_str(), "invalid length 7, expected struct ReceiptAuthority with 8 elements"},
  });
  // `equal` is refused as the proof's result but would be valid as a relation inside
  // `compared_terms`, where `Equal` fails only for its capital. In the last case the empty list
  // and the null are passed before the empty `checked_at` is refused.
  expect_outcomes<AuthoritySubsetProof>("AuthoritySubsetProof", {
      {with_ref(R"({"parent_authority_ref":REF,"comparison_algorithm":"a","result":"subset","checked_at":"t"})").c_str(),
       "missing field `compared_terms`"},
      {with_ref(R"({"parent_authority_ref":REF,"comparison_algorithm":"a","result":"equal","compared_terms":[],"checked_at":"t"})").c_str(),
       "unknown variant `equal`, expected `subset`"},
      {with_ref(R"([REF,"a","subset",[["c","p","Equal"]],null,"t"])").c_str(),
       "unknown variant `Equal`, expected `equal` or `subset`"},
      {with_ref(R"([REF,"a","subset",[]])").c_str(), "invalid length 4, expected struct AuthoritySubsetProof with 6 elements"},
      {with_ref(R"([REF,"a","subset",[],null,""])").c_str(), "datetime must be non-empty"},
  });
  // The case with the verb `Read` also lacks `bounds` and `issued_by_ref`, yet the bad verb is
  // reported, because missing members are looked for only once the object has ended. The accepted
  // case writes both the resource family and a verb in the single-key enum form.
  expect_outcomes<AuthorityTerm>("AuthorityTerm", {
      {with_ref(R"({"term_id":"t","principal_ref":REF,"resource_ref":REF,"resource_family":"network","bounds":{},"issued_by_ref":REF})").c_str(),
       "missing field `verbs`"},
      {with_ref(R"({"term_id":"t","principal_ref":REF,"resource_ref":REF,"resource_family":"network","verbs":["Read"]})").c_str(),
       "unknown variant `Read`, expected one of `read`, `write`, `comment`, `review`, `approve`, `merge`, `create`, "
       "`update`, `delete`, `execute`, `verify`, `estimate`, `prepare`, `commit`, `reverse`, `publish`, `spawn_child`"},
      {with_ref(R"(["t",REF,REF,"network",[],{},[],[]])").c_str(), "invalid length 9, expected struct AuthorityTerm with 12 elements"},
      {with_ref(R"(["t",REF,REF,{"network":null},[{"read":null}],{},[],[],[],null,REF,null])").c_str(), "accepted"},
      {with_ref(R"(["t",REF,REF,"network",[],{},null,[],[],null,REF,null])").c_str(), "invalid type: null, expected a sequence"},
  });
  // 4294967295 is the largest u32 and is read; one more is refused as an invalid value.
  // 18446744073709551616 is 2^64, one above the largest u64, so it is taken as a floating point
  // number and fails as a wrong type instead.
  expect_outcomes<AuthorityBounds>("AuthorityBounds", {
      {R"({"max_fanout":4294967295})", "accepted"},
      {R"({"max_fanout":4294967296})", "invalid value: integer `4294967296`, expected u32"},
      {R"({"max_runtime_ms":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"max_runtime_ms":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"max_runtime_ms":18446744073709551616})", "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {R"({"max_cost_units":"5"})", "invalid type: string \"5\", expected a finite JSON number"},
      {R"({"repo_path_globs":["a",""]})", "string must be non-empty"},
      {R"([[],[],[]])", "invalid length 6, expected struct AuthorityBounds with 12 elements"},
      {R"([[],[],[],[],[],[],null,[],[]])", "invalid length 9, expected struct AuthorityBounds with 12 elements"},
  });
  // The accepted array has 13 elements and leaves the six flags to their defaults; with 12 the
  // optional `authorization_form` at index 12 is missing. The repeated member is a duplicate
  // although its first value was null.
  expect_outcomes<AuthorityEffectLimit>("AuthorityEffectLimit", {
      {R"({"family":"f","unit":"u"})", "missing field `channels`"},
      {R"({"family":"f","unit":"u","channels":[],"preflight_required":null})", "invalid type: null, expected a boolean"},
      {R"({"family":"f","unit":"u","channels":[],"max_per_call_units":null,"max_per_call_units":1})",
       "duplicate field `max_per_call_units`"},
      {R"(["f","u",null,null,null,null,[],null,null,null,null,null,null])", "accepted"},
      {R"(["f","u",null,null,null,null,[],null,null,null,null,null])",
       "invalid length 12, expected struct AuthorityEffectLimit with 19 elements"},
      {R"({"family":"f","unit":"u","channels":[],"authorization_form":"External_signer"})",
       "unknown variant `External_signer`, expected `single_use_capability` or `external_signer`"},
  });
  // Three known names are the point where the unknown-field text changes to "expected one of".
  expect_outcomes<AuthorityEffectGuard>("AuthorityEffectGuard", {
      {"[]", "invalid length 0, expected struct AuthorityEffectGuard with 3 elements"},
      {R"(["f"])", "accepted"},
      {R"({"family":"f","guard_kinds":["replay"]})", "unknown variant `replay`, expected `receipt_before_success` or `non_replay`"},
      {R"({"family":"f","guard_kinds":null})", "invalid type: null, expected a sequence"},
      {R"({"family":"f","x":1})", "unknown field `x`, expected one of `family`, `guard_kinds`, `proof_kinds`"},
  });
  // An empty array is not taken for an empty map, so `parameters` must be an object or null.
  expect_outcomes<AuthorityCondition>("AuthorityCondition", {
      {R"({"condition_id":"c","predicate":"within_budget","parameters":[]})", "invalid type: sequence, expected a map"},
      {R"(["c","within_budget",[]])", "invalid length 3, expected struct AuthorityCondition with 4 elements"},
  });
  // An optional time may be absent or null, but once given as a string it must not be empty.
  expect_outcomes<AuthorityApproval>("AuthorityApproval", {
      {with_ref(R"([REF,null,null])").c_str(), "accepted"},
      {with_ref(R"([REF])").c_str(), "invalid length 1, expected struct AuthorityApproval with 4 elements"},
      {with_ref(R"({"approval_ref":REF,"approved_at":""})").c_str(), "datetime must be non-empty"},
  });
}

// Does the same for the records on the decision side, including several levels of nesting, such as
// a check inside a verification.
TEST(ReceiptReader, RefusesFaultsOfDecisionsActsAndTheirParts) {
  // A complete value with its optional parts left out, spliced into larger texts so that only the
  // part under test is at fault.
  const std::string intent = R"({"purpose":"p","legitimacy":"l"})";
  const std::string closure = R"({"disposition":"closed","reason_code":"r","summary":"s","closed_at":"t"})";
  // `{"inputs":{}}` lacks several required members, and the one named is the first in table order,
  // `decision_id`. The bad `choice` is reported even though `decision_id` is missing as well.
  expect_outcomes<Decision>("Decision", {
      {(R"(["d","open",{},)" + intent + R"(,null,null,{"summary":"s"},null])").c_str(), "accepted"},
      {(R"(["d","open",{},)" + intent + R"(,null,null,{"summary":"s"}])").c_str(),
       "invalid length 7, expected struct Decision with 9 elements"},
      {R"({"choice":"Close"})",
       "unknown variant `Close`, expected one of `open`, `continue`, `spawn_child`, `escalate`, `defer`, `close`, `decline`, `monitor`"},
      {R"({"inputs":{}})", "missing field `decision_id`"},
      {(R"({"decision_id":"d","choice":"open","inputs":{},"proposed_intent":)" + intent +
        R"(,"justification":{"summary":"s"},"artifact_refs":null})").c_str(), "invalid type: null, expected a sequence"},
  });
  // `[[],null,[]]` has three elements and fails at index 3, since `selection_ref` is optional
  // rather than defaulted.
  expect_outcomes<DecisionInputs>("DecisionInputs", {
      {"[]", "invalid length 1, expected struct DecisionInputs with 4 elements"},
      {"[[],null,[]]", "invalid length 3, expected struct DecisionInputs with 4 elements"},
      {"null", "invalid type: null, expected struct DecisionInputs"},
  });
  // Four elements give "invalid length 5": `criterion_bindings` at index 4 defaults and `by` at
  // index 5 does not. In the accepted case all optional members written are null, and the form
  // uses the single-key spelling.
  expect_outcomes<ReceiptAct>("ReceiptAct", {
      {(R"(["a","reply",)" + intent + R"(,"s"])").c_str(), "invalid length 5, expected struct ReceiptAct with 13 elements"},
      {(R"({"id":"a","form":"reply","intent":)" + intent + "}").c_str(), "missing field `summary`"},
      {(R"({"id":"a","form":"reply","intent":)" + intent + R"(,"summary":"s","closure":null})").c_str(),
       "invalid type: null, expected struct Closure"},
      {(R"({"id":"a","form":"Revision","intent":)" + intent + "}").c_str(),
       "unknown variant `Revision`, expected one of `revision`, `reply`, `review`, `observation`, `verification`"},
      {(R"({"id":"a","form":{"revision":null},"intent":)" + intent + R"(,"summary":"s","closure":)" + closure +
        R"(,"by":null,"context_ref":null,"revision":null,"verification":null})").c_str(), "accepted"},
  });
  // `passed` belongs to verifications, so a binding refuses it.
  expect_outcomes<CriterionBinding>("CriterionBinding", {
      {R"({"criterion_id":"c","status":"passed"})",
       "unknown variant `passed`, expected one of `verified`, `failed`, `pending`, `not_applicable`, `unknown`"},
      {R"(["c","pending"])", "invalid length 4, expected struct CriterionBinding with 5 elements"},
  });
  // The list is checked element by element, so one empty string among the constraints refuses the
  // whole intent. The last case fails inside a nested criterion, and the message names that
  // record's own member.
  expect_outcomes<Intent>("Intent", {
      {R"({"purpose":"p","legitimacy":"l","constraints":["a",""]})", "string must be non-empty"},
      {R"(["p"])", "invalid length 1, expected struct Intent with 5 elements"},
      {R"({"purpose":"p","legitimacy":"l","success_criteria":[{"criterion_id":"c","statement":"s"}]})",
       "missing field `required`"},
  });
  // A wrong type is refused but an empty string is not, unlike members that demand a non-empty
  // one.
  expect_outcomes<RunnerProvenance>("RunnerProvenance", {
      {"[]", "invalid length 0, expected struct RunnerProvenance with 3 elements"},
      {R"({"provider":5})", "invalid type: integer `5`, expected a string"},
      {R"({"provider":""})", "accepted"},
      {R"({"x":1})", "unknown field `x`, expected one of `provider`, `model`, `prompt_version`"},
  });
  expect_outcomes<Closure>("Closure", {
      {R"({"disposition":"closed","reason_code":"r","summary":"s","closed_at":""})", "datetime must be non-empty"},
      {R"({"reason_code":"r"})", "missing field `disposition`"},
  });
  // The fault of the nested check is worded for `VerificationCheck` with its 7 elements, so a
  // message names the innermost record at fault, not the one being read.
  expect_outcomes<Verification>("Verification", {
      {R"({"schema":"zelk.verification.v2","status":"passed","checks":[],"evidence_refs":[]})",
       "unknown variant `zelk.verification.v2`, expected `zelk.verification.v1`"},
      {R"({"status":"passed","checks":[]})", "missing field `evidence_refs`"},
      {R"([null,null,"failed",[],null,[]])", "accepted"},
      {R"({"status":"passed","checks":[["c",[],"pending",null,[]]],"evidence_refs":[]})",
       "invalid length 5, expected struct VerificationCheck with 7 elements"},
      {R"({"status":"passed","checks":[{"check_id":"c","criterion_ids":[],"status":"verified"}],"evidence_refs":[]})",
       "unknown variant `verified`, expected one of `passed`, `failed`, `pending`, `not_applicable`, `missing`"},
  });
  // The change request and the plan are given in their own two-element array forms.
  expect_outcomes<RevisionDetails>("RevisionDetails", {
      {R"([["r","s"],["p","s"]])", "invalid length 4, expected struct RevisionDetails with 7 elements"},
      {R"([["r","s"],["p","s"],[],[],null])", "accepted"},
      {R"({"change_request":null})", "invalid type: null, expected struct ChangeRequest"},
  });
  expect_outcomes<TargetSurface>("TargetSurface", {
      {with_ref(R"({"surface_ref":REF,"mutating":"true"})").c_str(), "invalid type: string \"true\", expected a boolean"},
      {with_ref(R"([REF,false])").c_str(), "invalid length 2, expected struct TargetSurface with 3 elements"},
  });
}

// Covers the remaining records: the seal, and the lineage with its sync points.
TEST(ReceiptReader, RefusesFaultsOfSealAndLineage) {
  // An unfinished object: it ends in a comma, so each case adds at least `branch_count` and the
  // closing brace.
  const std::string point = R"({"group_id":"g","strategy":"all","decision":"halt","rule_fired":"r","reason":"x",)"
                            R"("success_count":0,"failure_count":0,"required_successes":0,)";
  expect_outcomes<Seal>("Seal", {
      {R"({"status":1})", "unknown field `status`, expected one of `disposition`, `reason_code`, `summary`, `closed_at`, "
                          "`last_observed_at`, `criteria`"},
      {R"(["done","r","s","a","b"])",
       "unknown variant `done`, expected one of `closed`, `deferred`, `superseded`, `declined`, `blocked`, `failed`, "
       "`killed`, `timed_out`"},
  });
  // Two nulls fill indexes 0 and 1, the lists at 2 and 3 default, and index 4 needs an element, so
  // the refusal gives 4.
  expect_outcomes<Lineage>("Lineage", {
      {"[null,null]", "invalid length 4, expected struct Lineage with 5 elements"},
      {"[null,null,[],[],null]", "accepted"},
      {R"({"sync":null})", "invalid type: null, expected a sequence"},
  });
  // Counts must be written as whole numbers: `2.0` is refused as floating point despite its
  // integral value. The repeated `strategy` is reported as a duplicate before its value 1 is
  // looked at. Nine elements fail at index 10, because `branch_receipts` at index 9 defaults.
  expect_outcomes<FanoutReceiptSyncPoint>("FanoutReceiptSyncPoint", {
      {(point + R"("branch_count":-1})").c_str(), "invalid value: integer `-1`, expected usize"},
      {(point + R"("branch_count":2.0})").c_str(), "invalid type: floating point `2.0`, expected usize"},
      {(point + R"("branch_count":0,"gate":[]})").c_str(), "invalid type: sequence, expected a map"},
      {(point + R"("branch_count":0,"branch_receipts":[""]})").c_str(), "string must be non-empty"},
      {(point + R"("branch_count":0,"strategy":1})").c_str(), "duplicate field `strategy`"},
      {R"({"group_id":"g","strategy":"Quorum"})", "unknown variant `Quorum`, expected one of `all`, `any`, `quorum`"},
      {R"({"group_id":"g","strategy":"all","decision":"stop"})",
       "unknown variant `stop`, expected one of `proceed`, `halt`, `pause`, `escalate`"},
      {R"(["g","all","halt","r","x",0,0,0,0])", "invalid length 10, expected struct FanoutReceiptSyncPoint with 11 elements"},
  });
}

TEST(ReceiptReader, RefusalsCarryThePositionWhereReadingStopped) {
  // On the third line two spaces and the seven characters of `"bogus"` reach column 9, so an
  // unknown member is placed at the closing quote of its name, before its value is read.
  auto r = read_receipt("{\n  \"schema\": \"zelk.receipt.v1\",\n  \"bogus\": 1}");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "unknown field `bogus`, expected one of `schema`, `id`, `created_at`, `canonicalization`, `issuer`, "
            "`signature`, `digest`, `idempotency`, `subject`, `authority`, `signals`, `decisions`, `acts`, `seal`, "
            "`lineage`, `metadata` at line 3 column 9");
  // A missing member is found only at the closing brace, hence column 2.
  EXPECT_EQ(read_receipt("{}").error().to_string(), "missing field `schema` at line 1 column 2");
  // Nothing has been read from an empty text, so the column is 0.
  EXPECT_EQ(read_receipt("").error().to_string(), "EOF while parsing a value at line 1 column 0");
}

// Fixes both sides of the limit: 125 inner arrays are read and 126 are refused.
TEST(ReceiptReader, NestingBudgetCountsTheReceiptItself) {
  // Relies on the minimal receipt writing no `metadata` of its own; otherwise the added one would
  // be refused as a duplicate.
  auto with_metadata_depth = [](int arrays) {
    std::string t = write_receipt_json(minimal_receipt()).value();
    // Takes off the receipt's closing brace so that a member can be appended; the `}}` added next
    // closes the metadata and then the receipt.
    t.pop_back();
    return t + ",\"metadata\":{\"deep\":" + std::string(arrays, '[') + std::string(arrays, ']') + "}}";
  };
  // receipt object + metadata object + 125 arrays = 127 open at once.
  EXPECT_TRUE(read_receipt(with_metadata_depth(125)).has_value());
  // One more array makes 2 + 126 = 128 levels open at once, which is already over the limit.
  auto too_deep = read_receipt(with_metadata_depth(126));
  ASSERT_FALSE(too_deep.has_value());
  EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");
  // A receipt read inside a larger document has fewer levels left.
  const std::string inner = with_metadata_depth(125);
  // Stands for one enclosing level already used. The same text that passed above now runs out of
  // levels, which shows that the budget comes from the reader handed in.
  base::JsonReader nested(inner, base::JsonReader::kDefaultDepth - 1);
  EXPECT_FALSE(read_receipt(nested).has_value());
}

// No text of the JSON corpus is a receipt, and none crashes the reader. Its
// texts that are not UTF-8 are left out: its package cannot carry them.
TEST(ReceiptReader, NeverCrashesOnTheJsonCorpus) {
  auto corpus = zelk::testing::json_parsing_corpus();
  ASSERT_TRUE(corpus) << corpus.error();
  // Without this an empty corpus would pass the test with no text tried.
  ASSERT_FALSE(corpus->empty());
  for (const auto& [name, text] : *corpus) {
    auto r = read_receipt(text);
    // Must stop the test on an accepted text, because the next line asks for an error that would
    // not be there.
    ASSERT_FALSE(r.has_value()) << name;
    EXPECT_FALSE(r.error().message.empty()) << name;
  }
}

// Every value of the full receipt, at every depth, replaced by values of other
// JSON kinds: each text is refused with a message or read into a receipt that
// writes back to a text reading the same receipt.
TEST(ReceiptReader, WrongKindsAtAnyDepthAreRefusedOrReadConsistently) {
  // Starts from the full receipt so that optional parts and nested records are there to be
  // damaged.
  const base::JsonValue original = receipt_to_json_value(full_receipt()).value();
  // Null can be valid for optional members and an empty array for lists, so some of the changed
  // texts are meant to be read; -1 also tests the unsigned counts.
  const base::JsonValue replacements[] = {nullptr, int64_t{-1}, base::JsonArray{}};
  // Returns pointers into the given tree, valid only while that tree is left unchanged.
  auto slots_of = [](base::JsonValue& root) {
    std::vector<base::JsonValue*> slots;
    // A `std::function` because the lambda calls itself by name.
    std::function<void(base::JsonValue&)> collect = [&](base::JsonValue& v) {
      // A value is listed before its children, so index 0 is the whole receipt. The order is the
      // same for equal trees, so an index found in one copy means the same value in another.
      slots.push_back(&v);
      if (v.is_array()) for (auto& e : v.as_array()) collect(e);
      if (v.is_object()) for (auto& [k, e] : v.as_object()) collect(e);
    };
    collect(root);
    return slots;
  };
  // A copy that can be changed is needed because the walk takes a non-const reference; it is used
  // just for counting.
  base::JsonValue scan = original;
  const size_t count = slots_of(scan).size();
  int refused = 0;
  for (size_t i = 0; i < count; ++i) {
    for (const auto& replacement : replacements) {
      // A new copy each time keeps to one fault per text. Replacing an array or object also
      // destroys the values below it, so slots collected earlier could not be used again.
      base::JsonValue copy = original;
      *slots_of(copy)[i] = replacement;
      auto r = read_receipt(base::to_compact_json(copy).value());
      if (!r) {
        EXPECT_FALSE(r.error().message.empty());
        ++refused;
        continue;
      }
      // A text that was read need not equal the full receipt, so the result is compared with its
      // own second reading after a write.
      auto again = read_receipt(write_receipt_json(*r).value());
      ASSERT_TRUE(again.has_value()) << again.error().to_string();
      EXPECT_EQ(*again, *r);
    }
  }
  // Guards against a reader that accepts everything, which the loop alone would not notice as long
  // as the values survive the round trip.
  EXPECT_GT(refused, 0);
}

}  // namespace
}  // namespace zelk::receipt
