/*
 * Finds the runs of a receipt store that still wait for an answer, by reading their JSON-lines
 * ledgers. scan_run_ledgers picks the files whose names give an unfinished run id and passes each
 * text to pending_run_from_ledger, which reads it line by line, flattens the run_event entries and
 * looks back from the end for the event that settles the run's state. A line that does not read as
 * an entry yields a row marked invalid, while a directory or file that cannot be read fails the
 * whole scan.
 */
#include "zelk/runner/run_ledgers.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "zelk/base/directory_listing.h"
#include "zelk/base/json_content.h"
#include "zelk/base/record.h"
#include "zelk/base/store_reading.h"
#include "zelk/base/unicode.h"

namespace zelk::runner {
namespace {

using base::defaulted;
using base::optional;
using base::ReadResult;
using base::RecordSpec;
using base::required;

// The ledger line as written by its producers; members not listed here are
// skipped, so producers may add their own.
struct LedgerEventProducer {
  std::optional<std::string> skill;
  std::optional<std::string> runner;
};
struct LedgerEventDetail {
  std::optional<std::string> resume_skill_ref;
  std::optional<std::string> selected_runner;
  // An absent list reads as empty, but an explicit null is refused, unlike the optional members
  // above, which take null as absent.
  std::vector<std::string> step_ids;
  std::vector<std::string> step_labels;
};
struct LedgerEventData {
  std::string kind;
  std::optional<LedgerEventDetail> detail;
};
struct LedgerEventMeta {
  std::optional<std::string> created_at;
  std::optional<LedgerEventProducer> producer;
};
struct LedgerEntry {
  std::string type;
  LedgerEventData data;
  LedgerEventMeta meta;
};
struct WrappedLedgerEntry {
  LedgerEntry entry;
};

using base::skip_unknown;

// The pointer is never read; its type alone picks the overload. Keep the members in the order
// listed, since a record written as an array is matched by position: a meta of [null,["arr",null]]
// gives no created_at and the skill "arr".
const RecordSpec<LedgerEventProducer>& json_record_spec(const LedgerEventProducer*) {
  static const RecordSpec<LedgerEventProducer> spec(
      "struct LedgerEventProducer",
      {optional<&LedgerEventProducer::skill>("skill"), optional<&LedgerEventProducer::runner>("runner")},
      skip_unknown());
  return spec;
}
const RecordSpec<LedgerEventDetail>& json_record_spec(const LedgerEventDetail*) {
  static const RecordSpec<LedgerEventDetail> spec(
      "struct LedgerEventDetail",
      {optional<&LedgerEventDetail::resume_skill_ref>("resume_skill_ref"),
       optional<&LedgerEventDetail::selected_runner>("selected_runner"),
       defaulted<&LedgerEventDetail::step_ids>("step_ids"), defaulted<&LedgerEventDetail::step_labels>("step_labels")},
      skip_unknown());
  return spec;
}
const RecordSpec<LedgerEventData>& json_record_spec(const LedgerEventData*) {
  static const RecordSpec<LedgerEventData> spec(
      "struct LedgerEventData",
      {required<&LedgerEventData::kind>("kind"), optional<&LedgerEventData::detail>("detail")}, skip_unknown());
  return spec;
}
const RecordSpec<LedgerEventMeta>& json_record_spec(const LedgerEventMeta*) {
  static const RecordSpec<LedgerEventMeta> spec(
      "struct LedgerEventMeta",
      {optional<&LedgerEventMeta::created_at>("created_at"), optional<&LedgerEventMeta::producer>("producer")},
      skip_unknown());
  return spec;
}
// All three members are required, so a line without meta is refused even when its type would be
// ignored later. An empty meta object is enough, since its own members are optional.
const RecordSpec<LedgerEntry>& json_record_spec(const LedgerEntry*) {
  static const RecordSpec<LedgerEntry> spec(
      "struct LedgerEntry",
      {required<&LedgerEntry::type>("type"), required<&LedgerEntry::data>("data"),
       required<&LedgerEntry::meta>("meta")},
      skip_unknown());
  return spec;
}
const RecordSpec<WrappedLedgerEntry>& json_record_spec(const WrappedLedgerEntry*) {
  static const RecordSpec<WrappedLedgerEntry> spec("struct Wrapped", {required<&WrappedLedgerEntry::entry>("entry")},
                                                   skip_unknown());
  return spec;
}

// The check for an object matters because records also read from arrays: without it, an entry
// inside a one-element array would pass as wrapped.
ReadResult<LedgerEntry> read_wrapped(const base::JsonContent& c) {
  // Only the object form wraps; an array is read as a bare entry.
  if (!c.is_object()) return std::unexpected(base::content_invalid_type(c, "struct Wrapped"));
  auto wrapped = base::read_json<WrappedLedgerEntry>(c);
  if (!wrapped) return std::unexpected(std::move(wrapped.error()));
  return std::move(wrapped->entry);
}

ReadResult<LedgerEntry> read_bare(const base::JsonContent& c) { return base::read_json<LedgerEntry>(c); }

ReadResult<LedgerEntry> read_ledger_line(std::string_view line) {
  auto content = base::parse_json_content(line);
  if (!content) return std::unexpected(std::move(content.error()));
  return base::read_untagged<LedgerEntry>(*content, "LedgerLine", {&read_wrapped, &read_bare});
}

// What the history keeps of one "run_event" entry.
struct RunLedgerEvent {
  std::string kind;
  std::vector<std::string> step_ids;
  std::vector<std::string> step_labels;
  std::optional<std::string> created_at;
  std::optional<std::string> producer_skill;
  std::optional<std::string> producer_runner;
  std::optional<std::string> resume_skill_ref;
  std::optional<std::string> selected_runner;
};

// Drops blank items but leaves the rest untrimmed: "", "s1", " s2 " becomes "s1", " s2 ".
std::vector<std::string> without_blank_items(std::vector<std::string> items) {
  std::erase_if(items, [](const std::string& item) { return base::trim_unicode(item).empty(); });
  return items;
}

RunLedgerEvent run_ledger_event(LedgerEntry entry) {
  RunLedgerEvent event;
  event.kind = std::move(entry.data.kind);
  if (entry.data.detail) {
    LedgerEventDetail& detail = *entry.data.detail;
    event.step_ids = without_blank_items(std::move(detail.step_ids));
    event.step_labels = without_blank_items(std::move(detail.step_labels));
    event.resume_skill_ref = std::move(detail.resume_skill_ref);
    event.selected_runner = std::move(detail.selected_runner);
  }
  event.created_at = std::move(entry.meta.created_at);
  if (entry.meta.producer) {
    event.producer_skill = std::move(entry.meta.producer->skill);
    event.producer_runner = std::move(entry.meta.producer->runner);
  }
  return event;
}

constexpr std::string_view kPendingKind = "zelk.receipt.v1";
constexpr std::string_view kPausedStatus = "paused";

// Lists the run as paused under its own id, with no producer to name it by, so a damaged ledger
// shows up in the history rather than vanishing.
PendingRun invalid_ledger_row(std::string_view run_id, size_t line_number, const base::ReadError& error) {
  PendingRun row;
  row.id = std::string(run_id);
  row.name = row.id;
  row.kind = kPendingKind;
  row.status = kPausedStatus;
  row.ledger_verification =
      LedgerVerification{"invalid", fmt::format("line {} is not valid JSON: {}", line_number, error.to_string())};
  return row;
}

bool is_waiting_kind(std::string_view kind) {
  return kind == "resolution_requested" || kind == "step_waiting_resolution";
}
// Other kinds, run_started among them, leave the state as the last deciding event set it. A new
// kind that ends a run must be added here, or a run that waited before it would still show as
// paused.
bool is_deciding_kind(std::string_view kind) {
  return is_waiting_kind(kind) || kind == "run_failed" || kind == "run_completed" || kind == "graph_completed";
}

bool is_stem_character(char c) {
  return base::is_ascii_alnum(c) || c == '_' || c == '-';
}

}  // namespace

std::optional<std::string> run_ledger_stem(std::string_view file_name) {
  // The last dot splits the name, so "rx_a.b.jsonl" has the stem "rx_a.b", which the character
  // check then refuses for its dot.
  const size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || file_name.substr(dot + 1) != "jsonl") return std::nullopt;
  std::string_view stem = file_name.substr(0, dot);
  if (stem.size() < 3 || !(stem.starts_with("rx_") || stem.starts_with("gx_"))) return std::nullopt;
  if (!std::all_of(stem.begin(), stem.end(), is_stem_character)) return std::nullopt;
  return std::string(stem);
}

