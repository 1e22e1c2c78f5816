/*
 * Builds a receipt full of placeholders from the material of one step or graph, then replaces them
 * in a fixed order: issuer, content-address id, body digest and a signature over the digest text.
 * The context's production flag picks the path: a local placeholder issuer with a pseudo
 * signature, or a signer whose issuer is checked first and whose signature must pass the verifier.
 * Failures are reduced to message text. A separate reader extracts effect verification references
 * from a metadata map.
 */
#include "zelk/receipt/seal.h"

#include <fmt/format.h>

#include "zelk/base/json_content.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/canonical.h"

namespace zelk::receipt {
namespace {

constexpr std::string_view kSkeletonKid = "runtime-skeleton";
// This text isn't hexadecimal and would fail is_hex_digest_text. That check runs on the issuers of
// production signers, not on the local one.
constexpr std::string_view kSkeletonKeyHash = "sha256:runtime-skeleton-public";

NonEmptyString text(std::string s) { return NonEmptyString::of(std::move(s)); }

ReceiptIssuer skeleton_issuer() {
  return ReceiptIssuer{ReceiptIssuerType::kLocal, text(std::string(kSkeletonKid)), text(std::string(kSkeletonKeyHash))};
}

SealError signing_failure(ReceiptSigningError::Kind kind) { return SealError{ReceiptSigningError{kind}.message()}; }

bool is_hex_digest_text(std::string_view value) {
  // The prefix takes 7 characters and a SHA-256 hash 64 hex digits, which makes 71. Testing the
  // length first also keeps substr(7) in range.
  if (value.size() != 71 || !value.starts_with("sha256:")) return false;
  // The cast matters because isxdigit is undefined for negative values, which a plain char may
  // hold. Upper-case digits are accepted as well.
  for (char c : value.substr(7))
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

}  // namespace

// Found by argument-dependent lookup, so it lives in the record's namespace.
const base::RecordSpec<EffectVerificationRefsMetadata>& json_record_spec(const EffectVerificationRefsMetadata*) {
  // Built once on first use and kept for the life of the program, so returning a reference is
  // valid. The struct name is part of the reader's error texts, which tests compare.
  static const base::RecordSpec<EffectVerificationRefsMetadata> spec(
      "struct EffectVerificationRefsMetadata", {base::required<&EffectVerificationRefsMetadata::refs>("refs")});
  return spec;
}

std::expected<std::vector<Reference>, std::string> effect_verification_refs_from_metadata(
    const std::optional<JsonObject>& metadata) {
  // A missing map and a missing key both give an empty list, so callers can't tell them from a
  // record with empty refs.
  if (!metadata) return std::vector<Reference>{};
  auto entry = metadata->find(std::string(kEffectVerificationRefsKey));
  if (entry == metadata->end()) return std::vector<Reference>{};
  // Reading has two stages that can each fail: converting the JSON value to the reader's content
  // form, then matching that against the record spec.
  auto content = base::json_value_to_content(entry->second);
  if (!content) return std::unexpected(content.error().message);
  auto record = base::read_json<EffectVerificationRefsMetadata>(*content);
  if (!record) return std::unexpected(record.error().to_string());
  return std::move(record->refs);
}

Receipt build_unsigned_receipt(ReceiptSkeletonInput in) {
  // These refer into the input, which is safe as long as run_id and step_id are never moved from:
  // the format calls below still read them after other members have been moved out.
  const std::string& run = in.run_id;
  const std::string& step = in.step_id;
  // A supplied authority is taken whole and nothing is merged into it. The fallback names the
  // local runtime as actor and grants no terms or scopes of its own.
  ReceiptAuthority authority = in.authority ? std::move(*in.authority)
                                            : ReceiptAuthority{
                                                  .actor_ref = Reference{.type = base::ReferenceKind::kPrincipal,
                                                                         .uri = text("zelk:principal:local_runtime")},
                                                  .grant_refs = std::move(in.grant_refs),
                                                  .scope_refs = {},
                                                  .authority_proof_refs = {},
                                                  .attenuation = {},
                                                  .mandate_ref = std::nullopt,
                                                  .terms = {},
                                                  .enforcement = ReceiptEnforcement{
                                                      .profile_hash = text("sha256:runtime-skeleton-enforcement")},
                                              };
  // The idempotency values are labels made from the ids, not computed hashes: run "run1" and step
  // "s1" give "sha256:run1-s1-intent". Lineage is set even when it has no content, so code that
  // later adds a parent can reach into it directly.
  return Receipt{
      .id = text(std::move(in.id)),
      .created_at = DateTimeString::of(std::move(in.created_at)),
      .canonicalization = text(std::string(kCanonicalizationName)),
      .issuer = skeleton_issuer(),
      .signature = ReceiptSignature{.value = text("sig:pending")},
      .digest = text("sha256:runtime-skeleton"),
      .idempotency =
          ReceiptIdempotency{
              text(fmt::format("sha256:{}-{}-intent", run, step)),
              text(fmt::format("sha256:{}-{}-trigger", run, step)),
              text(fmt::format("sha256:{}-{}-content", run, step)),
          },
      .subject =
          Subject{
              .kind = text(std::move(in.subject_kind)),
              .ref = Reference{.type = base::ReferenceKind::kHarness, .uri = text(fmt::format("hrn_{}_{}", run, step))},
              .input_context = std::nullopt,
              .commitments = {},
          },
      .authority = std::move(authority),
      .signals = std::move(in.signals),
      .decisions = std::move(in.decisions),
      .acts = std::move(in.acts),
      .seal = std::move(in.seal),
      .lineage =
          Lineage{
              .parent = std::nullopt,
              .previous = std::move(in.previous),
              .children = std::move(in.children),
              .sync = std::move(in.sync),
              .resume_ref = std::nullopt,
          },
      .metadata = std::nullopt,
  };
}

std::expected<void, SealError> apply_receipt_issuer(Receipt& receipt, const ReceiptSigningContext& context) {
  using K = ReceiptSigningError::Kind;
  if (!context.production) {
    receipt.issuer = skeleton_issuer();
  } else {
    if (!context.signer) return std::unexpected(signing_failure(K::kSignerMissing));
    if (!context.verifier) return std::unexpected(signing_failure(K::kVerifierMissing));
    // The checks work on a local copy, so a refused signer leaves the receipt's issuer as it was.
    ReceiptIssuer issuer = context.signer->issuer();
    if (issuer.type != ReceiptIssuerType::kHosted && issuer.type != ReceiptIssuerType::kCi)
      return std::unexpected(signing_failure(K::kIssuerTypeUnsupported));
    // Trimming catches a key id made of whitespace alone, which counts as non-empty text but
    // identifies nothing.
    if (base::trim_unicode(issuer.kid.str()).empty()) return std::unexpected(signing_failure(K::kKeyIdMissing));
    // Comes before the format check so that a blank hash is reported as missing rather than
    // malformed.
    if (base::trim_unicode(issuer.public_key_sha256.str()).empty())
      return std::unexpected(signing_failure(K::kPublicKeyHashMissing));
    if (!is_hex_digest_text(issuer.public_key_sha256.str()))
      return std::unexpected(signing_failure(K::kPublicKeyHashMalformed));
    receipt.issuer = std::move(issuer);
  }
  auto address = receipt_content_address(receipt);
  if (!address) return std::unexpected(SealError{address.error().message()});
  receipt.id = text(std::move(*address));
  return {};
}

// Each step writes into the receipt before the next one runs, and nothing is rolled back. After an
// error the receipt may hold a new issuer, id, digest or signature, so use it only on success.
std::expected<std::string, SealError> seal_receipt(Receipt& receipt, const ReceiptSigningContext& context) {
  using K = ReceiptSigningError::Kind;
  if (auto issued = apply_receipt_issuer(receipt, context); !issued) return std::unexpected(issued.error());
  auto digest = receipt_body_digest(receipt);
  if (!digest) return std::unexpected(SealError{digest.error().message()});
  receipt.digest = text(*digest);
  if (!context.production) {
    // The pseudo signature is the prefix followed by the full digest text, so it carries no proof
    // of who sealed the receipt.
    receipt.signature.value = text(std::string(kPseudoSignaturePrefix) + *digest);
    return std::move(*digest);
  }
  if (!context.signer) return std::unexpected(signing_failure(K::kSignerMissing));
  if (!context.verifier) return std::unexpected(signing_failure(K::kVerifierMissing));
  // The signer gets the digest as text, "sha256:" prefix included, and the verifier below must be
  // given the same text.
  auto signature = context.signer->sign(*digest);
  if (!signature) return std::unexpected(SealError{signature.error().message()});
  // Keeps a production receipt from carrying the local form. Any other text goes on to the
  // verifier, which decides whether it is well formed.
  if (signature->starts_with(kPseudoSignaturePrefix)) return std::unexpected(signing_failure(K::kLocalPseudoSignature));
  receipt.signature.value = text(std::move(*signature));
  auto check = context.verifier->verify_signature(receipt.issuer, receipt.signature.value.str(), *digest);
  // The verifier's reason is passed along so that the message can name it, for example
  // KeyHashMismatch.
  if (!check)
    return std::unexpected(SealError{ReceiptSigningError{K::kSignatureRejected, check.error()}.message()});
  return std::move(*digest);
}

}  // namespace zelk::receipt
