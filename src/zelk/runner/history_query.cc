/*
 * Answers one history query from a receipt store in a single pass. The options become filters
 * first, then the store is opened and every receipt file is turned into a row, and the ids and
 * subjects of those rows tell the ledger scan which runs are finished. Receipts and pending runs
 * are then filtered and ordered separately, and the limit cuts only the receipts. Errors from any
 * stage end the query as one HistoryQueryError, with no partial result.
 */
#include "zelk/runner/history_query.h"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "zelk/base/command_input.h"
#include "zelk/base/directory_listing.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/proof.h"
#include "zelk/receipt/receipt_names.h"
#include "zelk/receipt/verify.h"
#include "zelk/runner/history_instant.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using receipt::Receipt;
using receipt::ReceiptStoreError;
using StoreKind = ReceiptStoreError::Kind;

// The options as the filters use them: texts trimmed and lower-cased, bounds
// parsed; empty texts are gone.
struct HistoryFilters {
  // A text that is set here is non-empty and lower-case already, so the matchers below only
  // lower-case the row's side.
  std::optional<std::string> query, skill, status, source, actor, artifact_type;
  std::optional<HistoryInstant> since, until;

  bool has_bounds() const { return since || until; }
  // Both ends are inclusive: an instant equal to since or until passes. An absent bound excludes
  // nothing.
  bool within_bounds(const HistoryInstant& at) const { return !(since && at < *since) && !(until && at > *until); }
};

std::optional<std::string> filter_text(const std::optional<std::string>& value) {
  if (!value) return std::nullopt;
  std::string_view trimmed = base::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  return base::to_lower_unicode(trimmed);
}

// There are three outcomes: an empty optional for an absent or blank value, an instant, or an
// error. Callers must test the outer expected before looking at the optional inside.
std::expected<std::optional<HistoryInstant>, HistoryQueryError> filter_bound(const std::optional<std::string>& value,
                                                                             std::string_view bound) {
  if (!value) return std::nullopt;
  std::string_view trimmed = base::trim_unicode(*value);
  if (trimmed.empty()) return std::nullopt;
  auto instant = parse_history_instant(trimmed);
  if (!instant) {
    HistoryQueryError error{HistoryQueryError::Kind::kInvalidTimestamp};
    error.bound = std::string(bound);
    error.text = std::string(trimmed);
    return std::unexpected(std::move(error));
  }
  return instant;
}

std::expected<HistoryFilters, HistoryQueryError> normalize_options(const HistoryQueryOptions& options) {
  HistoryFilters f{filter_text(options.query),  filter_text(options.skill), filter_text(options.status),
                   filter_text(options.source), filter_text(options.actor), filter_text(options.artifact_type),
                   std::nullopt,                std::nullopt};
  // Bounds are checked in this order, so when both are bad the error names since.
  auto since = filter_bound(options.since, "since");
  if (!since) return std::unexpected(since.error());
  auto until = filter_bound(options.until, "until");
  if (!until) return std::unexpected(until.error());
  f.since = *since;
  f.until = *until;
  return f;
}

HistoryQueryError store_failure(ReceiptStoreError error) {
  HistoryQueryError out{HistoryQueryError::Kind::kStore};
  out.store = std::move(error);
  return out;
}

// Keeps the order of first appearance and drops empty texts, so an act with an empty model adds no
// actor.
void add_once(std::vector<std::string>& list, const std::optional<std::string>& value) {
  if (!value || value->empty() || std::find(list.begin(), list.end(), *value) != list.end()) return;
  list.push_back(*value);
}

// A receipt without findings is "verified" only when a verifier was configured; a local signature
// that passes stays "unverified". Findings that are all about a missing verifier also give
// "unverified", while a single finding of another kind makes the receipt "invalid".
std::string verification_status(const Receipt& receipt, const receipt::ReceiptSigningContext& context) {
  auto findings = receipt::verify_receipt_strict(receipt, {&context});
  if (findings.empty()) return context.production ? "verified" : "unverified";
  bool only_missing_verifier = std::all_of(findings.begin(), findings.end(), [](const receipt::ReceiptFinding& f) {
    return f.code == receipt::ReceiptFindingCode::kSignatureVerifierMissing;
  });
  return only_missing_verifier ? "unverified" : "invalid";
}

