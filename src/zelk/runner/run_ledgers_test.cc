/*
 * Checks how ledger texts, file names and whole directories turn into waiting runs. The text and
 * name tests are tables over the two functions that touch no files, with event building the JSON
 * lines and row_text flattening a row so that one string comparison covers it. The scan tests use
 * a fixture whose temporary directory serves as the receipt store, put files, a pipe, directories
 * and links in it, and scan afresh after each change.
 */
#include "zelk/runner/run_ledgers.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <system_error>

#include "support/test_support.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Splices in `extra_data` (bare members without braces) and `meta` (a whole JSON value) as they
// are, so a case can pass null or odd parts. event("resolution_requested") is 69 characters long,
// which is why the stray x of the trailing text case is reported at column 71.
std::string event(std::string_view kind, std::string_view extra_data = "", std::string_view meta = "{}") {
  std::string data = "{\"kind\":\"" + std::string(kind) + "\"";
  if (!extra_data.empty()) data += "," + std::string(extra_data);
  data += "}";
  return "{\"type\":\"run_event\",\"data\":" + data + ",\"meta\":" + std::string(meta) + "}";
}

// The row as one comparable line: id|name|startedAt|resume|runner|ids|labels|verification.
std::string row_text(const std::optional<PendingRun>& row) {
  if (!row) return "<none>";
  auto opt = [](const std::optional<std::string>& v) { return v ? *v : std::string("-"); };
  auto list = [](const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out + "]";
  };
  std::string verification = "-";
  if (row->ledger_verification)
    verification = row->ledger_verification->status + (row->ledger_verification->reason
                                                            ? " " + *row->ledger_verification->reason
                                                            : std::string());
  // These two hold for paused and invalid rows alike, so they are checked here and left out of the
  // compared line.
  EXPECT_EQ(row->kind, "zelk.receipt.v1");
  EXPECT_EQ(row->status, "paused");
  return row->id + "|" + row->name + "|" + opt(row->started_at) + "|" + opt(row->resume_skill_ref) + "|" +
         opt(row->selected_runner) + "|" + list(row->step_ids) + "|" + list(row->step_labels) + "|" + verification;
}

