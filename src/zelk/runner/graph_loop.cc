/*
 * Drives a graph run step by step. Each pass of the loop skips steps whose condition fails, asks
 * the kernel planner for the next action, carries it out, and records the outcome in the shared
 * GraphRunState, from which the next pass plans again. A step goes through its guard check, the
 * start event and transition, input binding and execution, and then finish_step_run, which appends
 * it to `step_runs` and updates the index. Stops come back as errors; the blocked and denied ones
 * can be turned into a sealed receipt. The remaining functions bind graph inputs before a run and
 * build the summary, the sealed receipt and the set of receipts to store after it.
 */
#include "zelk/runner/graph_loop.h"

#include <limits>
#include <set>

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/receipt_read.h"
#include "zelk/receipt/receipt_names.h"
#include "zelk/runner/fanout.h"
#include "zelk/runner/agent_steps.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/runtime_events.h"
#include "zelk/runner/step_references.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;
using kernel::SequentialGraphStepStatus;
namespace action = kernel::graph_action;
namespace event = kernel::graph_event;

// Whether the step names a nested skill (no run object, no tool).
bool is_nested_skill_step(const parser::GraphStep& step) { return step.skill && !step.tool && !step.run; }

// Splits "a.b.c" at every dot.
std::vector<std::string_view> split_path(std::string_view path) {
  // Empty parts are kept, so the result has one part more than there are dots: "a..b" gives "a",
  // "" and "b", and an empty path gives one empty part.
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = path.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(path.substr(start));
      return parts;
    }
    parts.push_back(path.substr(start, dot - start));
    start = dot + 1;
  }
}

// Returns a pointer into `inputs`, or null when the path leads nowhere. With inputs {"a": {"b":
// 1}}, "a.b" finds 1, while "a.b.c" gives null because 1 has no members.
const JsonValue* lookup_path(const JsonObject& inputs, std::string_view path) {
  std::vector<std::string_view> parts = split_path(path);
  const JsonObject* object = &inputs;
  const JsonValue* value = nullptr;
  for (std::string_view part : parts) {
    if (object == nullptr) return nullptr;
    auto it = object->find(std::string(part));
    if (it == object->end()) return nullptr;
    value = &it->second;
    // A value that isn't an object is fine as the last part; null here makes the lookup fail only
    // if another part follows. Arrays can't be entered by index.
    object = value->is_object() ? &value->as_object() : nullptr;
  }
  return value;
}

}  // namespace

// Tries the indexed position first and falls back to a scan. The returned pointer refers into
// `graph`.
const parser::GraphStep* find_graph_step(const GraphRunState& state, const parser::GraphDefinition& graph,
                                         const std::string& step_id) {
  auto it = state.steps.positions.find(step_id);
  // The index was built from the state, not from this `graph`, so the position is trusted only
  // after the bounds and the id agree.
  if (it != state.steps.positions.end() && it->second < graph.steps.size() && graph.steps[it->second].id == step_id) {
    return &graph.steps[it->second];
  }
  for (const parser::GraphStep& step : graph.steps) {
    if (step.id == step_id) return &step;
  }
  return nullptr;
}

// Counts the first try: 3 means one run and up to two retries. A step without a retry setting, or
// one the index doesn't know, gets a single attempt.
uint32_t step_max_attempts(const GraphRunState& state, const std::string& step_id) {
  auto it = state.steps.positions.find(step_id);
  const auto& definitions = state.steps.definitions;
  if (it != state.steps.positions.end() && it->second < definitions.size() && definitions[it->second].id == step_id) {
    const auto& retry = definitions[it->second].retry;
    return retry ? retry->max_attempts : 1;
  }
  return 1;
}

