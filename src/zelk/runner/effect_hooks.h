// The runner's side of the effect families: the three checks before every
// step (replay, recovery, admission), the hooks of a bound step after its
// dispatch, the runtime-index permission of fanout branches, the proof
// refresh of graph sealing, and the one mapping of family errors onto the
// step's RuntimeError. Families are consulted in registry order.
#pragma once

#include <expected>
#include <optional>
#include <string_view>
#include <vector>

#include "zelk/adapters/runtime_error.h"
#include "zelk/adapters/skill_output.h"
#include "zelk/base/json_value.h"
#include "zelk/base/reference.h"
#include "zelk/parser/graph.h"
#include "zelk/receipt/graph_receipt.h"
#include "zelk/receipt/receipt.h"
#include "zelk/runner/checkpoint.h"
#include "zelk/runner/effect_family.h"

namespace zelk::runner {

// The step's error for a family error: Rejected is AuthorityDenied (the
// verb, the step, the reason), Failed in a phase containing "state" is
// EffectState (phase, message), anything else ReceiptInvalid with the
// family error's text.
adapters::RuntimeError map_effect_family_error(std::string_view step_id, const EffectFamilyError& error);

// ReceiptInvalid with the family error's text, whatever its variant: the
// error of the evidence hooks.
adapters::RuntimeError effect_family_display_error(const EffectFamilyError& error);

// The first family's replay record, or none (an empty registry asks no one).
std::expected<std::optional<EffectReplayRecord>, adapters::RuntimeError> lookup_effect_replay(
    const EffectStepView& view, const EffectFamilyRegistry& registry);

// Every family's recovery check; the first refusal ends it, later families are not asked.
std::expected<void, adapters::RuntimeError> check_effect_recovery(const EffectStepView& view,
                                                                 const EffectFamilyRegistry& registry);

// The first family's admission as the step's binding, or none: the step is unbound.
std::expected<std::optional<EffectFamilyBinding>, adapters::RuntimeError> lookup_effect_admission(
    const EffectStepView& view, const EffectFamilyRegistry& registry);

// Whether every family lets the step use the runtime index (true for an empty registry).
bool all_families_allow_runtime_index(const EffectStepView& view, const EffectFamilyRegistry& registry);

// A bound adapter or subskill step's output check, after its outputs are
// mapped; the family may add to the output's metadata.
std::expected<void, adapters::RuntimeError> check_effect_output(const EffectFamilyBinding& binding,
                                                               const EffectFamilyRegistry& registry,
                                                               const parser::GraphStep& step,
                                                               adapters::SkillOutput& output,
                                                               const base::JsonObject& outputs);

// The references a bound step's receipt grants under; errors are ReceiptInvalid.
std::expected<std::vector<base::Reference>, adapters::RuntimeError> effect_evidence_refs(
    const EffectFamilyBinding& binding, const EffectFamilyRegistry& registry);

// After a bound step's receipt is sealed: record_rail_result, then
// persist_effect_state. A failure leaves the receipt sealed.
std::expected<void, adapters::RuntimeError> record_effect_completion(const EffectFamilyBinding& binding,
                                                                    const EffectFamilyRegistry& registry,
                                                                    const parser::GraphStep& step,
                                                                    adapters::SkillOutput& output,
                                                                    const base::JsonObject& outputs,
                                                                    const receipt::Receipt& receipt);

// Graph sealing's proof refresh: for each kept step receipt, once it is
// re-sealed, every family in registry order refreshes the proofs in the
// output of that step run (`runs` is the list handed to graph sealing, in the
// same order). The first family error ends sealing with its text. Empty (no
// refresh) when there is no family.
receipt::GraphProofRefresh supervisor_proof_refresh(const EffectFamilyRegistry* registry, std::vector<StepRun>& runs);

}  // namespace zelk::runner
