/*
 * Tests the strict checks by sealing a valid receipt, breaking one thing at a time and comparing
 * the findings in order. Small builders supply records with just enough content, and the signing
 * contexts double as signature verifiers. Further tests cover how verifier refusals are reported,
 * the debug text, and the duplicate, orphan, parent and digest checks on sets of receipts.
 */
#include "zelk/receipt/proof.h"

#include <gtest/gtest.h>

#include <functional>

#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_testing.h"
#include "zelk/receipt/store_testing.h"
#include "zelk/receipt/tree.h"

namespace zelk::receipt {
namespace {

using C = ReceiptFindingCode;
using testing::sealed_step;
using testing::text;

// The reference kind is always artifact, which is what makes it a wrong lineage child in the table
// below. Without a proof kind it does not count as effect evidence.
Reference ref(const char* uri, std::optional<ReferenceProofKind> kind = std::nullopt) {
  return Reference{base::ReferenceKind::kArtifact, NonEmptyString::of(uri), {}, {}, {}, {}, kind};
}

AuthoritySubsetProof subset_proof(Reference parent) {
  return AuthoritySubsetProof{std::move(parent), text("equal"), SubsetProofResult::kSubset, {}, std::nullopt,
                              DateTimeString::of("now")};
}

CriterionBinding criterion(const char* id) {
  return CriterionBinding{text(id), CriterionStatus::kVerified, {}, {}, std::nullopt};
}

Intent intent() { return Intent{text("p"), text("l"), {}, {}, {}}; }

// Leaves both detail members absent whatever the form is, so a reply act built here is valid while
// a revision or verification act breaks the form rule.
ReceiptAct act(const char* id, ActForm form) {
  return ReceiptAct{text(id), form,  intent(), text("s"), {}, std::nullopt, {}, {}, {},
                    std::nullopt, Closure{ClosureDisposition::kClosed, text("r"), text("s"), DateTimeString::of("t")},
                    std::nullopt, std::nullopt};
}

// Drops the messages, so most tests pin the code, path and order but not the wording.
std::vector<std::pair<C, std::string>> codes_and_paths(const std::vector<ReceiptFinding>& findings) {
  std::vector<std::pair<C, std::string>> out;
  for (const auto& f : findings) out.emplace_back(f.code, f.path);
  return out;
}

// The same receipt is checked with and without a verifier, so the single finding can only come
// from the missing verifier.
TEST(StrictProof, SealedReceiptPassesAndNeedsAVerifier) {
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  EXPECT_TRUE(verify_receipt_strict(r, {&local}).empty());
  auto without = verify_receipt_strict(r, {});
  ASSERT_EQ(without.size(), 1u);
  EXPECT_EQ(without[0],
            (ReceiptFinding{C::kSignatureVerifierMissing, "signature",
                            "strict receipt proof verification requires an injected signature verifier"}));
}

// Each case changes a sealed local receipt and lists the findings, in order.
TEST(StrictProof, ReportsEachRuleInCheckOrder) {
  using Edit = std::function<void(Receipt&)>;
  // Most edits change the body after sealing. The recomputed digest then differs from the stated
  // one and from the one that was signed, which gives these two findings together at the end of
  // the list.
  const auto sig_mismatch = std::pair{C::kSignatureInvalid, std::string("signature.value")};
  const auto digest = std::pair{C::kSealDigestMismatch, std::string("digest")};
  struct Case {
    const char* name;
    Edit edit;
    std::vector<std::pair<C, std::string>> expected;
  };
  // The first case alters only the stated digest: the recomputed one stays the same, so the
  // signature still verifies and one finding remains. The lineage case appends to a sealed step
  // that has no children yet, which is why its path ends in index 0.
  const Case cases[] = {
      {"wrong stated digest only", [](Receipt& r) { r.digest = NonEmptyString::of("sha256:00"); }, {digest}},
      {"body changed", [](Receipt& r) { r.seal.summary = NonEmptyString::of("other"); }, {digest, sig_mismatch}},
      {"key hash without prefix",
       [](Receipt& r) { r.issuer.public_key_sha256 = NonEmptyString::of("SHA256:abc"); },
       {{C::kHashCommitmentInvalid, "issuer.public_key_sha256"}, digest, sig_mismatch}},
      {"root carries subset proof",
       [](Receipt& r) {
         // The sealed step has no parent authority, so the proof alone breaks the rule for a root.
         r.authority.attenuation.subset_proof = subset_proof(ref("zelk:p"));
       },
       {{C::kAuthorityAttenuationInvalid, "authority.attenuation.subset_proof"}, digest, sig_mismatch}},
      {"subset proof cites another parent",
       [](Receipt& r) {
         r.authority.attenuation.parent_authority_ref = ref("zelk:p");
         Reference other = ref("zelk:p");
         // Both references have the same URI and differ only in the label, which shows that the
         // whole reference is compared.
         other.label = NonEmptyString::of("x");
         r.authority.attenuation.subset_proof = subset_proof(other);
       },
       {{C::kAuthorityAttenuationInvalid, "authority.attenuation.subset_proof.parent_authority_ref"}, digest,
        sig_mismatch}},
      {"untyped lineage child",
       [](Receipt& r) { r.lineage->children.push_back(ref("zelk:receipt:x")); },
       {{C::kChildReceiptRefInvalid, "lineage.children[0].type"}, digest, sig_mismatch}},
      {"effect evidence without grant",
       [](Receipt& r) {
         // Two evidence signals, yet one finding is expected, because the rule is judged once for
         // the receipt.
         r.signals = {ref("a", ReferenceProofKind::kEffectEvidence), ref("b", ReferenceProofKind::kEffectEvidence)};
       },
       {{C::kEffectGrantEvidenceMissing, "authority.grant_refs"}, digest, sig_mismatch}},
      {"seal criterion without acts is not examined",
       [](Receipt& r) { r.seal.criteria.push_back(criterion("c")); },
       {digest, sig_mismatch}},
  };
  for (const auto& c : cases) {
    ReceiptSigningContext local;
    // Each case seals its own receipt, so edits do not carry over from one case to the next.
    Receipt r = sealed_step(local);
    c.edit(r);
    EXPECT_EQ(codes_and_paths(verify_receipt_strict(r, {&local})), c.expected) << c.name;
  }
}

TEST(StrictProof, ActDecisionAndCriterionRules) {
  ReceiptSigningContext local;
  ReceiptSkeletonInput in = testing::step_skeleton("run", "s");
  ReceiptAct revision = act("act1", ActForm::kRevision);
  // Declared in the intent of act1 but bound by no act, to show that a declaration is enough for
  // the seal criterion of the same name.
  revision.intent.success_criteria.push_back(SuccessCriterion{text("only-intent"), text("s"), true});
  in.acts.push_back(revision);
  in.acts.push_back(act("act2", ActForm::kVerification));
  in.acts.push_back(act("act3", ActForm::kReply));
  // Selects "act9", while the acts are act1 to act3.
  in.decisions.push_back(Decision{text("d"), DecisionChoice::kOpen, DecisionInputs{}, intent(), text("act9"),
                                  std::nullopt, DecisionJustification{text("j"), {}}, std::nullopt, {}});
  in.seal.criteria.push_back(criterion("only-intent"));
  in.seal.criteria.push_back(criterion("unbound"));
  Receipt r = build_unsigned_receipt(std::move(in));
  // Sealed after the faulty members are in place, so digest and signature agree with the body and
  // only the structural findings are left. The reply act and the first seal criterion add nothing
  // to the list.
  ASSERT_TRUE(seal_receipt(r, local));
  const std::vector<std::pair<C, std::string>> expected = {
      {C::kActFormDetailsInvalid, "acts[0]"},
      {C::kActFormDetailsInvalid, "acts[1]"},
      {C::kDecisionSelectedActMissing, "decisions[0].selected_act_id"},
      {C::kSealCriterionUnbound, "seal.criteria[1].criterion_id"},
  };
  EXPECT_EQ(codes_and_paths(verify_receipt_strict(r, {&local})), expected);
}

TEST(StrictProof, VerifierAnswersBecomeSignatureFindings) {
  auto signer = testing::test_signer();
  Receipt r = sealed_step(signer.context());
  EXPECT_TRUE(verify_receipt_strict(r, {signer.verifier.get()}).empty());
  // A different seed byte gives another key, so the hash stated by the issuer no longer matches
  // the key this verifier holds.
  auto other = testing::test_signer('\x09');
  auto findings = verify_receipt_strict(r, {other.verifier.get()});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].code, C::kSignatureKeyHashMismatch);
  // A production context refuses a pseudo signature as malformed.
  Receipt local = sealed_step(ReceiptSigningContext{});
  ReceiptSigningContext production = signer.context();
  findings = verify_receipt_strict(local, {&production});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].code, C::kSignatureMalformed);
}

