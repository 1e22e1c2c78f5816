/*
 * Turns one tool call into a run of the served skill and the answer that describes it. Defaults
 * are filled in first, and a call still short of a required input is answered with questions
 * before anything runs. Otherwise the call takes its own copy of the environment snapshot, strips
 * the signing variables and goes to the graph loop or to a single adapter step. Both paths seal
 * their receipts and store them before they build an outcome that names a receipt id. A skill that
 * ran and failed is an outcome marked as an error; a RuntimeError means the call gave no such
 * result.
 */
#include "zelk/mcp/tool_call.h"

#include <memory>

#include <fmt/format.h>

#include "zelk/adapters/cli_tool_adapter.h"
#include "zelk/adapters/mcp_adapter.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/signing_settings.h"
#include "zelk/receipt/store.h"
#include "zelk/base/clock.h"
#include "zelk/runner/adapter_steps.h"
#include "zelk/runner/answers.h"
#include "zelk/runner/child_environment.h"
#include "zelk/runner/cli_tool_run.h"
#include "zelk/runner/graph_endings.h"
#include "zelk/runner/graph_loop.h"
#include "zelk/runner/graph_run_state.h"
#include "zelk/runner/resolution_host.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/run_protection.h"

namespace zelk::mcp {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

// Set to the invocation id in the call's own environment, the same id the answers carry as runId.
constexpr std::string_view kRunIdVariable = "ZELK_RUN_ID";

// The signer of one call: the one loaded before serving. `env` (the call's
// copy of the snapshot) keeps no signing variable afterwards.
std::expected<receipt::ConfiguredReceiptSigner, RuntimeError> take_call_signer(const McpSkillTarget& target,
                                                                               base::Environment& env) {
  // Runs before `env` is copied into the command and child environments, so neither copy receives
  // signing material.
  receipt::strip_receipt_signing_env(env);
  // `target.signer` must not be null here. What it points to is itself a result: when loading the
  // signer failed before serving, every call that gets this far fails with that message as
  // receipt_invalid.
  const McpServedSigner& signer = *target.signer;
  if (!signer) return std::unexpected(RuntimeError::receipt_invalid(signer.error().message()));
  return *signer;
}

// Accepts the skill's directory or a file in it: "skills/a/SKILL.md" gives "skills/a" unless that
// path is itself a directory.
fs::path skill_directory_of(const fs::path& path) {
  // path access: the skill reference the user gave zelk mcp serve
  if (base::directory_exists(path)) return path;
  // A bare file name such as "SKILL.md" has an empty parent path, so "." stands for the current
  // directory.
  return path.has_parent_path() ? path.parent_path() : fs::path(".");
}

// Served runs reach local commands and MCP tool servers; every other source
// kind is refused, as a step of a served graph and as the served skill itself.
const runner::AdapterTable& served_adapter_table() {
  // Built whole or not at all: memory that runs short on the way leaves
  // nothing behind, and the next call builds it again.
  static const runner::AdapterTable* table = [] {
    // Calls run on threads of their own; the static's initialization lets one thread build the
    // table while others wait. The unique_ptr frees a half-built table if an allocation throws.
    auto rows = std::make_unique<runner::AdapterTable>(runner::AdapterTable{
        {"cli-tool", adapters::invoke_cli_tool_adapter}, {"mcp", adapters::invoke_mcp_adapter}});
    // A refused kind gets a row of its own, so dispatching it yields unsupported_adapter with the
    // kind's name. A kind that is to be served needs a real adapter above and must leave this
    // list.
    for (parser::SourceKind kind :
         {parser::SourceKind::kCatalog, parser::SourceKind::kA2a, parser::SourceKind::kAgent,
          parser::SourceKind::kAgentTask, parser::SourceKind::kHarnessHook, parser::SourceKind::kGraph,
          parser::SourceKind::kHttp, parser::SourceKind::kExternalAdapter, parser::SourceKind::kThreadOutboxProvider}) {
      // Each lambda captures its own copy of the name, because the table outlives this loop.
      const std::string name(parser::source_kind_name(kind));
      rows->push_back({name, [name](adapters::AdapterRequest) -> runner::AdapterResult {
                         return std::unexpected(RuntimeError::unsupported_adapter(name));
                       }});
    }
    // Ownership passes to the static pointer and the table is never freed, so a call thread still
    // running at exit cannot lose it.
    return rows.release();
  }();
  return *table;
}

// What a served run hands its children: the call's copy of the snapshot
// (without signing material) with what `zelk skill` adds too: PATH, the
// working and project directories and the skill's tool roots, each when the
// snapshot lacks it.
base::Environment served_child_environment(const base::Environment& env, const fs::path& skill_dir) {
  // Without ZELK_CWD in the snapshot, "." makes the server's own working directory the base.
  const std::string cwd(env.text("ZELK_CWD").value_or("."));
  return runner::build_skill_child_environment(runner::ChildRunContext{cwd, env}, skill_dir, env);
}

// Where a served run stores its receipts: where `zelk skill` stores its
// receipts, resolved once for the call.
receipt::ReceiptPaths served_run_store(const McpSkillTarget& target, const base::Environment& env) {
  // Must use the same fallback as served_child_environment, so that children and receipts agree on
  // the working directory.
  const std::string cwd(env.text("ZELK_CWD").value_or("."));
  return receipt::resolve_receipt_paths({&env, cwd, target.receipt_dir, std::nullopt});
}

// Stores a served run's receipts as one unit.
std::expected<void, RuntimeError> store_receipts(const receipt::ReceiptPaths& store,
                                                 const receipt::ConfiguredReceiptSigner& signer,
                                                 const receipt::ReceiptUnit& sealed) {
  auto stored = receipt::write_receipts_to_store(store.receipt_dir, sealed, signer.context());
  if (!stored) return std::unexpected(RuntimeError::receipt_invalid(stored.error().message()));
  return {};
}

// Absent, null and "" all count as missing. Other values count as given, including 0, false, an
// empty array and a string of blanks.
bool is_missing_argument(const JsonObject& arguments, const std::string& name) {
  auto it = arguments.find(name);
  return it == arguments.end() || it->second.is_null() ||
         (it->second.is_string() && it->second.as_string().empty());
}

// For an input "path" without a description the prompt is "Provide path." and the question has no
// description key; with one, the description serves as both.
JsonValue missing_input_question(const std::string& name, const parser::InputDeclaration& input) {
  JsonObject question{{"id", name},
                      {"prompt", input.description ? *input.description : fmt::format("Provide {}.", name)},
                      {"required", true},
                      {"type", input.type}};
  if (input.description) question["description"] = *input.description;
  return question;
}

// The input request asking for every required input the arguments lack, or
// nothing when none is missing.
std::optional<JsonValue> missing_inputs_request(const parser::SkillProfile& skill, const JsonObject& arguments) {
  // The id is built from the names, so the same missing inputs give the same id: skill "My Skill"
  // lacking "repo" and "pr-id", in that order, gives "input.My_Skill.repo.pr_id".
  JsonArray questions;
  std::string id = "input." + sanitize_mcp_identifier(skill.name);
  for (const auto& [name, input] : skill.inputs) {
    if (!input.required || !is_missing_argument(arguments, name)) continue;
    questions.push_back(missing_input_question(name, input));
    id += "." + sanitize_mcp_identifier(name);
  }
  if (questions.empty()) return std::nullopt;
  return JsonObject{{"id", std::move(id)}, {"kind", "input"}, {"questions", std::move(questions)}};
}

// Every outcome is built here, so the structured payload sits under the one key "zelk" in all of
// them.
McpToolCallOutcome make_outcome(std::string text, JsonObject payload, bool is_error) {
  return McpToolCallOutcome{JsonObject{{"zelk", std::move(payload)}}, {std::move(text)}, is_error};
}

// Not marked as an error, since the caller is expected to continue. The count in the text is a
// fixed 1 because the payload carries exactly one request, however many questions that holds.
McpToolCallOutcome needs_agent_outcome(const std::string& skill_name, const std::string& run_id, JsonValue request) {
  JsonObject payload{{"events", JsonArray{}},
                     {"requests", JsonArray{std::move(request)}},
                     {"runId", run_id},
                     {"skillName", skill_name},
                     {"status", "needs_agent"}};
  return make_outcome(fmt::format("{} needs agent input at {}. Continue by rerunning the same skill with --run-id {} "
                                  "--answers answers.json after resolving {} request(s).",
                                  skill_name, run_id, run_id, 1),
                      std::move(payload), false);
}

JsonObject finished_payload(std::string_view status, const std::string& skill_name, const std::string& run_id,
                            const std::string& receipt_id) {
  return JsonObject{{"events", JsonArray{}},
                    {"receiptId", receipt_id},
                    {"runId", run_id},
                    {"skillName", skill_name},
                    {"status", std::string(status)}};
}

// `output`: what a single step printed, shown as the text unless blank; a
// graph run has none.
McpToolCallOutcome completed_outcome(const std::string& skill_name, const std::string& run_id,
                                     const std::string& receipt_id, const std::optional<std::string>& output) {
  JsonObject payload = finished_payload("completed", skill_name, run_id, receipt_id);
  if (output) payload["output"] = *output;
  // Only the text falls back for blank output; the payload keeps what was printed. Output "\n"
  // gives the "completed" sentence as text and "\n" under "output", while "passed\n" is shown
  // untrimmed.
  std::string text = !output || base::trim_unicode(*output).empty()
                         ? fmt::format("{} completed. Inspect receipt {}.", skill_name, receipt_id)
                         : *output;
  return make_outcome(std::move(text), std::move(payload), false);
}

McpToolCallOutcome failed_outcome(const std::string& skill_name, const std::string& run_id,
                                  const std::string& receipt_id, const std::string& detail) {
  const std::string text = fmt::format("{} failed. Inspect receipt {}. {}", skill_name, receipt_id, detail);
  // Trimming removes the space left by an empty detail, and the final newline that stderr text
  // often ends with.
  return make_outcome(std::string(base::trim_unicode(text)), finished_payload("failed", skill_name, run_id, receipt_id),
                      true);
}

// One step through the adapter of the skill's source kind, sealed and
// stored as a single-step run.
std::expected<McpToolCallOutcome, RuntimeError> run_single_step(const McpSkillTarget& target,
                                                                const std::string& run_id, JsonObject inputs,
                                                                const base::Environment& env,
                                                                const receipt::ConfiguredReceiptSigner& signer) {
  const std::string& skill_name = target.skill.name;
  const receipt::ReceiptPaths store = served_run_store(target, env);
  adapters::AdapterRequest request;
  request.source = target.skill.source;
  request.name = skill_name;
  request.skill_dir = skill_directory_of(target.skill_path);
  request.inputs = std::move(inputs);
  request.env = served_child_environment(env, request.skill_dir);
  request.command_env = env;
  // Takes the request as filled in so far, so it must follow the fields above and precede the move
  // into the dispatch.
  request.protected_paths = runner::protect_step_run(request, store, std::nullopt);
  auto executed = runner::dispatch_adapter_by_kind(served_adapter_table(), std::move(request));
  // An adapter error ends the call with nothing sealed or stored, unlike a kFailure output, which
  // gets a receipt below.
  if (!executed) return std::unexpected(executed.error());
  const adapters::SkillOutput& output = *executed;

  const bool failed = output.status == adapters::SkillOutputStatus::kFailure;
  auto sealed = runner::seal_single_step_run(
      run_id, skill_name, output, failed ? receipt::ClosureDisposition::kFailed : receipt::ClosureDisposition::kClosed,
      failed ? "process_failed" : "process_closed", fmt::format("step {} completed", skill_name), signer.context());
  if (!sealed) {
    // Sealing may fail with a RuntimeError inside its own error type; that one is passed on as it
    // is, and others become receipt_invalid.
    const RuntimeError* runtime = sealed.error().runtime();
    return std::unexpected(runtime != nullptr ? *runtime : RuntimeError::receipt_invalid(sealed.error().message()));
  }
  // Stored before the outcome is made, so an answer never names a receipt whose storing failed.
  if (auto stored = store_receipts(store, signer, receipt::ReceiptUnit{{*sealed}, {}}); !stored) {
    return std::unexpected(stored.error());
  }

  const std::string receipt_id = sealed->id.str();
  if (failed) {
    return failed_outcome(skill_name, run_id, receipt_id,
                          output.stderr_text.empty() ? "skill execution failed" : output.stderr_text);
  }
  return completed_outcome(skill_name, run_id, receipt_id, output.stdout_text);
}

// A graph skill on the graph loop: one step first, so an approval gate at
// the start is asked for without anything sealed; then the rest of the
// graph, its receipts sealed under the graph receipt and all stored.
std::expected<McpToolCallOutcome, RuntimeError> run_graph_call(const McpSkillTarget& target, const std::string& run_id,
                                                               const JsonObject& inputs, const base::Environment& env,
                                                               const receipt::ConfiguredReceiptSigner& signer) {
  const parser::SkillSource& source = target.skill.source;
  // A skill can be declared a graph and still carry no graph definition; it is refused before
  // anything is set up.
  if (!source.graph) return std::unexpected(RuntimeError::unsupported_adapter(std::string(parser::source_kind_name(source.type))));
  const std::string& skill_name = target.skill.name;
  const fs::path skill_dir = skill_directory_of(target.skill_path);
  const receipt::ReceiptPaths store = served_run_store(target, env);
  runner::GraphRunContext context;
  context.run_timestamp = base::format_rfc3339_now();
  context.env = served_child_environment(env, skill_dir);
  context.command_env = env;
  context.store = store;
  context.protected_paths = runner::protect_graph_run(context, skill_dir, source);
  context.graph_sandbox = source.sandbox;
  context.signing = signer.context();
  // The limit of one step and `seal_on_block` false belong together: the first run can stop at a
  // gate and leave no receipt.
  context.policy = runner::GraphRunPolicy{.step_limit = 1,
                                          .fanout_mode = runner::FanoutMode::kSequential,
                                          .adapters = &served_adapter_table(),
                                          .seal_on_block = false};
  runner::PendingQueueHost host;
  const parser::GraphDefinition graph = runner::bind_graph_step_inputs(*source.graph, inputs);
  runner::GraphRunState state = runner::build_graph_plan_inputs(graph);
  // A step that fails for good ends the loop with its error, its step run
  // recorded: that run is over, and sealed like one that completed.
  std::optional<RuntimeError> step_failure;
  // True when the run succeeded or a step failed for good, which is also noted in `step_failure`.
  // Other errors, a blocked graph among them, give false and leave the caller to deal with them.
  auto ended = [&](std::expected<void, RuntimeError> ran) {
    if (!ran && ran.error().kind() == RuntimeError::Kind::kSkillFailed) step_failure = ran.error();
    return ran || step_failure;
  };
  auto first = runner::run_graph(state, context, skill_dir, graph, host);
  if (!ended(first)) {
    // Only a block whose first pending request is an approval becomes a question to the caller;
    // any other error is returned.
    const bool asks = first.error().kind() == RuntimeError::Kind::kGraphBlocked && !host.pending().empty() &&
                      host.pending().front().kind() == runner::ResolutionRequest::Kind::kApproval;
    if (!asks) return std::unexpected(first.error());
    auto packets = runner::write_host_request_packets({host.pending().front()});
    if (!packets) return std::unexpected(std::move(packets.error()));
    return needs_agent_outcome(skill_name, run_id, std::move(packets->front()));
  }
  if (!step_failure && state.state.status != kernel::SequentialGraphStatus::kSucceeded) {
    // With the limit still in force a longer graph would not reach its end.
    context.policy.step_limit.reset();
    // The state is moved into the checkpoint and must not be read until the resumed one replaces
    // it.
    auto resumed = runner::resume_graph_state(graph, runner::capture_graph_checkpoint(graph.name, std::move(state)));
    if (!resumed) return std::unexpected(resumed.error());
    state = std::move(*resumed);
    // A gate met in this second run is returned as an error, not asked for, and the call ends
    // before sealing.
    if (auto rest = runner::run_graph(state, context, skill_dir, graph, host); !ended(rest)) {
      return std::unexpected(rest.error());
    }
  }

  const std::string summary = fmt::format("graph {} completed", graph.name);
  auto sealed = runner::seal_and_announce_graph(state, graph.name, context, host,
                                                {"graph_closed", summary, receipt::ClosureDisposition::kClosed}, summary);
  if (!sealed) return std::unexpected(sealed.error());
  auto receipts = runner::graph_receipts_to_store(state.step_runs, *sealed);
  if (!receipts) return std::unexpected(receipts.error());
  if (auto stored = store_receipts(store, signer, *receipts); !stored) return std::unexpected(stored.error());
  const std::string receipt_id = sealed->id.str();
  const kernel::SequentialGraphStatus status = state.state.status;
  // Checked before the status, so the failed step's own message becomes the detail.
  if (step_failure) return failed_outcome(skill_name, run_id, receipt_id, step_failure->message());
  if (status == kernel::SequentialGraphStatus::kSucceeded) {
    return completed_outcome(skill_name, run_id, receipt_id, std::nullopt);
  }
  return failed_outcome(skill_name, run_id, receipt_id,
                        fmt::format("graph ended with status {}", runner::graph_status_display_name(status)));
}

}  // namespace

