#include "zelk/runner/graph_run.h"

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/receipt/store.h"
#include "zelk/tools/tool_run.h"
#include "zelk/runner/adapter_steps.h"
#include "zelk/runner/answers.h"
#include "zelk/runner/cli_tool_run.h"
#include "zelk/runner/graph_endings.h"
#include "zelk/runner/graph_loop.h"
#include "zelk/runner/run_protection.h"
#include "zelk/runner/skill_run_result.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;
using adapters::SkillRunError;

// Where a run starts: fresh (the initial state) or from its checkpoint.
struct StartingPoint {
  base::JsonObject answers;
  std::optional<base::Reference> answers_provenance;
  base::JsonObject graph_inputs;
  std::optional<GraphCheckpoint> checkpoint;  // none: fresh
};

std::expected<StartingPoint, SkillRunError> starting_point(const PreparedRun& run, const std::string& run_id,
                                                           const GraphRunMaker& maker, std::string_view checkpoint,
                                                           const receipt::ReceiptSigningContext& signing) {
  const SkillRunRequest& request = run.request;
  StartingPoint start;
  start.graph_inputs = request.inputs;
  // Answers given in advance, and harness cases, start afresh whatever lies on disk.
  if (run.options.answers || run.options.harness_case) {
    start.answers = run.options.answers.value_or(base::JsonObject{});
    return start;
  }
  if (!request.answers) {
    // A fresh run never overwrites a run that is waiting to be continued.
    if (auto fresh = check_fresh_graph_run(run.receipt_store, checkpoint, run_id, maker); !fresh) {
      return std::unexpected(fresh.error());
    }
    return start;
  }
  auto answers = read_answers_file(*request.answers);
  if (!answers) return std::unexpected(answers.error());
  start.answers = std::move(answers->answers);
  start.answers_provenance = std::move(answers->provenance);
  auto document = read_graph_skill_run_state(run.receipt_store, checkpoint, run_id, maker, signing);
  if (!document) return std::unexpected(document.error());
  start.graph_inputs = resumed_graph_inputs(*document, request.inputs);
  start.checkpoint = std::move(document->checkpoint);
  return start;
}

}  // namespace

