// What a graph run keeps to be continued later: every executed step attempt
// with its output and sealed receipt, and the checkpoint document around them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"
#include "zelk/kernel/sequential_graph.h"
#include "zelk/kernel/step_witness.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/journal.h"

namespace zelk::runner {

// One executed step attempt.
struct StepRun {
  std::string step_id;
  uint32_t attempt = 1;
  std::string skill;
  std::optional<std::string> runner;
  std::optional<std::string> fanout_group;
  adapters::SkillOutput output;
  base::JsonObject outputs;
  receipt::Receipt receipt;
  kernel::StepAdmissionWitness admission_witness;
};

struct GraphCheckpoint {
  std::string graph_name;
  kernel::SequentialGraphState state;
  std::vector<StepRun> steps;
  std::vector<receipt::FanoutReceiptSyncPoint> sync_points;
  ExecutionJournal journal;
};

inline constexpr std::string_view kGraphSkillStateSchema = "zelk.graph_skill_state.v1";

struct GraphSkillRunState {
  std::string schema = std::string(kGraphSkillStateSchema);
  std::string run_id;
  std::string runner_name;
  base::JsonObject graph_inputs;
  GraphCheckpoint checkpoint;
};

}  // namespace zelk::runner