std::expected<receipt::ReceiptUnit, RuntimeError> graph_receipts_to_store(const std::vector<StepRun>& step_runs,
                                                                          const receipt::Receipt& graph_receipt) {
  std::map<std::string, size_t> kept;
  // Later runs overwrite earlier ones, leaving the position of each step's last attempt. With step
  // "a" at 0 and 2, kept["a"] is 2: run 0 is left out below if its receipt id equals run 2's, and
  // stored if the ids differ.
  for (size_t i = 0; i < step_runs.size(); ++i) kept[step_runs[i].step_id] = i;
  receipt::ReceiptUnit unit;
  for (size_t i = 0; i < step_runs.size(); ++i) {
    const StepRun& run = step_runs[i];
    // Comes before the duplicate check, so nested receipts are kept even for an attempt whose own
    // receipt is left out.
    for (const JsonValue& document : run.nested_graph_receipts) {
      auto text = base::to_compact_json(document);
      // The reader works on text, so the stored JSON is written out and parsed again. A
      // serialization failure is wrapped as a read error so that both cases share the message
      // below.
      auto read = text ? receipt::read_receipt(*text)
                       : base::ReadResult<receipt::Receipt>(std::unexpected(base::ReadError{text.error().message()}));
      if (!read) {
        return std::unexpected(RuntimeError::receipt_invalid(
            fmt::format("nested graph receipt of step {} is unreadable: {}", run.step_id, read.error().to_string())));
      }
      unit.nested.push_back(std::move(*read));
    }
    // The content address leaves lineage out: an earlier attempt identical to
    // the kept one has its id, and storing it would refuse the kept one.
    const size_t last = kept[run.step_id];
    if (i != last && run.receipt.id == step_runs[last].receipt.id) continue;
    unit.own.push_back(run.receipt);
  }
  unit.own.push_back(graph_receipt);
  return unit;
}

std::string graph_status_display_name(kernel::SequentialGraphStatus status) {
  std::string name(kernel::graph_status_name(status));
  // The arithmetic holds only for a lower-case ASCII first letter: 's' becomes 'S'.
  if (!name.empty()) name[0] = static_cast<char>(name[0] - 'a' + 'A');
  return name;
}

JsonObject graph_run_summary_json(const std::string& graph_name, kernel::SequentialGraphStatus status,
                                  const std::vector<StepRun>& step_runs) {
  JsonObject step_outputs;
  base::JsonArray steps;
  for (const StepRun& run : step_runs) {
    // Outputs are keyed by step, so a later attempt replaces an earlier one, while `steps` gets an
    // entry per attempt. A step that failed once and then succeeded has one set of outputs and two
    // entries; a skipped step has neither.
    step_outputs.insert_or_assign(run.step_id, run.outputs);
    steps.push_back(
        JsonObject{{"receipt_id", run.receipt.id.str()},
                   {"skill", run.skill},
                   {"status", run.output.status == adapters::SkillOutputStatus::kSuccess ? "success" : "failure"},
                   {"step_id", run.step_id}});
  }
  return JsonObject{{"graph", graph_name},
                    {"graph_status", graph_status_display_name(status)},
                    {"step_outputs", std::move(step_outputs)},
                    {"steps", std::move(steps)}};
}

std::string receipt_harness_id(const receipt::Receipt& receipt) { return receipt.subject.ref.uri.str(); }

// An empty result means a reference that found nothing, which callers must tell apart from a found
// JSON null. Strings that aren't references, numbers, booleans and null come back unchanged.
std::optional<JsonValue> evaluate_input_reference(const JsonValue& value, const JsonObject& inputs) {
  if (value.is_string()) {
    const std::string& text = value.as_string();
    if (text.size() >= 7 && text.starts_with("$input.")) {
      // Drops the 7 characters of "$input.", so "$input.user.name" looks up "user.name".
      const JsonValue* found = lookup_path(inputs, std::string_view(text).substr(7));
      return found != nullptr ? std::optional<JsonValue>(*found) : std::nullopt;
    }
    // The whole string must be the reference. "{{ user.name }}" looks up "user.name", but "Hi
    // {{name}}" stays literal text, as there is no substitution inside a string.
    if (text.starts_with("{{") && text.ends_with("}}")) {
      std::string_view inner = text;
      while (!inner.empty() && inner.front() == '{') inner.remove_prefix(1);
      while (!inner.empty() && inner.back() == '}') inner.remove_suffix(1);
      const JsonValue* found = lookup_path(inputs, base::trim_unicode(inner));
      return found != nullptr ? std::optional<JsonValue>(*found) : std::nullopt;
    }
    return value;
  }
  if (value.is_array()) {
    base::JsonArray out;
    for (const JsonValue& element : value.as_array()) {
      // An element that doesn't resolve is dropped and later ones move up: ["$input.a", "x"]
      // without an input "a" becomes ["x"].
      if (auto evaluated = evaluate_input_reference(element, inputs)) out.push_back(std::move(*evaluated));
    }
    return JsonValue(std::move(out));
  }
  if (value.is_object()) {
    JsonObject out;
    for (const auto& [key, member] : value.as_object()) {
      // Unresolved members are left out rather than set to null, at whatever depth they occur.
      if (auto evaluated = evaluate_input_reference(member, inputs)) out.emplace(key, std::move(*evaluated));
    }
    return JsonValue(std::move(out));
  }
  return value;
}

