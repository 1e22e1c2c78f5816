/*
 * Checks the envelope and request builders from the outside, feeding them sources made from JSON
 * text. Two tables cover the defaults for settings and the splitting of the tool roots variable.
 * The last test writes a whole request back to JSON, so it also covers which members are left out,
 * and then checks the error for a malformed output contract.
 */
#include "zelk/adapters/agent_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/json_support.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

using zelk::testing::parse_json;

// The settings text must be a JSON object. Agent, task, outputs and environment are left unset, so
// each test adds just the part it is about.
AgentStepSource source_with(std::string_view settings) {
  AgentStepSource source;
  source.skill_name = "reviewer";
  source.settings = parse_json(settings).as_object();
  source.skill_directory = "/skills/reviewer";
  source.inputs = parse_json(R"({"pr": 12})").as_object();
  return source;
}

// Covers blank, padded, wrongly typed and missing settings. The padded row shows that surrounding
// spaces survive, and the mixed array shows that one bad entry does not cost the good ones.
TEST(AgentActRequest, DefaultsFillWhatTheSourceLeavesOut) {
  struct Case {
    std::string settings;
    std::string instructions;
    std::vector<std::string> tools;
  };
  const std::vector<Case> cases = {
      {R"({"instructions": "   "})", std::string(kDefaultAgentInstructions), {}},
      {R"({"instructions": " check it "})", " check it ", {}},
      {R"({"instructions": 4, "allowed_tools": [1, "", "fs.read", {}]})", std::string(kDefaultAgentInstructions),
       {"fs.read"}},
      {R"({"allowed_tools": "fs.read"})", std::string(kDefaultAgentInstructions), {}},
  };
  for (const Case& c : cases) {
    auto built = build_agent_context_envelope(source_with(c.settings), AgentActSourceType::kAgent, "agent.x.output");
    ASSERT_TRUE(built.has_value()) << c.settings;
    const AgentContextEnvelope& envelope = built->envelope;
    EXPECT_EQ(envelope.instructions.str(), c.instructions) << c.settings;
    std::vector<std::string> tools;
    for (const auto& tool : envelope.allowed_tools) tools.push_back(tool.str());
    EXPECT_EQ(tools, c.tools) << c.settings;
    EXPECT_EQ(envelope.run_id.str(), "zk_pending");
    EXPECT_FALSE(envelope.step_id.has_value());
    EXPECT_TRUE(envelope.historical_context.empty());
    EXPECT_TRUE(envelope.provenance.empty());
    EXPECT_EQ(envelope.trust_boundary.str(), kNativeManagedTrustBoundary);
    EXPECT_EQ(envelope.skill.str(), "reviewer");
  }
}

// In a row, a missing value means the variable is never set, and missing roots mean the member is
// absent. ":::" splits into four empty pieces, all dropped. "/a::/b:" splits into "/a", "", "/b"
// and "", which leaves two roots in their original order.
TEST(AgentActRequest, ToolRootsComeFromTheStepEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::optional<std::vector<std::string>> roots;
  };
  const std::vector<Case> cases = {
      {std::nullopt, std::nullopt},
      {":::", std::nullopt},
      {"/a::/b:", std::vector<std::string>{"/a", "/b"}},
  };
  for (const Case& c : cases) {
    AgentStepSource source = source_with("{}");
    if (c.value) source.environment.set("ZELK_TOOL_ROOTS", *c.value);
    auto built = build_agent_context_envelope(source, AgentActSourceType::kAgentTask, "k");
    ASSERT_TRUE(built.has_value());
    ASSERT_TRUE(built->envelope.execution_location.has_value());
    const ExecutionLocation& location = *built->envelope.execution_location;
    EXPECT_EQ(location.skill_directory.str(), "/skills/reviewer");
    std::optional<std::vector<std::string>> roots;
    // Made only when the location has roots, so an empty list would not compare equal to an absent
    // one.
    if (location.tool_roots) {
      roots.emplace();
      for (const auto& root : *location.tool_roots) roots->push_back(root.str());
    }
    EXPECT_EQ(roots, c.roots) << c.value.value_or("(unset)");
  }
}

TEST(AgentActRequest, OutputContractAndInvocationMembers) {
  AgentStepSource source = source_with("{}");
  source.outputs = parse_json(R"({"summary": "string"})").as_object();
  // Set but empty, unlike unset: the written invocation must still have no agent member.
  source.agent = "";
  source.task = "triage";
  auto request = build_step_agent_act_request(source, AgentActSourceType::kAgentTask, "agent_task.triage.output");
  ASSERT_TRUE(request.has_value());
  auto written = write_resolution_request(*request);
  ASSERT_TRUE(written.has_value());
  const base::JsonValue& invocation = *written->find("invocation");
  EXPECT_EQ(written->find("id")->as_string(), "agent_task.triage.output");
  EXPECT_EQ(invocation.find("id")->as_string(), "agent_task.triage.output");
  EXPECT_EQ(invocation.find("source_type")->as_string(), "agent-task");
  // A null pointer means the member is missing altogether, not present with a JSON null.
  EXPECT_EQ(invocation.find("agent"), nullptr);
  EXPECT_EQ(invocation.find("task")->as_string(), "triage");
  EXPECT_EQ(*invocation.find("envelope")->find("output"), parse_json(R"({"summary": "string"})"));

  // This is valid JSON, so it serializes and parses; it is the contract reader that refuses 3 as
  // an output field, which is why the message carries the "parsing" context.
  source.outputs = parse_json(R"({"summary": 3})").as_object();
  auto refused = build_step_agent_act_request(source, AgentActSourceType::kAgentTask, "k");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(format_runtime_error(refused.error()),
            "JSON serialization failed while parsing agent output contract: data did not match any variant of "
            "untagged enum OutputField");
}

}  // namespace
}  // namespace zelk::adapters
