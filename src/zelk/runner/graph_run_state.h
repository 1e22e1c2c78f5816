// The in-memory state of one graph run: the planner's view of the graph's
// steps, the kernel's graph state, every executed step attempt, the fanout
// sync points and the journal. A run owns it; checkpoints store it and
// resuming rebuilds it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "zelk/kernel/graph_planner.h"
#include "zelk/kernel/sequential_graph.h"
#include "zelk/parser/graph.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/journal.h"

namespace zelk::runner {

struct ResolvedNestedSkill;

// The graph's steps as the planner sees them, and where each step stands.
struct GraphStepIndex {
  std::vector<kernel::SequentialGraphStepDefinition> definitions;  // one per step, in step order
  kernel::StepIndex index;                                         // the kernel's own index
  std::map<std::string, size_t> positions;                         // step id -> position
  std::map<std::string, std::vector<size_t>> fanout_members;       // group -> member positions
};

// One planner definition per step: its context sources, group and retry
// limit (saturated at the largest 32-bit count).
std::vector<kernel::SequentialGraphStepDefinition> to_sequential_step_definitions(
    const std::vector<parser::GraphStep>& steps);

// The definitions with the kernel's index, positions and group members.
GraphStepIndex build_step_position_index(const std::vector<parser::GraphStep>& steps,
                                         std::vector<kernel::SequentialGraphStepDefinition> definitions);

struct GraphRunState {
  GraphStepIndex steps;
  std::string graph_id;
  kernel::SequentialGraphState state;
  std::vector<StepRun> step_runs;                       // every applied attempt, in order
  std::map<std::string, size_t> step_run_index;         // step id -> its latest step run
  std::vector<receipt::FanoutReceiptSyncPoint> sync_points;
  ExecutionJournal journal;
  // Nested skills resolved during the run, by step id.
  std::map<std::string, std::shared_ptr<const ResolvedNestedSkill>> resolved_skills;
};

// A fresh state: every step pending, nothing run, recorded or journaled.
GraphRunState build_graph_plan_inputs(const parser::GraphDefinition& graph);

}  // namespace zelk::runner
