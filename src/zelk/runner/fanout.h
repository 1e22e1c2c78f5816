// Fanout groups: the branches of a group run one at a time, or in parallel
// waves of scoped threads when the run's policy and every branch allow it
// (their results applied in branch order on the loop's thread), then the
// group's sync decision is asked of the kernel and recorded as a sync point.
// Also the per-run cache of nested skills resolved for steps.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>

#include "zelk/adapters/runtime_error.h"
#include "zelk/kernel/fanout_sync.h"
#include "zelk/kernel/graph_planner.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/graph_run_state.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {

// ZELK_MAX_FANOUT_CONCURRENCY as a branch limit from 1 to 64; absent,
// malformed, zero or negative values give 1.
uint32_t fanout_concurrency(const RunEnvironment& env);

// Runs the planned branches of a group, then settles the group.
std::expected<void, adapters::RuntimeError> run_fanout_group(GraphRunState& state, const GraphRunContext& context,
                                                             const std::filesystem::path& base_dir,
                                                             const parser::GraphDefinition& graph, ResolutionHost& host,
                                                             const kernel::graph_action::RunFanout& batch);

// After a group's branches: unless the planner still offers the group, its
// proceed decision is recorded (stops are recorded with the planner's action).
std::expected<void, adapters::RuntimeError> settle_fanout_group(GraphRunState& state,
                                                                const parser::GraphDefinition& graph,
                                                                const std::string& group_id);

// Records a decision as a sync point with the receipts of the group's latest
// branch runs, unless one with the same group, rule and decision exists.
void record_fanout_sync_point(GraphRunState& state, const parser::GraphDefinition& graph,
                              const kernel::FanoutSyncDecision& decision);

// The planner's failed, paused and escalated actions: the sync point is
// recorded, the graph's status set, and the run's stop error returned.
adapters::RuntimeError halt_graph_on_fanout_decision(GraphRunState& state, const parser::GraphDefinition& graph,
                                                     const kernel::graph_action::Failed& failed);
adapters::RuntimeError pause_graph_on_fanout_decision(GraphRunState& state, const parser::GraphDefinition& graph,
                                                      const kernel::graph_action::Paused& paused);
adapters::RuntimeError escalate_graph_on_fanout_decision(GraphRunState& state, const parser::GraphDefinition& graph,
                                                         const kernel::graph_action::Escalated& escalated);

// The step's nested skill, resolved once per run; an error is not cached.
std::expected<std::shared_ptr<const ResolvedNestedSkill>, adapters::RuntimeError> resolve_nested_skill_cached(
    GraphRunState& state, const std::filesystem::path& base_dir, const parser::GraphStep& step,
    const RunEnvironment& env);

}  // namespace zelk::runner