HistoryReceipt history_row(const Receipt& r, const receipt::ReceiptSigningContext& context) {
  HistoryReceipt row;
  row.id = r.id.str();
  row.receipt_ref = "zelk:receipt:" + row.id;
  row.name = r.subject.ref.uri.str();
  row.status = std::string(receipt::enum_name(r.seal.disposition));
  row.created_at = r.created_at.str();
  row.harness_id = row.name;
  row.harness_state = r.seal.disposition == receipt::ClosureDisposition::kClosed ? "sealed" : row.status;
  row.summary = r.seal.summary.str();
  row.source_type = std::string(receipt::enum_name(r.issuer.type));
  add_once(row.actors, r.authority.actor_ref.uri.str());
  // The set removes repeats and sorts in one go: labels "report", none, "report" and "alpha" come
  // out as alpha, artifact, report.
  std::set<std::string> artifact_types;
  for (const auto& act : r.acts) {
    if (act.by) {
      add_once(row.actors, act.by->provider);
      add_once(row.actors, act.by->model);
    }
    for (const auto& ref : act.artifact_refs) {
      // References of other kinds are skipped even when they carry a label.
      if (ref.type != base::ReferenceKind::kArtifact) continue;
      artifact_types.insert(ref.label ? ref.label->str() : "artifact");
    }
  }
  row.artifact_types.assign(artifact_types.begin(), artifact_types.end());
  row.verification_status = verification_status(r, context);
  return row;
}

// Every receipt file of the store, in file name order so that the first bad
// file is the same one on every run.
std::expected<std::vector<HistoryReceipt>, HistoryQueryError> read_history_rows(
    const base::StoreDirectory& store, const receipt::ReceiptSigningContext& context) {
  const fs::path& dir = store.path();
  auto listing = base::DirectoryListing::open_at(store.fd());
  auto unreadable = [&](const std::error_code& ec) {
    return std::unexpected(store_failure(ReceiptStoreError{StoreKind::kStoreUnreadable, dir, {}, ec.message()}));
  };
  if (!listing) return unreadable(listing.error());
  std::vector<receipt::ListedReceiptFile> files;
  // Each entry has two layers: the outer one fails when the directory cannot be read, the inner
  // one is empty at the end of the listing.
  for (;;) {
    auto entry = listing->next();
    if (!entry) return unreadable(entry.error());
    if (!*entry) break;
    if (receipt::is_receipt_file_basename((*entry)->name))
      files.push_back({std::string((*entry)->name), (*entry)->type});
  }
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) { return a.name < b.name; });

  // Every file is read, checked and made a row on its own, on the threads of
  // store verification, into its own place; the first failure in name order
  // is then the query's, as if they had been read one by one.
  std::vector<HistoryReceipt> rows(files.size());
  // Both vectors have their full size before any thread starts. Each call writes only slot i, so
  // the threads need no lock and nothing is reallocated under them.
  std::vector<std::optional<ReceiptStoreError>> failures(files.size());
  receipt::read_listed_receipt_files(
      store, files, [&](size_t i, receipt::StoreResult<std::string_view> text) {
        const fs::path file = dir / files[i].name;
        if (!text) {
          failures[i] = std::move(text.error());
          return;
        }
        // This check comes before parsing, so bytes that are not UTF-8 are reported as an
        // unreadable receipt and not as malformed JSON.
        if (!base::is_valid_utf8(*text)) {
          std::string why = base::InputError{base::InputError::Kind::kNotUtf8}.message();
          failures[i] = ReceiptStoreError{StoreKind::kReceiptUnreadable, file, {}, why};
          return;
        }
        const std::string_view name = files[i].name;
        // Cutting the last five characters, ".json", leaves the id that the file name claims, for
        // comparison with the id inside. The subtraction relies on the list holding only names
        // that is_receipt_file_basename let through.
        auto read = receipt::read_stored_receipt(*text, file, name.substr(0, name.size() - 5));
        if (!read) {
          failures[i] = std::move(read.error());
          return;
        }
        // All threads share the one context, which they only see as const.
        rows[i] = history_row(*read, context);
      });
  // Slots follow the sorted names, so the first filled one belongs to the first bad file in name
  // order, whichever thread finished first.
  for (auto& failure : failures)
    if (failure) return std::unexpected(store_failure(std::move(*failure)));
  return rows;
}

