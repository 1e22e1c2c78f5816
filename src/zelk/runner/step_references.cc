/*
 * Looks up values in the outputs of earlier steps and summarizes the branches of a fanout. Dotted
 * paths are split one segment at a time and followed through nested objects. Input binding and
 * reference lookup share that walk but treat a miss differently: binding stores null, while the
 * lookup returns a null pointer. Branch summaries read the kernel's step states instead of the
 * runs.
 */
#include "zelk/runner/step_references.h"

#include "zelk/base/json_writer.h"

namespace zelk::runner {
namespace {

using adapters::RuntimeError;
using base::JsonObject;
using base::JsonValue;

// The text up to the next "." (or the end), and what follows that dot.
std::pair<std::string_view, std::optional<std::string_view>> split_first_segment(std::string_view path) {
  // Without a dot there is no rest, but "a." has an empty rest, so the walk goes on to look for a
  // member with an empty name.
  const size_t dot = path.find('.');
  if (dot == std::string_view::npos) return {path, std::nullopt};
  return {path.substr(0, dot), path.substr(dot + 1)};
}

// Walks `path` ("a.b.c", segments compared byte for byte) from `outputs`:
// each segment names a member of the object reached so far.
const JsonValue* find_output_path(const JsonObject& outputs, std::string_view path) {
  auto [first, rest] = split_first_segment(path);
  const auto it = outputs.find(std::string(first));
  if (it == outputs.end()) return nullptr;
  const JsonValue* value = &it->second;
  // For "a.b.c" the lookup above takes "a", then this loop takes "b" and "c". A segment that is
  // not found ends the walk with null.
  while (rest) {
    auto [segment, next] = split_first_segment(*rest);
    value = value->find(segment);
    if (value == nullptr) return nullptr;
    rest = next;
  }
  return value;
}

}  // namespace

std::expected<JsonObject, RuntimeError> bind_step_context_inputs(const parser::GraphStep& step,
                                                                 const std::map<std::string, const StepRun*>& runs) {
  // Starts from the step's own inputs, and each edge then overwrites the input of the same name.
  // If two edges name one input, the later edge wins.
  JsonObject bound = step.inputs;
  for (const parser::ContextEdge& edge : step.context_edges) {
    const auto source = runs.find(edge.from_step);
    if (source == runs.end() || source->second == nullptr) {
      return std::unexpected(RuntimeError::graph_blocked(edge.from_step, "context source step has not run"));
    }
    const JsonValue* value = find_output_path(source->second->outputs, edge.output);
    // A source step that ran but lacks the output gives JSON null, not an error, so the input is
    // present either way.
    bound.insert_or_assign(edge.input, value != nullptr ? *value : JsonValue());
  }
  return bound;
}

const JsonValue* resolve_step_reference(std::string_view reference, const std::vector<StepRun>& runs) {
  auto [step_id, field_path] = split_first_segment(reference);
  const StepRun* latest = nullptr;
  // Searches from the back, so when a step has several runs the last one in the list answers.
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->step_id == step_id) {
      latest = &*it;
      break;
    }
  }
  // A bare step id such as "build" names no output and resolves to nothing, even if the step has
  // run.
  if (latest == nullptr || !field_path) return nullptr;
  // The raw claim is the step's printed document, not an output a reference may name.
  if (split_first_segment(*field_path).first == "skill_claim") return nullptr;
  // The result points into `runs` and becomes invalid when that vector is changed.
  return find_output_path(latest->outputs, *field_path);
}

std::string json_value_text(const JsonValue& value) {
  // Serialization can fail, for example on an infinite number, and the placeholder keeps this
  // function from having to report an error.
  return base::to_compact_json(value).value_or("<unprintable>");
}

std::vector<kernel::FanoutBranchResult> fanout_branch_summaries(
    const std::vector<size_t>& positions, const std::vector<parser::GraphStep>& steps, const kernel::StepIndex& index,
    const std::vector<kernel::SequentialGraphStepState>& states, bool include_outputs) {
  std::vector<kernel::FanoutBranchResult> results;
  for (size_t position : positions) {
    // A position beyond the steps has no id to report, so it yields no entry, and the result may
    // be shorter than `positions`.
    if (position >= steps.size()) continue;
    const std::string& id = steps[position].id;
    const auto found = index.positions.find(id);
    // The index entry is used only if it lies within `states` and the state there carries the same
    // id. This keeps an index that does not match the states from reporting another step's status.
    const kernel::SequentialGraphStepState* state =
        found != index.positions.end() && found->second < states.size() && states[found->second].step_id == id
            ? &states[found->second]
            : nullptr;
    if (state == nullptr) {
      // A known step without a matching state counts as failed instead of being left out, so the
      // branch still appears in the summary.
      results.push_back({id, kernel::SequentialGraphStepStatus::kFailed, std::nullopt});
      continue;
    }
    results.push_back({id, state->status, include_outputs ? state->outputs : std::nullopt});
  }
  return results;
}

}  // namespace zelk::runner
