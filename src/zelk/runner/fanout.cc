/*
 * Executes one batch of fanout branches chosen by the graph planner, either one after another or
 * in waves of threads, and records how the group was decided. Branches run in parallel only if the
 * whole batch qualifies; otherwise they go through the ordinary step path in order. In a wave the
 * threads work on inputs prepared beforehand and fill separate result slots, while the journal,
 * the graph state and the finished runs are handled on the calling thread. After the batch the
 * planner is asked again, and a group that may proceed gets a sync point. Groups that fail, pause
 * or escalate get theirs from the functions at the end, which also move the graph state and build
 * the error to return.
 */
#include "zelk/runner/fanout.h"

#include <algorithm>
#include <limits>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/runner/graph_loop.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/runtime_events.h"
#include "zelk/runner/step_references.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;
namespace action = kernel::graph_action;
namespace event = kernel::graph_event;

// Upper bound on the threads of one wave, whatever larger number the environment asks for.
constexpr uint32_t kMaxFanoutConcurrency = 64;

// A step the batch lists without an attempt number is on its first attempt.
uint32_t attempt_of(const action::RunFanout& batch, const std::string& step_id) {
  auto it = batch.attempts.find(step_id);
  return it == batch.attempts.end() ? 1 : it->second;
}

// The step is borrowed, so the graph must outlive the item. Eligibility starts out false: a branch
// that is not shown to qualify keeps the whole batch sequential.
struct BranchItem {
  const parser::GraphStep* step = nullptr;
  uint32_t attempt = 1;
  bool parallel_eligible = false;
};

// The branch's own result, produced off the loop's thread.
struct BranchOutcome {
  // Set when an exception escaped the branch. Otherwise result is filled by the time the thread is
  // joined, with either a run or an error.
  bool died = false;
  std::optional<StepResult> result;
};

// Optional values that are absent are left out of the document rather than written as null. The
// else branch relies on the conflict gate being the only other alternative; std::get would throw
// for a different one.
JsonValue gate_document(const kernel::FanoutSyncGate& gate) {
  JsonObject document;
  if (const auto* threshold = std::get_if<kernel::FanoutThresholdGateFired>(&gate)) {
    document["type"] = "threshold";
    if (threshold->step_id) document["stepId"] = *threshold->step_id;
    document["field"] = threshold->field;
    if (threshold->value) document["value"] = *threshold->value;
    if (threshold->compared_to) document["comparedTo"] = JsonValue(*threshold->compared_to);
    document["action"] = std::string(kernel::fanout_gate_action_name(threshold->action));
  } else {
    const auto& conflict = std::get<kernel::FanoutConflictGateFired>(gate);
    document["type"] = "conflict";
    document["field"] = conflict.field;
    if (conflict.values) document["values"] = *conflict.values;
    document["action"] = std::string(kernel::fanout_gate_action_name(conflict.action));
  }
  return document;
}

// The member positions of a group that take part in planning: those not
// skipped by their condition.
std::vector<size_t> planned_member_positions(const GraphRunState& state, const std::string& group_id) {
  // An unknown group gives an empty list. A position beyond the recorded step states cannot be
  // known as skipped, so it is kept.
  std::vector<size_t> positions;
  auto it = state.steps.fanout_members.find(group_id);
  if (it == state.steps.fanout_members.end()) return positions;
  for (size_t p : it->second) {
    const bool skipped =
        p < state.state.steps.size() && state.state.steps[p].status == kernel::SequentialGraphStepStatus::kSkipped;
    if (!skipped) positions.push_back(p);
  }
  return positions;
}

std::expected<void, RuntimeError> run_branches_one_at_a_time(GraphRunState& state, const GraphRunContext& context,
                                                             const std::filesystem::path& base_dir,
                                                             const parser::GraphDefinition& graph, ResolutionHost& host,
                                                             const action::RunFanout& batch) {
  // The first error ends the batch, and the branches after it are not started.
  for (const std::string& step_id : batch.step_ids) {
    auto executed =
        execute_step_work_item(state, context, base_dir, graph, host, {step_id, attempt_of(batch, step_id), true});
    if (!executed) return executed;
  }
  return {};
}

