/*
 * Builds signed notary documents in memory, damages them in chosen places and compares the
 * verdicts, reports, canonical bytes and key parsing with fixed expectations. The document helper
 * signs the payload between its two hooks: edit_payload changes what is signed, while
 * edit_document changes the finished document after signing. A case picks its hook by whether the
 * signature should cover the change. Keys come from fixed seed bytes, so each run signs with the
 * same ones.
 */
#include "zelk/receipt/notary.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

#include "zelk/base/base64.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::receipt {
namespace {

using base::JsonObject;
using base::JsonValue;

// The length is given because the last byte is zero: a plain C string would stop before it and
// keep 11 bytes.
const std::string kSpkiPrefix{"\x30\x2a\x30\x05\x06\x03\x2b\x65\x70\x03\x21\x00", 12};

// A signer whose key pair comes from 32 copies of one byte, so different bytes stand for different
// notaries. pub repeats the public key as a raw string, the form in which trusted keys are passed
// to the check.
struct Notary {
  Ed25519KeyPair key;
  std::string pub;
  explicit Notary(char seed_byte) : key(*Ed25519KeyPair::from_seed(std::string(32, seed_byte))) {
    pub.assign(key.public_key().begin(), key.public_key().end());
  }
  // Header and key together are 44 bytes, written as one base64 line of 60 characters.
  std::string pem() const {
    return "-----BEGIN PUBLIC KEY-----\n" + base::base64_encode(kSpkiPrefix + pub) + "\n-----END PUBLIC KEY-----\n";
  }
};

// The text must be valid JSON, since the result is dereferenced without a test.
JsonValue parse(std::string_view text) { return *base::deserialize_json_value(text); }

// Walks down object members by name and returns a reference into v. A missing last name is
// created, which lets callers assign new members; the values on the way there must be objects.
JsonValue& at(JsonValue& v, std::initializer_list<std::string_view> path) {
  JsonValue* cur = &v;
  for (auto name : path) cur = &cur->as_object()[std::string(name)];
  return *cur;
}

// A well-formed document: the projection agrees with the payload, the seal is
// signed by `signer`, and the signer's own key is embedded.
std::string document(const Notary& signer, const std::function<void(JsonValue&)>& edit_payload = {},
                     const std::function<void(JsonValue&)>& edit_document = {}) {
  // The digest member describes the receipt and has to equal the one in the receipt below. It is
  // not the seal's digest, which is taken over the whole canonical payload.
  JsonValue payload = parse(
      R"({"digest":"sha256:)" + std::string(64, 'a') + R"(","mode":"hosted","binary_version":"1.4.0","n":[1,2.5]})");
  // Comes before the canonical bytes are made, so the digest and signature cover the edit and only
  // the projection can disagree with it.
  if (edit_payload) edit_payload(payload);
  std::string canonical = canonical_notary_payload(payload).value();
  std::string digest = base::sha256_prefixed_hex(canonical);
  JsonValue doc = parse(R"({"receipt":{"digest":"sha256:)" + std::string(64, 'a') +
                        R"(","mode":"hosted","binary_version":"1.4.0","notary_verification":{"counter_seal":{
                          "schema":"zelk.counter_seal.v1","signature":{"alg":"Ed25519"}}}}})");
  JsonValue& seal = at(doc, {"receipt", "notary_verification", "counter_seal"});
  // The payload is stored as edited, so the check rebuilds the very bytes signed here.
  seal.as_object()["payload"] = payload;
  seal.as_object()["digest"] = digest;
  seal.as_object()["payload_digest"] = digest;
  // Uses the prefix and the URL-safe alphabet; a later case covers the standard alphabet without a
  // prefix.
  at(seal, {"signature", "value"}) = "base64:" + base::base64url_encode(signer.key.sign(canonical));
  at(doc, {"receipt", "notary_verification", "signer_public_keys"}) =
      JsonValue(base::JsonArray{JsonValue(JsonObject{{"public_key_pem", signer.pem()}})});
  // Comes after signing, so an edit to the payload here would break both digest and signature.
  if (edit_document) edit_document(doc);
  return *base::to_compact_json(doc);
}

// Works only while the seal sits under receipt; a case that moves it must edit the seal first.
JsonValue& seal_of(JsonValue& doc) { return at(doc, {"receipt", "notary_verification", "counter_seal"}); }

