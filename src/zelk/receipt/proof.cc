/*
 * Checks a receipt against the strict rules and turns what it finds into findings with a code, a
 * path and a message, plus the text forms used to print them. The checks run in a fixed order:
 * envelope fields, attenuation, hash forms, lineage, effect evidence, acts, decisions and seal
 * criteria, then the body digest and the signature. The record checks are independent of each
 * other and append to one list, so a receipt can collect several findings in one pass. The
 * signature check comes last because it needs the recomputed digest, and a refusal from the
 * verifier is translated into a finding like the rest.
 */
#include "zelk/receipt/proof.h"

#include <cctype>
#include <set>

#include <fmt/format.h>

#include "zelk/base/json_reader.h"
#include "zelk/receipt/canonical.h"

namespace zelk::receipt {
namespace {

// Indexed by the numeric value of ReceiptFindingCode, so the 34 names must stay in the enum's
// order. kSignatureInvalid has the value 22 and reads entry 22, "SignatureInvalid"; a code added
// or moved on one side only would shift the names after it.
constexpr std::string_view kCodeNames[] = {
    "EmptyEnvelopeField",         "ActFormDetailsInvalid",         "DecisionSelectedActMissing",
    "SealCriterionActMissing",    "SealCriterionUnbound",          "ChildReceiptRefInvalid",
    "ChildReceiptRefMalformed",   "ChildReceiptMissing",           "ChildReceiptAmbiguous",
    "ChildReceiptResolverError",  "ChildReceiptCycle",             "OrphanChildReceipt",
    "ChildReceiptParentMismatch", "ChildReceiptDigestMismatch",    "ChildReceiptDepthLimit",
    "ChildReceiptBreadthLimit",   "DuplicateChildReceipt",         "HashCommitmentInvalid",
    "AuthorityAttenuationInvalid", "EffectGrantEvidenceMissing",   "SealDigestMismatch",
    "SignatureVerifierMissing",   "SignatureInvalid",              "SignatureKeyMissing",
    "SignatureKeyMalformed",      "SignatureKeyHashMismatch",      "SignatureUnsupportedIssuer",
    "SignatureUnsupportedAlgorithm", "SignatureMalformed",         "VerificationSummaryInvalid",
    "AuthorityProofMissing",      "RedactionProofMissing",         "HashCommitmentProofMissing",
    "ExternalAttestationMissing",
};

constexpr std::string_view kEmpty = "receipt envelope fields must not be empty";
constexpr std::string_view kPrefix = "hash values must use the sha256: prefix";
constexpr std::string_view kRootProof = "root authority must not carry a subset proof";
constexpr std::string_view kProofRequired = "parent authority refs require a subset proof";
constexpr std::string_view kProofParent = "subset proof must cite the same parent authority ref";
constexpr std::string_view kChildType = "child receipt refs must use type receipt";
constexpr std::string_view kEffect =
    "receipts carrying effect evidence must identify the grant or capability refs that admitted the effect";
constexpr std::string_view kActId = "acts must carry a non-empty id";
constexpr std::string_view kRevisionAct =
    "revision acts require revision details and must not carry verification details";
constexpr std::string_view kPlainAct =
    "reply, review, and observation acts must not carry revision or verification details";
constexpr std::string_view kVerificationAct =
    "verification acts require verification details and must not carry revision details";
constexpr std::string_view kSelectedAct = "selected act id must refer to an act in the receipt";
constexpr std::string_view kSealCriterion = "seal criterion must roll up an act criterion binding";
constexpr std::string_view kNoBody = "receipt body digest could not be recomputed";
constexpr std::string_view kDigest = "digest must match the canonical receipt body commitment";
// The test compares this text in full, so a change of wording has to be made there too.
constexpr std::string_view kNoVerifier = "strict receipt proof verification requires an injected signature verifier";

// Looks at the prefix only, and in a case-sensitive way: "sha256:00" passes, "SHA256:abc" does
// not.
bool prefixed(std::string_view value) { return value.starts_with("sha256:"); }

void escape_debug(std::string& out, std::string_view text) { out += base::read_messages::debug_quoted(text); }

// The proof kind is optional, so its presence is tested before its value; a reference without one
// does not count as effect evidence.
bool is_effect_evidence(const Reference& ref) {
  return ref.proof_kind && *ref.proof_kind == ReferenceProofKind::kEffectEvidence;
}

bool any_effect_evidence(const std::vector<Reference>& refs) {
  for (const auto& r : refs)
    if (is_effect_evidence(r)) return true;
  return false;
}

// Lets the walk below treat optional references like lists: an absent reference counts as carrying
// no evidence.
bool any_effect_evidence(const std::optional<Reference>& ref) { return ref && is_effect_evidence(*ref); }

// Walks the signals, then the decisions, then the acts with their criterion bindings, and stops at
// the first hit. The caller needs only a yes or no, so two evidence signals still lead to a single
// finding. A new reference member on a decision or act is not considered until it is added here.
bool carries_effect_evidence(const Receipt& r) {
  if (any_effect_evidence(r.signals)) return true;
  for (const auto& d : r.decisions) {
    if (any_effect_evidence(d.inputs.signal_refs) || any_effect_evidence(d.inputs.target_ref) ||
        any_effect_evidence(d.inputs.opportunity_refs) || any_effect_evidence(d.inputs.selection_ref) ||
        any_effect_evidence(d.proposed_intent.derived_from) || any_effect_evidence(d.selected_harness_ref) ||
        any_effect_evidence(d.justification.evidence_refs) || any_effect_evidence(d.artifact_refs))
      return true;
  }
  for (const auto& a : r.acts) {
    if (any_effect_evidence(a.intent.derived_from) || any_effect_evidence(a.source_refs) ||
        any_effect_evidence(a.target_refs) || any_effect_evidence(a.artifact_refs) ||
        any_effect_evidence(a.context_ref))
      return true;
    // Bindings hold their references one level deeper than the act's own lists, hence the inner
    // loop.
    for (const auto& b : a.criterion_bindings)
      if (any_effect_evidence(b.evidence_refs) || any_effect_evidence(b.verification_refs)) return true;
  }
  return false;
}

}  // namespace

// Reads the table without a range check, so the code must be a declared enumerator. The view
// points at static text and stays valid for the whole run.
std::string_view finding_code_name(ReceiptFindingCode code) { return kCodeNames[static_cast<size_t>(code)]; }

std::string finding_code_snake_case(ReceiptFindingCode code) {
  std::string out;
  for (char c : finding_code_name(code)) {
    // The casts to unsigned char are required because the cctype functions are undefined for
    // negative char values.
    if (std::isupper(static_cast<unsigned char>(c))) {
      // The first capital gets no underscore: "SealDigestMismatch" becomes "seal_digest_mismatch",
      // without a leading "_".
      if (!out.empty()) out += '_';
      out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    } else {
      out += c;
    }
  }
  return out;
}

// A range test that relies on the signature codes standing next to each other in the enum. A code
// inserted between the two ends is counted as a signature finding, and one placed after
// kSignatureMalformed is not.
bool is_signature_finding(ReceiptFindingCode code) {
  return code >= ReceiptFindingCode::kSignatureVerifierMissing && code <= ReceiptFindingCode::kSignatureMalformed;
}

std::string finding_debug_text(const ReceiptFinding& finding) {
  std::string out = "ReceiptFinding { code: ";
  out += finding_code_name(finding.code);
  out += ", path: ";
  escape_debug(out, finding.path);
  out += ", message: ";
  escape_debug(out, finding.message);
  out += " }";
  return out;
}

// Gives "[]" for an empty list, as the separator is written only from the second finding on.
std::string findings_debug_text(const std::vector<ReceiptFinding>& findings) {
  std::string out = "[";
  for (size_t i = 0; i < findings.size(); ++i) {
    if (i > 0) out += ", ";
    out += finding_debug_text(findings[i]);
  }
  out += "]";
  return out;
}

std::string finding_words(const ReceiptFinding& finding) {
  return fmt::format("{} at {}: {}", finding_code_name(finding.code), finding.path.empty() ? "<root>" : finding.path,
                     finding.message);
}

std::string findings_words(const std::vector<ReceiptFinding>& findings) {
  std::string out;
  for (const ReceiptFinding& finding : findings) {
    // An empty result can stand for "first finding" because the words of a finding always contain
    // at least " at " and ": ".
    if (!out.empty()) out += "; ";
    out += finding_words(finding);
  }
  return out;
}

std::string join_receipt_path(std::string_view prefix, std::string_view member) {
  if (prefix.empty()) return std::string(member);
  return fmt::format("{}.{}", prefix, member);
}

// Key and issuer problems point at "issuer", while problems of the signature itself point at
// "signature.alg" or "signature.value". A well-formed signature that does not match becomes
// kSignatureInvalid, an unreadable one kSignatureMalformed.
ReceiptFinding signature_finding(SignatureVerificationError error) {
  using C = ReceiptFindingCode;
  switch (error) {
    case SignatureVerificationError::kMissingKey:
      return {C::kSignatureKeyMissing, "issuer", "signature verifier could not resolve the issuer key"};
    case SignatureVerificationError::kMalformedKey:
      return {C::kSignatureKeyMalformed, "issuer", "signature verifier resolved malformed issuer key material"};
    case SignatureVerificationError::kKeyHashMismatch:
      return {C::kSignatureKeyHashMismatch, "issuer", "issuer public key hash does not match the resolved verifier key"};
    case SignatureVerificationError::kUnsupportedIssuer:
      return {C::kSignatureUnsupportedIssuer, "issuer", "signature verifier does not support this issuer type"};
    case SignatureVerificationError::kUnsupportedAlgorithm:
      return {C::kSignatureUnsupportedAlgorithm, "signature.alg", "signature verifier does not support this algorithm"};
    case SignatureVerificationError::kMalformedSignature:
      return {C::kSignatureMalformed, "signature.value", "signature value is malformed"};
    case SignatureVerificationError::kSignatureMismatch:
      return {C::kSignatureInvalid, "signature.value", "signature does not verify against the receipt body commitment"};
  }
  // Reached only by a value outside the listed errors; a refusal then still produces a finding
  // instead of being lost.
  return {C::kSignatureKeyMissing, "issuer", "signature verifier could not resolve the issuer key"};
}

// Callers can rely on the order of the findings, and the tests compare it, so a new check should
// be placed with care. An empty result means that all rules held, including the signature, since a
// missing verifier is itself a finding.
std::vector<ReceiptFinding> verify_receipt_strict(const Receipt& r, const StrictProofOptions& options) {
  using C = ReceiptFindingCode;
  std::vector<ReceiptFinding> out;
  auto add = [&](C code, std::string path, std::string_view message) {
    out.push_back({code, std::move(path), std::string(message)});
  };

  if (r.id.str().empty()) add(C::kEmptyEnvelopeField, "id", kEmpty);
  if (r.created_at.str().empty()) add(C::kEmptyEnvelopeField, "created_at", kEmpty);
  if (r.canonicalization.str().empty()) add(C::kEmptyEnvelopeField, "canonicalization", kEmpty);
  if (r.issuer.kid.str().empty()) add(C::kEmptyEnvelopeField, "issuer.kid", kEmpty);
  if (!prefixed(r.issuer.public_key_sha256.str())) add(C::kHashCommitmentInvalid, "issuer.public_key_sha256", kPrefix);
  if (r.signature.value.str().empty()) add(C::kEmptyEnvelopeField, "signature.value", kEmpty);

  // With neither member set the authority is a root and passes. A proof without a parent, a parent
  // without a proof, and a proof citing another parent exclude each other, so at most one finding
  // results.
  const auto& att = r.authority.attenuation;
  if (att.subset_proof && !att.parent_authority_ref) {
    add(C::kAuthorityAttenuationInvalid, "authority.attenuation.subset_proof", kRootProof);
  } else if (att.parent_authority_ref && !att.subset_proof) {
    add(C::kAuthorityAttenuationInvalid, "authority.attenuation.subset_proof", kProofRequired);
  } else if (att.parent_authority_ref && att.subset_proof &&
             !(att.subset_proof->parent_authority_ref == *att.parent_authority_ref)) {
    add(C::kAuthorityAttenuationInvalid, "authority.attenuation.subset_proof.parent_authority_ref", kProofParent);
  }

  if (!prefixed(r.authority.enforcement.profile_hash.str()))
    add(C::kHashCommitmentInvalid, "authority.enforcement.profile_hash", kPrefix);
  if (!prefixed(r.idempotency.intent_key.str())) add(C::kHashCommitmentInvalid, "idempotency.intent_key", kPrefix);
  if (!prefixed(r.idempotency.trigger_fingerprint.str()))
    add(C::kHashCommitmentInvalid, "idempotency.trigger_fingerprint", kPrefix);
  if (!prefixed(r.idempotency.content_hash.str())) add(C::kHashCommitmentInvalid, "idempotency.content_hash", kPrefix);
  if (!prefixed(r.digest.str())) add(C::kHashCommitmentInvalid, "digest", kPrefix);
  // The index goes into the path, so the second commitment is reported as
  // "subject.commitments[1].value".
  for (size_t i = 0; i < r.subject.commitments.size(); ++i)
    if (!prefixed(r.subject.commitments[i].value.str()))
      add(C::kHashCommitmentInvalid, fmt::format("subject.commitments[{}].value", i), kPrefix);

  if (r.lineage) {
    for (size_t i = 0; i < r.lineage->children.size(); ++i)
      if (r.lineage->children[i].type != base::ReferenceKind::kReceipt)
        add(C::kChildReceiptRefInvalid, fmt::format("lineage.children[{}].type", i), kChildType);
  }

  // The grant list is tested first, so the walk over the references is skipped as soon as one
  // grant is cited.
  if (r.authority.grant_refs.empty() && carries_effect_evidence(r))
    add(C::kEffectGrantEvidenceMissing, "authority.grant_refs", kEffect);

  // Both sets hold views rather than copies, so the receipt must not change while they are in use.
  std::set<std::string_view> act_ids;
  std::set<std::string_view> act_criteria;
  for (size_t i = 0; i < r.acts.size(); ++i) {
    const auto& act = r.acts[i];
    act_ids.insert(act.id.str());
    // A criterion counts as known when an act either declares it in its intent or binds it; the
    // seal check below accepts both.
    for (const auto& c : act.intent.success_criteria) act_criteria.insert(c.criterion_id.str());
    for (const auto& b : act.criterion_bindings) act_criteria.insert(b.criterion_id.str());
    if (act.id.str().empty()) add(C::kActFormDetailsInvalid, fmt::format("acts[{}].id", i), kActId);
    bool has_revision = act.revision.has_value();
    bool has_verification = act.verification.has_value();
    // Each form allows a fixed combination of the two detail members. A revision act that lacks
    // its revision and also carries a verification breaks the rule twice but gets one finding, at
    // the act itself.
    switch (act.form) {
      case ActForm::kRevision:
        if (!has_revision || has_verification) add(C::kActFormDetailsInvalid, fmt::format("acts[{}]", i), kRevisionAct);
        break;
      case ActForm::kReply:
      case ActForm::kReview:
      case ActForm::kObservation:
        if (has_revision || has_verification) add(C::kActFormDetailsInvalid, fmt::format("acts[{}]", i), kPlainAct);
        break;
      case ActForm::kVerification:
        if (!has_verification || has_revision)
          add(C::kActFormDetailsInvalid, fmt::format("acts[{}]", i), kVerificationAct);
        break;
    }
  }
  // Runs after the loop over the acts, when the ids are complete, so a decision may select any act
  // whatever its position. With no acts at all, every selected id is reported.
  for (size_t i = 0; i < r.decisions.size(); ++i) {
    const auto& selected = r.decisions[i].selected_act_id;
    if (selected && !act_ids.contains(selected->str()))
      add(C::kDecisionSelectedActMissing, fmt::format("decisions[{}].selected_act_id", i), kSelectedAct);
  }
  // Seal criteria are compared only when there are acts that could supply them; a receipt without
  // acts may list criteria freely.
  if (!r.acts.empty()) {
    for (size_t i = 0; i < r.seal.criteria.size(); ++i)
      if (!act_criteria.contains(r.seal.criteria[i].criterion_id.str()))
        add(C::kSealCriterionUnbound, fmt::format("seal.criteria[{}].criterion_id", i), kSealCriterion);
  }

  // Recomputed from the body and not taken from the receipt, since the stated digest is one of the
  // things being checked. Without a result there is nothing to compare or to hand to the verifier,
  // so this is the one early return; the findings gathered so far are kept.
  auto digest = receipt_body_digest(r);
  if (!digest) {
    add(C::kSealDigestMismatch, "digest", kNoBody);
    return out;
  }
  // A mismatch does not end the checks. The verifier below gets the recomputed digest, so a
  // receipt whose stated digest alone was altered gets this finding but no signature finding.
  if (*digest != r.digest.str()) add(C::kSealDigestMismatch, "digest", kDigest);

  // The pointer may be null, which is its default in the options. That is reported as a finding,
  // so skipping the signature check cannot look like a pass.
  if (options.signature_verifier == nullptr) {
    add(C::kSignatureVerifierMissing, "signature", kNoVerifier);
  } else if (auto check = options.signature_verifier->verify_signature(r.issuer, r.signature.value.str(), *digest);
             !check) {
    out.push_back(signature_finding(check.error()));
  }
  return out;
}

}  // namespace zelk::receipt
