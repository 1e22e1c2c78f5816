/*
 * Runs the history query against real files in a temporary directory. The helpers build and seal
 * receipts, write them and run ledgers into the fixture's store, and reduce a result to a list of
 * names or an error text. The tests then cover row contents, verification status, failures,
 * filters, ordering and symbolic links. Most of them check selection and order together by
 * comparing one list, receipts first and pending runs after.
 */
#include "zelk/runner/history_query.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/seal.h"
#include "zelk/receipt/store_testing.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using receipt::ClosureDisposition;
using receipt::Receipt;
using receipt::ReceiptSigningContext;
using receipt::ReceiptSkeletonInput;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The subject is set before sealing because the seal covers the content; a change made afterwards
// shows up as an invalid receipt.
Receipt sealed(ReceiptSkeletonInput input, const std::string& subject, const ReceiptSigningContext& context) {
  Receipt r = receipt::build_unsigned_receipt(std::move(input));
  r.subject.ref.uri = base::NonEmptyString::of(subject);
  EXPECT_TRUE(receipt::seal_receipt(r, context).has_value());
  return r;
}

// created_at is taken as it comes, which lets tests store receipts whose time is no timestamp,
// such as "later".
ReceiptSkeletonInput skeleton(const std::string& step, const std::string& created_at,
                              ClosureDisposition disposition = ClosureDisposition::kClosed) {
  ReceiptSkeletonInput in = receipt::testing::step_skeleton("run1", step);
  in.created_at = created_at;
  in.seal.disposition = disposition;
  in.seal.summary = base::NonEmptyString::of("summary of " + step);
  return in;
}

// Without a label the reference exercises the fallback type "artifact"; another kind makes one
// that the row must ignore.
base::Reference artifact(std::optional<std::string> label, base::ReferenceKind kind = base::ReferenceKind::kArtifact) {
  base::Reference ref{kind, base::NonEmptyString::of("zelk:artifact:x"), {}, {}, {}, {}, {}};
  if (label) ref.label = base::NonEmptyString::of(*label);
  return ref;
}

// The provider and model given here are what the query adds to a row's actors; the other texts are
// fillers.
receipt::ReceiptAct act(std::string id, std::optional<std::string> provider, std::optional<std::string> model,
                        std::vector<base::Reference> artifacts) {
  auto text = [](const char* t) { return base::NonEmptyString::of(t); };
  return receipt::ReceiptAct{
      .id = base::NonEmptyString::of(std::move(id)),
      .intent = receipt::Intent{text("p"), text("l"), {}, {}, {}},
      .summary = text("s"),
      .by = receipt::RunnerProvenance{std::move(provider), std::move(model), std::nullopt},
      .artifact_refs = std::move(artifacts),
      .closure = receipt::Closure{ClosureDisposition::kClosed, text("done"), text("done"),
                                  base::DateTimeString::of("2026-01-01T00:00:00Z")},
  };
}

// Receipts appear by subject and pending runs as "pending:" and the run id, in result order, so
// one comparison checks both selection and order.
std::vector<std::string> ids_of(const HistoryQueryResult& result) {
  std::vector<std::string> out;
  for (const auto& r : result.receipts) out.push_back(r.name);
  for (const auto& p : result.pending_runs) out.push_back("pending:" + p.id);
  return out;
}

class HistoryQueryTest : public ::testing::Test {
 protected:
  // The fixture does not create this directory, so a test that writes nothing queries a missing
  // store.
  fs::path store() const { return tmp_.path() / ".zelk/receipts"; }

  // Stores the receipt file as the store writes it (index.json included).
  Receipt put(const Receipt& r) {
    auto text = receipt::write_receipt_json(r);
    EXPECT_TRUE(text.has_value());
    // The file is named after the receipt's own id, as the query demands. Putting a changed
    // receipt with the same id replaces the earlier file.
    write_file(store() / (r.id.str() + ".json"), *text);
    return r;
  }
  // The default context has no verifier or production flag set by the test, which yields a local
  // receipt.
  Receipt put_local(ReceiptSkeletonInput input, const std::string& subject) {
    return put(sealed(std::move(input), subject, ReceiptSigningContext{}));
  }

