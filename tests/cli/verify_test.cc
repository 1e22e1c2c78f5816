#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "cli/payment_fixtures.h"
#include "cli/private_mounts.h"
#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/store_index.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::run_program;
using testing::run_zelk;
using testing::TempDir;
using testing::write_file;

std::string sh(const std::string& command) {
  auto r = run_program("/bin/sh", {"-c", command}, {.env = {{"PATH", "/usr/bin:/bin"}}});
  EXPECT_EQ(r.status, 0) << command << "\n" << r.err;
  return r.out;
}

// An Ed25519 key made by openssl, a receipt sealed and stored with it.
struct SignedStore {
  TempDir dir;
  fs::path store = dir.path() / "receipts";
  std::string public_raw;
  std::optional<receipt::Receipt> sealed;
  std::map<std::string, std::string> verify_env;

  SignedStore() {
    std::string d = dir.path().string();
    sh("cd " + d + " && openssl genpkey -algorithm ed25519 -out key.pem && openssl pkey -in key.pem -pubout -out pub.pem"
       " && openssl pkey -in key.pem -outform DER -out key.der && openssl pkey -in key.pem -pubout -outform DER -out pub.der");
    std::string key_der = read_file(dir.path() / "key.der");
    std::string pub_der = read_file(dir.path() / "pub.der");
    std::string seed = key_der.substr(key_der.size() - 32);
    public_raw = pub_der.substr(pub_der.size() - 32);
    base::Environment env(base::Environment::Map{{"ZELK_RECEIPT_SIGN_KID", "release-key"},
                                                 {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(seed)},
                                                 {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "hosted"}});
    auto signer = receipt::load_receipt_signer(env);
    EXPECT_TRUE(signer);
    sealed = receipt::build_unsigned_receipt(receipt::ReceiptSkeletonInput{
        .id = "hrn_rcpt_run_s",
        .subject_kind = "skill",
        .run_id = "run",
        .step_id = "s",
        .created_at = "2024-05-01T10:00:00.000Z",
        .seal = receipt::Seal{receipt::ClosureDisposition::kClosed, base::NonEmptyString::of("step_closed"),
                              base::NonEmptyString::of("done"), base::DateTimeString::of("2024-05-01T10:00:00.000Z"),
                              base::DateTimeString::of("2024-05-01T10:00:00.000Z"), {}}});
    EXPECT_TRUE(receipt::seal_receipt(*sealed, signer->context()));
    EXPECT_TRUE(receipt::write_receipt_to_store(store, *sealed, signer->context()));
    verify_env = {{"ZELK_RECEIPT_VERIFY_KID", "release-key"},
                  {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", base::base64url_encode(public_raw)}};
  }
  fs::path file() const { return store / (sealed->id.str() + ".json"); }
};

TEST(VerifyCommand, OpenSslAndSha256sumAgreeWithWhatZelkStored) {
  SignedStore s;
  std::string d = s.dir.path().string();
  write_file(s.dir.path() / "digest.txt", s.sealed->digest.str());
  auto sig = base::decode_base64_lenient(s.sealed->signature.value.str().substr(7));
  ASSERT_TRUE(sig);
  write_file(s.dir.path() / "sig.bin", *sig);
  EXPECT_NE(sh("cd " + d + " && openssl pkeyutl -verify -rawin -pubin -inkey pub.pem -in digest.txt -sigfile sig.bin")
                .find("Signature Verified Successfully"),
            std::string::npos);
  write_file(s.dir.path() / "body.json", *receipt::canonical_receipt_body(*s.sealed));
  write_file(s.dir.path() / "content.json", *receipt::canonical_receipt_content(*s.sealed));
  EXPECT_EQ("sha256:" + sh("cd " + d + " && sha256sum body.json").substr(0, 64), s.sealed->digest.str());
  EXPECT_EQ("sha256:" + sh("cd " + d + " && sha256sum content.json").substr(0, 64), s.sealed->id.str());

  auto store = run_zelk({"verify", "--receipt-dir", s.store.string()}, {.cwd = s.dir.path(), .env = s.verify_env});
  EXPECT_EQ(store.status, 0) << store.err;
  EXPECT_EQ(store.out, "receipt dir: " + s.store.string() + "\nsignature mode: production\ntree " + s.sealed->id.str() +
                           " (1 receipt): ok\nverification: ok\n");
  auto one = run_zelk({"verify", "--receipt", s.file().string(), "--json"}, {.cwd = s.dir.path(), .env = s.verify_env});
  EXPECT_EQ(one.status, 0) << one.out << one.err;
  EXPECT_NE(one.out.find("\"valid\": true"), std::string::npos) << one.out;
}

TEST(VerifyCommand, RefusesAReceiptWithOneByteChanged) {
  SignedStore s;
  const std::string original = read_file(s.file());
  auto flip_after = [&](const std::string& marker, size_t offset) {
    std::string text = original;
    size_t at = text.find(marker);
    EXPECT_NE(at, std::string::npos) << marker;
    char& c = text[at + marker.size() + offset];
    c = c == 'a' ? 'b' : 'a';
    return text;
  };
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"member value", flip_after("\"summary\":\"", 0)},
      {"signature", flip_after("\"value\":\"base64:", 10)},
      {"digest", flip_after("\"digest\":\"sha256:", 5)},
      {"key hash", flip_after("\"public_key_sha256\":\"sha256:", 5)},
  };
  for (const auto& c : cases) {
    write_file(s.file(), c.text);
    auto one = run_zelk({"verify", "--receipt", s.file().string()}, {.cwd = s.dir.path(), .env = s.verify_env});
    EXPECT_EQ(one.status, 1) << c.name << "\n" << one.out;
    EXPECT_TRUE(one.out.ends_with("verification: FAILED\n")) << c.name << "\n" << one.out;
    auto store = run_zelk({"verify", "--receipt-dir", s.store.string()}, {.cwd = s.dir.path(), .env = s.verify_env});
    EXPECT_EQ(store.status, 1) << c.name << "\n" << store.out;
    EXPECT_TRUE(store.out.ends_with("verification: FAILED\n")) << c.name << "\n" << store.out;
  }
  write_file(s.file(), original);
  auto other_key = s.verify_env;
  other_key["ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64"] = base::base64url_encode(std::string(32, '\x01'));
  auto wrong = run_zelk({"verify", "--receipt-dir", s.store.string()}, {.cwd = s.dir.path(), .env = other_key});
  EXPECT_EQ(wrong.status, 1);
  EXPECT_NE(wrong.out.find("SignatureKeyHashMismatch at issuer"), std::string::npos) << wrong.out;
}

