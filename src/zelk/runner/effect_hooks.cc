/*
 * Walks or searches a registry of effect families on behalf of a step and turns their answers into
 * the runner's own results. Before a step is bound, the lookups go through the whole map and stop
 * at the first answer or error. Once it is bound, the hooks find one family again by the name in
 * the binding, not through the pointer stored beside it. Family errors become a RuntimeError here,
 * except in the sealing callback, which passes on their plain text.
 */
#include "zelk/runner/effect_hooks.h"

#include <string>

namespace zelk::runner {

using adapters::RuntimeError;

// The phase text decides the error kind, so rewording a phase in a family can change what the step
// reports. The search is case-sensitive and matches anywhere: "persisting state" gives an
// effect-state error, while "State lookup" falls through to the receipt error.
RuntimeError map_effect_family_error(std::string_view step_id, const EffectFamilyError& error) {
  if (error.kind() == EffectFamilyError::Kind::kRejected) {
    return RuntimeError::authority_denied(std::string(authority_verb_variant_name(error.verb())),
                                          std::string(step_id), error.detail());
  }
  if (error.kind() == EffectFamilyError::Kind::kFailed && error.phase().find("state") != std::string::npos) {
    return RuntimeError::effect_state(error.phase(), error.detail());
  }
  return effect_family_display_error(error);
}

RuntimeError effect_family_display_error(const EffectFamilyError& error) {
  return RuntimeError::receipt_invalid(error.message());
}

std::expected<std::optional<EffectReplayRecord>, RuntimeError> lookup_effect_replay(
    const EffectStepView& view, const EffectFamilyRegistry& registry) {
  for (const auto& [name, family] : registry) {
    auto replay = family->replay_lookup(view);
    if (!replay) return std::unexpected(map_effect_family_error(view.step.id, replay.error()));
    // There are two layers: the outer one tells failure from success, the inner one tells an
    // answer from none. An empty inner value passes the question on to the next family.
    if (*replay) return std::move(*replay);
  }
  return std::nullopt;
}

std::expected<void, RuntimeError> check_effect_recovery(const EffectStepView& view,
                                                        const EffectFamilyRegistry& registry) {
  for (const auto& [name, family] : registry) {
    if (auto recovered = family->recovery_lookup(view); !recovered) {
      return std::unexpected(map_effect_family_error(view.step.id, recovered.error()));
    }
  }
  return {};
}

std::expected<std::optional<EffectFamilyBinding>, RuntimeError> lookup_effect_admission(
    const EffectStepView& view, const EffectFamilyRegistry& registry) {
  for (const auto& [name, family] : registry) {
    auto admission = family->admit_effect(view);
    if (!admission) return std::unexpected(map_effect_family_error(view.step.id, admission.error()));
    if (*admission) {
      EffectAdmission& admitted = **admission;
      // The pointer is the registry entry that answered, but the name is the one the admission
      // states. Later hooks search by that name, so it has to be the name the family is registered
      // under.
      return EffectFamilyBinding{std::move(admitted.authority), std::move(admitted.family_name), family,
                                 std::move(admitted.context)};
    }
  }
  return std::nullopt;
}

bool all_families_allow_runtime_index(const EffectStepView& view, const EffectFamilyRegistry& registry) {
  for (const auto& [name, family] : registry) {
    if (!family->allows_runtime_index(view)) return false;
  }
  return true;
}

std::expected<void, RuntimeError> check_effect_output(const EffectFamilyBinding& binding,
                                                      const EffectFamilyRegistry& registry,
                                                      const parser::GraphStep& step, adapters::SkillOutput& output,
                                                      const base::JsonObject& outputs) {
  auto family = find_effect_family(registry, binding.family_name);
  if (!family) return std::unexpected(map_effect_family_error(step.id, family.error()));
  if (auto checked = (*family)->check_effect_output(step, binding, output, outputs); !checked) {
    return std::unexpected(map_effect_family_error(step.id, checked.error()));
  }
  return {};
}

std::expected<std::vector<base::Reference>, RuntimeError> effect_evidence_refs(const EffectFamilyBinding& binding,
                                                                               const EffectFamilyRegistry& registry) {
  auto family = find_effect_family(registry, binding.family_name);
  if (!family) return std::unexpected(effect_family_display_error(family.error()));
  auto refs = (*family)->evidence_refs(binding);
  if (!refs) return std::unexpected(effect_family_display_error(refs.error()));
  return std::move(*refs);
}

std::expected<void, RuntimeError> record_effect_completion(const EffectFamilyBinding& binding,
                                                           const EffectFamilyRegistry& registry,
                                                           const parser::GraphStep& step,
                                                           adapters::SkillOutput& output,
                                                           const base::JsonObject& outputs,
                                                           const receipt::Receipt& receipt) {
  // Both hooks receive this one completion, which refers to the caller's output, so metadata
  // written by the first is in place when the second runs.
  const EffectCompletion completion{step, binding, output, outputs, receipt};
  auto family = find_effect_family(registry, binding.family_name);
  if (!family) return std::unexpected(map_effect_family_error(step.id, family.error()));
  if (auto recorded = (*family)->record_rail_result(completion); !recorded) {
    return std::unexpected(map_effect_family_error(step.id, recorded.error()));
  }
  // Reached only when the rail result was accepted, so a refused result leaves no state persisted
  // by this call.
  if (auto persisted = (*family)->persist_effect_state(completion); !persisted) {
    return std::unexpected(map_effect_family_error(step.id, persisted.error()));
  }
  return {};
}

receipt::GraphProofRefresh supervisor_proof_refresh(const EffectFamilyRegistry* registry, std::vector<StepRun>& runs) {
  if (registry == nullptr || registry->empty()) return {};
  // The callback borrows the registry and the runs, so both must outlive it. The index is a
  // position in that list: reordering it before sealing would refresh the wrong output, and at()
  // throws when the index is past the end.
  return [registry, &runs](size_t step_index, const receipt::Receipt& resealed) -> std::expected<void, std::string> {
    adapters::SkillOutput& output = runs.at(step_index).output;
    for (const auto& [name, family] : *registry) {
      if (auto refreshed = family->refresh_supervisor_proof(output, resealed); !refreshed) {
        return std::unexpected(refreshed.error().message());
      }
    }
    return {};
  };
}

}  // namespace zelk::runner