  std::expected<HistoryQueryResult, HistoryQueryError> query(
      const HistoryQueryOptions& options = {},
      std::shared_ptr<const receipt::ReceiptSignatureVerifier> verifier = nullptr) {
    // The temporary directory serves as cwd and its .zelk as project directory, so the default
    // store is labelled ".zelk/receipts".
    return run_history_query(store(), tmp_.path(), tmp_.path() / ".zelk", options, std::move(verifier));
  }
  std::string error_of(const HistoryQueryOptions& options = {}) {
    auto result = query(options);
    // The placeholder turns an unexpected success into an ordinary text mismatch, with no access
    // to an error that is not there.
    return result ? "<no error>" : result.error().message();
  }
  std::vector<std::string> names(const HistoryQueryOptions& options) {
    auto result = query(options);
    // The streamed message is evaluated only when the check fails, so error() is not touched on a
    // success.
    EXPECT_TRUE(result.has_value()) << result.error().message();
    return result ? ids_of(*result) : std::vector<std::string>{};
  }
  // Writes two events, a start and a resolution request, which the query lists as a run with
  // status "paused" as long as no receipt has its id or subject. An empty started_at leaves the
  // start event without a time.
  void put_ledger(const std::string& run_id, const std::string& started_at, const std::string& skill) {
    std::string meta = started_at.empty() ? "{}" : "{\"created_at\":\"" + started_at + "\"}";
    write_file(store() / "ledgers" / (run_id + ".jsonl"),
               "{\"type\":\"run_event\",\"data\":{\"kind\":\"run_started\"},\"meta\":" + meta + "}\n" +
                   "{\"type\":\"run_event\",\"data\":{\"kind\":\"resolution_requested\",\"detail\":"
                   "{\"selected_runner\":\"graph\"}},\"meta\":{\"producer\":{\"skill\":\"" + skill + "\"}}}\n");
  }

  TempDir tmp_;
};

TEST_F(HistoryQueryTest, MissingStoreIsEmptyAndStillLabelled) {
  auto result = query();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->projector_id, "zelk-runtime.local-history.v1");
  // The label comes from the paths alone, so it is filled in even when nothing exists at them.
  EXPECT_EQ(result->store_label, ".zelk/receipts");
  EXPECT_TRUE(result->receipts.empty());
  EXPECT_TRUE(result->pending_runs.empty());
}

TEST_F(HistoryQueryTest, RowsCarryTheReceiptsFacts) {
  // A disposition other than closed is used so that harness_state has to repeat the status instead
  // of reading "sealed".
  ReceiptSkeletonInput in = skeleton("s1", "2026-01-01T10:00:00Z", ClosureDisposition::kBlocked);
  // The acts repeat provider "P" and label "report", leave one model empty and one artifact
  // unlabelled, and include a labelled reference that is not an artifact. The expected lists below
  // show each of these merged, dropped or replaced.
  in.acts = {act("act_1", "P", "M",
                 {artifact("report"), artifact(std::nullopt), artifact("report"),
                  artifact("other", base::ReferenceKind::kReceipt)}),
             act("act_2", "P", "", {artifact("alpha")})};
  Receipt r = put_local(std::move(in), "deploy-skill");

  auto result = query();
  ASSERT_TRUE(result.has_value()) << result.error().message();
  ASSERT_EQ(result->receipts.size(), 1u);
  const HistoryReceipt& row = result->receipts[0];
  EXPECT_EQ(row.id, r.id.str());
  EXPECT_EQ(row.receipt_ref, "zelk:receipt:" + r.id.str());
  EXPECT_EQ(row.name, "deploy-skill");
  EXPECT_EQ(row.harness_id, "deploy-skill");
  EXPECT_EQ(row.status, "blocked");
  EXPECT_EQ(row.harness_state, "blocked");
  EXPECT_EQ(row.created_at, "2026-01-01T10:00:00Z");
  EXPECT_EQ(row.summary, "summary of s1");
  EXPECT_EQ(row.source_type, "local");
  // Actors keep the order of first appearance, starting with the authority's actor, while artifact
  // types come out sorted.
  EXPECT_EQ(row.actors, (std::vector<std::string>{"zelk:principal:local_runtime", "P", "M"}));
  EXPECT_EQ(row.artifact_types, (std::vector<std::string>{"alpha", "artifact", "report"}));
}

