/*
 * Carries one agent act from request to stored receipt. The invocation is turned into a step
 * source, whose output key names the answer wanted and, unless the caller gives one, the run id.
 * An answer is then sought in the caller's table, in the answers file and from the managed agent,
 * in that order; if the agent is not set up, the run ends early with the request for someone else
 * to answer. An answer decides the disposition, which feeds the output and the receipt. The result
 * is built only after the receipt has been stored.
 */
#include "zelk/runner/agent_run.h"

#include <fmt/format.h>

#include "zelk/adapters/agent_managed.h"
#include "zelk/adapters/agent_request.h"
#include "zelk/base/clock.h"
#include "zelk/base/json_writer.h"
#include "zelk/receipt/receipt_write.h"
#include "zelk/receipt/store.h"
#include "zelk/runner/agent_act_record.h"
#include "zelk/runner/agent_steps.h"
#include "zelk/runner/answers.h"
#include "zelk/runner/cli_tool_run.h"
#include "zelk/runner/id_segment.h"
#include "zelk/runner/skill_run_result.h"
#include "zelk/tools/tool_run.h"

namespace zelk::runner {
namespace {

using adapters::AgentActSourceType;
using adapters::RuntimeError;
using adapters::SkillRunError;
using base::JsonObject;
using base::JsonValue;

// One shape for the three origins of an answer. The origin decides which optional fields are
// filled: a table answer has neither, a file answer has the provenance, a managed agent's answer
// may have the effect.
struct AgentAnswer {
  JsonValue payload;
  std::optional<JsonValue> effect;          // the managed agent's last tool output
  std::optional<base::Reference> provenance;  // the answers file read
};

// The answer a file gives: its `answers` member when that is an object, else
// the document itself, under exactly the output key.
std::expected<AgentAnswer, SkillRunError> answer_from_file(const std::string& path, const std::string& key) {
  auto read = read_answers_document(path);
  if (!read) return std::unexpected(std::move(read.error()));
  if (!read->document.is_object()) return std::unexpected(SkillRunError::failed("answers file must be a JSON object"));
  // Points into `read->document`, so `read` must stay alive until the answer has been copied out.
  const JsonObject* table = &read->document.as_object();
  // With {"answers": {"k": 1}} the key is looked up inside the wrapper, and members beside it are
  // ignored. When `answers` is absent or not an object, the lookup stays on the whole document.
  if (auto wrapped = table->find("answers"); wrapped != table->end() && wrapped->second.is_object()) {
    table = &wrapped->second.as_object();
  }
  auto found = table->find(key);
  if (found == table->end()) return std::unexpected(SkillRunError::failed(fmt::format("answers file did not include {}", key)));
  // The value is copied because `table` is a view of const data; the provenance can be moved, as
  // `read` is not used again.
  return AgentAnswer{found->second, std::nullopt, std::move(read->provenance)};
}

// Gives an empty list when the delivery has no observation, so the act record can be built for
// runs without credentials.
std::vector<base::Reference> credential_refs_of(const process::CredentialDelivery& delivery) {
  std::vector<base::Reference> refs;
  if (delivery.observation) refs = delivery.observation->credential_refs;
  return refs;
}

}  // namespace

SkillRunResult run_agent_skill_step(const PreparedRun& run, adapters::AdapterRequest invocation) {
  const SkillRunRequest& request = run.request;
  const parser::SourceKind kind = invocation.source.type;
  // Other source kinds are refused first, so the two-way choice below may treat everything that is
  // not an agent task as an agent.
  if (kind != parser::SourceKind::kAgent && kind != parser::SourceKind::kAgentTask) {
    return std::unexpected(
        SkillRunError::failed(fmt::format("unsupported agent source type {}", parser::source_kind_name(kind))));
  }
  const AgentActSourceType type =
      kind == parser::SourceKind::kAgentTask ? AgentActSourceType::kAgentTask : AgentActSourceType::kAgent;

  adapters::AgentStepSource source;
  source.skill_name = run.runner_name;
  source.agent = invocation.source.agent;
  source.task = invocation.source.task;
  source.settings = invocation.source.raw;
  source.skill_directory = invocation.skill_dir;
  source.inputs = invocation.inputs;
  source.environment = invocation.env;
  source.outputs = invocation.source.outputs;
  // This key ties the run together: it is looked up in the answers, built into the request and
  // reported when an agent is needed. It has to be derived after the source is filled.
  const std::string key = adapters::agent_output_key(source, type);

  // The run id and the answers file are accepted only as a pair. Both checks come before any file
  // is read or agent started. Answers passed through `run.options` are not bound by this rule.
  if (request.run_id && !request.answers) {
    return std::unexpected(SkillRunError::failed("zelk skill --run-id requires --answers"));
  }
  if (request.answers && !request.run_id) {
    return std::unexpected(SkillRunError::failed("zelk skill --answers requires --run-id"));
  }
  // Without a given id, the id follows from the key alone, so the same step gets the same one
  // again. An agent runner named `r` runs as `run_agent-r-output`.
  const std::string run_id = request.run_id ? *request.run_id : "run_" + sanitize_id_segment(key);

  // The request is built and serialized even if an answer is at hand, so a step that cannot form a
  // valid request fails whatever the origin of its answer. The managed agent takes `act` itself;
  // the needs-agent document takes the serialized value.
  auto act = adapters::build_step_agent_act_request(source, type, key);
  if (!act) return std::unexpected(SkillRunError(act.error()));
  auto request_value = adapters::write_resolution_request(*act);
  if (!request_value) {
    return std::unexpected(
        SkillRunError(RuntimeError::json("serializing native skill contract value", request_value.error().message())));
  }

  std::optional<AgentAnswer> answer;
  // A table without this key is no error; the search goes on to the next origin.
  if (run.options.answers) {
    if (auto it = run.options.answers->find(key); it != run.options.answers->end()) {
      answer = AgentAnswer{it->second, std::nullopt, std::nullopt};
    }
  }
  // Unlike the table, a file that lacks the key ends the run. A caller who named a file never
  // falls through to the managed agent.
  if (!answer && request.answers) {
    auto from_file = answer_from_file(*request.answers, key);
    if (!from_file) return std::unexpected(std::move(from_file.error()));
    answer = std::move(*from_file);
  }
  if (!answer) {
    ManagedAgentAccess access{adapters::ManagedAgentRun{invocation.env, invocation.command_env, invocation.skill_dir,
                                                        invocation.credential, tools::run_managed_agent_tool,
                                                        invocation.protected_paths},
                              run.options.managed_agent_seam};
    // There are three outcomes: an error ends the run, an empty context means no managed agent is
    // available, and a filled one is run.
    auto context = adapters::prepare_managed_agent(access.run);
    // The context error carries "managed agent config error: {}" or
    // "managed agent transport error: {}" as its message.
    if (!context) return std::unexpected(SkillRunError::failed(context.error().second()));
    // Returns before any sealing, so no receipt exists for a run that is still waiting for its
    // answer.
    if (!*context) return build_needs_agent_result(run_id, key, *request_value);
    // The seam runs after preparation and before the loop, the one point where a caller can still
    // change the context that the loop uses, such as its endpoint and client.
    if (access.seam) access.seam(**context);
    auto outcome = adapters::run_managed_agent_loop(**context, *act);
    if (!outcome) return std::unexpected(SkillRunError::failed(std::move(outcome.error())));
    answer = AgentAnswer{std::move(outcome->payload), std::move(outcome->last_tool_output), std::nullopt};
  }

  // The payload alone decides the disposition, and its name goes into the reason code of both
  // kinds of receipt.
  const receipt::ClosureDisposition disposition = agent_act_disposition(answer->payload);
  const std::string name(disposition_name(disposition));
  auto output = agent_act_output(answer->payload, disposition, "serializing answer");
  if (!output) return std::unexpected(SkillRunError::failed(fmt::format("failed to serialize answer: {}", output.error().second())));
  std::vector<base::Reference> evidence;
  // Only an answers file leaves evidence; for the other two origins the list stays empty.
  if (answer->provenance) evidence.push_back(*answer->provenance);

  const receipt::ReceiptSigningContext signing = run.signer.context();
  std::optional<receipt::Receipt> sealed;
  // A runner that declares an act is sealed with its record. If no record comes back, `sealed`
  // stays empty and the plain seal below takes over; a failure to seal an existing record ends the
  // run instead.
  if (invocation.source.act) {
    auto record = build_agent_act_record(*invocation.source.act, invocation.inputs, answer->payload, answer->effect,
                                         credential_refs_of(invocation.credential));
    if (record) {
      // Both the run id and the runner name are sanitized here, because a caller's run id has not
      // been through that step, unlike one derived above.
      AgentActSeal seal{.reason_code = fmt::format("agent_act_{}", name),
                        .summary = fmt::format("agent act sealed ({})", name),
                        .run_segment = sanitize_id_segment(run_id),
                        .segment = sanitize_id_segment(run.runner_name),
                        .sealed_at = base::format_rfc3339_now(),
                        .closed = disposition == receipt::ClosureDisposition::kClosed,
                        .disposition = disposition,
                        .evidence_refs = evidence};
      auto act_receipt = seal_agent_act_receipt(seal, *record, signing);
      if (!act_receipt) return std::unexpected(SkillRunError(act_receipt.error()));
      sealed = std::move(*act_receipt);
    }
  }
  // Reached by runners without a declared act and by those whose act gave no record. From here on
  // `sealed` is filled or the function has returned.
  if (!sealed) {
    auto plain = seal_single_step_run(run_id, run.runner_name, *output, disposition, fmt::format("agent_act_{}", name),
                                      fmt::format("agent act closed with {}", name), signing, evidence);
    if (!plain) return std::unexpected(std::move(plain.error()));
    sealed = std::move(*plain);
  }

  // Storing comes before the result is built, so a run whose receipt could not be written is not
  // reported as sealed.
  auto stored = receipt::write_receipt_to_store(run.receipt_store, *sealed, signing);
  if (!stored) return std::unexpected(SkillRunError::receipt_store(stored.error().message()));
  // Store warnings do not fail the run, and are dropped when the caller gave no callback.
  if (run.options.warn) {
    for (const auto& warning : stored->warnings) run.options.warn(warning);
  }
  auto receipt_json = receipt::receipt_to_json_value(*sealed);
  if (!receipt_json) {
    return std::unexpected(SkillRunError(RuntimeError::json("serializing receipt", receipt_json.error().message())));
  }
  // Takes both the serialized output and the raw payload, since the two are separate forms of the
  // same answer.
  return build_skill_run_result(run.manifest, run_id, *output, answer->payload, *sealed, std::move(*receipt_json));
}

}  // namespace zelk::runner
