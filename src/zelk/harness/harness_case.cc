/*
 * Turns fixture text into a checked HarnessCase and runs that case to a sealed receipt.
 * build_harness_case checks the document; run_harness_case then picks a route by kind: answers
 * recorded in `caller`, the native graph loop, or a skill whose profile names the runner. Each
 * route that succeeds ends in finished_run, which derives the reported status from the sealed
 * disposition, so a fixture's expected status can shape a result only through the closure that a
 * replay seals. Nothing is kept between cases: all state travels in the case and the context.
 * Errors of the lower layers are wrapped as HarnessError and returned.
 */
#include "zelk/harness/harness_case.h"

#include <fmt/format.h>

#include "zelk/adapters/agent_act_keys.h"
#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_reader.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/kernel/env_names.h"
#include "zelk/parser/graph.h"
#include "zelk/parser/yaml_loader.h"
#include "zelk/receipt/directories.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/runner/adapter_steps.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/graph_loop.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/run_protection.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::harness {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;
using adapters::SkillOutput;
using adapters::SkillOutputStatus;
using base::JsonObject;
using base::JsonValue;
using receipt::ClosureDisposition;

// Membership only picks the error kind in build_harness_case: a name listed here is reported as
// retired, any other extra name as unknown, and both are refused.
constexpr std::string_view kRetiredReceiptFields[] = {"kind",        "owner",           "skill_name",      "graph_name",
                                                      "source_type", "skill_execution", "graph_execution"};

// `second` is filled only for the unsupported mode, where `first` is the mode and `second` the
// field that held it.
HarnessFixtureError fixture_error(HarnessFixtureError::Kind kind, std::string first, std::string second = {}) {
  return HarnessFixtureError{kind, std::move(first), std::move(second)};
}

// A step's status word and disposition for a replayed case with an expected status.
struct CaseClosure {
  // Ends up in reason codes: "failed" gives "process_failed" on a step and "{case name}_failed" on
  // a graph.
  std::string word;
  // What is sealed, and what status_of_disposition later turns into the case's status; it must
  // agree with `word`.
  ClosureDisposition disposition;
};

// Not one to one: kNeedsAgent and kEscalated both seal as deferred, which status_of_disposition
// reads back as kNeedsAgent.
CaseClosure closure_for_expected(HarnessExpectedStatus status) {
  switch (status) {
    case HarnessExpectedStatus::kSealed: return {"closed", ClosureDisposition::kClosed};
    case HarnessExpectedStatus::kFailure: return {"failed", ClosureDisposition::kFailed};
    case HarnessExpectedStatus::kPolicyDenied: return {"blocked", ClosureDisposition::kBlocked};
    case HarnessExpectedStatus::kNeedsAgent:
    case HarnessExpectedStatus::kEscalated: return {"deferred", ClosureDisposition::kDeferred};
  }
  // Reached only by a value with no case above; without it control would run off the end of a
  // function that must return a value.
  return {"closed", ClosureDisposition::kClosed};
}

// Seals one step receipt from an output, be it a recorded answer or, from run_skill_case, that of
// an adapter that ran. The closure comes from the caller and is not checked against
// `answer.status`: an agent task with no recorded answer still seals as closed when the case
// expects kSealed.
std::expected<receipt::Receipt, HarnessError> seal_replayed_step(const HarnessCase& harness_case,
                                                                 const std::string& step_id, const SkillOutput& answer,
                                                                 const CaseClosure& closure, std::string summary,
                                                                 const HarnessRunContext& context) {
  const runner::StepMaterial material = runner::extract_step_artifacts_and_signals(answer);
  runner::StepReceiptRequest request;
  request.reason_code = fmt::format("process_{}", closure.word);
  request.summary = std::move(summary);
  request.harness_name = harness_case.name;
  request.step_id = step_id;
  // Only the address is stored, so `answer` has to outlive the request; both last until this
  // function returns.
  request.output = &answer;
  request.created_at = std::string(kHarnessRunTimestamp);
  request.attempt = 1;
  request.disposition = closure.disposition;
  auto sealed = runner::seal_step_receipt(request, material, {}, context.signing);
  if (!sealed) return std::unexpected(HarnessError(sealed.error()));
  return std::move(*sealed);
}

