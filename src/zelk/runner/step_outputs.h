// A step's outputs object: the base members of its output plus what the step
// declares (run outputs, a wrapped artifact, named emits) and, for process
// outputs, the rest of what it printed; and the output rebuilt from an effect
// family's stored record when a sealed step is replayed.
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {

// The step's material with its outputs completed from its declarations:
// run.outputs, then artifacts.wrap_as, then artifacts.named_emits (each found
// in the printed object), then, when `process_outputs`, the printed object's
// other members. Declarations are visited only when the step printed a JSON
// object; a reserved declared name is InvalidRunStep.
std::expected<StepMaterial, adapters::RuntimeError> map_declared_step_outputs(const parser::GraphStep& step,
                                                                              const adapters::SkillOutput& output,
                                                                              bool process_outputs);

// InvalidRunStep "{label} name \"{name}\" is reserved" for the five base
// output names (raw, skill_claim, stdout, stderr, status); `label` is
// "declared run output" or "artifact output".
std::expected<void, adapters::RuntimeError> reserved_output_name_error(std::string_view step_id,
                                                                      std::string_view name,
                                                                      std::string_view label);

// The claim's member `name`, else that member of its "output", "outputs" or
// "payload" object (the first that has it), else nothing.
std::optional<base::JsonValue> find_claim_value(const base::JsonObject& claim, std::string_view name);

// The output of a replayed step from a family's stored outputs: "status"
// ("success" or "failure"; default success), "stdout" (default: the stored
// object without status, stdout and stderr, as compact JSON), "stderr"
// (default empty); exit code 0 or 1. Malformed members are InvalidRunStep.
std::expected<adapters::SkillOutput, adapters::RuntimeError> map_effect_replay_outputs(
    std::string_view step_id, const base::JsonObject& stored);

}  // namespace zelk::runner
