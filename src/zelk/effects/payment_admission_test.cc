/*
 * Pins the issuing, signing and reading of payment admission tokens to exact bytes and error
 * texts. The issuing tests start from sample_request, change a member or two, and pass it with a
 * signer built from one fixed seed to issue_payment_admission_token. The expected canonical texts
 * are written out by hand, so a change in member order, escaping or the domain line shows up as a
 * failure. The last two tests drive the signer's factory and the request reader with input they
 * must refuse, the reader also with two texts it must accept.
 */
#include "zelk/effects/payment_admission.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/json_content.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::effects {
namespace {

// The seed 0x00..0x1f, standard padded base64.
const std::string kSeed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// The counterparty holds a non-ASCII letter and a quote so that the canonical text has to settle
// both: é stays raw UTF-8, the quote is escaped.
PaymentAdmissionRequest sample_request() {
  return PaymentAdmissionRequest{"principal:ops", "act-7", "ach", 1250, "USD", std::string("acct:é\"x"),
                                 "run-1",         "sha256:ab", "2027-01-01T00:00:00Z"};
}

// The seed is the same in each call, so two signers differ only in key id, and the public key of a
// fresh one verifies what another signed.
PaymentAdmissionSigner signer(std::string kid = "kid-1") {
  auto s = PaymentAdmissionSigner::from_env_values(std::move(kid), kSeed);
  EXPECT_TRUE(s.has_value());
  return *s;
}

TEST(PaymentAdmissionToken, SignsTheCanonicalTokenWithoutSigAndDigestsItWithSig) {
  auto issued = issue_payment_admission_token(sample_request(), signer());
  ASSERT_TRUE(issued.has_value());

  // Members stand in name order with no white space between them; the movement id hashes this text
  // after the domain line and a newline.
  const std::string body =
      R"({"act":"act-7","amount_minor":1250,"authority_digest":"sha256:ab","counterparty":"acct:é\"x",)"
      R"("currency":"USD","principal":"principal:ops","rail":"ach","run_id":"run-1"})";
  const std::string movement = base::sha256_prefixed_hex("zelk.money_movement.v1\n" + body);
  EXPECT_EQ(issued->money_movement_id, movement);
  EXPECT_EQ(issued->token.money_movement_id, movement);

  // The signed text adds audience, expires_at, kid, money_movement_id and purpose, each at its
  // sorted place. It has no sig member, as a signature cannot cover itself.
  const std::string signed_bytes =
      R"({"act":"act-7","amount_minor":1250,"audience":"rail_settlement","authority_digest":"sha256:ab",)"
      R"("counterparty":"acct:é\"x","currency":"USD","expires_at":"2027-01-01T00:00:00Z","kid":"kid-1",)"
      R"("money_movement_id":")" + movement + R"(","principal":"principal:ops","purpose":"zelk.payment_admission.v1",)"
      R"("rail":"ach","run_id":"run-1"})";
  ASSERT_TRUE(issued->token.sig.starts_with("base64:"));
  // 64 signature bytes take 86 unpadded base64 characters (63 bytes give 84, the last one 2), and
  // the prefix adds 7, which makes 93.
  EXPECT_EQ(issued->token.sig.size(), 93u);
  auto signature = base::base64url_decode_unpadded(issued->token.sig.substr(7));
  ASSERT_TRUE(signature.has_value());
  EXPECT_TRUE(receipt::ed25519_verify(signer().public_key(), signed_bytes, *signature));

  std::string with_sig = signed_bytes;
  // "sig" sorts after "run_id", so it comes last and goes in just before the closing brace, at
  // size() - 1.
  with_sig.insert(with_sig.size() - 1, R"(,"sig":")" + issued->token.sig + "\"");
  EXPECT_EQ(issued->token_canonical_json, with_sig);
  EXPECT_EQ(issued->token_digest, base::sha256_prefixed_hex(with_sig));

  // Deterministic: the same request, key id and seed give the same bytes.
  auto again = issue_payment_admission_token(sample_request(), signer());
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->token_canonical_json, issued->token_canonical_json);
}

