// Sealed receipts for the store and verification tests: a small step
// skeleton, sealed locally or with a production Ed25519 signer from a fixed seed.
#pragma once

#include <memory>
#include <string>

#include "zelk/base/base64.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/signing_settings.h"

namespace zelk::receipt::testing {

inline Seal closed_seal(const std::string& at = "2024-05-01T10:00:00.000Z") {
  return Seal{ClosureDisposition::kClosed, NonEmptyString::of("step_closed"), NonEmptyString::of("done"),
              DateTimeString::of(at), DateTimeString::of(at), {}};
}

inline ReceiptSkeletonInput step_skeleton(const std::string& run, const std::string& step) {
  return ReceiptSkeletonInput{.id = "hrn_rcpt_" + run + "_" + step,
                              .subject_kind = "skill",
                              .run_id = run,
                              .step_id = step,
                              .created_at = "2024-05-01T10:00:00.000Z",
                              .seal = closed_seal()};
}

// A signer of issuer type "ci" under key id "test-key" from a 32-byte seed.
inline ConfiguredReceiptSigner test_signer(char seed_byte = '\x05', const char* type = "ci") {
  base::Environment env(base::Environment::Map{
      {"ZELK_RECEIPT_SIGN_KID", "test-key"},
      {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, seed_byte))},
      {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", type}});
  return *load_receipt_signer(env);
}

inline ReceiptSigningContext make_context(std::shared_ptr<const ReceiptSigner> signer,
                                          std::shared_ptr<const ReceiptSignatureVerifier> verifier, bool production) {
  ReceiptSigningContext context;
  context.signer = std::move(signer);
  context.verifier = std::move(verifier);
  context.production = production;
  return context;
}

// A step receipt sealed under `context`; the step id makes it unique.
inline Receipt sealed_step(const ReceiptSigningContext& context, const std::string& step = "s1",
                           const std::string& run = "run1") {
  Receipt r = build_unsigned_receipt(step_skeleton(run, step));
  (void)seal_receipt(r, context);
  return r;
}

}  // namespace zelk::receipt::testing
