/*
 * Checks which references are drawn from printed JSON, and which verification references reach a
 * sealed receipt. The first tests call the extraction alone and look at the material it returns.
 * The last one runs extraction and sealing in sequence, with the interesting input in the output's
 * metadata instead of its text. It uses a real credential delivery, so the serialized observation
 * and the code that reads it are tested against each other.
 */
#include "zelk/runner/step_receipt.h"

#include <gtest/gtest.h>

#include "zelk/base/clock.h"
#include "zelk/process/credentials.h"

namespace zelk::runner {
namespace {

using base::ReferenceKind;

adapters::SkillOutput output_with(std::string stdout_text) {
  adapters::SkillOutput out;
  out.stdout_text = std::move(stdout_text);
  return out;
}

// One document covers the accepted shapes: lists and single objects, ids needing a trim, and
// members of the wrong type.
TEST(StepMaterial, ReadsSignalsSourceEventsArtifactsAndSurfaces) {
  StepMaterial m = extract_step_artifacts_and_signals(output_with(R"({
    "signals": [{"signal_id": "  s1  ", "source_events": [{"locator": "https://github.com/o/r/issues/1", "title": "Bug"},
                                                         {"provider": "Slack", "locator": "slack://C1"},
                                                         {"locator": "x"}]},
                {"signal_id": 7, "id": "ignored", "artifacts": [{"id": "a2", "type": " log "}]}],
    "artifact": {"artifact_id": "a1"},
    "change_set": [{"target_surfaces": {"surface": "api", "kind": "http"}}]})"));
  // The second signal gives no reference, because its numeric "signal_id" hides the usable "id".
  // Its artifact "a2" is still collected, as the artifact count below shows.
  ASSERT_EQ(m.signal_refs.size(), 1u);
  EXPECT_EQ(m.signal_refs[0].uri.str(), "zelk:signal:s1");
  ASSERT_EQ(m.source_refs.size(), 3u);
  // None of the three events has a provider that is recognized: "Slack" has a capital, and the
  // other two name none. The kinds therefore come from the locators, and "x" matches no pattern,
  // so it falls back to an external link.
  EXPECT_EQ(m.source_refs[0].type, ReferenceKind::kGithubIssue);
  EXPECT_EQ(m.source_refs[0].label->str(), "Bug");
  EXPECT_EQ(m.source_refs[1].type, ReferenceKind::kSlackThread);
  EXPECT_EQ(m.source_refs[2].type, ReferenceKind::kExternalUrl);
  ASSERT_EQ(m.artifact_refs.size(), 2u);
  EXPECT_EQ(m.artifact_refs[0].uri.str(), "zelk:artifact:a1");  // top-level "artifact" is read first
  EXPECT_EQ(m.artifact_refs[1].label->str(), "log");
  ASSERT_EQ(m.surface_refs.size(), 1u);
  EXPECT_EQ(m.surface_refs[0].label->str(), "http");
  // JSON output has all five members, raw and skill_claim included.
  EXPECT_EQ(m.outputs.size(), 5u);
  EXPECT_FALSE(m.claim.empty());
}

TEST(StepMaterial, NonObjectOutputsKeepOnlyTheirStreams) {
  StepMaterial array = extract_step_artifacts_and_signals(output_with("[1]"));
  EXPECT_TRUE(array.claim.empty());
  // An array is still valid JSON, so it is kept as skill_claim even though the claim object stays
  // empty.
  EXPECT_EQ(array.outputs.count("skill_claim"), 1u);
  StepMaterial text = extract_step_artifacts_and_signals(output_with("not json"));
  // What remains is status, stderr and stdout, since the text did not parse.
  EXPECT_EQ(text.outputs.size(), 3u);
  EXPECT_EQ(text.outputs.at("status"), base::JsonValue("success"));
}

// The effect-verification references first, then each credential reference
// of the delivery observations once, whatever else is already listed.
TEST(StepReceipt, VerificationRefsCarryEffectChecksAndCredentialsOnce) {
  auto delivery = process::resolve_run_credentials(
      base::Environment(), process::LocalCredentialProvision{"p", "m", "API_TOKEN", "vault/key", "s3cret"});
  ASSERT_TRUE(delivery.has_value()) << delivery.error();
  const base::JsonValue observation = process::serialize_credential_delivery_observation(*delivery->observation);
  const base::Reference credential = delivery->observation->credential_refs.at(0);
  // The copy differs from the credential in its uri alone, so the two are told apart by that
  // field.
  base::Reference effect = credential;
  effect.uri = base::NonEmptyString::of("zelk:effect:1");

  // Lists the credential among the effect references as well, so that the later observations meet
  // an entry that is already there.
  const base::JsonValue effect_refs(
      base::JsonObject{{"refs", base::JsonArray{base::reference_to_json(effect), base::reference_to_json(credential)}}});

  struct Case {
    const char* name;
    base::JsonObject metadata;
    std::vector<base::Reference> expected;
  };
  // In the first row the credential arrives three times, once among the effect references and
  // twice through observations, and is expected once. The last row gives both members a wrong
  // form; sealing must still succeed, with no verification references.
  const Case cases[] = {
      {"effect refs and two observations naming one credential",
       {{"zelk_effect_verification_refs", effect_refs},
        {"credential_delivery_observations", base::JsonArray{observation, observation}}},
       {effect, credential}},
      {"observations alone", {{"credential_delivery_observations", base::JsonArray{observation}}}, {credential}},
      {"unreadable members are ignored",
       {{"zelk_effect_verification_refs", "x"}, {"credential_delivery_observations", base::JsonArray{1}}},
       {}},
  };
  for (const auto& c : cases) {
    // Declared inside the loop because the request keeps a pointer to it, which has to stay valid
    // until sealing is done. The text stays empty, so every expected reference comes from the
    // metadata.
    adapters::SkillOutput output;
    output.metadata = c.metadata;
    const StepMaterial material = extract_step_artifacts_and_signals(output);
    StepReceiptRequest request{.reason_code = "process_closed",
                               .summary = "done",
                               .harness_name = "run",
                               .step_id = "step",
                               .output = &output,
                               .created_at = base::format_rfc3339_now()};
    auto sealed = seal_step_receipt(request, material, {}, receipt::ReceiptSigningContext{});
    ASSERT_TRUE(sealed.has_value()) << c.name << ": " << sealed.error().message();
    ASSERT_EQ(sealed->seal.criteria.size(), 1u);
    EXPECT_EQ(sealed->seal.criteria[0].verification_refs, c.expected) << c.name;
    // The act's binding must match the seal's criterion, so both places are compared with the same
    // list.
    EXPECT_EQ(sealed->acts.at(0).criterion_bindings.at(0).verification_refs, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace zelk::runner
