#include "zelk/receipt/verify.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <filesystem>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store_testing.h"

namespace zelk::receipt {
namespace {

using E = SignatureVerificationError;

TEST(LocalDevelopmentVerifier, AcceptsOnlyTheExactPseudoSignatureOfALocalIssuer) {
  const std::string digest = "sha256:" + std::string(64, 'd');
  auto issuer = [](ReceiptIssuerType type) {
    return ReceiptIssuer{type, NonEmptyString::of("kid"), NonEmptyString::of("sha256:00")};
  };
  struct Case {
    const char* name;
    ReceiptIssuerType type;
    std::string value;
    std::optional<E> error;
  };
  const Case cases[] = {
      {"exact", ReceiptIssuerType::kLocal, "sig:" + digest, std::nullopt},
      {"prefix only", ReceiptIssuerType::kLocal, "sig:sha256:", E::kSignatureMismatch},
      {"other digest", ReceiptIssuerType::kLocal, "sig:sha256:" + std::string(64, 'e'), E::kSignatureMismatch},
      {"ten bytes", ReceiptIssuerType::kLocal, "sig:sha256", E::kMalformedSignature},
      {"capital hash name", ReceiptIssuerType::kLocal, "sig:SHA256:" + digest.substr(7), E::kMalformedSignature},
      {"production value", ReceiptIssuerType::kLocal, "base64:" + std::string(86, 'A'), E::kMalformedSignature},
      {"hosted issuer", ReceiptIssuerType::kHosted, "sig:" + digest, E::kUnsupportedIssuer},
      {"ci issuer", ReceiptIssuerType::kCi, "sig:" + digest, E::kUnsupportedIssuer},
  };
  LocalDevelopmentVerifier verifier;
  for (const auto& c : cases) {
    auto result = verifier.verify_signature(issuer(c.type), c.value, digest);
    if (c.error) {
      ASSERT_FALSE(result) << c.name;
      EXPECT_EQ(result.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(result) << c.name;
    }
  }
}

TEST(VerifyKeySettings, BothOrNeitherAndDecodableKeyMaterial) {
  const std::string key16 = base::base64_encode(std::string(16, '\x02'));
  const std::string missing =
      "zelk verify requires trusted receipt verification keys. Set both ZELK_RECEIPT_VERIFY_KID and "
      "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64, or pass --allow-local-development-signatures for local fixture "
      "receipts only.";
  const std::string half =
      "set both ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 for production verification";
  struct Case {
    const char* name;
    base::Environment::Map env;
    bool allow_local;
    std::string error;      // empty: success
    std::string key_bytes;  // expected key; empty: no key
  };
  const Case cases[] = {
      {"nothing", {}, false, missing, ""},
      {"nothing but the flag", {}, true, "", ""},
      {"blank kid counts as unset", {{"ZELK_RECEIPT_VERIFY_KID", "  "}}, true, "", ""},
      {"kid alone", {{"ZELK_RECEIPT_VERIFY_KID", "k"}}, true, half, ""},
      {"undecodable key",
       {{"ZELK_RECEIPT_VERIFY_KID", "k"}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", "not base64!"}}, false,
       "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 is not valid Ed25519 public key material", ""},
      {"short key accepted, flag ignored",
       {{"ZELK_RECEIPT_VERIFY_KID", " k "}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", key16}}, true, "",
       std::string(16, '\x02')},
  };
  for (const auto& c : cases) {
    auto key = read_verify_key_env(base::Environment(c.env), c.allow_local);
    if (!c.error.empty()) {
      ASSERT_FALSE(key) << c.name;
      EXPECT_EQ(key.error().kind, VerifyError::Kind::kKey) << c.name;
      EXPECT_EQ(key.error().message(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(key) << c.name;
    EXPECT_EQ(key->has_value(), !c.key_bytes.empty()) << c.name;
    if (*key) {
      EXPECT_EQ((*key)->kid, "k") << c.name;
      EXPECT_EQ((*key)->public_key, c.key_bytes) << c.name;
    }
  }
}

// A "sig:" pseudo signature stands for no key, so a receipt claiming a
// hosted issuer cannot pass local-development verification with one.
TEST(VerifyReceiptDocument, PseudoSignatureSpeaksOnlyForALocalIssuer) {
  const ReceiptSigningContext local = testing::make_context(nullptr, nullptr, false);
  Receipt receipt = testing::sealed_step(local);
  auto valid = verify_receipt_document(*write_receipt_json(receipt), base::Environment(), true, false);
  ASSERT_TRUE(valid);
  EXPECT_FALSE(valid->failed) << valid->text;
  EXPECT_EQ(valid->text, "receipt verification\nreceipt: " + receipt.id.str() +
                             "\nsignature: valid (local-development)\ndigest: valid\ncontent address: valid\n"
                             "lineage: unverified\nverification: ok\n");

  receipt.issuer.type = ReceiptIssuerType::kHosted;
  receipt.id = NonEmptyString::of(*receipt_content_address(receipt));
  receipt.digest = NonEmptyString::of(*receipt_body_digest(receipt));
  receipt.signature.value = NonEmptyString::of("sig:" + receipt.digest.str());
  auto hosted = verify_receipt_document(*write_receipt_json(receipt), base::Environment(), true, false);
  ASSERT_TRUE(hosted);
  EXPECT_TRUE(hosted->failed);
  EXPECT_EQ(hosted->text, "receipt verification\nreceipt: " + receipt.id.str() +
                              "\nsignature: invalid (local-development)\ndigest: valid\ncontent address: valid\n"
                              "lineage: unverified\n  signature_unsupported_issuer at issuer: signature verifier does "
                              "not support this issuer type\nverification: FAILED\n");
}

// Graph runs of one graph receipt over three step receipts each, stored
// locally, and the files a store verification must report: receipts without
// their parent, a receipt twice under two names, a truncated file and a
// directory named like a receipt.
void fill_store(const std::filesystem::path& store) {
  ReceiptSigningContext local;
  for (int run = 0; run < 60; ++run) {
    const std::string run_id = fmt::format("run_{:03}", run);
    std::vector<Receipt> steps;
    for (int s = 0; s < 3; ++s) steps.push_back(testing::sealed_step(local, fmt::format("step_{}", s), run_id));
    GraphSealInput input{.run_id = run_id, .closed_at = "2024-05-01T10:00:01.000Z",
                         .outcome = {"graph_closed", "graph completed", ClosureDisposition::kClosed}};
    for (int s = 0; s < 3; ++s) input.steps.push_back({fmt::format("step_{}", s), &steps[s]});
    auto graph = seal_graph_receipt(std::move(input), local);
    ASSERT_TRUE(graph);
    // Written directly: the store writer's syncs would only slow the test.
    auto put = [&](const Receipt& r) { zelk::testing::write_file(store / (r.id.str() + ".json"), *write_receipt_json(r)); };
    if (run % 7 != 3) put(*graph);
    for (const auto& r : steps) put(r);
    if (run % 11 == 5) {
      const std::string text = *write_receipt_json(steps[0]);
      zelk::testing::write_file(store / fmt::format("sha256:{:064x}.json", run), text);
      zelk::testing::write_file(store / fmt::format("sha256:{:064x}.json", run + 1000), text.substr(0, 99));
    }
  }
  std::filesystem::create_directory(store / ("sha256:" + std::string(64, 'd') + ".json"));
}

// Reading and checking on many threads gives the report of one thread, byte
// for byte, in both forms.
TEST(VerifyReceiptStore, ReportDoesNotDependOnTheNumberOfThreads) {
  zelk::testing::TempDir dir;
  fill_store(dir.path() / "receipts");
  const base::Environment env(base::Environment::Map{});
  auto verify = [&](bool json) {
    auto out = verify_receipt_store({std::nullopt, "receipts", true, json}, env, dir.path());
    EXPECT_TRUE(out) << out.error().message();
    return out ? out->text : std::string();
  };
  const std::string text = verify(false), json = verify(true);
  EXPECT_NE(text.find("  missing parent receipt: "), std::string::npos) << text;
  EXPECT_NE(text.find(": not a valid receipt: "), std::string::npos) << text;
  EXPECT_NE(text.find(": unreadable: Is a directory\n"), std::string::npos) << text;
  EXPECT_TRUE(text.ends_with("verification: FAILED\n")) << text;

  cpu_set_t all, one;
  ASSERT_EQ(::sched_getaffinity(0, sizeof all, &all), 0);
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &all)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  ASSERT_EQ(::sched_setaffinity(0, sizeof one, &one), 0);
  const std::string one_text = verify(false), one_json = verify(true);
  ASSERT_EQ(::sched_setaffinity(0, sizeof all, &all), 0);
  EXPECT_EQ(one_text, text);
  EXPECT_EQ(one_json, json);
}

}  // namespace
}  // namespace zelk::receipt
