// Subskill steps: a step that runs another skill. A nested graph runs to its
// end through the graph loop with the run's context and host (its receipts
// travel in the step's output until the run stores them); every other
// nested runner runs as a process step.
#pragma once

#include <expected>

#include "zelk/adapters/runtime_error.h"
#include "zelk/base/json_value.h"
#include "zelk/runner/graph_loop.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {

// {"graph", "graph_receipt_id", "graph_status", "step_outputs", "steps"} of a
// finished nested run.
base::JsonObject subskill_graph_output(const GraphRunResult& result);

StepResult handle_subskill_step(StepHandlerContext& context);

}  // namespace zelk::runner