TEST(VerifyCommand, StoreWithForeignTruncatedAndLinkedFilesIsReportedNotFatal) {
  SignedStore s;
  const std::string original = read_file(s.file());
  const std::string hex(64, 'c');
  write_file(s.store / "effect-state.json", "{\"not\":\"a receipt\"}");
  write_file(s.store / "notes.txt", "x");
  write_file(s.store / ("sha256:" + std::string(64, 'a') + ".json"), original.substr(0, original.size() / 2));
  write_file(s.store / ("sha256:" + std::string(64, 'b') + ".json"), original);  // the same id again
  ASSERT_EQ(::mkfifo((s.store / "fifo").c_str(), 0600), 0);
  fs::create_symlink(s.store / "fifo", s.store / ("sha256:" + hex + ".json"));
  auto r = run_zelk({"verify", "--receipt-dir", s.store.string()}, {.cwd = s.dir.path(), .env = s.verify_env});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("tree " + s.sealed->id.str() + " (1 receipt): ok\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("unreadable " + (s.store / ("sha256:" + std::string(64, 'a') + ".json")).string() +
                       ": not a valid receipt: "),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("unreadable " + (s.store / ("sha256:" + hex + ".json")).string() + ": unreadable: "),
            std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("effect-state"), std::string::npos) << r.out;
}

// Every ".json" entry of a store is read, whatever its name: one that holds
// no receipt, a directory and a FIFO (not waited on) each fail the verdict,
// in the system's words where the system refused the read, and so does a
// symbolic link, wherever it leads, named as one that is never read
// through; the store's effect state, its index and names of other
// extensions beside valid receipts leave it ok.
TEST(VerifyCommand, StoreJsonEntriesNotNamedByAReceiptIdAreReadToo) {
  struct Case {
    // "name" a file, "name/" a directory, "name|" a FIFO, "name>target" a
    // symbolic link to target
    std::vector<std::string> entries;
    std::string unreadable;  // what the first entry gives, "{}" for its path; "" for none
  };
  const std::string link_refused = "unreadable: {} is a symbolic link, which store writes and zelk verify never follow";
  const Case cases[] = {
      {{"bad.json"}, "not a valid receipt: expected value at line 1 column 1"},
      {{"dir.json/"}, "unreadable: Is a directory"},
      {{"pipe.json|"}, "unreadable: not a regular file"},
      {{"gone.json>nothing"}, link_refused},
      {{"loop.json>loop.json"}, link_refused},
      {{"through.json>plain/x.json", "plain"}, link_refused},
      {{"effect-state.json", "index.json", "x.JSON", "x.json.bak"}, ""},
  };
  for (const Case& c : cases) {
    SignedStore s;
    for (std::string name : c.entries) {
      if (name.ends_with('/')) {
        fs::create_directory(s.store / name.substr(0, name.size() - 1));
      } else if (name.ends_with('|')) {
        ASSERT_EQ(::mkfifo((s.store / name.substr(0, name.size() - 1)).c_str(), 0600), 0);
      } else if (const size_t arrow = name.find('>'); arrow != std::string::npos) {
        fs::create_symlink(name.substr(arrow + 1), s.store / name.substr(0, arrow));
      } else {
        write_file(s.store / name, name == "effect-state.json" ? R"({"schema":"zelk.effect_state.v1"})" : "hello\n");
      }
    }
    const std::string& first = c.entries[0];
    const std::string file = (s.store / first.substr(0, first.find_first_of("/|>"))).string();
    const bool valid = c.unreadable.empty();
    std::string unreadable = c.unreadable;
    if (const size_t at = unreadable.find("{}"); at != std::string::npos) unreadable.replace(at, 2, file);

    auto r = run_zelk({"verify", "--receipt-dir", s.store.string()}, {.cwd = s.dir.path(), .env = s.verify_env});
    std::string expected = "receipt dir: " + s.store.string() + "\nsignature mode: production\ntree " +
                           s.sealed->id.str() + " (1 receipt): ok\n";
    if (!valid) expected += "unreadable " + file + ": " + unreadable + "\n";
    expected += valid ? "verification: ok\n" : "verification: FAILED\n";
    EXPECT_EQ(r.out, expected) << first;
    EXPECT_EQ(r.err, "") << first;
    EXPECT_EQ(r.status, valid ? 0 : 1) << first;

    auto json = run_zelk({"verify", "--receipt-dir", s.store.string(), "--json"},
                         {.cwd = s.dir.path(), .env = s.verify_env});
    EXPECT_EQ(json.out, "{\n  \"receipt_dir\": \"" + s.store.string() +
                            "\",\n  \"signature_mode\": \"production\",\n  \"trees\": [\n    {\n"
                            "      \"root_receipt_id\": \"" + s.sealed->id.str() +
                            "\",\n      \"receipt_count\": 1,\n      \"parent_missing\": null,\n"
                            "      \"valid\": true,\n      \"findings\": []\n    }\n  ],\n  \"unreadable_files\": " +
                            (valid ? std::string("[]")
                                   : "[\n    {\n      \"file\": \"" + file + "\",\n      \"message\": \"" +
                                         unreadable + "\"\n    }\n  ]") +
                            ",\n  \"valid\": " + (valid ? "true" : "false") + "\n}\n")
        << first;
    EXPECT_EQ(json.err, "") << first;
    EXPECT_EQ(json.status, valid ? 0 : 1) << first;
  }
}

// A store whose report is far larger than one write: the report is written
// while the trees are verified, and comes out whole, in root id order, in
// both forms.
TEST(VerifyCommand, LargeStoreReportComesOutWholeInRootOrder) {
  TempDir dir;
  const receipt::ReceiptSigningContext local;
  std::vector<std::string> ids;
  for (int i = 0; i < 1200; ++i) {
    receipt::Receipt r = receipt::build_unsigned_receipt(receipt::ReceiptSkeletonInput{
        .id = "hrn_rcpt_run_s",
        .subject_kind = "skill",
        .run_id = "run",
        .step_id = "s" + std::to_string(i),
        .created_at = "2024-05-01T10:00:00.000Z",
        .seal = receipt::Seal{receipt::ClosureDisposition::kClosed, base::NonEmptyString::of("step_closed"),
                              base::NonEmptyString::of("done"), base::DateTimeString::of("2024-05-01T10:00:00.000Z"),
                              base::DateTimeString::of("2024-05-01T10:00:00.000Z"), {}}});
    ASSERT_TRUE(receipt::seal_receipt(r, local));
    write_file(dir.path() / "receipts" / (r.id.str() + ".json"), *receipt::write_receipt_json(r));
    ids.push_back(r.id.str());
  }
  std::sort(ids.begin(), ids.end());
  const std::string store = (dir.path() / "receipts").string();
  std::string text = "receipt dir: " + store +
                     "\nsignature mode: local-development\nnote: local-development signatures were accepted only "
                     "because --allow-local-development-signatures was set; set ZELK_RECEIPT_VERIFY_KID and "
                     "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 to verify production signatures\n";
  std::string json = "{\n  \"receipt_dir\": \"" + store + "\",\n  \"signature_mode\": \"local-development\",\n  \"trees\": [";
  for (size_t i = 0; i < ids.size(); ++i) {
    text += "tree " + ids[i] + " (1 receipt): ok\n";
    json += std::string(i == 0 ? "" : ",") + "\n    {\n      \"root_receipt_id\": \"" + ids[i] +
            "\",\n      \"receipt_count\": 1,\n      \"parent_missing\": null,\n      \"valid\": true,\n"
            "      \"findings\": []\n    }";
  }
  text += "verification: ok\n";
  json += "\n  ],\n  \"unreadable_files\": [],\n  \"valid\": true\n}\n";
  ASSERT_GT(text.size(), 100'000u);
  const std::vector<std::string> args = {"verify", "--allow-local-development-signatures", "--receipt-dir", store};
  auto r = run_zelk(args, {.cwd = dir.path()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, text);
  std::vector<std::string> json_args = args;
  json_args.push_back("--json");
  auto j = run_zelk(json_args, {.cwd = dir.path()});
  EXPECT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  EXPECT_EQ(j.out, json);
}

// A counter seal made by openssl over a payload the test writes in canonical
// form itself; the document carries the payload in another member order.
struct NotarySeal {
  TempDir dir;
  std::string doc;
  std::string seal_digest;

  NotarySeal() {
    std::string d = dir.path().string();
    const std::string receipt_digest = "sha256:" + std::string(64, 'e');
    write_file(dir.path() / "payload.json",
               R"({"binary_version":"0.9.1","digest":")" + receipt_digest + R"(","mode":"hosted","ratio":1.0})");
    sh("cd " + d + " && openssl genpkey -algorithm ed25519 -out key.pem && openssl pkey -in key.pem -pubout -out pub.pem"
       " && openssl genpkey -algorithm ed25519 -out other.pem && openssl pkey -in other.pem -pubout -out other_pub.pem"
       " && openssl pkeyutl -sign -rawin -inkey key.pem -in payload.json -out sig.bin");
    seal_digest = "sha256:" + sh("cd " + d + " && sha256sum payload.json").substr(0, 64);
    std::string pem = read_file(dir.path() / "pub.pem");
    for (size_t at = pem.find('\n'); at != std::string::npos; at = pem.find('\n', at + 2)) pem.replace(at, 1, "\\n");
    doc = R"({"receipt":{"mode":"hosted","digest":")" + receipt_digest +
          R"(","binary_version":"0.9.1","notary_verification":{"counter_seal":{"schema":"zelk.counter_seal.v1",)"
          R"("payload":{"ratio":1.0,"mode":"hosted","digest":")" + receipt_digest +
          R"(","binary_version":"0.9.1"},"digest":")" + seal_digest + R"(","payload_digest":")" + seal_digest +
          R"(","signature":{"alg":"Ed25519","value":"base64:)" + base::base64_encode(read_file(dir.path() / "sig.bin")) +
          R"("}},"signer_public_keys":[{"public_key_pem":")" + pem + R"("}]}}})";
    write_file(dir.path() / "notary.json", doc);
  }
};

