#include "zelk/runner/step_receipt.h"

#include <gtest/gtest.h>

namespace zelk::runner {
namespace {

using base::ReferenceKind;

SkillOutput output_with(std::string stdout_text) {
  SkillOutput out;
  out.stdout_text = std::move(stdout_text);
  return out;
}

TEST(StepMaterial, ReadsSignalsSourceEventsArtifactsAndSurfaces) {
  StepMaterial m = extract_step_artifacts_and_signals(output_with(R"({
    "signals": [{"signal_id": "  s1  ", "source_events": [{"locator": "https://github.com/o/r/issues/1", "title": "Bug"},
                                                         {"provider": "Slack", "locator": "slack://C1"},
                                                         {"locator": "x"}]},
                {"signal_id": 7, "id": "ignored", "artifacts": [{"id": "a2", "type": " log "}]}],
    "artifact": {"artifact_id": "a1"},
    "change_set": [{"target_surfaces": {"surface": "api", "kind": "http"}}]})"));
  ASSERT_EQ(m.signal_refs.size(), 1u);
  EXPECT_EQ(m.signal_refs[0].uri.str(), "zelk:signal:s1");
  ASSERT_EQ(m.source_refs.size(), 3u);
  EXPECT_EQ(m.source_refs[0].type, ReferenceKind::kGithubIssue);
  EXPECT_EQ(m.source_refs[0].label->str(), "Bug");
  EXPECT_EQ(m.source_refs[1].type, ReferenceKind::kSlackThread);
  EXPECT_EQ(m.source_refs[2].type, ReferenceKind::kExternalUrl);
  ASSERT_EQ(m.artifact_refs.size(), 2u);
  EXPECT_EQ(m.artifact_refs[0].uri.str(), "zelk:artifact:a1");  // top-level "artifact" is read first
  EXPECT_EQ(m.artifact_refs[1].label->str(), "log");
  ASSERT_EQ(m.surface_refs.size(), 1u);
  EXPECT_EQ(m.surface_refs[0].label->str(), "http");
  EXPECT_EQ(m.outputs.size(), 5u);
  EXPECT_FALSE(m.claim.empty());
}

TEST(StepMaterial, NonObjectOutputsKeepOnlyTheirStreams) {
  StepMaterial array = extract_step_artifacts_and_signals(output_with("[1]"));
  EXPECT_TRUE(array.claim.empty());
  EXPECT_EQ(array.outputs.count("skill_claim"), 1u);
  StepMaterial text = extract_step_artifacts_and_signals(output_with("not json"));
  EXPECT_EQ(text.outputs.size(), 3u);
  EXPECT_EQ(text.outputs.at("status"), base::JsonValue("success"));
}

}  // namespace
}  // namespace zelk::runner
