/*
 * Derives the output keys that serve as ids of agent acts. graph_agent_act_keys walks the steps,
 * graph_step_agent_act decides whether each is an act and under which names, and
 * assign_agent_act_keys turns the list into distinct keys. The result depends on step order,
 * because the first act to claim a key keeps it.
 */
#include "zelk/adapters/agent_act_keys.h"

#include <set>
#include <vector>

#include <fmt/format.h>

namespace zelk::adapters {
namespace {

// Compares plain ASCII ranges, independent of the locale; bytes from 0x80 up match none of them
// and are replaced.
bool kept_in_output_key(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

std::string_view output_key_prefix(AgentActSourceType type) {
  return type == AgentActSourceType::kAgentTask ? "agent_task." : "agent.";
}

// An agent-task with an empty task still uses it, giving "agent_task..output"; a plain agent
// ignores its task.
std::string act_base_name(std::string_view skill_name, const std::optional<std::string>& task,
                          AgentActSourceType type) {
  if (type == AgentActSourceType::kAgentTask) {
    if (task) return *task;
    return skill_name.empty() ? std::string("agent-task") : std::string(skill_name);
  }
  return skill_name.empty() ? std::string("skill") : std::string(skill_name);
}

}  // namespace

// Works on bytes, so one "é" (two bytes) becomes a single "_". In "a_#b" the kept underscore ends
// any run, so "#" adds its own and the result is "a__b".
std::string sanitize_output_key_segment(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  bool in_replaced_run = false;
  for (char ch : name) {
    if (kept_in_output_key(static_cast<unsigned char>(ch))) {
      out += ch;
      in_replaced_run = false;
    } else if (!in_replaced_run) {
      out += '_';
      in_replaced_run = true;
    }
  }
  return out;
}

std::string agent_output_key(std::string_view skill_name, const std::optional<std::string>& task,
                             AgentActSourceType source_type) {
  return fmt::format("{}{}.output", output_key_prefix(source_type),
                     sanitize_output_key_segment(act_base_name(skill_name, task, source_type)));
}

AgentActKeys assign_agent_act_keys(std::span<const AgentActStep> steps) {
  AgentActKeys keys;
  std::set<std::string> taken;
  for (const AgentActStep& step : steps) {
    std::string key = agent_output_key(step.skill_name, step.task, step.source_type);
    if (taken.contains(key)) {
      // Cuts the suffix off to put the step id before it: "agent_task.review.output" gives the
      // stem "agent_task.review". Every key ends in ".output", so the length cannot underflow.
      const std::string stem = key.substr(0, key.size() - std::string_view(".output").size());
      const std::string step_segment = sanitize_output_key_segment(step.step_id);
      key = fmt::format("{}.{}.output", stem, step_segment);
      // Ends because `taken` is finite and each number gives a different key.
      for (int n = 2; taken.contains(key); ++n) key = fmt::format("{}.{}_{}.output", stem, step_segment, n);
    }
    taken.insert(key);
    keys.emplace(step.step_id, std::move(key));
  }
  return keys;
}

std::optional<AgentActStep> graph_step_agent_act(const parser::GraphDefinition& graph, const parser::GraphStep& step,
                                                 const NestedAgentActLookup& nested) {
  AgentActStep act;
  act.step_id = step.id;
  act.skill_name = step.skill ? *step.skill : graph.name;
  // A step with a `run` object is judged by that alone; `nested` is asked only about steps without
  // one.
  if (step.run) {
    auto type = step.run->find("type");
    if (type == step.run->end() || !type->second.is_string() || type->second.as_string() != "agent-task") {
      return std::nullopt;
    }
    act.source_type = AgentActSourceType::kAgentTask;
    // A task that is not a string counts as absent, so the key falls back to the skill name.
    if (auto it = step.run->find("task"); it != step.run->end() && it->second.is_string()) {
      act.task = it->second.as_string();
    }
    return act;
  }
  if (!step.skill || !nested) return std::nullopt;
  auto nested_act = nested(step);
  if (!nested_act) return std::nullopt;
  act.source_type = nested_act->source_type;
  act.task = nested_act->task;
  return act;
}

AgentActKeys graph_agent_act_keys(const parser::GraphDefinition& graph, const NestedAgentActLookup& nested) {
  std::vector<AgentActStep> acts;
  for (const parser::GraphStep& step : graph.steps) {
    if (auto act = graph_step_agent_act(graph, step, nested)) acts.push_back(std::move(*act));
  }
  return assign_agent_act_keys(acts);
}

}  // namespace zelk::adapters
