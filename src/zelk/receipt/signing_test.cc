/*
 * Pins down which error signature verification gives for a range of bad inputs, and which
 * signatures a context accepts in and out of production. Both tables start from one signature that
 * is valid for a key built from a fixed seed, then vary the issuer, the value, the message or the
 * context. The first table calls the key verifier directly; the second goes through
 * ReceiptSigningContext, which may hold such a verifier inside. A last test checks how a rejection
 * is put into words.
 */
#include "zelk/receipt/signing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>

#include "zelk/base/base64.h"

namespace zelk::receipt {
namespace {

using E = SignatureVerificationError;

struct Fixture {
  // Members are initialised in the order they are declared, and pub, raw and value each read ones
  // above them, so this order must stay.
  Ed25519KeyPair key = *Ed25519KeyPair::from_seed(std::string(32, '\x01'));
  std::string pub = std::string(key.public_key().begin(), key.public_key().end());
  std::string message = "sha256:" + std::string(64, 'a');
  std::string raw = key.sign(message);
  std::string value = "base64:" + base::base64url_encode(raw);
  // With no arguments this describes the fixture's own key: a hosted issuer, kid "k" and the hash
  // of the whole public key. A case passes only the parts it wants to differ.
  ReceiptIssuer issuer(ReceiptIssuerType type = ReceiptIssuerType::kHosted, std::string kid = "k",
                       std::optional<std::string> hash = std::nullopt) const {
    return ReceiptIssuer{type, NonEmptyString::of(kid), NonEmptyString::of(hash.value_or(public_key_sha256(pub)))};
  }
};

TEST(TrustedKeyVerifier, AnswersEachFaultWithItsValue) {
  Fixture f;
  std::string upper_hash = public_key_sha256(f.pub);
  // The first seven characters stay as they are, so only the digits after them change case; the
  // row using this hash shows that hashes are compared exactly.
  std::transform(upper_hash.begin() + 7, upper_hash.end(), upper_hash.begin() + 7, ::toupper);
  // The "short" entry holds 16 of the key's 32 bytes, while its row's issuer still carries the
  // hash of the full key. The expected kMalformedKey therefore means the length is judged before
  // the hash.
  TrustedKeyReceiptVerifier verifier({{"k", f.pub}, {"short", f.pub.substr(0, 16)}});
  struct Case {
    const char* name;
    ReceiptIssuer issuer;
    std::string value;
    std::string message;
    std::optional<E> error;
  };
  const Case cases[] = {
      {"valid", f.issuer(), f.value, f.message, std::nullopt},
      {"standard padded", f.issuer(), "base64:" + base::base64_encode(f.raw), f.message, std::nullopt},
      {"local issuer", f.issuer(ReceiptIssuerType::kLocal), f.value, f.message, E::kUnsupportedIssuer},
      {"verifier issuer", f.issuer(ReceiptIssuerType::kVerifier), f.value, f.message, E::kUnsupportedIssuer},
      {"blank kid", f.issuer(ReceiptIssuerType::kCi, " "), f.value, f.message, E::kMissingKey},
      {"kid with space", f.issuer(ReceiptIssuerType::kCi, "k "), f.value, f.message, E::kMissingKey},
      {"short key", f.issuer(ReceiptIssuerType::kCi, "short"), f.value, f.message, E::kMalformedKey},
      {"upper-case hash", f.issuer(ReceiptIssuerType::kCi, "k", upper_hash), f.value, f.message, E::kKeyHashMismatch},
      {"capital prefix", f.issuer(), "Base64:" + f.value.substr(7), f.message, E::kMalformedSignature},
      {"63 bytes", f.issuer(), "base64:" + base::base64url_encode(f.raw.substr(1)), f.message, E::kMalformedSignature},
      {"65 bytes", f.issuer(), "base64:" + base::base64url_encode(f.raw + "x"), f.message, E::kMalformedSignature},
      {"other message", f.issuer(), f.value, f.message + "b", E::kSignatureMismatch},
  };
  for (const auto& c : cases) {
    auto result = verifier.verify_signature(c.issuer, c.value, c.message);
    if (c.error) {
      // ASSERT leaves the test at once, so error() is not read from a result that succeeded; the
      // remaining cases are then not run.
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
  EXPECT_EQ(TrustedKeyReceiptVerifier({}).verify_signature(f.issuer(), f.value, f.message).error(), E::kMissingKey);
}

TEST(SigningContext, PseudoSignaturesOnlyOutsideProductionAndOnlyForLocalIssuers) {
  Fixture f;
  auto inner = std::make_shared<TrustedKeyReceiptVerifier>(std::vector<TrustedReceiptKey>{{"k", f.pub}});
  ReceiptSigningContext dev;
  ReceiptSigningContext dev_with_inner;
  dev_with_inner.verifier = inner;
  ReceiptSigningContext prod;
  prod.production = true;
  prod.verifier = inner;
  auto local = f.issuer(ReceiptIssuerType::kLocal);
  // A pseudo signature is "sig:" and the message itself, so one extra "0" makes it a signature of
  // another message.
  std::string pseudo = "sig:" + f.message;
  struct Case {
    const char* name;
    const ReceiptSigningContext* ctx;
    ReceiptIssuer issuer;
    std::string value;
    std::optional<E> error;
  };
  // In production the local pseudo signature is refused for its form, not for its issuer, although
  // the first test shows the key verifier refusing a local issuer too.
  const Case cases[] = {
      {"dev pseudo", &dev, local, pseudo, std::nullopt},
      {"dev pseudo other digest", &dev, local, pseudo + "0", E::kSignatureMismatch},
      {"dev pseudo under hosted issuer", &dev, f.issuer(), pseudo, E::kUnsupportedIssuer},
      {"dev base64 without inner", &dev, f.issuer(), f.value, E::kMissingKey},
      {"dev base64 with inner", &dev_with_inner, f.issuer(), f.value, std::nullopt},
      {"prod pseudo", &prod, local, pseudo, E::kMalformedSignature},
      {"prod base64", &prod, f.issuer(), f.value, std::nullopt},
  };
  for (const auto& c : cases) {
    auto result = c.ctx->verify_signature(c.issuer, c.value, f.message);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(SigningError, RendersRejectedValueByName) {
  EXPECT_EQ((ReceiptSigningError{ReceiptSigningError::Kind::kSignatureRejected, E::kKeyHashMismatch}).message(),
            "production receipt signature did not verify: KeyHashMismatch");
}

}  // namespace
}  // namespace zelk::receipt
