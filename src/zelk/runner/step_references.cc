#include "zelk/runner/step_references.h"

#include "zelk/base/json_writer.h"

namespace zelk::runner {

std::expected<base::JsonObject, adapters::RuntimeError> bind_step_context_inputs(
    const parser::GraphStep& step, const std::map<std::string, const StepRun*>& runs) {
  base::JsonObject bound = step.inputs;
  for (const parser::ContextEdge& edge : step.context_edges) {
    auto it = runs.find(edge.from_step);
    if (it == runs.end()) {
      return std::unexpected(adapters::RuntimeError::graph_blocked(edge.from_step, "context source step has not run"));
    }
    const base::JsonValue* value = nullptr;
    const base::JsonObject* object = &it->second->outputs;
    size_t start = 0;
    while (object != nullptr) {
      size_t dot = edge.output.find('.', start);
      auto found = object->find(edge.output.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (found == object->end()) {
        value = nullptr;
        break;
      }
      value = &found->second;
      if (dot == std::string::npos) break;
      start = dot + 1;
      object = value->is_object() ? &value->as_object() : nullptr;
      if (object == nullptr) value = nullptr;
    }
    bound[edge.input] = value != nullptr ? *value : base::JsonValue();
  }
  return bound;
}

const base::JsonValue* resolve_step_reference(std::string_view reference, const std::vector<StepRun>& runs) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = reference.find('.', start);
    parts.push_back(reference.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  const StepRun* run = nullptr;
  for (auto it = runs.rbegin(); it != runs.rend(); ++it) {
    if (it->step_id == parts[0]) {
      run = &*it;
      break;
    }
  }
  if (run == nullptr || parts.size() < 2 || parts[1] == "skill_claim") return nullptr;
  auto found = run->outputs.find(std::string(parts[1]));
  if (found == run->outputs.end()) return nullptr;
  const base::JsonValue* value = &found->second;
  for (size_t i = 2; i < parts.size(); ++i) {
    value = value->find(parts[i]);
    if (value == nullptr) return nullptr;
  }
  return value;
}

std::string json_value_text(const base::JsonValue& value) {
  return base::to_compact_json(value).value_or("<unprintable>");
}

std::vector<kernel::FanoutBranchResult> fanout_branch_summaries(
    const std::vector<size_t>& positions, const std::vector<parser::GraphStep>& steps, const kernel::StepIndex& index,
    const std::vector<kernel::SequentialGraphStepState>& states, bool include_outputs) {
  std::vector<kernel::FanoutBranchResult> results;
  for (size_t p : positions) {
    if (p >= steps.size()) continue;
    const std::string& id = steps[p].id;
    auto it = index.positions.find(id);
    if (it != index.positions.end() && it->second < states.size() && states[it->second].step_id == id) {
      const auto& state = states[it->second];
      results.push_back({id, state.status, include_outputs ? state.outputs : std::nullopt});
    } else {
      results.push_back({id, kernel::SequentialGraphStepStatus::kFailed, std::nullopt});
    }
  }
  return results;
}

}  // namespace zelk::runner
