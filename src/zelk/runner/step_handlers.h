// How one graph step runs: the runtime context a run lends its steps (with
// the policy that tells skill runs, the harness and served runs apart), the
// five-row step handler table chosen by the step's kind, the step executor
// with its effect-family checks, and the handlers of cli-tool, tool and
// agent-task steps. Approval and subskill steps have files of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/parser/graph.h"
#include "zelk/parser/skill_source.h"
#include "zelk/process/credentials.h"
#include "zelk/process/protected_paths.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/signing.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/effect_hooks.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

struct ResolvedNestedSkill;

using StepResult = std::expected<StepRun, adapters::RuntimeError>;
using AdapterResult = std::expected<adapters::SkillOutput, adapters::RuntimeError>;

// One row of an adapter table. A row without an operation names an adapter
// this build does not have; steps reaching it are refused.
struct AdapterEntry {
  std::string kind;
  std::function<AdapterResult(adapters::AdapterRequest)> run;
};
using AdapterTable = std::vector<AdapterEntry>;

// How branches of a fanout group may run: one at a time (skill runs, served
// runs), or in parallel waves when every branch is a local command (harness).
enum class FanoutMode { kSequential, kParallelWaves };

// What differs between the contexts that run graphs.
struct GraphRunPolicy {
  // run_graph returns once this many step runs were added (a whole fanout
  // group counts once it has run); none: it runs to a stop.
  std::optional<size_t> step_limit;
  FanoutMode fanout_mode = FanoutMode::kSequential;
  // Where process steps go; none: straight to the cli-tool runner.
  const AdapterTable* adapters = nullptr;
  // Whether run_graph_from_main seals blocked and denied runs.
  bool seal_on_block = false;
};

struct StepHandlerEntry;
using StepHandlerTable = std::vector<StepHandlerEntry>;

// What a run lends every step, read only. Copies go to parallel branches.
struct GraphRunContext {
  std::string run_timestamp;  // the time of every transition and receipt of the run
  RunEnvironment env;  // the run's child environment map
  // The command's own snapshot without signing variables: where adapters
  // find the temporary directory and proxy settings of the process.
  base::Environment command_env;
  // What the run writes or a later run trusts (protect_run), which no
  // sandbox grant of a step's process may reach.
  process::ProtectedPaths protected_paths;
  // The sandbox the graph's runner declares: a cli-tool step that declares
  // none of its own runs under it (none: such a step runs unconfined).
  std::optional<parser::SourceSandbox> graph_sandbox;
  // The run's own receipt directory (--receipt-dir), resolved as its receipts
  // are; none: the command's environment and working directory decide.
  std::optional<std::string> receipt_dir;
  // Where the run stores its receipts and checkpoints: what a nested run's
  // protected paths are chosen from, as the run's own were.
  receipt::ReceiptPaths store;
  receipt::ReceiptSigningContext signing;
  process::CredentialDelivery credential;
  const EffectFamilyRegistry* effect_families = nullptr;  // none: no family
  const StepHandlerTable* handlers = nullptr;             // none: the default table
  GraphRunPolicy policy;
};

// What a handler receives for one execution of one step.
struct StepHandlerContext {
  const GraphRunContext& run;
  const parser::GraphStep& step;
  const std::filesystem::path& skill_dir;  // base of nested skill paths and cli-tool working directories
  std::string harness_name;                // names the step's receipt: the graph's name
  ResolutionHost& host;
  base::JsonObject inputs;  // bound inputs
  uint32_t attempt = 1;
  std::shared_ptr<const ResolvedNestedSkill> nested_skill;  // resolved ahead, or none
  std::optional<EffectFamilyBinding> binding;
  // The run's key for the step's agent act (fixed for the run in step
  // order); empty for other steps, whose act id follows the plain rule.
  std::string agent_act_id;
};

using StepHandler = std::function<StepResult(StepHandlerContext&)>;
struct StepHandlerEntry {
  std::string kind;
  StepHandler handler;
};

// "approval", "agent-task", "cli-tool", "tool", "subskill", in that order.
const StepHandlerTable& default_step_handler_table();

// The kind of a step: its run.type, else "tool" for a step naming a tool,
// else "subskill". A run object without a string type is refused.
std::expected<std::string, adapters::RuntimeError> step_kind(const parser::GraphStep& step);

// The step's handler by its kind (exact, case-sensitive), or UnsupportedRunStep.
std::expected<const StepHandler*, adapters::RuntimeError> find_step_handler(const StepHandlerTable& table,
                                                                            const parser::GraphStep& step);

// The refusal of a feature this build does not have, for the step: an
// InvalidRunStep "{what} is not available in this build".
adapters::RuntimeError unavailable_in_this_build(std::string_view step_id, std::string_view what);

// Runs one step: the effect families' replay, recovery and admission
// checks, then the handler of the step's kind. The step run's admission
// witness names its receipt and the admitting family's authority.
StepResult execute_graph_step(StepHandlerContext context);

// The failed step run of a step whose execution failed: the error's text
// as standard error, sealed into the step's receipt.
StepResult fail_step_run_from_error(const GraphRunContext& run, const parser::GraphStep& step,
                                    const std::string& harness_name, uint32_t attempt,
                                    const adapters::RuntimeError& error);

// The process request of a cli-tool step's run object: command, string
// arguments, working directory, declared outputs and its own sandbox (read
// as a source's sandbox is; a malformed one is refused).
std::expected<adapters::AdapterRequest, adapters::RuntimeError> cli_tool_step_command(const parser::GraphStep& step);

// Lends the run to a step's adapter request: the bound inputs, both
// environment maps, the directories the run writes and the run's
// credentials. Every request a step hands to an adapter gets them this way.
void lend_run_to_request(const StepHandlerContext& context, adapters::AdapterRequest& request);

StepResult handle_cli_tool_step(StepHandlerContext& context);
StepResult handle_tool_step(StepHandlerContext& context);
// Agent-task steps: agent_steps.h.
StepResult handle_agent_task_step(StepHandlerContext& context);

// The step run of an executed step, its admission witness naming its receipt.
StepRun make_step_run(const parser::GraphStep& step, uint32_t attempt, std::string skill, adapters::SkillOutput output,
                      base::JsonObject outputs, receipt::Receipt receipt);

}  // namespace zelk::runner
