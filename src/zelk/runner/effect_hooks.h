// Effect families consulted at fixed points of every graph step: replay of a
// sealed effect, recovery, admission, output checks and receipt evidence.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/kernel/step_witness.h"
#include "zelk/parser/graph.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/run_environment.h"

namespace zelk::runner {

class EffectFamily {
 public:
  virtual ~EffectFamily() = default;
};

using EffectFamilyRegistry = std::map<std::string, std::shared_ptr<EffectFamily>>;

struct EffectStepView {
  const parser::GraphStep& step;
  const base::JsonObject& inputs;
  const RunEnvironment& env;
  const std::filesystem::path& skill_dir;
};

struct EffectFamilyBinding {
  kernel::AuthorityAdmissionWitness authority;
  std::string family_name;
  std::shared_ptr<EffectFamily> family;
};

struct EffectReplayRecord {
  std::string receipt_id;
  std::string created_at;
  std::string digest;
  std::string family_name;
  base::JsonObject outputs;
};

std::expected<std::optional<EffectReplayRecord>, adapters::RuntimeError> lookup_effect_replay(
    const EffectStepView& view, const EffectFamilyRegistry& registry);
std::expected<void, adapters::RuntimeError> check_effect_recovery(const EffectStepView& view,
                                                                 const EffectFamilyRegistry& registry);
std::expected<std::optional<EffectFamilyBinding>, adapters::RuntimeError> lookup_effect_admission(
    const EffectStepView& view, const EffectFamilyRegistry& registry);
bool all_families_allow_runtime_index(const EffectStepView& view, const EffectFamilyRegistry& registry);
std::expected<void, adapters::RuntimeError> check_effect_output(const EffectFamilyBinding& binding,
                                                               const EffectFamilyRegistry& registry,
                                                               const parser::GraphStep& step,
                                                               const adapters::SkillOutput& output,
                                                               const base::JsonObject& outputs);
std::expected<std::vector<base::Reference>, adapters::RuntimeError> effect_evidence_refs(
    const EffectFamilyBinding& binding, const EffectFamilyRegistry& registry);
std::expected<void, adapters::RuntimeError> record_effect_completion(const EffectFamilyBinding& binding,
                                                                    const EffectFamilyRegistry& registry,
                                                                    const parser::GraphStep& step,
                                                                    const adapters::SkillOutput& output,
                                                                    const base::JsonObject& outputs,
                                                                    const receipt::Receipt& receipt);
std::expected<void, std::string> refresh_supervisor_proofs(const EffectFamilyRegistry& registry,
                                                          const receipt::Receipt& receipt);

}  // namespace zelk::runner