TEST(VerifyCommand, NotaryCounterSealMadeByOpenSslVerifiesUnderItsPem) {
  NotarySeal n;
  auto text = run_zelk({"verify", "--notary", "notary.json", "--notary-key", "pub.pem"}, {.cwd = n.dir.path()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "notary counter-seal: ok\ndigest: valid\nsignature: valid\ntrusted keys: 1\n");
  EXPECT_EQ(text.err, "");
  auto json = run_zelk({"verify", "--json", "--notary=-", "--notary-key=other_pub.pem", "--notary-key",
                        (n.dir.path() / "pub.pem").string()},
                       {.cwd = n.dir.path(), .stdin_text = n.doc});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out,
            "{\n  \"schema\": \"zelk.notary_verify_verdict.v1\",\n  \"valid\": true,\n  \"counter_seal\": {\n"
            "    \"schema\": \"zelk.counter_seal.v1\",\n    \"digest_status\": \"valid\",\n"
            "    \"signature_status\": \"valid\",\n    \"trusted_key_count\": 2\n  },\n  \"findings\": []\n}\n");
}

TEST(VerifyCommand, NotaryRefusalsCarryTheirCodesAndTexts) {
  NotarySeal n;
  const std::string dir = n.dir.path().string();
  std::string tampered = n.doc;
  tampered.replace(tampered.find("\"ratio\":1.0"), 11, "\"ratio\":1.5");
  write_file(n.dir.path() / "tampered.json", tampered);
  write_file(n.dir.path() / "latin1.pem", "\xff");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const Case cases[] = {
      {{"--notary", "notary.json", "--notary-key", "other_pub.pem"}, 1,
       "notary counter-seal: INVALID\ndigest: valid\nsignature: invalid\ntrusted keys: 1\n"
       "finding notary_embedded_key_untrusted at notary_verification.signer_public_keys: embedded notary keys do not "
       "include any externally trusted key\n"
       "finding counter_seal_signature_mismatch at notary_verification.counter_seal.signature: counter seal signature "
       "did not verify against any external trusted notary key\n",
       ""},
      {{"--notary", "tampered.json", "--notary-key", "pub.pem"}, 1,
       "notary counter-seal: INVALID\ndigest: invalid\nsignature: invalid\ntrusted keys: 1\n"
       "finding counter_seal_digest_mismatch at notary_verification.counter_seal.digest: counter seal digest does not "
       "match the canonical payload\n"
       "finding counter_seal_payload_digest_mismatch at notary_verification.counter_seal.payload_digest: projected "
       "counter-seal payload digest does not match the signed payload\n"
       "finding counter_seal_signature_mismatch at notary_verification.counter_seal.signature: counter seal signature "
       "did not verify against any external trusted notary key\n",
       ""},
      {{"--notary", "notary.json", "--notary-key", "pub.pem", "--notary-key", "absent.pem"}, 1, "",
       "zelk: failed to read notary key " + dir + "/absent.pem: No such file or directory\n"},
      {{"--notary", "notary.json", "--notary-key", "latin1.pem"}, 1, "",
       "zelk: failed to read notary key " + dir + "/latin1.pem: stream did not contain valid UTF-8\n"},
      {{"--notary", "notary.json", "--notary-key", "key.pem"}, 1, "",
       "zelk: invalid notary key " + dir + "/key.pem: trusted notary key PEM is not an Ed25519 SPKI public key\n"},
      {{"--notary", "missing.json", "--notary-key", "absent.pem"}, 1, "",
       "zelk: failed to read receipt " + dir + "/missing.json: No such file or directory\n"},
      {{"--notary", "notary.json", "--notary-key", "key.pem", "--json"}, 1,
       "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"invalid notary key " + dir +
           "/key.pem: trusted notary key PEM is not an Ed25519 SPKI public key\",\n    \"code\": \"runtime_error\"\n  }\n}\n",
       ""},
      {{"--notary", "notary.json"}, 64, "",
       "zelk: --notary requires at least one external trusted public key via --notary-key\n"},
      {{"--notary", "notary.json", "--notary-key", "pub.pem", "--allow-local-development-signatures"}, 64, "",
       "zelk: --allow-local-development-signatures is only valid for receipt verification\n"},
      {{"--notary", "notary.json", "--notary-key", "pub.pem", "--receipt", "notary.json"}, 64, "",
       "zelk: --notary cannot be combined with --receipt, a receipt id, or --receipt-dir\n"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"verify"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto r = run_zelk(args, {.cwd = n.dir.path()});
    EXPECT_EQ(r.status, c.status) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(r.out, c.out) << c.args[1] << " " << c.args.back();
    EXPECT_EQ(r.err, c.err) << c.args[1] << " " << c.args.back();
  }
}

TEST(VerifyCommand, UsageAndSettingErrors) {
  TempDir dir;
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
    std::string out;
  };
  const Case cases[] = {
      {{"verify", "a", "b"}, {}, 64, "zelk: verify accepts at most one receipt id\n", ""},
      {{"verify", "a", "--x", "b"}, {}, 64, "zelk: unknown verify flag --x\n", ""},
      {{"verify", "--receipt", "f", "id"}, {}, 64, "zelk: --receipt cannot be combined with a receipt id or --receipt-dir\n", ""},
      {{"verify", "--notary="}, {}, 64, "zelk: --receipt requires a path or -\n", ""},
      {{"verify", "--notary-key", "k"}, {}, 64, "zelk: --notary-key requires --notary\n", ""},
      {{"verify", "--json=1"}, {}, 64, "",
       "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"unknown verify flag --json=1\",\n    "
       "\"code\": \"invalid_args\"\n  }\n}\n"},
      {{"verify"}, {}, 1,
       "zelk: zelk verify requires trusted receipt verification keys. Set both ZELK_RECEIPT_VERIFY_KID and "
       "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64, or pass --allow-local-development-signatures for local fixture "
       "receipts only.\n",
       ""},
      {{"verify", "--allow-local-development-signatures"}, {{"ZELK_RECEIPT_VERIFY_KID", "k"}}, 1,
       "zelk: set both ZELK_RECEIPT_VERIFY_KID and ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 for production "
       "verification\n",
       ""},
  };
  for (const auto& c : cases) {
    auto r = run_zelk(c.args, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(r.status, c.status) << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
    if (!c.out.empty()) {
      EXPECT_EQ(r.out, c.out) << c.args[1];
    }
  }
  fs::create_directories(dir.path() / "empty");
  auto empty = run_zelk({"verify", "--receipt-dir", "empty", "--allow-local-development-signatures"},
                        {.cwd = dir.path()});
  EXPECT_EQ(empty.status, 0) << empty.err;
  EXPECT_TRUE(empty.out.ends_with("no receipts found\nverification: ok\n")) << empty.out;
  auto parse = run_zelk({"verify", "--receipt", "-"}, {.cwd = dir.path(), .stdin_text = "{\"a\":1} x"});
  EXPECT_EQ(parse.status, 1);
  EXPECT_NE(parse.out.find("receipt: <unparsed>\n"), std::string::npos) << parse.out;
}

// A two-step graph run's store (`made`, its receipts in name order), and the
// commit record its writer holds until the run's files are all in place: its
// receipts and its last checkpoint. Each `input` makes a run of its own.
struct StoredGraphRun {
  fs::path made;
  std::vector<fs::path> receipts;
  std::string record;
};

StoredGraphRun stored_graph_run(const fs::path& root, const std::string& input = "n=1") {
  StoredGraphRun run{root / ("made-" + input), {}, {}};
  write_file(root / "flow/SKILL.md", "---\nname: flow\ndescription: verify test\n---\n");
  write_file(root / "flow/X.yaml",
             "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n"
             "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo one']}}\n"
             "        - {id: two, run: {type: cli-tool, command: sh, args: [-c, 'echo two']}}\n");
  auto ran = run_zelk({"skill", "./flow", "--input", input, "--receipt-dir", run.made.string()}, {root, signing_env()});
  EXPECT_EQ(ran.status, 0) << ran.err;
  run.receipts = stored_receipts(run.made);
  std::ranges::sort(run.receipts);
  EXPECT_EQ(run.receipts.size(), 3u);
  std::vector<fs::path> checkpoints;
  for (const auto& entry : fs::directory_iterator(run.made / "runs")) checkpoints.push_back(entry.path());
  EXPECT_EQ(checkpoints.size(), 1u);
  base::JsonWriter w;
  w.begin_object().key("receipts").begin_array();
  for (const fs::path& file : run.receipts)
    w.begin_object().member("file", file.filename().string()).member("text", read_file(file)).end_object();
  w.end_array();
  if (!checkpoints.empty())
    w.key("run_file")
        .begin_object()
        .member("name", checkpoints[0].filename().string())
        .member("text", read_file(checkpoints[0]))
        .end_object();
  w.end_object();
  run.record = w.finish().value_or(std::string());
  return run;
}

// `store` as the writer of `run` left it when it went while it held
// `record_name` (with `text`): the record in place and only the first
// `placed` of the run's receipts, beside what the store held before. The
// record's path.
fs::path leave_record(const StoredGraphRun& run, const fs::path& store, const std::string& record_name,
                      const std::string& text, size_t placed) {
  fs::create_directories(store);
  for (size_t i = 0; i < placed; ++i) fs::copy_file(run.receipts[i], store / run.receipts[i].filename());
  const fs::path record = store / receipt::kStoreCommitDirName / record_name;
  write_file(record, text);
  return record;
}

// The name of a record whose writer held it and is gone.
std::string released_record_name() {
  return std::to_string(testing::dead_pid()) + "-" + std::string(32, 'c') + ".json";
}

// A store write killed after its commit record leaves the record for the
// next writer or verification. Verify says on standard error what it did
// with each record, in text and JSON form alike, and its verdict is about the
// store as it stands afterwards; a record it may not carry out (another
// user's) is named in its failure with what carries it out.
TEST(VerifyCommand, SaysWhatBecameOfEachInterruptedStoreWrite) {
  TempDir dir;
  const fs::path root = dir.path();
  const StoredGraphRun run = stored_graph_run(root);
  const std::vector<fs::path>& receipts = run.receipts;
  ASSERT_EQ(receipts.size(), 3u);
  const std::string& whole_record = run.record;
  const std::string dead = std::to_string(testing::dead_pid());

  struct Case {
    const char* name;
    std::string record;
    std::string text;
    bool others;             // the record belongs to another user
    bool receipts_placed;    // all the record's receipts are in place already
    int status;
    std::string told;        // standard error, "{}" for the record's path
  };
  const Case cases[] = {
      {"carried out", dead + "-" + std::string(32, 'c') + ".json", whole_record, false, false, 0,
       "warning: carried out receipt store commit {} left by a writer that is gone\n"},
      {"unreadable", dead + "-0123abcd.json", "{\"rec", false, true, 0,
       "warning: removed unreadable receipt store commit {}: EOF while parsing a string at line 1 column 5\n"},
      {"another user's", dead + "-" + std::string(32, 'c') + ".json", whole_record, true, false, 1,
       "warning: receipt store commit {} belongs to user 65534: a store write or zelk verify run by that user "
       "carries it out\n"},
  };
  for (const Case& c : cases) {
    if (c.others && ::geteuid() != 0) continue;
    for (bool json : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (json ? " --json" : ""));
      const fs::path store = root / (std::string("rd-") + (json ? "j-" : "t-") + std::to_string(&c - cases));
      // The writer got one receipt in place before it was killed.
      const fs::path record = leave_record(run, store, c.record, c.text, c.receipts_placed ? receipts.size() : 1);
      if (c.others) {
        ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
      }
      std::vector<std::string> args = {"verify", "--receipt-dir", store.string()};
      if (json) args.push_back("--json");
      auto verified = run_zelk(args, {root, verify_env()});
      EXPECT_EQ(verified.status, c.status) << verified.out;
      std::string told = c.told;
      told.replace(told.find("{}"), 2, record.string());
      EXPECT_EQ(verified.err, told);
      const std::string verdict = json ? (c.status == 0 ? "\"valid\": true\n}\n" : "\"valid\": false\n}\n")
                                       : (c.status == 0 ? "verification: ok\n" : "verification: FAILED\n");
      EXPECT_TRUE(verified.out.ends_with(verdict)) << verified.out;
      EXPECT_EQ(fs::exists(record), c.others);
      EXPECT_EQ(stored_receipts(store).size(), c.others ? 1u : receipts.size());
    }
  }
}

