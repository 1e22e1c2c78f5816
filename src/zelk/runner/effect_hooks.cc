#include "zelk/runner/effect_hooks.h"

namespace zelk::runner {

std::expected<std::optional<EffectReplayRecord>, adapters::RuntimeError> lookup_effect_replay(
    const EffectStepView&, const EffectFamilyRegistry&) {
  return std::nullopt;
}

std::expected<void, adapters::RuntimeError> check_effect_recovery(const EffectStepView&, const EffectFamilyRegistry&) {
  return {};
}

std::expected<std::optional<EffectFamilyBinding>, adapters::RuntimeError> lookup_effect_admission(
    const EffectStepView&, const EffectFamilyRegistry&) {
  return std::nullopt;
}

bool all_families_allow_runtime_index(const EffectStepView&, const EffectFamilyRegistry&) { return true; }

std::expected<void, adapters::RuntimeError> check_effect_output(const EffectFamilyBinding&, const EffectFamilyRegistry&,
                                                               const parser::GraphStep&, const adapters::SkillOutput&,
                                                               const base::JsonObject&) {
  return {};
}

std::expected<std::vector<base::Reference>, adapters::RuntimeError> effect_evidence_refs(const EffectFamilyBinding&,
                                                                                        const EffectFamilyRegistry&) {
  return std::vector<base::Reference>{};
}

std::expected<void, adapters::RuntimeError> record_effect_completion(const EffectFamilyBinding&,
                                                                    const EffectFamilyRegistry&,
                                                                    const parser::GraphStep&,
                                                                    const adapters::SkillOutput&,
                                                                    const base::JsonObject&, const receipt::Receipt&) {
  return {};
}

std::expected<void, std::string> refresh_supervisor_proofs(const EffectFamilyRegistry&, const receipt::Receipt&) {
  return {};
}

}  // namespace zelk::runner
