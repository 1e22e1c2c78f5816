/*
 * Converts execution journals to and from their stored JSON and tells whether a run has ended.
 * Reading descends through nested record specs, from journal to entry to event, where the tag is
 * split off before the remaining members are read. Writing spells the same members out by hand, so
 * a renamed or added member has to be changed in both halves. One tag table serves both
 * directions, and the specs are built once, on first use, then shared.
 */
#include "zelk/runner/journal.h"

#include <array>

#include "zelk/base/record.h"

namespace zelk::runner {
namespace {

using base::JsonContent;
using base::JsonReader;
using base::ReadResult;

// The order must match ExecutionEventType exactly: reading casts a tag's index to the enum, and
// writing indexes this table by the enum value. "step_started" at index 7, for example, is
// kStepStarted. Inserting a tag in only one of the two lists would silently shift the meaning of
// those after it.
constexpr std::array<std::string_view, 12> kEventTags = {
    "skill_loaded", "inputs_resolved", "auth_resolved",           "resolution_requested",
    "resolution_resolved", "admitted", "executing",               "step_started",
    "step_waiting_resolution", "step_completed", "warning",       "completed",
};

using base::skip_unknown;

// The members every variant shares; the tag is taken out first.
struct EventBody {
  std::string message;
  std::optional<base::JsonValue> data;
};

const base::RecordSpec<EventBody>& event_body_spec() {
  // The name given here is that of the public type, not of the helper struct EventBody.
  static const base::RecordSpec<EventBody> spec("struct ExecutionEvent",
                                                {
                                                    base::required<&EventBody::message>("message"),
                                                    base::optional<&EventBody::data>("data"),
                                                },
                                                skip_unknown());
  return spec;
}

const base::TaggedUnionDef& event_union() {
  static const base::TaggedUnionDef def{"internally tagged enum ExecutionEvent", "type",
                                        std::vector<std::string_view>(kEventTags.begin(), kEventTags.end())};
  return def;
}

// The whole object is buffered so `type` may come after the other members.
struct EventCodec {
  using Value = ExecutionEvent;
  static ReadResult<Value> read(const JsonContent& c) {
    // A missing or unknown tag ends the read here, so it is reported ahead of any fault in the
    // message or data.
    auto split = base::split_tagged(c, event_union());
    if (!split) return std::unexpected(std::move(split.error()));
    // The split content may be an object or a sequence; members are then matched by name or by
    // position.
    auto body = split->is_object ? event_body_spec().read_payload_members(split->members)
                                 : event_body_spec().read_payload_positions(split->positions);
    if (!body) return std::unexpected(std::move(body.error()));
    return ExecutionEvent{static_cast<ExecutionEventType>(split->index), std::move(body->message),
                          std::move(body->data)};
  }
  // Buffers the value and hands it to the overload above, so streamed and buffered input obey the
  // same rules.
  static ReadResult<Value> read(JsonReader& r) {
    auto content = base::read_json_content(r);
    if (!content) return std::unexpected(std::move(content.error()));
    return read(*content);
  }
};

const base::RecordSpec<JournalEntry>& entry_spec() {
  static const base::RecordSpec<JournalEntry> spec(
      "struct JournalEntry", {base::required<&JournalEntry::event, EventCodec>("event")}, skip_unknown());
  return spec;
}

// Gives the list codec an element reader for both input forms, each going through the one entry
// spec.
struct EntryCodec {
  using Value = JournalEntry;
  static ReadResult<Value> read(JsonReader& r) { return entry_spec().read(r); }
  static ReadResult<Value> read(const JsonContent& c) { return entry_spec().read(c); }
};

const base::RecordSpec<ExecutionJournal>& journal_spec() {
  static const base::RecordSpec<ExecutionJournal> spec(
      "struct ExecutionJournal",
      {base::required<&ExecutionJournal::entries, base::ListCodec<EntryCodec>>("entries")}, skip_unknown());
  return spec;
}

}  // namespace

// There is no range check, so `type` must be one of the declared enumerators; any other value
// would index past the table.
std::string_view execution_event_tag(ExecutionEventType type) { return kEventTags[static_cast<size_t>(type)]; }

// The empty test has to come first because back() on an empty vector is undefined. Only the last
// entry counts: a `completed` followed by `step_started` is not finished.
bool journal_finished(const ExecutionJournal& journal) {
  return !journal.entries.empty() && journal.entries.back().event.type == ExecutionEventType::kCompleted;
}

void write_journal_entry(base::JsonWriter& writer, const JournalEntry& entry) {
  const ExecutionEvent& event = entry.event;
  // Two objects are opened here, the entry and the event inside it, and both are closed at the
  // end.
  writer.begin_object().key("event").begin_object();
  writer.member("type", execution_event_tag(event.type));
  // Written even when empty, since reading requires the member.
  writer.member("message", event.message);
  // Null data reads back as absent, so it is written as absent.
  if (event.data && !event.data->is_null()) writer.member("data", *event.data);
  writer.end_object().end_object();
}

void write_execution_journal(base::JsonWriter& writer, const ExecutionJournal& journal) {
  // An empty journal still gets its `entries` array, without which it could not be read back.
  writer.begin_object().key("entries").begin_array();
  for (const JournalEntry& entry : journal.entries) write_journal_entry(writer, entry);
  writer.end_array().end_object();
}

ReadResult<ExecutionJournal> read_execution_journal(JsonReader& reader) { return journal_spec().read(reader); }
ReadResult<ExecutionJournal> read_execution_journal(const JsonContent& content) { return journal_spec().read(content); }

}  // namespace zelk::runner
