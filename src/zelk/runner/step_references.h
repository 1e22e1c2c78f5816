// Reading earlier steps' outputs by step id and a dotted field path: a
// step's context inputs, the values its guards and conditions compare (and
// how they compare them), and the branch summaries a fanout group is
// synchronised on.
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
#include "zelk/kernel/sequential_graph.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/checkpoint.h"

namespace zelk::runner {

// The step's declared inputs with each context entry bound over them (a
// context entry wins over an input of the same name): the value at the
// entry's field path in the source step's outputs, null when the path finds
// nothing. `runs` holds each step's run to read, by step id; a source step
// without one is GraphBlocked for the source step, "context source step has not run".
std::expected<base::JsonObject, adapters::RuntimeError> bind_step_context_inputs(
    const parser::GraphStep& step, const std::map<std::string, const StepRun*>& runs);

// The value named by "<step-id>.<output>[.<member>...]" in the outputs of the
// latest run of that step in `runs`, or nullptr: no such run, no output
// field, the field "skill_claim", or a path that leaves the objects.
const base::JsonValue* resolve_step_reference(std::string_view reference, const std::vector<StepRun>& runs);

// The compact JSON text of a value, "<unprintable>" when it cannot be written.
std::string json_value_text(const base::JsonValue& value);

// One branch result per valid member position, from the step's state (its
// status, and its outputs when `include_outputs`); a member without a state
// counts as failed.
std::vector<kernel::FanoutBranchResult> fanout_branch_summaries(
    const std::vector<size_t>& positions, const std::vector<parser::GraphStep>& steps, const kernel::StepIndex& index,
    const std::vector<kernel::SequentialGraphStepState>& states, bool include_outputs);

}  // namespace zelk::runner
