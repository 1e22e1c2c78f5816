// End-to-end tests of `zelk payment admission issue`: the printed token as a
// golden, checked independently of zelk (python3 writes the canonical texts,
// sha256sum digests them, openssl verifies the Ed25519 signature), where a
// relative input is read from, and every failure document.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using testing::RunResult;

fs::path admission_golden_dir() { return fs::path(ZELK_SOURCE_DIR) / "tests/cli/payment_admission"; }

// The seed 0x00..0x1f.
const std::string kSeed = "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=";

// Gives both variables the command needs to sign. The defaults are the pair behind
// token.expected.json, so changing either means a new golden; the failure rows override one at a
// time.
std::map<std::string, std::string> signer_env(std::string kid = "kid-1", std::string key = kSeed) {
  return {{"ZELK_PAYMENT_ADMISSION_KID", std::move(kid)}, {"ZELK_PAYMENT_ADMISSION_SIGNING_KEY", std::move(key)}};
}

// Sends the request on stdin, which "--input -" selects. An explicit empty env replaces the
// default signer and so runs the command without key or kid.
RunResult issue(const std::string& request, std::map<std::string, std::string> env = signer_env()) {
  return testing::run_zelk({"payment", "admission", "issue", "--input", "-", "--json"},
                           {.env = std::move(env), .stdin_text = request});
}

// Puts the code and message in unescaped, so it suits only text without double quotes, backslashes
// or line breaks.
std::string admission_error_document(const std::string& code, const std::string& message) {
  return "{\n  \"status\": \"error\",\n  \"code\": \"" + code + "\",\n  \"message\": \"" + message + "\"\n}\n";
}

RunResult shell(const std::string& script, const fs::path& dir) {
  return testing::run_program("/bin/sh", {"-c", script}, {.cwd = dir});
}

// Pins the exact output first, then rebuilds each derived value with other programs, so that a
// golden recorded from a wrong answer would still fail.
TEST(PaymentAdmissionIssue, PrintsTheGoldenTokenThatOthersCanCheck) {
  const std::string request = testing::read_file(admission_golden_dir() / "request.json");
  RunResult r = issue(request);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, testing::read_file(admission_golden_dir() / "token.expected.json"));
  // A second run must print the same bytes: nothing in the token may come from the clock or from
  // chance. Ed25519 allows this, as its signatures are deterministic.
  EXPECT_EQ(issue(request).out, r.out);

  const JsonValue doc = parse_json(r.out);
  const JsonValue& result = at(doc, "result");
  testing::TempDir dir;
  testing::write_file(dir.path() / "doc.json", r.out);
  testing::write_file(dir.path() / "request.json", request);
  // python3 writes the canonical texts on its own.
  const std::string py = R"(
import json, sys
doc = json.load(open("doc.json"))["result"]
req = json.load(open("request.json"))
canon = lambda o: json.dumps(o, sort_keys=True, separators=(",", ":"), ensure_ascii=False)
body = {k: req[k] for k in ["act", "amount_minor", "authority_digest", "counterparty", "currency", "principal", "rail", "run_id"]}
open("movement.txt", "w").write("zelk.money_movement.v1\n" + canon(body))
token = dict(doc["token"])
open("token.txt", "w").write(canon(token))
sig = token.pop("sig")
open("signed.txt", "w").write(canon(token))
import base64
open("sig.bin", "wb").write(base64.urlsafe_b64decode(sig[len("base64:"):] + "=="))
open("seed.der", "wb").write(bytes.fromhex("302e020100300506032b657004220420") + bytes(range(32)))
)";
  // The script writes token.txt while the token still holds "sig", and signed.txt after taking it
  // out: the digest covers the signature, the signature covers the rest. A signature of 64 bytes
  // is 86 base64url characters unpadded, hence the "==" added before decoding. The 32 bytes ending
  // seed.der are those of kSeed, so the public key below comes from the seed and not from zelk.
  testing::write_file(dir.path() / "check.py", py);
  ASSERT_EQ(shell("python3 check.py", dir.path()).status, 0);
  EXPECT_EQ(testing::read_file(dir.path() / "token.txt"), at(result, "token_canonical_json").as_string());
  auto digest_of = [&](const std::string& file) {
    // sha256sum prints 64 hex digits and then the file name, which the cut drops.
    return "sha256:" + shell("sha256sum " + file, dir.path()).out.substr(0, 64);
  };
  EXPECT_EQ(digest_of("token.txt"), at(result, "token_digest").as_string());
  EXPECT_EQ(digest_of("movement.txt"), at(result, "money_movement_id").as_string());
  // The id inside the token is the signed one; the copy beside it must not differ.
  EXPECT_EQ(at(at(result, "token"), "money_movement_id"), at(result, "money_movement_id"));
  // Ed25519 signs the message itself and not a digest made beforehand, so openssl needs -rawin
  // with signed.txt.
  RunResult verified = shell(
      "openssl pkey -inform DER -in seed.der -pubout -out pub.pem && "
      "openssl pkeyutl -verify -pubin -inkey pub.pem -rawin -in signed.txt -sigfile sig.bin",
      dir.path());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_NE(verified.out.find("Signature Verified Successfully"), std::string::npos) << verified.out;
}

