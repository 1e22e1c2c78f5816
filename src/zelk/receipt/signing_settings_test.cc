/*
 * Runs the loader over a table of environments, each paired with an exact error text or with none,
 * then checks one loaded signer by verifying its signature with the verifier built beside it.
 * Another test strips both a map and the real process environment and looks at what is left. The
 * variable names are spelled out instead of taken from the header's constants, so renaming a
 * variable there makes these tests fail.
 */
#include "zelk/receipt/signing_settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <optional>
#include <string>

#include "zelk/base/base64.h"

namespace zelk::receipt {
namespace {

// Exactly the seed size; the 31- and 33-byte cases are made by cutting or adding one byte.
const std::string kSeed(32, '\x07');
const std::string kKid = "ZELK_RECEIPT_SIGN_KID";
const std::string kSeedVar = "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64";
const std::string kType = "ZELK_RECEIPT_SIGN_ISSUER_TYPE";

TEST(SigningSettings, RefusesMissingPartialAndMalformedSettings) {
  const std::string good = base::base64_encode(kSeed);
  // 32 bytes are ten groups of three and two bytes over, so the padded text has 44 characters and
  // ends in a single "=".
  std::string std_unpadded = good.substr(0, good.size() - 1);  // 43 chars, standard alphabet
  // The seed's own encoding has neither "+" nor "/", so without padding it would also be valid
  // URL-safe text. The leading "+" ties it to the standard alphabet, and the length still fits 32
  // bytes, so the refusal is about the missing padding.
  std::string with_plus = "+" + std_unpadded.substr(1);
  const std::string missing =
      "governed runtime receipt signing requires ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and "
      "ZELK_RECEIPT_SIGN_ISSUER_TYPE";
  // Differs from the text above in its first words and its ending, which tells a partial set from
  // an empty one.
  const std::string together =
      "production receipt signing requires ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and "
      "ZELK_RECEIPT_SIGN_ISSUER_TYPE to be set together";
  struct Case {
    const char* name;
    base::Environment::Map env;
    std::optional<std::string> error;  // none: loads
  };
  // Blank values count as unset, so three blanks give the same text as no variables. "type before
  // seed" has both a bad type and a bad seed and expects the type's error, which pins the order of
  // the checks. " hosted " loads because values are trimmed, while "Hosted" is refused because
  // case matters.
  const Case cases[] = {
      {"nothing", {}, missing},
      {"only blanks", {{kKid, "  "}, {kSeedVar, "\t"}, {kType, " "}}, missing},
      {"only type", {{kType, "ci"}}, together},
      {"only kid", {{kKid, "k"}}, together},
      {"kid and type", {{kKid, "k"}, {kType, "ci"}}, together},
      {"no type", {{kKid, "k"}, {kSeedVar, good}}, "production receipt signer issuer type is missing"},
      {"blank type", {{kKid, "k"}, {kSeedVar, good}, {kType, " "}}, "production receipt signer issuer type is missing"},
      {"type case", {{kKid, "k"}, {kSeedVar, good}, {kType, "Hosted"}}, "production receipt signer issuer type is unsupported"},
      {"local type", {{kKid, "k"}, {kSeedVar, good}, {kType, "local"}}, "production receipt signer issuer type is unsupported"},
      {"type before seed", {{kKid, "k"}, {kSeedVar, "!!"}, {kType, "verifier"}},
       "production receipt signer issuer type is unsupported"},
      {"padded standard", {{kKid, "k"}, {kSeedVar, good}, {kType, " hosted "}}, std::nullopt},
      {"url unpadded", {{kKid, "k"}, {kSeedVar, base::base64url_encode(kSeed)}, {kType, "ci"}}, std::nullopt},
      {"standard without padding", {{kKid, "k"}, {kSeedVar, with_plus}, {kType, "ci"}},
       "production receipt signer key material is malformed"},
      {"31 bytes", {{kKid, "k"}, {kSeedVar, base::base64_encode(kSeed.substr(1))}, {kType, "ci"}},
       "production receipt signer key material is malformed"},
      {"33 bytes", {{kKid, "k"}, {kSeedVar, base::base64_encode(kSeed + "x")}, {kType, "ci"}},
       "production receipt signer key material is malformed"},
  };
  // An ASSERT leaves the whole test, so the cases after a failing one do not run; the streamed
  // name tells which it was.
  for (const auto& c : cases) {
    auto signer = load_receipt_signer(base::Environment(c.env));
    if (c.error) {
      // Must stop the test here, because error() may not be called on a result that holds a
      // signer.
      ASSERT_FALSE(signer) << c.name;
      EXPECT_EQ(signer.error().message(), *c.error) << c.name;
    } else {
      // The streamed error() is evaluated only when the assertion fails, which is when there is an
      // error to read.
      ASSERT_TRUE(signer) << c.name << ": " << signer.error().message();
    }
  }
}

TEST(SigningSettings, BuildsIssuerAndSelfTrustingVerifier) {
  auto signer = load_receipt_signer(base::Environment(
      {{kKid, " key-1 "}, {kSeedVar, base::base64url_encode(kSeed)}, {kType, "hosted"}}));
  ASSERT_TRUE(signer);
  ReceiptIssuer issuer = signer->signer->issuer();
  EXPECT_EQ(issuer.type, ReceiptIssuerType::kHosted);
  // The spaces around the key id in the setting are gone.
  EXPECT_EQ(issuer.kid.str(), "key-1");
  const auto& pub = signer->signer->key().public_key();
  // Recomputed from the raw key bytes, as the verifier does when it compares hashes.
  EXPECT_EQ(issuer.public_key_sha256.str(), public_key_sha256(std::string(pub.begin(), pub.end())));
  auto value = signer->signer->sign("sha256:abc");
  ASSERT_TRUE(value);
  // 7 characters of prefix and 86 for the 64 signature bytes.
  EXPECT_EQ(value->size(), 93u);
  EXPECT_TRUE(value->starts_with("base64:"));
  // The prefix has none of these characters either, so the whole value can be searched.
  EXPECT_EQ(value->find_first_of("=+/"), std::string::npos);
  EXPECT_TRUE(signer->verifier->verify_signature(issuer, *value, "sha256:abc"));
}

TEST(SigningSettings, StripsEverySigningVariableFromMapAndProcess) {
  // The bare prefix counts as a match and must go. The VERIFY name and the lowercase name must
  // stay, as the match is on exact bytes.
  base::Environment env({{kKid, "k"},
                         {"ZELK_RECEIPT_SIGN_", "x"},
                         {"ZELK_RECEIPT_SIGN_OTHER", "y"},
                         {"ZELK_RECEIPT_VERIFY_KID", "v"},
                         {"zelk_receipt_sign_kid", "lower"}});
  ::setenv("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "secret", 1);
  ::setenv("ZELK_RECEIPT_SIGN_TEST_EXTRA", "secret", 1);
  // The map has a key id but neither seed nor type, so loading fails; the checks below thus show
  // that stripping happens after a refusal too.
  auto signer = take_receipt_signer(env);
  EXPECT_FALSE(signer);
  EXPECT_EQ(env.vars(), (base::Environment::Map{{"ZELK_RECEIPT_VERIFY_KID", "v"}, {"zelk_receipt_sign_kid", "lower"}}));
  EXPECT_EQ(::getenv("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64"), nullptr);
  // No setting has this name, so its removal shows that the prefix decides, not a list of known
  // variables.
  EXPECT_EQ(::getenv("ZELK_RECEIPT_SIGN_TEST_EXTRA"), nullptr);
}

// A 32-byte seed is always a key, so the library refuses one only for want
// of memory: that is said, and never blamed on the key.
TEST(SigningSettings, SaysAnAllocationFailureIsNoFaultOfTheKey) {
  // The errors are built directly, so this pins the two texts and not the choice between them,
  // which the loader makes by the size of the decoded seed.
  EXPECT_EQ(ReceiptSigningError{ReceiptSigningError::Kind::kSignerKeyOutOfMemory}.message(),
            "production receipt signer key could not be loaded: out of memory");
  EXPECT_EQ(ReceiptSigningError{ReceiptSigningError::Kind::kSignerKeyMaterialMalformed}.message(),
            "production receipt signer key material is malformed");
}

}  // namespace
}  // namespace zelk::receipt
