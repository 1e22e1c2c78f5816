/*
 * Takes one graph step from its kind to a sealed receipt. execute_graph_step first puts the step
 * through the effect families' replay, recovery and admission checks, then finds a handler by kind
 * and calls it. The cli-tool and tool handlers build an adapter request, lend it the run's
 * settings and turn the output into a StepRun. The StepHandlerContext belongs to one execution and
 * carries the admission binding from the checks to the handler. Errors are returned as values, and
 * fail_step_run_from_error can turn one into a failed step run with its own receipt.
 */
#include "zelk/runner/step_handlers.h"

#include <fmt/format.h>

#include "zelk/runner/adapter_steps.h"
#include "zelk/runner/approval_step.h"
#include "zelk/runner/effect_replay.h"
#include "zelk/runner/step_outputs.h"
#include "zelk/runner/step_receipt.h"
#include "zelk/runner/subskill_step.h"
#include "zelk/tools/tool_run.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// Returns a pointer into the step's own run object, valid as long as the step is. Null means that
// there is no run object or no such member; a member holding JSON null still gives a pointer.
const JsonValue* run_member(const parser::GraphStep& step, std::string_view name) {
  if (!step.run) return nullptr;
  auto it = step.run->find(std::string(name));
  return it == step.run->end() ? nullptr : &it->second;
}

// A string member of the step's run object; any other type counts as missing.
std::optional<std::string> read_run_string_member(const parser::GraphStep& step, std::string_view name) {
  const JsonValue* value = run_member(step, name);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return value->as_string();
}

}  // namespace

// Built on first use and kept for the life of the program, so handler pointers taken from it stay
// valid.
const StepHandlerTable& default_step_handler_table() {
  static const StepHandlerTable table = {
      {"approval", handle_approval_step}, {"agent-task", handle_agent_task_step}, {"cli-tool", handle_cli_tool_step},
      {"tool", handle_tool_step},         {"subskill", handle_subskill_step},
  };
  return table;
}

// A run object decides alone: a step with both run and tool takes its kind from run.type, and a
// run without a type is an error rather than a fall back to "tool". The text is not checked
// against known kinds here; find_step_handler does that.
std::expected<std::string, RuntimeError> step_kind(const parser::GraphStep& step) {
  if (step.run) {
    const JsonValue* type = run_member(step, "type");
    if (type == nullptr) return std::unexpected(RuntimeError::invalid_run_step(step.id, "run.type is required"));
    if (!type->is_string()) {
      return std::unexpected(RuntimeError::invalid_run_step(step.id, fmt::format("{} must be a string", "run.type")));
    }
    return type->as_string();
  }
  return std::string(step.tool ? "tool" : "subskill");
}

std::expected<const StepHandler*, RuntimeError> find_step_handler(const StepHandlerTable& table,
                                                                  const parser::GraphStep& step) {
  auto kind = step_kind(step);
  if (!kind) return std::unexpected(kind.error());
  // The first row of a kind wins. The result points into the table, so the table must outlive its
  // use.
  for (const StepHandlerEntry& entry : table) {
    if (entry.kind == *kind) return &entry.handler;
  }
  return std::unexpected(RuntimeError::unsupported_run_step(step.id, *kind));
}

RuntimeError unavailable_in_this_build(std::string_view step_id, std::string_view what) {
  return RuntimeError::invalid_run_step(std::string(step_id), fmt::format("{} is not available in this build", what));
}

StepRun make_step_run(const parser::GraphStep& step, uint32_t attempt, std::string skill, adapters::SkillOutput output,
                      JsonObject outputs, receipt::Receipt receipt) {
  // The witness copies the receipt id before the receipt is moved into the step run below;
  // building it later would read a moved-from receipt.
  kernel::StepAdmissionWitness witness{step.id, receipt.id.str(), std::nullopt};
  return StepRun{.step_id = step.id,
                 .attempt = attempt,
                 .skill = std::move(skill),
                 .runner = step.runner,
                 .fanout_group = step.fanout_group,
                 .output = std::move(output),
                 .outputs = std::move(outputs),
                 .receipt = std::move(receipt),
                 .admission_witness = std::move(witness)};
}