// The common end of all routes. `sealed` is the receipt of the whole case: the graph's for a
// graph, the single step's otherwise, in which case `step_receipts` stays empty.
HarnessRunResult finished_run(receipt::Receipt sealed, std::vector<receipt::Receipt> step_receipts,
                              std::optional<std::string> output_text, std::vector<runner::StepRun> step_runs = {}) {
  // Read before the next statement moves `sealed` into the result. A blocked seal, for example,
  // reports kPolicyDenied.
  const HarnessExpectedStatus status = status_of_disposition(sealed.seal.disposition);
  return HarnessRunResult{std::move(sealed), std::move(step_receipts), status, std::move(output_text),
                          std::move(step_runs)};
}

// Both members are non-empty once read_graph_replay_steps has built it; that step ids differ from
// each other is not checked.
struct ReplayStep {
  std::string step_id;
  std::string task;
};

// Stops at the first bad item and names its place, counting from 0: a second item without a task
// fails at "metadata.graph_replay_steps.1.task". An empty array passes here and is refused by
// replay_graph_through_fixture.
std::expected<std::vector<ReplayStep>, HarnessError> read_graph_replay_steps(const JsonObject& metadata) {
  const std::string root = "metadata.graph_replay_steps";
  auto it = metadata.find("graph_replay_steps");
  if (it == metadata.end() || !it->second.is_array()) {
    return std::unexpected(HarnessError::invalid_replay_metadata(root, "array is required for fixture replay graphs"));
  }
  std::vector<ReplayStep> steps;
  const auto& items = it->second.as_array();
  for (size_t i = 0; i < items.size(); ++i) {
    if (!items[i].is_object()) {
      return std::unexpected(HarnessError::invalid_replay_metadata(fmt::format("{}.{}", root, i), "object is required"));
    }
    // Filled in the order of `names`, so index 0 is the step id and 1 the task; when both are bad,
    // the step id is the one reported.
    std::string members[2];
    const char* names[2] = {"step_id", "task"};
    for (int m = 0; m < 2; ++m) {
      const JsonValue* value = items[i].find(names[m]);
      const std::string path = fmt::format("{}.{}.{}", root, i, names[m]);
      if (value == nullptr) return std::unexpected(HarnessError::invalid_replay_metadata(path, "field is required"));
      if (!value->is_string() || value->as_string().empty()) {
        return std::unexpected(HarnessError::invalid_replay_metadata(path, "non-empty string is required"));
      }
      members[m] = value->as_string();
    }
    steps.push_back(ReplayStep{std::move(members[0]), std::move(members[1])});
  }
  return steps;
}