// Each text is read as the ledger of run rx_a, so a wanted line that begins "rx_a|rx_a" also shows
// the name falling back to the id when no producer skill is known.
TEST(RunLedger, TheLastDecidingEventDecides) {
  // Holds blank and padded items on purpose: "" and " " must go, while " s2 " keeps its spaces and
  // so shows up in "[s1, s2 ]".
  const std::string waiting = event("step_waiting_resolution",
                                    "\"detail\":{\"resume_skill_ref\":\"./deploy\",\"step_ids\":[\"\",\"s1\",\" s2 \"],"
                                    "\"step_labels\":[\" \",\"Approve\"]}",
                                    "{\"created_at\":\"2026-01-01T10:05:00Z\",\"producer\":{\"skill\":\"deploy\","
                                    "\"runner\":\"graph\"}}");
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  } cases[] = {
      {"waiting after completed", event("run_completed") + "\n" + waiting + "\n",
       "rx_a|deploy|2026-01-01T10:05:00Z|./deploy|graph|[s1, s2 ]|[Approve]|valid"},
      {"completed after waiting", waiting + "\n" + event("run_completed") + "\n", "<none>"},
      {"failed after waiting", waiting + "\n" + event("run_failed"), "<none>"},
      {"graph completed after waiting", waiting + "\r\n" + event("graph_completed") + "\r\n", "<none>"},
      {"later events of other kinds pass over", waiting + "\n" + event("step_started") + "\n" + event("run_started"),
       "rx_a|deploy|2026-01-01T10:05:00Z|./deploy|graph|[s1, s2 ]|[Approve]|valid"},
      {"only run_started", event("run_started", "", "{\"created_at\":\"2026-01-01T10:00:00Z\"}"), "<none>"},
      {"only other kinds", event("step_started") + "\n" + event("note"), "<none>"},
      {"empty file", "", "<none>"},
      {"blank lines only", "\n  \n\t\r\n", "<none>"},
      {"start time of the last run_started, else the deciding event's",
       event("run_started", "", "{\"created_at\":\"2026-01-01T09:00:00Z\"}") + "\n" + event("run_started") + "\n" +
           event("resolution_requested", "", "{\"created_at\":\"2026-01-01T09:30:00Z\"}"),
       "rx_a|rx_a|2026-01-01T09:30:00Z|-|-|[]|[]|valid"},
      {"start time from run_started",
       event("run_started", "", "{\"created_at\":\"2026-01-01T09:00:00Z\"}") + "\n" +
           event("resolution_requested", "", "{\"created_at\":\"2026-01-01T09:30:00Z\"}"),
       "rx_a|rx_a|2026-01-01T09:00:00Z|-|-|[]|[]|valid"},
      {"selected runner before the producer's",
       event("resolution_requested", "\"detail\":{\"selected_runner\":\"main\"}",
             "{\"producer\":{\"runner\":\"graph\"}}"),
       "rx_a|rx_a|-|-|main|[]|[]|valid"},
      {"null members are absent",
       event("resolution_requested", "\"detail\":{\"resume_skill_ref\":null,\"selected_runner\":null}",
             "{\"created_at\":null,\"producer\":null}"),
       "rx_a|rx_a|-|-|-|[]|[]|valid"},
      {"wrapped entry with further members",
       "{\"entry\":" + event("resolution_requested", "", "{\"producer\":{\"skill\":\"w\"}}") + ",\"hash\":\"x\"}",
       "rx_a|w|-|-|-|[]|[]|valid"},
      {"array forms of the entry and its records",
       "[\"run_event\",[\"resolution_requested\",[\"./r\",null,[\"s\"]]],[null,[\"arr\",null]]]",
       "rx_a|arr|-|./r|-|[s]|[]|valid"},
      {"entries of other types are ignored",
       event("resolution_requested") + "\n{\"type\":\"artifact\",\"data\":{\"kind\":\"run_completed\"},\"meta\":{}}",
       "rx_a|rx_a|-|-|-|[]|[]|valid"},
      {"unknown members are skipped",
       "{\"type\":\"run_event\",\"version\":2,\"data\":{\"kind\":\"resolution_requested\",\"status\":\"x\"},"
       "\"meta\":{\"hash\":\"h\",\"producer\":{\"skill\":\"s\",\"pid\":1}}}",
       "rx_a|s|-|-|-|[]|[]|valid"},
      {"bad third line after a blank second line", event("resolution_requested") + "\n\n{oops\n" + waiting,
       "rx_a|rx_a|-|-|-|[]|[]|invalid line 3 is not valid JSON: key must be a string at line 1 column 2"},
      {"entry lacking meta", "{\"type\":\"run_event\",\"data\":{\"kind\":\"resolution_requested\"}}",
       "rx_a|rx_a|-|-|-|[]|[]|invalid line 1 is not valid JSON: data did not match any variant of untagged enum "
       "LedgerLine"},
      {"null step list", event("resolution_requested", "\"detail\":{\"step_ids\":null}"),
       "rx_a|rx_a|-|-|-|[]|[]|invalid line 1 is not valid JSON: data did not match any variant of untagged enum "
       "LedgerLine"},
      {"duplicate member", "{\"type\":\"run_event\",\"type\":\"run_event\",\"data\":{\"kind\":\"x\"},\"meta\":{}}",
       "rx_a|rx_a|-|-|-|[]|[]|invalid line 1 is not valid JSON: data did not match any variant of untagged enum "
       "LedgerLine"},
      {"wrapped form as an array is no entry", "[" + event("resolution_requested") + "]",
       "rx_a|rx_a|-|-|-|[]|[]|invalid line 1 is not valid JSON: data did not match any variant of untagged enum "
       "LedgerLine"},
      {"trailing text", event("resolution_requested") + " x",
       "rx_a|rx_a|-|-|-|[]|[]|invalid line 1 is not valid JSON: trailing characters at line 1 column "
       "71"},
  };
  for (const auto& c : cases) EXPECT_EQ(row_text(pending_run_from_ledger("rx_a", c.text)), c.want) << c.name;
}

// A stem may be as short as its prefix, as in "rx_.jsonl". The refusals cover a wrong prefix or
// extension, either one in the wrong case, a space, an inner dot and a letter outside ASCII.
TEST(RunLedger, FileNamesThatNameRuns) {
  struct Case {
    const char* name;
    const char* stem;
  } cases[] = {
      {"gx_x-1.jsonl", "gx_x-1"}, {"rx_.jsonl", "rx_"},     {"rx_a.json", nullptr},   {"run_1.jsonl", nullptr},
      {"rx_a b.jsonl", nullptr},  {".jsonl", nullptr},      {"rx.jsonl", nullptr},    {"Rx_a.jsonl", nullptr},
      {"rx_a.b.jsonl", nullptr},  {"rx_\xc3\xa9.jsonl", nullptr}, {"rx_a.JSONL", nullptr}, {"rx_a", nullptr},
  };
  for (const auto& c : cases) {
    auto stem = run_ledger_stem(c.name);
    if (c.stem == nullptr) {
      EXPECT_FALSE(stem.has_value()) << c.name;
    } else {
      EXPECT_EQ(stem.value_or("<none>"), c.stem) << c.name;
    }
  }
}

