// The execution journal of a graph run: every progress event its runner
// emitted, in emission order, kept in the run state and in its checkpoints,
// so the entries of one run accumulate across the invocations that run it.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_content.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"

namespace zelk::runner {

// All twelve belong to the stored form; the runner itself records only
// step_started, step_completed, warning and completed.
enum class ExecutionEventType {
  kSkillLoaded,
  kInputsResolved,
  kAuthResolved,
  kResolutionRequested,
  kResolutionResolved,
  kAdmitted,
  kExecuting,
  kStepStarted,
  kStepWaitingResolution,
  kStepCompleted,
  kWarning,
  kCompleted,
};

// The tag an event is stored under: "skill_loaded", ..., "completed".
std::string_view execution_event_tag(ExecutionEventType type);

struct ExecutionEvent {
  ExecutionEventType type = ExecutionEventType::kWarning;
  std::string message;                  // may be empty
  std::optional<base::JsonValue> data;  // never holds JSON null: null reads as absent
  friend bool operator==(const ExecutionEvent&, const ExecutionEvent&) = default;
};

struct JournalEntry {
  ExecutionEvent event;
  friend bool operator==(const JournalEntry&, const JournalEntry&) = default;
};

// Entries are only ever appended; the first is the oldest.
struct ExecutionJournal {
  std::vector<JournalEntry> entries;
  friend bool operator==(const ExecutionJournal&, const ExecutionJournal&) = default;
};

// A run is finished once its journal ends with a `completed` entry: the
// sealing endings append one and write the checkpoint a last time.
bool journal_finished(const ExecutionJournal& journal);

// Writes {"entries": [...]} as the next value of `writer`; each event's members
// are type, message and, only when present, data.
void write_execution_journal(base::JsonWriter& writer, const ExecutionJournal& journal);
void write_journal_entry(base::JsonWriter& writer, const JournalEntry& entry);

// Reads the journal at the reader's position: `entries` required, other
// members skipped; an event's `type` may stand anywhere among its members and
// must be one of the twelve tags exactly. Refusals are the reader's texts.
base::ReadResult<ExecutionJournal> read_execution_journal(base::JsonReader& reader);
base::ReadResult<ExecutionJournal> read_execution_journal(const base::JsonContent& content);

}  // namespace zelk::runner
