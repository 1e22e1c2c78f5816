// Reading earlier steps' outputs: context inputs, guard and condition
// references, and the branch summaries of a fanout group.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/kernel/fanout_sync.h"
#include "zelk/kernel/graph_planner.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/checkpoint.h"

namespace zelk::runner {

std::expected<base::JsonObject, adapters::RuntimeError> bind_step_context_inputs(
    const parser::GraphStep& step, const std::map<std::string, const StepRun*>& runs);

const base::JsonValue* resolve_step_reference(std::string_view reference, const std::vector<StepRun>& runs);

std::string json_value_text(const base::JsonValue& value);

std::vector<kernel::FanoutBranchResult> fanout_branch_summaries(
    const std::vector<size_t>& positions, const std::vector<parser::GraphStep>& steps, const kernel::StepIndex& index,
    const std::vector<kernel::SequentialGraphStepState>& states, bool include_outputs);

}  // namespace zelk::runner
