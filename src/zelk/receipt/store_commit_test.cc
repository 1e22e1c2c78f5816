#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <sys/stat.h>

#include <cerrno>
#include <chrono>
#include <future>
#include <thread>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store.h"
#include "zelk/receipt/store_index.h"
#include "zelk/receipt/store_testing.h"
#include "zelk/receipt/verify.h"

#include <fmt/format.h>

namespace zelk::receipt {
namespace {

namespace fs = std::filesystem;
using zelk::testing::dead_pid;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A graph receipt over three step receipts, the steps first; `closed_at`
// changes the graph receipt and so the steps' parent references, never the
// steps' ids.
std::vector<Receipt> sealed_tree(const std::string& closed_at, const std::string& run = "run_a") {
  ReceiptSigningContext local;
  std::vector<Receipt> tree;
  for (int s = 0; s < 3; ++s) tree.push_back(testing::sealed_step(local, "step_" + std::to_string(s), run));
  GraphSealInput input{.run_id = run, .closed_at = closed_at,
                       .outcome = {"graph_closed", "graph completed", ClosureDisposition::kClosed}};
  for (int s = 0; s < 3; ++s) input.steps.push_back({"step_" + std::to_string(s), &tree[s]});
  auto graph = seal_graph_receipt(std::move(input), local);
  EXPECT_TRUE(graph) << graph.error().message();
  if (graph) tree.push_back(std::move(*graph));
  return tree;
}

std::vector<std::string> commit_store_ids(const fs::path& store) {
  std::vector<std::string> ids;
  if (!fs::exists(store)) return ids;
  for (const auto& entry : fs::directory_iterator(store))
    if (is_receipt_file_name(entry.path())) ids.push_back(entry.path().stem().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::vector<std::string> listed_ids(const fs::path& store) {
  std::vector<std::string> ids;
  auto index = read_receipt_store_index(read_file(store / kStoreIndexFileName));
  EXPECT_TRUE(index);
  if (index)
    for (const auto& e : index->entries) ids.push_back(e.receipt_id);
  return ids;
}

std::vector<std::string> ids_of(const std::vector<Receipt>& receipts) {
  std::vector<std::string> ids;
  for (const Receipt& r : receipts) ids.push_back(r.id.str());
  std::sort(ids.begin(), ids.end());
  return ids;
}

bool store_verifies(const fs::path& store) {
  auto out = verify_receipt_store({std::nullopt, store.string(), true, false}, base::Environment(), store);
  EXPECT_TRUE(out) << out.error().message();
  if (out && out->failed) ADD_FAILURE() << out->text;
  return out && !out->failed;
}

// What a record says stood at its run file's path when it was made: not
// said (a writer before this was said), nothing, or the digest of a file.
struct Replaces {
  enum { kUnsaid, kNothing, kFile } kind = kUnsaid;
  std::string bytes;  // kFile
};

// A commit record as a writer leaves it: the receipts' files and texts and
// the run file.
std::string commit_record(const std::vector<std::pair<std::string, std::string>>& receipts,
                          const std::optional<std::pair<std::string, std::string>>& run_file,
                          const Replaces& replaces = {}) {
  base::JsonWriter w;
  w.begin_object().key("receipts").begin_array();
  for (const auto& [file, text] : receipts) w.begin_object().member("file", file).member("text", text).end_object();
  w.end_array();
  if (run_file) {
    w.key("run_file").begin_object().member("name", run_file->first).member("text", run_file->second);
    if (replaces.kind == Replaces::kNothing) w.key("replaces").null();
    if (replaces.kind == Replaces::kFile) w.member("replaces", base::sha256_prefixed_hex(replaces.bytes));
    w.end_object();
  }
  w.end_object();
  return *w.finish();
}

std::vector<std::pair<std::string, std::string>> record_files(const std::vector<Receipt>& receipts) {
  std::vector<std::pair<std::string, std::string>> files;
  for (const Receipt& r : receipts) files.emplace_back(r.id.str() + ".json", *write_receipt_json(r));
  return files;
}

TEST(StoreCommit, ATreeAndItsRunFileComeInTogetherOrNotAtAll) {
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const ReceiptSigningContext local;
  const std::vector<Receipt> first = sealed_tree("2024-05-01T10:00:01.000Z");
  auto written = write_receipts_to_store(store, first, local, StoreRunFile{"a.graph-state.json", "{\"done\":1}"});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->written);
  EXPECT_EQ(written->warnings, std::vector<std::string>{});
  EXPECT_EQ(commit_store_ids(store), ids_of(first));
  EXPECT_EQ(listed_ids(store), ids_of(first));
  EXPECT_EQ(read_file(store / "runs/a.graph-state.json"), "{\"done\":1}");
  EXPECT_TRUE(fs::is_empty(store / kStoreCommitDirName));
  EXPECT_TRUE(store_verifies(store));

  // The same run sealed again later: its steps keep their ids but name
  // another parent. Nothing of it may land beside the stored tree.
  const std::vector<Receipt> again = sealed_tree("2024-05-01T10:00:09.000Z");
  ASSERT_NE(again.back().id.str(), first.back().id.str());
  auto refused = write_receipts_to_store(store, again, local, StoreRunFile{"a.graph-state.json", "{\"done\":2}"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ReceiptStoreError::Kind::kReceiptContentConflict);
  EXPECT_EQ(commit_store_ids(store), ids_of(first));
  EXPECT_EQ(read_file(store / "runs/a.graph-state.json"), "{\"done\":1}");
  EXPECT_TRUE(store_verifies(store));

  // Storing the stored tree again writes nothing and only replaces the run file.
  auto same = write_receipts_to_store(store, first, local, StoreRunFile{"a.graph-state.json", "{\"done\":3}"});
  ASSERT_TRUE(same) << same.error().message();
  EXPECT_FALSE(same->written);
  EXPECT_EQ(read_file(store / "runs/a.graph-state.json"), "{\"done\":3}");

  auto bad_name = write_receipts_to_store(store, first, local, StoreRunFile{"../a.graph-state.json", "{}"});
  ASSERT_FALSE(bad_name);
  EXPECT_EQ(bad_name.error().kind, ReceiptStoreError::Kind::kPathNotProjectable);
  EXPECT_FALSE(fs::exists(dir.path() / "a.graph-state.json"));
}

// A graph receipt of the run `run` closed at `closed_at` over one step
// receipt per name of `steps`, the steps first. Graph receipts of one run id
// and closing time share their id whatever their steps, and step receipts of
// one run and step id share theirs whatever graph they are under.
std::vector<Receipt> graph_over(const std::string& run, const std::vector<std::string>& steps,
                                const std::string& closed_at = "2024-05-01T10:00:01.000Z") {
  ReceiptSigningContext local;
  std::vector<Receipt> tree;
  for (const std::string& step : steps) tree.push_back(testing::sealed_step(local, step, run));
  GraphSealInput input{.run_id = run, .closed_at = closed_at,
                       .outcome = {"graph_closed", "graph " + run + " completed", ClosureDisposition::kClosed}};
  for (size_t s = 0; s < steps.size(); ++s) input.steps.push_back({steps[s], &tree[s]});
  auto graph = seal_graph_receipt(std::move(input), local);
  EXPECT_TRUE(graph) << graph.error().message();
  if (graph) tree.push_back(std::move(*graph));
  return tree;
}

std::vector<Receipt> joined(std::initializer_list<std::vector<Receipt>> trees) {
  std::vector<Receipt> out;
  for (const auto& tree : trees) out.insert(out.end(), tree.begin(), tree.end());
  return out;
}

// A receipt id leaves lineage out, so the receipts of nested runs can share
// an id with the run's own or with each other while their parents or
// children differ: graph receipts of one graph name sealed at one time, step
// receipts of one step id whatever graph they are under. The run's own
// receipts are always stored (or the write fails); a nested tree any of
// whose receipts' ids the unit or the store already holds with other content
// is left out whole, its graph receipt too, and every other nested tree is
// stored, so the store verifies. Storing the same unit again writes nothing
// and succeeds.
TEST(StoreCommit, NestedTreesAreStoredWholeOrNotAtAll) {
  const ReceiptSigningContext local;
  const auto outer = graph_over("flow", {"sub"});
  const auto inner_same = graph_over("flow", {"one"});  // the outer graph receipt's id
  const auto sibling_a = graph_over("inner", {"a"});
  const auto sibling_b = graph_over("inner", {"b"});  // sibling_a's graph receipt id
  const auto plain = graph_over("other", {"x"});
  // A continued run: its own graph sealed after the nested one, both over a
  // step "work" of one id.
  const auto continued = graph_over("flow", {"work", "sub"}, "2024-05-01T10:00:09.000Z");
  const auto inner_earlier = graph_over("flow", {"work"});
  const auto sibling_later = graph_over("inner", {"a"}, "2024-05-01T10:00:05.000Z");  // sibling_a's step id
  // A graph nested in a nested graph of its name: one graph id over one
  // identical step "work", listed by both.
  const auto inner_deeper = graph_over("flow", {"work", "sub"});
  ASSERT_EQ(inner_same.back().id, outer.back().id);
  ASSERT_EQ(sibling_a.back().id, sibling_b.back().id);
  ASSERT_NE(write_receipt_json(inner_same.back()), write_receipt_json(outer.back()));
  ASSERT_NE(write_receipt_json(sibling_a.back()), write_receipt_json(sibling_b.back()));
  ASSERT_NE(inner_earlier.back().id, continued.back().id);
  ASSERT_EQ(inner_earlier.front().id, continued.front().id);
  ASSERT_NE(write_receipt_json(inner_earlier.front()), write_receipt_json(continued.front()));
  ASSERT_NE(sibling_later.back().id, sibling_a.back().id);
  ASSERT_EQ(inner_deeper.back().id, inner_earlier.back().id);
  ASSERT_EQ(write_receipt_json(inner_deeper.front()), write_receipt_json(inner_earlier.front()));
  ASSERT_EQ(sibling_later.front().id, sibling_a.front().id);

  struct Case {
    const char* name;
    std::vector<Receipt> before;  // stored first, as a run's own
    ReceiptUnit unit;
    std::vector<Receipt> stored;  // what the store then holds; none when the write fails
  };
  const Case cases[] = {
      {"nested graph of the run's own graph id", {}, {outer, joined({inner_same, plain})}, joined({outer, plain})},
      {"sibling nested graphs of one id", {}, {outer, joined({sibling_a, sibling_b, plain})},
       joined({outer, sibling_a, plain})},
      {"nested graph whose id the store holds", sibling_b, {outer, joined({sibling_a, plain})},
       joined({sibling_b, outer, plain})},
      {"nested tree the store holds identically", sibling_a, {outer, joined({sibling_a, plain})},
       joined({sibling_a, outer, plain})},
      {"nested step of the run's own step id", {}, {continued, joined({inner_earlier, plain})},
       joined({continued, plain})},
      {"nested graphs of one id sharing a step of the run's own step id", {},
       {continued, joined({inner_deeper, inner_earlier, plain})}, joined({continued, plain})},
      {"sibling nested steps of one id", {}, {outer, joined({sibling_a, sibling_later, plain})},
       joined({outer, sibling_a, plain})},
      {"nested step whose id the store holds", sibling_a, {outer, joined({sibling_later, plain})},
       joined({sibling_a, outer, plain})},
      {"the run's own graph id held by the store", inner_same, {outer, plain}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    if (!c.before.empty()) ASSERT_TRUE(write_receipts_to_store(store, c.before, local));
    auto written = write_receipts_to_store(store, c.unit, local);
    if (c.stored.empty()) {
      ASSERT_FALSE(written);
      EXPECT_EQ(written.error().kind, ReceiptStoreError::Kind::kReceiptContentConflict);
      EXPECT_EQ(written.error().receipt_id, outer.back().id.str());
      EXPECT_EQ(commit_store_ids(store), ids_of(c.before));
      continue;
    }
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->warnings, std::vector<std::string>{});
    std::vector<std::string> expected = ids_of(c.stored);
    expected.erase(std::unique(expected.begin(), expected.end()), expected.end());
    EXPECT_EQ(commit_store_ids(store), expected);
    EXPECT_EQ(listed_ids(store), expected);
    for (const Receipt& r : c.stored)
      EXPECT_EQ(read_file(store / (r.id.str() + ".json")), *write_receipt_json(r)) << r.id.str();
    EXPECT_TRUE(store_verifies(store));

    auto again = write_receipts_to_store(store, c.unit, local);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_FALSE(again->written);
    EXPECT_EQ(commit_store_ids(store), expected);
  }
}

// Counts the renames onto index.json in a directory: every index write ends
// in one.
class IndexWriteCounter {
 public:
  explicit IndexWriteCounter(const fs::path& store) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    EXPECT_GE(fd_, 0);
    EXPECT_GE(::inotify_add_watch(fd_, store.c_str(), IN_MOVED_TO), 0);
  }
  ~IndexWriteCounter() { ::close(fd_); }

  // The renames since the last call; the kernel queues each event before the
  // rename returns, so all of them are there.
  int take() {
    int count = 0;
    alignas(inotify_event) char buffer[4096];
    for (ssize_t n; (n = ::read(fd_, buffer, sizeof buffer)) > 0;) {
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        if (event->len > 0 && std::string_view(event->name) == kStoreIndexFileName) ++count;
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
    return count;
  }

 private:
  int fd_;
};

// A unit's receipts come into the index with one write, whatever form the
// index had, and the index is then exactly what writing it afresh gives.
TEST(StoreCommit, AUnitIsIndexedWithOneIndexWrite) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  auto fake_id = [](char c) { return "sha256:" + std::string(64, c); };
  const std::string fakes = "159d";  // spread over the id space, so the new ids land among them
  auto own_form = [&] {
    ReceiptStoreIndex index{std::string(kStoreIndexSchema), "1", {}};
    for (char c : fakes) index.entries.push_back({fake_id(c), fake_id(c) + ".json", std::string("at ") + c});
    return write_receipt_store_index_text(index);
  };
  auto array_form = [&] {
    std::string text = "[\"zelk.receipt_store_index.v1\",\"1\",[";
    for (char c : fakes)
      text += fmt::format("{}[\"{}\",\"{}.json\",\"at {}\"]", c == fakes[0] ? "" : ",", fake_id(c), fake_id(c), c);
    return text + "]]";
  };
  struct Case {
    const char* name;
    bool fake_files;  // the fake receipt files are in place (they hold no receipt)
    std::string index;
    std::vector<std::string> listed;  // besides the tree
  };
  const std::vector<std::string> fake_ids = {fake_id('1'), fake_id('5'), fake_id('9'), fake_id('d')};
  const Case cases[] = {
      {"no index yet", false, "", {}},
      {"own form", true, own_form(), fake_ids},
      {"array form", true, array_form(), fake_ids},
      // The index lists one more receipt than the directory holds: the
      // rebuild lists what is there.
      {"index that does not fit", false, own_form(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    fs::create_directories(store);
    if (c.fake_files)
      for (char f : fakes) write_file(store / (fake_id(f) + ".json"), "not read by the incremental step");
    if (!c.index.empty()) write_file(store / kStoreIndexFileName, c.index);
    IndexWriteCounter counter(store);
    auto written = write_receipts_to_store(store, tree, ReceiptSigningContext{}, StoreRunFile{"a.graph-state.json", "{}"});
    ASSERT_TRUE(written) << written.error().message();
    EXPECT_EQ(written->warnings, std::vector<std::string>{});
    EXPECT_EQ(counter.take(), 1);

    std::vector<std::string> expected = ids_of(tree);
    expected.insert(expected.end(), c.listed.begin(), c.listed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(listed_ids(store), expected);
    const std::string text = read_file(store / kStoreIndexFileName);
    auto index = read_receipt_store_index(text);
    ASSERT_TRUE(index);
    EXPECT_EQ(text, write_receipt_store_index_text(*index));
    for (const auto& e : index->entries)
      if (std::find(c.listed.begin(), c.listed.end(), e.receipt_id) != c.listed.end())
        EXPECT_EQ(e.created_at, std::string("at ") + e.receipt_id[7]);
  }
}

// What a writer killed after its commit record left: verification carries it
// out first, and the store holds the whole tree.
TEST(StoreCommit, VerificationCarriesOutTheRecordOfAKilledWriter) {
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  // The writer got one step receipt in place before it was killed.
  write_file(store / (tree[0].id.str() + ".json"), *write_receipt_json(tree[0]));
  const std::string record = std::to_string(dead_pid()) + "-0a1b.json";
  write_file(store / kStoreCommitDirName / record, commit_record(record_files(tree), {{"r.graph-state.json", "{}"}}));
  // And a record it never finished writing.
  const std::string unfinished = "." + std::to_string(dead_pid()) + "-0c.json.tmp." + std::to_string(dead_pid()) + "-1";
  write_file(store / kStoreCommitDirName / unfinished, "{\"rec");

  EXPECT_TRUE(store_verifies(store));
  EXPECT_EQ(commit_store_ids(store), ids_of(tree));
  EXPECT_EQ(listed_ids(store), ids_of(tree));
  EXPECT_EQ(read_file(store / "runs/r.graph-state.json"), "{}");
  EXPECT_TRUE(fs::is_empty(store / kStoreCommitDirName));
}

TEST(StoreCommit, RecordsThatCannotBeCarriedOutAreRemovedAndLiveWritersLeftAlone) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  auto files = record_files(tree);
  auto misnamed = files;
  misnamed[0].first = tree[1].id.str() + ".json";
  auto not_a_receipt = files;
  not_a_receipt[0].second = "{\"schema\":\"other\"}";
  struct Case {
    const char* name;
    std::string text;
  };
  const Case cases[] = {
      {"not JSON", "{\"receipts\":["},
      {"not a record", "{\"receipts\":[],\"extra\":1}"},
      {"receipt under another id", commit_record(misnamed, std::nullopt)},
      {"not a receipt", commit_record(not_a_receipt, std::nullopt)},
      {"not a receipt file name", commit_record({{"index.json", files[0].second}}, std::nullopt)},
      {"run file outside runs", commit_record(files, {{"../escape.json", "{}"}})},
      {"hidden run file", commit_record(files, {{".hidden", "{}"}})},
      {"run file below runs", commit_record(files, {{"a/b.json", "{}"}})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    const std::string record = std::to_string(dead_pid()) + "-ff.json";
    write_file(store / kStoreCommitDirName / record, c.text);
    const auto warnings = complete_interrupted_store_writes(store, ReceiptSigningContext{});
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_TRUE(warnings[0].starts_with("removed unreadable receipt store commit " +
                                        (store / kStoreCommitDirName / record).string() + ": "))
        << warnings[0];
    EXPECT_EQ(commit_store_ids(store), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(store / "runs"));
    EXPECT_FALSE(fs::exists(dir.path() / "escape.json"));
    EXPECT_TRUE(fs::is_empty(store / kStoreCommitDirName));
  }

  // A writer still at work keeps its record.
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const std::string live = std::to_string(::getpid()) + "-1.json";
  write_file(store / kStoreCommitDirName / live, commit_record(files, std::nullopt));
  EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}), std::vector<std::string>{});
  EXPECT_TRUE(fs::exists(store / kStoreCommitDirName / live));
  EXPECT_EQ(commit_store_ids(store), std::vector<std::string>{});
}

// A record is carried out exactly when its writer is gone: for a record
// whose name says its writer holds it locked, when that lock is free, whatever
// process has the pid in its name (pid 1 of every pid namespace, a reused
// pid, this very process); a record from before the lock, by its pid.
TEST(StoreCommit, ARecordIsCarriedOutExactlyWhenItsWriterIsGone) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const std::string held_digits(32, 'a');
  struct Case {
    const char* name;
    std::string record;
    bool locked;       // a live writer holds the record's lock
    bool carried_out;  // expected
  };
  const Case cases[] = {
      {"held record of pid 1, lock free", "1-" + held_digits + ".json", false, true},
      {"held record of this process's pid, lock free", std::to_string(::getpid()) + "-" + held_digits + ".json", false,
       true},
      {"held record of a dead pid, lock held", std::to_string(dead_pid()) + "-" + held_digits + ".json", true, false},
      {"older record of pid 1", "1-0123abcd.json", false, false},
      {"older record of a dead pid", std::to_string(dead_pid()) + "-0123abcd.json", false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    // The writer got one step receipt in place before it went.
    write_file(store / (tree[0].id.str() + ".json"), *write_receipt_json(tree[0]));
    const fs::path record = store / kStoreCommitDirName / c.record;
    write_file(record, commit_record(record_files(tree), {{"r.graph-state.json", "{}"}}));
    const int writer = c.locked ? ::open(record.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (c.locked) {
      ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    }
    EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}), std::vector<std::string>{});
    if (writer >= 0) ::close(writer);
    if (c.carried_out) {
      EXPECT_EQ(commit_store_ids(store), ids_of(tree));
      EXPECT_EQ(read_file(store / "runs/r.graph-state.json"), "{}");
      EXPECT_FALSE(fs::exists(record));
    } else {
      EXPECT_EQ(commit_store_ids(store), std::vector<std::string>{tree[0].id.str()});
      EXPECT_TRUE(fs::exists(record));
    }
  }
}

// Verification says what it did with each record it found, and when the
// store fails, names each record left in it and what carries it out; its
// verdict is about the store as it stands afterwards.
TEST(StoreCommit, VerificationTellsWhatBecameOfEachRecord) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const std::string record_text = commit_record(record_files(tree), {{"r.graph-state.json", "{}"}});
  const std::string dead = std::to_string(dead_pid());
  const std::string held_digits(32, 'b');
  struct Case {
    const char* name;
    std::string record;
    std::string text;
    enum { kDeadWriter, kLiveWriter, kOtherUser, kDeadWriterRunsInTheWay } writer;
    bool valid;
    std::pair<std::string, std::string> told;  // around the record's path
    bool record_stays;
  };
  const Case cases[] = {
      // Nothing of it is written: the receipt in place lacks its parent.
      {"unreadable", dead + "-0123abcd.json", "{\"rec", Case::kDeadWriter, false,
       {"removed unreadable receipt store commit ", ": EOF while parsing a string at line 1 column 5"}, false},
      {"carried out", dead + "-" + held_digits + ".json", record_text, Case::kDeadWriter, true,
       {"carried out receipt store commit ", " left by a writer that is gone"}, false},
      {"live writer", dead + "-" + held_digits + ".json", record_text, Case::kLiveWriter, false,
       {"receipt store commit ",
        " belongs to a writer still at work: a store write or zelk verify carries it out once that writer is gone"},
       true},
      {"another user's", dead + "-" + held_digits + ".json", record_text, Case::kOtherUser, false,
       {"receipt store commit ", " belongs to user 65534: a store write or zelk verify run by that user carries it out"},
       true},
      // Its writer is gone and its lock free: what failed is named, not a writer.
      {"not carried out", dead + "-" + held_digits + ".json", record_text, Case::kDeadWriterRunsInTheWay, false,
       {"receipt store commit ",
        " could not be carried out: receipt store cannot be written: Not a directory; the next store write or zelk verify "
        "with rights to the store carries it out"},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.writer == Case::kOtherUser && ::geteuid() != 0) continue;
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    write_file(store / (tree[0].id.str() + ".json"), *write_receipt_json(tree[0]));
    if (c.writer == Case::kDeadWriterRunsInTheWay) write_file(store / "runs", "in the way");
    const fs::path record = store / kStoreCommitDirName / c.record;
    write_file(record, c.text);
    const int writer = c.writer == Case::kLiveWriter ? ::open(record.c_str(), O_RDONLY | O_CLOEXEC) : -1;
    if (writer >= 0) {
      ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
    }
    if (c.writer == Case::kOtherUser) {
      ASSERT_EQ(::chown(record.c_str(), 65534, 65534), 0);
    }
    std::vector<std::string> told;
    StoreVerifyOptions options{std::nullopt, store.string(), true, false};
    options.warn = [&](const std::string& text) { told.push_back(text); };
    auto out = verify_receipt_store(options, base::Environment(), store);
    if (writer >= 0) ::close(writer);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(!out->failed, c.valid) << out->text;
    EXPECT_EQ(told, std::vector<std::string>{c.told.first + record.string() + c.told.second});
    EXPECT_EQ(fs::exists(record), c.record_stays);
  }
}