TEST_F(HistoryQueryTest, VerificationStatusByKeyAndSignature) {
  auto signer = receipt::testing::test_signer();
  // A second signer supplies a working key that did not sign anything in the store.
  auto other = receipt::testing::test_signer('\x09');
  // The signed receipt is a day later than the local one, which fixes it at index 0 and the local
  // one at index 1 below.
  Receipt signed_receipt = put(sealed(skeleton("signed", "2026-01-02T00:00:00Z"), "signed", signer.context()));
  Receipt local = put_local(skeleton("local", "2026-01-01T00:00:00Z"), "local");
  // The issuer types confirm that the two contexts really produced one receipt of each sort.
  EXPECT_EQ(signed_receipt.issuer.type, receipt::ReceiptIssuerType::kCi);
  EXPECT_EQ(local.issuer.type, receipt::ReceiptIssuerType::kLocal);

  struct Case {
    const char* name;
    std::shared_ptr<const receipt::ReceiptSignatureVerifier> verifier;
    std::string signed_status, local_status;
  } cases[] = {
      // No key: a local signature proves what it can, a production one
      // cannot be checked against anything.
      {"no key", nullptr, "invalid", "unverified"},
      {"the signing key", signer.verifier, "verified", "invalid"},
      {"another key", other.verifier, "invalid", "invalid"},
  };
  for (const auto& c : cases) {
    auto result = query({}, c.verifier);
    ASSERT_TRUE(result.has_value()) << c.name;
    ASSERT_EQ(result->receipts.size(), 2u) << c.name;
    EXPECT_EQ(result->receipts[0].verification_status, c.signed_status) << c.name;
    EXPECT_EQ(result->receipts[1].verification_status, c.local_status) << c.name;
  }

  // An edited summary no longer matches the signed digest.
  Receipt edited = signed_receipt;
  edited.seal.summary = base::NonEmptyString::of("edited");
  put(edited);
  auto result = query({}, signer.verifier);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->receipts[0].summary, "edited");
  EXPECT_EQ(result->receipts[0].verification_status, "invalid");
}

TEST_F(HistoryQueryTest, OneBadReceiptFailsTheWholeQuery) {
  put_local(skeleton("good", "2026-01-01T00:00:00Z"), "good");
  Receipt shape = sealed(skeleton("x", "2026-01-01T00:00:00Z"), "x", ReceiptSigningContext{});
  // The name has the form of a receipt file but belongs to neither receipt built here, so even
  // valid content fails on the id.
  const std::string id = "sha256:" + std::string(64, 'a');
  const std::string good_json = *receipt::write_receipt_json(shape);
  struct Case {
    std::string name;
    std::string file;
    std::string content;
    std::string message;
  } cases[] = {
      {"malformed JSON", id + ".json", "{\"schema\":", "receipt JSON is malformed: EOF while parsing a value at line 1 column 10"},
      {"no schema", id + ".json", "{\"id\":\"x\"}", "receipt has unsupported schema: <missing>"},
      {"other schema", id + ".json", "{\"schema\":\"zelk.receipt.v2\"}", "receipt has unsupported schema: zelk.receipt.v2"},
      {"invalid shape", id + ".json", "{\"schema\":\"zelk.receipt.v1\"}", "receipt shape is invalid: missing field `id` at line 1 column 28"},
      {"not UTF-8", id + ".json", "{\"schema\":\"\xff\"}", "receipt is unreadable: stream did not contain valid UTF-8"},
      {"id differs from the file name", id + ".json", good_json,
       "receipt id '" + shape.id.str() + "' does not match file name '" + id + "'"},
      {"upper-case file name", "sha256:" + std::string(64, 'A') + ".json", good_json,
       "receipt id '" + shape.id.str() + "' does not match file name 'sha256:" + std::string(64, 'A') + "'"},
  };
  for (const auto& c : cases) {
    // Each bad file is removed before the next is written; with several present, the first in name
    // order would supply the message.
    write_file(store() / c.file, c.content);
    EXPECT_EQ(error_of(), c.message) << c.name;
    fs::remove(store() / c.file);
  }
  // A directory passes the name check too, so it is not skipped but fails the query when it is
  // read as a file.
  fs::create_directory(store() / (id + ".json"));
  EXPECT_EQ(error_of(), "receipt is unreadable: Is a directory");
  fs::remove(store() / (id + ".json"));

  // Names that are no receipt file are never read.
  for (const char* name : {"index.json", "effect-state.json", "notes.json", "sha256:abc.json", "receipt.txt"})
    write_file(store() / name, "{");
  // The content "{" would fail as malformed JSON, so a successful query shows that none of these
  // files was parsed.
  write_file(store() / (id + ".json.bak"), "{");
  EXPECT_EQ(names({}), (std::vector<std::string>{"good"}));

  fs::remove_all(store());
  // With the directory gone, a plain file takes the store's path and opening the store itself has
  // to fail.
  write_file(store(), "a file");
  EXPECT_EQ(error_of(), "receipt store path is not a directory");
}