TEST(StrictProof, LocalPseudoSignatureSpeaksOnlyForLocalIssuers) {
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  r.issuer.type = ReceiptIssuerType::kHosted;
  ASSERT_TRUE(seal_receipt(r, local));  // sealing resets the placeholder issuer
  // Set again after sealing, which put the local issuer back. The id, digest and signature then
  // have to be rebuilt by hand, and the digest must precede the signature because its text is part
  // of it. With all of them consistent, the issuer type is the only thing left to refuse.
  r.issuer.type = ReceiptIssuerType::kHosted;
  r.id = NonEmptyString::of(*receipt_content_address(r));
  r.digest = NonEmptyString::of(*receipt_body_digest(r));
  r.signature.value = NonEmptyString::of("sig:" + r.digest.str());
  auto findings = verify_receipt_strict(r, {&local});
  ASSERT_EQ(findings.size(), 1u);
  EXPECT_EQ(findings[0].code, C::kSignatureUnsupportedIssuer);
}

TEST(ReceiptFinding, DebugTextEscapesQuotesBackslashesAndControls) {
  std::vector<ReceiptFinding> findings = {{C::kSignatureKeyMissing, "a\"b", "x\\y\nz\x01"},
                                          {C::kSealDigestMismatch, "digest", "m"}};
  EXPECT_EQ(findings_debug_text(findings),
            "[ReceiptFinding { code: SignatureKeyMissing, path: \"a\\\"b\", message: \"x\\\\y\\nz\\u{1}\" }, "
            "ReceiptFinding { code: SealDigestMismatch, path: \"digest\", message: \"m\" }]");
  EXPECT_EQ(finding_code_snake_case(C::kSignatureUnsupportedAlgorithm), "signature_unsupported_algorithm");
}