// A record left by a writer that is gone stays until every file it names is
// in place, whatever keeps verify from carrying it out: no space, no
// descriptors, a read-only store, a record its owner may not read. Verify
// fails the store while it is there and names it with what failed; once that
// is lifted, verify carries it out and the store verifies whole.
TEST(VerifyCommand, ARecordItCannotCarryOutStaysAndFailsTheStore) {
  TempDir dir;
  const fs::path root = dir.path();
  auto mounts = testing::PrivateMounts::enter();
  if (!mounts) GTEST_SKIP() << "needs root for a mount namespace of its own";
  open_to_other_users(root);
  const StoredGraphRun run = stored_graph_run(root);
  ASSERT_EQ(run.receipts.size(), 3u);
  enum class Lack { kSpace, kDescriptors, kWrites, kReading };
  struct Case {
    const char* name;
    Lack lack;
    std::string told;  // standard error, "{}" for the record's path
  };
  const std::string carries = "; the next store write or zelk verify with rights to the store carries it out\n";
  const Case cases[] = {
      {"no space", Lack::kSpace,
       "warning: receipt store commit {} could not be carried out: receipt store cannot be written: No space left on "
       "device" + carries},
      {"few descriptors", Lack::kDescriptors,
       "warning: receipt store commit {} could not be carried out: receipt store cannot be written: Too many open files" +
           carries},
      {"read-only store", Lack::kWrites,
       "warning: receipt store commit {} could not be carried out: receipt store cannot be written: Read-only file "
       "system" + carries},
      {"a record of mode 000, verified by its owner", Lack::kReading,
       "warning: receipt store commit {} could not be carried out: Permission denied" + carries},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path disk = root / ("disk-" + std::to_string(&c - cases));
    ASSERT_FALSE(mounts->tmpfs(disk, 4 << 20));
    const fs::path store = disk / "rd";
    const fs::path record = leave_record(run, store, released_record_name(), run.record, 1);
    // zelk verify of the store, run by the programs `before` it.
    auto verify = [&](std::vector<std::string> before) {
      std::vector<std::string> args = {"verify", "--receipt-dir", store.string()};
      if (before.empty()) return run_zelk(args, {root, verify_env()});
      before.push_back(ZELK_BINARY);
      before.insert(before.end(), args.begin(), args.end());
      auto env = verify_env();
      env["PATH"] = "/usr/bin:/bin";
      env["HOME"] = (root / ".home").string();
      const std::string program = before.front();
      before.erase(before.begin());
      return run_program(program, before, {root, env, std::nullopt, std::chrono::seconds(120)});
    };
    const std::vector<std::string> as_its_owner = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534",
                                                   "--clear-groups"};

    RunResult lacking;
    switch (c.lack) {
      case Lack::kSpace:
        ASSERT_TRUE(testing::fill_file_system(disk, "filler"));
        lacking = verify({});
        fs::remove(disk / "filler");
        break;
      case Lack::kDescriptors:
        // Seven descriptors: the standard three, the store's own and three
        // more, none of them taken by what this process hands down.
        lacking = verify({"/bin/sh", "-c", "exec 3>&- 4>&- 5>&- 6>&-; ulimit -n 7 && exec \"$0\" \"$@\""});
        break;
      case Lack::kWrites:
        ASSERT_FALSE(mounts->bind_read_only(store));
        lacking = verify({});
        mounts->unmount(store);
        break;
      case Lack::kReading:
        give_to_nobody(store);
        fs::permissions(record, fs::perms::none);
        lacking = verify(as_its_owner);
        fs::permissions(record, fs::perms::owner_read | fs::perms::owner_write);
        break;
    }
    EXPECT_EQ(lacking.status, 1) << lacking.out;
    std::string told = c.told;
    told.replace(told.find("{}"), 2, record.string());
    EXPECT_EQ(lacking.err, told);
    EXPECT_TRUE(lacking.out.ends_with("verification: FAILED\n")) << lacking.out;
    EXPECT_EQ(read_file(record), run.record);
    EXPECT_EQ(stored_receipts(store).size(), 1u);

    RunResult verified = verify(c.lack == Lack::kReading ? as_its_owner : std::vector<std::string>{});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(verified.err,
              "warning: carried out receipt store commit " + record.string() + " left by a writer that is gone\n");
    EXPECT_TRUE(verified.out.ends_with(" (3 receipts): ok\nverification: ok\n")) << verified.out;
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(stored_receipts(store).size(), 3u);
    for (const auto& entry : fs::directory_iterator(run.made / "runs"))
      EXPECT_EQ(read_file(store / "runs" / entry.path().filename()), read_file(entry.path()));
    mounts->unmount(disk);
  }
}