// The receipts are read and checked on several threads; the rows are the
// same as if they had been read one by one, and the first bad file in name
// order is still the one reported.
TEST_F(HistoryQueryTest, ReadsTheStoreOnSeveralThreads) {
  if (!receipt::testing::has_several_cores()) GTEST_SKIP() << "one core: one thread";
  auto signer = receipt::testing::test_signer();
  std::vector<std::string> expected;
  for (int i = 0; i < 100; ++i) {
    // Each receipt gets its own second, for example 00:01:15 for i = 75. Times rise with i while
    // names are inserted at the front, so expected ends up latest first.
    const std::string at = fmt::format("2026-01-01T00:{:02}:{:02}Z", i / 60, i % 60);
    put(sealed(skeleton("s" + std::to_string(i), at), "skill-" + std::to_string(i), signer.context()));
    expected.insert(expected.begin(), "skill-" + std::to_string(i));
  }
  auto meeting = std::make_shared<receipt::testing::MeetingVerifier>(signer.verifier);
  auto result = query({}, meeting);
  ASSERT_TRUE(result.has_value()) << result.error().message();
  // The wrapping verifier reports whether the checks met on different threads; without this a
  // query on one thread would pass the rest of the test.
  EXPECT_TRUE(meeting->met());
  EXPECT_EQ(ids_of(*result), expected);
  for (const auto& row : result->receipts) EXPECT_EQ(row.verification_status, "verified") << row.name;

  // The two bad files are written in reverse name order and fail in different ways. The name of
  // zeros sorts first, so its malformed JSON must be reported and not the other file's schema.
  write_file(store() / ("sha256:" + std::string(64, 'f') + ".json"), "{\"schema\":\"zelk.receipt.v2\"}");
  write_file(store() / ("sha256:" + std::string(64, '0') + ".json"), "{\"schema\":");
  EXPECT_EQ(error_of(), "receipt JSON is malformed: EOF while parsing a value at line 1 column 10");
}

TEST_F(HistoryQueryTest, BoundsAreCheckedBeforeAnythingIsRead) {
  // A file in the store's place makes opening fail, so getting a timestamp error instead proves
  // that the bounds are checked earlier.
  write_file(store(), "a file");
  HistoryQueryOptions o;
  // The padding must be gone from the quoted text in the message. With both bounds bad, since is
  // the one reported.
  o.since = "  yesterday ";
  o.until = "tomorrow";
  EXPECT_EQ(error_of(o), "invalid since timestamp 'yesterday': expected RFC 3339 timestamp");
  // Now since is valid once trimmed, which lets the check reach until.
  o.since = " 2026-01-01T00:00:00Z";
  EXPECT_EQ(error_of(o), "invalid until timestamp 'tomorrow': expected RFC 3339 timestamp");
  o.until = "   ";  // blank counts as absent
  // With both bounds accepted, the query gets as far as the store and its failure finally shows.
  EXPECT_EQ(error_of(o), "receipt store path is not a directory");
}

