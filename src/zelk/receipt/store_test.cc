/*
 * Checks that storing a receipt leaves the right file, index.json, lock file and warnings behind,
 * and that reading and naming helpers refuse bad input in exact words. The store tests lay out a
 * temporary directory by hand, make one or more writes or index calls, then read the results back
 * from disk. The path they follow is receipt checks first, then the receipt file, then index.json
 * under its lock. A failure in the first two refuses the write, while trouble with the index comes
 * back as a warning on a write that succeeded. Several tests plant files that hold no receipt, so
 * that a rebuild would betray itself through warnings or missing entries.
 */
#include "zelk/receipt/store.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/receipt/canonical.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store_index.h"
#include "zelk/receipt/store_testing.h"

namespace zelk::receipt {
namespace {

namespace fs = std::filesystem;
using testing::sealed_step;
using zelk::testing::dead_pid;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Gives the ids in the order the index lists them, without sorting, so comparing with a sorted
// vector checks the order as well. An index that does not read fails the test here and gives an
// empty list, so the caller carries on without touching an empty optional.
std::vector<std::string> index_ids(const fs::path& store) {
  auto index = read_receipt_store_index(read_file(store / "index.json"));
  EXPECT_TRUE(index.has_value());
  std::vector<std::string> ids;
  if (index)
    for (const auto& e : index->entries) ids.push_back(e.receipt_id);
  return ids;
}

TEST(ReceiptStore, WritesCompactFileOnceAndIndexesIt) {
  TempDir dir;
  // None of the three levels exists yet, so the write has to create the parents too.
  fs::path store = dir.path() / "a" / "b" / "receipts";
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  auto written = write_receipt_to_store(store, r, local);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->written);
  EXPECT_TRUE(written->warnings.empty());
  fs::path file = store / (r.id.str() + ".json");
  EXPECT_EQ(read_file(file), *write_receipt_json(r));
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The mask drops the file type bits that stat puts in st_mode, leaving the permission bits to
  // compare.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(index_ids(store), std::vector<std::string>{r.id.str()});
  std::string index_before = read_file(store / "index.json");
  EXPECT_FALSE(index_before.ends_with("\n"));

  // Storing the same receipt again succeeds but reports that nothing was written. The index holds
  // a generated_at in nanoseconds, so equal bytes show that it was not even rewritten with the
  // same entries.
  auto again = write_receipt_to_store(store, r, local);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  EXPECT_EQ(read_file(store / "index.json"), index_before);
  // Writes go through a temporary file and a rename, and a finished write must leave no temporary
  // name behind.
  for (const auto& entry : fs::directory_iterator(store))
    EXPECT_EQ(entry.path().filename().string().find(".tmp."), std::string::npos) << entry.path();
}

TEST(ReceiptStore, KeepsEntriesSortedWhateverTheOrderOfStoring) {
  TempDir dir;
  ReceiptSigningContext local;
  std::vector<std::string> ids;
  for (const char* step : {"s1", "s2", "s3", "s4"}) {
    Receipt r = sealed_step(local, step);
    ids.push_back(r.id.str());
    ASSERT_TRUE(write_receipt_to_store(dir.path(), r, local));
  }
  // The ids are content addresses, so their order has nothing to do with the order of the steps.
  // Only the expected list is sorted here; the index has to come out sorted by itself.
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(index_ids(dir.path()), ids);
}

TEST(ReceiptStore, RefusesWhatItCannotProveOrPlace) {
  auto signer = testing::test_signer();
  ReceiptSigningContext local;
  ReceiptSigningContext production = signer.context();
  Receipt good = sealed_step(local);
  // The context is held by pointer, so the contexts above must outlive the table. The message is
  // compared by its beginning, as the text of a finding runs on after the code.
  struct Case {
    const char* name;
    Receipt receipt;
    const ReceiptSigningContext* context;
    std::string message_start;
  };
  // The bad receipts are copies of the good one with a single field changed, so a refusal can be
  // put down to that field. The good receipt itself serves as the fourth case, where only the
  // context is wrong for it.
  Receipt wrong_id = good;
  // Well formed as an id, with the prefix and 64 hex digits, so it gets past the check on names
  // and fails as a content address. The message then gives the id of the good receipt as the
  // expected one.
  wrong_id.id = NonEmptyString::of("sha256:" + std::string(64, '0'));
  Receipt bad_sig = good;
  bad_sig.signature.value = NonEmptyString::of("sig:sha256:" + std::string(64, '1'));
  Receipt base_sig = good;
  base_sig.signature.value = NonEmptyString::of("base64:AAAA");
  Receipt slash = good;
  slash.id = NonEmptyString::of("a/b");
  const Case cases[] = {
      {"id is not the content address", wrong_id, &local,
       "receipt proof is invalid for " + wrong_id.id.str() + ": receipt id must match content address: expected " +
           good.id.str() + ", got " + wrong_id.id.str()},
      {"pseudo signature differs", bad_sig, &local,
       "receipt proof is invalid for " + good.id.str() + ": [ReceiptFinding { code: SignatureInvalid"},
      {"no key for a real signature", base_sig, &local,
       "receipt proof is invalid for " + good.id.str() + ": [ReceiptFinding { code: SignatureKeyMissing"},
      {"pseudo signature in production", good, &production,
       "receipt proof is invalid for " + good.id.str() + ": [ReceiptFinding { code: SignatureMalformed"},
      {"id with a slash", slash, &local, "receipt id is invalid for local store lookup: a/b"},
  };
  // A fresh directory for each case lets the emptiness check mean something: a refused receipt
  // leaves no receipt file, no index and no lock file, so the checks must come before anything is
  // created.
  for (const auto& c : cases) {
    TempDir dir;
    auto written = write_receipt_to_store(dir.path(), c.receipt, *c.context);
    ASSERT_FALSE(written) << c.name;
    EXPECT_TRUE(written.error().message().starts_with(c.message_start)) << c.name << ": " << written.error().message();
    EXPECT_TRUE(fs::is_empty(dir.path())) << c.name;
  }
}

TEST(ReceiptStore, RefusesDifferentContentUnderSameId) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  fs::path file = dir.path() / (r.id.str() + ".json");
  // Valid JSON under the right name, but not the bytes this receipt would be written as. The store
  // must neither overwrite it nor count it as already stored.
  write_file(file, "{}");
  auto written = write_receipt_to_store(dir.path(), r, local);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "receipt already exists with different content: " + r.id.str());
  EXPECT_EQ(read_file(file), "{}");

  fs::remove(file);
  // A directory in the receipt's place cannot be read for comparison, so the refusal is worded as
  // unreadable and not as different content.
  fs::create_directory(file);
  written = write_receipt_to_store(dir.path(), r, local);
  ASSERT_FALSE(written);
  EXPECT_TRUE(written.error().message().starts_with("receipt is unreadable: ")) << written.error().message();
}

