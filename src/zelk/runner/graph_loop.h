// The graph run loop, built once for every context that runs graphs: the
// kernel's planner says what happens next, the loop carries it out (a step,
// a fanout group, or a stop) and applies every outcome through the kernel's
// state machine. What differs between skill runs, the harness and served runs
// is the context's GraphRunPolicy, its handler and adapter tables and the
// resolution host; the loop itself is the same.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/kernel/graph_planner.h"
#include "zelk/parser/graph.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/receipt.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/graph_run_state.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {

// One step attempt the loop hands the step executor.
struct StepWorkItem {
  std::string step_id;
  uint32_t attempt = 1;
  bool fanout_branch = false;
};

// Runs the graph from `state` until the planner completes or stops it, a
// step fails for good, or the policy's step limit is reached (success).
// Stops come back as GraphPlanningFailed, GraphBlocked, GraphPaused and
// GraphEscalated, with the state as the loop left it.
std::expected<void, adapters::RuntimeError> run_graph(GraphRunState& state, const GraphRunContext& context,
                                                      const std::filesystem::path& base_dir,
                                                      const parser::GraphDefinition& graph, ResolutionHost& host);

// A graph run to its end with its sealed graph receipt.
struct GraphRunResult {
  GraphRunState state;
  receipt::Receipt receipt;
  std::string graph_name;
};

// Runs the graph from a fresh state without a step limit and seals its graph
// receipt; a blocked or denied run is sealed only under the policy's
// seal_on_block, and returns its error otherwise.
std::expected<GraphRunResult, adapters::RuntimeError> run_graph_from_main(const GraphRunContext& context,
                                                                          const std::filesystem::path& base_dir,
                                                                          const parser::GraphDefinition& graph,
                                                                          ResolutionHost& host);

// Seals the graph receipt over the run's step runs (their kept receipts
// re-sealed under it) and sync points, refreshing every effect family's
// supervisor proofs on the way.
std::expected<receipt::Receipt, adapters::RuntimeError> seal_graph_run_receipt(GraphRunState& state,
                                                                               const std::string& graph_name,
                                                                               const GraphRunContext& context,
                                                                               const receipt::GraphClosure& closure);

// Seals the graph receipt and announces it with `message`: "receipt sealed"
// for a closed run, "abnormal seal" for a stopped one, appended to the run's
// journal and handed to the host, whose refusal is the error.
std::expected<receipt::Receipt, adapters::RuntimeError> seal_and_announce_graph(
    GraphRunState& state, const std::string& graph_name, const GraphRunContext& context, ResolutionHost& host,
    const receipt::GraphClosure& closure, std::string message);

// How a run stopped by a blocked step or a denied authority is sealed: its
// closure and the message announcing it. Other stops are not sealed.
struct GraphStopSeal {
  receipt::GraphClosure closure;
  std::string message;
};
std::optional<GraphStopSeal> graph_stop_seal(const std::string& graph_name, const adapters::RuntimeError& stop);

// The receipts a finished run stores: its own, in order (every step run's
// receipt, except an earlier attempt whose id its step's kept receipt shares,
// and last `graph_receipt`), and the receipts of the graphs its steps nested,
// in step order, each nested run's own before those it nested in turn.
std::expected<receipt::ReceiptUnit, adapters::RuntimeError> graph_receipts_to_store(
    const std::vector<StepRun>& step_runs, const receipt::Receipt& graph_receipt);

// "Pending", "Running", "Succeeded", "Failed", "Paused", "Escalated".
std::string graph_status_display_name(kernel::SequentialGraphStatus status);

// {"graph", "graph_status", "step_outputs", "steps"} of a run: each step
// run's id, skill, status and receipt id, and the latest outputs of each step.
base::JsonObject graph_run_summary_json(const std::string& graph_name, kernel::SequentialGraphStatus status,
                                        const std::vector<StepRun>& step_runs);

// The "harness id" events name a receipt by: its subject reference.
std::string receipt_harness_id(const receipt::Receipt& receipt);

// The graph with every step's inputs replaced by the supplied inputs with the
// step's declared inputs evaluated over them ("$input.a.b", "{{ a.b }}").
parser::GraphDefinition bind_graph_step_inputs(const parser::GraphDefinition& graph, const base::JsonObject& inputs);

// What a declared input value yields against the supplied inputs, or nothing.
std::optional<base::JsonValue> evaluate_input_reference(const base::JsonValue& value, const base::JsonObject& inputs);

// Skips every still-pending step whose `when` condition resolves and does
// not hold, in byte order of step ids.
void skip_guarded_steps(GraphRunState& state, const parser::GraphDefinition& graph, const std::string& at);

// The graph's guards on `step_id`: the first that does not hold blocks the step.
std::expected<void, adapters::RuntimeError> check_step_guard(const parser::GraphDefinition& graph,
                                                             const std::string& step_id,
                                                             const std::vector<StepRun>& runs);

// Runs one attempt and records its outcome. A plain step's error ends the run;
// a fanout branch's error becomes a failed branch.
std::expected<void, adapters::RuntimeError> execute_step_work_item(GraphRunState& state, const GraphRunContext& context,
                                                                   const std::filesystem::path& base_dir,
                                                                   const parser::GraphDefinition& graph,
                                                                   ResolutionHost& host, const StepWorkItem& item);

// Applies a step run's outcome, appends it and emits its closing event. A
// failed attempt of a plain step without retries left ends the run.
std::expected<void, adapters::RuntimeError> finish_step_run(GraphRunState& state, const std::string& at,
                                                            ResolutionHost& host, StepRun run, const StepWorkItem& item,
                                                            bool retry_allowed);

// The text a failed step run ends the run with: its standard error, else its
// trimmed standard output (after "status {}: " for an http status).
std::string step_failure_detail(const adapters::SkillOutput& output);

// The graph's step `step_id`, found at its indexed position or else by a
// scan; null when the graph has no such step.
const parser::GraphStep* find_graph_step(const GraphRunState& state, const parser::GraphDefinition& graph,
                                         const std::string& step_id);

// Attempts allowed for the step: its retry limit, 1 without one.
uint32_t step_max_attempts(const GraphRunState& state, const std::string& step_id);

// The planner's next action over the run's state. Fanout members skipped by
// their `when` are left out of the planner's view, so they are never offered
// again and a wholly skipped group proceeds.
kernel::SequentialGraphAction plan_graph_action(const GraphRunState& state, const kernel::FanoutPolicies& policies);

// Whether the run's settings turn the runtime's indexes off: step runs are
// then found by scanning and fanout branches run one at a time.
bool runtime_indexes_disabled(const RunEnvironment& env);

// The kept step run of every step id (its latest), by id.
std::map<std::string, const StepRun*> latest_step_runs(const GraphRunState& state, const RunEnvironment& env);

}  // namespace zelk::runner