TEST(ReceiptTree, DuplicateOrphanParentAndDigestChecks) {
  ReceiptSigningContext local;
  Receipt a = sealed_step(local, "a"), b = sealed_step(local, "b");
  // Receipt a is supplied three times, at 0, 2 and 3. The first use is not a duplicate, so only
  // the later two are reported.
  std::vector<SuppliedReceipt> supplied = {{"r[0]", a}, {"r[1]", b}, {"r[2]", a}, {"r[3]", a}};
  auto dups = find_duplicate_receipt_ids(supplied);
  ASSERT_EQ(dups.size(), 2u);
  EXPECT_EQ(dups[0].path, "r[2].id");
  EXPECT_EQ(dups[1].path, "r[3].id");
  // Only b is given as reachable, so all three copies of a are reported, the first one included.
  auto orphans = find_unreachable_child_receipts(supplied, {b.id.str()});
  ASSERT_EQ(orphans.size(), 3u);
  EXPECT_EQ(orphans[0].path, "r[0].id");

  Receipt child = b;
  // A child without a parent reference passes when the last argument is false and gives a finding
  // when it is true.
  EXPECT_EQ(check_lineage_parent("c", a, child, false).size(), 0u);
  EXPECT_EQ(check_lineage_parent("c", a, child, true)[0].message,
            "strict tree verification requires child lineage parent refs");
  // The reference has kind artifact and still passes, so the parent is matched by its URI and not
  // by its kind.
  child.lineage->parent = Reference{base::ReferenceKind::kArtifact, NonEmptyString::of(receipt_uri(a.id.str()))};
  EXPECT_TRUE(check_lineage_parent("c", a, child, true).empty());
  child.lineage->parent->uri = NonEmptyString::of("zelk:receipt:other");
  EXPECT_EQ(check_lineage_parent("c", a, child, true)[0].path, "c.lineage.parent");

  Reference to_child{base::ReferenceKind::kReceipt, NonEmptyString::of(receipt_uri(b.id.str()))};
  // A child reference without a locator is reported at the locator's path.
  EXPECT_EQ(check_child_ref_digest("q", to_child, b.digest.str())[0].path, "q.locator");
  std::string upper = b.digest.str();
  // The digest is compared case-sensitively: the same value in capitals is refused, the exact text
  // below passes.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  to_child.locator = NonEmptyString::of(upper);
  EXPECT_EQ(check_child_ref_digest("q", to_child, b.digest.str()).size(), 1u);
  to_child.locator = b.digest;
  EXPECT_TRUE(check_child_ref_digest("q", to_child, b.digest.str()).empty());
  EXPECT_EQ(join_receipt_path("", "lineage.children[0]"), "lineage.children[0]");
  // The bare prefix gives an empty id, not an error.
  EXPECT_EQ(receipt_id_from_uri("zelk:receipt:"), "");
  EXPECT_EQ(receipt_id_from_uri("zelk:receipt:x"), "x");
}

}  // namespace
}  // namespace zelk::receipt
