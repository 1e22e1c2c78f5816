// The run path of a skill whose runner is a graph: one step (or one whole
// fanout group) per pass through the graph loop, a checkpoint written after
// every pass, a needs-agent result when a request stays unanswered, and the
// sealing endings. A later invocation with --run-id and --answers continues
// from the checkpoint.
#pragma once

#include <string>

#include "zelk/base/json_value.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {

// What the run driver hands the graph path, all borrowed.
struct GraphSkillRun {
  const SkillRunRequest& request;
  const SkillRunOptions& options;
  const ChildRunContext& context;
  const receipt::ConfiguredReceiptSigner& signer;
  const parser::RunnerManifest& manifest;
  const std::string& runner_name;
  const parser::RunnerDefinition& runner;
};

SkillRunResult run_graph_skill(const GraphSkillRun& run);

}  // namespace zelk::runner
