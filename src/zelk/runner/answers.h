// Continuing a graph run: the answers file, where a run's checkpoint lies,
// reading it back with its checks, and the run state rebuilt from it.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/graph_run_state.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {

std::expected<base::JsonObject, adapters::SkillRunError> read_answers_file(const std::string& path);

std::filesystem::path graph_runs_state_path(const SkillRunRequest& request, const ChildRunContext& context,
                                            const std::string& run_id);

std::expected<GraphSkillRunState, adapters::SkillRunError> read_graph_skill_run_state(
    const std::filesystem::path& path, const std::string& run_id, const std::string& runner_name);

std::expected<GraphRunState, adapters::RuntimeError> resume_graph_state(const parser::GraphDefinition& graph,
                                                                        GraphCheckpoint checkpoint);

std::expected<void, adapters::RuntimeError> write_graph_checkpoint(const std::filesystem::path& path,
                                                                   const GraphSkillRunState& state);

}  // namespace zelk::runner