// Walks the planned steps in order, seals a receipt for each answer found, then seals a graph
// receipt over them. No graph definition is read and no command is started: the plan comes from
// the metadata and the outputs from `caller`.
std::expected<HarnessRunResult, HarnessError> replay_graph_through_fixture(const HarnessCase& harness_case,
                                                                           const HarnessRunContext& context) {
  auto plan = read_graph_replay_steps(harness_case.metadata);
  if (!plan) return std::unexpected(plan.error());
  std::vector<std::pair<std::string, std::string>> step_tasks;
  for (const ReplayStep& step : *plan) step_tasks.emplace_back(step.step_id, step.task);
  // Assigned for the whole plan at once, since a step's key depends on earlier steps with the same
  // task; asking step by step would miss the repeats. keys[i] belongs to plan step i.
  const std::vector<std::string> keys = replay_answer_keys(step_tasks);

  // `receipts`, `step_ids` and `answers` grow together, one entry per step reached, so the same
  // index means the same step in the loops below.
  std::vector<receipt::Receipt> receipts;
  std::vector<std::string> step_ids;
  std::vector<SkillOutput> answers;
  std::optional<SkillOutput> last_success;
  std::optional<SkillOutput> last;
  bool any_failed = false;
  for (size_t i = 0; i < plan->size(); ++i) {
    const ReplayStep& step = (*plan)[i];
    auto answer = lookup_replay_answer(harness_case.caller, keys[i]);
    // A missing answer does not end up here: it arrives as a failed output and is sealed below.
    // Only an answer that cannot be written as JSON ends the case without a receipt.
    if (!answer) return std::unexpected(HarnessError(answer.error()));
    const bool succeeded = answer->status == SkillOutputStatus::kSuccess;
    // A step without an answer is deferred, not failed. The case's expected status has no say at
    // this level; it is applied to the graph closure only.
    const CaseClosure closure = succeeded ? CaseClosure{"closed", ClosureDisposition::kClosed}
                                          : CaseClosure{"deferred", ClosureDisposition::kDeferred};
    std::string summary = succeeded ? fmt::format("agent-task {} replayed", step.task) : answer->stderr_text;
    auto sealed = seal_replayed_step(harness_case, step.step_id, *answer, closure, std::move(summary), context);
    if (!sealed) return std::unexpected(sealed.error());
    receipts.push_back(std::move(*sealed));
    step_ids.push_back(step.step_id);
    if (succeeded) last_success = *answer;
    answers.push_back(*answer);
    // The move comes last, after the copies above; the test below uses `succeeded`, taken earlier,
    // and not the emptied answer.
    last = std::move(*answer);
    // The failed step keeps its receipt, but later steps are not looked up. With three steps and
    // no answer for the second, two receipts are sealed and the output is that of the first.
    if (!succeeded) {
      any_failed = true;
      break;
    }
  }
  // An empty plan gave the loop nothing to do; it is refused here, before a graph receipt could be
  // sealed over no steps.
  if (plan->empty()) {
    return std::unexpected(
        HarnessError::invalid_replay_metadata("metadata.graph_replay_steps", "at least one replay step is required"));
  }
  // The expected status wins over what happened: with kFailure expected, the graph seals as failed
  // even if every step was answered. Without one, a single unanswered step defers the graph.
  const CaseClosure graph_closure = harness_case.expect.status ? closure_for_expected(*harness_case.expect.status)
                                    : any_failed ? CaseClosure{"deferred", ClosureDisposition::kDeferred}
                                                 : CaseClosure{"closed", ClosureDisposition::kClosed};
  receipt::GraphSealInput input;
  input.run_id = harness_case.name;
  // The input points into `receipts`, so that vector must not grow or be moved until the graph is
  // sealed.
  for (size_t i = 0; i < receipts.size(); ++i) input.steps.push_back({step_ids[i], &receipts[i]});
  input.closed_at = std::string(kHarnessRunTimestamp);
  input.outcome = receipt::GraphClosure{fmt::format("{}_{}", harness_case.name, graph_closure.word),
                                        fmt::format("graph {} replayed through fixture harness", harness_case.name),
                                        graph_closure.disposition};
  auto graph = receipt::seal_graph_receipt(std::move(input), context.signing);
  if (!graph) return std::unexpected(HarnessError(RuntimeError::receipt_invalid(graph.error().message())));
  // Built after the graph seal and before `receipts` is moved into the result, hence copies of the
  // receipts, while the answers can be moved.
  std::vector<runner::StepRun> step_runs;
  for (size_t i = 0; i < receipts.size(); ++i) {
    step_runs.push_back(runner::StepRun{.step_id = step_ids[i], .output = std::move(answers[i]), .receipt = receipts[i]});
  }
  // The last answered step speaks for the graph; the failed one does so only when the first step
  // already had no answer. Both arms are lvalues of one type, so this binds to one of them without
  // a copy.
  const std::optional<SkillOutput>& output = last_success ? last_success : last;
  return finished_run(std::move(*graph), std::move(receipts),
                      output ? std::optional<std::string>(output->stdout_text) : std::nullopt, std::move(step_runs));
}

// Treats the case as a single step whose id is the case name. run_skill_case also comes here for
// agent runners, with the chosen runner filled in.
std::expected<HarnessRunResult, HarnessError> complete_agent_task_step_from_replay(const HarnessCase& harness_case,
                                                                                   const HarnessRunContext& context) {
  const std::string& task = harness_case.runner ? *harness_case.runner : harness_case.name;
  // One pair in gives one key out, so front() has an element, and the temporary vector lives until
  // the lookup has returned.
  auto answer = lookup_replay_answer(harness_case.caller, replay_answer_keys({{harness_case.name, task}}).front());
  if (!answer) return std::unexpected(HarnessError(answer.error()));
  const bool succeeded = answer->status == SkillOutputStatus::kSuccess;
  // As in a graph replay the expected status wins, but without one a missing answer seals as
  // failed here, not as deferred.
  const CaseClosure closure = harness_case.expect.status ? closure_for_expected(*harness_case.expect.status)
                              : succeeded ? CaseClosure{"closed", ClosureDisposition::kClosed}
                                          : CaseClosure{"failed", ClosureDisposition::kFailed};
  auto sealed = seal_replayed_step(harness_case, harness_case.name, *answer, closure,
                                   fmt::format("agent-task {} completed", harness_case.name), context);
  if (!sealed) return std::unexpected(sealed.error());
  return finished_run(std::move(*sealed), {}, answer->stdout_text);
}

