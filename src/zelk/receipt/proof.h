// Strict proof checks of one receipt: envelope members, hash forms, authority
// attenuation, effect evidence, acts, decisions, seal criteria, the body
// digest and the signature. Every problem is a finding; nothing stops early.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"

namespace zelk::receipt {

enum class ReceiptFindingCode {
  kEmptyEnvelopeField,
  kActFormDetailsInvalid,
  kDecisionSelectedActMissing,
  kSealCriterionActMissing,
  kSealCriterionUnbound,
  kChildReceiptRefInvalid,
  kChildReceiptRefMalformed,
  kChildReceiptMissing,
  kChildReceiptAmbiguous,
  kChildReceiptResolverError,
  kChildReceiptCycle,
  kOrphanChildReceipt,
  kChildReceiptParentMismatch,
  kChildReceiptDigestMismatch,
  kChildReceiptDepthLimit,
  kChildReceiptBreadthLimit,
  kDuplicateChildReceipt,
  kHashCommitmentInvalid,
  kAuthorityAttenuationInvalid,
  kEffectGrantEvidenceMissing,
  kSealDigestMismatch,
  kSignatureVerifierMissing,
  kSignatureInvalid,
  kSignatureKeyMissing,
  kSignatureKeyMalformed,
  kSignatureKeyHashMismatch,
  kSignatureUnsupportedIssuer,
  kSignatureUnsupportedAlgorithm,
  kSignatureMalformed,
  kVerificationSummaryInvalid,
  kAuthorityProofMissing,
  kRedactionProofMissing,
  kHashCommitmentProofMissing,
  kExternalAttestationMissing,
};

// "EmptyEnvelopeField", ... as declared.
std::string_view finding_code_name(ReceiptFindingCode code);
// "empty_envelope_field", ...: the name with each capital turned into "_" and lower case.
std::string finding_code_snake_case(ReceiptFindingCode code);
// The eight signature codes (SignatureVerifierMissing to SignatureMalformed).
bool is_signature_finding(ReceiptFindingCode code);

struct ReceiptFinding {
  ReceiptFindingCode code;
  std::string path;
  std::string message;
  friend bool operator==(const ReceiptFinding&, const ReceiptFinding&) = default;
};

// `ReceiptFinding { code: X, path: "p", message: "m" }`, quotes and
// backslashes escaped, control characters as escapes.
std::string finding_debug_text(const ReceiptFinding& finding);
// "[" findings separated by ", " "]".
std::string findings_debug_text(const std::vector<ReceiptFinding>& findings);
// A finding as store verification tells it: "X at p: m" ("<root>" for an
// empty path).
std::string finding_words(const ReceiptFinding& finding);
// The findings in words, separated by "; ".
std::string findings_words(const std::vector<ReceiptFinding>& findings);

struct StrictProofOptions {
  const ReceiptSignatureVerifier* signature_verifier = nullptr;
};

// All findings of the strict rules, in check order; empty when the receipt
// proves itself. The verifier is asked once, with the recomputed body digest.
std::vector<ReceiptFinding> verify_receipt_strict(const Receipt& receipt, const StrictProofOptions& options);

// The finding a verifier's refusal becomes.
ReceiptFinding signature_finding(SignatureVerificationError error);

// "{prefix}.{member}", or the member alone when the prefix is empty.
std::string join_receipt_path(std::string_view prefix, std::string_view member);

}  // namespace zelk::receipt
