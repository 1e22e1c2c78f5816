#include "zelk/runner/step_outputs.h"

namespace zelk::runner {

std::expected<StepMaterial, adapters::RuntimeError> map_declared_step_outputs(const parser::GraphStep& step,
                                                                              const adapters::SkillOutput& output,
                                                                              bool process_outputs) {
  StepMaterial material = extract_step_artifacts_and_signals(output);
  if (process_outputs) {
    for (const auto& [key, value] : material.claim) material.outputs.try_emplace(key, value);
  }
  return material;
}

}  // namespace zelk::runner