// The needle must be lower-case already; only the row's text is converted.
bool contains(const std::string& row_text, const std::string& needle) {
  return base::to_lower_unicode(row_text).find(needle) != std::string::npos;
}
bool equals(const std::string& row_text, const std::string& wanted) { return base::to_lower_unicode(row_text) == wanted; }
bool any_equals(const std::vector<std::string>& row_texts, const std::string& wanted) {
  return std::any_of(row_texts.begin(), row_texts.end(), [&](const std::string& t) { return equals(t, wanted); });
}
bool any_contains(const std::vector<std::string>& row_texts, const std::string& needle) {
  return std::any_of(row_texts.begin(), row_texts.end(), [&](const std::string& t) { return contains(t, needle); });
}

// The filters must all hold, while query is met by any one of name, id, source type, actors or
// artifact types. query and skill match parts of a text; status, source, actor and artifact_type
// need the whole text, ignoring case.
bool keeps_receipt(const HistoryReceipt& row, const HistoryFilters& f) {
  if (f.query && !(contains(row.name, *f.query) || contains(row.id, *f.query) || contains(row.source_type, *f.query) ||
                   any_contains(row.actors, *f.query) || any_contains(row.artifact_types, *f.query)))
    return false;
  if (f.skill && !contains(row.name, *f.skill)) return false;
  if (f.status && !equals(row.status, *f.status)) return false;
  if (f.source && !equals(row.source_type, *f.source)) return false;
  if (f.actor && !any_equals(row.actors, *f.actor)) return false;
  if (f.artifact_type && !any_equals(row.artifact_types, *f.artifact_type)) return false;
  if (f.has_bounds()) {
    // A creation time that cannot be parsed is no obstacle without bounds, but with either bound
    // set the receipt is left out.
    auto created = parse_history_instant(row.created_at);
    if (!created || !f.within_bounds(*created)) return false;
  }
  return true;
}

// Mirrors keeps_receipt for runs that have no receipt: query looks at name, id and the selected
// runner, and a run without a readable start time drops out as soon as a bound is set.
bool keeps_pending_run(const PendingRun& run, const HistoryFilters& f) {
  if (f.query && !(contains(run.name, *f.query) || contains(run.id, *f.query) ||
                   (run.selected_runner && contains(*run.selected_runner, *f.query))))
    return false;
  if (f.skill && !contains(run.name, *f.skill)) return false;
  if (f.status && !equals(run.status, *f.status)) return false;
  // Pending runs have no issuer, actors or artifacts yet.
  if (f.source || f.actor || f.artifact_type) return false;
  if (f.has_bounds()) {
    auto started = run.started_at ? parse_history_instant(*run.started_at) : std::nullopt;
    if (!started || !f.within_bounds(*started)) return false;
  }
  return true;
}

// Latest first; texts that are no timestamp after every one that is.
bool later_first(const std::optional<HistoryInstant>& a, const std::optional<HistoryInstant>& b) {
  // When neither side has an instant the result is false both ways, which makes them equal and
  // keeps this a valid ordering for the sorts.
  if (a && b) return *a > *b;
  return a.has_value() && !b.has_value();
}

// Orders the positions `kept` of rows latest first. Positions are sorted
// rather than the rows themselves: a store's rows run to many thousands of a
// dozen texts each, and only the few a limit keeps need to move.
void order_receipts(const std::vector<HistoryReceipt>& rows, std::vector<size_t>& kept) {
  struct Keyed {
    std::optional<HistoryInstant> at;
    size_t row;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(kept.size());
  // Each time is parsed once here and not on every comparison of the sort.
  for (size_t i : kept) keyed.push_back({parse_history_instant(rows[i].created_at), i});
  std::stable_sort(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) {
    // Equal instants, and pairs that both failed to parse, fall through to the raw text in
    // descending order, then to the id in ascending order. "2026-01-01T09:00:00Z" thus precedes
    // "2026-01-01T09:00:00.000Z", because "Z" is greater than ".".
    if (a.at != b.at) return later_first(a.at, b.at);
    const HistoryReceipt& ra = rows[a.row];
    const HistoryReceipt& rb = rows[b.row];
    if (ra.created_at != rb.created_at) return ra.created_at > rb.created_at;
    return ra.id < rb.id;
  });
  for (size_t k = 0; k < keyed.size(); ++k) kept[k] = keyed[k].row;
}

