// Run ledgers: the JSON-lines files in the `ledgers` directory of a receipt
// store, one per run, read to find the runs that stopped to wait for an
// answer, an approval or an agent act and have no receipt yet. Reading only;
// nothing here writes a ledger.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelk/base/store_directory.h"

namespace zelk::runner {

// "valid", or "invalid" with the reason the ledger could not be read.
struct LedgerVerification {
  std::string status;
  std::optional<std::string> reason;
};

// A run that waits for resolution, as the history lists it.
struct PendingRun {
  std::string id;    // the ledger's file stem
  std::string name;  // the producing skill, else the id
  std::string kind;  // "zelk.receipt.v1"
  std::string status;  // "paused"
  std::optional<std::string> started_at;
  std::optional<std::string> resume_skill_ref;
  std::optional<std::string> selected_runner;
  std::vector<std::string> step_ids;
  std::vector<std::string> step_labels;
  std::optional<LedgerVerification> ledger_verification;
};

// A whole ledger file is read into memory; the cap keeps a runaway file from
// exhausting it (a larger file fails like an unreadable one).
inline constexpr size_t kMaxRunLedgerBytes = 16 * 1024 * 1024;

// The run id a ledger file name stands for: "<stem>.jsonl" with a stem of at
// least three characters beginning "rx_" or "gx_" and holding only ASCII
// letters, digits, "_" and "-"; nothing for any other name.
std::optional<std::string> run_ledger_stem(std::string_view file_name);

// What one ledger's text (valid UTF-8) says about its run: the paused row when
// its last deciding event waits for resolution, nothing when that event ends
// the run or there is none, and the invalid-ledger row when a line is not a
// ledger line (the lines after it are not read).
std::optional<PendingRun> pending_run_from_ledger(std::string_view run_id, std::string_view text);

// Scans the `ledgers` directory of the receipt store `store`, reached below
// the store's descriptor as its writers reach it: every ledger whose run id
// is not in `finished_run_ids` (ids and subject references of stored
// receipts) is read, in file name order. A missing directory gives no runs;
// a directory that cannot be listed or a ledger that cannot be read (or is
// not UTF-8, EILSEQ) fails with where and why, and so does a symbolic link
// in the place of the directory or of a ledger (kLink), which is never read
// through. The history shows none of it, only that the ledgers failed.
std::expected<std::vector<PendingRun>, base::StoreDirectoryError> scan_run_ledgers(
    const base::StoreDirectory& store, const std::set<std::string, std::less<>>& finished_run_ids);

}  // namespace zelk::runner
