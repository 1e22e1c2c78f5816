/*
 * Turns receipt messages into signature strings and checks such strings against the issuer that
 * claims them. A check that enters through the signing context is settled there for "sig:" values
 * and passed on to the verifier for others. The trusted-key verifier then goes from issuer type to
 * key id, key bytes, key hash, encoding and last the Ed25519 check, so the first stage that fails
 * decides the error. Its prepared keys are built once, in the constructor, and are found by the
 * same index as the trusted keys.
 */
#include "zelk/receipt/signing.h"

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/unicode.h"

namespace zelk::receipt {
namespace {

// A type not listed here is refused by the trusted-key verifier as UnsupportedIssuer before any
// key is looked up.
bool is_production_issuer(ReceiptIssuerType type) {
  return type == ReceiptIssuerType::kHosted || type == ReceiptIssuerType::kCi;
}

}  // namespace

std::string_view signature_verification_error_name(SignatureVerificationError error) {
  switch (error) {
    case SignatureVerificationError::kMissingKey: return "MissingKey";
    case SignatureVerificationError::kMalformedKey: return "MalformedKey";
    case SignatureVerificationError::kKeyHashMismatch: return "KeyHashMismatch";
    case SignatureVerificationError::kUnsupportedIssuer: return "UnsupportedIssuer";
    case SignatureVerificationError::kUnsupportedAlgorithm: return "UnsupportedAlgorithm";
    case SignatureVerificationError::kMalformedSignature: return "MalformedSignature";
    case SignatureVerificationError::kSignatureMismatch: return "SignatureMismatch";
  }
  // Reached only by a value outside the enumerators, such as one made by a cast.
  return "MissingKey";
}

std::string ReceiptSigningError::message() const {
  using K = Kind;
  switch (kind) {
    case K::kSignatureRejected:
      return fmt::format("production receipt signature did not verify: {}",
                         signature_verification_error_name(rejected));
    case K::kSignerMissing: return "production receipt signing requires a signer";
    case K::kVerifierMissing: return "production receipt signing requires a verifier";
    case K::kKeyIdMissing: return "production receipt signer key id is missing";
    case K::kPublicKeyHashMissing: return "production receipt signer public key hash is missing";
    case K::kPublicKeyHashMalformed: return "production receipt signer public key hash is malformed";
    case K::kIssuerTypeMissing: return "production receipt signer issuer type is missing";
    case K::kIssuerTypeUnsupported: return "production receipt signer issuer type is unsupported";
    case K::kLocalPseudoSignature: return "production receipt signer returned a local pseudo signature";
    case K::kSignerKeyMaterialMalformed: return "production receipt signer key material is malformed";
    case K::kSignerKeyOutOfMemory: return "production receipt signer key could not be loaded: out of memory";
    case K::kSigningSettingsIncomplete:
      return fmt::format("production receipt signing requires {}, {}, and {} to be set together", kSignKidVar, kSignSeedVar,
                         kSignIssuerTypeVar);
    case K::kSigningSettingsMissing:
      return fmt::format("governed runtime receipt signing requires {}, {}, and {}", kSignKidVar, kSignSeedVar,
                         kSignIssuerTypeVar);
  }
  // An out-of-range kind gives an empty text.
  return {};
}

std::expected<std::string, ReceiptSigningError> Ed25519ReceiptSigner::sign(std::string_view message) const {
  // 64 bytes are 21 groups of three and one byte over, so 84 + 2 = 86 characters without padding;
  // the 7 of the prefix make 93. The error side is never filled here: a memory shortage leaves
  // key_.sign as std::bad_alloc.
  return std::string(kProductionSignaturePrefix) + base::base64url_encode(key_.sign(message));
}

std::string public_key_sha256(std::string_view public_key) { return base::sha256_prefixed_hex(public_key); }

TrustedKeyReceiptVerifier::TrustedKeyReceiptVerifier(std::vector<TrustedReceiptKey> keys) : keys_(std::move(keys)) {
  // Malformed key bytes still push an empty entry, which keeps prepared_[i] the partner of
  // keys_[i].
  for (const auto& key : keys_) prepared_.push_back(Ed25519VerifyKey::from_bytes(key.public_key));
}

SignatureCheck TrustedKeyReceiptVerifier::verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                                           std::string_view message) const {
  if (!is_production_issuer(issuer.type)) return std::unexpected(SignatureVerificationError::kUnsupportedIssuer);
  std::string_view kid = issuer.kid.str();
  // Trimming serves the blank test alone; the lookup below compares the id as it stands, so "
  // key-1" does not find "key-1".
  if (base::trim_unicode(kid).empty() || keys_.empty())
    return std::unexpected(SignatureVerificationError::kMissingKey);
  // The first entry with the id decides: a later one under the same id is not tried, even when its
  // hash would fit.
  size_t at = 0;
  while (at < keys_.size() && keys_[at].kid != kid) ++at;
  if (at == keys_.size()) return std::unexpected(SignatureVerificationError::kMissingKey);
  const TrustedReceiptKey* key = &keys_[at];
  // prepared_[at] is dereferenced further down, so an empty entry has to be turned away here.
  if (key->public_key.size() != kEd25519PublicKeySize || !prepared_[at])
    return std::unexpected(SignatureVerificationError::kMalformedKey);
  // Compared as text, so the "sha256:" prefix and the case of the hex digits must agree too.
  if (public_key_sha256(key->public_key) != issuer.public_key_sha256.str())
    return std::unexpected(SignatureVerificationError::kKeyHashMismatch);
  if (!value.starts_with(kProductionSignaturePrefix))
    return std::unexpected(SignatureVerificationError::kMalformedSignature);
  auto signature = base::decode_base64_lenient(value.substr(kProductionSignaturePrefix.size()));
  // The length is judged on the decoded bytes, since the decoder takes more spellings than sign()
  // writes.
  if (!signature || signature->size() != kEd25519SignatureSize)
    return std::unexpected(SignatureVerificationError::kMalformedSignature);
  // A shortage of memory throws from verify() and so is not reported as a mismatch.
  if (!prepared_[at]->verify(message, *signature))
    return std::unexpected(SignatureVerificationError::kSignatureMismatch);
  return {};
}

SignatureCheck ReceiptSigningContext::verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                                       std::string_view message) const {
  if (value.starts_with(kPseudoSignaturePrefix)) {
    // Tested before the issuer type, so in production even a local issuer gets MalformedSignature
    // for a "sig:" value.
    if (production) return std::unexpected(SignatureVerificationError::kMalformedSignature);
    // A pseudo signature proves nothing about a key, so it may only stand for
    // a local issuer; otherwise a receipt could claim a hosted or CI issuer
    // without any signature at all.
    if (issuer.type != ReceiptIssuerType::kLocal)
      return std::unexpected(SignatureVerificationError::kUnsupportedIssuer);
    // For the message "sha256:abc" the one accepted value is "sig:sha256:abc".
    if (value.substr(kPseudoSignaturePrefix.size()) != message)
      return std::unexpected(SignatureVerificationError::kSignatureMismatch);
    return {};
  }
  if (!verifier) return std::unexpected(SignatureVerificationError::kMissingKey);
  return verifier->verify_signature(issuer, value, message);
}

}  // namespace zelk::receipt