// Needs a limit of at least 1, because the wave loop advances by it; run_fanout_group calls this
// only with 2 or more. It also expects eligible items, whose nested skills were put in the cache
// by the eligibility check.
std::expected<void, RuntimeError> run_branches_in_waves(GraphRunState& state, const GraphRunContext& context,
                                                        const std::filesystem::path& base_dir,
                                                        const parser::GraphDefinition& graph, ResolutionHost& host,
                                                        const std::vector<BranchItem>& items, uint32_t limit) {
  // All guards are checked before anything is announced, so a refused guard returns with no branch
  // of this batch marked as started.
  for (const BranchItem& item : items) {
    if (auto guarded = check_step_guard(graph, item.step->id, state.step_runs); !guarded) return guarded;
  }
  for (const BranchItem& item : items) {
    const std::string& id = item.step->id;
    // The event is written before the state changes: if the journal fails, this step is not moved
    // to started.
    if (auto emitted = emit_runtime_event(state.journal, host, runtime_event::ActStarted{step_act_id(id), id});
        !emitted) {
      return emitted;
    }
    kernel::transition_sequential_graph(state.state, event::StartStep{id, context.run_timestamp});
  }

  // Everything a branch reads is prepared here; the threads touch no run state.
  const std::map<std::string, const StepRun*> latest = latest_step_runs(state, context.env);
  // Sized once and never grown, so the reference a thread holds to its slot stays valid and no two
  // threads write to the same element.
  std::vector<BranchOutcome> outcomes(items.size());
  // With 5 items and a limit of 2 the waves cover positions 0 to 1, 2 to 3, and 4. A wave is
  // joined completely before the next begins, so one slow branch holds up the next wave.
  for (size_t start = 0; start < items.size(); start += limit) {
    const size_t end = std::min(items.size(), start + limit);
    std::vector<std::thread> wave;
    bool refused = false;
    for (size_t i = start; i < end && !refused; ++i) {
      const BranchItem& item = items[i];
      std::shared_ptr<const ResolvedNestedSkill> nested;
      // The cache belongs to the run state, so it is read here and the thread gets its own shared
      // pointer.
      if (auto cached = state.resolved_skills.find(item.step->id); cached != state.resolved_skills.end()) {
        nested = cached->second;
      }
      // A binding error is not returned at once. It travels into the branch and becomes that
      // branch's failed run, like any other step error.
      auto inputs = bind_step_context_inputs(*item.step, latest);
      // nested and inputs are moved into the closure because they are locals of this iteration,
      // gone before the thread ends. What is captured by reference outlives the join below.
      auto branch = [&context, &base_dir, &graph, &item, &outcome = outcomes[i], nested = std::move(nested),
                     inputs = std::move(inputs)]() mutable {
        // An exception leaving a thread's function would call std::terminate and end the process,
        // so it is turned into a flag the calling thread can report.
        try {
          const GraphRunContext branch_context = context;
          // The caller's host is not handed to the threads; the branch gets a silent one of its
          // own.
          SilentResolutionHost silent;
          StepResult result = inputs ? execute_graph_step(StepHandlerContext{
                                           branch_context, *item.step, base_dir, graph.name, silent, std::move(*inputs),
                                           item.attempt, std::move(nested), std::nullopt})
                                     : StepResult(std::unexpected(inputs.error()));
          // Turns the error into a failed step run, so a failing branch still yields a result that
          // the group's policy can weigh. Only if this conversion fails as well does the error
          // reach the check after the join.
          if (!result)
            result = fail_step_run_from_error(branch_context, *item.step, graph.name, item.attempt, result.error());
          outcome.result = std::move(result);
        } catch (...) {
          outcome.died = true;
        }
      };
      try {
        wave.emplace_back(std::move(branch));
      } catch (const std::system_error&) {
        // std::thread throws this when the system cannot start a thread. Returning here would
        // destroy joinable threads, which calls std::terminate, so the flag only stops the loop.
        refused = true;
      }
    }
    // Must come before any return: the threads refer to outcomes, items and other locals of this
    // function.
    for (std::thread& thread : wave) thread.join();
    if (refused) return std::unexpected(RuntimeError::skill_failed("fanout", "parallel fanout worker could not start"));
    // Read in branch order after the join, so with several errors the lowest position is reported,
    // not the one that happened first.
    for (size_t i = start; i < end; ++i) {
      if (outcomes[i].died)
        return std::unexpected(RuntimeError::skill_failed("fanout", "parallel fanout worker panicked"));
      if (!*outcomes[i].result) return std::unexpected(outcomes[i].result->error());
    }
  }
  // Outcomes sit in branch order already: each thread filled its own slot.
  for (size_t i = 0; i < items.size(); ++i) {
    const BranchItem& item = items[i];
    StepWorkItem work{item.step->id, item.attempt, true};
    // With at most 2 attempts, attempt 1 may be retried and attempt 2 may not.
    const bool retry_allowed = item.attempt < step_max_attempts(state, item.step->id);
    // Runs are finished only after the last wave, on this thread and in batch order, so the
    // recorded order does not depend on which branch was quickest.
    if (auto finished =
            finish_step_run(state, context.run_timestamp, host, std::move(**outcomes[i].result), work, retry_allowed);
        !finished) {
      return finished;
    }
  }
  return {};
}

}  // namespace