// A missing, non-string or different `graph_shape` means a native run. Both callers ask this
// before they need a graph, so a replayed case can do without one.
bool replays_graph(const HarnessCase& harness_case) {
  auto it = harness_case.metadata.find("graph_shape");
  return it != harness_case.metadata.end() && it->second.is_string() && it->second.as_string() == "fixture_replay";
}

// The store a case's run writes besides its commands (the effect state and
// ledgers of its steps go where the command's receipts would): no sandbox
// grant may cover it.
receipt::ReceiptPaths case_store(const HarnessRunContext& context) {
  // Resolved from the command's snapshot and not from the case's environment, so a fixture's `env`
  // entries do not move the store.
  return receipt::resolve_receipt_paths({&context.command_env, ".", std::nullopt, std::nullopt});
}

// What the case's run protects, with the fixture it was read from.
process::ProtectedPaths with_fixture(process::ProtectedPaths paths, const HarnessRunContext& context) {
  // Added to what the runner already protects, not put in its place.
  if (context.fixture_file) paths.definition_files.push_back(*context.fixture_file);
  return paths;
}

// Works on a copy, so one case's entries do not reach the next. The case wins over the context for
// the same name; names are not checked again here, that being done in build_harness_case.
base::Environment case_environment(const HarnessCase& harness_case, const HarnessRunContext& context) {
  base::Environment env = context.env;
  for (const auto& [name, value] : harness_case.env) env.set(name, value);
  return env;
}

// `graph_sandbox`: the sandbox the graph's runner declares, none for a bare
// graph file; `graph_file`: that file, null for a skill's graph.
std::expected<HarnessRunResult, HarnessError> run_native_graph(
    const HarnessCase& harness_case, const parser::GraphDefinition& graph,
    const std::optional<parser::SourceSandbox>& graph_sandbox, const fs::path& base_dir, const fs::path* graph_file,
    std::string run_id, bool seal_on_block, const HarnessRunContext& context) {
  base::Environment env = case_environment(harness_case, context);
  // The given id replaces one inherited from the context; only an entry of the fixture itself
  // keeps its own value.
  if (!harness_case.env.contains("ZELK_RUN_ID")) env.set("ZELK_RUN_ID", std::move(run_id));
  // Must come before `env` is moved into `run` below.
  auto credential = process::resolve_run_credentials(env, std::nullopt);
  if (!credential) return std::unexpected(HarnessError(RuntimeError::credential_delivery(credential.error())));
  runner::GraphRunContext run;
  run.run_timestamp = std::string(kHarnessRunTimestamp);
  run.env = std::move(env);
  run.command_env = context.command_env;
  run.graph_sandbox = graph_sandbox;
  run.store = case_store(context);
  // Wraps the graph in the form protect_graph_run takes. That call is also handed `run` as filled
  // so far, so the environments, sandbox and store are set above it.
  parser::SkillSource source;
  source.type = parser::SourceKind::kGraph;
  source.graph = graph;
  source.sandbox = graph_sandbox;
  run.protected_paths = with_fixture(runner::protect_graph_run(run, base_dir, source, graph_file), context);
  run.signing = context.signing;
  run.credential = std::move(*credential);
  run.effect_families = context.effect_families;
  run.policy = runner::GraphRunPolicy{.step_limit = std::nullopt,
                                      .fanout_mode = runner::FanoutMode::kParallelWaves,
                                      .adapters = &runner::skill_run_adapter_table(),
                                      .seal_on_block = seal_on_block};
  runner::HarnessFixtureHost host(harness_case.caller);
  auto ran = runner::run_graph_from_main(run, base_dir, graph, host);
  if (!ran) return std::unexpected(HarnessError(ran.error()));
  std::vector<receipt::Receipt> step_receipts;
  // Points into the step runs of `ran`; the text is copied out before the return moves that vector
  // away.
  const runner::StepRun* output_run = nullptr;
  for (const runner::StepRun& step : ran->state.step_runs) {
    step_receipts.push_back(step.receipt);
    // No break: the last successful step wins, not the first.
    if (step.output.status == SkillOutputStatus::kSuccess) output_run = &step;
  }
  // With no success the last step speaks for the run; with no steps at all the output text stays
  // unset.
  if (output_run == nullptr && !ran->state.step_runs.empty()) output_run = &ran->state.step_runs.back();
  std::optional<std::string> output_text;
  if (output_run != nullptr) output_text = output_run->output.stdout_text;
  return finished_run(std::move(ran->receipt), std::move(step_receipts), std::move(output_text),
                      std::move(ran->state.step_runs));
}