TEST(NotaryDocument, EachDefectIsAFindingWithItsStatuses) {
  const Notary trusted('\x01'), other('\x02');
  const std::string value_path = "notary_verification.counter_seal.signature.value";
  // One row of the table. key_count is 0 for rows that fail before a verification object is found,
  // and findings must match in number and order.
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<std::string> keys;
    std::string digest_status, signature_status;
    uint64_t key_count;
    std::vector<std::pair<std::string, std::string>> findings;  // code, path
  };
  const std::vector<std::string> one{trusted.pub};
  const std::string good = document(trusted);
  const Case cases[] = {
      {"good", good, one, "valid", "valid", 1, {}},
      {"not json", "{\"receipt\":", {trusted.pub, other.pub}, "missing", "missing", 0, {{"notary_parse_error", "$"}}},
      {"array", "[1]", one, "missing", "missing", 0, {{"notary_verification_missing", "$"}}},
      {"projection slot holds a text",
       document(trusted, {},
                [&](JsonValue& d) {
                  // Leaves a complete verification at the top level before the next line spoils
                  // the one in the receipt, which shows that the check does not fall back to it.
                  d.as_object()["notary_verification"] = at(d, {"receipt", "notary_verification"});
                  at(d, {"receipt", "notary_verification"}) = "x";
                }),
       one, "missing", "missing", 0, {{"notary_verification_missing", "$"}}},
      {"no counter seal",
       document(trusted, {}, [](JsonValue& d) { at(d, {"receipt", "notary_verification"}).as_object().erase("counter_seal"); }),
       one, "missing", "missing", 1, {{"counter_seal_missing", "notary_verification.counter_seal"}}},
      {"no payload", document(trusted, {}, [](JsonValue& d) { seal_of(d).as_object().erase("payload"); }), one, "missing",
       "missing", 1, {{"counter_seal_payload_missing", "notary_verification.counter_seal.payload"}}},
      {"no digest", document(trusted, {}, [](JsonValue& d) { seal_of(d).as_object().erase("digest"); }), one, "missing",
       "valid", 1, {{"counter_seal_digest_missing", "notary_verification.counter_seal.digest"}}},
      {"wrong digest",
       document(trusted, {}, [](JsonValue& d) { seal_of(d).as_object()["digest"] = "sha256:" + std::string(64, '0'); }),
       one, "invalid", "valid", 1, {{"counter_seal_digest_mismatch", "notary_verification.counter_seal.digest"}}},
      {"projected payload digest differs",
       document(trusted, {}, [](JsonValue& d) { seal_of(d).as_object()["payload_digest"] = "sha256:0"; }), one, "valid",
       "valid", 1,
       {{"counter_seal_payload_digest_mismatch", "notary_verification.counter_seal.payload_digest"}}},
      {"payload digest unexamined without a projection",
       document(trusted, {},
                [](JsonValue& d) {
                  // The same wrong value gives a finding in the case before; here the receipt is
                  // then removed, so nothing compares it.
                  seal_of(d).as_object()["payload_digest"] = "sha256:0";
                  // Copied out first, because the next line replaces d, which the reference from
                  // at points into.
                  JsonValue verification = at(d, {"receipt", "notary_verification"});
                  d = JsonValue(JsonObject{{"notary_verification", verification}});
                }),
       one, "valid", "valid", 1, {}},
      {"projected mode missing from payload",
       document(trusted, [](JsonValue& p) { p.as_object().erase("mode"); }), one, "valid", "valid", 1,
       {{"notary_projection_binding_mismatch", "receipt.mode <-> notary_verification.counter_seal.payload.mode"}}},
      {"projection that is no text counts as absent",
       document(trusted, [](JsonValue& p) { p.as_object().erase("mode"); },
                [](JsonValue& d) { at(d, {"receipt", "mode"}) = 3; }),
       one, "valid", "valid", 1, {}},
      {"two bindings differ",
       document(trusted, [](JsonValue& p) { p.as_object()["binary_version"] = "2.0.0"; },
                [](JsonValue& d) { at(d, {"receipt", "digest"}) = "sha256:b"; }),
       one, "valid", "valid", 1,
       {{"notary_projection_binding_mismatch", "receipt.digest <-> notary_verification.counter_seal.payload.digest"},
        {"notary_projection_binding_mismatch",
         "receipt.binary_version <-> notary_verification.counter_seal.payload.binary_version"}}},
      {"no signature", document(trusted, {}, [](JsonValue& d) { seal_of(d).as_object()["signature"] = "sig"; }), one,
       "valid", "missing", 1, {{"counter_seal_signature_missing", "notary_verification.counter_seal.signature"}}},
      {"other algorithm", document(trusted, {}, [](JsonValue& d) { at(seal_of(d), {"signature", "alg"}) = "ed25519"; }),
       one, "valid", "invalid", 1,
       {{"counter_seal_signature_algorithm_unsupported", "notary_verification.counter_seal.signature.alg"}}},
      {"no value", document(trusted, {}, [](JsonValue& d) { at(seal_of(d), {"signature", "value"}) = 7; }), one, "valid",
       "missing", 1, {{"counter_seal_signature_value_missing", value_path}}},
      {"63-byte value skips the embedded keys",
       document(trusted, {},
                [](JsonValue& d) {
                  // One byte short of a 64-byte signature.
                  at(seal_of(d), {"signature", "value"}) = base::base64_encode(std::string(63, 'x'));
                  // A number in the list would give a missing-PEM finding if it were looked at.
                  // That none is expected shows that the signature is decoded before the embedded
                  // keys are examined.
                  at(d, {"receipt", "notary_verification", "signer_public_keys"}) = JsonValue(base::JsonArray{1});
                }),
       one, "valid", "invalid", 1, {{"counter_seal_signature_malformed", value_path}}},
      {"standard alphabet without prefix",
       document(trusted, {},
                [&](JsonValue& d) {
                  // Cuts the seven characters of "base64:" so that the next line can write the
                  // same signature bytes in the standard alphabet.
                  std::string v = at(seal_of(d), {"signature", "value"}).as_string().substr(7);
                  at(seal_of(d), {"signature", "value"}) = base::base64_encode(*base::decode_base64_lenient(v));
                }),
       one, "valid", "valid", 1, {}},
      {"second trusted key verifies", document(trusted), {other.pub, trusted.pub}, "valid", "valid", 2, {}},
      {"embedded key outside the trusted ones", document(trusted, {},
                [&](JsonValue& d) {
                  // The signature is still the trusted notary's, so both statuses stay "valid" and
                  // the finding alone makes the verdict invalid.
                  at(d, {"receipt", "notary_verification", "signer_public_keys"}) =
                      JsonValue(base::JsonArray{JsonValue(JsonObject{{"public_key_pem", other.pem()}})});
                }),
       one, "valid", "valid", 1, {{"notary_embedded_key_untrusted", "notary_verification.signer_public_keys"}}},
      {"bad embedded entries beside a trusted one",
       document(trusted, {},
                [&](JsonValue& d) {
                  // Entry 0 is no object and entry 1 decodes to three bytes, too few for a key, so
                  // each gives a finding with its own index. Entry 2 is the trusted key, which
                  // keeps the untrusted-key finding away.
                  at(d, {"receipt", "notary_verification", "signer_public_keys"}) = JsonValue(base::JsonArray{
                      JsonValue("pem"), JsonValue(JsonObject{{"public_key_pem", "AAAA"}}),
                      JsonValue(JsonObject{{"public_key_pem", trusted.pem()}})});
                }),
       one, "valid", "valid", 1,
       {{"notary_trusted_key_missing_pem", "notary_verification.signer_public_keys[0].public_key_pem"},
        {"notary_trusted_key_malformed", "notary_verification.signer_public_keys[1].public_key_pem"}}},
      {"signed by an untrusted key", document(other), one, "valid", "invalid", 1,
       {{"notary_embedded_key_untrusted", "notary_verification.signer_public_keys"},
        {"counter_seal_signature_mismatch", "notary_verification.counter_seal.signature"}}},
  };
  for (const auto& c : cases) {
    NotaryVerdict v = check_notary_document(c.bytes, c.keys);
    EXPECT_EQ(v.digest_status, c.digest_status) << c.name;
    EXPECT_EQ(v.signature_status, c.signature_status) << c.name;
    EXPECT_EQ(v.trusted_key_count, c.key_count) << c.name;
    std::vector<std::pair<std::string, std::string>> found;
    // Only code and path are compared here; the next test looks at messages.
    for (const auto& f : v.findings) found.emplace_back(f.code, f.path);
    EXPECT_EQ(found, c.findings) << c.name;
    // The expected verdict follows from the row's other columns, so a row cannot contradict the
    // rule that both statuses are valid and no finding exists.
    EXPECT_EQ(v.valid, c.findings.empty() && c.digest_status == "valid" && c.signature_status == "valid") << c.name;
  }
}