// A commit directory that is a link is followed neither by verify nor by a
// store write: the failure names it, and nothing it points at is read,
// carried out or removed.
TEST(VerifyCommand, ACommitDirectoryThatIsALinkIsNeverFollowed) {
  TempDir dir;
  const fs::path root = dir.path();
  const StoredGraphRun run = stored_graph_run(root);
  write_file(root / "one/SKILL.md", "---\nname: one\ndescription: verify test\n---\n");
  write_file(root / "one/X.yaml",
             "skill: one\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo one']\n");
  const std::string dead = std::to_string(testing::dead_pid());
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the receipt directory is added
    std::map<std::string, std::string> env;
    int status;
    size_t receipts;  // in the store afterwards
  };
  const Case cases[] = {
      {"verify", {"verify"}, verify_env(), 1, 3},
      {"one-step skill", {"skill", "./one"}, signing_env(), 0, 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = root / ("rd-" + std::to_string(&c - cases));
    const fs::path elsewhere = root / ("elsewhere-" + std::to_string(&c - cases));
    fs::copy(run.made, store, fs::copy_options::recursive);
    fs::remove(store / receipt::kStoreCommitDirName);
    write_file(elsewhere / (dead + "-" + std::string(32, 'a') + ".json"), "not a record");
    write_file(elsewhere / ("." + dead + "-0c.json.tmp." + dead + "-1"), "{\"rec");
    write_file(elsewhere / released_record_name(), run.record);
    std::map<std::string, std::string> outside;
    for (const auto& entry : fs::directory_iterator(elsewhere))
      outside[entry.path().filename().string()] = read_file(entry.path());
    fs::create_directory_symlink("../" + elsewhere.filename().string(), store / receipt::kStoreCommitDirName);

    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--receipt-dir", store.string()});
    RunResult r = run_zelk(args, {root, c.env});
    EXPECT_EQ(r.status, c.status) << r.out;
    EXPECT_EQ(r.err, "warning: receipt store commit directory " + (store / receipt::kStoreCommitDirName).string() +
                         " cannot be used: it is a symbolic link, which store writes and zelk verify never follow\n");
    std::map<std::string, std::string> after;
    for (const auto& entry : fs::directory_iterator(elsewhere))
      after[entry.path().filename().string()] = read_file(entry.path());
    EXPECT_EQ(after, outside);
    EXPECT_EQ(stored_receipts(store).size(), c.receipts);
  }
}