// The files of `dir`, by name, with their contents.
std::map<std::string, std::string> files_in(const fs::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(dir)) files[entry.path().filename().string()] = read_file(entry.path());
  return files;
}

// Runs `step` with exactly `spare` descriptors left to this process.
template <class Step>
auto with_spare_descriptors(size_t spare, Step step) {
  zelk::testing::FullDescriptorTable full;
  EXPECT_TRUE(full.filled());
  for (size_t i = 0; i < spare; ++i) full.free_one();
  return step();
}

// A record stays until every file it names is in place, whatever kept one
// out: a carrying out that fails leaves it, says what failed, and the next
// one, with what it needs, carries it out; a record is removed as unreadable
// only for its content.
TEST(StoreCommit, ARecordStaysUntilEveryFileItNamesIsInPlace) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  struct Case {
    const char* name;
    size_t spare_descriptors;  // 0: as many as the process has
    bool runs_in_the_way;      // a file named like the runs directory
    std::string error;         // what the carrying out says failed
  };
  const Case cases[] = {
      {"no descriptor left for the record", 3, false, "Too many open files"},
      {"no descriptor left for its files", 5, false, "receipt store cannot be written: Too many open files"},
      {"the run file's directory is a file", 0, true, "receipt store cannot be written: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    write_file(store / (tree[0].id.str() + ".json"), *write_receipt_json(tree[0]));
    if (c.runs_in_the_way) write_file(store / "runs", "in the way");
    const fs::path record = store / kStoreCommitDirName / (std::to_string(dead_pid()) + "-" + std::string(32, 'e') + ".json");
    const std::string text = commit_record(record_files(tree), {{"r.graph-state.json", "{\"done\":1}"}});
    write_file(record, text);

    auto carry_out = [&] { return complete_interrupted_store_writes(store, ReceiptSigningContext{}); };
    const std::vector<std::string> warnings =
        c.spare_descriptors > 0 ? with_spare_descriptors(c.spare_descriptors, carry_out) : carry_out();
    EXPECT_EQ(warnings, std::vector<std::string>{"receipt store commit " + record.string() + " could not be carried out: " +
                                                 c.error +
                                                 "; the next store write or zelk verify with rights to the store "
                                                 "carries it out"});
    ASSERT_TRUE(fs::exists(record));
    EXPECT_EQ(read_file(record), text);

    if (c.runs_in_the_way) fs::remove(store / "runs");
    EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(commit_store_ids(store), ids_of(tree));
    EXPECT_EQ(read_file(store / "runs/r.graph-state.json"), "{\"done\":1}");
    EXPECT_TRUE(store_verifies(store));
  }
}

