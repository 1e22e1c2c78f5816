/*
 * Builds two sample receipts, one with its nested records filled in and one nearly bare, and
 * renders a receipt as compact or pretty text. Small helpers each make one nested record, and
 * full_receipt assembles them, using several more than once. The sample values are picked to be
 * awkward for a JSON writer: characters that need escaping, integers at the top of their range,
 * repeated list entries and keys out of order. The two text functions run the real writers and
 * turn a failed write into an empty string.
 */
#include "zelk/receipt/receipt_testing.h"

#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_write.h"

namespace zelk::receipt::testing {

// The five empty braces value-initialise the members that full_reference fills, so the two helpers
// together give a writer both the bare and the filled form.
Reference reference(const char* uri) {
  return Reference{base::ReferenceKind::kReceipt, text(uri), {}, {}, {}, {}, {}};
}

namespace {

// The initialisers are positional, so they must follow the member order of Reference. The label
// holds double quotes: the text label "q" has to come out as label \"q\" inside a JSON string.
Reference full_reference(const char* uri) {
  return Reference{base::ReferenceKind::kArtifact,     text(uri),          text("github"),
                   text("line 7"),                      text("label \"q\""), when("2024-05-01T10:00:00.000Z"),
                   base::ReferenceProofKind::kEffectFinality};
}

// The purpose ends in a non-ASCII letter, which takes two bytes in UTF-8. One criterion carries
// true and the other false, so both spellings reach the text. The lone space is a string of length
// one that a trimming writer would lose.
Intent full_intent() {
  return Intent{text("purpose \u00e9"), text("legitimacy"),
                {SuccessCriterion{text("c1"), text("tests pass"), true},
                 SuccessCriterion{text("c2"), text("docs"), false}},
                {text("no network"), text(" ")},
                {full_reference("zelk:derived")}};
}

Closure closure() {
  return Closure{ClosureDisposition::kTimedOut, text("timeout"), text("ran out"), when("2024-05-01T10:05:00.000Z")};
}

// Callers pass "c1", the id of the first criterion in full_intent, so the binding points at a
// criterion that exists. The seal lists the same binding twice, which shows whether a writer keeps
// duplicates.
CriterionBinding binding(const char* id) {
  return CriterionBinding{text(id), CriterionStatus::kNotApplicable, {reference("zelk:ev")}, {reference("zelk:vr")},
                          text("summary")};
}

// Used twice within the one act, under its revision details and under its verification details.
// The check has status kMissing while the verification as a whole has kNotApplicable, so mixing up
// the two levels changes the text.
Verification full_verification() {
  return Verification{VerificationSchema::kV1,
                      text("ver-1"),
                      VerificationCheckStatus::kNotApplicable,
                      {VerificationCheck{text("check-1"), {text("c1")}, VerificationCheckStatus::kMissing,
                                         text("looked"), {reference("zelk:checked")}, {reference("zelk:evidence")},
                                         when("2024-05-01T10:03:00.000Z")}},
                      when("2024-05-01T10:04:00.000Z"),
                      {reference("zelk:ver-evidence")}};
}

TargetSurface surface(bool mutating) {
  return TargetSurface{full_reference("zelk:surface"), mutating, text("why")};
}

AuthorityTerm full_term() {
  // The keys are given as b, a, B. Byte order is B (0x42), a (0x61), b (0x62), which differs both
  // from the order given here and from a case-blind order. The number is 2^64 - 1: it does not fit
  // a signed 64-bit integer, and a trip through a double would turn it into 18446744073709551616.
  JsonObject parameters{{"b", JsonValue(int64_t{2})},
                        {"a", JsonValue(base::JsonArray{JsonValue(nullptr), JsonValue(true), JsonValue("x/y")})},
                        {"B", JsonValue(JsonObject{{"z", JsonValue(uint64_t{18446744073709551615ull})}})}};
  // The integers 1 to 5 are all different, so two amounts written under each other's names would
  // show up in the text.
  AuthorityEffectLimit limit{text("payments"), text("cents"), 1, 2, 3, text("day"), {text("card"), text("wire")},
                             text("eu"), text("peer"), text("charge"), 4, 5, AuthorizationForm::kExternalSigner,
                             true, true, true, true, true, true};
  // The number -7 is an integer and so finite, which keeps this term from making a write fail. The
  // repeated kEffectEvidence must survive as two entries. The limits 2^64 - 1 and 2^32 - 1 are the
  // largest values of their types, so narrowing or signed conversion would alter them.
  AuthorityBounds bounds{{text("src/**")}, {text("main")}, {text("/tmp")}, {text("example.org:443")},
                         {text("prod")},   {text("aud")},  JsonNumber::from_signed(-7),
                         {limit},
                         {AuthorityEffectGuard{text("payments"),
                                               {EffectGuardKind::kReceiptBeforeSuccess, EffectGuardKind::kNonReplay},
                                               {ReferenceProofKind::kEffectEvidence, ReferenceProofKind::kEffectEvidence}}},
                         uint64_t{18446744073709551615ull}, uint32_t{4294967295u}, uint32_t{3}};
  // kRead appears twice among the verbs, after kSpawnChild: a writer that treated the list as a
  // set would shorten it.
  return AuthorityTerm{text("term-1"),
                       full_reference("zelk:principal"),
                       reference("zelk:resource"),
                       AuthorityResourceFamily::kPublication,
                       {AuthorityVerb::kSpawnChild, AuthorityVerb::kRead, AuthorityVerb::kRead},
                       bounds,
                       {AuthorityCondition{text("cond-1"), AuthorityConditionPredicate::kEffectRecoveryAvailable,
                                           {reference("zelk:cond")}, parameters}},
                       {AuthorityApproval{reference("zelk:approval"), reference("zelk:approver"),
                                          when("2024-05-01T09:00:00.000Z"), {text("c1")}}},
                       {AuthorityCapability::kEffectSingleUseCapability, AuthorityCapability::kFilesystemRead},
                       when("2025-01-01T00:00:00.000Z"),
                       reference("zelk:issuer"),
                       reference("zelk:credential")};
}

}  // namespace

// Some ids agree across records and should be changed together: the decision names "act_1", which
// is the id of the only act, and the check, the approval and the bindings name "c1" from
// full_intent. The subset comparison likewise names "term-1", the id of the term built by
// full_term.
Receipt full_receipt() {
  // Designated initialisers must stay in the declaration order of Receipt. The first two metadata
  // keys are U+FF01 and U+1F600. By UTF-8 bytes U+FF01 sorts first (EF before F0), but by UTF-16
  // units U+1F600 does (D83D before FF01), so the two sort rules give different texts. The nested
  // object has an "id" of its own, which code looking for the receipt's id must not mistake for
  // it. The justification mixes a newline, a tab, a backslash and the control byte 0x1F, which
  // JSON strings must escape, with a slash, which needs no escape.
  Receipt r{
      .id = text("sha256:0000000000000000000000000000000000000000000000000000000000000000"),
      .created_at = when("2024-05-01T10:00:00.000Z"),
      .canonicalization = text("zelk.receipt.c14n.v1"),
      .issuer = ReceiptIssuer{ReceiptIssuerType::kVerifier, text("kid-1"),
                              text("sha256:1111111111111111111111111111111111111111111111111111111111111111")},
      .signature = ReceiptSignature{SignatureAlgorithm::kEd25519, text("base64:AAAA")},
      .digest = text("sha256:2222222222222222222222222222222222222222222222222222222222222222"),
      .idempotency = ReceiptIdempotency{text("intent"), text("trigger"), text("content")},
      .subject = Subject{text("skill_run"), full_reference("zelk:skill"),
                         ReceiptInputContext{text("stdin"), "", text("sha256:33")},
                         {ReceiptCommitment{CommitmentScope::kStderr, CommitmentAlgorithm::kSha256, text("sha256:44"),
                                            text("raw")}}},
      .authority =
          ReceiptAuthority{
              full_reference("zelk:actor"),
              {reference("zelk:grant")},
              {reference("zelk:scope")},
              {reference("zelk:proof")},
              AuthorityAttenuation{reference("zelk:parent"),
                                   AuthoritySubsetProof{reference("zelk:parent"), text("term-by-term"),
                                                        SubsetProofResult::kSubset,
                                                        {AuthoritySubsetComparison{text("term-1"), text("p-1"),
                                                                                   SubsetRelation::kSubset}},
                                                        reference("zelk:subset-proof"),
                                                        when("2024-05-01T09:30:00.000Z")}},
              reference("zelk:mandate"),
              {full_term()},
              ReceiptEnforcement{text("sha256:55"), {reference("zelk:redaction")}, {reference("zelk:setup")},
                                 {reference("zelk:teardown")}}},
      .signals = {full_reference("zelk:signal"), reference("zelk:signal-2")},
      .decisions = {Decision{text("dec_1"), DecisionChoice::kSpawnChild,
                             DecisionInputs{{reference("zelk:s")}, reference("zelk:t"), {reference("zelk:o")},
                                            reference("zelk:sel")},
                             full_intent(), text("act_1"), reference("zelk:harness"),
                             DecisionJustification{text("because\n\ttab \\ \x1f /"), {reference("zelk:just")}},
                             closure(), {reference("zelk:artifact")}}},
      .acts = {ReceiptAct{text("act_1"), ActForm::kRevision, full_intent(), text("changed"), {binding("c1")},
                          RunnerProvenance{"anthropic", "", std::nullopt}, {reference("zelk:src")},
                          {reference("zelk:tgt")}, {reference("zelk:art")}, reference("zelk:ctx"), closure(),
                          RevisionDetails{ChangeRequest{text("req-1"), text("please"), {surface(true)},
                                                        {SuccessCriterion{text("c3"), text("s"), true}}},
                                          ChangePlan{text("plan-1"), text("plan"), {text("step")}, {text("risk")}},
                                          {surface(false)},
                                          {text("invariant")},
                                          full_verification(),
                                          {reference("zelk:handoff")},
                                          {reference("zelk:revision")}},
                          VerificationDetails{{text("c1")}, full_verification(), reference("zelk:deploy")}}},
      .seal = Seal{ClosureDisposition::kSuperseded, text("done"), text("sealed"), when("2024-05-01T10:06:00.000Z"),
                   when("2024-05-01T10:07:00.000Z"), {binding("c1"), binding("c1")}},
      .lineage = Lineage{reference("zelk:receipt:parent"), reference("zelk:receipt:previous"),
                         {full_reference("zelk:receipt:child")},
                         {FanoutReceiptSyncPoint{text("group"), FanoutSyncStrategy::kQuorum,
                                                 FanoutSyncAction::kEscalate, text("quorum_met"), text("enough"), 3, 2,
                                                 1, 18446744073709551615ull, {text("sha256:66")},
                                                 JsonObject{{"type", JsonValue("threshold")},
                                                            {"stepId", JsonValue("s")},
                                                            {"value", JsonValue(int64_t{7})},
                                                            {"comparedTo", JsonValue(int64_t{5})},
                                                            {"action", JsonValue("pause")}}}},
                         reference("zelk:resume")},
      .metadata = JsonObject{{"\xef\xbc\x81", JsonValue(int64_t{1})},
                             {"\xf0\x9f\x98\x80", JsonValue(int64_t{2})},
                             {"nested", JsonValue(JsonObject{{"id", JsonValue("inner")}})}},
  };
  return r;
}

// Signals, decisions, acts, lineage and metadata have no initialiser here and take their defaults.
// The seal's two times are "a" and "b", different on purpose of comparison: writing one in place
// of the other changes the text. Times such as "now" are plain words, so this receipt suits tests
// that copy times as strings, not ones that parse them.
Receipt minimal_receipt() {
  return Receipt{
      .id = text("sha256:00"),
      .created_at = when("now"),
      .canonicalization = text("zelk.receipt.c14n.v1"),
      .issuer = ReceiptIssuer{ReceiptIssuerType::kLocal, text("local"), text("sha256:11")},
      .signature = ReceiptSignature{SignatureAlgorithm::kEd25519, text("sig:pending")},
      .digest = text("sha256:22"),
      .idempotency = ReceiptIdempotency{text("i"), text("t"), text("c")},
      .subject = Subject{text("skill_run"), reference("zelk:skill"), std::nullopt, {}},
      .authority = ReceiptAuthority{reference("zelk:actor"), {}, {}, {}, AuthorityAttenuation{}, std::nullopt, {},
                                    ReceiptEnforcement{text("sha256:55"), {}, {}, {}}},
      .seal = Seal{ClosureDisposition::kClosed, text("ok"), text("done"), when("a"), when("b"), {}},
  };
}

// A written receipt is a JSON object and so has at least its braces, which means "" can only stand
// for a failed write.
std::string written_compact(const Receipt& r) { return write_receipt_json(r).value_or(""); }

// write_receipt returns nothing, so a failure during the write comes to light only in finish(),
// which must be called after the whole receipt has been written.
std::string written_pretty(const Receipt& r) {
  base::JsonWriter w(base::JsonWriter::Style::kPretty);
  write_receipt(w, r);
  return w.finish().value_or("");
}

}  // namespace zelk::receipt::testing