// "flows/build.yaml" gives "build". The fallback covers a path without a stem and one that is not
// valid UTF-8, since the result becomes part of a run id.
std::string stem_or(const fs::path& path, std::string_view fallback) {
  std::string stem = path.stem().string();
  if (stem.empty() || !base::is_valid_utf8(stem)) return std::string(fallback);
  return stem;
}

// Loads the profile, settles on one runner, then branches on its source kind: a graph goes to
// replay or the native loop, an agent kind to the recorded answer, and the rest to an adapter that
// is really run.
std::expected<HarnessRunResult, HarnessError> run_skill_case(const HarnessCase& harness_case, const fs::path& skill_dir,
                                                             const HarnessRunContext& context) {
  auto manifest = runner::load_skill_run_profile(skill_dir);
  if (!manifest) {
    // Without a profile only a case naming no runner gets anywhere, and then
    // there is nothing to run.
    // path access: whether the skill under harness has a profile, to word the error
    if (!base::can_stat(skill_dir / "X.yaml") && harness_case.runner) {
      return std::unexpected(HarnessError(RuntimeError::unsupported_runner_selection(*harness_case.runner)));
    }
    return std::unexpected(HarnessError(manifest.error()));
  }
  // Points into `manifest`, which therefore has to stay unchanged to the end of the function.
  const parser::RunnerDefinition* runner = nullptr;
  std::string runner_name;
  if (harness_case.runner) {
    auto it = manifest->runners.find(*harness_case.runner);
    if (it == manifest->runners.end()) {
      return std::unexpected(HarnessError(RuntimeError::unsupported_runner_selection(*harness_case.runner)));
    }
    runner_name = it->first;
    runner = &it->second;
  } else {
    // Goes on after the first default to notice a second one, which makes the choice ambiguous and
    // is an error.
    for (const auto& [name, definition] : manifest->runners) {
      if (!definition.is_default) continue;
      if (runner != nullptr) return std::unexpected(HarnessError(RuntimeError::unsupported_runner_selection("default")));
      runner_name = name;
      runner = &definition;
    }
    // A sole runner needs no default mark. Two runners with neither marked fall through to the
    // error below.
    if (runner == nullptr && manifest->runners.size() == 1) {
      runner_name = manifest->runners.begin()->first;
      runner = &manifest->runners.begin()->second;
    }
    if (runner == nullptr) return std::unexpected(HarnessError(RuntimeError::unsupported_runner_selection("default")));
  }

  const parser::SourceKind kind = runner->source.type;
  if (kind == parser::SourceKind::kGraph) {
    // Asked before the graph is required, so a replayed case works with a runner that declares no
    // graph.
    if (replays_graph(harness_case)) return replay_graph_through_fixture(harness_case, context);
    if (!runner->source.graph) {
      return std::unexpected(HarnessError(RuntimeError::skill_validation("graph runner without source.graph")));
    }
    const parser::GraphDefinition graph = runner::bind_graph_step_inputs(*runner->source.graph, harness_case.inputs);
    auto ran = run_native_graph(harness_case, graph, runner->source.sandbox, skill_dir, nullptr,
                                fmt::format("harness-{}", harness_case.name), false, context);
    // A run without steps would otherwise count as a result; a graph file run by run_harness_case
    // has no such check.
    if (ran && ran->step_receipts.empty()) {
      return std::unexpected(HarnessError(
          RuntimeError::skill_validation(fmt::format("graph runner {} produced no steps", runner_name))));
    }
    return ran;
  }
  if (kind == parser::SourceKind::kAgent || kind == parser::SourceKind::kAgentTask) {
    // The copy carries the chosen runner, because the answer key is made from it. A case "smoke"
    // that names no runner, with the default runner "review", is looked up under the task
    // "review", not "smoke".
    HarnessCase answered = harness_case;
    answered.runner = runner_name;
    return complete_agent_task_step_from_replay(answered, context);
  }

  base::Environment env = case_environment(harness_case, context);
  std::error_code cwd_error;
  // The overload with an error code returns an empty path on failure where the other would throw;
  // the run goes on with that.
  const fs::path process_cwd = fs::current_path(cwd_error);
  const runner::ChildRunContext child{base::resolve_cwd_from_env(env, process_cwd), env};
  adapters::AdapterRequest request;
  request.source = runner->source;
  request.name = runner_name;
  request.skill_dir = skill_dir;
  request.inputs = harness_case.inputs;
  request.env = runner::build_skill_child_environment(child, skill_dir, context.command_env);
  request.command_env = context.command_env;
  // Derived from the request itself, so the source, directory, inputs and environments are filled
  // in first.
  request.protected_paths =
      with_fixture(runner::protect_step_run(request, case_store(context), std::nullopt), context);
  // Uses the finished child environment, and has to come before the request is moved into the
  // dispatch.
  auto credential = process::resolve_run_credentials(request.env, std::nullopt);
  if (!credential) return std::unexpected(HarnessError(RuntimeError::credential_delivery(credential.error())));
  request.credential = std::move(*credential);
  // A run that ends badly but yields an output is still sealed, as failed; only an error in place
  // of an output returns without a receipt.
  auto output = runner::dispatch_adapter_by_kind(runner::skill_run_adapter_table(), std::move(request));
  if (!output) return std::unexpected(HarnessError(output.error()));
  const bool succeeded = output->status == SkillOutputStatus::kSuccess;
  // The expected status is left out, unlike in a replay: the adapter ran, so the receipt tells
  // what happened.
  const CaseClosure closure = succeeded ? CaseClosure{"closed", ClosureDisposition::kClosed}
                                        : CaseClosure{"failed", ClosureDisposition::kFailed};
  auto sealed = seal_replayed_step(harness_case, runner_name, *output, closure,
                                   fmt::format("step {} completed", runner_name), context);
  if (!sealed) return std::unexpected(sealed.error());
  return finished_run(std::move(*sealed), {}, output->stdout_text);
}

}  // namespace