// Records are taken over one at a time: however many a store holds, a
// process with a few descriptors to spare carries out every one.
TEST(StoreCommit, RecordsAreTakenOverOneAtATime) {
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  std::vector<Receipt> all;
  std::vector<fs::path> records;
  for (int r = 0; r < 40; ++r) {
    const std::vector<Receipt> tree = graph_over("run_" + std::to_string(r), {"a", "b"});
    const std::string digits = fmt::format("{:032x}", r);
    records.push_back(store / kStoreCommitDirName / (std::to_string(dead_pid()) + "-" + digits + ".json"));
    write_file(records.back(), commit_record(record_files(tree), std::nullopt));
    all.insert(all.end(), tree.begin(), tree.end());
  }
  EXPECT_EQ(with_spare_descriptors(12, [&] { return complete_interrupted_store_writes(store, ReceiptSigningContext{}); }),
            std::vector<std::string>{});
  for (const fs::path& record : records) EXPECT_FALSE(fs::exists(record)) << record;
  EXPECT_EQ(commit_store_ids(store), ids_of(all));
  EXPECT_EQ(listed_ids(store), ids_of(all));
}

// A writer that cannot put all of its unit in place fails with what kept it
// out and leaves its record, which the next store write carries out.
TEST(StoreCommit, AWriterThatCannotPutItsUnitInPlaceKeepsItsRecord) {
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const ReceiptSigningContext local;
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  write_file(store / "runs/a.graph-state.json/inside", "in the way");
  auto written = write_receipts_to_store(store, tree, local, StoreRunFile{"a.graph-state.json", "{\"done\":1}"});
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "receipt store cannot be written: file already exists with different content");
  const auto records = files_in(store / kStoreCommitDirName);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records.begin()->second, commit_record(record_files(tree), {{"a.graph-state.json", "{\"done\":1}"}}));

  fs::remove_all(store / "runs/a.graph-state.json");
  const Receipt other = testing::sealed_step(local, "other", "run_b");
  auto next = write_receipt_to_store(store, other, local);
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->warnings, std::vector<std::string>{});
  EXPECT_TRUE(fs::is_empty(store / kStoreCommitDirName));
  EXPECT_EQ(read_file(store / "runs/a.graph-state.json"), "{\"done\":1}");
  EXPECT_EQ(commit_store_ids(store), ids_of(joined({tree, {other}})));
  EXPECT_TRUE(store_verifies(store));
}