TEST(NotaryDocument, FindingMessagesCarryTheReaderAndKeyTexts) {
  const Notary trusted('\x01');
  // The colon is missing before the digit, which is the sixth character, so the reader's position
  // in the message is column 6 counted from one.
  NotaryVerdict parse_error = check_notary_document("{\"a\" 1}", {trusted.pub});
  ASSERT_EQ(parse_error.findings.size(), 1u);
  EXPECT_EQ(parse_error.findings[0].message,
            "notary verification document is not valid JSON: expected `:` at line 1 column 6");
  // "AAAA" is sound base64, so the error is about the key's form and not its encoding. It is also
  // the only finding: with no readable key in the list, the untrusted-key finding is not added.
  NotaryVerdict malformed = check_notary_document(
      document(trusted, {},
               [](JsonValue& d) {
                 at(d, {"receipt", "notary_verification", "signer_public_keys"}) =
                     JsonValue(base::JsonArray{JsonValue(JsonObject{{"public_key_pem", "AAAA"}})});
               }),
      {trusted.pub});
  ASSERT_EQ(malformed.findings.size(), 1u);
  EXPECT_EQ(malformed.findings[0].message, "trusted notary key PEM is not an Ed25519 SPKI public key");
}

TEST(NotaryDocument, ReportsAsJsonAndText) {
  const Notary trusted('\x01');
  auto valid = verify_notary_document(document(trusted), {trusted.pub}, true);
  ASSERT_TRUE(valid);
  EXPECT_FALSE(valid->failed);
  // The whole text is compared, which fixes member order, indentation and the final newline for
  // readers of the report.
  EXPECT_EQ(valid->text,
            "{\n  \"schema\": \"zelk.notary_verify_verdict.v1\",\n  \"valid\": true,\n  \"counter_seal\": {\n"
            "    \"schema\": \"zelk.counter_seal.v1\",\n    \"digest_status\": \"valid\",\n"
            "    \"signature_status\": \"valid\",\n    \"trusted_key_count\": 1\n  },\n  \"findings\": []\n}\n");
  // Two trusted keys are passed but the report says 0, because the document ends the check before
  // they are counted.
  auto broken = verify_notary_document("[]", {trusted.pub, trusted.pub}, false);
  ASSERT_TRUE(broken);
  EXPECT_TRUE(broken->failed);
  EXPECT_EQ(broken->text,
            "notary counter-seal: INVALID\ndigest: missing\nsignature: missing\ntrusted keys: 0\n"
            "finding notary_verification_missing at $: notary verification document must contain notary_verification "
            "or receipt.notary_verification\n");
  // A schema that is a number is printed as null. The missing payload ends the check before the
  // digest, which therefore stays "missing".
  auto no_schema = verify_notary_document(R"({"notary_verification":{"counter_seal":{"schema":1}}})", {}, true);
  ASSERT_TRUE(no_schema);
  EXPECT_NE(no_schema->text.find("\"schema\": null,\n    \"digest_status\": \"missing\""), std::string::npos)
      << no_schema->text;
}

