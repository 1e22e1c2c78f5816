#include "zelk/runner/answers.h"

namespace zelk::runner {

std::expected<base::JsonObject, adapters::SkillRunError> read_answers_file(const std::string&) {
  return std::unexpected(adapters::SkillRunError::failed("answers files are not available in this build"));
}

std::filesystem::path graph_runs_state_path(const SkillRunRequest&, const ChildRunContext& context,
                                            const std::string& run_id) {
  return context.cwd / ".zelk" / "receipts" / "runs" / (run_id + ".graph-state.json");
}

std::expected<GraphSkillRunState, adapters::SkillRunError> read_graph_skill_run_state(const std::filesystem::path&,
                                                                                     const std::string&,
                                                                                     const std::string&) {
  return std::unexpected(adapters::SkillRunError::failed("checkpoints are not available in this build"));
}

std::expected<GraphRunState, adapters::RuntimeError> resume_graph_state(const parser::GraphDefinition& graph,
                                                                        GraphCheckpoint checkpoint) {
  if (checkpoint.graph_name != graph.name) {
    return std::unexpected(adapters::RuntimeError::checkpoint_graph_mismatch(checkpoint.graph_name, graph.name));
  }
  GraphRunState state;
  state.steps = build_step_position_index(graph.steps, to_sequential_step_definitions(graph.steps));
  state.graph_id = checkpoint.state.graph_id;
  state.state = std::move(checkpoint.state);
  state.step_runs = std::move(checkpoint.steps);
  for (size_t i = 0; i < state.step_runs.size(); ++i) state.step_run_index[state.step_runs[i].step_id] = i;
  state.sync_points = std::move(checkpoint.sync_points);
  state.journal = std::move(checkpoint.journal);
  return state;
}

std::expected<void, adapters::RuntimeError> write_graph_checkpoint(const std::filesystem::path&,
                                                                   const GraphSkillRunState&) {
  return {};
}

}  // namespace zelk::runner