// A commit directory that is a link is never followed, by a store write or
// by verification: the failure names it, and what it points at is neither
// read, carried out nor removed.
TEST(StoreCommit, ACommitDirectoryThatIsALinkIsNeverFollowed) {
  const ReceiptSigningContext local;
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const Receipt single = testing::sealed_step(local, "single", "run_b");
  const std::string dead = std::to_string(dead_pid());
  enum class Step { kSweep, kOneFile, kUnit, kVerify };
  for (Step step : {Step::kSweep, Step::kOneFile, Step::kUnit, Step::kVerify}) {
    SCOPED_TRACE(static_cast<int>(step));
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    const fs::path elsewhere = dir.path() / "elsewhere";
    write_file(elsewhere / (dead + "-" + std::string(32, 'a') + ".json"), "not a record");
    write_file(elsewhere / ("." + dead + "-0c.json.tmp." + dead + "-1"), "{\"rec");
    write_file(elsewhere / (dead + "-" + std::string(32, 'b') + ".json"), commit_record(record_files(tree), std::nullopt));
    const auto outside = files_in(elsewhere);
    fs::create_directories(store);
    fs::create_directory_symlink("../elsewhere", store / kStoreCommitDirName);
    const std::string refused = "receipt store commit directory " + (store / kStoreCommitDirName).string() +
                                " cannot be used: it is a symbolic link, which store writes and zelk verify never "
                                "follow";
    std::vector<std::string> stored;
    switch (step) {
      case Step::kSweep:
        EXPECT_EQ(complete_interrupted_store_writes(store, local), std::vector<std::string>{refused});
        break;
      case Step::kOneFile: {
        auto written = write_receipt_to_store(store, single, local);
        ASSERT_TRUE(written) << written.error().message();
        EXPECT_EQ(written->warnings, std::vector<std::string>{refused});
        stored = {single.id.str()};
        break;
      }
      case Step::kUnit: {
        auto written = write_receipts_to_store(store, tree, local);
        ASSERT_FALSE(written);
        EXPECT_EQ(written.error().message(), "receipt store cannot be written: " + refused);
        break;
      }
      case Step::kVerify: {
        std::vector<std::string> told;
        StoreVerifyOptions options{std::nullopt, store.string(), true, false};
        options.warn = [&](const std::string& text) { told.push_back(text); };
        auto out = verify_receipt_store(options, base::Environment(), store);
        ASSERT_TRUE(out) << out.error().message();
        EXPECT_TRUE(out->failed) << out->text;
        EXPECT_EQ(told, std::vector<std::string>{refused});
        break;
      }
    }
    EXPECT_EQ(files_in(elsewhere), outside);
    EXPECT_EQ(commit_store_ids(store), stored);
    EXPECT_TRUE(fs::is_symlink(store / kStoreCommitDirName));
  }
}

