// Process steps: a step's request goes to the adapter of its source kind
// (through the run's adapter table), a host-resolution question the adapter
// left in its output is put to the run's host, the declared outputs are
// mapped, and the completed step is sealed into its receipt.
#pragma once

#include <expected>
#include <string>

#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/runner/step_handlers.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {

// The adapter table of skill runs: "cli-tool", "catalog", "external-adapter",
// "http", "mcp", "thread-outbox-provider"; rows without an operation refuse
// their steps in this build.
const AdapterTable& skill_run_adapter_table();

// The first row whose kind is exactly the name of `kind`, or nothing.
const AdapterEntry* find_adapter_entry(const AdapterTable& table, parser::SourceKind kind);

// Runs the request through the row of its source kind; no row gives
// "unsupported source kind '{}'".
AdapterResult dispatch_adapter_by_kind(const AdapterTable& table, adapters::AdapterRequest request);

struct AdapterStepOutput {
  adapters::SkillOutput output;
  StepMaterial material;  // the mapped outputs
};

// Runs the request (a row without an operation refuses the step), answers a
// host-resolution question left in the output, maps the declared outputs and
// lets a bound effect family check them.
std::expected<AdapterStepOutput, adapters::RuntimeError> run_adapter_step(StepHandlerContext& context,
                                                                          adapters::AdapterRequest request);

// Seals the step's receipt (with the bound family's evidence), runs the
// bound family's completion hooks and builds the step run named `skill`.
StepResult complete_adapter_step(StepHandlerContext& context, std::string skill, AdapterStepOutput executed);

// Puts the question an external adapter left under
// "external_adapter_host_resolution_request" to the host and records its
// answer beside it; nothing happens without a question.
std::expected<void, adapters::RuntimeError> handle_external_host_resolution(const parser::GraphStep& step,
                                                                            ResolutionHost& host,
                                                                            adapters::SkillOutput& output);

}  // namespace zelk::runner
