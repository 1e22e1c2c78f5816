// The history query behind `zelk history`: every receipt stored in one
// receipt directory, with its verification status, and the runs that its run
// ledgers show as waiting, filtered, ordered and limited. It reads files and
// writes none; index.json is never consulted, the directory itself is listed.
// The store is opened once and read below that directory one name at a
// time, following no link: a symbolic link in the store is never read
// through.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/receipt/signing.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/run_ledgers.h"

namespace zelk::runner {

inline constexpr std::string_view kHistoryProjectorId = "zelk-runtime.local-history.v1";

// The filters of the command line. Texts are trimmed and lower-cased before
// use, and one that is then empty counts as absent; `since` and `until` must
// be timestamps (history_instant.h).
struct HistoryQueryOptions {
  std::optional<uint64_t> limit;
  std::optional<std::string> query;
  std::optional<std::string> skill;
  std::optional<std::string> status;
  std::optional<std::string> source;
  std::optional<std::string> actor;
  std::optional<std::string> artifact_type;
  std::optional<std::string> since;
  std::optional<std::string> until;
};

// One stored receipt as the history lists it.
struct HistoryReceipt {
  std::string id;
  std::string receipt_ref;    // "zelk:receipt:<id>"
  std::string name;           // the subject reference's uri
  std::string status;         // the seal's disposition
  std::string created_at;
  std::string harness_id;     // the same text as name
  std::string harness_state;  // "sealed" for closed, else the status
  std::string summary;
  std::string source_type;    // the issuer's type
  std::vector<std::string> actors;
  std::vector<std::string> artifact_types;
  std::string verification_status;  // "verified", "unverified" or "invalid"
};

struct HistoryQueryResult {
  std::string projector_id;
  std::string store_label;
  std::vector<HistoryReceipt> receipts;
  std::vector<PendingRun> pending_runs;
};

struct HistoryQueryError {
  enum class Kind { kStore, kInvalidTimestamp, kReadLedgers };
  Kind kind = Kind::kStore;
  receipt::ReceiptStoreError store{};  // kStore
  std::string bound;                   // kInvalidTimestamp: "since" or "until"
  std::string text;                    // kInvalidTimestamp: the trimmed value

  // The store's own text, "invalid {bound} timestamp '{text}': expected RFC
  // 3339 timestamp", or "failed to read local run ledgers".
  std::string message() const;
};

// Lists the receipt directory (as resolved with `cwd` and `project_dir`).
// `verifier` is the trusted-key verifier of the command, none when no verify
// key is configured; local "sig:" signatures are accepted only without one.
// A missing directory is an empty store. Any receipt file that cannot be
// read (a link in its place: "receipt is unreadable: " and the link named as
// symbolic_link_refusal names it), parsed or matched to its name fails the
// whole query, as does a bad bound (before anything is read) or an
// unreadable ledger (a link as the ledgers directory or a ledger among them).
std::expected<HistoryQueryResult, HistoryQueryError> run_history_query(
    const std::filesystem::path& receipt_dir, const std::filesystem::path& cwd,
    const std::filesystem::path& project_dir, const HistoryQueryOptions& options,
    std::shared_ptr<const receipt::ReceiptSignatureVerifier> verifier);

}  // namespace zelk::runner
