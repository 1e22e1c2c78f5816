/*
 * Turns the last checkpoint of a graph run into its final result. Both endings take the same path:
 * the run state is rebuilt from the checkpoint, the graph receipt is sealed and announced, the
 * summary is built, receipts and checkpoint are stored, and the result document is returned.
 * Sealing has to come before storing, because it appends the sealing event to the journal that the
 * stored checkpoint carries. A failure at any of these stages is returned as an error, and no
 * result is built.
 */
#include "zelk/runner/graph_endings.h"

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/agent_act_record.h"
#include "zelk/runner/answers.h"
#include "zelk/runner/id_segment.h"
#include "zelk/runner/runtime_events.h"
#include "zelk/runner/skill_run_result.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using adapters::SkillRunError;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// Null when the declaration names no step or the named step has no run. The pointer refers into
// `runs`, so the vector must stay unchanged while it is in use.
const StepRun* first_run_of(const std::vector<StepRun>& runs, const std::optional<std::string>& step_id) {
  if (!step_id) return nullptr;
  for (const StepRun& run : runs) {
    if (run.step_id == *step_id) return &run;
  }
  return nullptr;
}

// Walks runs, acts, criterion bindings and verification references in stored order, so the
// references come out in order of first appearance.
std::vector<base::Reference> credential_references(const std::vector<StepRun>& runs) {
  std::vector<base::Reference> refs;
  for (const StepRun& run : runs) {
    for (const receipt::ReceiptAct& act : run.receipt.acts) {
      for (const receipt::CriterionBinding& binding : act.criterion_bindings) {
        for (const base::Reference& ref : binding.verification_refs) {
          if (ref.type != base::ReferenceKind::kCredential) continue;
          // Several steps can cite the same credential; the linear search keeps one entry for it
          // without disturbing the order a set would lose.
          if (std::find(refs.begin(), refs.end(), ref) == refs.end()) refs.push_back(ref);
        }
      }
    }
  }
  return refs;
}

// The run rebuilt from `checkpoint` with its graph receipt sealed and announced.
struct SealedGraph {
  GraphRunState state;
  receipt::Receipt receipt;
};

// `checkpoint` is consumed. The rebuilt state is returned together with the receipt because
// sealing adds to its journal, and the stored checkpoint must be captured from that state, not
// from the one passed in.
std::expected<SealedGraph, SkillRunError> seal_graph(const GraphEndingRun& run, GraphCheckpoint checkpoint,
                                                     const receipt::GraphClosure& closure, std::string message) {
  auto state = resume_graph_state(run.graph, std::move(checkpoint));
  if (!state) return std::unexpected(SkillRunError(state.error()));
  auto sealed = seal_and_announce_graph(*state, run.graph.name, run.run_context, run.host, closure, std::move(message));
  if (!sealed) return std::unexpected(SkillRunError(sealed.error()));
  return SealedGraph{std::move(*state), std::move(*sealed)};
}