// A unit whose run file would go through a link in the store, or into a runs
// directory that is none, is refused before anything of it is written: the
// failure names the link, the store gets no receipt, record, index or run
// file, and nothing is made where the link leads.
TEST(StoreCommit, AUnitWhoseRunsDirectoryIsALinkIsRefusedBeforeAnythingIsWritten) {
  const ReceiptSigningContext local;
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  struct Case {
    const char* name;
    bool link;          // a link in the runs directory's place, else a file
    std::string error;  // "{}" for the store's path
  };
  const Case cases[] = {
      {"a link", true,
       "receipt store cannot be written: {}/runs is a symbolic link, which store writes and zelk verify never follow"},
      {"a file", false, "receipt store cannot be written: Not a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    const fs::path elsewhere = dir.path() / "elsewhere";
    write_file(elsewhere / "a.graph-state.json", "elsewhere's");
    fs::create_directories(store);
    if (c.link) {
      fs::create_directory_symlink("../elsewhere", store / kStoreRunsDirName);
    } else {
      write_file(store / kStoreRunsDirName, "in the way");
    }
    const auto outside = zelk::testing::describe_tree(elsewhere);
    const auto inside = zelk::testing::describe_tree(store);
    auto written = write_receipts_to_store(store, tree, local, StoreRunFile{"a.graph-state.json", "{\"done\":1}"});
    ASSERT_FALSE(written);
    std::string error = c.error;
    if (const size_t at = error.find("{}"); at != std::string::npos) error.replace(at, 2, store.string());
    EXPECT_EQ(written.error().message(), error);
    EXPECT_EQ(zelk::testing::describe_tree(store), inside);
    EXPECT_EQ(zelk::testing::describe_tree(elsewhere), outside);
  }
}

// All of a run goes into the store it opened at its first write, however
// the store's name comes to stand for another directory meanwhile: its later
// receipts, their commit record and its run file, and the records it
// carries out.
TEST(RunStore, AllOfARunGoesIntoTheStoreItOpened) {
  const ReceiptSigningContext local;
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const Receipt single = testing::sealed_step(local, "single", "run_b");
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const fs::path moved = dir.path() / "moved";
  const fs::path other = dir.path() / "other";
  write_file(other / "index.json", "other's");
  const RunStore run_store(store);
  ASSERT_TRUE(write_receipt_to_store(run_store, single, local));

  fs::rename(store, moved);
  fs::create_directory_symlink(other, store);
  const auto outside = zelk::testing::describe_tree(other);
  auto written = write_receipts_to_store(run_store, tree, local, StoreRunFile{"a.graph-state.json", "{\"done\":1}"});
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_EQ(written->warnings, std::vector<std::string>{});
  EXPECT_EQ(complete_interrupted_store_writes(run_store, local), std::vector<std::string>{});

  EXPECT_EQ(zelk::testing::describe_tree(other), outside);
  std::vector<Receipt> all = tree;
  all.push_back(single);
  EXPECT_EQ(commit_store_ids(moved), ids_of(all));
  EXPECT_EQ(listed_ids(moved), ids_of(all));
  EXPECT_EQ(read_file(moved / "runs/a.graph-state.json"), "{\"done\":1}");
  EXPECT_TRUE(store_verifies(moved));
}

// A record one of whose receipts the store holds with other content can
// never be carried out: it puts no run file in place, stays, and names that
// file and what the user must do. Once the file is mended it is carried
// out, its run file going in place only over what stood there when it was
// made, never over a later run's file.
TEST(StoreCommit, ARecordThatCannotBeCarriedOutRewindsNothing) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const std::string waiting = "{\"waiting\":1}", finished = "{\"done\":1}", later = "{\"waiting\":2}";
  TempDir dir;
  const fs::path store = dir.path() / "receipts";
  const fs::path run_file = store / "runs/r.graph-state.json";
  const fs::path damaged = store / (tree[1].id.str() + ".json");
  write_file(run_file, waiting);
  write_file(damaged, *write_receipt_json(tree[1]) + "\n");
  const fs::path record = store / kStoreCommitDirName / (std::to_string(dead_pid()) + "-" + std::string(32, 'c') + ".json");
  write_file(record, commit_record(record_files(tree), {{"r.graph-state.json", finished}}, {Replaces::kFile, waiting}));
  const std::string conflict = "receipt store commit " + record.string() + " cannot be carried out: the receipt file " +
                               damaged.string() +
                               " differs from the receipt the commit holds under its name; no store write or zelk "
                               "verify carries the commit out until that file is repaired or removed";
  for (int attempt = 0; attempt < 2; ++attempt) {
    EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}), std::vector<std::string>{conflict});
    EXPECT_EQ(read_file(run_file), waiting);
    EXPECT_TRUE(fs::exists(record));
  }
  std::vector<std::string> told;
  StoreVerifyOptions options{std::nullopt, store.string(), true, false};
  options.warn = [&](const std::string& text) { told.push_back(text); };
  auto out = verify_receipt_store(options, base::Environment(), store);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->failed);
  EXPECT_EQ(told, std::vector<std::string>{conflict});
  EXPECT_EQ(read_file(run_file), waiting);

  // A later run waits under the same path; the user mends the file.
  write_file(run_file, later);
  fs::remove(damaged);
  EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}),
            std::vector<std::string>{"receipt store commit " + record.string() + " leaves " + run_file.string() +
                                     " as it stands: that file was written after the commit was made"});
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(read_file(run_file), later);
  EXPECT_EQ(commit_store_ids(store), ids_of(tree));
  EXPECT_EQ(listed_ids(store), ids_of(tree));
  EXPECT_TRUE(store_verifies(store));
}