TEST(NotaryPayload, CanonicalBytesSortKeysAndKeepNumbersAsWritten) {
  struct Case {
    const char* text;
    const char* canonical;
  };
  // The second row's last number is beyond the unsigned 64-bit range and comes out as the float
  // 1e20, while 18446744073709551615 just fits and stays an integer. In the third row the later of
  // two equal keys wins, and "é" sorts last because its UTF-8 bytes lie above ASCII. In the fourth
  // the escaped é becomes raw UTF-8, but the control character stays escaped.
  const Case cases[] = {
      {R"({"b":1,"a":"x"})", R"({"a":"x","b":1})"},
      {R"([1.0, 1, -3, 18446744073709551615, 0.5, 1e16, 1.5e-7, 100000000000000000000])",
       "[1.0,1,-3,18446744073709551615,0.5,1e16,1.5e-7,1e20]"},
      {R"({"k":1,"k":2,"é":null,"A":true})", R"({"A":true,"k":2,"é":null})"},
      {R"("a/b\"\\\u0001\n\u00e9")", "\"a/b\\\"\\\\\\u0001\\n\xc3\xa9\""},
  };
  // A failed conversion shows up as the text "failed" in the comparison.
  for (const auto& c : cases) EXPECT_EQ(canonical_notary_payload(parse(c.text)).value_or("failed"), c.canonical) << c.text;
}