// Stores the run's receipts (the graph's tree and the governed turn) and its
// last checkpoint, whose journal ends with the sealing event so that a later
// fresh run may replace it and a continuation is refused, as one unit: a run
// killed on the way has stored either none of them or all. A harness case
// keeps no checkpoint, so the one under its run id stays as it was; its last
// state is still put in written form, and refused where the run's would be.
std::expected<void, SkillRunError> persist_graph_receipts(const GraphEndingRun& run, const SealedGraph& sealed,
                                                          const std::optional<receipt::Receipt>& turn) {
  auto receipts = graph_receipts_to_store(sealed.state.step_runs, sealed.receipt);
  if (!receipts) return std::unexpected(SkillRunError(receipts.error()));
  // Joins the graph's receipts in the same unit, behind the graph receipt that
  // graph_receipts_to_store put last.
  if (turn) receipts->own.push_back(*turn);
  const PreparedRun& prepared = run.prepared;
  GraphSkillRunState document;
  document.run_id = run.run_id;
  document.runner_name = prepared.runner_name;
  document.skill_dir = run.skill;
  document.graph_inputs = run.graph_inputs;
  // `sealed` is const, so the state is copied into the by-value parameter; the caller still needs
  // it for the result.
  document.checkpoint = capture_graph_checkpoint(run.graph.name, sealed.state);
  // Runs before the harness check below on purpose: a state that can't be serialized fails a
  // harness case too, though its text is then dropped.
  auto text = serialize_graph_skill_run_state(document);
  if (!text) return std::unexpected(SkillRunError(text.error()));
  std::optional<receipt::StoreRunFile> run_file;
  if (!prepared.options.harness_case) {
    // Just the file name is handed over, without the directory part of the checkpoint path.
    run_file = receipt::StoreRunFile{run.checkpoint_path.filename().string(), std::move(*text)};
  }

  auto stored = receipt::write_receipts_to_store(prepared.receipt_store, *receipts,
                                                 receipt::signing_context_for(&prepared.signer), run_file);
  if (!stored) return std::unexpected(SkillRunError::receipt_store(stored.error().message()));
  // Warnings come with a successful store, so they are passed on and don't turn the run into a
  // failure. Without a `warn` callback they are dropped.
  if (prepared.options.warn) {
    for (const std::string& warning : stored->warnings) prepared.options.warn(warning);
  }
  return {};
}

// The summary is used twice, as compact text in the output and as a JSON value in the document.
// `run_receipt` is whichever receipt stands for the run: the governed turn if there is one,
// otherwise the graph receipt.
SkillRunResult build_result(const GraphEndingRun& run, const JsonObject& summary, bool succeeded,
                            const receipt::Receipt& run_receipt) {
  auto output = skill_output_from_json(JsonValue(summary), succeeded);
  if (!output) return std::unexpected(SkillRunError(output.error()));
  auto receipt_json = receipt::receipt_to_json_value(run_receipt);
  if (!receipt_json) {
    return std::unexpected(SkillRunError(RuntimeError::json("serializing receipt", receipt_json.error().message())));
  }
  return build_skill_run_result(run.prepared.manifest, run.run_id, *output, JsonValue(summary), run_receipt,
                                std::move(*receipt_json));
}

}  // namespace

// Takes the state by value so that a caller done with it can move it in. The step index and the
// step run index are not carried over, which is why resuming needs the graph definition as well as
// the checkpoint.
GraphCheckpoint capture_graph_checkpoint(const std::string& graph_name, GraphRunState state) {
  return GraphCheckpoint{graph_name, std::move(state.state), std::move(state.step_runs), std::move(state.sync_points),
                         std::move(state.journal)};
}

std::expected<adapters::SkillOutput, RuntimeError> skill_output_from_json(const JsonValue& value, bool succeeded) {
  auto text = base::to_compact_json(value);
  if (!text) return std::unexpected(RuntimeError::json("serializing graph payload", text.error().message()));
  adapters::SkillOutput output;
  output.status = succeeded ? adapters::SkillOutputStatus::kSuccess : adapters::SkillOutputStatus::kFailure;
  output.stdout_text = std::move(*text);
  // Zero for a failed graph as well, so the outcome must be read from `status`.
  output.exit_code = 0;
  return output;
}