// What a carried out record does with its run file, by what stands at its
// path and what the record says stood there when it was made.
TEST(StoreCommit, ARecordPutsItsRunFileOnlyOverWhatStoodThereWhenItWasMade) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const std::string before = "{\"waiting\":1}", finished = "{\"done\":1}", later = "{\"waiting\":2}";
  struct Case {
    const char* name;
    Replaces replaces;
    std::optional<std::string> standing;  // at the run file's path
    int age_seconds;                      // of that file against the record: negative older
    std::string result;
    bool told;  // that the file was left as it stands
  };
  const Case cases[] = {
      {"what it replaces", {Replaces::kFile, before}, before, -10, finished, false},
      {"a later run's file", {Replaces::kFile, before}, later, -10, later, true},
      {"nothing stood there, nothing stands", {Replaces::kNothing, ""}, std::nullopt, 0, finished, false},
      {"nothing stood there, a later run's file", {Replaces::kNothing, ""}, later, -10, later, true},
      {"its own file in place", {Replaces::kFile, before}, finished, 10, finished, false},
      {"an older record, a file older than it", {}, before, -10, finished, false},
      {"an older record, a file newer than it", {}, later, 10, later, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    const fs::path run_file = store / "runs/r.graph-state.json";
    const fs::path record =
        store / kStoreCommitDirName / (std::to_string(dead_pid()) + "-" + std::string(32, 'd') + ".json");
    write_file(record, commit_record(record_files(tree), {{"r.graph-state.json", finished}}, c.replaces));
    if (c.standing) {
      write_file(run_file, *c.standing);
      struct stat st {};
      ASSERT_EQ(::stat(record.c_str(), &st), 0);
      const timespec times[2] = {st.st_mtim, {st.st_mtim.tv_sec + c.age_seconds, st.st_mtim.tv_nsec}};
      ASSERT_EQ(::utimensat(AT_FDCWD, run_file.c_str(), times, 0), 0);
    }
    const std::vector<std::string> expected_told =
        c.told ? std::vector<std::string>{"receipt store commit " + record.string() + " leaves " + run_file.string() +
                                          " as it stands: that file was written after the commit was made"}
               : std::vector<std::string>{};
    EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}), expected_told);
    EXPECT_EQ(read_file(run_file), c.result);
    EXPECT_FALSE(fs::exists(record));
    EXPECT_EQ(commit_store_ids(store), ids_of(tree));
  }
}