// A notary that signs "1.0" as written: the document verifies only because the
// payload's bytes are rebuilt with the float kept, not under number parity.
TEST(NotaryDocument, WholeFloatsAreSignedAsWritten) {
  const Notary notary('\x03');
  // Written by hand and not through canonical_notary_payload, so the test does not lean on the
  // function it checks.
  const std::string signed_bytes = R"({"amount":1.0,"count":1,"huge":1e20})";
  const std::string digest = base::sha256_prefixed_hex(signed_bytes);
  const std::string signature = base::base64_encode(notary.key.sign(signed_bytes));
  // The payload has another key order and writes 1E+20, yet it must be rebuilt into exactly the
  // signed bytes. There is no receipt and no embedded key, so digest and signature alone decide.
  const std::string doc = R"({"notary_verification":{"counter_seal":{"payload":{"huge":1E+20,"count":1,"amount":1.0},)"
                          R"("digest":")" + digest + R"(","signature":{"alg":"Ed25519","value":")" + signature +
                          R"("}}}})";
  NotaryVerdict verdict = check_notary_document(doc, {notary.pub});
  EXPECT_TRUE(verdict.valid);
  EXPECT_EQ(verdict.digest_status, "valid");
  EXPECT_EQ(verdict.signature_status, "valid");
  EXPECT_TRUE(verdict.findings.empty());
}

TEST(NotaryKeyPem, ReadsEd25519SpkiInAnyLayoutAndRefusesTheRest) {
  const Notary n('\x05');
  // The 44 bytes give 60 characters ending in one padding sign, so the last case, which drops one
  // character, loses just the padding.
  std::string b64 = base::base64_encode(kSpkiPrefix + n.pub);
  struct Case {
    const char* name;
    std::string text;
    std::optional<NotaryKeyError::Kind> error;
  };
  // The second row mixes CRLF, an indented line and labels that do not match. In the URL-safe row
  // the byte at offset 45 opens a new group of three; its top six bits are 63, written as an
  // underscore, which the standard alphabet lacks. That row therefore fails in decoding, before
  // its length of 46 bytes is looked at.
  const Case cases[] = {
      {"plain", n.pem(), std::nullopt},
      {"crlf and other labels",
       "-----BEGIN ED25519 KEY-----\r\n" + b64.substr(0, 20) + "\r\n  " + b64.substr(20) + "\r\n-----END WHATEVER-----\r\n",
       std::nullopt},
      {"no boundaries", b64, std::nullopt},
      {"raw key without spki", "-----BEGIN PUBLIC KEY-----\n" + base::base64_encode(n.pub) + "\n-----END PUBLIC KEY-----\n",
       NotaryKeyError::Kind::kNotEd25519Spki},
      {"spki with a byte more", base::base64_encode(kSpkiPrefix + n.pub + "x"), NotaryKeyError::Kind::kNotEd25519Spki},
      {"url-safe alphabet", base::base64url_encode(kSpkiPrefix + n.pub + "\xfb\xff"), NotaryKeyError::Kind::kNotBase64},
      {"missing padding", b64.substr(0, b64.size() - 1), NotaryKeyError::Kind::kNotBase64},
  };
  for (const auto& c : cases) {
    auto key = parse_notary_public_key_pem(c.text);
    // An empty error in the row means that the text must parse, and to the same raw key in each
    // layout.
    if (c.error) {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().kind, *c.error) << c.name;
    } else {
      ASSERT_TRUE(key) << c.name << ": " << key.error().message();
      EXPECT_EQ(*key, n.pub) << c.name;
    }
  }
  // The document tests compare only the other kind's message.
  EXPECT_EQ(NotaryKeyError{NotaryKeyError::Kind::kNotBase64}.message(), "trusted notary key PEM is not valid base64");
}

}  // namespace
}  // namespace zelk::receipt
