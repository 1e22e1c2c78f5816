// The run path of a skill whose runner is a graph: one step (or one whole
// fanout group) per pass through the graph loop, a checkpoint written after
// every pass, a needs-agent result when a request stays unanswered, and the
// sealing endings. A later invocation with --run-id and --answers continues
// from the checkpoint.
#pragma once

#include "zelk/runner/run_driver.h"

namespace zelk::runner {

SkillRunResult run_graph_skill(const PreparedRun& run);

}  // namespace zelk::runner
