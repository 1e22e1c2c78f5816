// The run path of a skill whose runner is an agent or agent-task runner: one
// act, answered by the caller's answers, an answers file (with --run-id) or
// the managed agent, then sealed (as the runner's declared act when it
// declares one) and stored. With nobody to answer, the run stops with the
// needs-agent document carrying the request, and stores nothing.
#pragma once

#include "zelk/adapters/adapter_request.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {

SkillRunResult run_agent_skill_step(const PreparedRun& run, adapters::AdapterRequest invocation);

}  // namespace zelk::runner
