// Sealing: the unsigned skeleton of a finished step or graph, then its final
// issuer, content-address id, body digest and signature (Ed25519 through the
// run's signer, or the local "sig:<digest>" pseudo signature without one).
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing.h"

namespace zelk::receipt {

// The material of one receipt; build_unsigned_receipt moves it in.
struct ReceiptSkeletonInput {
  std::string id;            // provisional; sealing replaces it
  std::string subject_kind;  // "skill" or "graph"
  std::string run_id;
  std::string step_id;       // "graph" for a graph receipt
  std::string created_at;    // RFC 3339
  std::vector<Decision> decisions;
  std::vector<ReceiptAct> acts;
  Seal seal;
  std::vector<Reference> signals;
  std::vector<Reference> grant_refs;  // used only without `authority`
  std::optional<ReceiptAuthority> authority;
  std::vector<Reference> children;
  std::vector<FanoutReceiptSyncPoint> sync;
  std::optional<Reference> previous;
};

// The record kept under the metadata key "zelk_effect_verification_refs".
struct EffectVerificationRefsMetadata {
  std::vector<Reference> refs;
};
inline constexpr std::string_view kEffectVerificationRefsKey = "zelk_effect_verification_refs";

// A sealing failure. Its message is the inner text; run drivers report it
// as "receipt validation failed: {}".
struct SealError {
  std::string text;
  const std::string& message() const { return text; }
};

// A complete receipt with the skeleton placeholders ("sig:pending",
// "sha256:runtime-skeleton", the "runtime-skeleton" local issuer). Cannot fail.
Receipt build_unsigned_receipt(ReceiptSkeletonInput input);

// Sets the issuer (the signer's in production, the placeholder otherwise) and
// the id (the content address).
std::expected<void, SealError> apply_receipt_issuer(Receipt& receipt, const ReceiptSigningContext& context);

// Seals in place: issuer, id, digest, then the signature, which production
// mode verifies at once. Returns the body digest text.
std::expected<std::string, SealError> seal_receipt(Receipt& receipt, const ReceiptSigningContext& context);

// The references recorded under kEffectVerificationRefsKey of a metadata map;
// none without the map or the key. A malformed record gives the reader's
// refusal, which callers report as the error of the effect family "runtime".
std::expected<std::vector<Reference>, std::string> effect_verification_refs_from_metadata(
    const std::optional<JsonObject>& metadata);

}  // namespace zelk::receipt