// Once a record is carried out the index lists every receipt of its unit,
// those its writer put in place before it died as well, whether the index
// listed none of them or some.
TEST(StoreCommit, ACarriedOutRecordLeavesEveryReceiptOfItsUnitListed) {
  const std::vector<Receipt> first = sealed_tree("2024-05-01T10:00:01.000Z", "run_a");
  const std::vector<Receipt> second = sealed_tree("2024-05-01T10:00:02.000Z", "run_b");
  for (size_t listed : {size_t{0}, size_t{2}}) {
    SCOPED_TRACE(listed);
    TempDir dir;
    const fs::path store = dir.path() / "receipts";
    ASSERT_TRUE(write_receipts_to_store(store, first, ReceiptSigningContext{}));
    // The writer of the second unit put all of it in place, listed
    // `listed` of its receipts, and died.
    for (const auto& [file, text] : record_files(second)) write_file(store / file, text);
    if (listed > 0) {
      auto index = read_receipt_store_index(read_file(store / kStoreIndexFileName));
      ASSERT_TRUE(index);
      for (size_t i = 0; i < listed; ++i)
        index->entries.push_back({second[i].id.str(), second[i].id.str() + ".json", second[i].created_at.str()});
      std::sort(index->entries.begin(), index->entries.end(),
                [](const auto& a, const auto& b) { return a.receipt_id < b.receipt_id; });
      write_file(store / kStoreIndexFileName, write_receipt_store_index_text(*index));
    }
    write_file(store / kStoreCommitDirName / (std::to_string(dead_pid()) + "-" + std::string(32, 'f') + ".json"),
               commit_record(record_files(second), std::nullopt));
    IndexWriteCounter counter(store);
    EXPECT_EQ(complete_interrupted_store_writes(store, ReceiptSigningContext{}), std::vector<std::string>{});
    EXPECT_EQ(counter.take(), 1);
    EXPECT_EQ(listed_ids(store), ids_of(joined({first, second})));
    const std::string text = read_file(store / kStoreIndexFileName);
    auto index = read_receipt_store_index(text);
    ASSERT_TRUE(index);
    EXPECT_EQ(text, write_receipt_store_index_text(*index));
  }
}