TEST(PaymentAdmissionToken, LeavesAnAbsentCounterpartyOutOfEveryText) {
  PaymentAdmissionRequest request = sample_request();
  request.counterparty.reset();
  // Zero is an amount the issuer accepts, and it must be written out, not dropped like an absent
  // member.
  request.amount_minor = 0;
  auto issued = issue_payment_admission_token(request, signer());
  ASSERT_TRUE(issued.has_value());
  EXPECT_EQ(issued->token_canonical_json.find("counterparty"), std::string::npos);
  EXPECT_NE(issued->token_canonical_json.find(R"("amount_minor":0,)"), std::string::npos);
  auto parsed = base::parse_json_content(issued->token_canonical_json);
  ASSERT_TRUE(parsed.has_value());
  // A full token with sig has fourteen members; leaving out the counterparty makes thirteen.
  EXPECT_EQ(parsed->as_object().size(), 13u);
  auto output = write_payment_admission_output("success", *issued);
  ASSERT_TRUE(output.has_value());
  EXPECT_EQ(output->find("counterparty"), std::string::npos);
}

// The two issues differ only in expiry and key id, which both enter the signed text but not the
// movement id. The spaces around kid-2 must survive into the token.
TEST(PaymentAdmissionToken, TiesTheMovementIdToTheMovementAlone) {
  PaymentAdmissionRequest later = sample_request();
  later.expires_at = "2030-01-01T00:00:00Z";
  auto first = issue_payment_admission_token(sample_request(), signer("kid-1"));
  auto second = issue_payment_admission_token(later, signer(" kid-2 "));
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->money_movement_id, second->money_movement_id);
  EXPECT_NE(first->token.sig, second->token.sig);
  EXPECT_NE(first->token_digest, second->token_digest);
  EXPECT_EQ(second->token.kid, " kid-2 ");
}

TEST(PaymentAdmissionToken, RefusesTheFirstBlankMemberInCheckingOrder) {
  using Kind = PaymentAdmissionError::Kind;
  // The cases for principal, rail and counterparty blank a later member too, so they fail if the
  // checking order changes. U+00A0 has to count as blank, which a test for ASCII white space alone
  // would miss.
  struct Case {
    void (*edit)(PaymentAdmissionRequest&);
    std::string field;
  } cases[] = {
      {[](PaymentAdmissionRequest& r) { r.principal = "  "; r.act = ""; }, "principal"},
      {[](PaymentAdmissionRequest& r) { r.act = "\u00a0"; }, "act"},
      {[](PaymentAdmissionRequest& r) { r.rail = ""; r.currency = ""; }, "rail"},
      {[](PaymentAdmissionRequest& r) { r.currency = "\t"; }, "currency"},
      {[](PaymentAdmissionRequest& r) { r.counterparty = "  "; r.run_id = ""; }, "counterparty"},
      {[](PaymentAdmissionRequest& r) { r.run_id = "\n"; }, "run_id"},
      {[](PaymentAdmissionRequest& r) { r.authority_digest = ""; }, "authority_digest"},
      {[](PaymentAdmissionRequest& r) { r.expires_at = " "; }, "expires_at"},
  };
  for (const auto& c : cases) {
    PaymentAdmissionRequest request = sample_request();
    c.edit(request);
    auto issued = issue_payment_admission_token(request, signer());
    ASSERT_FALSE(issued.has_value()) << c.field;
    EXPECT_EQ(issued.error(), (PaymentAdmissionError{Kind::kEmptyRequestField, c.field}));
    EXPECT_EQ(issued.error().message(), "payment admission request field " + c.field + " is empty");
  }
}

