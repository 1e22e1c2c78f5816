/*
 * Turns a parsed graph into the state a fresh run starts from. The steps are first mapped to
 * kernel definitions, then indexed, and the kernel state is created from those same definitions.
 * Definitions keep the order of the parsed steps, so a position means the same step in both lists.
 */
#include "zelk/runner/graph_run_state.h"

#include <algorithm>
#include <limits>


namespace zelk::runner {

std::vector<kernel::SequentialGraphStepDefinition> to_sequential_step_definitions(
    const std::vector<parser::GraphStep>& steps) {
  std::vector<kernel::SequentialGraphStepDefinition> definitions;
  definitions.reserve(steps.size());
  for (const parser::GraphStep& step : steps) {
    kernel::SequentialGraphStepDefinition definition;
    definition.id = step.id;
    // Without edges, context_from stays unset rather than becoming an empty list.
    if (!step.context_edges.empty()) {
      std::vector<std::string> sources;
      for (const parser::ContextEdge& edge : step.context_edges) sources.push_back(edge.from_step);
      definition.context_from = std::move(sources);
    }
    definition.fanout_group = step.fanout_group;
    if (step.retry) {
      // Clamps before narrowing: 4294967296 attempts become 4294967295, where a bare cast would
      // wrap to 0.
      const uint64_t most = std::numeric_limits<uint32_t>::max();
      definition.retry = kernel::GraphRetryPolicy{static_cast<uint32_t>(std::min(step.retry->max_attempts, most))};
    }
    definitions.push_back(std::move(definition));
  }
  return definitions;
}

GraphStepIndex build_step_position_index(const std::vector<parser::GraphStep>& steps,
                                         std::vector<kernel::SequentialGraphStepDefinition> definitions) {
  GraphStepIndex index;
  // Must precede the move below, which takes the definitions away.
  index.index = kernel::index_steps_by_id(definitions);
  index.definitions = std::move(definitions);
  for (size_t p = 0; p < steps.size(); ++p) {
    // With a repeated id, the last position wins.
    index.positions.insert_or_assign(steps[p].id, p);
    // Positions are in ascending step order: if only steps 1 and 2 share a group, it holds {1, 2}.
    if (steps[p].fanout_group) index.fanout_members[*steps[p].fanout_group].push_back(p);
  }
  return index;
}

GraphRunState build_graph_plan_inputs(const parser::GraphDefinition& graph) {
  GraphRunState state;
  state.steps = build_step_position_index(graph.steps, to_sequential_step_definitions(graph.steps));
  state.graph_id = graph.name;
  // Reads the definitions now owned by state.steps, so the index has to be built first.
  state.state = kernel::create_sequential_graph_state(graph.name, state.steps.definitions);
  return state;
}

}  // namespace zelk::runner