// Verification never judges half a unit: it waits, within a bound, for a
// writer at work, one that holds the index lock (as every writer does while
// it puts a unit in place) or one that holds its record without the lock
// (it waited past its turn). Past the bound it reads the store as it stands
// and, when the store fails, names the writer at work.
TEST(StoreCommit, VerificationWaitsForAWriterAtWork) {
  const std::vector<Receipt> tree = sealed_tree("2024-05-01T10:00:01.000Z");
  const auto files = record_files(tree);
  enum class Holds { kIndexLock, kRecord };
  for (Holds holds : {Holds::kIndexLock, Holds::kRecord}) {
    for (bool writer_finishes : {true, false}) {
      SCOPED_TRACE(::testing::Message() << (holds == Holds::kIndexLock ? "index lock" : "record") << ", "
                                        << (writer_finishes ? "finishes" : "stays"));
      TempDir dir;
      const fs::path store = dir.path() / "receipts";
      // The steps are in place, not yet the graph receipt, their parent.
      for (size_t i = 0; i + 1 < files.size(); ++i) write_file(store / files[i].first, files[i].second);
      const fs::path held = holds == Holds::kIndexLock
                                ? store / kStoreIndexLockName
                                : store / kStoreCommitDirName / (std::to_string(::getpid()) + "-" + std::string(32, 'a') + ".json");
      write_file(held, holds == Holds::kRecord ? commit_record(files, std::nullopt) : "");
      int writer = ::open(held.c_str(), O_RDONLY | O_CLOEXEC);
      ASSERT_EQ(::flock(writer, LOCK_EX | LOCK_NB), 0);
      std::vector<std::string> told;
      StoreVerifyOptions options{std::nullopt, store.string(), true, false};
      options.warn = [&](const std::string& text) { told.push_back(text); };
      options.writer_wait = writer_finishes ? std::chrono::milliseconds(30'000) : std::chrono::milliseconds(200);
      auto verifying =
          std::async(std::launch::async, [&] { return verify_receipt_store(options, base::Environment(), store); });
      if (writer_finishes) {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        write_file(store / files.back().first, files.back().second);
        if (holds == Holds::kRecord) fs::remove(held);
        ::close(writer);
        writer = -1;
      }
      auto out = verifying.get();
      if (writer >= 0) ::close(writer);
      ASSERT_TRUE(out) << out.error().message();
      EXPECT_EQ(out->failed, !writer_finishes) << out->text;
      if (writer_finishes) {
        EXPECT_EQ(told, std::vector<std::string>{});
        continue;
      }
      EXPECT_NE(out->text.find("missing parent receipt: " + tree.back().id.str()), std::string::npos) << out->text;
      const std::string at_work =
          holds == Holds::kIndexLock
              ? "the store was read while a store write was still at work (index.json.lock stayed locked by another "
                "store write for 200 ms): a unit it was putting in place may lack receipts; verify again once it is "
                "done"
              : "receipt store commit " + held.string() +
                    " belongs to a writer still at work: a store write or zelk verify carries it out once that writer "
                    "is gone";
      EXPECT_EQ(told, std::vector<std::string>{at_work});
    }
  }
}

}  // namespace
}  // namespace zelk::receipt