TEST(PaymentAdmissionSigner, RefusesBlankKeyIdsAndAnySeedButCanonical32Bytes) {
  // 31, 32 and 33 bytes all encode to 44 characters (11 groups of 4), so the length of the text
  // cannot tell them apart; the decoded length has to be checked.
  const std::string seed31 = base::base64_encode(std::string(31, 'a'));
  const std::string seed33 = base::base64_encode(std::string(33, 'a'));
  // The last four cases spoil the good seed with white space after or before it, a dropped "=",
  // and a "-" that only the URL-safe alphabet has. None may be trimmed or repaired.
  struct Case {
    std::string kid, key, message;
  } cases[] = {
      {" \t", kSeed, "payment admission signer key id is missing"},
      {"k", seed31, "payment admission signer key material is malformed"},
      {"k", seed33, "payment admission signer key material is malformed"},
      {"k", kSeed + "\n", "payment admission signer key material is malformed"},
      {"k", " " + kSeed, "payment admission signer key material is malformed"},
      {"k", kSeed.substr(0, 43), "payment admission signer key material is malformed"},
      {"k", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh-=", "payment admission signer key material is malformed"},
  };
  for (const auto& c : cases) {
    auto s = PaymentAdmissionSigner::from_env_values(c.kid, c.key);
    ASSERT_FALSE(s.has_value()) << c.key;
    EXPECT_EQ(s.error().message(), c.message);
  }
}

TEST(PaymentAdmissionRequestReader, ReadsObjectsAndArraysStrictly) {
  // The amount is the largest uint64_t, which a reader going through double or a signed integer
  // would lose. An explicit null reads as no counterparty.
  auto object = read_payment_admission_request(
      R"( {"principal":" p ","act":"a","rail":"r","amount_minor":18446744073709551615,"currency":"c",)"
      R"("counterparty":null,"run_id":"x","authority_digest":"d","expires_at":"e"} )");
  ASSERT_TRUE(object.has_value()) << object.error().to_string();
  EXPECT_EQ(object->principal, " p ");
  EXPECT_EQ(object->amount_minor, UINT64_MAX);
  EXPECT_FALSE(object->counterparty.has_value());
  // The array form assigns values by position, so the order of the nine members is part of the
  // input format.
  auto array = read_payment_admission_request(R"(["p","a","r",5,"c","cp","x","d","e"])");
  ASSERT_TRUE(array.has_value()) << array.error().to_string();
  EXPECT_EQ(array->counterparty, "cp");

  // The cases with -1, 1.5 and "100" also lack later members, yet must report the amount: a bad
  // value is refused where it is met, before missing members are looked for.
  struct Case {
    std::string text, starts;
  } refusals[] = {
      {R"({"principal":"p","act":"a","rail":"r","amount_minor":1,"currency":"c","run_id":"x","authority_digest":"d","expires_at":"e","memo":1})",
       "unknown field `memo`, expected one of `principal`, `act`, `rail`, `amount_minor`, `currency`, `counterparty`, `run_id`, `authority_digest`, `expires_at`"},
      {R"({"principal":"p","principal":"q"})", "duplicate field `principal`"},
      {R"({"principal":"p","act":"a","rail":"r","currency":"c","run_id":"x","authority_digest":"d","expires_at":"e"})",
       "missing field `amount_minor`"},
      {R"({"principal":"p","act":"a","rail":"r","amount_minor":-1})", "invalid value: integer `-1`"},
      {R"({"principal":"p","act":"a","rail":"r","amount_minor":1.5})", "invalid type: floating point `1.5`"},
      {R"({"principal":"p","act":"a","rail":"r","amount_minor":"100"})", "invalid type: string \"100\""},
      {R"(["p","a","r",5])", "invalid length 4, expected struct PaymentAdmissionRequest with 9 elements"},
      {R"("p")", "invalid type: string \"p\", expected struct PaymentAdmissionRequest"},
      {R"(["p","a","r",5,"c",null,"x","d","e"] x)", "trailing characters"},
  };
  for (const auto& c : refusals) {
    auto r = read_payment_admission_request(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_TRUE(r.error().to_string().starts_with(c.starts)) << r.error().to_string();
  }
}

}  // namespace
}  // namespace zelk::effects