// Unlike receipts, runs have no tie-break on the text: a missing start and an unparsable one count
// the same, and the id alone decides between them.
void order_pending_runs(std::vector<PendingRun>& runs) {
  auto started = [](const PendingRun& run) {
    return run.started_at ? parse_history_instant(*run.started_at) : std::nullopt;
  };
  std::stable_sort(runs.begin(), runs.end(), [&](const PendingRun& a, const PendingRun& b) {
    auto at = started(a);
    auto bt = started(b);
    if (at != bt) return later_first(at, bt);
    return a.id < b.id;
  });
}

}  // namespace

std::string HistoryQueryError::message() const {
  switch (kind) {
    case Kind::kStore: return store.message();
    case Kind::kInvalidTimestamp:
      return fmt::format("invalid {} timestamp '{}': expected RFC 3339 timestamp", bound, text);
    case Kind::kReadLedgers: return "failed to read local run ledgers";
  }
  return {};
}

std::expected<HistoryQueryResult, HistoryQueryError> run_history_query(
    const fs::path& receipt_dir, const fs::path& cwd, const fs::path& project_dir, const HistoryQueryOptions& options,
    std::shared_ptr<const receipt::ReceiptSignatureVerifier> verifier) {
  HistoryQueryResult result;
  result.projector_id = kHistoryProjectorId;
  result.store_label = receipt::receipt_store_label(receipt_dir.native(), cwd.native(), project_dir.native());
  // Building the filters before the store is opened means a bad bound is reported even when the
  // store could not be read.
  auto filters = normalize_options(options);
  if (!filters) return std::unexpected(filters.error());

  // Without a verify key the local "sig:" signatures are the ones to accept;
  // with one they are refused and every other signature goes to the key.
  receipt::ReceiptSigningContext context;
  // This must be read before the move on the next line, which leaves verifier null.
  context.production = verifier != nullptr;
  context.verifier = std::move(verifier);

  // The store is opened once: its receipts and its ledgers are read below
  // that one directory. A store not there holds neither.
  const receipt::RunStore store(receipt_dir);
  // An error means the store could not be opened; a null pointer inside a good result means there
  // is no store, and the query goes on with nothing to list.
  auto opened = store.open_existing();
  if (!opened) return std::unexpected(store_failure(std::move(opened.error())));
  std::vector<HistoryReceipt> rows;
  std::vector<PendingRun> pending;
  if (*opened != nullptr) {
    auto read = read_history_rows(**opened, context);
    if (!read) return std::unexpected(read.error());
    rows = std::move(*read);
    // Built from every row before filtering, so a receipt that the filters hide still marks its
    // run as finished. The harness id is the receipt's subject, which lets a ledger match by that
    // name too.
    std::set<std::string, std::less<>> finished_runs;
    for (const auto& row : rows) {
      finished_runs.insert(row.id);
      finished_runs.insert(row.harness_id);
    }
    auto scanned = scan_run_ledgers(**opened, finished_runs);
    // The scan's own error is not passed on; the caller gets the fixed text of kReadLedgers.
    if (!scanned) return std::unexpected(HistoryQueryError{HistoryQueryError::Kind::kReadLedgers});
    pending = std::move(*scanned);
  }

  std::vector<size_t> kept;
  kept.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i)
    if (keeps_receipt(rows[i], *filters)) kept.push_back(i);
  order_receipts(rows, kept);
  // The limit applies after ordering, so it keeps the latest receipts; 0 keeps none. The size
  // comparison lets resize only shrink: growing would append zeros, which are positions of the
  // first row.
  if (options.limit && *options.limit < kept.size()) kept.resize(*options.limit);
  result.receipts.reserve(kept.size());
  // The positions are distinct, so each row is moved from at most once, and rows is not read after
  // this.
  for (size_t i : kept) result.receipts.push_back(std::move(rows[i]));
  for (auto& run : pending)
    if (keeps_pending_run(run, *filters)) result.pending_runs.push_back(std::move(run));
  order_pending_runs(result.pending_runs);
  return result;
}

}  // namespace zelk::runner