TEST_F(HistoryQueryTest, FiltersReceiptsAndPendingRuns) {
  // The four entries differ in every filtered field, and mixed case in "Build-Tool", "Opus" and
  // "Report" shows that matching ignores it.
  ReceiptSkeletonInput built = skeleton("a", "2026-01-01T10:00:00Z");
  built.acts = {act("act_1", "Anthropic", "Opus", {artifact("Report")})};
  put_local(std::move(built), "Build-Tool");
  put_local(skeleton("b", "2026-01-02T10:00:00Z", ClosureDisposition::kFailed), "deploy");
  // This time cannot be parsed, so the receipt is listed last and is missing from each case that
  // sets a bound.
  put_local(skeleton("c", "not a time"), "lint");
  put_ledger("rx_wait", "2026-01-03T10:00:00Z", "deploy-review");

  // Options not named in a case stay absent. In the inclusive case, 12:00 at +02:00 is 10:00Z, the
  // same instant as since, so only the receipt created exactly then remains. The limit cases still
  // list the pending run because the limit counts receipts only.
  struct Case {
    const char* name;
    HistoryQueryOptions options;
    std::vector<std::string> want;
  } cases[] = {
      {"none", {}, {"deploy", "Build-Tool", "lint", "pending:rx_wait"}},
      {"query over names", {.query = " DEPLOY "}, {"deploy", "pending:rx_wait"}},
      {"query over actors", {.query = "opus"}, {"Build-Tool"}},
      {"query over artifact types", {.query = "repo"}, {"Build-Tool"}},
      {"query over the source", {.query = "local"}, {"deploy", "Build-Tool", "lint"}},
      {"query over the selected runner", {.query = "graph"}, {"pending:rx_wait"}},
      {"query over ids", {.query = "rx_w"}, {"pending:rx_wait"}},
      {"skill", {.skill = "tool"}, {"Build-Tool"}},
      {"status Closed", {.status = "Closed"}, {"Build-Tool", "lint"}},
      {"status paused", {.status = "paused"}, {"pending:rx_wait"}},
      {"source", {.source = "LOCAL"}, {"deploy", "Build-Tool", "lint"}},
      {"actor", {.actor = "anthropic"}, {"Build-Tool"}},
      {"actor is exact", {.actor = "anthrop"}, {}},
      {"artifact type", {.artifact_type = "report"}, {"Build-Tool"}},
      {"blank texts are absent", {.query = " ", .skill = ""}, {"deploy", "Build-Tool", "lint", "pending:rx_wait"}},
      {"bounds are inclusive",
       {.since = "2026-01-01T10:00:00Z", .until = "2026-01-01T12:00:00+02:00"},
       {"Build-Tool"}},
      {"since", {.since = "2026-01-02T10:00:00Z"}, {"deploy", "pending:rx_wait"}},
      {"until", {.until = "2026-01-02T09:59:59.999Z"}, {"Build-Tool"}},
      {"limit", {.limit = 1}, {"deploy", "pending:rx_wait"}},
      {"limit 0 leaves pending runs", {.limit = 0}, {"pending:rx_wait"}},
  };
  for (const auto& c : cases) EXPECT_EQ(names(c.options), c.want) << c.name;
}

TEST_F(HistoryQueryTest, OrdersLatestFirstByInstant) {
  // 08:00Z written later in the day than 09:00Z; then one instant in three spellings.
  put_local(skeleton("a", "2026-01-01T10:00:00+02:00"), "eight");
  put_local(skeleton("b", "2026-01-01T09:00:00Z"), "nine");
  put_local(skeleton("c", "2026-01-01T11:00:00+02:00"), "nine-plus-two");
  put_local(skeleton("d", "2026-01-01T09:00:00.000Z"), "nine-millis");
  // These two have no instant and compare by text, greatest first, so "later" precedes "earlier";
  // both follow every receipt with a valid time.
  put_local(skeleton("e", "later"), "unparsable-later");
  put_local(skeleton("f", "earlier"), "unparsable-earlier");
  // The twins share instant and text, leaving the id to decide. Ids are known only after sealing,
  // so the expected order is worked out from them.
  Receipt twin_a = put_local(skeleton("g", "2025-12-31T00:00:00Z"), "twin-1");
  Receipt twin_b = put_local(skeleton("h", "2025-12-31T00:00:00Z"), "twin-2");
  std::vector<std::string> twins = twin_a.id.str() < twin_b.id.str() ? std::vector<std::string>{"twin-1", "twin-2"}
                                                                      : std::vector<std::string>{"twin-2", "twin-1"};
  // The first three are all 09:00Z and go by descending text: "11:" beats "09:", and "Z" beats
  // ".". "eight" is 10:00 at +02:00, which is 08:00Z, and so comes after them despite its later
  // clock time.
  EXPECT_EQ(names({}), (std::vector<std::string>{"nine-plus-two", "nine", "nine-millis", "eight",
                                                 twins[0], twins[1], "unparsable-later", "unparsable-earlier"}));

  // rx_a and rx_b have no start and rx_c an unparsable one; all three tie and are listed by id
  // after the dated runs.
  put_ledger("rx_b", "", "no-start-b");
  put_ledger("rx_a", "", "no-start-a");
  put_ledger("rx_c", "bad", "bad-start");
  put_ledger("rx_d", "2026-01-01T00:00:00Z", "early");
  // 01:00 at +02:00 is 23:00Z on the day before, an hour earlier than rx_d although the text reads
  // later.
  put_ledger("rx_e", "2026-01-01T01:00:00+02:00", "earlier");
  put_ledger("rx_f", "2026-01-02T00:00:00Z", "late");
  HistoryQueryOptions only_pending;
  // No receipt has this status, so the filter leaves the pending runs alone.
  only_pending.status = "paused";
  EXPECT_EQ(names(only_pending), (std::vector<std::string>{"pending:rx_f", "pending:rx_d", "pending:rx_e",
                                                           "pending:rx_a", "pending:rx_b", "pending:rx_c"}));
  HistoryQueryOptions bounded = only_pending;
  // rx_d starts exactly on the bound and stays; rx_e is an hour before it, and the runs without a
  // readable start drop out.
  bounded.since = "2026-01-01T00:00:00Z";
  EXPECT_EQ(names(bounded), (std::vector<std::string>{"pending:rx_f", "pending:rx_d"}));
  HistoryQueryOptions by_source;
  by_source.source = "local";
  // All eight receipts are local, and a source filter excludes every pending run, so none of the
  // ledgers adds to the count.
  EXPECT_EQ(names(by_source).size(), 8u);
}