// Reads the wave size from the environment, falling back to 1, which means sequential, for
// anything that is not a positive decimal number. One leading plus sign is accepted: "+8" gives 8,
// "200" is capped to 64, and "", "0", "-2" and "4x" give 1.
uint32_t fanout_concurrency(const RunEnvironment& env) {
  auto value = env.get("ZELK_MAX_FANOUT_CONCURRENCY");
  if (!value) return 1;
  std::string_view text = *value;
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return 1;
  uint64_t n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 1;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With n at 1844674407370955161 a further 5 still fits
    // in 64 bits, but a 6 does not and gives 1, not the cap.
    if (n > (std::numeric_limits<uint64_t>::max() - digit) / 10) return 1;
    n = n * 10 + digit;
  }
  if (n == 0) return 1;
  return static_cast<uint32_t>(std::min<uint64_t>(n, kMaxFanoutConcurrency));
}

// Resolves a step's nested skill at most once per run state when it succeeds. Errors are not
// stored, so a later call for the same step tries again. The result is shared and const, which
// lets branch threads hold it without copying.
std::expected<std::shared_ptr<const ResolvedNestedSkill>, RuntimeError> resolve_nested_skill_cached(
    GraphRunState& state, const std::filesystem::path& base_dir, const parser::GraphStep& step,
    const RunEnvironment& env) {
  if (auto it = state.resolved_skills.find(step.id); it != state.resolved_skills.end()) return it->second;
  auto resolved = resolve_nested_registry_skill(base_dir, step, env);
  if (!resolved) return std::unexpected(resolved.error());
  auto shared = std::make_shared<const ResolvedNestedSkill>(std::move(*resolved));
  state.resolved_skills.emplace(step.id, shared);
  return shared;
}

// Decides how the batch runs, runs it, then settles the group. With runtime indexes disabled it
// goes straight to sequential execution and resolves nothing in advance.
std::expected<void, RuntimeError> run_fanout_group(GraphRunState& state, const GraphRunContext& context,
                                                   const std::filesystem::path& base_dir,
                                                   const parser::GraphDefinition& graph, ResolutionHost& host,
                                                   const action::RunFanout& batch) {
  std::expected<void, RuntimeError> ran;
  if (runtime_indexes_disabled(context.env)) {
    ran = run_branches_one_at_a_time(state, context, base_dir, graph, host, batch);
  } else {
    const uint32_t limit = fanout_concurrency(context.env);
    const EffectFamilyRegistry& families = registry_or_empty(context.effect_families);
    std::vector<BranchItem> items;
    for (const std::string& step_id : batch.step_ids) {
      const parser::GraphStep* step = find_graph_step(state, graph, step_id);
      // An unknown step fails the whole batch here, before any branch has started.
      if (step == nullptr) return std::unexpected(RuntimeError::step_missing(step_id));
      BranchItem item{step, attempt_of(batch, step_id), false};
      const EffectStepView view{*step,    step->inputs,        context.env,
                                base_dir, context.receipt_dir, context.protected_paths};
      // Inline runs, tools, mutating steps and steps an effect family objects to are ruled out
      // first, so no skill is resolved for them here.
      if (!step->run && !step->tool && !step->mutating && all_families_allow_runtime_index(view, families)) {
        // A resolution error only makes the branch ineligible; it returns when the branch runs.
        auto target = resolve_nested_skill_cached(state, base_dir, *step, context.env);
        // The target is tested first because it is dereferenced at the end of the condition.
        item.parallel_eligible = target && context.policy.fanout_mode == FanoutMode::kParallelWaves &&
                                 (*target)->source.type == parser::SourceKind::kCliTool;
      }
      items.push_back(item);
    }
    // One ineligible branch makes the whole batch sequential: with a limit of 4 and three
    // branches, a single mutating step means no threads at all. The default limit of 1 has the
    // same effect.
    const bool parallel =
        limit >= 2 && items.size() >= 2 &&
        std::all_of(items.begin(), items.end(), [](const BranchItem& i) { return i.parallel_eligible; });
    ran = parallel ? run_branches_in_waves(state, context, base_dir, graph, host, items, limit)
                   : run_branches_one_at_a_time(state, context, base_dir, graph, host, batch);
  }
  if (!ran) return ran;
  return settle_fanout_group(state, graph, batch.group_id);
}

