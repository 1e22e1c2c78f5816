#include "zelk/receipt/verify.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <set>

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

// The report of a store verified in local-development mode: `trees` are
// (root id, receipt count) of valid trees in root order, `unreadable` the
// (file, message) pairs in listing order.
std::string local_store_report(const std::filesystem::path& dir,
                               const std::vector<std::pair<std::string, int>>& trees,
                               const std::vector<std::pair<std::string, std::string>>& unreadable, bool json) {
  const bool valid = unreadable.empty();
  if (json) {
    std::string out = fmt::format("{{\n  \"receipt_dir\": \"{}\",\n  \"signature_mode\": \"local-development\",\n  "
                                  "\"trees\": [",
                                  dir.string());
    for (size_t i = 0; i < trees.size(); ++i)
      out += fmt::format("{}\n    {{\n      \"root_receipt_id\": \"{}\",\n      \"receipt_count\": {},\n      "
                         "\"parent_missing\": null,\n      \"valid\": true,\n      \"findings\": []\n    }}",
                         i == 0 ? "" : ",", trees[i].first, trees[i].second);
    out += trees.empty() ? "]" : "\n  ]";
    out += ",\n  \"unreadable_files\": [";
    for (size_t i = 0; i < unreadable.size(); ++i)
      out += fmt::format("{}\n    {{\n      \"file\": \"{}\",\n      \"message\": \"{}\"\n    }}", i == 0 ? "" : ",",
                         unreadable[i].first, unreadable[i].second);
    out += unreadable.empty() ? "]" : "\n  ]";
    return out + fmt::format(",\n  \"valid\": {}\n}}\n", valid);
  }
  std::string out = fmt::format(
      "receipt dir: {}\nsignature mode: local-development\nnote: local-development signatures were accepted only "
      "because --allow-local-development-signatures was set; set ZELK_RECEIPT_VERIFY_KID and "
      "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 to verify production signatures\n",
      dir.string());
  for (const auto& [root, count] : trees)
    out += fmt::format("tree {} ({} receipt{}): ok\n", root, count, count == 1 ? "" : "s");
  if (trees.empty()) out += "no receipts found\n";
  for (const auto& [file, message] : unreadable) out += fmt::format("unreadable {}: {}\n", file, message);
  return out + (valid ? "verification: ok\n" : "verification: FAILED\n");
}