// Verify carries a record out under its own verifier. When that is not the
// signer's (another key, or local-development signatures), the index rebuild
// that a record of a run killed after its first receipt calls for stops at
// the first receipt that does not prove, and index.json stays as it was,
// every entry of the store's earlier run kept.
TEST(VerifyCommand, AProofFailureLeavesTheIndexAsItWas) {
  TempDir dir;
  const fs::path root = dir.path();
  const StoredGraphRun indexed = stored_graph_run(root, "n=1");
  const StoredGraphRun run = stored_graph_run(root, "n=2");
  SignedStore other;
  std::map<std::string, std::string> other_key = {
      {"ZELK_RECEIPT_VERIFY_KID", "test-key"},
      {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", base::base64url_encode(other.public_raw)}};
  struct Case {
    const char* name;
    std::vector<std::string> args;  // the receipt directory is added
    std::map<std::string, std::string> env;
    std::string finding;
  };
  const Case cases[] = {
      {"another key", {"verify"}, other_key, "SignatureKeyHashMismatch"},
      {"local-development signatures", {"verify", "--allow-local-development-signatures"}, {}, "SignatureKeyMissing"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path store = root / ("rd-" + std::to_string(&c - cases));
    fs::copy(indexed.made, store, fs::copy_options::recursive);
    // An index that lost an entry (as one written beside another does) does
    // not fit the directory: carrying out the record rebuilds it.
    auto listed = receipt::read_receipt_store_index(read_file(store / "index.json"));
    ASSERT_TRUE(listed);
    listed->entries.erase(listed->entries.begin());
    write_file(store / "index.json", receipt::write_receipt_store_index_text(*listed));
    const std::string index = read_file(store / "index.json");
    const fs::path record = leave_record(run, store, released_record_name(), run.record, 1);
    std::vector<std::string> args = c.args;
    args.insert(args.end(), {"--receipt-dir", store.string()});
    RunResult r = run_zelk(args, {root, c.env});
    EXPECT_EQ(r.status, 1) << r.out;
    const std::string stale = "warning: receipt store index is stale: receipt proof is invalid for sha256:";
    EXPECT_TRUE(r.err.starts_with(stale)) << r.err;
    // The finding in words, as verify says it.
    EXPECT_NE(r.err.find(": " + c.finding + " at "), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("ReceiptFinding"), std::string::npos) << r.err;
    EXPECT_TRUE(r.err.ends_with("\nwarning: carried out receipt store commit " + record.string() +
                                " left by a writer that is gone\n"))
        << r.err;
    EXPECT_EQ(read_file(store / "index.json"), index);
    EXPECT_EQ(stored_receipts(store).size(), 6u);
  }
}

// The receipt files of `store` by name, sorted, and the file names its
// index.json lists.
std::vector<std::string> receipt_file_names(const fs::path& store) {
  std::vector<std::string> names;
  for (const fs::path& file : stored_receipts(store)) names.push_back(file.filename().string());
  std::ranges::sort(names);
  return names;
}

std::vector<std::string> indexed_file_names(const fs::path& store) {
  std::vector<std::string> names;
  auto index = receipt::read_receipt_store_index(read_file(store / "index.json"));
  EXPECT_TRUE(index);
  if (index)
    for (const auto& entry : index->entries) names.push_back(entry.file_name);
  return names;
}

// A writer killed once its whole unit was in place, before it could list
// it, leaves its record: verify carries it out, and index.json then lists
// every receipt of the unit beside the store's earlier ones.
TEST(VerifyCommand, ACarriedOutRecordLeavesItsWholeUnitIndexed) {
  TempDir dir;
  const fs::path root = dir.path();
  const StoredGraphRun indexed = stored_graph_run(root, "n=1");
  const StoredGraphRun run = stored_graph_run(root, "n=2");
  const fs::path store = root / "rd";
  fs::copy(indexed.made, store, fs::copy_options::recursive);
  const fs::path record = leave_record(run, store, released_record_name(), run.record, run.receipts.size());
  ASSERT_EQ(indexed_file_names(store).size(), 3u);

  RunResult r = run_zelk({"verify", "--receipt-dir", store.string()}, {root, verify_env()});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.err, "warning: carried out receipt store commit " + record.string() + " left by a writer that is gone\n");
  const std::vector<std::string> stored = receipt_file_names(store);
  EXPECT_EQ(stored.size(), 6u);
  EXPECT_EQ(indexed_file_names(store), stored);
}

// Verify that carries a record out without the index lock (another store
// write holds it past verify's wait, or index.json.lock is nothing verify can
// lock: a link, a directory, another user's file) leaves index.json short of
// the record's receipts, as it may not race the writer that holds the lock.
// It says so and what rebuilds the index, and the store verifies all the
// same. Once the lock can be had, the next store write lists every receipt.
TEST(VerifyCommand, ARecordCarriedOutWithoutTheIndexLockLeavesTheIndexStaleAndSaysSo) {
  TempDir dir;
  const fs::path root = dir.path();
  open_to_other_users(root);
  const StoredGraphRun indexed = stored_graph_run(root, "n=1");
  const StoredGraphRun run = stored_graph_run(root, "n=2");
  enum class Lock { kHeld, kLink, kDirectory, kRootsFile };
  struct Case {
    const char* name;
    Lock lock;
    std::string why;  // why the lock was not held, as a store write says it
  };
  const Case cases[] = {
      {"held by another store write", Lock::kHeld,
       "index.json.lock stayed locked by another store write for 5000 ms"},
      {"a symbolic link", Lock::kLink, "receipt store cannot be written: Too many levels of symbolic links"},
      {"a directory", Lock::kDirectory, "receipt store cannot be written: Is a directory"},
      {"root's file of mode 600, verified by the store's owner", Lock::kRootsFile,
       "receipt store cannot be written: Permission denied"},
  };
  for (const Case& c : cases) {
    if (c.lock == Lock::kRootsFile && ::geteuid() != 0) continue;
    SCOPED_TRACE(c.name);
    const fs::path store = root / ("rd-" + std::to_string(&c - cases));
    fs::copy(indexed.made, store, fs::copy_options::recursive);
    const fs::path record = leave_record(run, store, released_record_name(), run.record, 1);
    const fs::path lock = store / receipt::kStoreIndexLockName;
    const fs::path home = root / ("home-" + std::to_string(&c - cases));
    fs::create_directories(home);
    const bool as_owner = c.lock == Lock::kRootsFile;
    if (as_owner) {
      for (const auto& entry : fs::recursive_directory_iterator(root))
        ASSERT_EQ(::lchown(entry.path().c_str(), 65534, 65534), 0);
      ASSERT_EQ(::chown(store.c_str(), 65534, 65534), 0);
    }
    int holder = -1;
    switch (c.lock) {
      case Lock::kHeld:
        holder = ::open(lock.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(holder, 0);
        ASSERT_EQ(::flock(holder, LOCK_EX), 0);
        break;
      case Lock::kLink:
        fs::remove(lock);
        fs::create_symlink(root / "elsewhere", lock);
        break;
      case Lock::kDirectory:
        fs::remove(lock);
        fs::create_directory(lock);
        break;
      case Lock::kRootsFile:
        ASSERT_EQ(::chown(lock.c_str(), 0, 0), 0);
        fs::permissions(lock, fs::perms::owner_read | fs::perms::owner_write);
        break;
    }
    const std::string index_before = read_file(store / "index.json");
    const std::vector<std::string> verify_args = {"verify", "--receipt-dir", store.string()};
    RunResult verified = as_owner ? run_zelk_as_nobody(verify_args, root, verify_env(), home)
                                  : run_zelk(verify_args, {root, verify_env()});
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_TRUE(verified.out.ends_with("verification: ok\n")) << verified.out;
    EXPECT_EQ(verified.err, "warning: carried out receipt store commit " + record.string() +
                                " left by a writer that is gone\nwarning: receipt store index is stale: " + c.why +
                                "; index.json does not list the receipts carried out, and the next store write that "
                                "stores a receipt holding index.json.lock rebuilds it\n");
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(receipt_file_names(store).size(), 6u);
    EXPECT_EQ(read_file(store / "index.json"), index_before);
    EXPECT_FALSE(fs::exists(root / "elsewhere"));

    // The lock can be had again: let go of, or what was in its way removed.
    if (holder >= 0) ::close(holder);
    if (c.lock == Lock::kLink || c.lock == Lock::kRootsFile) fs::remove(lock);
    if (c.lock == Lock::kDirectory) fs::remove(lock);
    const std::vector<std::string> write_args = {"skill", "./flow", "--input", "n=3", "--receipt-dir", store.string()};
    RunResult written = as_owner ? run_zelk_as_nobody(write_args, root, signing_env(), home)
                                 : run_zelk(write_args, {root, signing_env()});
    EXPECT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(receipt_file_names(store).size(), 9u);
    EXPECT_EQ(indexed_file_names(store), receipt_file_names(store));
  }
}

// Every file below `dir` (links not followed) with its owner, group, mode
// and a hash of its content.
std::map<std::string, std::string> files_with_owners(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    struct stat st {};
    EXPECT_EQ(::lstat(entry.path().c_str(), &st), 0);
    std::string& seen = files[entry.path().lexically_relative(dir).string()];
    seen = std::to_string(st.st_uid) + ":" + std::to_string(st.st_gid) + " " + std::to_string(st.st_mode);
    if (S_ISREG(st.st_mode)) seen += " " + std::to_string(std::hash<std::string>{}(read_file(entry.path())));
  }
  return files;
}

// Verify run by root in a store another user owns makes no file in it: not
// the lock file the owner's store writes make (one of root's, of mode 600,
// would keep them from taking turns, and index.json would stay short), nor
// the receipts of a record it may carry out elsewhere, which would be root's
// too. The store is as its owner left it, and the owner's next run is clean
// and lists every receipt.
TEST(VerifyCommand, RunByRootInAnotherUsersStoreItMakesNoFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs verify as root in a store of another user";
  TempDir dir;
  const fs::path root = dir.path();
  open_to_other_users(root);
  const StoredGraphRun indexed = stored_graph_run(root, "n=1");
  const StoredGraphRun run = stored_graph_run(root, "n=2");
  struct Case {
    const char* name;
    bool lock_file;      // the store holds index.json.lock (a copy may lack it)
    bool roots_record;   // a record of root's whose writer is gone, one receipt of it in place
    int status;
    std::string told;    // "{}" for the record's path
  };
  const Case cases[] = {
      {"a store copied without its lock file", false, false, 0, ""},
      {"a record of root's", true, true, 1,
       "warning: receipt store commit {} was left by a writer that is gone, in a store of user 65534, where zelk "
       "verify run by another user makes no file: a store write run by this user carries it out\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path owner = root / ("owner-" + std::to_string(&c - cases));
    const fs::path store = owner / "rd";
    fs::create_directories(owner / ".home");
    fs::copy(root / "flow", owner / "flow", fs::copy_options::recursive);
    fs::copy(indexed.made, store, fs::copy_options::recursive);
    if (!c.lock_file) fs::remove(store / receipt::kStoreIndexLockName);
    give_to_nobody(owner);
    std::string told = c.told;
    if (c.roots_record) {
      const fs::path record = leave_record(run, store, released_record_name(), run.record, 1);
      told.replace(told.find("{}"), 2, record.string());
    }
    const std::map<std::string, std::string> before = files_with_owners(store);

    RunResult verified = run_zelk({"verify", "--receipt-dir", store.string()}, {root, verify_env()});
    EXPECT_EQ(verified.status, c.status) << verified.out;
    EXPECT_EQ(verified.err, told);
    EXPECT_EQ(files_with_owners(store), before);
    if (c.roots_record) continue;

    RunResult written =
        run_zelk_as_nobody({"skill", "./flow", "--input", "n=3", "--receipt-dir", store.string()}, owner,
                           signing_env(), owner / ".home");
    EXPECT_EQ(written.status, 0) << written.out << written.err;
    EXPECT_EQ(written.err, "");
    EXPECT_EQ(receipt_file_names(store).size(), 6u);
    EXPECT_EQ(indexed_file_names(store), receipt_file_names(store));
    struct stat st {};
    ASSERT_EQ(::stat((store / receipt::kStoreIndexLockName).c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
  }
}

// A store write by root in a store another user owns gives every file
// and directory it makes there to the store's owner, with the modes the
// owner's own runs give them: receipts, commit records (its own and those it
// carries out for a writer of root's that is gone), index.json and its lock,
// the runs directory and the checkpoints in it, a fixture's payment ledger
// (its private directories, projection and ledger file), and the store
// itself, with the project directory it is made in, when root makes the
// default store of the owner's project. The owner's next run is clean and
// lists every receipt, and verify run by the owner passes.
TEST(VerifyCommand, AStoreWriteByRootInAnotherUsersStoreMakesEveryFileTheOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "writes as root into a store of another user";
  TempDir dir;
  const fs::path root = dir.path();
  open_to_other_users(root);
  const StoredGraphRun left = stored_graph_run(root, "n=9");
  write_file(root / "gate/SKILL.md", "---\nname: gate\ndescription: verify test\n---\n");
  write_file(root / "gate/X.yaml",
             "skill: gate\nrunners:\n  main:\n    type: graph\n    graph:\n      name: gate\n      steps:\n"
             "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo one']}}\n"
             "        - {id: ship, run: {type: approval}, inputs: {gate_id: ship, reason: release}}\n");
  enum class Before { kAsMade, kNoLockFile, kNoDirectories, kRootsRecord, kNoProjectDirectory };
  // What root runs: the flow skill, the gate skill (which waits for an
  // approval the owner answers), or a harness fixture that projects a
  // refused payment into the store's payment ledger.
  enum class Writer { kFlow, kGate, kLedgerFixture };
  struct Case {
    const char* name;
    Before before;
    Writer writer;
    const char* store;  // below the owner's directory
    size_t stored;      // receipts in the store at the end
  };
  const Case cases[] = {
      {"a store as its owner made it", Before::kAsMade, Writer::kFlow, "rd", 9},
      {"a store copied without its lock file", Before::kNoLockFile, Writer::kFlow, "rd", 9},
      {"a store without its runs and commit directories", Before::kNoDirectories, Writer::kFlow, "rd", 9},
      // The owner's first run and its last stored three receipts each, root's
      // run three, and root's gone writer's record three.
      {"a record of root's whose writer is gone", Before::kRootsRecord, Writer::kFlow, "rd", 12},
      // Root's run does not end; the owner's answer stores three receipts.
      {"a graph waiting for an approval, in a store without its runs directory", Before::kNoDirectories, Writer::kGate,
       "rd", 6},
      // A fixture stores no receipt: the owner's first run's three stay.
      {"a fixture's payment ledger", Before::kAsMade, Writer::kLedgerFixture, "rd", 3},
      {"the owner's project's default store, not made yet", Before::kNoProjectDirectory, Writer::kFlow,
       ".zelk/receipts", 6},
  };
  const std::set<fs::path> ledger_dirs = {"artifacts", "artifacts/payment-ledger", "artifacts/payment-ledger/orl-tide",
                                          "ledgers"};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path owner = root / ("owner-" + std::to_string(&c - cases));
    const fs::path store = owner / c.store;
    const fs::path home = owner / ".home";
    fs::create_directories(home);
    for (const char* skill : {"flow", "gate"}) fs::copy(root / skill, owner / skill, fs::copy_options::recursive);
    testing::write_refused_payment_fixture(owner / "flows");
    give_to_nobody(owner);
    auto as_owner = [&](std::vector<std::string> args, const std::map<std::string, std::string>& env) {
      args.insert(args.end(), {"--receipt-dir", store.string()});
      return run_zelk_as_nobody(args, owner, env, home);
    };
    auto fixture_env = [&] {
      auto env = signing_env();
      env["ZELK_RECEIPT_DIR"] = store.string();
      return env;
    };
    RunResult made = as_owner({"skill", "./flow", "--input", "n=1"}, signing_env());
    ASSERT_EQ(made.status, 0) << made.err;
    switch (c.before) {
      case Before::kAsMade:
        break;
      case Before::kNoLockFile:
        fs::remove(store / receipt::kStoreIndexLockName);
        break;
      case Before::kNoDirectories:
        fs::remove_all(store / receipt::kStoreRunsDirName);
        fs::remove_all(store / receipt::kStoreCommitDirName);
        break;
      case Before::kRootsRecord:
        leave_record(left, store, released_record_name(), left.record, 0);
        break;
      case Before::kNoProjectDirectory:
        fs::remove_all(owner / ".zelk");
        break;
    }
    RunResult ran;
    switch (c.writer) {
      case Writer::kFlow:
      case Writer::kGate: {
        std::vector<std::string> args = {"skill", c.writer == Writer::kGate ? "./gate" : "./flow", "--input", "n=2",
                                         "--json"};
        // The project's default store is the one root finds there.
        if (c.before != Before::kNoProjectDirectory) args.insert(args.end(), {"--receipt-dir", store.string()});
        ran = run_zelk(args, {owner, signing_env()});
        break;
      }
      case Writer::kLedgerFixture:
        ran = run_zelk({"harness", "flows/refused.yaml"}, {owner, fixture_env()});
        break;
    }
    EXPECT_EQ(ran.status, c.writer == Writer::kGate ? 2 : 0) << ran.out << ran.err;
    EXPECT_EQ(ran.err, "");
    expect_every_store_file_of_nobody(store, c.writer == Writer::kLedgerFixture ? ledger_dirs : std::set<fs::path>{});
    EXPECT_FALSE(fs::exists(store / receipt::kStoreCommitDirName / released_record_name()));
    if (c.writer == Writer::kLedgerFixture) {
      EXPECT_TRUE(fs::is_directory(store / "artifacts/payment-ledger/orl-tide"));
      EXPECT_TRUE(fs::exists(store / "ledgers/gx_refused.jsonl"));
    }
    struct stat project {};
    ASSERT_EQ(::stat(store.parent_path().c_str(), &project), 0);
    EXPECT_EQ(project.st_uid, 65534u);

    RunResult next;
    switch (c.writer) {
      case Writer::kGate: {
        const fs::path answers = owner / "answers.json";
        write_file(answers, "{\"ship\": true}");
        next = as_owner({"skill", "./gate", "--run-id",
                         testing::parse_json(ran.out).as_object().at("run_id").as_string(), "--answers",
                         answers.string()},
                        signing_env());
        break;
      }
      case Writer::kFlow:
        next = as_owner({"skill", "./flow", "--input", "n=3"}, signing_env());
        break;
      case Writer::kLedgerFixture: {
        // The same fixture again finds its projection and its ledger line.
        const std::string ledger = read_file(store / "ledgers/gx_refused.jsonl");
        next = run_zelk_as_nobody({"harness", "flows/refused.yaml"}, owner, fixture_env(), home);
        EXPECT_EQ(next.out, ran.out);
        EXPECT_EQ(read_file(store / "ledgers/gx_refused.jsonl"), ledger);
        break;
      }
    }
    EXPECT_EQ(next.status, 0) << next.out << next.err;
    EXPECT_EQ(next.err, "");
    const std::vector<std::string> stored = receipt_file_names(store);
    EXPECT_EQ(stored.size(), c.stored);
    EXPECT_EQ(indexed_file_names(store), stored);
    RunResult verified = as_owner({"verify"}, verify_env());
    EXPECT_EQ(verified.status, 0) << verified.out;
    EXPECT_EQ(verified.err, "");
    EXPECT_TRUE(verified.out.ends_with("verification: ok\n")) << verified.out;
  }
}

// Verify beside a writer that is putting a unit in place judges the store
// as the writer leaves it: it waits for the index lock the writer holds.
// Here the writer is the test, holding the lock with the steps in place and
// the graph receipt, their parent, not yet.
TEST(VerifyCommand, BesideAWriterPuttingAUnitInPlaceVerifyWaitsForIt) {
  TempDir dir;
  const fs::path root = dir.path();
  const StoredGraphRun run = stored_graph_run(root);
  const fs::path store = root / "rd";
  fs::create_directories(store);
  std::optional<fs::path> graph;
  for (const fs::path& file : run.receipts) {
    auto receipt = receipt::read_stored_receipt(read_file(file), file, file.stem().string());
    ASSERT_TRUE(receipt) << receipt.error().message();
    if (receipt->lineage && !receipt->lineage->children.empty()) {
      graph = file;
    } else {
      fs::copy_file(file, store / file.filename());
    }
  }
  ASSERT_TRUE(graph);
  const int writer = ::open((store / receipt::kStoreIndexLockName).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::flock(writer, LOCK_EX), 0);
  auto verifying = std::async(std::launch::async, [&] {
    return run_zelk({"verify", "--receipt-dir", store.string()}, {root, verify_env()});
  });
  std::this_thread::sleep_for(std::chrono::seconds(1));
  fs::copy_file(*graph, store / graph->filename());
  ::close(writer);
  RunResult r = verifying.get();
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(r.out.ends_with(" (3 receipts): ok\nverification: ok\n")) << r.out;
}

}  // namespace
}  // namespace zelk