// Keeps ASCII letters and digits, turns every other character into one '_' and trims '_' from both
// ends only: "a--é b!" gives "a____b". Different names can meet in one result, as "a-b" and "a b"
// do.
std::string sanitize_mcp_identifier(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    if (base::is_ascii_alnum(text[i])) {
      out.push_back(text[i++]);
    } else {
      // Moves `i` past the whole character, so the two bytes of "é" give one '_', not two.
      base::decode_utf8(text, i);
      out.push_back('_');
    }
  }
  const size_t first = out.find_first_not_of('_');
  // Text without a single ASCII letter or digit, the empty text included, gives an empty
  // identifier.
  if (first == std::string::npos) return {};
  return out.substr(first, out.find_last_not_of('_') - first + 1);
}

// `invocation.target` must not be null. The inputs are moved out, but the invocation id stays in
// use as the run id to the end.
std::expected<McpToolCallOutcome, RuntimeError> execute_mcp_tool_call(McpToolInvocation invocation) {
  const McpSkillTarget& target = *invocation.target;
  const parser::SkillProfile& skill = target.skill;
  JsonObject arguments = std::move(invocation.inputs);
  for (const auto& [name, input] : skill.inputs) {
    // Only an absent key gets its default. An explicit null or "" stays, so a required input
    // passed that way is asked for even though it has a default.
    if (input.default_value && !arguments.contains(name)) arguments.emplace(name, *input.default_value);
  }
  // Comes before the signer is taken, so missing inputs are asked for even when the signer could
  // not be loaded.
  if (auto request = missing_inputs_request(skill, arguments)) {
    return needs_agent_outcome(skill.name, invocation.invocation_id, std::move(*request));
  }

  // The target is shared and const, so the run id and the stripping need a copy that belongs to
  // this call.
  base::Environment env = target.env;
  env.set(std::string(kRunIdVariable), invocation.invocation_id);
  auto signer = take_call_signer(target, env);
  if (!signer) return std::unexpected(signer.error());

  if (skill.source.type == parser::SourceKind::kGraph) {
    return run_graph_call(target, invocation.invocation_id, arguments, env, *signer);
  }
  // Kinds other than graph all come here; those that are not served fail in the dispatch with
  // unsupported_adapter.
  return run_single_step(target, invocation.invocation_id, std::move(arguments), env, *signer);
}

}  // namespace zelk::mcp
