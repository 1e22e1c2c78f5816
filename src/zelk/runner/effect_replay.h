// Replay of a step whose effect an effect family reports as already sealed:
// the step is not run again; its output is rebuilt from the stored record and
// its receipt rebuilt, and both must match what was sealed before.
#pragma once

#include <expected>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/reference.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/effect_family.h"
#include "zelk/runner/step_handlers.h"

namespace zelk::runner {

// The replay path of the step executor: resolves the step's nested skill,
// rebuilds its output and outputs from the record, lets the replaying family
// record its proof and give the evidence references, reseals the receipt at
// the record's creation time and checks it against the record. The step run
// then carries a receipt of this run, made at the run's time, naming the
// sealed receipt among its grants (a receipt id belongs to one graph); its
// admission witness names that receipt and no authority.
StepResult replay_effect_step(const StepHandlerContext& context, const EffectReplayRecord& record);

// InvalidRunStep when the rebuilt receipt's id, then its digest, differs from the record's.
std::expected<void, adapters::RuntimeError> verify_replayed_receipt(std::string_view step_id,
                                                                   const receipt::Receipt& rebuilt,
                                                                   const EffectReplayRecord& record);

// The replaying family's last word on the replay, its error mapped for the step.
std::expected<void, adapters::RuntimeError> check_replay_outcome(const EffectFamilyRegistry& registry,
                                                                const parser::GraphStep& step,
                                                                const EffectReplayRecord& record,
                                                                const receipt::Receipt& rebuilt,
                                                                const adapters::SkillOutput& output,
                                                                const std::vector<base::Reference>& evidence);

}  // namespace zelk::runner
