// A step's outputs object: the base members of its output plus what the
// step declares (run outputs, wrapped artifact, named emits).
#pragma once

#include <expected>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/parser/graph.h"
#include "zelk/runner/step_receipt.h"

namespace zelk::runner {

std::expected<StepMaterial, adapters::RuntimeError> map_declared_step_outputs(const parser::GraphStep& step,
                                                                              const adapters::SkillOutput& output,
                                                                              bool process_outputs);

}  // namespace zelk::runner