// Asks the planner what comes next, to find out whether the group is finished, and records a sync
// point if its policy lets the graph proceed.
std::expected<void, RuntimeError> settle_fanout_group(GraphRunState& state, const parser::GraphDefinition& graph,
                                                      const std::string& group_id) {
  kernel::SequentialGraphAction next = plan_graph_action(state, graph.fanout_groups);
  // The planner wants this group again, so its outcome is not final and nothing is recorded yet.
  if (auto* again = std::get_if<action::RunFanout>(&next); again != nullptr && again->group_id == group_id) return {};
  auto policy = graph.fanout_groups.find(group_id);
  if (policy == graph.fanout_groups.end()) return {};
  const bool gated = !parser::declared_gates(policy->second.threshold_gates).empty() ||
                     !parser::declared_gates(policy->second.conflict_gates).empty();
  std::vector<kernel::FanoutBranchResult> summaries = fanout_branch_summaries(
      planned_member_positions(state, group_id), graph.steps, state.steps.index, state.state.steps, gated);
  kernel::FanoutSyncDecision decision = kernel::evaluate_fanout_sync(policy->second, summaries, nullptr);
  // Other decisions are left alone here; the halt, pause and escalate functions below record the
  // decision that comes with their action.
  if (decision.decision == kernel::FanoutSyncAction::kProceed) record_fanout_sync_point(state, graph, decision);
  return {};
}

// Adds a sync point unless one with the same group, rule and decision exists. That makes repeated
// calls harmless, for example when a group is settled again after a later planning round. A
// different reason or different counts alone do not make a new point.
void record_fanout_sync_point(GraphRunState& state, const parser::GraphDefinition& graph,
                              const kernel::FanoutSyncDecision& decision) {
  for (const receipt::FanoutReceiptSyncPoint& point : state.sync_points) {
    if (point.group_id.str() == decision.group_id && point.rule_fired.str() == decision.rule_fired &&
        point.decision == decision.decision) {
      return;
    }
  }
  receipt::FanoutReceiptSyncPoint point{.group_id = base::NonEmptyString::of(decision.group_id),
                                        .strategy = decision.strategy,
                                        .decision = decision.decision,
                                        .rule_fired = base::NonEmptyString::of(decision.rule_fired),
                                        .reason = base::NonEmptyString::of(decision.reason),
                                        .branch_count = decision.branch_count,
                                        .success_count = decision.success_count,
                                        .failure_count = decision.failure_count,
                                        .required_successes = decision.required_successes};
  // Receipts follow the order of steps in the graph and come from the latest run of a step, so a
  // retried branch contributes one receipt. Branches without a run are passed over, so the list
  // can be shorter than branch_count.
  for (const parser::GraphStep& step : graph.steps) {
    if (step.fanout_group != decision.group_id) continue;
    auto latest = state.step_run_index.find(step.id);
    if (latest == state.step_run_index.end() || latest->second >= state.step_runs.size()) continue;
    point.branch_receipts.push_back(base::NonEmptyString::of(state.step_runs[latest->second].receipt.id.str()));
  }
  if (decision.gate) {
    JsonValue gate = gate_document(*decision.gate);
    // A gate that cannot be written (a non-finite observed value) is left out.
    if (base::to_compact_json(gate)) point.gate = gate.as_object();
  }
  state.sync_points.push_back(std::move(point));
}

// Records the fanout decision if the action carries one, then marks the graph as failed. The error
// is returned plain, for the caller to pass on.
RuntimeError halt_graph_on_fanout_decision(GraphRunState& state, const parser::GraphDefinition& graph,
                                           const action::Failed& failed) {
  if (failed.sync_decision) record_fanout_sync_point(state, graph, *failed.sync_decision);
  kernel::transition_sequential_graph(state.state, event::FailGraph{failed.reason});
  return RuntimeError::graph_planning_failed(failed.step_id, failed.reason);
}

// Same path as a failure, but the graph is moved to paused. Pausing again on the same rule adds no
// second sync point, thanks to the duplicate check in record_fanout_sync_point.
RuntimeError pause_graph_on_fanout_decision(GraphRunState& state, const parser::GraphDefinition& graph,
                                            const action::Paused& paused) {
  if (paused.sync_decision) record_fanout_sync_point(state, graph, *paused.sync_decision);
  kernel::transition_sequential_graph(state.state, event::PauseGraph{paused.reason});
  return RuntimeError::graph_paused(paused.step_id, paused.reason);
}

// The escalation counterpart: an action without a sync decision still changes the graph state and
// yields the error, and only the sync point is missing.
RuntimeError escalate_graph_on_fanout_decision(GraphRunState& state, const parser::GraphDefinition& graph,
                                               const action::Escalated& escalated) {
  if (escalated.sync_decision) record_fanout_sync_point(state, graph, *escalated.sync_decision);
  kernel::transition_sequential_graph(state.state, event::EscalateGraph{escalated.reason});
  return RuntimeError::graph_escalated(escalated.step_id, escalated.reason);
}

}  // namespace zelk::runner