// Each step starts from the full graph inputs, with its own declarations laid over them.
// References are evaluated against the original `inputs`, never against `effective`, so
// declarations can't see each other and their order doesn't matter.
parser::GraphDefinition bind_graph_step_inputs(const parser::GraphDefinition& graph, const JsonObject& inputs) {
  parser::GraphDefinition bound = graph;
  for (parser::GraphStep& step : bound.steps) {
    JsonObject effective = inputs;
    for (const auto& [name, declared] : step.inputs) {
      if (auto value = evaluate_input_reference(declared, inputs)) {
        effective.insert_or_assign(name, std::move(*value));
      } else {
        // Without this, a graph input of the same name would show through. With inputs {"env":
        // "prod"} and a step declaring env as "$input.region", an absent region leaves the step
        // with no env instead of "prod".
        effective.erase(name);
      }
    }
    step.inputs = std::move(effective);
  }
  return bound;
}

void skip_guarded_steps(GraphRunState& state, const parser::GraphDefinition& graph, const std::string& at) {
  std::set<std::string> skipped;
  for (const parser::GraphStep& step : graph.steps) {
    if (!step.when) continue;
    const JsonValue* value = resolve_step_reference(step.when->field, state.step_runs);
    // The field can't be read yet, so the condition stays undecided and is tried again on the next
    // pass of the loop.
    if (value == nullptr) continue;
    // A condition with no comparison holds as soon as its field resolves. `not_equals` is looked
    // at only when `equals` is absent.
    bool holds = true;
    if (step.when->equals) {
      holds = base::json_values_match(*value, *step.when->equals);
    } else if (step.when->not_equals) {
      holds = !base::json_values_match(*value, *step.when->not_equals);
    }
    if (!holds) skipped.insert(step.id);
  }
  for (const std::string& step_id : skipped) {
    for (const auto& step_state : state.state.steps) {
      if (step_state.step_id != step_id) continue;
      // The same condition is evaluated on each pass, so steps that have started, finished or been
      // skipped already must be left alone here.
      if (step_state.status == SequentialGraphStepStatus::kPending) {
        kernel::transition_sequential_graph(state.state, event::StepSkipped{step_id, at});
      }
      break;
    }
  }
}

// Stricter than a step's `when` condition: a guard that isn't met stops the graph instead of
// skipping the step. A step may have several guards; they are checked in declared order and the
// first refusal is reported.
std::expected<void, RuntimeError> check_step_guard(const parser::GraphDefinition& graph, const std::string& step_id,
                                                   const std::vector<StepRun>& runs) {
  if (!graph.guards) return {};
  for (const parser::GraphGuard& guard : *graph.guards) {
    if (guard.step != step_id) continue;
    const JsonValue* value = resolve_step_reference(guard.field, runs);
    std::optional<std::string> refusal;
    // An unreadable field refuses, where `when` would wait: the step is about to run, so there is
    // no later chance to decide.
    if (value == nullptr) {
      refusal = fmt::format("guard '{}' is unresolved", guard.step);
    } else if (guard.equals && !base::json_values_match(*value, *guard.equals)) {
      refusal = fmt::format("guard '{}' expected {}", guard.step, json_value_text(*guard.equals));
    } else if (guard.not_equals && base::json_values_match(*value, *guard.not_equals)) {
      refusal = fmt::format("guard '{}' must not equal {}", guard.step, json_value_text(*guard.not_equals));
    } else if (!guard.equals && !guard.not_equals) {
      refusal = fmt::format("guard '{}' has no comparison", guard.step);
    }
    if (refusal) return std::unexpected(RuntimeError::graph_blocked(step_id, std::move(*refusal)));
  }
  return {};
}

