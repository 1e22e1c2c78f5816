// The receipt signer a command builds from ZELK_RECEIPT_SIGN_KID,
// ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64 and ZELK_RECEIPT_SIGN_ISSUER_TYPE, and
// the removal of that signing material from every environment passed on.
#pragma once

#include <expected>
#include <memory>

#include "zelk/base/environment.h"
#include "zelk/receipt/signing.h"

namespace zelk::receipt {

// The run's signer and a verifier that trusts exactly the signer's own key.
struct ConfiguredReceiptSigner {
  std::shared_ptr<const Ed25519ReceiptSigner> signer;
  std::shared_ptr<const TrustedKeyReceiptVerifier> verifier;

  // The production signing context of a run holding this signer.
  ReceiptSigningContext context() const;
};

// Reads the three signing variables (trimmed of white space; blank counts as
// unset) and builds the signer; refuses missing, partial or malformed
// settings. The decoded seed is wiped once the key is built.
std::expected<ConfiguredReceiptSigner, ReceiptSigningError> load_receipt_signer(const base::Environment& env);

// Removes every entry whose name begins with "ZELK_RECEIPT_SIGN_" (bytes,
// case-sensitive) and keeps the rest.
void strip_receipt_signing_env(base::Environment& env);

// Removes the same variables from the process's own environment, so a child
// started without an explicit environment cannot inherit the seed either.
void strip_receipt_signing_process_env();

// Removes the signing variables from the process environment, overwrites
// their values in the environment block the process started with and makes
// the process undumpable; snapshots taken before keep them. For a command
// that loads signers later from its snapshot, before any thread or child.
void hide_receipt_signing_process_env();

// What a command does before it runs anything: loads the signer from `env`,
// then strips the signing variables from `env` and from the process
// environment, overwrites their values in the environment block the process
// started with and makes the process undumpable, whether or not loading
// succeeded.
std::expected<ConfiguredReceiptSigner, ReceiptSigningError> take_receipt_signer(base::Environment& env);

// The TrustedReceiptKey the signer's own verifier trusts.
TrustedReceiptKey copy_signer_key_identity(std::string_view kid, const Ed25519KeyPair& key);

}  // namespace zelk::receipt
