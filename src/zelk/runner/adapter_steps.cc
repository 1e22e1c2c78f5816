/*
 * Runs a graph step through the adapter chosen by its source kind and then turns the output into a
 * finished step. The first stage picks the adapter, attaches credential observations, lets the
 * host answer a request found in the output's metadata, maps the declared outputs and checks them
 * against an effect binding if there is one. The second stage takes that result, seals a
 * completion record and finishes the effect with it. Errors end either stage at once, so later
 * steps see only successful results.
 */
#include "zelk/runner/adapter_steps.h"

#include <fmt/format.h>

#include "zelk/adapters/external_adapter.h"
#include "zelk/adapters/http_adapter.h"
#include "zelk/adapters/mcp_adapter.h"
#include "zelk/adapters/thread_outbox_step.h"
#include "zelk/process/credential_observation.h"
#include "zelk/tools/tool_run.h"
#include "zelk/runner/step_outputs.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// The request is looked up in the adapter's output metadata under the first key, and the host's
// answer is stored beside it under the second.
constexpr std::string_view kHostRequestKey = "external_adapter_host_resolution_request";
constexpr std::string_view kHostResponseKey = "external_adapter_host_resolution_response";

}  // namespace

const AdapterTable& skill_run_adapter_table() {
  // Built on the first call and kept for the life of the program, so references and entry pointers
  // into it stay good. The kind texts must equal what `parser::source_kind_name` returns, as
  // lookup compares these names.
  static const AdapterTable table = {
      {"cli-tool", adapters::invoke_cli_tool_adapter},
      {"catalog", tools::invoke_catalog_adapter},
      {"external-adapter", adapters::invoke_external_adapter},
      {"http", adapters::invoke_http_adapter},
      {"mcp", adapters::invoke_mcp_adapter},
      {"thread-outbox-provider", adapters::run_thread_outbox_provider_adapter},
  };
  return table;
}

// The result points into `table`, so the table must outlive it. The first entry with a matching
// name wins.
const AdapterEntry* find_adapter_entry(const AdapterTable& table, parser::SourceKind kind) {
  const std::string_view name = parser::source_kind_name(kind);
  for (const AdapterEntry& entry : table) {
    if (entry.kind == name) return &entry;
  }
  return nullptr;
}

AdapterResult dispatch_adapter_by_kind(const AdapterTable& table, adapters::AdapterRequest request) {
  const AdapterEntry* entry = find_adapter_entry(table, request.source.type);
  // A kind without an entry and an entry without a function get the same error here.
  if (entry == nullptr || !entry->run) {
    return std::unexpected(
        RuntimeError::unsupported_source(std::string(parser::source_kind_name(request.source.type))));
  }
  return entry->run(std::move(request));
}

std::expected<void, RuntimeError> handle_external_host_resolution(const parser::GraphStep& step, ResolutionHost& host,
                                                                  adapters::SkillOutput& output) {
  auto found = output.metadata.find(std::string(kHostRequestKey));
  if (found == output.metadata.end()) return {};
  // The reader takes text, so the metadata value is serialized first. A value that can't be
  // serialized is reported under the same parsing context as one that can't be read.
  auto text = base::to_compact_json(found->second);
  if (!text) {
    return std::unexpected(
        RuntimeError::json("parsing external adapter host-resolution request", text.error().message()));
  }
  auto request = adapters::read_resolution_request_text(*text);
  if (!request) {
    return std::unexpected(
        RuntimeError::json("parsing external adapter host-resolution request", request.error().message));
  }
  JsonObject asked{{"payload", found->second}, {"step_id", step.id}};
  ExecutionEvent requested{ExecutionEventType::kResolutionRequested,
                           fmt::format("external adapter step '{}' requested host resolution", step.id),
                           JsonValue(std::move(asked))};
  // Recorded before the host is asked; if recording fails, the host is never consulted.
  if (auto recorded = host.record_event(std::move(requested)); !recorded) return recorded;
  auto answer = host.resolve(std::move(*request));
  if (!answer) return std::unexpected(answer.error());
  // The host may succeed without giving an answer. The step then goes on with no response in the
  // metadata and no resolved event.
  if (!*answer) return {};
  JsonObject response{{"actor", std::string(resolution_actor_name((*answer)->actor))}, {"payload", (*answer)->payload}};
  // Only tests that the response can be written as JSON; the text itself is dropped. Doing it
  // first keeps an unserializable response out of both the metadata and the event.
  if (auto text = base::to_compact_json(JsonValue(response)); !text) {
    return std::unexpected(
        RuntimeError::json("serializing external adapter host-resolution response", text.error().message()));
  }
  // Copies the response, because the event below takes it by move.
  output.metadata[std::string(kHostResponseKey)] = response;
  JsonObject resolved{{"payload", std::move(response)}, {"step_id", step.id}};
  return host.record_event(ExecutionEvent{ExecutionEventType::kResolutionResolved,
                                          fmt::format("external adapter step '{}' host resolution resolved", step.id),
                                          JsonValue(std::move(resolved))});
}