SkillRunResult run_graph_skill(const PreparedRun& run) {
  const SkillRunRequest& request = run.request;
  if (!run.runner.source.graph) return std::unexpected(SkillRunError::failed("graph runner is missing source.graph"));
  if (request.run_id && !request.answers) {
    return std::unexpected(SkillRunError::failed("zelk skill --run-id requires --answers"));
  }
  if (request.answers && !request.run_id) {
    return std::unexpected(SkillRunError::failed("zelk skill --answers requires --run-id"));
  }
  const std::string run_id =
      request.run_id ? *request.run_id : generated_cli_tool_run_id(run.runner_name, request.inputs);

  auto skill_dir = resolve_skill_path(request.skill_path);
  if (!skill_dir) return std::unexpected(skill_dir.error());
  base::Environment env = build_skill_child_environment(run.context, *skill_dir, request.env);
  env.set("ZELK_RUN_ID", run_id);
  auto credential = process::resolve_run_credentials(env, request.local_credential);
  if (!credential) return std::unexpected(SkillRunError::failed(std::move(credential.error())));

  GraphRunContext context;
  context.run_timestamp = base::format_rfc3339_now();
  context.env = std::move(env);
  // The snapshot without its signing variables: the seed goes no further than the signer.
  context.command_env = run.context.env;
  context.graph_sandbox = run.runner.source.sandbox;
  context.receipt_dir = request.receipt_dir;
  context.store = run.store;
  context.protected_paths = protect_graph_run(context, *skill_dir, run.runner.source);
  context.signing = run.signer.context();
  context.credential = std::move(*credential);
  context.effect_families = run.options.effect_families;
  context.policy = GraphRunPolicy{.step_limit = 1,
                                  .fanout_mode = FanoutMode::kSequential,
                                  .adapters = &skill_run_adapter_table(),
                                  .seal_on_block = true};

  const fs::path checkpoint_path = graph_runs_state_path(run.store.receipt_dir, run_id);
  // A run killed while storing its receipts may have left its commit to be
  // carried out, which also finishes its checkpoint: done before any is read.
  for (const std::string& warning : receipt::complete_interrupted_store_writes(run.receipt_store, context.signing)) {
    if (run.options.warn) run.options.warn(warning);
  }
  // The checkpoints of runs killed while writing theirs would otherwise leave
  // their temporary files in the runs directory for good; a runs directory
  // that is a link stops the run before it starts.
  if (!run.options.harness_case) {
    if (auto swept = remove_dead_checkpoint_writer_files(run.receipt_store); !swept)
      return std::unexpected(SkillRunError(swept.error()));
  }
  const GraphRunMaker maker{graph_run_skill(request.named_dir.value_or(*skill_dir)), run.runner_name,
                            run.runner.source.graph->name};
  auto start = starting_point(run, run_id, maker, checkpoint_path.filename().native(), context.signing);
  if (!start) return std::unexpected(start.error());
  ManagedAgentAccess managed_agent{
      adapters::ManagedAgentRun{context.env, run.context.env, *skill_dir, context.credential,
                                tools::run_managed_agent_tool, context.protected_paths},
      run.options.managed_agent_seam};
  SkillRunHost host(std::move(start->answers), std::move(start->answers_provenance), std::move(managed_agent));
  const parser::GraphDefinition graph = bind_graph_step_inputs(*run.runner.source.graph, start->graph_inputs);
  GraphCheckpoint current = start->checkpoint ? std::move(*start->checkpoint)
                                              : capture_graph_checkpoint(graph.name, build_graph_plan_inputs(graph));

  const GraphEndingRun ending{run, run_id, maker.skill, start->graph_inputs, graph, context, checkpoint_path, host};
  GraphSkillRunState document;
  document.run_id = run_id;
  document.runner_name = run.runner_name;
  document.skill_dir = maker.skill;
  document.graph_inputs = start->graph_inputs;
  // The checkpoint is lent to the document for the write, not copied: it
  // holds every step's receipt and grows with each step. A harness case keeps
  // no checkpoint, yet its state meets every check of the written form (size,
  // nesting, reading back), so it fails where the same run would fail.
  auto write = [&](GraphCheckpoint& checkpoint) -> std::expected<void, RuntimeError> {
    document.checkpoint = std::move(checkpoint);
    std::expected<void, RuntimeError> written;
    if (run.options.harness_case) {
      auto text = serialize_graph_skill_run_state(document);
      if (!text) written = std::unexpected(std::move(text.error()));
    } else {
      written = write_graph_checkpoint(run.receipt_store, checkpoint_path.filename().native(), document);
    }
    checkpoint = std::move(document.checkpoint);
    return written;
  };

  while (true) {
    GraphCheckpoint previous = current;
    // A needs-agent result names a request of the pass that stopped.
    host.clear_pending();
    auto state = resume_graph_state(graph, std::move(current));
    if (!state) return std::unexpected(SkillRunError(state.error()));
    auto ran = run_graph(*state, context, *skill_dir, graph, host);
    if (ran) {
      current = capture_graph_checkpoint(graph.name, std::move(*state));
      if (current.state.status == kernel::SequentialGraphStatus::kSucceeded) {
        return finish_completed_graph(ending, std::move(current));
      }
      if (auto written = write(current); !written) return std::unexpected(SkillRunError(written.error()));
      continue;
    }
    const RuntimeError& stop = ran.error();
    if (stop.kind() == RuntimeError::Kind::kGraphBlocked && !host.pending().empty()) {
      if (auto written = write(previous); !written) return std::unexpected(SkillRunError(written.error()));
      const SkillRunHost::Pending& first = host.pending().front();
      return build_needs_agent_result(run_id, first.id, first.request);
    }
    if (stop.kind() == RuntimeError::Kind::kGraphBlocked || stop.kind() == RuntimeError::Kind::kAuthorityDenied) {
      return finish_graph_checkpoint_run(ending, std::move(previous), stop);
    }
    return std::unexpected(SkillRunError(stop));
  }
}

}  // namespace zelk::runner
