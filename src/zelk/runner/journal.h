// The execution journal of a graph run: every progress event its runner
// emitted, in emission order, kept in the run state and in its checkpoints.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/base/json_value.h"

namespace zelk::runner {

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

struct ExecutionEvent {
  ExecutionEventType type = ExecutionEventType::kWarning;
  std::string message;
  std::optional<base::JsonValue> data;
};

struct JournalEntry {
  ExecutionEvent event;
};

struct ExecutionJournal {
  std::vector<JournalEntry> entries;
};

}  // namespace zelk::runner