// The same token as from stdin shows that the way the request arrives leaves no trace in it.
TEST(PaymentAdmissionIssue, ReadsARelativeInputFromZelkCwd) {
  testing::TempDir dir;
  fs::copy_file(admission_golden_dir() / "request.json", dir.path() / "request.json");
  auto env = signer_env();
  env["ZELK_CWD"] = dir.path().string();
  RunResult r = testing::run_zelk({"payment", "admission", "issue", "--input=request.json", "--json"}, {.env = env});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, testing::read_file(admission_golden_dir() / "token.expected.json"));
}

TEST(PaymentAdmissionIssue, ReportsEveryFailureAsItsDocument) {
  const std::string request = testing::read_file(admission_golden_dir() / "request.json");
  // Replaces the first match only. If the golden request no longer holds `from`, find gives npos
  // and replace throws, so a row cannot silently send the unchanged request.
  auto with = [&](const std::string& from, const std::string& to) {
    std::string text = request;
    text.replace(text.find(from), from.size(), to);
    return text;
  };
  // The rows also pin the order of checks: the unknown member is reported with no signer set, so
  // parsing comes before the environment. A kid of two spaces counts as missing. The keys of 31
  // and 33 bytes are 44 characters long, as kSeed is, so only the decoded length tells them apart.
  // Parse messages carry a line and column, which tie them to the layout of request.json.
  struct Case {
    std::string name, request;
    std::map<std::string, std::string> env;
    std::string code, message;
  } cases[] = {
      {"unknown member", with("\"run_id\"", "\"memo\": 1, \"run_id\""), {}, "parse_input",
       "failed to parse payment admission input: unknown field `memo`, expected one of `principal`, `act`, `rail`, "
       "`amount_minor`, `currency`, `counterparty`, `run_id`, `authority_digest`, `expires_at` at line 8 column 8"},
      {"negative amount", with("1250", "-1"), signer_env(), "parse_input",
       "failed to parse payment admission input: invalid value: integer `-1`, expected u64 at line 5 column 20"},
      {"blank kid", request, signer_env("  "), "missing_signing_env",
       "zelk payment admission issue requires ZELK_PAYMENT_ADMISSION_KID and ZELK_PAYMENT_ADMISSION_SIGNING_KEY"},
      {"key of 31 bytes", request, signer_env("k", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHg=="), "payment_admission",
       "payment admission signer key material is malformed"},
      {"key of 33 bytes", request, signer_env("k", "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8g"), "payment_admission",
       "payment admission signer key material is malformed"},
      {"trailing line feed", request, signer_env("k", kSeed + "\n"), "payment_admission",
       "payment admission signer key material is malformed"},
      {"blank principal", with("\"principal:ops\"", "\"  \""), signer_env(), "payment_admission",
       "payment admission request field principal is empty"},
  };
  for (const auto& c : cases) {
    RunResult r = issue(c.request, c.env);
    EXPECT_EQ(r.out, admission_error_document(c.code, c.message)) << c.name;
    EXPECT_EQ(r.err, "") << c.name;
    EXPECT_EQ(r.status, 1) << c.name;
    // No failure may echo the key. The row with a trailing line feed tests this on a refused key,
    // since its text contains kSeed whole.
    EXPECT_EQ(r.out.find(kSeed), std::string::npos) << c.name;
  }
}

}  // namespace
}  // namespace zelk
