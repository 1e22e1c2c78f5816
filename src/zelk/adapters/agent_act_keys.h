// The ids of agent acts. An act's id is its output key ("agent.{}.output" or
// "agent_task.{}.output" around a sanitised name); it names the pending
// request a run reports, the answer an answers file or a replay fixture must
// hold, and the step output the answer fills. Every path that meets an act
// (graph steps, skill runs, the harness) takes its id from here.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "zelk/adapters/agent_act.h"
#include "zelk/parser/graph.h"

namespace zelk::adapters {

// `name` with every run of characters other than ASCII letters, digits, "-",
// "." and "_" turned into one "_" (an underscore of the name itself starts no
// run). Nothing is trimmed and letters keep their case.
std::string sanitize_output_key_segment(std::string_view name);

// The output key of an act. Agent: the skill name, "skill" when empty.
// Agent-task: the task when there is one (even empty), else the skill name,
// "agent-task" when empty.
std::string agent_output_key(std::string_view skill_name, const std::optional<std::string>& task,
                             AgentActSourceType source_type);

// One act of a graph, in the order the graph declares its steps.
struct AgentActStep {
  std::string step_id;
  AgentActSourceType source_type = AgentActSourceType::kAgentTask;
  std::string skill_name;
  std::optional<std::string> task;
};

// Step id -> output key of every act of one graph run. The first act keeps
// its key; a later act whose key is already taken gets its sanitised step id
// inserted before ".output" ("agent_task.review.check_2.output"), followed by
// "_2", "_3", ... in the rare case that this is taken too. Graphs without a
// collision keep the plain keys, so their answers files stay valid.
using AgentActKeys = std::map<std::string, std::string>;
AgentActKeys assign_agent_act_keys(std::span<const AgentActStep> steps);

// The act a skill step's nested skill runs, when its runner is an agent or
// agent-task runner.
struct NestedAgentAct {
  AgentActSourceType source_type = AgentActSourceType::kAgent;
  std::optional<std::string> task;
};
using NestedAgentActLookup = std::function<std::optional<NestedAgentAct>(const parser::GraphStep&)>;

// The act of one graph step, or nothing: an agent-task step (run type
// "agent-task", its task the run object's string "task"), or a skill step
// whose nested skill `nested` reports as an agent act. The skill name is the
// step's skill, the graph's own name when the step names none.
std::optional<AgentActStep> graph_step_agent_act(const parser::GraphDefinition& graph, const parser::GraphStep& step,
                                                 const NestedAgentActLookup& nested);

// The keys of every act of `graph`, fixed for the run in step order, so a
// resumed run gives every step the key its first pass reported.
AgentActKeys graph_agent_act_keys(const parser::GraphDefinition& graph, const NestedAgentActLookup& nested = {});

}  // namespace zelk::adapters