// Dispositions without a case of their own, kFailed among them, count as failure. kEscalated never
// comes back from here.
HarnessExpectedStatus status_of_disposition(ClosureDisposition disposition) {
  switch (disposition) {
    case ClosureDisposition::kClosed: return HarnessExpectedStatus::kSealed;
    case ClosureDisposition::kBlocked: return HarnessExpectedStatus::kPolicyDenied;
    case ClosureDisposition::kDeferred: return HarnessExpectedStatus::kNeedsAgent;
    default: return HarnessExpectedStatus::kFailure;
  }
}

// Each check returns at once, so a text with several faults reports only the first. The fixture's
// members are moved out only after all checks have passed.
std::expected<HarnessCase, HarnessError> build_harness_case(std::string_view text) {
  auto fixture = parse_harness_fixture_yaml(text);
  if (!fixture) return std::unexpected(fixture_error(HarnessFixtureError::Kind::kParseYaml, std::move(fixture.error())));
  using K = HarnessFixtureError::Kind;
  if (fixture->name.empty()) return std::unexpected(fixture_error(K::kEmpty, "name"));
  // run_harness_case refuses this kind again, as it takes any HarnessCase, whether or not it was
  // built here.
  if (fixture->kind == HarnessFixtureKind::kMcp) return std::unexpected(fixture_error(K::kUnsupportedMode, "mcp", "kind"));
  if (fixture->kind != HarnessFixtureKind::kAgentTask && (!fixture->target || fixture->target->empty())) {
    return std::unexpected(fixture_error(K::kEmpty, "target"));
  }
  // No runner at all is fine and leaves the choice to the profile; an empty name is not the same
  // thing.
  if (fixture->runner && fixture->runner->empty()) return std::unexpected(fixture_error(K::kEmpty, "runner"));
  // case_environment lays these entries over the run's environment, so this is where such names
  // have to be stopped.
  for (const auto& [name, value] : fixture->env) {
    if (kernel::is_operator_only_env_name(name)) return std::unexpected(fixture_error(K::kOperatorEnv, name));
  }
  // One extra member is reported even if there are more: "kind" gives the retired error for
  // "expect.receipt.kind".
  if (fixture->expect.receipt && !fixture->expect.receipt->extra_fields.empty()) {
    const std::string& first = *fixture->expect.receipt->extra_fields.begin();
    bool retired = false;
    for (std::string_view name : kRetiredReceiptFields) retired = retired || name == first;
    return std::unexpected(fixture_error(retired ? K::kRetiredReceiptField : K::kUnknownReceiptField,
                                         fmt::format("expect.receipt.{}", first)));
  }
  HarnessCase out;
  out.name = std::move(fixture->name);
  out.kind = fixture->kind;
  out.target = fixture->target.value_or("");
  out.runner = std::move(fixture->runner);
  out.inputs = std::move(fixture->inputs);
  out.env = std::move(fixture->env);
  out.caller = std::move(fixture->caller);
  out.metadata = std::move(fixture->metadata);
  out.expect = std::move(fixture->expect);
  return out;
}

