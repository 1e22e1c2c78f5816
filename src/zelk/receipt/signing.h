// Receipt signing: the signer and verifier interfaces, the Ed25519 signer and
// trusted-key verifier behind them, the run's signing context (which adds the
// local-development rule for "sig:" pseudo signatures), and the errors of
// signing with their texts.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/receipt.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::receipt {

// Why a signature check failed; the names are also the display texts.
enum class SignatureVerificationError {
  kMissingKey,
  kMalformedKey,
  kKeyHashMismatch,
  kUnsupportedIssuer,
  kUnsupportedAlgorithm,
  kMalformedSignature,
  kSignatureMismatch,
};
// "MissingKey", "MalformedKey", ...
std::string_view signature_verification_error_name(SignatureVerificationError error);

using SignatureCheck = std::expected<void, SignatureVerificationError>;

struct ReceiptSigningError {
  enum class Kind {
    kSignatureRejected,
    kSignerMissing,
    kVerifierMissing,
    kKeyIdMissing,
    kPublicKeyHashMissing,
    kPublicKeyHashMalformed,
    kIssuerTypeMissing,
    kIssuerTypeUnsupported,
    kLocalPseudoSignature,
    kSignerKeyMaterialMalformed,
    kSignerKeyOutOfMemory,
    kSigningSettingsIncomplete,
    kSigningSettingsMissing,
  };
  Kind kind;
  SignatureVerificationError rejected = SignatureVerificationError::kMissingKey;  // kSignatureRejected only

  std::string message() const;
};

// Issues signatures over message bytes (the body digest text).
class ReceiptSigner {
 public:
  virtual ~ReceiptSigner() = default;
  virtual ReceiptIssuer issuer() const = 0;
  virtual std::expected<std::string, ReceiptSigningError> sign(std::string_view message) const = 0;
};

// Checks a signature value over message bytes for an issuer; never changes anything.
class ReceiptSignatureVerifier {
 public:
  virtual ~ReceiptSignatureVerifier() = default;
  virtual SignatureCheck verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                          std::string_view message) const = 0;
};

// Signs with an Ed25519 key: "base64:" and the URL-safe unpadded encoding of
// the 64-byte signature (93 characters in all).
class Ed25519ReceiptSigner : public ReceiptSigner {
 public:
  Ed25519ReceiptSigner(ReceiptIssuer issuer, Ed25519KeyPair key) : issuer_(std::move(issuer)), key_(std::move(key)) {}
  ReceiptIssuer issuer() const override { return issuer_; }
  std::expected<std::string, ReceiptSigningError> sign(std::string_view message) const override;
  const Ed25519KeyPair& key() const { return key_; }

 private:
  ReceiptIssuer issuer_;
  Ed25519KeyPair key_;
};

struct TrustedReceiptKey {
  std::string kid;
  std::string public_key;  // raw bytes; 32 for a usable Ed25519 key
};

// Accepts production signatures of issuers of type "hosted" or "ci" whose key
// id names a trusted key and whose public_key_sha256 is that key's hash.
class TrustedKeyReceiptVerifier : public ReceiptSignatureVerifier {
 public:
  explicit TrustedKeyReceiptVerifier(std::vector<TrustedReceiptKey> keys);
  SignatureCheck verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                  std::string_view message) const override;
  const std::vector<TrustedReceiptKey>& keys() const { return keys_; }

 private:
  std::vector<TrustedReceiptKey> keys_;
  std::vector<std::optional<Ed25519VerifyKey>> prepared_;  // one per key; nothing for malformed key bytes
};

// How one run signs and checks its receipts. As a verifier it refuses "sig:"
// values in production, accepts "sig:<message>" otherwise, and hands every
// other value to `verifier` (MissingKey without one).
struct ReceiptSigningContext : ReceiptSignatureVerifier {
  std::shared_ptr<const ReceiptSigner> signer;
  std::shared_ptr<const ReceiptSignatureVerifier> verifier;
  bool production = false;

  SignatureCheck verify_signature(const ReceiptIssuer& issuer, std::string_view value,
                                  std::string_view message) const override;
};

// "sha256:" and the lowercase hex SHA-256 of a public key's raw bytes.
std::string public_key_sha256(std::string_view public_key);

inline constexpr std::string_view kSignKidVar = "ZELK_RECEIPT_SIGN_KID";
inline constexpr std::string_view kSignSeedVar = "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64";
inline constexpr std::string_view kSignIssuerTypeVar = "ZELK_RECEIPT_SIGN_ISSUER_TYPE";
inline constexpr std::string_view kProductionSignaturePrefix = "base64:";
inline constexpr std::string_view kPseudoSignaturePrefix = "sig:";

}  // namespace zelk::receipt
