// Agent acts of graph steps: an agent-task step becomes an agent-act request
// (its context skills resolved first), goes to the run's resolution host, and
// its answer closes the step with the disposition the answer declares. The
// harness replays the act of an agent or agent-task skill from its case's
// answer document with the same closing rules.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "zelk/adapters/adapter_request.h"
#include "zelk/adapters/agent_act_keys.h"
#include "zelk/adapters/agent_request.h"
#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/graph.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/step_handlers.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {

// The act an agent-task step declares: its run object with the step's own
// `instructions` and `allowed_tools` laid over it, and the run object's
// string `agent` and `task` and object `outputs`. InvalidRunStep "missing run
// configuration" without a run object.
struct AgentTaskDeclaration {
  base::JsonObject settings;
  std::optional<std::string> agent;
  std::optional<std::string> task;
  std::optional<base::JsonObject> outputs;
};
std::expected<AgentTaskDeclaration, adapters::RuntimeError> agent_task_step_request(const parser::GraphStep& step);

// The disposition an answer declares in closure.disposition (one of the seven
// names other than "closed", exact bytes); anything else closes.
receipt::ClosureDisposition agent_act_disposition(const base::JsonValue& answer);

// The name of a disposition ("closed", "deferred", ...).
std::string_view disposition_name(receipt::ClosureDisposition disposition);

// The output of an answered act: the answer's compact JSON on standard output;
// closed acts succeed with exit code 0, others fail with "agent act closed
// with {}" on standard error. Fails with `Json` `context` when the answer
// cannot be written.
std::expected<adapters::SkillOutput, adapters::RuntimeError> agent_act_output(const base::JsonValue& answer,
                                                                             receipt::ClosureDisposition disposition,
                                                                             std::string_view context);

// The closure of the act's step receipt: "agent_act_{}" and "agent act closed with {}".
StepClosure agent_act_step_closure(receipt::ClosureDisposition disposition);

// Records "resolution_requested" (data {"request", "step_id"}) and asks the
// host. GraphBlocked "agent act {} requires resolution" when no answer comes.
std::expected<ResolutionAnswer, adapters::RuntimeError> invoke_agent_act(const std::string& step_id,
                                                                        ResolutionHost& host,
                                                                        ResolutionRequest request,
                                                                        const std::string& act_id, std::string message);

// Closes the step with the answer: its output, the step's declared outputs,
// and its receipt with the act's closure and the answer's provenance.
StepResult close_agent_act(StepHandlerContext& context, std::string skill, const ResolutionAnswer& answer);

// The act id of `step` in `graph`: the run's key table entry; empty for a
// step that is no agent act. `nested` tells which skill steps run agents.
std::string graph_step_act_id(const parser::GraphDefinition& graph, const parser::GraphStep& step,
                              const adapters::NestedAgentActLookup& nested);

// The act a nested skill's source runs, when it is an agent or agent-task runner.
std::optional<adapters::NestedAgentAct> nested_agent_act(const parser::SkillSource& source);

// Runs the act of a skill step whose nested skill has an agent or agent-task
// runner (`source`, in `nested_dir`): its context skills, the request, the
// host's answer and the closing of the step.
StepResult run_nested_agent_act(StepHandlerContext& context, const parser::SkillSource& source,
                                const std::filesystem::path& nested_dir);

// A replayed act: its output and its closure.
struct ReplayedAgentAct {
  adapters::SkillOutput output;
  StepClosure closure;
};

// The harness replay of an agent or agent-task skill (`request.name` is the
// runner): the answer the case document's "answers" holds under the act id,
// or a failed, deferred act "missing replay answer for {}". Another kind is
// UnsupportedAdapter.
std::expected<ReplayedAgentAct, adapters::RuntimeError> resolve_agent_act_from_replay(
    const base::JsonObject& answer_document, const adapters::AdapterRequest& request);

}  // namespace zelk::runner