std::string step_failure_detail(const adapters::SkillOutput& output) {
  // Stderr with something other than whitespace wins and is returned untrimmed; stdout is
  // consulted only when it is blank.
  if (!base::trim_unicode(output.stderr_text).empty()) return output.stderr_text;
  std::string prefix;
  if (auto it = output.metadata.find("http_status"); it != output.metadata.end() && it->second.is_string()) {
    // With http_status "503" and stdout " busy\n" the detail is "status 503: busy"; with blank
    // stdout the prefix stands before the fallback text.
    prefix = fmt::format("status {}: ", it->second.as_string());
  }
  const std::string_view stdout_text = base::trim_unicode(output.stdout_text);
  return prefix + (stdout_text.empty() ? std::string("step failed with no error output") : std::string(stdout_text));
}

// Presence alone counts: the variable set to "0" or to nothing disables the indexes too.
bool runtime_indexes_disabled(const RunEnvironment& env) { return env.contains("ZELK_RUNTIME_DISABLE_INDEXES"); }

// The pointers refer into `state.step_runs` and dangle once a run is appended, so use the map
// before finish_step_run is called. Both branches give the latest run per step, since the scan
// lets later entries overwrite earlier ones.
std::map<std::string, const StepRun*> latest_step_runs(const GraphRunState& state, const RunEnvironment& env) {
  std::map<std::string, const StepRun*> latest;
  if (runtime_indexes_disabled(env)) {
    for (const StepRun& run : state.step_runs) latest[run.step_id] = &run;
    return latest;
  }
  for (const auto& [step_id, position] : state.step_run_index) {
    // A position past the end is ignored, so such a step is missing from the map instead of being
    // read out of bounds.
    if (position < state.step_runs.size()) latest[step_id] = &state.step_runs[position];
  }
  return latest;
}

// Moves the kernel's step state on, records the run and emits the act's closing event. `run` is
// moved into `step_runs`, so whatever is needed from it must be read before that.
std::expected<void, RuntimeError> finish_step_run(GraphRunState& state, const std::string& at, ResolutionHost& host,
                                                  StepRun run, const StepWorkItem& item, bool retry_allowed) {
  const std::string act_id = step_act_id(item.step_id);
  if (run.output.status == adapters::SkillOutputStatus::kFailure) {
    const std::string& stderr_text = run.output.stderr_text;
    kernel::transition_sequential_graph(
        state.state,
        event::StepFailed{item.step_id, at, stderr_text.empty() ? "cli-tool failed without stderr" : stderr_text});
    if (auto heard = host.receive_text(fmt::format("step {} failed", item.step_id)); !heard) return heard;
    if (auto emitted = emit_runtime_event(
            state.journal, host, runtime_event::ActClosed{act_id, item.step_id, receipt::ClosureDisposition::kFailed});
        !emitted) {
      return emitted;
    }
    // Taken now because the run is moved away two statements later, while the error at the end
    // still needs the text.
    std::string detail = step_failure_detail(run.output);
    // The current size is the position the run is about to get, so the index must be set before
    // the append.
    state.step_run_index[item.step_id] = state.step_runs.size();
    state.step_runs.push_back(std::move(run));
    // A failed step is no error while something else can still settle it: another attempt, or the
    // group's sync decision for a branch. In those cases the planner acts on the recorded failure.
    if (retry_allowed || item.fanout_branch) return {};
    return std::unexpected(RuntimeError::skill_failed(item.step_id, std::move(detail)));
  }
  kernel::transition_sequential_graph(
      state.state, event::StepSucceeded{item.step_id, at, run.receipt.id.str(), run.admission_witness, run.outputs});
  state.step_run_index[item.step_id] = state.step_runs.size();
  state.step_runs.push_back(std::move(run));
  return emit_runtime_event(state.journal, host,
                            runtime_event::ActClosed{act_id, item.step_id, receipt::ClosureDisposition::kClosed});
}