std::expected<std::optional<receipt::Receipt>, RuntimeError> seal_governed_graph_turn(
    const parser::RunnerDefinition& runner, const JsonObject& graph_inputs, const std::vector<StepRun>& step_runs,
    const std::string& run_id, const std::string& sealed_at, const receipt::ReceiptSigningContext& signing) {
  // An empty optional is a normal outcome, not an error; the caller then falls back to the graph
  // receipt.
  if (!runner.source.act) return std::nullopt;
  const parser::ActDeclaration& act = *runner.source.act;
  JsonValue reason;
  // The reason is taken from the step's outputs whatever its status, while the effect below needs
  // a successful run.
  if (const StepRun* reason_run = first_run_of(step_runs, act.reason_step)) reason = JsonValue(reason_run->outputs);
  std::optional<JsonValue> effect;
  if (const StepRun* effect_run = first_run_of(step_runs, act.effect_step);
      effect_run != nullptr && effect_run->output.status == adapters::SkillOutputStatus::kSuccess) {
    // Output that isn't valid JSON leaves `effect` empty instead of failing the ending.
    // Surrounding whitespace is trimmed first, so a trailing newline does no harm.
    if (auto parsed = base::deserialize_json_value(base::trim_unicode(effect_run->output.stdout_text))) {
      effect = std::move(*parsed);
    }
  }
  auto record = build_agent_act_record(act, graph_inputs, reason, effect, credential_references(step_runs));
  if (!record) return std::nullopt;
  AgentActSeal seal{.reason_code = "agent_act_closed",
                    .summary = "governed graph turn sealed",
                    .run_segment = sanitize_id_segment(run_id),
                    .segment = "turn",
                    .sealed_at = sealed_at,
                    .closed = true,
                    .disposition = receipt::ClosureDisposition::kClosed};
  auto sealed = seal_agent_act_receipt(seal, *record, signing);
  if (!sealed) return std::unexpected(sealed.error());
  return std::optional<receipt::Receipt>(std::move(*sealed));
}

SkillRunResult finish_completed_graph(const GraphEndingRun& run, GraphCheckpoint final_checkpoint) {
  // Serves as both the closure's summary and the announced message; a graph named "deploy" gives
  // "graph deploy completed".
  const std::string summary_text = fmt::format("graph {} completed", run.graph.name);
  auto sealed = seal_graph(run, std::move(final_checkpoint),
                           {"graph_closed", summary_text, receipt::ClosureDisposition::kClosed}, summary_text);
  if (!sealed) return std::unexpected(sealed.error());
  const JsonObject summary =
      graph_run_summary_json(run.graph.name, sealed->state.state.status, sealed->state.step_runs);

  // Sealed before anything is stored, so a turn that fails to seal leaves the store untouched. Its
  // time is read from the clock now, whereas the graph receipt closes at the run's timestamp.
  auto turn = seal_governed_graph_turn(run.prepared.runner, run.graph_inputs, sealed->state.step_runs, run.run_id,
                                       base::format_rfc3339_now(), run.run_context.signing);
  if (!turn) return std::unexpected(SkillRunError(turn.error()));
  if (auto stored = persist_graph_receipts(run, *sealed, *turn); !stored) return std::unexpected(stored.error());
  const bool succeeded = sealed->state.state.status == kernel::SequentialGraphStatus::kSucceeded;
  // The outer dereference unwraps the expected and the inner one the optional: with a turn sealed,
  // the result shows that receipt in place of the graph's.
  return build_result(run, summary, succeeded, *turn ? **turn : sealed->receipt);
}

// `previous` is the state that gets sealed, so step runs added by the pass that stopped are not in
// the receipt, the summary or the stored checkpoint.
SkillRunResult finish_graph_checkpoint_run(const GraphEndingRun& run, GraphCheckpoint previous,
                                           const RuntimeError& stop) {
  auto stopped = graph_stop_seal(run.graph.name, stop);
  // A stop of another kind has no sealed ending: the error goes back unchanged and nothing is
  // sealed or stored.
  if (!stopped) return std::unexpected(SkillRunError(stop));
  auto sealed = seal_graph(run, std::move(previous), stopped->closure, std::move(stopped->message));
  if (!sealed) return std::unexpected(sealed.error());
  const JsonObject summary =
      graph_run_summary_json(run.graph.name, sealed->state.state.status, sealed->state.step_runs);
  // A stopped run seals no governed turn, even if the runner declares an act.
  if (auto stored = persist_graph_receipts(run, *sealed, std::nullopt); !stored) return std::unexpected(stored.error());
  return build_result(run, summary, false, sealed->receipt);
}

}  // namespace zelk::runner