class RunLedgerScan : public ::testing::Test {
 protected:
  fs::path ledgers() const { return tmp_.path() / "ledgers"; }
  // The scan of the ledgers of the store the test's directory stands for.
  std::expected<std::vector<PendingRun>, base::StoreDirectoryError> scan(
      const std::set<std::string, std::less<>>& finished = {}) const {
    // Opened anew for each scan, so it sees the directory as the test has just left it. A store
    // that cannot be opened throws, since returning that error would let a test that expects a
    // failed scan pass for the wrong reason.
    auto store = base::StoreDirectory::open(tmp_.path());
    if (!store) throw std::system_error(store.error(), tmp_.path().string());
    return scan_run_ledgers(*store, finished);
  }
  // A failed scan is recorded as a test failure and then gives an empty list, so the caller's own
  // comparison still runs.
  std::vector<std::string> ids(const std::set<std::string, std::less<>>& finished = {}) {
    auto rows = scan(finished);
    EXPECT_TRUE(rows.has_value());
    std::vector<std::string> out;
    if (rows)
      for (const auto& r : *rows) out.push_back(r.id);
    return out;
  }
  TempDir tmp_;
};

TEST_F(RunLedgerScan, ReadsOnlyLedgersOfUnfinishedRuns) {
  EXPECT_TRUE(ids().empty());  // no ledgers directory
  const std::string waiting = event("resolution_requested") + "\n";
  for (const char* name : {"rx_b.jsonl", "gx_x-1.jsonl", "rx_a.json", "run_1.jsonl", "rx_a b.jsonl", ".jsonl"})
    write_file(ledgers() / name, waiting);
  // Named like a stored receipt's id or subject: never read, so its bad
  // content does not matter.
  write_file(ledgers() / "rx_done.jsonl", "\xff not even text");
  // Unlike the bad bytes above, which would fail the scan, this text would only add an invalid
  // row, so the list of ids is what shows that it was skipped.
  write_file(ledgers() / "rx_subject.jsonl", "{");
  // The four files whose names are no ledger names hold the same waiting event, so a name check
  // that let one in would add an id here. By id, gx_ sorts before rx_.
  EXPECT_EQ(ids({"rx_done", "rx_subject"}), (std::vector<std::string>{"gx_x-1", "rx_b"}));
}

TEST_F(RunLedgerScan, UnreadableLedgersFailTheScan) {
  // The first line alone would make a paused row; the byte 0xff on the second makes the text
  // invalid UTF-8, which fails the scan rather than marking the row invalid.
  write_file(ledgers() / "rx_bad.jsonl", event("resolution_requested") + "\n\xff\n");
  EXPECT_FALSE(scan().has_value());
  fs::remove(ledgers() / "rx_bad.jsonl");

  // A FIFO would block a reader that waits for a writer; it fails at once.
  ASSERT_EQ(::mkfifo((ledgers() / "rx_pipe.jsonl").c_str(), 0600), 0);
  EXPECT_FALSE(scan().has_value());
  fs::remove(ledgers() / "rx_pipe.jsonl");

  // The name passes as a ledger's, but a directory cannot be read as a file.
  fs::create_directory(ledgers() / "rx_dir.jsonl");
  EXPECT_FALSE(scan().has_value());
  fs::remove(ledgers() / "rx_dir.jsonl");
  // With each culprit removed the scan succeeds again, so the failures above came from them and
  // not from the directory.
  EXPECT_TRUE(ids().empty());

  // Works only because the directory is empty by now: fs::remove does not delete a directory that
  // has entries. The plain file then put in its place does exist, so it must not be taken for a
  // store without ledgers.
  fs::remove(ledgers());
  write_file(ledgers(), "not a directory");
  EXPECT_FALSE(scan().has_value());
}

// A link in the place of the ledgers directory or of a ledger is never read
// through, whatever it leads to: the scan fails naming the link, and a
// ledger beside it that is a file of its own is read as before once it is
// gone.
TEST_F(RunLedgerScan, ALinkForTheLedgersOrALedgerIsRefusedByName) {
  // Holds a good waiting ledger, so following either link would give a row and not merely some
  // other error.
  const fs::path elsewhere = tmp_.path() / "elsewhere";
  write_file(elsewhere / "rx_other.jsonl", event("resolution_requested") + "\n");
  struct Case {
    const char* name;
    fs::path link;
    fs::path target;
  };
  // The order counts: the first link stands in the place of the ledgers directory itself and must
  // be gone before the second case can create the real one.
  const Case cases[] = {
      {"the ledgers directory", ledgers(), elsewhere},
      {"a ledger", ledgers() / "rx_planted.jsonl", elsewhere / "rx_other.jsonl"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(c.link.parent_path());
    fs::create_symlink(c.target, c.link);
    auto rows = scan();
    ASSERT_FALSE(rows.has_value());
    EXPECT_EQ(rows.error().kind, base::StoreDirectoryError::Kind::kLink);
    EXPECT_EQ(rows.error().message(),
              c.link.string() + " is a symbolic link, which store writes and zelk verify never follow");
    fs::remove(c.link);
  }
  // By now ledgers is a real directory, made for the second case, and this file is the only thing
  // in it.
  write_file(ledgers() / "rx_own.jsonl", event("resolution_requested") + "\n");
  EXPECT_EQ(ids(), std::vector<std::string>{"rx_own"});
}

}  // namespace
}  // namespace zelk::runner