std::optional<PendingRun> pending_run_from_ledger(std::string_view run_id, std::string_view text) {
  std::vector<RunLedgerEvent> events;
  size_t line_number = 0;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    // Blank lines are counted before they are skipped, so a reported number matches the line in
    // the file.
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = base::trim_unicode(line);
    if (line.empty()) continue;
    auto entry = read_ledger_line(line);
    if (!entry) return invalid_ledger_row(run_id, line_number, entry.error());
    if (entry->type == "run_event") events.push_back(run_ledger_event(std::move(*entry)));
  }

  std::optional<std::string> started_at;
  // Stops at the last run_started even when it carries no time, and does not go back to an earlier
  // one. With one start at 09:00, a later one without a time and the deciding event at 09:30, the
  // row says 09:30.
  for (auto it = events.rbegin(); it != events.rend(); ++it) {
    if (it->kind != "run_started") continue;
    started_at = it->created_at;
    break;
  }
  auto deciding = std::find_if(events.rbegin(), events.rend(),
                               [](const RunLedgerEvent& e) { return is_deciding_kind(e.kind); });
  if (deciding == events.rend() || !is_waiting_kind(deciding->kind)) return std::nullopt;

  PendingRun row;
  row.id = std::string(run_id);
  row.name = deciding->producer_skill.value_or(row.id);
  row.kind = kPendingKind;
  row.status = kPausedStatus;
  row.started_at = started_at ? std::move(started_at) : deciding->created_at;
  row.resume_skill_ref = deciding->resume_skill_ref;
  row.selected_runner = deciding->selected_runner ? deciding->selected_runner : deciding->producer_runner;
  row.step_ids = std::move(deciding->step_ids);
  row.step_labels = std::move(deciding->step_labels);
  row.ledger_verification = LedgerVerification{"valid", std::nullopt};
  return row;
}