std::expected<void, RuntimeError> execute_step_work_item(GraphRunState& state, const GraphRunContext& context,
                                                         const std::filesystem::path& base_dir,
                                                         const parser::GraphDefinition& graph, ResolutionHost& host,
                                                         const StepWorkItem& item) {
  const parser::GraphStep* step = find_graph_step(state, graph, item.step_id);
  if (step == nullptr) return std::unexpected(RuntimeError::step_missing(item.step_id));
  // Checked before the start event and transition, so a refused step is never marked as started,
  // neither in the journal nor in the kernel state.
  if (auto guarded = check_step_guard(graph, step->id, state.step_runs); !guarded) return guarded;
  const uint32_t max_attempts = step_max_attempts(state, step->id);

  if (auto emitted =
          emit_runtime_event(state.journal, host, runtime_event::ActStarted{step_act_id(step->id), step->id});
      !emitted) {
    return emitted;
  }
  kernel::transition_sequential_graph(state.state, event::StartStep{step->id, context.run_timestamp});

  // Gathers errors from resolving, binding and executing in one result, so that all three are
  // handled in a single place below.
  StepResult executed = [&]() -> StepResult {
    std::shared_ptr<const ResolvedNestedSkill> nested;
    if (is_nested_skill_step(*step)) {
      auto resolved = resolve_nested_skill_cached(state, base_dir, *step, context.env);
      if (!resolved) return std::unexpected(resolved.error());
      nested = std::move(*resolved);
    }
    // Binding finishes before the run is recorded, so the pointers in this temporary map are still
    // valid while they are read.
    auto inputs = bind_step_context_inputs(*step, latest_step_runs(state, context.env));
    if (!inputs) return std::unexpected(inputs.error());
    // Whether another skill step runs an agent decides the keys, so every
    // act's key stays what the run's first pass reported.
    const adapters::NestedAgentActLookup nested_acts =
        [&](const parser::GraphStep& other) -> std::optional<adapters::NestedAgentAct> {
      if (!is_nested_skill_step(other)) return std::nullopt;
      auto resolved = resolve_nested_skill_cached(state, base_dir, other, context.env);
      // Another step's skill that can't be resolved counts as having no agent act; that failure
      // must not stop the present step.
      return resolved ? nested_agent_act((*resolved)->source) : std::nullopt;
    };
    std::string act_id = graph_step_act_id(graph, *step, nested_acts);
    return execute_graph_step(StepHandlerContext{context, *step, base_dir, graph.name, host, std::move(*inputs),
                                                 item.attempt, std::move(nested), std::nullopt, std::move(act_id)});
  }();
  if (!executed) {
    // Outside a group the error ends the run as it is. For a branch it is turned into a failed
    // step run, so that the group's sync decision can weigh it like any other failure.
    if (!item.fanout_branch) return std::unexpected(executed.error());
    executed = fail_step_run_from_error(context, *step, graph.name, item.attempt, executed.error());
    if (!executed) return std::unexpected(executed.error());
  }
  // With three attempts allowed, attempts 1 and 2 may be followed by another, and attempt 3 may
  // not.
  return finish_step_run(state, context.run_timestamp, host, std::move(*executed), item, item.attempt < max_attempts);
}

kernel::SequentialGraphAction plan_graph_action(const GraphRunState& state, const kernel::FanoutPolicies& policies) {
  const auto& definitions = state.steps.definitions;
  const auto& states = state.state.steps;
  bool skipped_member = false;
  for (size_t i = 0; i < definitions.size() && i < states.size(); ++i) {
    // Only skipped members of a fanout group matter here; a skipped step outside a group stays
    // visible to the planner.
    if (definitions[i].fanout_group && states[i].status == SequentialGraphStepStatus::kSkipped) skipped_member = true;
  }
  // The usual case plans on the state's own vectors and index, without copying.
  if (!skipped_member)
    return kernel::plan_sequential_graph_transition(states, definitions, state.steps.index, policies, nullptr);

  // Plans as if the skipped members had never belonged to their group: a group of three with one
  // skipped is shown to the planner as a group of two. The state itself isn't changed.
  std::vector<kernel::SequentialGraphStepDefinition> view_definitions;
  std::vector<kernel::SequentialGraphStepState> view_states;
  for (size_t i = 0; i < definitions.size(); ++i) {
    const bool skipped = i < states.size() && states[i].status == SequentialGraphStepStatus::kSkipped;
    if (definitions[i].fanout_group && skipped) continue;
    view_definitions.push_back(definitions[i]);
    if (i < states.size()) view_states.push_back(states[i]);
  }
  // Removing entries shifts the ones behind them, so the state's index no longer fits: with
  // definitions a, b, c and b removed, c moves from position 2 to 1.
  const kernel::StepIndex view_index = kernel::index_steps_by_id(view_definitions);
  return kernel::plan_sequential_graph_transition(view_states, view_definitions, view_index, policies, nullptr);
}

