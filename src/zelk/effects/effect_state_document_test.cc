// The effect-state document's two text forms and its strict readers: the
// exact pretty and compact texts, byte-identical rewriting, and a table of
// records the reader refuses or accepts.
#include "support/test_support.h"
#include "zelk/effects/effect_state_document.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "zelk/effects/effect_state_rules.h"
#include "zelk/effects/effect_state_test_support.h"

namespace zelk::effects {
namespace {

using zelk::testing::without_position;
using namespace zelk::effects::testing;

using Members = std::vector<std::pair<std::string, std::string>>;

// A JSON object of `members` (raw JSON values) in order, with `changes`
// replacing a member's value, adding one, or (an empty value) leaving it out.
std::string object(Members members, const Members& changes = {}) {
  // The parameter is a copy, so the shared tables below stay unchanged. A replaced member keeps
  // its place and a new one goes to the end: object(kMutation, {{"note", "1"}}) writes note after
  // recovery_state. Changes apply in order, so a later change to the same name wins.
  for (const auto& [name, value] : changes) {
    auto it = std::find_if(members.begin(), members.end(), [&](const auto& m) { return m.first == name; });
    if (it == members.end()) members.emplace_back(name, value);
    else it->second = value;
  }
  std::string out = "{";
  for (const auto& [name, value] : members) {
    // An omitted member stays in the list and is dropped only here, so emptying a name the table
    // does not have changes nothing.
    if (value.empty()) continue;
    // The test looks at what has been written, not at an index: if the first member is left out,
    // out is still "{" and the next one gets no leading comma.
    if (out.size() > 1) out += ",";
    // Nothing is quoted or escaped for the caller. A string value must bring its own quotes, as
    // "\"r\"" does, or the result is not JSON.
    out += "\"" + name + "\":" + value;
  }
  return out + "}";
}

// The tables below copy this text while they are initialised, which happens in the order they
// stand, so it must be defined above them.
const std::string kKey = R"({"rail":"r","counterparty":"c","key":"k"})";

// A mutation the reader accepts as it stands, so a case with one change shows the effect of that
// change alone. Here proof_ref may be null, but recovery_state may not.
const Members kMutation = {{"idempotency_key", kKey}, {"rail", "\"r\""},         {"amount_minor", "1"},
                           {"currency", "\"USD\""},   {"counterparty", "\"c\""}, {"status", "\"partial\""},
                           {"proof_ref", "null"},     {"recovery_state", "\"in_flight\""}};
// The idempotency_key is a plain string here, not the object kKey; putting kKey in its place is
// one of the refused cases. The members stand in the order the array form needs, with
// evidence_digest last.
const Members kProof = {{"verifier_id", "\"v\""},          {"proof_ref", "\"p\""},    {"rail", "\"r\""},
                        {"counterparty", "\"c\""},         {"amount_minor", "1"},     {"currency", "\"USD\""},
                        {"idempotency_key", "\"k\""},      {"spend_capability_ref", "\"cap\""},
                        {"act_id", "\"act\""},             {"receipt_ref", "\"rr\""}, {"receipt_digest", "\"d\""},
                        {"evidence_digest", "\"sha256:e\""}};
// The call to object expands kProof during initialisation, so kProof must stand above this table.
const Members kEntry = {{"idempotency_key", kKey},       {"receipt_ref", "\"rr\""},  {"receipt_created_at", "\"t\""},
                        {"receipt_digest", "\"d\""},     {"rail_proof_ref", "\"p\""}, {"supervisor_proof", object(kProof)},
                        {"amount_minor", "1"},           {"currency", "\"USD\""},    {"outputs", "{}"}};
const Members kIntent = {{"idempotency_key", kKey}, {"rail", "\"r\""},    {"amount_minor", "1"},
                         {"currency", "\"USD\""},   {"counterparty", "\"c\""}, {"spend_capability_ref", "\"cap\""},
                         {"act_id", "\"act\""},     {"status", "\"open\""}};
const Members kRecord = {{"money_movement_id", "\"mm\""}, {"rail", "\"r\""},        {"phase", "\"sealed\""},
                         {"confirmation_depth", "null"},  {"finality_threshold", "6"}, {"original_receipt_ref", "\"a\""},
                         {"latest_receipt_ref", "\"b\""}, {"terminal_reason", "null"}, {"updated_at", "\"t\""}};
// The reader takes any text for event_kind, hence "anything", while result_phase must be one of a
// fixed set of names.
const Members kEvent = {{"provider_event_id", "\"e\""}, {"rail", "\"r\""},         {"event_kind", "\"anything\""},
                        {"received_at", "\"t\""},       {"signature_digest", "\"s\""}, {"money_movement_id", "\"mm\""},
                        {"result_phase", "\"failed\""}};
// Leaves out receipt_ref and recovery_state, which are optional in this record; the cases read it
// both with and without them.
const Members kConsumption = {{"capability_ref", "\"cap\""}, {"idempotency_key", kKey}};

// A document whose payment family holds `record` under "x" in `collection`.
std::string document_with(const std::string& collection, const std::string& record) {
  // The map key is "x" whatever the record's own key says, and such documents are still accepted,
  // so the reader does not compare the two. The four closing braces end the collection, the
  // payment family, families and the document.
  return R"({"schema_version":"zelk.effect_state.v1","families":{"payment":{")" + collection + R"(":{"x":)" + record +
         "}}}}";
}

// Reduces a read to one comparable string. The position is stripped so that the expected texts
// need not change when a table member grows and shifts the columns.
std::string read_outcome(const std::string& text) {
  auto document = read_effect_state_document(text);
  return document ? "ok" : without_position(document.error().to_string());
}

// Fixes the exact bytes of both forms, including line breaks, indentation and member order,
// because other tests only check that a text can be read back.
TEST(EffectStateDocument, WritesThePrettyFileAndTheCompactCommitBody) {
  // A default document already carries the schema version text and has no families.
  EffectStateDocument document;
  EXPECT_EQ(*write_effect_state_document(document),
            "{\n  \"schema_version\": \"zelk.effect_state.v1\",\n  \"families\": {}\n}\n");
  // The subscript alone inserts a family with eight empty collections; each is then written out as
  // {} instead of being left out.
  document.families["payment"];
  EXPECT_EQ(*write_effect_state_document(document),
            "{\n  \"schema_version\": \"zelk.effect_state.v1\",\n  \"families\": {\n    \"payment\": {\n"
            "      \"finality_intents\": {},\n      \"finality_records\": {},\n      \"finality_events\": {},\n"
            "      \"run_spend_ledger\": {},\n      \"period_spend_ledger\": {},\n"
            "      \"idempotency_entries\": {},\n      \"consumed_spend_capabilities\": {},\n"
            "      \"rail_mutations\": {}\n    }\n  }\n}\n");
  const std::string empty_state =
      R"({"finality_intents":{},"finality_records":{},"finality_events":{},"run_spend_ledger":{},)"
      R"("period_spend_ledger":{},"idempotency_entries":{},"consumed_spend_capabilities":{},"rail_mutations":{}})";
  EXPECT_EQ(*write_hosted_commit_body(3, EffectFamilyState{}), R"({"expected_version":3,"state":)" + empty_state + "}");
  // Version 0 is written like any other number, not dropped as a default.
  EXPECT_EQ(*write_hosted_commit_body(0, EffectFamilyState{}), R"({"expected_version":0,"state":)" + empty_state + "}");
}

// Fills each kind of record, then checks two separate things: that reading loses nothing, and that
// writing what was read gives the same bytes again.
TEST(EffectStateDocument, RewritesWhatItReadByteForByte) {
  EffectStateDocument document;
  EffectFamilyState& state = document.families["payment"];
  ASSERT_TRUE(apply_record_finality_intent(state, "payment", intent("k1", 7), run_scope(100), period_scope(100)));
  // The three outputs cover a fraction, a whole number held as a double and a null, each of which
  // must compare equal after being read back.
  ASSERT_TRUE(apply_record_idempotency_entry(
      state, entry("k1", {{"half", base::JsonValue(0.5)}, {"two", base::JsonValue(2.0)}, {"none", nullptr}})));
  ASSERT_TRUE(apply_consume_spend_capability(state, EffectCapabilityConsumption{.capability_ref = "cap:1",
                                                                                .idempotency_key = key_of("k1")}));
  ASSERT_TRUE(apply_record_rail_mutation(state, EffectMutation{.idempotency_key = {"r", "c", "k"}}));
  ASSERT_TRUE(apply_record_finality_record(state, EffectFinalityRecord{.money_movement_id = "mm"}));
  ASSERT_TRUE(apply_record_finality_event(state, EffectFinalityEventRecord{.provider_event_id = "B"}));
  ASSERT_TRUE(apply_record_finality_event(state, EffectFinalityEventRecord{.provider_event_id = "a"}));
  // Family names are map keys too; the quotes and the line feed check that keys are escaped on
  // writing and restored on reading.
  document.families["Other \"quoted\"\n"];

  const std::string text = *write_effect_state_document(document);
  auto read = read_effect_state_document(text);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(*read, document);
  EXPECT_EQ(*write_effect_state_document(*read), text);

  // A trailing comma in a fragment also fixes the order: half and none are followed by another
  // output, while two comes last. The null recovery_state belongs to the consumed capability,
  // since a mutation cannot be read with a null there.
  for (const char* fragment : {R"("r\u001fc\u001fk": {)", R"("half": 0.5,)", R"("two": 2)", R"("none": null,)",
                               R"("terminal_reason": null,)", R"("recovery_state": null)",
                               R"("Other \"quoted\"\n": {)"}) {
    EXPECT_NE(text.find(fragment), std::string::npos) << fragment;
  }
  // Keys in byte order: "B" before "a", and the family of upper-case "O" before "payment".
  EXPECT_LT(text.find("\"\\u001fB\": {"), text.find("\"\\u001fa\": {"));
  EXPECT_LT(text.find("\"Other"), text.find("\"payment\""));

  EffectStateDocument broken = document;
  // The division gives infinity, which JSON has no form for. The writer must return an error here,
  // not a text that the reader would later refuse.
  broken.families["payment"].idempotency_entries.begin()->second.outputs["bad"] = base::JsonValue(1.0 / 0.0);
  EXPECT_EQ(write_effect_state_document(broken).error(), "non-finite numbers are not valid JSON");
}

TEST(EffectStateDocument, NeverWritesOutputsTooDeepToReadBack) {
  // Six levels stand above a value of an entry's outputs; the reader allows 127 in all.
  auto nested = [](int levels) {
    // Starts from a number and wraps it in one array per round, so nested(0) is the bare 1 and
    // nested(2) is [[1]].
    base::JsonValue value = 1;
    for (int i = 0; i < levels; ++i) value = base::JsonValue(base::JsonArray{value});
    return value;
  };
  EffectStateDocument document;
  // The deepest value that fits: the six levels are the document, families, the family, the
  // collection, the entry and its outputs, and 6 + 121 = 127.
  ASSERT_TRUE(apply_record_idempotency_entry(document.families["payment"], entry("k1", {{"deep", nested(121)}})));
  auto text = write_effect_state_document(document);
  ASSERT_TRUE(text.has_value());
  EXPECT_TRUE(read_effect_state_document(*text).has_value());
  // One more array makes 128 levels. The value is set in place because only the writers are under
  // test.
  document.families["payment"].idempotency_entries.begin()->second.outputs["deep"] = nested(122);
  EXPECT_EQ(write_effect_state_document(document).error(), "recursion limit exceeded");
  // The commit body has just five levels above an output, so this value would reach 127 there, yet
  // it is refused. A state that the file form cannot hold is not sent either.
  EXPECT_EQ(write_hosted_commit_body(0, document.families["payment"]).error(), "recursion limit exceeded");
  // The innermost array is empty, and it still counts as a level: 6 + 122 = 128, so the reader's
  // limit matches the writer's.
  const std::string deep = std::string(122, '[') + std::string(122, ']');
  EXPECT_EQ(read_outcome(document_with("idempotency_entries", object(kEntry, {{"outputs", "{\"a\":" + deep + "}"}}))),
            "recursion limit exceeded");
}

// Arrays are accepted in place of records when every value is there: two values for a key give
// "invalid length 2", and a fourth gives "trailing characters". An empty array is a valid family
// state only because its collections may all be missing. When several members are missing, the
// first in declaration order is named, so dropping receipt_ref and currency reports receipt_ref. A
// repeated member is refused as soon as it is met, even if its first value was null and other
// members are missing.
TEST(EffectStateDocument, ReadsStrictlyWithTheDocumentedRefusals) {
  const std::string doc = R"({"schema_version":"zelk.effect_state.v1","families":{}})";
  // The largest amount that can be read. One more no longer fits 64 bits and is parsed as a
  // floating point number, so it is refused by type, whereas -1 is still an integer and is refused
  // by value. 1e3 is refused too, although it is whole.
  const std::string u64_max = "18446744073709551615";
  struct Case {
    std::string text;
    std::string outcome;
  } cases[] = {
      {doc, "ok"},
      {R"({"schema_version":"zelk.effect_state.v1","families":{"payment":{}}})", "ok"},
      {R"(["zelk.effect_state.v1",{}])", "ok"},
      {R"({"families":{}})", "missing field `schema_version`"},
      {R"({"schema_version":"zelk.effect_state.v1"})", "missing field `families`"},
      {R"(["zelk.effect_state.v1"])", "invalid length 1, expected struct EffectStateDocument with 2 elements"},
      {R"({"schema_version":"zelk.effect_state.v1","families":{},"x":1})",
       "unknown field `x`, expected `schema_version` or `families`"},
      {R"({"schema_version":"zelk.effect_state.v1","families":null})", "invalid type: null, expected a map"},
      {R"({"schema_version":1,"families":{}})", "invalid type: integer `1`, expected a string"},
      {"3", "invalid type: integer `3`, expected struct EffectStateDocument"},
      {doc + " x", "trailing characters"},
      {R"({"schema_version":"zelk.effect_state.v1","families":{"payment":{"rail_mutation":{}}}})",
       "unknown field `rail_mutation`, expected one of `finality_intents`, `finality_records`, `finality_events`, "
       "`run_spend_ledger`, `period_spend_ledger`, `idempotency_entries`, `consumed_spend_capabilities`, "
       "`rail_mutations`"},
      {R"({"schema_version":"zelk.effect_state.v1","families":{"payment":{"rail_mutations":null}}})",
       "invalid type: null, expected a map"},
      {R"({"schema_version":"zelk.effect_state.v1","families":{"payment":[]}})", "ok"},
      {"{\"schema_version\":\"zelk.effect_state.v1\",\"families\":{\"a\x1f\":{}}}", "control character (\\u0000-\\u001F) found while parsing a string"},

      {document_with("idempotency_entries", object(kEntry)), "ok"},
      {document_with("idempotency_entries", object(kEntry, {{"outputs", ""}})), "missing field `outputs`"},
      {document_with("idempotency_entries", object(kEntry, {{"outputs", "null"}})), "invalid type: null, expected a map"},
      {document_with("idempotency_entries", object(kEntry, {{"supervisor_proof", "null"}})),
       "invalid type: null, expected struct PaymentSupervisorProof"},
      {document_with("idempotency_entries", object(kEntry, {{"receipt_ref", ""}, {"currency", ""}})),
       "missing field `receipt_ref`"},
      {document_with("idempotency_entries", object(kEntry, {{"amount_minor", "-1"}})),
       "invalid value: integer `-1`, expected u64"},
      {document_with("idempotency_entries", object(kEntry, {{"amount_minor", "1.5"}})),
       "invalid type: floating point `1.5`, expected u64"},
      {document_with("idempotency_entries", object(kEntry, {{"amount_minor", "18446744073709551616"}})),
       "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
      {document_with("idempotency_entries", object(kEntry, {{"amount_minor", u64_max}})), "ok"},
      {document_with("idempotency_entries", object(kEntry, {{"amount_minor", "0"}})), "ok"},
      {document_with("idempotency_entries",
                     object(kEntry, {{"supervisor_proof", object(kProof, {{"idempotency_key", kKey}})}})),
       "invalid type: map, expected a string"},

      {document_with("rail_mutations", object(kMutation)), "ok"},
      {document_with("rail_mutations", object(kMutation, {{"status", "\"Fulfilled\""}})),
       "unknown variant `Fulfilled`, expected one of `partial`, `fulfilled`, `escalated`"},
      {document_with("rail_mutations", object(kMutation, {{"status", R"({"fulfilled":null})"}})), "ok"},
      {document_with("rail_mutations", object(kMutation, {{"status", R"({"fulfilled":1})"}})),
       "invalid type: integer `1`, expected unit"},
      {document_with("rail_mutations", object(kMutation, {{"proof_ref", ""}})), "ok"},
      {document_with("rail_mutations", object(kMutation, {{"recovery_state", ""}})), "missing field `recovery_state`"},
      {document_with("rail_mutations", object(kMutation, {{"recovery_state", "null"}})), "expected value"},
      {document_with("rail_mutations", object(kMutation, {{"note", "1"}})),
       "unknown field `note`, expected one of `idempotency_key`, `rail`, `amount_minor`, `currency`, `counterparty`, "
       "`status`, `proof_ref`, `recovery_state`"},
      {document_with("rail_mutations", object(kMutation, {{"idempotency_key", R"(["r","c","k"])"}})), "ok"},
      {document_with("rail_mutations", object(kMutation, {{"idempotency_key", R"(["r","c"])"}})),
       "invalid length 2, expected struct EffectIdempotencyKey with 3 elements"},
      {document_with("rail_mutations", object(kMutation, {{"idempotency_key", R"(["r","c","k","x"])"}})),
       "trailing characters"},

      {document_with("consumed_spend_capabilities", object(kConsumption)), "ok"},
      {document_with("consumed_spend_capabilities",
                     object(kConsumption, {{"receipt_ref", "\"\""}, {"recovery_state", "null"}})),
       "ok"},

      {document_with("finality_intents", object(kIntent)), "ok"},
      {document_with("finality_intents", object(kIntent, {{"status", "\"Open\""}})),
       "unknown variant `Open`, expected one of `open`, `sealed`, `escalated`"},
      {document_with("finality_intents", R"([{"rail":"r","counterparty":"c","key":"k"},"r",1,"USD","c","cap","act"])"),
       "invalid length 7, expected struct EffectFinalityIntent with 8 elements"},
      {document_with("finality_intents", R"([[" r","c","k"],"r",1,"USD","c","cap","act","open"])"), "ok"},
      {document_with("finality_intents", object(kIntent, {{"amount_minor", "1e3"}})),
       "invalid type: floating point `1000.0`, expected u64"},
      {document_with("finality_intents", object(kIntent, {{"amount_minor", "\"5\""}})),
       "invalid type: string \"5\", expected u64"},
      {document_with("finality_intents", object(kIntent, {{"amount_minor", "null"}})),
       "invalid type: null, expected u64"},

      {document_with("finality_records", object(kRecord, {{"confirmation_depth", ""}})), "ok"},
      {document_with("finality_records", "{\"terminal_reason\":null,\"terminal_reason\":\"x\"}"),
       "duplicate field `terminal_reason`"},
      {document_with("finality_records", R"(["mm","r","sealed",null,6,"a","b",null,"t"])"), "ok"},
      {document_with("finality_events", object(kEvent)), "ok"},
      {document_with("finality_events", object(kEvent, {{"result_phase", "\"done\""}})),
       "unknown variant `done`, expected one of `provisional`, `in_flight`, `sealed`, `failed`, `reversed`"},
  };
  // EXPECT_EQ lets the loop go on after a mismatch, and the streamed text tells which case failed.
  for (const auto& c : cases) EXPECT_EQ(read_outcome(c.text), c.outcome) << c.text;
}

TEST(EffectStateDocument, KeepsTheLaterOfTwoEqualKeysAndOptionalMembersAsNone) {
  // The first "x" has amount 1 and a null proof_ref; the second has amount 2 and no proof_ref. Map
  // keys may repeat, unlike the members of a record, which are refused as duplicates.
  const std::string text =
      R"({"schema_version":"zelk.effect_state.v1","families":{"payment":{"rail_mutations":{"x":)" + object(kMutation) +
      R"(,"x":)" + object(kMutation, {{"amount_minor", "2"}, {"proof_ref", ""}}) + "}}}}";
  auto document = read_effect_state_document(text);
  ASSERT_TRUE(document.has_value()) << document.error().to_string();
  const EffectMutation& kept = document->families.at("payment").rail_mutations.at("x");
  // An amount of 2 shows that the second record replaced the first.
  EXPECT_EQ(kept.amount_minor, 2u);
  EXPECT_EQ(kept.proof_ref, std::nullopt);
}

TEST(EffectStateDocument, ReadsASupervisorProofFromParsedContent) {
  // Returns the digest or the error text, whichever step produced it. Errors are compared whole,
  // without stripping, because parsed content carries no position. The digest is the twelfth
  // value, so in the array form it comes out right only if the values before it were counted
  // correctly.
  auto proof_from = [](const std::string& text) -> std::string {
    auto content = base::parse_json_content(text);
    if (!content) return content.error().to_string();
    auto proof = read_payment_supervisor_proof(*content);
    return proof ? proof->evidence_digest : proof.error().to_string();
  };
  EXPECT_EQ(proof_from(object(kProof)), "sha256:e");
  EXPECT_EQ(proof_from(R"(["v","p","r","c",1,"USD","k","cap","act","rr","d","sha256:x"])"), "sha256:x");
  EXPECT_EQ(proof_from(object(kProof, {{"extra", "1"}})),
            "unknown field `extra`, expected one of `verifier_id`, `proof_ref`, `rail`, `counterparty`, "
            "`amount_minor`, `currency`, `idempotency_key`, `spend_capability_ref`, `act_id`, `receipt_ref`, "
            "`receipt_digest`, `evidence_digest`");
  EXPECT_EQ(proof_from(object(kProof, {{"act_id", ""}})), "missing field `act_id`");
}

}  // namespace
}  // namespace zelk::effects