std::expected<AdapterStepOutput, RuntimeError> run_adapter_step(StepHandlerContext& context,
                                                                adapters::AdapterRequest request) {
  const GraphRunContext& run = context.run;
  // Copied now, since the request is moved into the adapter before the observation is needed.
  std::optional<process::CredentialDeliveryObservation> observation = request.credential.observation;
  AdapterResult executed = [&]() -> AdapterResult {
    // With no adapter table in the policy, the step goes straight to the CLI tool runner, whatever
    // its source kind.
    if (run.policy.adapters == nullptr) return adapters::run_cli_tool(std::move(request));
    const AdapterEntry* entry = find_adapter_entry(*run.policy.adapters, request.source.type);
    // An entry without a function is reported as unavailable, naming the step. A kind with no
    // entry at all falls through to the dispatcher, which refuses it as unsupported.
    if (entry != nullptr && !entry->run) {
      return std::unexpected(unavailable_in_this_build(context.step.id, fmt::format("the {} adapter", entry->kind)));
    }
    return dispatch_adapter_by_kind(*run.policy.adapters, std::move(request));
  }();
  if (!executed) return std::unexpected(executed.error());
  adapters::SkillOutput output = std::move(*executed);
  process::attach_credential_delivery_observations(output.metadata, observation);

  // Comes before the mapping, so that the output mapped below already carries the host's response.
  if (auto resolved = handle_external_host_resolution(context.step, context.host, output); !resolved) {
    return std::unexpected(resolved.error());
  }
  auto material = map_declared_step_outputs(context.step, output, true);
  if (!material) return std::unexpected(material.error());
  if (context.binding) {
    auto checked = check_effect_output(*context.binding, registry_or_empty(run.effect_families), context.step, output,
                                       material->outputs);
    if (!checked) return std::unexpected(checked.error());
  }
  return AdapterStepOutput{std::move(output), std::move(*material)};
}

StepResult complete_adapter_step(StepHandlerContext& context, std::string skill, AdapterStepOutput executed) {
  const GraphRunContext& run = context.run;
  const EffectFamilyRegistry& families = registry_or_empty(run.effect_families);

  StepCompletion completion;
  // Evidence references go into the completion, so they must be gathered before it is sealed.
  if (context.binding) {
    auto refs = effect_evidence_refs(*context.binding, families);
    if (!refs) return std::unexpected(refs.error());
    completion.evidence_refs = std::move(*refs);
  }
  completion.harness_name = context.harness_name;
  completion.step_id = context.step.id;
  // The completion holds pointers into `executed`, so nothing may be moved out of it until the
  // record is sealed.
  completion.output = &executed.output;
  completion.material = &executed.material;
  completion.created_at = run.run_timestamp;
  completion.attempt = context.attempt;
  auto sealed = record_step_completion(completion, run.signing);
  if (!sealed) return std::unexpected(sealed.error());

  // Needs the sealed record, hence its place after sealing; a failure here still fails the step.
  if (context.binding) {
    auto finished = record_effect_completion(*context.binding, families, context.step, executed.output,
                                             executed.material.outputs, *sealed);
    if (!finished) return std::unexpected(finished.error());
  }
  // The moves come last because the sealing and the effect completion above both read these
  // values.
  return make_step_run(context.step, context.attempt, std::move(skill), std::move(executed.output),
                       std::move(executed.material.outputs), std::move(*sealed));
}

}  // namespace zelk::runner