// Takes the context by value because it fills in the binding; the caller's copy stays as it was.
StepResult execute_graph_step(StepHandlerContext context) {
  const EffectFamilyRegistry& families = registry_or_empty(context.run.effect_families);
  const EffectStepView view{context.step,           context.inputs,      context.run.env,
                            context.skill_dir,      context.run.receipt_dir, context.run.protected_paths};
  auto replay = lookup_effect_replay(view, families);
  // Two layers: the outer result says whether the lookup failed, the inner one whether there is a
  // record to replay. A replayed step returns here, before recovery, admission and the handler.
  if (!replay) return std::unexpected(replay.error());
  if (*replay) return replay_effect_step(context, **replay);
  if (auto recovered = check_effect_recovery(view, families); !recovered) return std::unexpected(recovered.error());
  auto admission = lookup_effect_admission(view, families);
  if (!admission) return std::unexpected(admission.error());
  // Must be set before the handler runs, since handle_tool_step derives its evidence references
  // from it.
  context.binding = std::move(*admission);

  const StepHandlerTable& table =
      context.run.handlers != nullptr ? *context.run.handlers : default_step_handler_table();
  auto handler = find_step_handler(table, context.step);
  if (!handler) return std::unexpected(handler.error());
  StepResult run = (**handler)(context);
  if (!run) return run;
  // Replaces the witness that make_step_run left without an authority. The receipt id is read from
  // the finished run, so it names the receipt the handler sealed.
  run->admission_witness = kernel::StepAdmissionWitness{
      context.step.id, run->receipt.id.str(),
      context.binding ? std::optional<kernel::AuthorityAdmissionWitness>(context.binding->authority) : std::nullopt};
  return run;
}

// Gives a failed execution the same shape as a finished one. An error comes back only when sealing
// the receipt fails.
StepResult fail_step_run_from_error(const GraphRunContext& run, const parser::GraphStep& step,
                                    const std::string& harness_name, uint32_t attempt, const RuntimeError& error) {
  adapters::SkillOutput output;
  output.status = adapters::SkillOutputStatus::kFailure;
  output.stderr_text = adapters::format_runtime_error(error);
  const StepMaterial material = extract_step_artifacts_and_signals(output);
  StepCompletion completion;
  completion.harness_name = harness_name;
  completion.step_id = step.id;
  // The completion only points at output and material, so both must stay alive and unmoved until
  // record_step_completion has returned.
  completion.output = &output;
  completion.material = &material;
  completion.created_at = run.run_timestamp;
  completion.attempt = attempt;
  auto sealed = record_step_completion(completion, run.signing);
  if (!sealed) return std::unexpected(sealed.error());
  JsonObject outputs = material.outputs;
  // The step's skill names the run, or its id when it has none.
  return make_step_run(step, attempt, step.skill.value_or(step.id), std::move(output), std::move(outputs),
                       std::move(*sealed));
}

// Builds the request from the step alone. Inputs, environments and credential come later from
// lend_run_to_request, and the skill directory from the caller.
std::expected<adapters::AdapterRequest, RuntimeError> cli_tool_step_command(const parser::GraphStep& step) {
  if (!step.run) return std::unexpected(RuntimeError::invalid_run_step(step.id, "missing run configuration"));
  auto command = read_run_string_member(step, "command");
  if (!command) {
    return std::unexpected(RuntimeError::invalid_run_step(step.id, "run.command is required for a cli-tool step"));
  }
  adapters::AdapterRequest request;
  request.source.type = parser::SourceKind::kCliTool;
  request.source.command = std::move(*command);
  if (const JsonValue* args = run_member(step, "args"); args != nullptr && args->is_array()) {
    for (const JsonValue& arg : args->as_array()) {
      if (arg.is_string()) request.source.args.push_back(arg.as_string());
    }
  }
  request.source.cwd = read_run_string_member(step, "cwd");
  if (const JsonValue* outputs = run_member(step, "outputs"); outputs != nullptr && outputs->is_object()) {
    request.source.outputs = outputs->as_object();
  }
  // A missing block reaches the validator as a null pointer. Its error speaks of the block itself,
  // so "run." is put in front to give the path within the step.
  auto sandbox = parser::validate_sandbox_block(run_member(step, "sandbox"));
  if (!sandbox) return std::unexpected(RuntimeError::invalid_run_step(step.id, "run." + sandbox.error().message()));
  request.source.sandbox = std::move(*sandbox);
  request.source.raw = *step.run;
  request.name = step.id;
  return request;
}