// A link in a receipt's place holds no receipt of the store's, whatever it
// leads to: the write is refused as for other content, and the link and the
// file it leads to stay as they were.
TEST(ReceiptStore, AReceiptFileThatIsALinkIsNeverReadThrough) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  const fs::path store = dir.path() / "store";
  const fs::path elsewhere = dir.path() / "elsewhere.json";
  // The link leads to exactly the bytes the write would produce. Were it followed, the contents
  // would match and the write would report the receipt as already stored, so the refusal shows
  // that the link was not read through.
  write_file(elsewhere, *write_receipt_json(r));
  fs::create_directories(store);
  fs::create_symlink(elsewhere, store / (r.id.str() + ".json"));
  auto written = write_receipt_to_store(store, r, local);
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().message(), "receipt already exists with different content: " + r.id.str());
  EXPECT_TRUE(fs::is_symlink(store / (r.id.str() + ".json")));
  EXPECT_EQ(read_file(elsewhere), *write_receipt_json(r));
}

TEST(ReceiptStore, StorePathMustBeADirectoryLinksFollowed) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  write_file(dir.path() / "file", "x");
  // A store path that exists but is a regular file is refused before anything about the receipt's
  // place is looked at.
  EXPECT_EQ(write_receipt_to_store(dir.path() / "file", r, local).error().message(),
            "receipt store path is not a directory");
  fs::create_directory(dir.path() / "real");
  // A link is followed when it is the store directory itself, unlike a link in the place of a
  // receipt file inside it. The receipt has to turn up under the real directory.
  fs::create_directory_symlink(dir.path() / "real", dir.path() / "link");
  ASSERT_TRUE(write_receipt_to_store(dir.path() / "link", r, local));
  EXPECT_TRUE(fs::exists(dir.path() / "real" / (r.id.str() + ".json")));
}