// Success means either that the graph completed or that the step limit was reached; the status in
// `state` tells which.
std::expected<void, RuntimeError> run_graph(GraphRunState& state, const GraphRunContext& context,
                                            const std::filesystem::path& base_dir, const parser::GraphDefinition& graph,
                                            ResolutionHost& host) {
  const std::optional<size_t> limit = context.policy.step_limit;
  if (limit && *limit == 0) return {};
  const kernel::FanoutPolicies& policies = graph.fanout_groups;
  // The limit applies to runs added by this call, so runs restored from a checkpoint don't count
  // towards it.
  const size_t start = state.step_runs.size();
  while (true) {
    // Repeated before each plan, because the run just recorded may have made another step's
    // condition readable.
    skip_guarded_steps(state, graph, context.run_timestamp);
    kernel::SequentialGraphAction next = plan_graph_action(state, policies);
    if (auto* run = std::get_if<action::RunStep>(&next)) {
      auto executed =
          execute_step_work_item(state, context, base_dir, graph, host, {run->step_id, run->attempt, false});
      if (!executed) return executed;
    } else if (auto* fanout = std::get_if<action::RunFanout>(&next)) {
      auto executed = run_fanout_group(state, context, base_dir, graph, host, *fanout);
      if (!executed) return executed;
    } else if (std::holds_alternative<action::Complete>(next)) {
      kernel::transition_sequential_graph(state.state, event::Complete{});
      return {};
    } else if (auto* failed = std::get_if<action::Failed>(&next)) {
      return std::unexpected(halt_graph_on_fanout_decision(state, graph, *failed));
    } else if (auto* blocked = std::get_if<action::Blocked>(&next)) {
      // The sync point must be recorded before leaving, since the error carries just the step id
      // and the reason.
      if (blocked->sync_decision) record_fanout_sync_point(state, graph, *blocked->sync_decision);
      return std::unexpected(RuntimeError::graph_blocked(blocked->step_id, blocked->reason));
    } else if (auto* paused = std::get_if<action::Paused>(&next)) {
      return std::unexpected(pause_graph_on_fanout_decision(state, graph, *paused));
    } else if (auto* escalated = std::get_if<action::Escalated>(&next)) {
      return std::unexpected(escalate_graph_on_fanout_decision(state, graph, *escalated));
    }
    // Checked after a whole action, so a group isn't cut in half: with a limit of 1, a group of
    // three branches still adds its three runs before returning. Failed attempts count too. The
    // first size comparison keeps the unsigned subtraction from wrapping.
    if (limit && state.step_runs.size() >= start && state.step_runs.size() - start >= *limit) return {};
  }
}

std::expected<receipt::Receipt, RuntimeError> seal_graph_run_receipt(GraphRunState& state,
                                                                     const std::string& graph_name,
                                                                     const GraphRunContext& context,
                                                                     const receipt::GraphClosure& closure) {
  receipt::GraphSealInput input;
  input.run_id = graph_name;
  // Passes pointers to the receipts inside `step_runs`, so that vector must not change until
  // sealing has returned.
  for (StepRun& run : state.step_runs) input.steps.push_back({run.step_id, &run.receipt});
  input.sync = state.sync_points;
  // The run's timestamp, not the clock, so the closing time agrees with the time on the step
  // transitions.
  input.closed_at = context.run_timestamp;
  input.outcome = closure;
  input.refresh_proofs = supervisor_proof_refresh(context.effect_families, state.step_runs);
  auto sealed = receipt::seal_graph_receipt(std::move(input), context.signing);
  if (!sealed) return std::unexpected(RuntimeError::receipt_invalid(sealed.error().message()));
  return std::move(*sealed);
}

