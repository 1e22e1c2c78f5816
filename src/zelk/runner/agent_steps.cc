/*
 * Turns agent work into closed graph steps. An agent-task step or a skill step with an agent
 * runner gets its context skills checked, is packed into a request, is recorded as an event and
 * put to the resolution host; the answer is then read for its disposition, written out as the
 * step's output and sealed into a receipt. Replay takes the answer from a document instead of a
 * host and shares the disposition, output and closure functions, so both paths close an act alike.
 * Errors travel back as values, and each stage returns at the first one.
 */
#include "zelk/runner/agent_steps.h"

#include <fmt/format.h>

#include "zelk/adapters/agent_act_keys.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_names.h"
#include "zelk/runner/agent_context_skills.h"
#include "zelk/runner/step_outputs.h"

namespace zelk::runner {
namespace {

using adapters::AgentActSourceType;
using adapters::RuntimeError;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using receipt::ClosureDisposition;

// An absent key and a value of another type look the same to the caller: a run object with "task":
// 4 yields no task rather than an error.
std::optional<std::string> run_text(const JsonObject& run, const char* name) {
  auto it = run.find(name);
  if (it == run.end() || !it->second.is_string()) return std::nullopt;
  return it->second.as_string();
}

}  // namespace

std::expected<AgentTaskDeclaration, RuntimeError> agent_task_step_request(const parser::GraphStep& step) {
  // Must come before the first use of step.run below, which is dereferenced without another check.
  if (!step.run) return std::unexpected(RuntimeError::invalid_run_step(step.id, "missing run configuration"));
  AgentTaskDeclaration declaration;
  declaration.settings = *step.run;
  // Laid over the copied run object, so the order matters: with "old" in the run object and "new"
  // on the step, the settings end up with "new". An unset step field leaves the run object's value
  // in place.
  if (step.instructions) declaration.settings["instructions"] = *step.instructions;
  if (step.allowed_tools) {
    JsonArray tools;
    for (const std::string& tool : *step.allowed_tools) tools.emplace_back(tool);
    declaration.settings["allowed_tools"] = std::move(tools);
  }
  // Typed copies only; the settings keep the raw entries too, so a non-string "task" is still in
  // settings although declaration.task is empty.
  declaration.agent = run_text(*step.run, "agent");
  declaration.task = run_text(*step.run, "task");
  if (auto it = step.run->find("outputs"); it != step.run->end() && it->second.is_object()) {
    declaration.outputs = it->second.as_object();
  }
  return declaration;
}

std::string_view disposition_name(ClosureDisposition disposition) {
  // The argument picks the name table of the enum, and its numeric value is the index, so the
  // table must list names in enumerator order without gaps.
  return receipt::json_enum_names(disposition)[static_cast<size_t>(disposition)];
}

ClosureDisposition agent_act_disposition(const JsonValue& answer) {
  const JsonValue* closure = answer.find("closure");
  // A missing closure, a closure without a disposition and a disposition that is not a string take
  // the same way out: the act counts as closed. An answer needs no closure object to succeed.
  const JsonValue* named = closure != nullptr ? closure->find("disposition") : nullptr;
  if (named == nullptr || !named->is_string()) return ClosureDisposition::kClosed;
  auto names = receipt::json_enum_names(ClosureDisposition::kClosed);
  // Index 0 is skipped because an answer that matches nothing falls through to kClosed anyway. The
  // comparison is exact, so "declined" gives kDeclined while "Declined" closes. The cast back
  // relies on the same name order as disposition_name.
  for (size_t i = 1; i < names.size(); ++i) {
    if (names[i] == named->as_string()) return static_cast<ClosureDisposition>(i);
  }
  return ClosureDisposition::kClosed;
}

std::expected<adapters::SkillOutput, RuntimeError> agent_act_output(const JsonValue& answer,
                                                                   ClosureDisposition disposition,
                                                                   std::string_view context) {
  auto text = base::to_compact_json(answer);
  if (!text) return std::unexpected(RuntimeError::json(std::string(context), text.error().message()));
  adapters::SkillOutput output;
  // Set for each disposition, so a declined or deferred act still carries its full answer on
  // standard output, next to the failure text.
  output.stdout_text = std::move(*text);
  if (disposition == ClosureDisposition::kClosed) {
    // Only a closed act gets an exit code; for the others it stays unset, and the failure shows in
    // status and stderr_text.
    output.exit_code = 0;
  } else {
    output.status = adapters::SkillOutputStatus::kFailure;
    output.stderr_text = fmt::format("agent act closed with {}", disposition_name(disposition));
  }
  return output;
}

StepClosure agent_act_step_closure(ClosureDisposition disposition) {
  // For kDeclined the reason code is "agent_act_declined" and the summary "agent act closed with
  // declined", the same wording agent_act_output puts on standard error.
  return StepClosure{fmt::format("agent_act_{}", disposition_name(disposition)),
                     fmt::format("agent act closed with {}", disposition_name(disposition)), disposition};
}

std::expected<ResolutionAnswer, RuntimeError> invoke_agent_act(const std::string& step_id, ResolutionHost& host,
                                                              ResolutionRequest request, const std::string& act_id,
                                                              std::string message) {
  // Written to JSON while the request is still whole, since host.resolve below takes it by move.
  auto written = adapters::write_resolution_request(request);
  if (!written) return std::unexpected(RuntimeError::json("serializing agent-task request", written.error().message()));
  JsonObject data{{"request", std::move(*written)}, {"step_id", step_id}};
  // The event goes out before the host is asked, so a request that blocks the run has already been
  // reported. If recording fails, the host is never asked.
  if (auto recorded = host.record_event(
          ExecutionEvent{ExecutionEventType::kResolutionRequested, std::move(message), JsonValue(std::move(data))});
      !recorded) {
    return std::unexpected(std::move(recorded.error()));
  }
  auto answer = host.resolve(std::move(request));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // Two layers are unpacked here: the outer one is a host failure, passed on as it is, while an
  // empty inner value means that no answer is there yet and becomes GraphBlocked.
  if (!*answer) {
    return std::unexpected(RuntimeError::graph_blocked(step_id, fmt::format("agent act {} requires resolution", act_id)));
  }
  return std::move(**answer);
}

StepResult close_agent_act(StepHandlerContext& context, std::string skill, const ResolutionAnswer& answer) {
  // Read once and used for both the output and the closure, which keeps the step's status and its
  // receipt in agreement.
  const ClosureDisposition disposition = agent_act_disposition(answer.payload);
  auto output = agent_act_output(answer.payload, disposition, "serializing agent-task response");
  if (!output) return std::unexpected(std::move(output.error()));
  // Runs for failed acts as well as closed ones; an error here ends the step before a receipt is
  // made.
  auto material = map_declared_step_outputs(context.step, *output, false);
  if (!material) return std::unexpected(std::move(material.error()));

  // Added before sealing, because the completion reads its evidence through the pointer to this
  // material.
  if (answer.provenance) material->evidence_refs.push_back(*answer.provenance);
  StepCompletion completion;
  completion.closure = agent_act_step_closure(disposition);
  completion.harness_name = context.harness_name;
  completion.step_id = context.step.id;
  // The completion borrows output and material from this frame. Both must stay unmoved until
  // record_step_completion has returned; only after that does make_step_run take them over.
  completion.output = &*output;
  completion.material = &*material;
  completion.created_at = context.run.run_timestamp;
  completion.attempt = context.attempt;
  auto sealed = record_step_completion(completion, context.run.signing);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return make_step_run(context.step, context.attempt, std::move(skill), std::move(*output),
                       std::move(material->outputs), std::move(*sealed));
}

std::string graph_step_act_id(const parser::GraphDefinition& graph, const parser::GraphStep& step,
                              const adapters::NestedAgentActLookup& nested) {
  // Asked first, so the key table of the whole graph is built only for a step that runs an agent
  // act.
  if (!adapters::graph_step_agent_act(graph, step, nested)) return {};
  const adapters::AgentActKeys keys = adapters::graph_agent_act_keys(graph, nested);
  auto it = keys.find(step.id);
  // Empty also when the table has no entry for the step. The step handlers take an empty id as the
  // sign to derive one themselves.
  return it == keys.end() ? std::string() : it->second;
}

std::optional<adapters::NestedAgentAct> nested_agent_act(const parser::SkillSource& source) {
  // No task is passed on for an agent source, even if the source holds one; only an agent-task
  // source hands over its task.
  if (source.type == parser::SourceKind::kAgent) return adapters::NestedAgentAct{AgentActSourceType::kAgent, std::nullopt};
  if (source.type == parser::SourceKind::kAgentTask) {
    return adapters::NestedAgentAct{AgentActSourceType::kAgentTask, source.task};
  }
  return std::nullopt;
}

StepResult run_nested_agent_act(StepHandlerContext& context, const parser::SkillSource& nested,
                                const std::filesystem::path& nested_dir) {
  const parser::GraphStep& step = context.step;
  // Comes before the request is built or an event recorded, so a step refused for its context
  // skills leaves no "resolution_requested" behind. The paths are taken against the outer skill's
  // directory, not nested_dir.
  auto entries = check_context_skill_limits(step.id, step.context_skills, context.skill_dir, context.run.env,
                                            context.run.run_timestamp);
  if (!entries) return std::unexpected(std::move(entries.error()));
  // Anything but kAgentTask counts as an agent here, so callers must pass only sources for which
  // nested_agent_act returns a value.
  const AgentActSourceType type =
      nested.type == parser::SourceKind::kAgentTask ? AgentActSourceType::kAgentTask : AgentActSourceType::kAgent;
  adapters::AgentStepSource source;
  // The step's own skill reference names the act; the harness name steps in when there is none.
  source.skill_name = step.skill.value_or(context.harness_name);
  source.agent = nested.agent;
  source.task = nested.task;
  source.settings = nested.raw;
  source.context = std::move(*entries);
  source.skill_directory = nested_dir;
  source.inputs = context.inputs;
  source.environment = context.run.env;
  source.outputs = nested.outputs;
  const std::string act_id =
      context.agent_act_id.empty() ? adapters::agent_output_key(source, type) : context.agent_act_id;
  auto request = adapters::build_step_agent_act_request(source, type, act_id);
  if (!request) return std::unexpected(std::move(request.error()));
  auto answer =
      invoke_agent_act(step.id, context.host, std::move(*request), act_id,
                       fmt::format("agent skill step '{}' requested resolution for {}", step.id, nested_dir.string()));
  if (!answer) return std::unexpected(std::move(answer.error()));
  // The nested directory becomes the step run's skill text, where an agent-task step uses the
  // fixed "run:agent-task".
  return close_agent_act(context, nested_dir.string(), *answer);
}

StepResult handle_agent_task_step(StepHandlerContext& context) {
  const parser::GraphStep& step = context.step;
  // A step without a run object stops here, before its context skills are looked at.
  auto declaration = agent_task_step_request(step);
  if (!declaration) return std::unexpected(std::move(declaration.error()));
  auto entries = check_context_skill_limits(step.id, step.context_skills, context.skill_dir, context.run.env,
                                            context.run.run_timestamp);
  if (!entries) return std::unexpected(std::move(entries.error()));

  adapters::AgentStepSource source;
  source.skill_name = context.harness_name;
  // The declaration is emptied into the source from here on and must not be read again.
  source.agent = std::move(declaration->agent);
  source.task = std::move(declaration->task);
  source.settings = std::move(declaration->settings);
  source.context = std::move(*entries);
  source.skill_directory = context.skill_dir;
  source.inputs = context.inputs;
  source.environment = context.run.env;
  source.outputs = std::move(declaration->outputs);
  // Same rule as for nested acts: the run's id first, else one derived from the filled source,
  // here always as an agent task.
  const std::string act_id = context.agent_act_id.empty()
                                 ? adapters::agent_output_key(source, AgentActSourceType::kAgentTask)
                                 : context.agent_act_id;
  auto request = adapters::build_step_agent_act_request(source, AgentActSourceType::kAgentTask, act_id);
  if (!request) return std::unexpected(std::move(request.error()));
  auto answer = invoke_agent_act(step.id, context.host, std::move(*request), act_id,
                                 fmt::format("agent step '{}' requested resolution", step.id));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return close_agent_act(context, "run:agent-task", *answer);
}

std::expected<ReplayedAgentAct, RuntimeError> resolve_agent_act_from_replay(const JsonObject& answer_document,
                                                                           const adapters::AdapterRequest& request) {
  const parser::SourceKind kind = request.source.type;
  // Other kinds are refused before the document is searched, so they give an error and not a
  // deferred act.
  if (kind != parser::SourceKind::kAgent && kind != parser::SourceKind::kAgentTask) {
    return std::unexpected(RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(kind))));
  }
  const AgentActSourceType type =
      kind == parser::SourceKind::kAgentTask ? AgentActSourceType::kAgentTask : AgentActSourceType::kAgent;
  // Derived from the runner name, the task and the type, so an answer is found only under exactly
  // that key: the task "Review PR #12" is looked up as "agent_task.Review_PR_12.output".
  const std::string act_id = adapters::agent_output_key(request.name, request.source.task, type);
  const JsonValue* answer = nullptr;
  // Either a document without "answers" or an "answers" without this id leaves the pointer null.
  // The pointer aims into answer_document, which has to outlive its use below.
  if (auto answers = answer_document.find("answers"); answers != answer_document.end()) {
    answer = answers->second.find(act_id);
  }
  ReplayedAgentAct replayed;
  // A missing answer is a result and not an error: the caller receives a failed output with a
  // deferred closure, and standard output stays empty.
  if (answer == nullptr) {
    replayed.output.status = adapters::SkillOutputStatus::kFailure;
    replayed.output.stderr_text = fmt::format("missing replay answer for {}", act_id);
    replayed.closure = StepClosure{"agent_act_deferred", fmt::format("agent act {} is awaiting replay answer", act_id),
                                   ClosureDisposition::kDeferred};
  } else {
    const ClosureDisposition disposition = agent_act_disposition(*answer);
    auto output = agent_act_output(*answer, disposition, fmt::format("serializing replay answer {}", act_id));
    if (!output) return std::unexpected(std::move(output.error()));
    replayed.output = std::move(*output);
    replayed.closure = agent_act_step_closure(disposition);
  }
  // Set after both branches, so a deferred act also tells which id an answer has to be filed
  // under. It must follow the move into replayed.output, which would overwrite it.
  replayed.output.metadata["agent_request_id"] = act_id;
  return replayed;
}

}  // namespace zelk::runner