TEST_F(HistoryQueryTest, LedgersOfStoredRunsAreNotReadAndBadLedgersFail) {
  Receipt r = put_local(skeleton("a", "2026-01-01T00:00:00Z"), "rx_subject");
  // Invalid content, but named after the receipt's id or subject: finished
  // runs, even when the filters leave the receipt out.
  write_file(store() / "ledgers" / "rx_subject.jsonl", "\xff");
  HistoryQueryOptions o;
  o.status = "failed";
  EXPECT_EQ(names(o), std::vector<std::string>{});
  // This ledger can be read but its entry does not verify. It is still listed, marked "invalid",
  // whereas the unreadable one below fails the whole query.
  write_file(store() / "ledgers" / "rx_other.jsonl", "{\"entry\":{}}\n");
  auto result = query();
  ASSERT_TRUE(result.has_value());
  ASSERT_EQ(result->pending_runs.size(), 1u);
  EXPECT_EQ(result->pending_runs[0].ledger_verification->status, "invalid");

  write_file(store() / "ledgers" / "rx_unreadable.jsonl", "\xff");
  EXPECT_EQ(error_of(), "failed to read local run ledgers");
}

// A link inside the store is never read through, whatever it leads to: a
// receipt file that is one fails the query naming it, and a ledgers
// directory or a ledger that is one fails it as any unreadable ledger does,
// so that nothing of what they lead to is listed. The store itself may be
// reached through a link (a store kept elsewhere).
TEST_F(HistoryQueryTest, ALinkInTheStoreIsNeverReadThrough) {
  put_local(skeleton("good", "2026-01-01T00:00:00Z"), "good");
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  // This receipt is sealed but not put in the store, so it could only be reached by following the
  // link.
  Receipt other = sealed(skeleton("other", "2026-01-01T00:00:00Z"), "other", ReceiptSigningContext{});
  write_file(elsewhere / (other.id.str() + ".json"), *receipt::write_receipt_json(other));
  // The ledger outside asks for a resolution, so a followed link would show up as a pending run
  // and not as an error.
  write_file(elsewhere / "ledgers/rx_other.jsonl",
             "{\"type\":\"run_event\",\"data\":{\"kind\":\"resolution_requested\"},\"meta\":{}}\n");
  struct Case {
    const char* name;
    fs::path link;  // below the store
    fs::path target;
    std::string message;  // "{}" for the link's path
  };
  // The order matters: the last case leaves a real ledgers directory behind, and the link named
  // "ledgers" could not be created if that already stood there.
  const Case cases[] = {
      {"a receipt file", other.id.str() + ".json", elsewhere / (other.id.str() + ".json"),
       "receipt is unreadable: {} is a symbolic link, which store writes and zelk verify never follow"},
      {"the ledgers directory", "ledgers", elsewhere / "ledgers", "failed to read local run ledgers"},
      {"a ledger", "ledgers/rx_planted.jsonl", elsewhere / "ledgers/rx_other.jsonl", "failed to read local run ledgers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories((store() / c.link).parent_path());
    fs::create_symlink(c.target, store() / c.link);
    std::string message = c.message;
    // The link's path is only known once the temporary directory exists, so it is put in here;
    // messages without "{}" stay as they are.
    if (const size_t at = message.find("{}"); at != std::string::npos) message.replace(at, 2, (store() / c.link).string());
    EXPECT_EQ(error_of(), message);
    // This removes the link itself and leaves its target for the following cases.
    fs::remove(store() / c.link);
  }
  // The store is moved and then reached through a link in its old place, which must still list the
  // receipt stored at the start.
  fs::rename(store(), tmp_.path() / "kept");
  fs::create_directory_symlink(tmp_.path() / "kept", store());
  EXPECT_EQ(names({}), (std::vector<std::string>{"good"}));
}

}  // namespace
}  // namespace zelk::runner
