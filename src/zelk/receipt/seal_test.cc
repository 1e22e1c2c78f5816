/*
 * Checks sealing from the skeleton to the finished receipt, both locally and with a real Ed25519
 * test signer, and the reading of effect verification references from metadata. The real signer
 * shows which changes affect the id, digest and signature. Scripted signers and verifiers then
 * drive the refusals, each compared by its full message, along with whether signing was reached at
 * all.
 */
#include "zelk/receipt/seal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>

#include "zelk/receipt/canonical.h"
#include "zelk/receipt/store_testing.h"

namespace zelk::receipt {
namespace {

using testing::sealed_step;
using testing::step_skeleton;
using testing::test_signer;

// Stricter than the check on a signer's key hash: computed addresses must use lower-case hex,
// while key hashes may use either case.
bool is_content_address(std::string_view id) {
  if (id.size() != 71 || !id.starts_with("sha256:")) return false;
  for (char c : id.substr(7))
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

TEST(SealReceipt, LocalSealingUsesPlaceholderIssuerAndPseudoSignature) {
  // The placeholders are checked before sealing, because sealing overwrites the signature and
  // digest in the same object.
  Receipt r = build_unsigned_receipt(step_skeleton("run1", "s1"));
  EXPECT_EQ(r.signature.value.str(), "sig:pending");
  EXPECT_EQ(r.digest.str(), "sha256:runtime-skeleton");
  EXPECT_EQ(r.idempotency.intent_key.str(), "sha256:run1-s1-intent");
  EXPECT_EQ(r.subject.ref.uri.str(), "hrn_run1_s1");
  EXPECT_EQ(r.authority.actor_ref.uri.str(), "zelk:principal:local_runtime");
  EXPECT_EQ(r.authority.enforcement.profile_hash.str(), "sha256:runtime-skeleton-enforcement");
  ASSERT_TRUE(r.lineage.has_value());

  // A default context isn't in production mode, so no signer or verifier is needed.
  auto digest = seal_receipt(r, ReceiptSigningContext{});
  ASSERT_TRUE(digest) << digest.error().message();
  EXPECT_EQ(r.issuer.type, ReceiptIssuerType::kLocal);
  EXPECT_EQ(r.issuer.kid.str(), "runtime-skeleton");
  EXPECT_EQ(r.issuer.public_key_sha256.str(), "sha256:runtime-skeleton-public");
  EXPECT_TRUE(is_content_address(r.id.str())) << r.id.str();
  // Recomputing from the sealed receipt must give the stored id. This holds only if the address
  // doesn't depend on the id, digest or signature that were replaced after it was computed.
  EXPECT_EQ(r.id.str(), *receipt_content_address(r));
  EXPECT_EQ(*digest, r.digest.str());
  // The same goes for the body digest, which must not depend on the digest and signature fields
  // written after it.
  EXPECT_EQ(r.digest.str(), *receipt_body_digest(r));
  EXPECT_EQ(r.signature.value.str(), "sig:" + r.digest.str());
}

TEST(SealReceipt, ProductionSignatureCoversTheDigestTextAndIsDeterministic) {
  auto signer = test_signer();
  Receipt a = sealed_step(signer.context());
  ReceiptSkeletonInput other = step_skeleton("run1", "s1");
  // The second receipt differs from the first only in its provisional id. Equal ids, digests and
  // signatures below then prove that this value has no influence on the sealed result.
  other.id = "another provisional id";
  Receipt b = build_unsigned_receipt(std::move(other));
  ASSERT_TRUE(seal_receipt(b, signer.context()));

  EXPECT_EQ(a.issuer.type, ReceiptIssuerType::kCi);
  EXPECT_EQ(a.issuer.kid.str(), "test-key");
  EXPECT_EQ(a.id.str(), b.id.str());
  EXPECT_EQ(a.digest.str(), b.digest.str());
  EXPECT_EQ(a.signature.value.str(), b.signature.value.str());
  ASSERT_TRUE(a.signature.value.str().starts_with("base64:"));
  // An Ed25519 signature has 64 bytes, which take 86 base64 characters without padding. With the 7
  // characters of "base64:" that makes 93; padded text would give 95.
  EXPECT_EQ(a.signature.value.str().size(), 93u);
  auto raw = base::decode_base64_lenient(a.signature.value.str().substr(7));
  ASSERT_TRUE(raw);
  const auto& pub = signer.signer->key().public_key();
  // The key is held as a byte container, while the verify call here is given a string, so the
  // bytes are copied over unchanged.
  std::string pub_bytes(pub.begin(), pub.end());
  EXPECT_TRUE(ed25519_verify(pub_bytes, a.digest.str(), *raw));
  // Dropping the "sha256:" prefix must break verification, which proves that the signed message is
  // the whole digest text and not just its hex part.
  EXPECT_FALSE(ed25519_verify(pub_bytes, a.digest.str().substr(7), *raw));
}

TEST(SealReceipt, ResealingAfterALineageChangeKeepsIdAndChangesDigest) {
  auto signer = test_signer();
  Receipt r = sealed_step(signer.context());
  // Copies are needed because sealing again overwrites all three fields in place.
  std::string id = r.id.str(), digest = r.digest.str(), signature = r.signature.value.str();
  // The parent lies outside the content address but inside the body digest. A receipt can
  // therefore be linked to a parent and sealed again without breaking references to its id.
  r.lineage->parent = Reference{base::ReferenceKind::kReceipt, NonEmptyString::of("zelk:receipt:sha256:aa")};
  ASSERT_TRUE(seal_receipt(r, signer.context()));
  EXPECT_EQ(r.id.str(), id);
  EXPECT_NE(r.digest.str(), digest);
  EXPECT_NE(r.signature.value.str(), signature);
}

// Returns a fixed issuer and signature whatever it is asked to sign, so a test can present
// combinations that a real signer wouldn't produce.
class ScriptedSigner : public ReceiptSigner {
 public:
  ScriptedSigner(ReceiptIssuer issuer, std::string value) : issuer_(std::move(issuer)), value_(std::move(value)) {}
  ReceiptIssuer issuer() const override { return issuer_; }
  std::expected<std::string, ReceiptSigningError> sign(std::string_view) const override {
    ++calls;
    return value_;
  }
  // Mutable because sign() is const and still has to count its calls.
  mutable std::atomic<int> calls{0};

 private:
  ReceiptIssuer issuer_;
  std::string value_;
};

// Accepts every signature when it has no answer, otherwise refuses with the given error. It
// ignores its arguments, so the outcome depends on the table alone.
class ScriptedVerifier : public ReceiptSignatureVerifier {
 public:
  explicit ScriptedVerifier(std::optional<SignatureVerificationError> answer) : answer_(answer) {}
  SignatureCheck verify_signature(const ReceiptIssuer&, std::string_view, std::string_view) const override {
    if (answer_) return std::unexpected(*answer_);
    return {};
  }

 private:
  std::optional<SignatureVerificationError> answer_;
};

TEST(SealReceipt, ProductionRefusesUnusableSignersWithTheirTexts) {
  using E = SignatureVerificationError;
  // Upper-case digits make the valid rows also prove that the key hash check ignores case.
  const std::string hex64(64, 'A');
  struct Case {
    const char* name;
    ReceiptIssuerType type;
    std::string kid;
    std::string key_hash;
    std::string value;
    std::optional<E> verifier_answer;
    std::optional<std::string> error;  // none: sealed
    // Tells whether sign() must have been called. Issuer faults are found before signing, so their
    // rows expect false, while a bad signature can be noticed only afterwards.
    bool signs;
  };
  // The length rows sit on either side of the valid 71: dropping one digit gives 7 + 63 = 70,
  // adding one gives 72. The value "sig" lacks the colon of the pseudo prefix, so it passes that
  // check and is left to the verifier.
  const Case cases[] = {
      {"upper-case key hash", ReceiptIssuerType::kHosted, "k", "sha256:" + hex64, "base64:x", {}, {}, true},
      {"local issuer", ReceiptIssuerType::kLocal, "k", "sha256:" + hex64, "base64:x", {},
       "production receipt signer issuer type is unsupported", false},
      {"verifier issuer", ReceiptIssuerType::kVerifier, "k", "sha256:" + hex64, "base64:x", {},
       "production receipt signer issuer type is unsupported", false},
      {"blank kid", ReceiptIssuerType::kCi, " \t", "sha256:" + hex64, "base64:x", {},
       "production receipt signer key id is missing", false},
      {"blank key hash", ReceiptIssuerType::kCi, "k", "   ", "base64:x", {},
       "production receipt signer public key hash is missing", false},
      {"70-byte key hash", ReceiptIssuerType::kCi, "k", "sha256:" + hex64.substr(1), "base64:x", {},
       "production receipt signer public key hash is malformed", false},
      {"72-byte key hash", ReceiptIssuerType::kCi, "k", "sha256:" + hex64 + "A", "base64:x", {},
       "production receipt signer public key hash is malformed", false},
      {"other prefix", ReceiptIssuerType::kCi, "k", "sha512:" + hex64, "base64:x", {},
       "production receipt signer public key hash is malformed", false},
      {"pseudo signature", ReceiptIssuerType::kCi, "k", "sha256:" + hex64, "sig:whatever", {},
       "production receipt signer returned a local pseudo signature", true},
      {"short value judged by the verifier", ReceiptIssuerType::kCi, "k", "sha256:" + hex64, "sig",
       E::kMalformedSignature, "production receipt signature did not verify: MalformedSignature", true},
      {"verifier refuses", ReceiptIssuerType::kCi, "k", "sha256:" + hex64, "base64:x", E::kKeyHashMismatch,
       "production receipt signature did not verify: KeyHashMismatch", true},
  };
  for (const auto& c : cases) {
    // A new signer for each row starts its call count at zero. The test keeps its own pointer so
    // that it can read the count after sealing.
    auto signer = std::make_shared<ScriptedSigner>(
        ReceiptIssuer{c.type, NonEmptyString::of(c.kid), NonEmptyString::of(c.key_hash)}, c.value);
    ReceiptSigningContext context = testing::make_context(signer, std::make_shared<ScriptedVerifier>(c.verifier_answer), true);
    Receipt r = build_unsigned_receipt(step_skeleton("run", "s"));
    auto sealed = seal_receipt(r, context);
    if (c.error) {
      ASSERT_FALSE(sealed) << c.name;
      EXPECT_EQ(sealed.error().message(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(sealed) << c.name << ": " << sealed.error().message();
      // The signature must be stored exactly as the signer returned it.
      EXPECT_EQ(r.signature.value.str(), c.value) << c.name;
    }
    EXPECT_EQ(signer->calls.load() > 0, c.signs) << c.name;
  }
}

TEST(SealReceipt, ProductionWithoutSignerOrVerifierFails) {
  auto signer = test_signer();
  ReceiptSigningContext no_signer = testing::make_context(nullptr, signer.verifier, true);
  ReceiptSigningContext no_verifier = testing::make_context(signer.signer, nullptr, true);
  // One receipt serves both calls, since each is refused before the receipt is changed. Each
  // context lacks just one part, so the messages show which one was missed.
  Receipt r = build_unsigned_receipt(step_skeleton("run", "s"));
  EXPECT_EQ(seal_receipt(r, no_signer).error().message(), "production receipt signing requires a signer");
  EXPECT_EQ(seal_receipt(r, no_verifier).error().message(), "production receipt signing requires a verifier");
}

TEST(EffectVerificationRefs, ReadsTheRecordUnderItsKey) {
  // A reference in its JSON form, used by the row that expects one entry.
  const JsonValue ref(JsonObject{{"type", JsonValue("receipt")}, {"uri", JsonValue("zelk:x")}});
  struct Case {
    const char* name;
    std::optional<JsonObject> metadata;
    size_t refs;
    // A part of the message is enough, because the reader may put more text around it.
    const char* error_part;  // nullptr: read
  };
  // The record may also be given as an array holding its fields in order: [[]] is a record whose
  // refs are empty. An empty array lacks that field and [[], 1] has one too many, and each has its
  // own message. An unknown member is refused rather than ignored.
  const Case cases[] = {
      {"no metadata", std::nullopt, 0, nullptr},
      {"no key", JsonObject{{"other", JsonValue(1)}}, 0, nullptr},
      {"empty refs", JsonObject{{"zelk_effect_verification_refs", JsonValue(JsonObject{{"refs", JsonValue(base::JsonArray{})}})}}, 0, nullptr},
      {"one ref", JsonObject{{"zelk_effect_verification_refs", JsonValue(JsonObject{{"refs", JsonValue(base::JsonArray{ref})}})}}, 1, nullptr},
      {"array form", JsonObject{{"zelk_effect_verification_refs", JsonValue(base::JsonArray{JsonValue(base::JsonArray{})})}}, 0, nullptr},
      {"extra member",
       JsonObject{{"zelk_effect_verification_refs",
                   JsonValue(JsonObject{{"refs", JsonValue(base::JsonArray{})}, {"zz", JsonValue(true)}})}},
       0, "unknown field `zz`, expected `refs`"},
      {"missing refs", JsonObject{{"zelk_effect_verification_refs", JsonValue(JsonObject{})}}, 0, "missing field `refs`"},
      {"empty array", JsonObject{{"zelk_effect_verification_refs", JsonValue(base::JsonArray{})}}, 0,
       "invalid length 0, expected struct EffectVerificationRefsMetadata with 1 element"},
      {"long array",
       JsonObject{{"zelk_effect_verification_refs", JsonValue(base::JsonArray{JsonValue(base::JsonArray{}), JsonValue(1)})}},
       0, "invalid length 2, expected fewer elements in array"},
      {"string", JsonObject{{"zelk_effect_verification_refs", JsonValue("x")}}, 0,
       "expected struct EffectVerificationRefsMetadata"},
  };
  for (const auto& c : cases) {
    auto refs = effect_verification_refs_from_metadata(c.metadata);
    // The rows that expect an error leave the count at 0, and it isn't looked at for them.
    if (c.error_part) {
      ASSERT_FALSE(refs) << c.name;
      EXPECT_NE(refs.error().find(c.error_part), std::string::npos) << c.name << ": " << refs.error();
    } else {
      ASSERT_TRUE(refs) << c.name << ": " << refs.error();
      EXPECT_EQ(refs->size(), c.refs) << c.name;
    }
  }
}

}  // namespace
}  // namespace zelk::receipt
