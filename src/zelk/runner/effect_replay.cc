/*
 * Answers a step from a stored effect record instead of running the effect again. The stored
 * output passes through the family and the normal output mapping, and a receipt is rebuilt from it
 * and compared with the recorded id and digest. Only when that matches and the family accepts the
 * outcome is a second receipt made, which becomes the receipt of this run. Any failure on the way
 * returns before a StepRun exists.
 */
#include "zelk/runner/effect_replay.h"

#include <memory>

#include <fmt/format.h>

#include "zelk/effects/payment_rail.h"
#include "zelk/runner/effect_hooks.h"
#include "zelk/runner/nested_skill.h"
#include "zelk/runner/step_outputs.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {

using adapters::RuntimeError;

StepResult replay_effect_step(const StepHandlerContext& context, const EffectReplayRecord& record) {
  const parser::GraphStep& step = context.step;
  const EffectFamilyRegistry& families = registry_or_empty(context.run.effect_families);

  // Uses the nested skill the context already holds and resolves it only when there is none. The
  // result supplies just the directory reported in the StepRun, but failing to resolve it still
  // ends the replay.
  std::shared_ptr<const ResolvedNestedSkill> nested = context.nested_skill;
  if (!nested) {
    auto resolved = resolve_nested_registry_skill(context.skill_dir, step, context.run.env);
    if (!resolved) return std::unexpected(resolved.error());
    nested = std::make_shared<const ResolvedNestedSkill>(std::move(*resolved));
  }

  auto output = map_effect_replay_outputs(step.id, record.outputs);
  if (!output) return std::unexpected(output.error());
  // Checked before any family hook runs, so a stored failure is never given a proof or a receipt.
  if (output->status == adapters::SkillOutputStatus::kFailure) {
    return std::unexpected(
        RuntimeError::invalid_run_step(step.id, "sealed effect replay requires a successful stored output"));
  }

  auto family = find_effect_family(families, record.family_name);
  if (!family) return std::unexpected(map_effect_family_error(step.id, family.error()));
  // The family may add to the output's metadata, so this comes before the outputs are mapped and
  // the receipt is rebuilt from that same output.
  if (auto proved = (*family)->record_replayed_proof(step, record, *output); !proved) {
    return std::unexpected(map_effect_family_error(step.id, proved.error()));
  }

  auto material = map_declared_step_outputs(step, *output, true);
  if (!material) return std::unexpected(material.error());

  auto evidence = (*family)->replay_evidence_refs(record);
  if (!evidence) return std::unexpected(effect_family_display_error(evidence.error()));

  StepCompletion completion;
  completion.evidence_refs = *evidence;
  completion.harness_name = context.harness_name;
  completion.step_id = step.id;
  // The completion points at the local output and material. Both are used for two receipts, so
  // neither may be moved from until the second one is made.
  completion.output = &*output;
  completion.material = &*material;
  // The recorded time is used for the rebuild, not the current run's, because the result has to
  // reproduce the recorded receipt.
  completion.created_at = record.created_at;
  completion.attempt = context.attempt;
  auto rebuilt = record_step_completion(completion, context.run.signing);
  if (!rebuilt) return std::unexpected(rebuilt.error());

  if (auto verified = verify_replayed_receipt(step.id, *rebuilt, record); !verified) {
    return std::unexpected(verified.error());
  }
  // Runs after the comparison, so the family judges a receipt already known to match the record,
  // along with the evidence it was rebuilt from.
  if (auto outcome = check_replay_outcome(families, step, record, *rebuilt, *output, *evidence); !outcome) {
    return std::unexpected(outcome.error());
  }

  // The sealed receipt already has its place under the graph receipt of the
  // run that made the effect, and a receipt has one parent: this run answers
  // with a receipt of its own, made now, that names the sealed one.
  completion.evidence_refs.push_back(effects::sealed_effect_receipt_reference(record.receipt_id, record.digest));
  // The same completion is used again with only the time and the extra reference changed, so
  // output, material and attempt are the same in both receipts.
  completion.created_at = context.run.run_timestamp;
  auto answer = record_step_completion(completion, context.run.signing);
  if (!answer) return std::unexpected(answer.error());
  // Taken before the receipt is moved into the StepRun, because the admission witness further down
  // needs the id after that move.
  const std::string answer_id = answer->id.str();

  return StepRun{.step_id = step.id,
                 .attempt = context.attempt,
                 .skill = nested->dir.string(),
                 .runner = step.runner,
                 .fanout_group = step.fanout_group,
                 .output = std::move(*output),
                 .outputs = std::move(material->outputs),
                 .receipt = std::move(*answer),
                 .admission_witness = kernel::StepAdmissionWitness{step.id, answer_id, std::nullopt}};
}

// The id is compared first, so when both values differ the error reports the id. Each message
// gives the rebuilt value and then the expected one.
std::expected<void, RuntimeError> verify_replayed_receipt(std::string_view step_id, const receipt::Receipt& rebuilt,
                                                          const EffectReplayRecord& record) {
  if (rebuilt.id.str() != record.receipt_id) {
    return std::unexpected(RuntimeError::invalid_run_step(
        std::string(step_id),
        fmt::format("sealed effect replay rebuilt receipt {}, expected {}", rebuilt.id.str(), record.receipt_id)));
  }
  if (rebuilt.digest.str() != record.digest) {
    return std::unexpected(RuntimeError::invalid_run_step(
        std::string(step_id),
        fmt::format("sealed effect replay rebuilt receipt digest {}, expected {}", rebuilt.digest.str(), record.digest)));
  }
  return {};
}

// Finds the family by the record's name in the registry passed in, so it can be called on its own.
// Both a missing family and a refused outcome go through the step mapping, and so may come back as
// an authority or state error.
std::expected<void, RuntimeError> check_replay_outcome(const EffectFamilyRegistry& registry,
                                                       const parser::GraphStep& step, const EffectReplayRecord& record,
                                                       const receipt::Receipt& rebuilt,
                                                       const adapters::SkillOutput& output,
                                                       const std::vector<base::Reference>& evidence) {
  auto family = find_effect_family(registry, record.family_name);
  if (!family) return std::unexpected(map_effect_family_error(step.id, family.error()));
  if (auto outcome = (*family)->replay_outcome(step, record, rebuilt, output, evidence); !outcome) {
    return std::unexpected(map_effect_family_error(step.id, outcome.error()));
  }
  return {};
}

}  // namespace zelk::runner