TEST(ReceiptStoreIndex, RebuildsAnIndexThatDoesNotFitTheDirectory) {
  ReceiptSigningContext local;
  Receipt first = sealed_step(local, "s1"), second = sealed_step(local, "s2");
  std::vector<std::string> both = {first.id.str(), second.id.str()};
  std::sort(both.begin(), both.end());
  // A well-formed entry for the first receipt, which the cases below wrap in documents that are
  // wrong in some other way. Its created_at is a made-up value, which is harmless as only ids are
  // compared.
  const std::string entry1 = "{\"receipt_id\":\"" + first.id.str() + "\",\"file_name\":\"" + first.id.str() +
                             ".json\",\"created_at\":\"x\"}";
  struct Case {
    const char* name;
    std::string index;
  };
  // Counting alone would not catch all of these. With duplicate ids the index lists two entries
  // and the directory holds two receipt files after the write, so the numbers agree although the
  // second receipt is not listed. The other-schema case has a good entry, so only the schema gives
  // it away.
  const Case cases[] = {
      {"absent", ""},
      {"malformed JSON", "{"},
      {"other schema", "{\"schema\":\"v0\",\"generated_at\":\"1\",\"entries\":[" + entry1 + "]}"},
      {"file name does not fit the id",
       "{\"schema\":\"zelk.receipt_store_index.v1\",\"generated_at\":\"1\",\"entries\":[{\"receipt_id\":\"" +
           first.id.str() + "\",\"file_name\":\"x.json\",\"created_at\":\"x\"}]}"},
      {"duplicate ids",
       "{\"schema\":\"zelk.receipt_store_index.v1\",\"generated_at\":\"1\",\"entries\":[" + entry1 + "," + entry1 +
           "]}"},
      {"extra member",
       "{\"extra\":[1],\"schema\":\"zelk.receipt_store_index.v1\",\"generated_at\":\"1\",\"entries\":[" + entry1 +
           "]}"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    write_file(dir.path() / (first.id.str() + ".json"), *write_receipt_json(first));
    // Neither this file nor the directory below has a receipt file name, so they must not count
    // towards the receipt files or cause a warning in a rebuild.
    write_file(dir.path() / "effect-state.json", "{}");
    fs::create_directory(dir.path() / "runs");
    // An empty text creates no index.json at all, rather than one of zero bytes.
    if (!c.index.empty()) write_file(dir.path() / "index.json", c.index);
    auto written = write_receipt_to_store(dir.path(), second, local);
    ASSERT_TRUE(written) << c.name;
    EXPECT_TRUE(written->warnings.empty()) << c.name;
    EXPECT_EQ(index_ids(dir.path()), both) << c.name;
  }
}

TEST(ReceiptStoreIndex, UnverifiableFilesAreLeftOutWithAWarning) {
  TempDir dir;
  ReceiptSigningContext local;
  // The receipt called stored is never written: only its id is borrowed, as the name of a file
  // that holds the other receipt.
  Receipt stored = sealed_step(local, "s1"), other = sealed_step(local, "s2"), next = sealed_step(local, "s3");
  // Named like a receipt file but holding another receipt.
  std::string foreign_name = stored.id.str() + ".json";
  write_file(dir.path() / foreign_name, *write_receipt_json(other));
  // There is no index yet, so this write has to rebuild and reads the misnamed file on the way.
  // That file costs one warning, and neither the id in its name nor the id inside it gets into the
  // index.
  auto written = write_receipt_to_store(dir.path(), next, local);
  ASSERT_TRUE(written) << written.error().message();
  ASSERT_EQ(written->warnings.size(), 1u);
  EXPECT_NE(written->warnings[0].find("receipt id '" + other.id.str() + "' does not match file name '" +
                                      stored.id.str() + "'"),
            std::string::npos)
      << written->warnings[0];
  EXPECT_EQ(index_ids(dir.path()), std::vector<std::string>{next.id.str()});
}

// A link in a receipt file's place holds no receipt of the store's, even one
// that leads to the very receipt its name promises: the rebuild leaves it
// out with a warning naming the link, and never reads what it leads to.
TEST(ReceiptStoreIndex, ALinkInAReceiptFilesPlaceIsLeftOutUnread) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt linked = sealed_step(local, "s1"), next = sealed_step(local, "s2");
  const fs::path store = dir.path() / "store";
  const fs::path link = store / (linked.id.str() + ".json");
  // Kept beside the store directory and not in it, so the rebuild can reach this receipt only
  // through the link. Its content is what the link's name promises, which leaves the link itself
  // as the one reason to leave it out.
  write_file(dir.path() / "elsewhere.json", *write_receipt_json(linked));
  fs::create_directories(store);
  fs::create_symlink(dir.path() / "elsewhere.json", link);
  auto written = write_receipt_to_store(store, next, local);
  ASSERT_TRUE(written) << written.error().message();
  // Comparing the whole vector checks the exact wording and also that there is no second warning.
  EXPECT_EQ(written->warnings,
            std::vector<std::string>{"receipt store index leaves out " + link.string() + ": receipt is unreadable: " +
                                     link.string() + " is a symbolic link, which store writes and zelk verify never "
                                                     "follow"});
  EXPECT_EQ(index_ids(store), std::vector<std::string>{next.id.str()});
  EXPECT_TRUE(fs::is_symlink(link));
}

TEST(ReceiptStoreIndex, IndexThatCannotBeWrittenIsOnlyAWarning) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  fs::create_directory(dir.path() / "index.json");  // rename over a directory fails
  auto written = write_receipt_to_store(dir.path(), r, local);
  // The receipt file is what decides success. It is in place by the time the index fails, so the
  // write holds and the failure is passed on as a warning, with the receipt file still there
  // afterwards.
  ASSERT_TRUE(written);
  ASSERT_EQ(written->warnings.size(), 1u);
  EXPECT_TRUE(written->warnings[0].starts_with("receipt store index is stale: ")) << written->warnings[0];
  EXPECT_TRUE(fs::exists(dir.path() / (r.id.str() + ".json")));
}

// An index entry's id and file name for the receipt-named file "sha256:<c x 64>.json".
std::string fake_id(char c) { return "sha256:" + std::string(64, c); }

