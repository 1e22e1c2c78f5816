/*
 * Runs a step whose work is another skill and hands back an ordinary step result.
 * handle_subskill_step takes the nested skill from the context or resolves it, then chooses by
 * source kind: agent kinds go to the agent code, a graph runs through the graph loop, and the rest
 * run as adapter steps. The graph and adapter paths both end in complete_adapter_step, so a
 * finished nested graph is first dressed up as adapter output. Its receipts are attached to the
 * result after that.
 */
#include "zelk/runner/subskill_step.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/runner/adapter_steps.h"
#include "zelk/runner/agent_steps.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/run_protection.h"
#include "zelk/runner/step_outputs.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// A nested graph that ends without success is not an error here: it becomes an output with failure
// status and still goes on to complete_adapter_step. Errors are kept for a missing graph, a run
// that could not be carried out, and output that cannot be serialised, mapped or accepted by the
// effect check.
StepResult run_nested_graph(StepHandlerContext& context, const ResolvedNestedSkill& nested) {
  const parser::GraphStep& step = context.step;
  if (!nested.source.graph)
    return std::unexpected(RuntimeError::unsupported_source("graph runner without source.graph"));
  const parser::GraphDefinition bound = bind_graph_step_inputs(*nested.source.graph, context.inputs);
  // The settings below are changed on this copy. context.run itself is still read later, for the
  // protected paths and the effect families.
  GraphRunContext nested_context = context.run;
  nested_context.policy.seal_on_block = false;
  // The nested graph's steps are its runner's: they run under its sandbox, not the outer graph's.
  nested_context.graph_sandbox = nested.source.sandbox;
  // Besides what the outer run protects, what the nested run writes itself,
  // chosen from its own directory as the outer run's was from the outer's.
  process::merge_protected_paths(nested_context.protected_paths,
                                 protect_graph_run(context.run, nested.dir, nested.source));
  auto result = run_graph_from_main(nested_context, nested.dir, bound, context.host);
  if (!result) return std::unexpected(result.error());

  auto text = base::to_compact_json(JsonValue(subskill_graph_output(*result)));
  if (!text) return std::unexpected(RuntimeError::json("serializing nested graph payload", text.error().message()));
  adapters::SkillOutput output;
  // Only kSucceeded maps to success; any other final status counts as failure.
  output.status = result->state.state.status == kernel::SequentialGraphStatus::kSucceeded
                      ? adapters::SkillOutputStatus::kSuccess
                      : adapters::SkillOutputStatus::kFailure;
  output.stdout_text = std::move(*text);
  // The exit code is 0 whatever the graph's status, so the outcome has to be read from status.
  output.exit_code = 0;

  // The nested run's own receipts first, then those it nested in turn: where
  // two trees share an id, the store keeps the one nearer the run.
  auto stored = graph_receipts_to_store(result->state.step_runs, result->receipt);
  if (!stored) return std::unexpected(stored.error());
  JsonArray receipts;
  for (const auto* part : {&stored->own, &stored->nested}) {
    for (const receipt::Receipt& nested_receipt : *part) {
      auto json = receipt::receipt_to_json_value(nested_receipt);
      if (!json) return std::unexpected(RuntimeError::json("serializing nested graph payload", json.error().message()));
      receipts.push_back(std::move(*json));
    }
  }

  auto material = map_declared_step_outputs(step, output, true);
  if (!material) return std::unexpected(material.error());
  // The check must come before completion, both because a refused output must not be completed and
  // because output and material are moved away in the call that follows.
  if (context.binding) {
    auto checked = check_effect_output(*context.binding, registry_or_empty(context.run.effect_families), step, output,
                                       material->outputs);
    if (!checked) return std::unexpected(checked.error());
  }
  auto completed = complete_adapter_step(context, nested.dir.string(),
                                         AdapterStepOutput{std::move(output), std::move(*material)});
  // An error has no result to carry the receipts, so they are dropped and the error is returned as
  // it is.
  if (completed) completed->nested_graph_receipts = std::move(receipts);
  return completed;
}

}  // namespace

// run_nested_graph writes this object as the step's stdout text, so a key added here also reaches
// whatever reads that output.
JsonObject subskill_graph_output(const GraphRunResult& result) {
  JsonObject output = graph_run_summary_json(result.graph_name, result.state.state.status, result.state.step_runs);
  output["graph_receipt_id"] = result.receipt.id.str();
  return output;
}

StepResult handle_subskill_step(StepHandlerContext& context) {
  const parser::GraphStep& step = context.step;
  // Holding a shared pointer keeps the skill alive for the whole call. A skill resolved below is
  // not put back into the context, so it lives only as long as this call and its other owners.
  std::shared_ptr<const ResolvedNestedSkill> nested = context.nested_skill;
  if (!nested) {
    auto resolved = resolve_nested_registry_skill(context.skill_dir, step, context.run.env);
    if (!resolved) return std::unexpected(resolved.error());
    nested = std::make_shared<const ResolvedNestedSkill>(std::move(*resolved));
  }
  const parser::SourceKind kind = nested->source.type;
  // Agent kinds must branch off before the context_skills check, since they are the ones allowed
  // to have context skills. Moving the check up would reject valid agent steps.
  if (kind == parser::SourceKind::kAgent || kind == parser::SourceKind::kAgentTask) {
    return run_nested_agent_act(context, nested->source, nested->dir);
  }
  if (!step.context_skills.empty()) {
    return std::unexpected(
        RuntimeError::invalid_run_step(step.id, "context_skills is only supported for agent and agent-task steps"));
  }
  if (kind == parser::SourceKind::kGraph) return run_nested_graph(context, *nested);

  // Source, name and directory come from the nested skill, not from the outer step's
  // context.skill_dir, which served only to resolve it.
  adapters::AdapterRequest request;
  request.source = nested->source;
  request.name = nested->name;
  request.skill_dir = nested->dir;
  lend_run_to_request(context, request);
  auto executed = run_adapter_step(context, std::move(request));
  if (!executed) return std::unexpected(executed.error());
  return complete_adapter_step(context, nested->dir.string(), std::move(*executed));
}

}  // namespace zelk::runner
