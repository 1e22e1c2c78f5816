/*
 * Checks the parts of agent acts that need no resolution host: reading a disposition, writing
 * output and closure, replaying from a document, and laying step fields over a run object. Inputs
 * are small JSON literals, and the expected texts are spelled out in full, so a change of wording
 * in the messages, reason codes or act ids fails here.
 */
#include "zelk/runner/agent_steps.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_support.h"
#include "zelk/base/json_value_read.h"

namespace zelk::runner {
namespace {

using zelk::testing::parse_json;

using base::JsonValue;
using receipt::ClosureDisposition;

TEST(AgentActDisposition, OnlyTheSevenExactNamesLeaveClosed) {
  // The first three rows leave kClosed, the third with an unrelated key beside the closure. The
  // others vary one thing each: letter case, the name "closed" itself, an unknown name, a closure
  // that is a string, a numeric disposition, and answers that are no objects.
  const std::vector<std::pair<std::string, ClosureDisposition>> cases = {
      {R"({"closure": {"disposition": "declined"}})", ClosureDisposition::kDeclined},
      {R"({"closure": {"disposition": "timed_out"}})", ClosureDisposition::kTimedOut},
      {R"({"closure": {"disposition": "deferred"}, "x": 1})", ClosureDisposition::kDeferred},
      {R"({"closure": {"disposition": "Declined"}})", ClosureDisposition::kClosed},
      {R"({"closure": {"disposition": "closed"}})", ClosureDisposition::kClosed},
      {R"({"closure": {"disposition": "nope"}})", ClosureDisposition::kClosed},
      {R"({"closure": "declined"})", ClosureDisposition::kClosed},
      {R"({"closure": {"disposition": 3}})", ClosureDisposition::kClosed},
      {R"("declined")", ClosureDisposition::kClosed},
      {"null", ClosureDisposition::kClosed},
  };
  for (const auto& [answer, disposition] : cases) {
    EXPECT_EQ(agent_act_disposition(parse_json(answer)), disposition) << answer;
  }
}

TEST(AgentActOutput, ClosedActsSucceedAndOthersFailWithTheirName) {
  // A bare string is a valid answer; its quotes survive because standard output holds JSON, not
  // the string's text.
  auto closed = agent_act_output(parse_json(R"("done")"), ClosureDisposition::kClosed, "ctx");
  ASSERT_TRUE(closed.has_value());
  EXPECT_EQ(closed->status, adapters::SkillOutputStatus::kSuccess);
  EXPECT_EQ(closed->stdout_text, R"("done")");
  EXPECT_EQ(closed->exit_code, 0);
  EXPECT_EQ(closed->stderr_text, "");

  auto declined = agent_act_output(parse_json(R"({"closure":{"disposition":"declined"}})"), ClosureDisposition::kDeclined, "c");
  ASSERT_TRUE(declined.has_value());
  EXPECT_EQ(declined->status, adapters::SkillOutputStatus::kFailure);
  // No exit code at all, as opposed to a nonzero one: the failure is told by status and standard
  // error.
  EXPECT_EQ(declined->exit_code, std::nullopt);
  EXPECT_EQ(declined->stderr_text, "agent act closed with declined");
  const StepClosure closure = agent_act_step_closure(ClosureDisposition::kDeclined);
  EXPECT_EQ(closure.reason_code, "agent_act_declined");
  EXPECT_EQ(closure.summary, "agent act closed with declined");
}

TEST(AgentActReplay, AnswersByActIdOrDefersTheAct) {
  adapters::AdapterRequest request;
  request.source.type = parser::SourceKind::kAgentTask;
  request.source.task = "Review PR #12";
  request.name = "runner";
  // Spelled out rather than computed, which pins how the task text turns into an id: the spaces
  // become underscores and the "#" disappears.
  const std::string id = "agent_task.Review_PR_12.output";

  // The expected output has no space after the colon although the answer has one, which shows that
  // it is written anew in compact form.
  auto hit = resolve_agent_act_from_replay(parse_json(R"({"answers": {")" + id + R"(": {"ok": true}}})").as_object(), request);
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->output.stdout_text, R"({"ok":true})");
  EXPECT_EQ(hit->output.status, adapters::SkillOutputStatus::kSuccess);
  EXPECT_EQ(hit->output.metadata, (base::JsonObject{{"agent_request_id", id}}));
  EXPECT_EQ(hit->closure.disposition, ClosureDisposition::kClosed);

  // Three ways to miss: no "answers" at all, an array in its place, and an object holding only
  // another act's id. They must be indistinguishable to the caller.
  for (const char* document : {"{}", R"({"answers": []})", R"({"answers": {"agent_task.other.output": 1}})"}) {
    auto miss = resolve_agent_act_from_replay(parse_json(document).as_object(), request);
    ASSERT_TRUE(miss.has_value()) << document;
    EXPECT_EQ(miss->output.status, adapters::SkillOutputStatus::kFailure);
    EXPECT_EQ(miss->output.stderr_text, "missing replay answer for " + id);
    EXPECT_EQ(miss->output.stdout_text, "");
    EXPECT_EQ(miss->closure.disposition, ClosureDisposition::kDeferred);
    EXPECT_EQ(miss->closure.reason_code, "agent_act_deferred");
    EXPECT_EQ(miss->closure.summary, "agent act " + id + " is awaiting replay answer");
  }

  request.source.type = parser::SourceKind::kHttp;
  // An empty document would be a miss for an agent task; for an HTTP source the kind is checked
  // first, so an error comes back instead.
  auto refused = resolve_agent_act_from_replay({}, request);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "unsupported adapter 'http'");
}

TEST(AgentTaskStep, TheStepsOwnInstructionsAndToolsOverrideItsRunObject) {
  parser::GraphStep step;
  step.id = "s";
  // "instructions" collides with the step's own field, and the numeric "task" checks that a wrong
  // type is dropped from the typed field without refusing the step.
  step.run = parse_json(R"({"type": "agent-task", "instructions": "old", "agent": "a", "task": 4, "outputs": {"x": "string"}})")
                 .as_object();
  step.instructions = "new";
  step.allowed_tools = std::vector<std::string>{"fs.read"};
  auto declaration = agent_task_step_request(step);
  ASSERT_TRUE(declaration.has_value());
  EXPECT_EQ(declaration->settings.at("instructions"), JsonValue("new"));
  EXPECT_EQ(declaration->settings.at("allowed_tools"), parse_json(R"(["fs.read"])"));
  EXPECT_EQ(declaration->agent, "a");
  EXPECT_EQ(declaration->task, std::nullopt);
  EXPECT_EQ(declaration->outputs, parse_json(R"({"x": "string"})").as_object());

  // Instructions and allowed tools are still set at this point, so the refusal shows that they
  // cannot stand in for a run object.
  step.run.reset();
  auto refused = agent_task_step_request(step);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "graph step 's' has invalid run configuration: missing run configuration");
}

}  // namespace
}  // namespace zelk::runner