// The index text a store write leaves must be exactly what writing the
// updated index afresh gives, whether the old text was copied or reread.
TEST(ReceiptStoreIndex, AppendGivesTheBytesOfAFreshWriteWhateverFormTheOldIndexHad) {
  ReceiptSigningContext local;
  Receipt added = sealed_step(local, "s1");
  const std::string schema = "\"schema\":\"zelk.receipt_store_index.v1\"";
  // Takes created_at as raw JSON, quotes included, so that a case can choose between escaped and
  // plain spellings of the same text.
  auto entry = [](char c, std::string_view created_at_json) {
    return "{\"receipt_id\":\"" + fake_id(c) + "\",\"file_name\":\"" + fake_id(c) + ".json\",\"created_at\":" +
           std::string(created_at_json) + "}";
  };
  // The index is the old text, ids name the receipt files to put beside it, and created_at gives
  // the decoded values. The ids must match the entries of the index one for one, or the directory
  // would not hold exactly one file more than the index lists after the write.
  struct Case {
    const char* name;
    std::string index;
    std::vector<char> ids;
    std::vector<std::string> created_at;  // as read back
  };
  // An id of 64 zeros is the lowest in lower-case hex and one of 64 f's the highest, so a new id
  // lands after the one and before the other. The later cases keep the entries simple and vary the
  // spelling: trailing blanks, escapes, member order, an extra member and the array form.
  const Case cases[] = {
      {"empty", "{" + schema + ",\"generated_at\":\"1\",\"entries\":[]}", {}, {}},
      {"before all", "{" + schema + ",\"generated_at\":\"1\",\"entries\":[" + entry('e', "\"b\"") + "," +
                         entry('f', "\"c\"") + "]}",
       {'e', 'f'}, {"b", "c"}},
      {"between", "{" + schema + ",\"generated_at\":\"1\",\"entries\":[" + entry('0', "\"a\"") + "," +
                      entry('f', "\"c\"") + "]}",
       {'0', 'f'}, {"a", "c"}},
      {"after all", "{" + schema + ",\"generated_at\":\"1\",\"entries\":[" + entry('0', "\"a\"") + "]}  \n",
       {'0'}, {"a"}},
      {"raw UTF-8 text", "{" + schema + ",\"generated_at\":\"1\",\"entries\":[" + entry('0', "\"caf\xC3\xA9\"") + "]}",
       {'0'}, {"caf\xC3\xA9"}},
      {"escaped text", "{" + schema + ",\"generated_at\":\"1\",\"entries\":[" + entry('0', "\"a\\u00e9\\/\\\"\"") +
                           "]}",
       {'0'}, {"a\xC3\xA9/\""}},
      {"members in another order and an extra one",
       "{\"entries\":[{\"created_at\":\"a\",\"file_name\":\"" + fake_id('0') + ".json\",\"receipt_id\":\"" +
           fake_id('0') + "\"}],\"x\":1," + schema + ",\"generated_at\":\"1\"}",
       {'0'}, {"a"}},
      {"array form", "[\"zelk.receipt_store_index.v1\",\"1\",[[\"" + fake_id('0') + "\",\"" + fake_id('0') +
                         ".json\",\"a\"]]]",
       {'0'}, {"a"}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    // These files hold no receipt, so a rebuild would leave them out and warn. An empty list of
    // warnings and a full set of entries therefore prove that the index was extended. In the
    // "between" case it lists 2 entries and the directory holds 3 receipt files after the write.
    for (char id : c.ids) write_file(dir.path() / (fake_id(id) + ".json"), "not read by the incremental step");
    write_file(dir.path() / "index.json", c.index);
    auto written = write_receipt_to_store(dir.path(), added, local);
    ASSERT_TRUE(written) << c.name;
    EXPECT_TRUE(written->warnings.empty()) << c.name;
    const std::string text = read_file(dir.path() / "index.json");
    auto index = read_receipt_store_index(text);
    ASSERT_TRUE(index) << c.name;
    std::vector<ReceiptStoreIndexEntry> expected;
    for (size_t i = 0; i < c.ids.size(); ++i)
      expected.push_back({fake_id(c.ids[i]), fake_id(c.ids[i]) + ".json", c.created_at[i]});
    expected.push_back({added.id.str(), added.id.str() + ".json", added.created_at.str()});
    // Sorting here means the test need not know where the new receipt's id falls among the planted
    // ones.
    std::sort(expected.begin(), expected.end(),
              [](const auto& a, const auto& b) { return a.receipt_id < b.receipt_id; });
    EXPECT_EQ(index->entries, expected) << c.name;
    EXPECT_EQ(index->schema, kStoreIndexSchema) << c.name;
    // The old indexes all carry 1, so any other value shows that the write renewed the time.
    EXPECT_NE(index->generated_at, "1") << c.name;
    // Reading the text and writing it again must give the same bytes. That catches leftovers of
    // the old form, such as an escaped slash, trailing blanks or members in another order, which
    // comparing the parsed entries would miss.
    EXPECT_EQ(text, write_receipt_store_index_text(*index)) << c.name;
  }
}

// Large indexes are read through a fixed window: entries that straddle its
// edges are copied whole, and one larger than the window is read another way.
TEST(ReceiptStoreIndex, AppendToALargeIndexGivesTheBytesOfAFreshWrite) {
  ReceiptSigningContext local;
  Receipt added = sealed_step(local, "s1");
  // The first round cuts entry 700 down to an empty created_at, which would otherwise have 700 %
  // 251 = 198 characters. The second makes it 70,000 characters long, for the entry that does not
  // fit the window.
  for (size_t giant : {size_t{0}, size_t{70'000}}) {
    TempDir dir;
    ReceiptStoreIndex index{std::string(kStoreIndexSchema), "1", {}};
    // The ids are multiples of UINT64_MAX / 1500, and the largest factor is 1499, so the product
    // cannot overflow. Sixteen zero-padded hex digits and 48 zeros make the 64 digits of a receipt
    // file name, and the padding keeps text order the same as number order.
    for (int i = 0; i < 1500; ++i) {
      // Spread over the id space, so the new receipt lands among them.
      const std::string id = fmt::format("sha256:{:016x}{}", i * (UINT64_MAX / 1500), std::string(48, '0'));
      // Nothing is written into these files, so they pass as receipts by name alone. A rebuild
      // would have to warn about them, and the check for no warnings below rules one out.
      write_file(dir.path() / (id + ".json"), "");
      // Lengths run from 0 to 250 and start over, so entries differ in size and the window's edges
      // cut them at varying places.
      index.entries.push_back({id, id + ".json", std::string(static_cast<size_t>(i % 251), 'c')});
    }
    index.entries[700].created_at = std::string(giant, 'g');
    std::sort(index.entries.begin(), index.entries.end(),
              [](const auto& a, const auto& b) { return a.receipt_id < b.receipt_id; });
    write_file(dir.path() / "index.json", write_receipt_store_index_text(index));
    auto written = write_receipt_to_store(dir.path(), added, local);
    ASSERT_TRUE(written);
    EXPECT_TRUE(written->warnings.empty());
    const std::string text = read_file(dir.path() / "index.json");
    auto read_back = read_receipt_store_index(text);
    ASSERT_TRUE(read_back);
    index.entries.push_back({added.id.str(), added.id.str() + ".json", added.created_at.str()});
    std::sort(index.entries.begin(), index.entries.end(),
              [](const auto& a, const auto& b) { return a.receipt_id < b.receipt_id; });
    // The time comes from the clock and cannot be foretold, so it is taken over from the result.
    // The other bytes are still compared in full.
    index.generated_at = read_back->generated_at;
    EXPECT_EQ(text, write_receipt_store_index_text(index)) << giant;
  }
}

// Another writer's update already took this receipt in: the index fits the
// directory as it is and is left alone instead of being rebuilt.
TEST(ReceiptStoreIndex, AnIndexThatAlreadyListsTheNewReceiptIsLeftAlone) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  // The other receipt file holds no receipt, so a rebuild would leave it out.
  write_file(dir.path() / (fake_id('0') + ".json"), "{}");
  // Lists both the planted file and the receipt about to be stored, whose own file does not exist
  // yet. After the write the directory holds 2 receipt files and the index lists 2, so there is
  // nothing to add. The values 1 and y are made up, and would not survive a rewrite from the
  // receipts.
  ReceiptStoreIndex index{std::string(kStoreIndexSchema), "1",
                          {{fake_id('0'), fake_id('0') + ".json", "x"}, {r.id.str(), r.id.str() + ".json", "y"}}};
  std::sort(index.entries.begin(), index.entries.end(),
            [](const auto& a, const auto& b) { return a.receipt_id < b.receipt_id; });
  const std::string before = write_receipt_store_index_text(index);
  write_file(dir.path() / "index.json", before);
  auto written = write_receipt_to_store(dir.path(), r, local);
  ASSERT_TRUE(written);
  EXPECT_TRUE(written->warnings.empty());
  EXPECT_EQ(read_file(dir.path() / "index.json"), before);
}

TEST(ReceiptStoreIndex, LockWaitsForTheHolderAndGivesUpWithAStaleIndexMessage) {
  TempDir dir;
  const fs::path lock_path = dir.path() / "index.json.lock";
  {
    // Held until the end of the inner block. A wait of zero still makes one attempt, which
    // succeeds when nobody holds the lock.
    auto first = StoreIndexLock::acquire(testing::opened_store(dir.path()), std::chrono::milliseconds(0));
    ASSERT_TRUE(first) << first.error().message();
    struct stat st {};
    ASSERT_EQ(::stat(lock_path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The holder is in the same process, yet this must fail: the lock belongs to the opened file
    // and not to the process, so two writers in one program exclude each other as well.
    auto second = StoreIndexLock::acquire(testing::opened_store(dir.path()), std::chrono::milliseconds(50));
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "receipt store index is stale: index.json.lock stayed locked by another store write for 50 ms");
  }
  // Works without any wait because the first lock was released when its block ended. The lock file
  // stays on disk, so being locked and merely existing are different things.
  EXPECT_TRUE(StoreIndexLock::acquire(testing::opened_store(dir.path()), std::chrono::milliseconds(0)));

  fs::remove(lock_path);
  // The link leads to a name that does not exist. Opening it with creation and following it would
  // make that file, which is what the last check of this test looks for.
  fs::create_symlink(dir.path() / "elsewhere", lock_path);
  auto linked = StoreIndexLock::acquire(testing::opened_store(dir.path()), std::chrono::milliseconds(0));
  ASSERT_FALSE(linked);
  EXPECT_TRUE(linked.error().message().starts_with("receipt store index is stale: receipt store cannot be written: "))
      << linked.error().message();
  EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
}

// A reader of the whole store makes the lock file only when asked to; where
// it has none it can lock, it is told why in a store write's words, and
// nothing is made or followed.
TEST(ReceiptStoreIndex, AReaderMakesTheLockFileOnlyWhenAskedAndSaysWhyItHasNone) {
  TempDir dir;
  const fs::path lock_path = dir.path() / kStoreIndexLockName;
  auto unmade = StoreIndexLock::acquire_for_reading(testing::opened_store(dir.path()), std::chrono::milliseconds(0), false);
  // Having no lock is a successful result for a reader, so both levels need a look: the call
  // succeeded, and the lock inside is empty with the reason beside it. The reason lacks the words
  // about a stale index, as no index update was at stake.
  ASSERT_TRUE(unmade) << unmade.error().message();
  EXPECT_FALSE(unmade->lock);
  EXPECT_EQ(unmade->why_none, "receipt store cannot be written: No such file or directory");
  EXPECT_FALSE(fs::exists(lock_path));
  {
    auto made = StoreIndexLock::acquire_for_reading(testing::opened_store(dir.path()), std::chrono::milliseconds(0), true);
    ASSERT_TRUE(made) << made.error().message();
    EXPECT_TRUE(made->lock);
    EXPECT_TRUE(fs::is_regular_file(lock_path));
    // Held by the reader: another waits out its turn.
    auto second = StoreIndexLock::acquire_for_reading(testing::opened_store(dir.path()), std::chrono::milliseconds(20), false);
    // A lock held by someone else stays an error even for a reader. That lets a caller tell a
    // store in use, where trying later can help, from one whose lock file cannot be had.
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              "receipt store index is stale: index.json.lock stayed locked by another store write for 20 ms");
  }
  fs::remove(lock_path);
  fs::create_symlink(dir.path() / "elsewhere", lock_path);
  // Asking for creation must make no difference when a link is in the way. The expected text is
  // the system's wording for ELOOP, which open gives when told not to follow a link.
  for (bool create : {false, true}) {
    auto linked = StoreIndexLock::acquire_for_reading(testing::opened_store(dir.path()), std::chrono::milliseconds(0), create);
    ASSERT_TRUE(linked) << linked.error().message();
    EXPECT_FALSE(linked->lock);
    EXPECT_EQ(linked->why_none, "receipt store cannot be written: Too many levels of symbolic links");
    EXPECT_FALSE(fs::exists(dir.path() / "elsewhere"));
  }
}

TEST(ReceiptStoreIndex, AWriterThatCannotGetTheLockStoresItsReceiptAndLeavesTheIndexAlone) {
  TempDir dir;
  ReceiptSigningContext local;
  Receipt first = sealed_step(local, "s1"), second = sealed_step(local, "s2");
  ASSERT_TRUE(write_receipt_to_store(dir.path(), first, local));
  const std::string before = read_file(dir.path() / "index.json");
  // Opened without O_CREAT, so this also relies on the first write having left its lock file in
  // place.
  const int held = ::open((dir.path() / "index.json.lock").c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  // A plain flock from outside the store's code must keep the writer out, which ties the lock to
  // flock on this very file. Other programs can take their turn in the same way.
  ASSERT_EQ(::flock(held, LOCK_EX), 0);
  auto written = write_receipt_to_store(dir.path(), second, local);
  ::close(held);
  ASSERT_TRUE(written) << written.error().message();
  EXPECT_TRUE(written->written);
  // The writer waits out kStoreIndexLockWait, 5 seconds or 5000 ms, so this test takes at least
  // that long. The second receipt is stored all the same, and the index goes on listing just the
  // first.
  EXPECT_EQ(written->warnings, std::vector<std::string>{"receipt store index is stale: index.json.lock stayed "
                                                        "locked by another store write for 5000 ms"});
  EXPECT_TRUE(fs::exists(dir.path() / (second.id.str() + ".json")));
  EXPECT_EQ(read_file(dir.path() / "index.json"), before);
}

// A rebuild reads and checks the receipt files on several threads, and its
// index is the same as if it had read them one by one.
TEST(ReceiptStoreIndex, RebuildChecksTheReceiptsOnSeveralThreads) {
  if (!testing::has_several_cores()) GTEST_SKIP() << "one core: one thread";
  TempDir dir;
  auto signer = testing::test_signer();
  std::vector<std::string> ids;
  // The files are written directly and not through the store, so no index exists until the rebuild
  // below makes one from all of them.
  for (int i = 0; i < 100; ++i) {
    Receipt r = sealed_step(signer.context(), "s" + std::to_string(i));
    write_file(dir.path() / (r.id.str() + ".json"), *write_receipt_json(r));
    ids.push_back(r.id.str());
  }
  // One that is no receipt is left out, and named, whatever thread read it.
  const std::string stray = fake_id('0') + ".json";
  write_file(dir.path() / stray, "{");
  std::sort(ids.begin(), ids.end());
  auto meeting = std::make_shared<testing::MeetingVerifier>(signer.verifier);
  auto rebuilt = rebuild_receipt_store_index(testing::opened_store(dir.path()), testing::make_context(nullptr, meeting, true));
  ASSERT_TRUE(rebuilt) << rebuilt.error().message();
  // The verifier wraps the signer's own and reports whether the calls met, which checks the
  // threading itself and not just the result.
  EXPECT_TRUE(meeting->met());
  ASSERT_EQ(rebuilt->size(), 1u);
  EXPECT_TRUE(rebuilt->front().starts_with("receipt store index leaves out " + (dir.path() / stray).string() +
                                           ": receipt JSON is malformed: "))
      << rebuilt->front();
  // Threads may finish in any order, yet the entries must come out sorted by id, with the 100 good
  // receipts listed and the stray one missing.
  EXPECT_EQ(index_ids(dir.path()), ids);
}

// A receipt whose proof fails under the rebuild's signing context (another
// key's, or local-development signatures against a key) stops the rebuild,
// and the index stays as it was: an index of what the context can prove
// would drop every other receipt.
TEST(ReceiptStoreIndex, AProofFailureStopsTheRebuildAndLeavesTheIndex) {
  auto signer = testing::test_signer();
  auto other_key = testing::test_signer('\x07');
  // The receipts are stored under one context and the index rebuilt under another, and finding
  // names the reason the second cannot prove what the first signed.
  struct Case {
    const char* name;
    ReceiptSigningContext stored_with;
    ReceiptSigningContext rebuilt_with;
    std::string finding;
  };
  const Case cases[] = {
      {"another key", signer.context(), other_key.context(), "SignatureKeyHashMismatch"},
      {"local development against a key", signer.context(), ReceiptSigningContext{}, "SignatureKeyMissing"},
      {"a key against local development", ReceiptSigningContext{}, signer.context(), "SignatureMalformed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Storing under the matching context gives a complete index of three entries, so there is
    // something to lose when the rebuild fails.
    for (const char* step : {"s1", "s2", "s3"}) ASSERT_TRUE(write_receipt_to_store(dir.path(), sealed_step(c.stored_with, step), c.stored_with));
    const std::string index = read_file(dir.path() / "index.json");
    ASSERT_EQ(index_ids(dir.path()).size(), 3u);
    auto rebuilt = rebuild_receipt_store_index(testing::opened_store(dir.path()), c.rebuilt_with);
    ASSERT_FALSE(rebuilt);
    // The kind tells a failed proof from a file that is no receipt: the first stops the rebuild,
    // while the second would be left out with a warning.
    EXPECT_EQ(rebuilt.error().kind, ReceiptStoreError::Kind::kReceiptProofInvalid);
    EXPECT_NE(rebuilt.error().message().find("code: " + c.finding), std::string::npos) << rebuilt.error().message();
    EXPECT_EQ(read_file(dir.path() / "index.json"), index);

    // A store write that has to rebuild warns of it in words, as
    // verification says a finding.
    std::filesystem::remove(dir.path() / "index.json");
    // With index.json gone the write has to rebuild. The new receipt proves under its own context,
    // so it is stored, but the three older ones do not, so the rebuild stops and its error becomes
    // the single warning.
    auto written = write_receipt_to_store(dir.path(), sealed_step(c.rebuilt_with, "s4"), c.rebuilt_with);
    ASSERT_TRUE(written) << written.error().message();
    ASSERT_EQ(written->warnings.size(), 1u);
    const std::string& warning = written->warnings[0];
    EXPECT_TRUE(warning.starts_with("receipt store index is stale: receipt proof is invalid for sha256:")) << warning;
    // The same finding has two wordings. The error above shows it as a field after "code: ", and
    // the warning puts it in plain words followed by " at ", so the struct's name must not show up
    // here.
    EXPECT_NE(warning.find(": " + c.finding + " at "), std::string::npos) << warning;
    EXPECT_EQ(warning.find("ReceiptFinding"), std::string::npos) << warning;
  }
}

TEST(ReceiptStoreIndex, RemovesTheTemporaryFilesOfDeadStoreWritersOnly) {
  TempDir dir;
  ReceiptSigningContext local;
  const long dead = dead_pid();
  const std::string receipt_name = fake_id('a') + ".json";
  // A temporary name is a dot, the target's file name, ".tmp.", the writer's pid, a dash and a
  // number. These three have targets that the store writes and the pid of a process that has
  // ended, and both are needed for removal.
  const std::vector<std::string> swept = {
      "." + receipt_name + ".tmp." + std::to_string(dead) + "-1",
      ".index.json.tmp." + std::to_string(dead) + "-2",
      ".effect-state.json.tmp." + std::to_string(dead) + "-4",  // the effect state kept in the store
  };
  // Each of these misses one condition: a live pid, a target that is not one of the store's files,
  // or a last part that is not a number.
  const std::vector<std::string> kept = {
      "." + receipt_name + ".tmp.1-3",                             // pid 1 is alive
      ".notes.txt.tmp." + std::to_string(dead) + "-5",
      "." + receipt_name + ".tmp." + std::to_string(dead) + "-x",  // not a temporary name
  };
  for (const auto& name : swept) write_file(dir.path() / name, "partial");
  for (const auto& name : kept) write_file(dir.path() / name, "partial");
  // Sweeping is part of the index update, so one ordinary write sets it off.
  ASSERT_TRUE(write_receipt_to_store(dir.path(), sealed_step(local), local));
  for (const auto& name : swept) EXPECT_FALSE(fs::exists(dir.path() / name)) << name;
  for (const auto& name : kept) EXPECT_TRUE(fs::exists(dir.path() / name)) << name;
}

TEST(StoreHelpers, ReceiptFileNames) {
  const std::string hex(64, 'a');
  struct Case {
    std::string name;
    bool receipt;
  };
  // A directory in front is ignored and hex digits may be upper case, but the extension must be
  // lower case. Taking one digit off leaves 63 and is refused, and so is 63 digits with a g, which
  // has the right length but is not hex.
  const Case cases[] = {
      {"sha256:" + hex + ".json", true},
      {"dir/sha256:" + std::string(64, 'F') + ".json", true},
      {"sha256:" + hex.substr(1) + ".json", false},
      {"sha256:" + hex.substr(1) + "g.json", false},
      {"sha256:" + hex + ".JSON", false},
      {"index.json", false},
      {"effect-state.json", false},
      {".sha256:" + hex + ".json.tmp.1-2", false},
      {"index.json.lock", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_receipt_file_name(c.name), c.receipt) << c.name;
    // This variant takes a bare name, so the directory is cut off first; both must agree on the
    // same file.
    EXPECT_EQ(is_receipt_file_basename(fs::path(c.name).filename().native()), c.receipt) << c.name;
  }
  // Just the exact names "." and ".." are refused, not dots in general: three dots and ".json"
  // make an ordinary file name with four dots.
  EXPECT_EQ(*receipt_file_name_for_id("..."), "....json");
  for (const char* bad : {"", ".", "..", "a\\b"})
    EXPECT_EQ(receipt_file_name_for_id(bad).error().message(),
              std::string("receipt id is invalid for local store lookup: ") + bad);
}

TEST(StoreHelpers, ReadStoredReceiptTellsItsRefusalsApart) {
  ReceiptSigningContext local;
  Receipt r = sealed_step(local);
  std::string text = *write_receipt_json(r);
  struct Case {
    const char* name;
    std::string text;
    std::string stem;
    std::string message_start;
  };
  // The checks run in the order of JSON, schema, shape and file name, and the first to fail gives
  // the message. An object with just an id also lacks other fields, yet it is refused for its
  // schema. For "nope" the reader starts on null at the n and stops at column 2, where the o is
  // not the u it expects.
  const Case cases[] = {
      {"truncated", text.substr(0, text.size() / 2), r.id.str(), "receipt JSON is malformed: "},
      {"not JSON", "nope", r.id.str(), "receipt JSON is malformed: expected ident at line 1 column 2"},
      {"foreign schema", "{\"schema\":\"other.v1\"}", r.id.str(), "receipt has unsupported schema: other.v1"},
      {"no schema", "{\"id\":\"x\"}", r.id.str(), "receipt has unsupported schema: <missing>"},
      {"shape", "{\"schema\":\"zelk.receipt.v1\"}", r.id.str(), "receipt shape is invalid: missing field `id`"},
      {"stem", text, "sha256:other", "receipt id '" + r.id.str() + "' does not match file name 'sha256:other'"},
  };
  for (const auto& c : cases) {
    auto read = read_stored_receipt(c.text, "/x", c.stem);
    ASSERT_FALSE(read) << c.name;
    EXPECT_TRUE(read.error().message().starts_with(c.message_start)) << c.name << ": " << read.error().message();
  }
  // The unchanged text under its own id is accepted, so the refusals above come from what the
  // cases changed.
  EXPECT_TRUE(read_stored_receipt(text, "/x", r.id.str()));
}

TEST(StoreHelpers, ReadsOnlyRegularFilesOfBoundedSize) {
  TempDir dir;
  // Opening a pipe for reading normally blocks until someone writes to it, and nobody does here.
  // Getting an error back shows that the reader does not hang on one.
  ASSERT_EQ(::mkfifo((dir.path() / "fifo").c_str(), 0600), 0);
  fs::create_symlink(dir.path() / "fifo", dir.path() / "link");
  // One byte over the limit, against exactly the limit in the next file: the bound itself is still
  // allowed. Blanks are enough, as this step reads bytes and does not parse them.
  write_file(dir.path() / "big", std::string(kMaxStoredReceiptBytes + 1, ' '));
  write_file(dir.path() / "max", std::string(kMaxStoredReceiptBytes, ' '));
  const base::StoreDirectory store = testing::opened_store(dir.path());
  EXPECT_EQ(read_store_file_at(store, "fifo").error().message(), "receipt is unreadable: not a regular file");
  // The link leads to the pipe, but the message speaks of the link, so it is refused for being one
  // before its target matters.
  EXPECT_EQ(read_store_file_at(store, "link").error().message(),
            "receipt is unreadable: " + (dir.path() / "link").string() +
                " is a symbolic link, which store writes and zelk verify never follow");
  EXPECT_EQ(read_store_file_at(store, "big").error().message(),
            fmt::format("receipt is unreadable: file exceeds {} bytes", kMaxStoredReceiptBytes));
  // A missing file has a message of its own, apart from the unreadable ones, so callers can tell
  // the two apart.
  EXPECT_EQ(read_store_file_at(store, "gone").error().message(), "receipt is missing");
  EXPECT_TRUE(read_store_file_at(store, "max"));
  auto gone = RunStore(dir.path() / "gone").open_existing();
  // A store directory that does not exist is no error: the call succeeds with a null pointer,
  // which callers must check before use. A path that exists but is no directory, as below, is an
  // error.
  ASSERT_TRUE(gone);
  EXPECT_EQ(*gone, nullptr);
  EXPECT_EQ(RunStore(dir.path() / "max").open_existing().error().message(), "receipt store path is not a directory");
}

}  // namespace
}  // namespace zelk::receipt
