/*
 * Runs the host-resolution hand-off and the lookup by source kind directly, without a whole run.
 * The first test gives handle_external_host_resolution one output per case, and reads the result
 * from two places: the recording host's events show whether the host was reached, the output's
 * metadata shows what was written back. The second test sends requests through a small hand-made
 * table.
 */
#include "zelk/runner/adapter_steps.h"

#include <gtest/gtest.h>

#include "support/json_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/runner/step_run_testing.h"

namespace zelk::runner {
namespace {

using base::JsonObject;
using base::JsonValue;
using testing::RecordingHost;

using zelk::testing::parse_json;

TEST(ExternalHostResolution, TheAdaptersQuestionGoesToTheHostAndItsAnswerIsRecorded) {
  parser::GraphStep step;
  step.id = "ext";
  const JsonValue request = parse_json(R"({"gate":{"id":"g","reason":"r"},"id":"q1","kind":"approval"})");
  const JsonObject answers = parse_json(R"({"approvals": {"g": true}})").as_object();
  const JsonObject none;

  adapters::SkillOutput plain;
  RecordingHost quiet(answers);
  ASSERT_TRUE(handle_external_host_resolution(step, quiet, plain).has_value());
  EXPECT_TRUE(quiet.events.empty());

  // An answer already in the metadata is replaced, not kept: approval of gate "g" turns "stale"
  // into an actor and a payload of true.
  adapters::SkillOutput asked;
  asked.metadata["external_adapter_host_resolution_request"] = request;
  asked.metadata["external_adapter_host_resolution_response"] = "stale";
  RecordingHost answering(answers);
  ASSERT_TRUE(handle_external_host_resolution(step, answering, asked).has_value());
  EXPECT_EQ(base::to_compact_json(asked.metadata.at("external_adapter_host_resolution_response")).value(),
            R"({"actor":"human","payload":true})");
  ASSERT_EQ(answering.events.size(), 2u);
  EXPECT_EQ(answering.events[1], R"(resolution_resolved external adapter step 'ext' host resolution resolved )"
                                 R"({"payload":{"actor":"human","payload":true},"step_id":"ext"})");

  // A host with no answer is not an error. One event is recorded instead of two, and the metadata
  // still holds only the request, so a missing response key is what marks the question as open.
  adapters::SkillOutput unanswered;
  unanswered.metadata["external_adapter_host_resolution_request"] = request;
  RecordingHost silent(none);
  ASSERT_TRUE(handle_external_host_resolution(step, silent, unanswered).has_value());
  EXPECT_EQ(silent.events.size(), 1u);
  EXPECT_EQ(unanswered.metadata.size(), 1u);

  // A kind outside the accepted three fails the call, and is not treated like an unanswered
  // question.
  adapters::SkillOutput odd;
  odd.metadata["external_adapter_host_resolution_request"] = parse_json(R"({"id":"q","kind":"question"})");
  RecordingHost any(answers);
  auto refused = handle_external_host_resolution(step, any, odd);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(),
            "JSON serialization failed while parsing external adapter host-resolution request: unknown variant "
            "`question`, expected one of `input`, `approval`, `agent_act`");
}

TEST(AdapterTable, RequestsGoToTheFirstRowOfTheirKind) {
  // Both rows have the same kind, so getting "first" shows that table order decides and that a
  // later duplicate is not reached.
  AdapterTable table = {
      {"http", [](adapters::AdapterRequest) -> AdapterResult { return adapters::SkillOutput{.stdout_text = "first"}; }},
      {"http",
       [](adapters::AdapterRequest) -> AdapterResult { return adapters::SkillOutput{.stdout_text = "second"}; }},
  };
  adapters::AdapterRequest request;
  request.source.type = parser::SourceKind::kHttp;
  EXPECT_EQ(dispatch_adapter_by_kind(table, request)->stdout_text, "first");
  request.source.type = parser::SourceKind::kMcp;
  EXPECT_EQ(dispatch_adapter_by_kind(table, request).error().message(), "unsupported source kind 'mcp'");
}

}  // namespace
}  // namespace zelk::runner