std::expected<receipt::Receipt, RuntimeError> seal_and_announce_graph(
    GraphRunState& state, const std::string& graph_name, const GraphRunContext& context, ResolutionHost& host,
    const receipt::GraphClosure& closure, std::string message) {
  auto sealed = seal_graph_run_receipt(state, graph_name, context, closure);
  if (!sealed) return std::unexpected(sealed.error());
  // The event names the sealed receipt's id, so it can't be built before sealing has succeeded.
  runtime_event::Closure announced{sealed->id.str(), receipt_harness_id(*sealed), sealed->seal.disposition,
                                   std::move(message)};
  RuntimeEvent sealed_event = closure.disposition == receipt::ClosureDisposition::kClosed
                                  ? RuntimeEvent(runtime_event::ReceiptSealed{announced})
                                  : RuntimeEvent(runtime_event::AbnormalSeal{announced});
  // Also appends the event to `state.journal`, so a checkpoint has to be captured after this call
  // to contain it. If emitting fails, the receipt is discarded and the error returned.
  if (auto emitted = emit_runtime_event(state.journal, host, sealed_event); !emitted) {
    return std::unexpected(emitted.error());
  }
  return std::move(*sealed);
}

// Produces two texts: the closure's summary includes the reason, the announced message leaves it
// out. A guard refusal could read "graph deploy blocked at build: guard 'build' is unresolved" in
// the first and end after "build" in the second.
std::optional<GraphStopSeal> graph_stop_seal(const std::string& graph_name, const RuntimeError& stop) {
  if (stop.kind() == RuntimeError::Kind::kGraphBlocked) {
    return GraphStopSeal{
        {"graph_blocked", fmt::format("graph {} blocked at {}: {}", graph_name, stop.first(), stop.second()),
         receipt::ClosureDisposition::kBlocked},
        fmt::format("graph {} blocked at {}", graph_name, stop.first())};
  }
  // The error's fields are ordered differently here: what was denied comes first and the step
  // second, so the message takes `second()` where the blocked case takes `first()`.
  if (stop.kind() == RuntimeError::Kind::kAuthorityDenied) {
    return GraphStopSeal{
        {"authority_denied",
         fmt::format("graph {} denied {} at {}: {}", graph_name, stop.first(), stop.second(), stop.third()),
         receipt::ClosureDisposition::kBlocked},
        fmt::format("graph {} blocked at {}", graph_name, stop.second())};
  }
  return std::nullopt;
}

std::expected<GraphRunResult, RuntimeError> run_graph_from_main(const GraphRunContext& context,
                                                                const std::filesystem::path& base_dir,
                                                                const parser::GraphDefinition& graph,
                                                                ResolutionHost& host) {
  GraphRunContext unlimited = context;
  // run_graph also returns success when it reaches a limit, so the limit is lifted to make success
  // mean completion; otherwise an unfinished graph would be sealed as closed below.
  unlimited.policy.step_limit.reset();
  GraphRunState state = build_graph_plan_inputs(graph);
  auto ran = run_graph(state, unlimited, base_dir, graph, host);
  if (ran) {
    const std::string summary = fmt::format("graph {} completed", graph.name);
    auto sealed = seal_and_announce_graph(state, graph.name, context, host,
                                          {"graph_closed", summary, receipt::ClosureDisposition::kClosed}, summary);
    if (!sealed) return std::unexpected(sealed.error());
    return GraphRunResult{std::move(state), std::move(*sealed), graph.name};
  }
  std::optional<GraphStopSeal> stop;
  // When the policy doesn't ask for sealing, or the error is of another kind, `stop` stays empty
  // and the original error is returned without a receipt.
  if (context.policy.seal_on_block) stop = graph_stop_seal(graph.name, ran.error());
  if (!stop) return std::unexpected(ran.error());
  // Seals the state as it stood when the run stopped, including the step runs recorded up to then.
  auto sealed = seal_and_announce_graph(state, graph.name, context, host, stop->closure, std::move(stop->message));
  if (!sealed) return std::unexpected(sealed.error());
  return GraphRunResult{std::move(state), std::move(*sealed), graph.name};
}

}  // namespace zelk::runner
