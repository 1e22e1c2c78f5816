/*
 * Checks the text of output keys and how collisions between the acts of one graph are settled. The
 * first test calls agent_output_key directly, the second goes through a whole graph with a lookup
 * for nested skills, and the third feeds assign_agent_act_keys a list built to collide twice.
 */
#include "zelk/adapters/agent_act_keys.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace zelk::adapters {
namespace {

using Type = AgentActSourceType;

TEST(AgentOutputKey, SanitisesTheNameOfEachSourceType) {
  struct Case {
    std::string skill;
    std::optional<std::string> task;
    Type type;
    std::string key;
  };
  // The rows cover each fallback (task, skill name, fixed word) and the replaced runs. The row of
  // escaped bytes holds two accented letters, four bytes in one run, and so yields a single "_".
  // The last row shows that an agent ignores its task "x".
  const std::vector<Case> cases = {
      {"", std::string("triage issue #12"), Type::kAgentTask, "agent_task.triage_issue_12.output"},
      {"", std::string("Review PR #12"), Type::kAgentTask, "agent_task.Review_PR_12.output"},
      {"my skill", std::nullopt, Type::kAgent, "agent.my_skill.output"},
      {"", std::nullopt, Type::kAgent, "agent.skill.output"},
      {"", std::nullopt, Type::kAgentTask, "agent_task.agent-task.output"},
      {"runner", std::string(""), Type::kAgentTask, "agent_task..output"},
      {"runner", std::nullopt, Type::kAgentTask, "agent_task.runner.output"},
      {"\xc3\xa9\xc3\xa8", std::nullopt, Type::kAgent, "agent._.output"},
      {"a_#b", std::nullopt, Type::kAgent, "agent.a__b.output"},
      {"Review Bot", std::string("x"), Type::kAgent, "agent.Review_Bot.output"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(agent_output_key(c.skill, c.task, c.type), c.key) << c.skill;
  }
}

parser::GraphStep run_step(std::string id, base::JsonObject run) {
  parser::GraphStep step;
  step.id = std::move(id);
  step.run = std::move(run);
  return step;
}

parser::GraphStep skill_step(std::string id, std::string skill) {
  parser::GraphStep step;
  step.id = std::move(id);
  step.skill = std::move(skill);
  return step;
}

// "check" and "check_2" share the task "review", so the later one gets its step id inserted.
// "plain" has no task and "again plain" has the number 7 as one; both fall back to the graph's
// name and collide in turn.
TEST(AgentActKeys, LaterStepsWhoseKeyIsTakenGetTheirStepId) {
  parser::GraphDefinition graph;
  graph.name = "review graph";
  graph.steps = {
      run_step("check", {{"type", "agent-task"}, {"task", "review"}}),
      run_step("build", {{"type", "cli-tool"}, {"command", "true"}}),
      run_step("check_2", {{"type", "agent-task"}, {"task", "review"}}),
      run_step("plain", {{"type", "agent-task"}}),
      run_step("again plain", {{"type", "agent-task"}, {"task", 7}}),
      run_step("other", {{"type", "agent-task"}, {"task", "summary"}}),
      skill_step("nested", "./reviewer"),
      skill_step("tool-like", "./command"),
  };
  // Reports only "./reviewer" as an act, so "tool-like" gets no key, just as the cli-tool step
  // "build" gets none.
  NestedAgentActLookup nested = [](const parser::GraphStep& step) -> std::optional<NestedAgentAct> {
    if (step.skill == "./reviewer") return NestedAgentAct{Type::kAgent, std::nullopt};
    return std::nullopt;
  };
  const AgentActKeys keys = graph_agent_act_keys(graph, nested);
  // "./reviewer" becomes "._reviewer": the dot is kept and the slash replaced, hence the two dots
  // after "agent".
  const AgentActKeys expected = {
      {"check", "agent_task.review.output"},
      {"check_2", "agent_task.review.check_2.output"},
      {"plain", "agent_task.review_graph.output"},
      {"again plain", "agent_task.review_graph.again_plain.output"},
      {"other", "agent_task.summary.output"},
      {"nested", "agent.._reviewer.output"},
  };
  EXPECT_EQ(keys, expected);
  // Without a lookup for nested skills only agent-task steps are acts.
  EXPECT_FALSE(graph_agent_act_keys(graph).contains("nested"));
}

// Step "b" claims "agent_task.t.a_b.output" outright through its task "t.a b". Step "a b" collides
// with "a", is mended to that same key and moves on to "_2". Step "a#b" also sanitises to "a_b",
// finds both taken and ends at "_3".
TEST(AgentActKeys, AMendedKeyThatIsTakenToo) {
  const std::vector<AgentActStep> steps = {
      {"a", Type::kAgentTask, "g", std::string("t")},
      {"b", Type::kAgentTask, "g", std::string("t.a b")},
      {"a b", Type::kAgentTask, "g", std::string("t")},
      {"a#b", Type::kAgentTask, "g", std::string("t")},
  };
  const AgentActKeys keys = assign_agent_act_keys(steps);
  EXPECT_EQ(keys.at("a"), "agent_task.t.output");
  EXPECT_EQ(keys.at("b"), "agent_task.t.a_b.output");
  EXPECT_EQ(keys.at("a b"), "agent_task.t.a_b_2.output");
  EXPECT_EQ(keys.at("a#b"), "agent_task.t.a_b_3.output");
}

}  // namespace
}  // namespace zelk::adapters