std::expected<std::vector<PendingRun>, base::StoreDirectoryError> scan_run_ledgers(
    const base::StoreDirectory& store, const std::set<std::string, std::less<>>& finished_run_ids) {
  using Failure = base::StoreDirectoryError;
  auto dir = store.beneath("ledgers");
  if (!dir) {
    // A store without a ledgers directory is no failure; anything else in the way, such as a link
    // or a plain file, is.
    if (dir.error().kind == Failure::Kind::kIo && dir.error().error == std::errc::no_such_file_or_directory)
      return std::vector<PendingRun>{};
    return std::unexpected(std::move(dir.error()));
  }
  auto listing = base::DirectoryListing::open_at(dir->fd());
  if (!listing) return std::unexpected(Failure{Failure::Kind::kIo, dir->path(), listing.error()});
  std::vector<std::pair<std::string, std::string>> ledgers;  // run id, file name
  for (;;) {
    auto entry = listing->next();
    if (!entry) return std::unexpected(Failure{Failure::Kind::kIo, dir->path(), entry.error()});
    if (!*entry) break;
    auto stem = run_ledger_stem((*entry)->name);
    // Finished runs are dropped by name, before their files are opened, so a damaged ledger of
    // theirs cannot fail the scan.
    if (stem && !finished_run_ids.contains(*stem)) ledgers.emplace_back(std::move(*stem), (*entry)->name);
  }
  // A directory lists its names in no set order; sorting by run id makes the order of the rows
  // repeatable.
  std::sort(ledgers.begin(), ledgers.end());

  std::vector<PendingRun> rows;
  for (const auto& [run_id, name] : ledgers) {
    auto text = base::read_store_directory_file(*dir, name, kMaxRunLedgerBytes);
    if (!text) return std::unexpected(std::move(text.error()));
    // pending_run_from_ledger needs valid UTF-8, so bad bytes end the whole scan here, where
    // malformed JSON in valid text only marks its own row invalid.
    if (!base::is_valid_utf8(*text))
      return std::unexpected(
          Failure{Failure::Kind::kIo, dir->path() / name, std::make_error_code(std::errc::illegal_byte_sequence)});
    if (auto row = pending_run_from_ledger(run_id, *text)) rows.push_back(std::move(*row));
  }
  return rows;
}

}  // namespace zelk::runner