std::expected<SkillOutput, RuntimeError> lookup_replay_answer(const JsonObject& caller, const std::string& request_id) {
  SkillOutput output;
  // Set before the lookup, so a missing answer carries the request id as well.
  output.metadata["agent_request_id"] = request_id;
  auto answers = caller.find("answers");
  const JsonValue* answer = nullptr;
  if (answers != caller.end() && answers->second.is_object()) answer = answers->second.find(request_id);
  // JSON null counts as no answer, while false, 0, an empty string or an empty object are answers.
  if (answer == nullptr || answer->is_null()) {
    output.status = SkillOutputStatus::kFailure;
    output.stderr_text = fmt::format("missing replay answer for {}", request_id);
    return output;
  }
  // A string answer keeps its JSON quotes in the output text.
  auto text = base::to_compact_json(*answer);
  if (!text) {
    return std::unexpected(
        RuntimeError::json(fmt::format("serializing replay answer {}", request_id), text.error().message()));
  }
  output.stdout_text = std::move(*text);
  // The status is not set on this path: success relies on SkillOutput starting out as kSuccess.
  output.exit_code = 0;
  return output;
}

// Returns one key per input pair, in input order. Steps "a" and "b" sharing the task "review" get
// "agent_task.review.output" and "agent_task.review.b.output".
std::vector<std::string> replay_answer_keys(const std::vector<std::pair<std::string, std::string>>& step_tasks) {
  std::vector<adapters::AgentActStep> acts;
  for (const auto& [step_id, task] : step_tasks) {
    acts.push_back(adapters::AgentActStep{step_id, adapters::AgentActSourceType::kAgentTask, task, task});
  }
  const adapters::AgentActKeys assigned = adapters::assign_agent_act_keys(acts);
  std::vector<std::string> keys;
  // Read back by step id, so entries with the same id get the same key.
  for (const auto& [step_id, task] : step_tasks) keys.push_back(assigned.at(step_id));
  return keys;
}

std::expected<HarnessRunResult, HarnessError> run_harness_case(const HarnessCase& harness_case, const fs::path& target,
                                                               const HarnessRunContext& context) {
  switch (harness_case.kind) {
    case HarnessFixtureKind::kMcp: return std::unexpected(HarnessError::unsupported_fixture_mode("mcp", "kind"));
    case HarnessFixtureKind::kAgentTask: return complete_agent_task_step_from_replay(harness_case, context);
    case HarnessFixtureKind::kGraph: {
      // Decided before the target is opened: a replay never reads the graph file.
      if (replays_graph(harness_case)) return replay_graph_through_fixture(harness_case, context);
      auto graph = runner::read_graph_file(target);
      if (!graph) return std::unexpected(HarnessError(graph.error()));
      fs::path base_dir = target.parent_path();
      // A bare file name has an empty parent path; "." stands for the same directory.
      if (base_dir.empty()) base_dir = ".";
      // Here a blocked run is asked to seal (`seal_on_block` true), while a skill's graph passes
      // false.
      return run_native_graph(harness_case, *graph, std::nullopt, base_dir, &target,
                              fmt::format("harness-{}", stem_or(target, "graph")), true, context);
    }
    default: return run_skill_case(harness_case, target, context);
  }
}

}  // namespace zelk::harness