// Every entry whose extension is exactly "json" is read as a receipt, named
// by a receipt id or not, except the store's index and effect state: one
// that is no receipt, a directory, a FIFO (never waited on) or a symbolic
// link (never read through, whatever it leads to) is listed and fails the
// verdict, and a receipt under another name is verified like the others,
// its tree in root order among theirs.
TEST(VerifyReceiptStore, ReadsEveryJsonEntryButTheIndexAndTheEffectState) {
  const ReceiptSigningContext local;
  const Receipt stored = testing::sealed_step(local, "s1");
  const Receipt other = testing::sealed_step(local, "s2");
  const std::string other_text = *write_receipt_json(other);
  auto file = [](const std::string& text) {
    return [text](const std::filesystem::path& p) { zelk::testing::write_file(p, text); };
  };
  const std::string kLinkRefused = "unreadable: {} is a symbolic link, which store writes and zelk verify never follow";
  struct Case {
    std::string name;
    std::function<void(const std::filesystem::path&)> make;
    std::string message;  // "" when the entry is passed over or is a receipt; "{}" for its path
    bool receipt = false;
  };
  const std::vector<Case> cases = {
      {"bad.json", file("hello\n"), "not a valid receipt: expected value at line 1 column 1"},
      {"dir.json", [](const auto& p) { std::filesystem::create_directory(p); }, "unreadable: Is a directory"},
      {"pipe.json", [](const auto& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "unreadable: not a regular file"},
      // A link is refused by name wherever it leads: to a receipt outside
      // the store, to nothing, to itself, or through a file.
      {"elsewhere.json",
       [&](const auto& p) {
         zelk::testing::write_file(p.parent_path().parent_path() / "elsewhere.json", other_text);
         std::filesystem::create_symlink("../elsewhere.json", p);
       },
       kLinkRefused},
      {"gone.json", [](const auto& p) { std::filesystem::create_symlink("nothing", p); }, kLinkRefused},
      {"loop.json", [](const auto& p) { std::filesystem::create_symlink(p.filename(), p); }, kLinkRefused},
      {"through.json",
       [](const auto& p) {
         zelk::testing::write_file(p.parent_path() / "plain", "a file");
         std::filesystem::create_symlink("plain/x.json", p);
       },
       kLinkRefused},
      {"..json", file("{}"), "not a valid receipt: missing field `schema` at line 1 column 2"},
      {"copy.json", file(other_text), "", true},
      {"effect-state.json", file(R"({"schema":"zelk.effect_state.v1","families":{}})"), ""},
      {"index.json", file("not an index"), ""},
      {"x.JSON", file("hello"), ""},
      {"x.json.bak", file("hello"), ""},
      {".json", file("hello"), ""},
      {"notes", file("hello"), ""},
  };
  const base::Environment env(base::Environment::Map{});
  for (const Case& c : cases) {
    zelk::testing::TempDir dir;
    const std::filesystem::path store = dir.path() / "receipts";
    zelk::testing::write_file(store / (stored.id.str() + ".json"), *write_receipt_json(stored));
    c.make(store / c.name);
    std::vector<std::pair<std::string, int>> trees = {{stored.id.str(), 1}};
    if (c.receipt) {
      trees.push_back({other.id.str(), 1});
      std::sort(trees.begin(), trees.end());
    }
    std::vector<std::pair<std::string, std::string>> unreadable;
    if (!c.message.empty()) {
      std::string message = c.message;
      if (const size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, (store / c.name).string());
      unreadable.push_back({(store / c.name).string(), message});
    }
    for (bool json : {false, true}) {
      // A reader that waited on the FIFO is released by a writer, and fails.
      auto verifying = std::async(std::launch::async, [&] {
        return verify_receipt_store({std::nullopt, "receipts", true, json}, env, dir.path());
      });
      if (verifying.wait_for(std::chrono::seconds(60)) == std::future_status::timeout) {
        ADD_FAILURE() << c.name << ": the verification waited on the entry";
        const int fd = ::open((store / c.name).c_str(), O_WRONLY | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
      auto report = verifying.get();
      ASSERT_TRUE(report) << c.name << ": " << report.error().message();
      EXPECT_EQ(report->text, local_store_report(store, trees, unreadable, json)) << c.name;
      EXPECT_EQ(report->failed, !unreadable.empty()) << c.name;
    }
  }
}

// A file the listing saw as a regular file and that is a link by the time it
// is read (swapped since) is refused by name, and the file it leads to is
// never read; a regular file under the same listing reads as it is.
TEST(ReadListedReceiptFiles, AFileListedAsRegularThatIsALinkNowIsNeverReadThrough) {
  zelk::testing::TempDir dir;
  const std::filesystem::path store = dir.path() / "receipts";
  zelk::testing::write_file(dir.path() / "elsewhere.json", "elsewhere's own");
  zelk::testing::write_file(store / "kept.json", "the store's own");
  std::filesystem::create_symlink("../elsewhere.json", store / "swapped.json");
  const std::vector<ListedReceiptFile> files = {{"kept.json", base::DirectoryEntryType::kRegular},
                                                {"swapped.json", base::DirectoryEntryType::kRegular}};
  std::vector<std::string> read(files.size());
  read_listed_receipt_files(testing::opened_store(store), files, [&](size_t i, StoreResult<std::string_view> text) {
    read[i] = text ? std::string(*text) : text.error().message();
  });
  EXPECT_EQ(read, (std::vector<std::string>{"the store's own",
                                            "receipt is unreadable: " + (store / "swapped.json").string() +
                                                " is a symbolic link, which store writes and zelk verify never follow"}));
}

// A graph run's receipt over the three step receipts it leaves in `steps`.
std::expected<Receipt, SealError> sealed_graph_run(const ReceiptSigningContext& context, const std::string& run_id,
                                                   std::vector<Receipt>& steps) {
  for (int s = 0; s < 3; ++s) steps.push_back(testing::sealed_step(context, fmt::format("step_{}", s), run_id));
  GraphSealInput input{.run_id = run_id, .closed_at = "2024-05-01T10:00:01.000Z",
                       .outcome = {"graph_closed", "graph completed", ClosureDisposition::kClosed}};
  for (int s = 0; s < 3; ++s) input.steps.push_back({fmt::format("step_{}", s), &steps[s]});
  return seal_graph_receipt(std::move(input), context);
}

// Graph runs of one graph receipt over three step receipts each, stored
// locally, and the files a store verification must report: receipts without
// their parent, a receipt twice under two names, a truncated file and a
// directory named like a receipt.
void fill_store(const std::filesystem::path& store) {
  ReceiptSigningContext local;
  for (int run = 0; run < 60; ++run) {
    std::vector<Receipt> steps;
    auto graph = sealed_graph_run(local, fmt::format("run_{:03}", run), steps);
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

// A store report as its readers expect it, written out here from what the
// test put in the store, line by line in the text form and member by member
// in the JSON form.
struct ExpectedFinding {
  std::string code, path, message;
};

struct ExpectedTreeReport {
  std::string root;
  size_t count = 0;
  std::optional<std::string> missing;
  std::vector<ExpectedFinding> findings;
  bool valid() const { return findings.empty() && !missing; }
};

struct ExpectedUnreadable {
  std::string file, message;
};

ExpectedFinding signature_does_not_verify(std::string_view prefix) {
  return {"SignatureInvalid", join_receipt_path(prefix, "signature.value"),
          "signature does not verify against the receipt body commitment"};
}

bool expected_valid(const std::vector<ExpectedTreeReport>& trees, const std::vector<ExpectedUnreadable>& unreadable) {
  return unreadable.empty() && std::ranges::all_of(trees, &ExpectedTreeReport::valid);
}

std::string expected_text_report(const std::filesystem::path& dir, const std::vector<ExpectedTreeReport>& trees,
                                  const std::vector<ExpectedUnreadable>& unreadable) {
  std::string out = "receipt dir: " + dir.string() +
                    "\nsignature mode: local-development\nnote: local-development signatures were accepted only "
                    "because --allow-local-development-signatures was set; set ZELK_RECEIPT_VERIFY_KID and "
                    "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64 to verify production signatures\n";
  for (const auto& t : trees) {
    out += fmt::format("tree {} ({} receipt{}): {}\n", t.root, t.count, t.count == 1 ? "" : "s",
                       t.valid() ? "ok" : "INVALID");
    if (t.missing) out += "  missing parent receipt: " + *t.missing + "\n";
    for (const auto& f : t.findings)
      out += fmt::format("  {} at {}: {}\n", f.code, f.path.empty() ? "<root>" : f.path, f.message);
  }
  if (trees.empty()) out += "no receipts found\n";
  for (const auto& u : unreadable) out += fmt::format("unreadable {}: {}\n", u.file, u.message);
  return out + (expected_valid(trees, unreadable) ? "verification: ok\n" : "verification: FAILED\n");
}

// Two-space indentation; every text of these reports is plain, with nothing to escape.
std::string expected_json_report(const std::filesystem::path& dir, const std::vector<ExpectedTreeReport>& trees,
                                 const std::vector<ExpectedUnreadable>& unreadable) {
  auto quoted = [](const std::string& text) {
    EXPECT_EQ(text.find_first_of("\"\\\n"), std::string::npos) << text;
    return "\"" + text + "\"";
  };
  // `items` as an array whose elements are indented by `indent`.
  auto array = [](const std::vector<std::string>& items, const std::string& indent) {
    if (items.empty()) return std::string("[]");
    std::string out = "[\n";
    for (size_t i = 0; i < items.size(); ++i) out += indent + items[i] + (i + 1 < items.size() ? ",\n" : "\n");
    return out + indent.substr(2) + "]";
  };
  std::vector<std::string> tree_items, unreadable_items;
  for (const auto& t : trees) {
    std::vector<std::string> findings;
    for (const auto& f : t.findings)
      findings.push_back(fmt::format("{{\n          \"code\": {},\n          \"path\": {},\n          \"message\": {}\n        }}",
                                     quoted(f.code), quoted(f.path), quoted(f.message)));
    tree_items.push_back(fmt::format(
        "{{\n      \"root_receipt_id\": {},\n      \"receipt_count\": {},\n      \"parent_missing\": {},\n"
        "      \"valid\": {},\n      \"findings\": {}\n    }}",
        quoted(t.root), t.count, t.missing ? quoted(*t.missing) : "null", t.valid(), array(findings, "        ")));
  }
  for (const auto& u : unreadable)
    unreadable_items.push_back(
        fmt::format("{{\n      \"file\": {},\n      \"message\": {}\n    }}", quoted(u.file), quoted(u.message)));
  return fmt::format(
      "{{\n  \"receipt_dir\": {},\n  \"signature_mode\": \"local-development\",\n  \"trees\": {},\n"
      "  \"unreadable_files\": {},\n  \"valid\": {}\n}}\n",
      quoted(dir.string()), array(tree_items, "    "), array(unreadable_items, "    "),
      expected_valid(trees, unreadable));
}

// A store of receipts tied by parent references into every shape the
// grouping rules tell apart: ids shared by files with different parents,
// parents that loop back, missing parents, untyped or malformed parent
// references, and ids that are not in the store's lowercase digest form (so
// they sort and match as texts beside those that are). Files of one id
// differ in more than their parents: some of them fail their own checks.
struct TangledReceipt {
  std::string id;
  std::optional<Reference> parent;
  bool spoiled = false;  // its signature does not verify
};

std::vector<TangledReceipt> tangled_receipts(std::mt19937& random) {
  std::vector<std::string> ids;
  for (int i = 0; i < 24; ++i) {
    const std::string hex = fmt::format("{:016x}{:048x}", random(), i);
    ids.push_back("sha256:" + hex);
    if (i % 6 == 0) {
      std::string upper = hex;
      for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      ids.push_back("sha256:" + upper);
    }
  }
  for (const char* odd : {"a", "sha256:", "sha256:ab", "zzz", "sha256:" "000000000000000000000000000000000000000000000000000000000000000g"})
    ids.push_back(odd);
  std::vector<std::string> absent = {"sha256:" + std::string(64, 'e'), "nowhere"};
  auto pick = [&](const std::vector<std::string>& from) { return from[random() % from.size()]; };
  std::vector<TangledReceipt> out;
  auto ref = [](base::ReferenceKind kind, std::string uri) {
    return Reference{kind, NonEmptyString::of(std::move(uri)), {}, {}, {}, {}, {}};
  };
  auto parent = [&](const std::string& id) { return ref(base::ReferenceKind::kReceipt, std::string(kReceiptUriPrefix) + id); };
  // Two files of one id whose parent walks differ: from the one, the walk
  // comes back to the id on its way to the root; from the other, it does not.
  // One of the two fails its checks.
  for (int k = 0; k < 3; ++k) {
    const std::string x = fmt::format("sha256:{:064x}", 0xa0 + k), p = fmt::format("sha256:{:064x}", 0xb0 + k),
                      q = fmt::format("sha256:{:064x}", 0xc0 + k);
    out.push_back({x, parent(p), k != 1});
    out.push_back({p, parent(x)});
    out.push_back({x, parent(q), k == 1});
    out.push_back({q, std::nullopt});
  }
  for (int i = 0; i < 90; ++i) {
    TangledReceipt r{pick(ids), std::nullopt, random() % 3 == 0};
    const unsigned shape = random() % 10;
    if (shape < 5) r.parent = ref(base::ReferenceKind::kReceipt, std::string(kReceiptUriPrefix) + pick(ids));
    if (shape == 5) r.parent = ref(base::ReferenceKind::kReceipt, std::string(kReceiptUriPrefix) + pick(absent));
    if (shape == 6) r.parent = ref(base::ReferenceKind::kArtifact, std::string(kReceiptUriPrefix) + pick(ids));
    if (shape == 7) r.parent = ref(base::ReferenceKind::kReceipt, std::string(kReceiptUriPrefix));
    if (shape == 8) r.parent = ref(base::ReferenceKind::kReceipt, "receipt:" + pick(ids));
    out.push_back(std::move(r));
  }
  return out;
}

// The trees as the grouping rules read: receipts sorted by id (stable), an
// index that keeps the last of each id, each receipt's root found by walking
// parent references until one is missing, absent or seen before. A tree's
// checks read the file the index keeps for its root and the first file of
// each other member; these receipts name no children, so every member but
// the root is an orphan.
struct ExpectedTree {
  std::set<std::string> members;
  ExpectedTreeReport report;
};

std::map<std::string, ExpectedTree> expected_trees(std::vector<TangledReceipt> kept) {
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  std::map<std::string, const TangledReceipt*> index, first;
  for (const auto& r : kept) {
    index[r.id] = &r;
    first.emplace(r.id, &r);
  }
  std::map<std::string, ExpectedTree> trees;
  for (const auto& r : kept) {
    const TangledReceipt* c = &r;
    std::set<std::string> seen;
    std::optional<std::string> missing;
    for (;;) {
      if (!seen.insert(c->id).second) {
        c = &r;
        missing.reset();
        break;
      }
      if (!c->parent || c->parent->type != base::ReferenceKind::kReceipt) break;
      const std::string parent(receipt_id_from_uri(c->parent->uri.view()));
      if (parent.empty()) break;
      auto found = index.find(parent);
      if (found == index.end()) {
        missing = parent;
        break;
      }
      c = found->second;
    }
    ExpectedTree& tree = trees[c->id];
    tree.members.insert(r.id);
    if (missing && !tree.report.missing) tree.report.missing = missing;
  }
  for (auto& [root, tree] : trees) {
    ExpectedTreeReport& report = tree.report;
    report.root = root;
    report.count = tree.members.size();
    if (index.at(root)->spoiled) report.findings.push_back(signature_does_not_verify(""));
    size_t k = 0;
    for (const auto& id : tree.members) {
      if (id == root) continue;
      if (first.at(id)->spoiled) report.findings.push_back(signature_does_not_verify(fmt::format("runtime_receipts[{}]", k)));
      ++k;
    }
    for (size_t orphan = 0; orphan < k; ++orphan)
      report.findings.push_back({"OrphanChildReceipt", fmt::format("runtime_receipts[{}].id", orphan),
                                 "supplied child receipts must be reachable from the root receipt"});
  }
  return trees;
}

TEST(VerifyReceiptStore, GroupsTreesAsTheParentWalkReads) {
  std::mt19937 random(31);
  for (int round = 0; round < 5; ++round) {
    zelk::testing::TempDir dir;
    const auto store = dir.path() / "receipts";
    std::filesystem::create_directory(store);
    const ReceiptSigningContext local;
    const auto receipts = tangled_receipts(random);
    std::map<std::string, const TangledReceipt*> by_file;
    for (size_t i = 0; i < receipts.size(); ++i) {
      Receipt r = testing::sealed_step(local, fmt::format("s{}", i), fmt::format("run{}", round));
      r.id = NonEmptyString::of(receipts[i].id);
      if (receipts[i].parent) r.lineage = Lineage{receipts[i].parent, {}, {}, {}, {}};
      // Sealed again over its id and lineage, so that only a spoiled file fails its checks.
      r.digest = NonEmptyString::of(*receipt_body_digest(r));
      r.signature.value = NonEmptyString::of(receipts[i].spoiled ? "sig:sha256:" + std::string(64, '0') : "sig:" + r.digest.str());
      const std::string name = fmt::format("sha256:{:016x}{:048x}.json", random(), i);
      zelk::testing::write_file(store / name, *write_receipt_json(r));
      by_file[name] = &receipts[i];
    }
    // The rules follow the order the directory lists its files in.
    std::vector<TangledReceipt> listed;
    for (const auto& entry : std::filesystem::directory_iterator(store))
      listed.push_back(*by_file.at(entry.path().filename().string()));
    const auto trees = expected_trees(listed);

    const base::Environment env(base::Environment::Map{});
    auto all = verify_receipt_store({std::nullopt, "receipts", true, false}, env, dir.path());
    ASSERT_TRUE(all) << all.error().message();
    std::vector<ExpectedTreeReport> expected;
    for (const auto& [root, tree] : trees) expected.push_back(tree.report);
    EXPECT_EQ(all->text, expected_text_report(store, expected, {})) << "round " << round;
    EXPECT_EQ(all->failed, !expected_valid(expected, {})) << "round " << round;

    // A receipt id picks the first tree, in root order, that holds it: the
    // ids held by several files, and a few more.
    std::set<std::string> ids;
    for (size_t i = 0; i < receipts.size() && ids.size() < 12; i += 2) ids.insert(receipts[i].id);
    for (const auto& id : ids) {
      auto one = verify_receipt_store({id, "receipts", true, false}, env, dir.path());
      ASSERT_TRUE(one) << one.error().message();
      std::vector<ExpectedTreeReport> first;
      for (const auto& [root, tree] : trees) {
        if (!tree.members.contains(id)) continue;
        first.push_back(tree.report);
        break;
      }
      EXPECT_EQ(one->text, expected_text_report(store, first, {})) << "round " << round << " id " << id;
    }
    auto absent = verify_receipt_store({"sha256:" + std::string(64, 'f'), "receipts", true, false}, env, dir.path());
    ASSERT_FALSE(absent);
    EXPECT_EQ(absent.error().message(), "receipt sha256:" + std::string(64, 'f') + " was not found in " +
                                            (dir.path() / "receipts").string());
  }
}

// A report larger than one piece reaches the writer in pieces, in order,
// while the trees are verified; joined, they are the report written out here
// from what the store holds, in both forms: first a store of valid trees,
// then the same store with invalid trees (a signature that does not verify,
// a missing parent, a graph without one of its steps) and files that are no
// receipt or cannot be read. A writer that fails is called no more.
TEST(VerifyReceiptStore, WritesTheReportInPiecesInOrder) {
  zelk::testing::TempDir dir;
  const auto store = dir.path() / "receipts";
  const ReceiptSigningContext local;
  auto put = [&](const Receipt& r) { zelk::testing::write_file(store / (r.id.str() + ".json"), *write_receipt_json(r)); };
  std::vector<ExpectedTreeReport> trees;
  std::vector<ExpectedUnreadable> unreadable;
  for (int i = 0; i < 1500; ++i) {
    const Receipt r = testing::sealed_step(local, fmt::format("s{}", i));
    put(r);
    trees.push_back({r.id.str(), 1});
  }
  const base::Environment env(base::Environment::Map{});
  auto check = [&](const char* store_name) {
    std::ranges::sort(trees, {}, &ExpectedTreeReport::root);
    const bool valid = expected_valid(trees, unreadable);
    for (bool json : {false, true}) {
      SCOPED_TRACE(fmt::format("{} store, {}", store_name, json ? "JSON" : "text"));
      const std::string expected =
          json ? expected_json_report(store, trees, unreadable) : expected_text_report(store, trees, unreadable);
      const StoreVerifyOptions options{std::nullopt, "receipts", true, json};
      std::vector<std::string> pieces;
      auto streamed = verify_receipt_store(options, env, dir.path(), [&](std::string_view piece) {
        pieces.emplace_back(piece);
        return true;
      });
      ASSERT_TRUE(streamed) << streamed.error().message();
      EXPECT_EQ(streamed->failed, !valid);
      EXPECT_EQ(streamed->text, "");
      EXPECT_GT(pieces.size(), 2u);
      std::string joined;
      for (const auto& piece : pieces) joined += piece;
      EXPECT_EQ(joined, expected);

      auto whole = verify_receipt_store(options, env, dir.path());
      ASSERT_TRUE(whole) << whole.error().message();
      EXPECT_EQ(whole->failed, !valid);
      EXPECT_EQ(whole->text, expected);

      size_t calls = 0;
      auto refused = verify_receipt_store(options, env, dir.path(), [&](std::string_view) {
        ++calls;
        return false;
      });
      ASSERT_TRUE(refused);
      EXPECT_EQ(calls, 1u);
    }
  };
  check("valid");

  for (int i = 0; i < 15; ++i) {
    Receipt spoiled = testing::sealed_step(local, fmt::format("spoiled{}", i));
    spoiled.signature.value = NonEmptyString::of("sig:sha256:" + std::string(64, '0'));
    put(spoiled);
    trees.push_back({spoiled.id.str(), 1, std::nullopt, {signature_does_not_verify("")}});

    Receipt orphan = build_unsigned_receipt(testing::step_skeleton("run1", fmt::format("orphan{}", i)));
    const std::string absent = fmt::format("sha256:{:064x}", i);
    orphan.lineage = Lineage{
        Reference{base::ReferenceKind::kReceipt, NonEmptyString::of(std::string(kReceiptUriPrefix) + absent), {}, {}, {}, {}, {}},
        {}, {}, {}, {}};
    ASSERT_TRUE(seal_receipt(orphan, local));
    put(orphan);
    trees.push_back({orphan.id.str(), 1, absent});
  }
  // Two graph runs of three steps, the second stored without its middle step.
  for (int run = 0; run < 2; ++run) {
    std::vector<Receipt> steps;
    auto graph = sealed_graph_run(local, fmt::format("graph_{}", run), steps);
    ASSERT_TRUE(graph);
    put(*graph);
    ExpectedTreeReport tree{graph->id.str(), 4};
    for (int s = 0; s < 3; ++s) {
      if (run == 1 && s == 1) continue;
      put(steps[s]);
    }
    if (run == 1) {
      tree.count = 3;
      const auto& children = graph->lineage->children;
      auto gap = std::ranges::find(children, std::string(kReceiptUriPrefix) + steps[1].id.str(),
                                   [](const Reference& c) { return std::string(c.uri.view()); });
      ASSERT_NE(gap, children.end());
      tree.findings.push_back({"ChildReceiptMissing", fmt::format("lineage.children[{}]", gap - children.begin()),
                               "child receipt ref must resolve to a supplied child receipt"});
    }
    trees.push_back(tree);
  }
  const std::string truncated = "sha256:" + std::string(64, '1') + ".json",
                    directory = "sha256:" + std::string(64, '2') + ".json";
  zelk::testing::write_file(store / truncated, "{\"id\": \"x");
  std::filesystem::create_directory(store / directory);
  // Unreadable files are reported in the order the directory lists them.
  for (const auto& entry : std::filesystem::directory_iterator(store)) {
    const std::string name = entry.path().filename().string();
    if (name == truncated)
      unreadable.push_back({entry.path().string(), "not a valid receipt: EOF while parsing a string at line 1 column 9"});
    if (name == directory) unreadable.push_back({entry.path().string(), "unreadable: Is a directory"});
  }
  check("damaged");
}

}  // namespace
}  // namespace zelk::receipt