// Copies rather than moves, because the context is still needed after the request has been handed
// over.
void lend_run_to_request(const StepHandlerContext& context, adapters::AdapterRequest& request) {
  request.inputs = context.inputs;
  request.env = context.run.env;
  request.command_env = context.run.command_env;
  request.protected_paths = context.run.protected_paths;
  request.credential = context.run.credential;
}

StepResult handle_cli_tool_step(StepHandlerContext& context) {
  auto request = cli_tool_step_command(context.step);
  if (!request) return std::unexpected(request.error());
  // The graph's sandbox fills in only when the step declares none; the two are not merged. This
  // has to happen before the request is moved into run_adapter_step.
  if (!request->source.sandbox) request->source.sandbox = context.run.graph_sandbox;
  request->skill_dir = context.skill_dir;
  lend_run_to_request(context, *request);
  auto executed = run_adapter_step(context, std::move(*request));
  if (!executed) return std::unexpected(executed.error());
  return complete_adapter_step(context, context.step.id, std::move(*executed));
}

StepResult handle_tool_step(StepHandlerContext& context) {
  const parser::GraphStep& step = context.step;
  // Reachable although step_kind picks "tool" for steps naming one: a run object with type "tool"
  // leads here without any tool reference.
  if (!step.tool) return std::unexpected(RuntimeError::invalid_run_step(step.id, "tool step missing tool reference"));

  adapters::AdapterRequest request;
  request.source.type = parser::SourceKind::kCatalog;
  request.source.catalog_ref = *step.tool;
  // A tool step may have no run object to keep as the raw source, so an equivalent one is made
  // from the reference.
  request.source.raw = JsonObject{{"catalog_ref", *step.tool}, {"type", "catalog"}};
  request.name = *step.tool;
  request.skill_dir = context.skill_dir;
  lend_run_to_request(context, request);
  auto output = tools::run_catalog_tool(std::move(request));
  if (!output) return std::unexpected(output.error());
  // True also passes on what the tool printed beyond the step's declarations.
  auto material = map_declared_step_outputs(step, *output, true);
  if (!material) return std::unexpected(material.error());

  StepCompletion completion;
  // Only an admitted step has a binding; for others the receipt is sealed without evidence
  // references from here.
  if (context.binding) {
    auto refs = effect_evidence_refs(*context.binding, registry_or_empty(context.run.effect_families));
    if (!refs) return std::unexpected(refs.error());
    completion.evidence_refs = std::move(*refs);
  }
  completion.harness_name = context.harness_name;
  completion.step_id = step.id;
  completion.output = &*output;
  completion.material = &*material;
  completion.created_at = context.run.run_timestamp;
  completion.attempt = context.attempt;
  auto sealed = record_step_completion(completion, context.run.signing);
  if (!sealed) return std::unexpected(sealed.error());
  // Output and outputs are moved only now, after sealing, because the completion points at them. A
  // tool "a/b" is recorded as skill "tool:a/b".
  return make_step_run(step, context.attempt, fmt::format("tool:{}", *step.tool), std::move(*output),
                       std::move(material->outputs), std::move(*sealed));
}

}  // namespace zelk::runner
