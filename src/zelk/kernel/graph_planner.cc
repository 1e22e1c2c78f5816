/*
 * Plans the next action of a step graph by walking the definitions in order and answering at the
 * first one that is not finished. Plain steps are judged one at a time, while neighbouring
 * definitions of the same fanout group are judged together: unsettled members go out as one batch,
 * and once none is left the group's sync decision says whether the walk moves on. The planner
 * keeps no state between calls, so the caller must pass updated step states each time, along with
 * an index built from the same definitions. The rest of the code turns the chosen action into its
 * JSON document.
 */
#include "zelk/kernel/graph_planner.h"

#include <algorithm>
#include <limits>

#include "zelk/kernel/policy_decision.h"

namespace zelk::kernel {

namespace {

using Status = SequentialGraphStepStatus;

// Without a retry setting a step gets one attempt. The budget is compared only for steps that have
// failed, so a `max_attempts` of 0 still lets a pending step run once and then allows no retry.
uint32_t retry_budget(const SequentialGraphStepDefinition& definition) {
  return definition.retry ? definition.retry->max_attempts : 1;
}

// The next attempt's number; a count already at the 32-bit limit stays there.
uint32_t next_attempt(uint32_t attempts) {
  return attempts == std::numeric_limits<uint32_t>::max() ? attempts : attempts + 1;
}

// An empty group name counts as no group, so such a step is planned on its own.
bool in_group(const SequentialGraphStepDefinition& definition) {
  return definition.fanout_group && !definition.fanout_group->empty();
}

// `Action` has to derive from `Stop`, whose three members are filled here; the result then
// converts to the matching alternative of the variant.
template <class Action>
SequentialGraphAction stop(std::string step_id, std::string reason,
                           std::optional<FanoutSyncDecision> decision = std::nullopt) {
  Action action;
  action.step_id = std::move(step_id);
  action.reason = std::move(reason);
  action.sync_decision = std::move(decision);
  return action;
}

std::string waiting_for(const std::string& entry) { return "waiting for context from " + entry; }

// A group without a configured policy gets the struct's defaults: all branches must succeed, a
// failed branch halts, and there are no gates.
FanoutGroupPolicy default_policy(const std::string& group) {
  FanoutGroupPolicy policy;
  policy.group_id = group;
  return policy;
}

// The position comes from the definitions but is used on the states, so the bounds and the id are
// checked before the status is trusted. Only a succeeded source counts: a skipped one leaves the
// dependency unmet, although the walk itself passes over skipped steps.
bool dependency_met(const std::vector<SequentialGraphStepState>& states, const StepDependency& dependency) {
  return dependency.resolved && dependency.position < states.size() &&
         states[dependency.position].step_id == dependency.name &&
         states[dependency.position].status == Status::kSucceeded;
}

}  // namespace

StepIndex index_steps_by_id(const std::vector<SequentialGraphStepDefinition>& definitions) {
  StepIndex index;
  for (size_t i = 0; i < definitions.size(); ++i) index.positions.insert_or_assign(definitions[i].id, i);
  index.dependencies.reserve(definitions.size());
  // Needs the finished position map, so that an entry naming a later definition resolves as well.
  for (const SequentialGraphStepDefinition& definition : definitions) {
    std::vector<StepDependency> dependencies;
    if (definition.context_from) {
      for (const std::string& entry : *definition.context_from) {
        auto it = index.positions.find(entry);
        // An unknown name is kept as unresolved instead of dropped; it then counts as unmet and
        // can be named in the blocked reason.
        dependencies.push_back({it != index.positions.end(), it != index.positions.end() ? it->second : 0, entry});
      }
    }
    // Pushed even when empty, so that `dependencies[i]` belongs to `definitions[i]`.
    index.dependencies.push_back(std::move(dependencies));
  }
  return index;
}

const SequentialGraphStepState* lookup_step_state(const std::vector<SequentialGraphStepState>& states,
                                                  const StepIndex& index, size_t position,
                                                  const std::string& step_id) {
  // The id is compared in both attempts, so a state of another step is never returned. The pointer
  // refers into `states` and is valid only while that vector is unchanged.
  if (position < states.size() && states[position].step_id == step_id) return &states[position];
  auto it = index.positions.find(step_id);
  if (it != index.positions.end() && it->second < states.size() && states[it->second].step_id == step_id) {
    return &states[it->second];
  }
  return nullptr;
}

std::optional<std::string> first_unmet_dependency(const std::vector<SequentialGraphStepState>& states,
                                                  const StepIndex& index, size_t position,
                                                  const SequentialGraphStepDefinition& definition) {
  // Entries resolved in advance save the map lookups. A position outside the index falls through
  // to the loop below, which resolves the definition's own entries by the same rule.
  if (position < index.dependencies.size()) {
    for (const StepDependency& dependency : index.dependencies[position]) {
      if (!dependency_met(states, dependency)) return dependency.name;
    }
    return std::nullopt;
  }
  if (!definition.context_from) return std::nullopt;
  for (const std::string& entry : *definition.context_from) {
    auto it = index.positions.find(entry);
    StepDependency dependency{it != index.positions.end(), it != index.positions.end() ? it->second : 0, entry};
    if (!dependency_met(states, dependency)) return entry;
  }
  return std::nullopt;
}

// The earliest unfinished step or group decides the answer, and nothing after it is looked at.
// With `a` succeeded, `b` failed after 1 attempt of 2 and `c` pending, the answer is to run `b` as
// attempt 2; `c` has to wait.
SequentialGraphAction plan_sequential_graph_transition(const std::vector<SequentialGraphStepState>& states,
                                                       const std::vector<SequentialGraphStepDefinition>& definitions,
                                                       const StepIndex& index, const FanoutPolicies& fanout_policies,
                                                       const ResolvedGateKeys* resolved_gate_keys) {
  // Checked over all states before the walk, so no new step or batch is planned while one is still
  // running.
  for (const SequentialGraphStepState& state : states) {
    if (state.status == Status::kRunning) return stop<graph_action::Blocked>(state.step_id, "step is already running");
  }
  size_t i = 0;
  while (i < definitions.size()) {
    const SequentialGraphStepDefinition& definition = definitions[i];
    if (in_group(definition)) {
      const std::string& group = *definition.fanout_group;
      // Takes in the unbroken run of definitions with this group name. Members separated by
      // another step form a second run, which is batched and decided separately under the same
      // policy.
      size_t end = i;
      while (end < definitions.size() && definitions[end].fanout_group == group) ++end;
      auto policy_it = fanout_policies.find(group);
      const FanoutGroupPolicy policy = policy_it != fanout_policies.end() ? policy_it->second : default_policy(group);

      graph_action::RunFanout batch;
      batch.group_id = group;
      std::vector<const SequentialGraphStepState*> member_states;
      for (size_t m = i; m < end; ++m) {
        const SequentialGraphStepDefinition& member = definitions[m];
        const SequentialGraphStepState* state = lookup_step_state(states, index, m, member.id);
        if (state == nullptr) return stop<graph_action::Failed>(member.id, "step state is missing");
        member_states.push_back(state);
        // Settled members stay out of the batch, so a retry does not repeat a branch that
        // succeeded. With `a` succeeded and `b` failed after 1 attempt of 2, the batch holds only
        // `b`, as attempt 2.
        if (state->status == Status::kSucceeded ||
            (state->status == Status::kFailed && state->attempts >= retry_budget(member))) {
          continue;
        }
        // One member with unmet context blocks the whole group, even when others are ready. A
        // member therefore cannot wait for a sibling that has yet to run in the same group.
        if (std::optional<std::string> unmet = first_unmet_dependency(states, index, m, member)) {
          return stop<graph_action::Blocked>(member.id, waiting_for(*unmet));
        }
        batch.step_ids.push_back(member.id);
        batch.attempts.insert_or_assign(member.id, next_attempt(state->attempts));
        batch.context_from.insert_or_assign(member.id,
                                            member.context_from.value_or(std::vector<std::string>{}));
      }
      // The sync decision is made only once no member is left to run, so a failure with retries
      // remaining never reaches the policy.
      if (!batch.step_ids.empty()) return batch;

      // Outputs are copied only if the policy has a gate that could read them; counting successes
      // and failures needs just the statuses.
      const bool keep_outputs = (policy.threshold_gates && !policy.threshold_gates->empty()) ||
                                (policy.conflict_gates && !policy.conflict_gates->empty());
      std::vector<FanoutBranchResult> results;
      for (size_t m = i; m < end; ++m) {
        // `member_states` starts at the group's first member, hence the offset by `i`.
        const SequentialGraphStepState* state = member_states[m - i];
        results.push_back({definitions[m].id, state->status, keep_outputs ? state->outputs : std::nullopt});
      }
      FanoutSyncDecision decision = evaluate_fanout_sync(policy, results, resolved_gate_keys);
      // A stop that concerns the whole group is reported under its first member's id.
      const std::string& first_id = definitions[i].id;
      switch (decision.decision) {
        case FanoutSyncAction::kProceed:
          // Jumps past the whole group; the `continue` belongs to the outer loop, not to the
          // switch.
          i = end;
          continue;
        case FanoutSyncAction::kHalt: {
          // Copied before the call because the order in which arguments are initialized is
          // unspecified: moving `decision` could otherwise empty its reason before it is read. The
          // two cases below do the same.
          std::string reason = decision.reason;
          return stop<graph_action::Failed>(first_id, std::move(reason), std::move(decision));
        }
        case FanoutSyncAction::kPause: {
          std::string reason = decision.reason;
          return stop<graph_action::Paused>(first_id, std::move(reason), std::move(decision));
        }
        case FanoutSyncAction::kEscalate: {
          std::string reason = decision.reason;
          return stop<graph_action::Escalated>(first_id, std::move(reason), std::move(decision));
        }
      }
    }

    const SequentialGraphStepState* state = lookup_step_state(states, index, i, definition.id);
    if (state == nullptr) return stop<graph_action::Failed>(definition.id, "step state is missing");
    if (state->status == Status::kSucceeded || state->status == Status::kSkipped) {
      ++i;
      continue;
    }
    // A failed step with budget left falls through and is run again. With a budget of 3, a count
    // of 2 plans attempt 3, and a count of 3 ends here.
    if (state->status == Status::kFailed && state->attempts >= retry_budget(definition)) {
      return stop<graph_action::Failed>(definition.id, "step failed and retry budget is exhausted");
    }
    // Earlier plain steps have succeeded or been skipped by now, so an unmet entry names a skipped
    // step, a branch its group let fail, a step not yet reached, or an id without a usable state.
    if (std::optional<std::string> unmet = first_unmet_dependency(states, index, i, definition)) {
      return stop<graph_action::Blocked>(definition.id, waiting_for(*unmet));
    }
    return graph_action::RunStep{definition.id, next_attempt(state->attempts),
                                 definition.context_from.value_or(std::vector<std::string>{})};
  }
  // Reached when each definition was passed over, which includes an empty list.
  return graph_action::Complete{};
}

namespace {

base::JsonValue stop_document(std::string_view type, const graph_action::Stop& stop) {
  base::JsonObject doc;
  doc.emplace("type", std::string(type));
  doc.emplace("stepId", stop.step_id);
  doc.emplace("reason", stop.reason);
  // Left out entirely when the stop did not come from a fanout group, so readers must not expect
  // the member on each failed or blocked action.
  if (stop.sync_decision) doc.emplace("syncDecision", write_fanout_sync_decision(*stop.sync_decision));
  return doc;
}

// Visitor with one overload per alternative of the action variant; an alternative added without
// its overload does not compile.
struct WriteAction {
  base::JsonValue operator()(const graph_action::RunStep& a) const {
    base::JsonObject doc;
    doc.emplace("type", "run_step");
    doc.emplace("stepId", a.step_id);
    doc.emplace("attempt", static_cast<uint64_t>(a.attempt));
    doc.emplace("contextFrom", json_string_array(a.context_from));
    return doc;
  }
  // Unlike in a "run_step" document, `contextFrom` is an object here, keyed by step id like
  // `attempts`, because each branch has its own list. A branch without context still gets an empty
  // array.
  base::JsonValue operator()(const graph_action::RunFanout& a) const {
    base::JsonObject attempts;
    for (const auto& [id, n] : a.attempts) attempts.emplace(id, static_cast<uint64_t>(n));
    base::JsonObject context;
    for (const auto& [id, list] : a.context_from) context.emplace(id, json_string_array(list));
    base::JsonObject doc;
    doc.emplace("type", "run_fanout");
    doc.emplace("groupId", a.group_id);
    doc.emplace("stepIds", json_string_array(a.step_ids));
    doc.emplace("attempts", std::move(attempts));
    doc.emplace("contextFrom", std::move(context));
    return doc;
  }
  base::JsonValue operator()(const graph_action::Complete&) const {
    base::JsonObject doc;
    doc.emplace("type", "complete");
    return doc;
  }
  // The four stops share the same members, so only their type picks the tag that tells them apart
  // in the document.
  base::JsonValue operator()(const graph_action::Failed& a) const { return stop_document("failed", a); }
  base::JsonValue operator()(const graph_action::Blocked& a) const { return stop_document("blocked", a); }
  base::JsonValue operator()(const graph_action::Paused& a) const { return stop_document("paused", a); }
  base::JsonValue operator()(const graph_action::Escalated& a) const { return stop_document("escalated", a); }
};

}  // namespace

base::JsonValue write_sequential_graph_action(const SequentialGraphAction& action) {
  return std::visit(WriteAction{}, action);
}

}  // namespace zelk::kernel
