/*
 * Pins down how a step's printed JSON turns into named outputs, and how a stored replay object
 * turns back into a skill output. The helpers build a graph step and a printed output from short
 * JSON texts, and the tables pair these with the exact outputs or error message expected. Success
 * rows compare whole objects, so an output too many fails as surely as a missing one. Error rows
 * compare full messages, so a change of wording in the mapping code has to be made here as well.
 */
#include "zelk/runner/step_outputs.h"

#include <limits>

#include <gtest/gtest.h>

#include "zelk/base/json_value_read.h"

namespace zelk::runner {
namespace {

using adapters::SkillOutputStatus;
using base::JsonObject;
using base::JsonValue;

// Text that does not parse fails the test but does not stop it, and the caller then gets an empty
// object. JSON of another type gives an empty object with no failure, so this suits only texts
// meant to be objects.
JsonObject object_of(const char* json) {
  auto value = base::deserialize_json_value(json);
  EXPECT_TRUE(value.has_value()) << json;
  return value && value->is_object() ? value->as_object() : JsonObject{};
}

// A step with optional run.outputs and artifacts members, written as JSON.
parser::GraphStep step_with(const char* run_outputs, const char* artifacts) {
  parser::GraphStep step;
  step.id = "s";
  if (run_outputs != nullptr) {
    // Parsed directly and not through object_of, because one case declares outputs as an array,
    // which object_of would turn into an empty object.
    auto outputs = base::deserialize_json_value(run_outputs);
    EXPECT_TRUE(outputs.has_value()) << run_outputs;
    step.run = JsonObject{{"type", "cli-tool"}, {"outputs", outputs.value_or(JsonValue())}};
  }
  // A null text leaves the step's artifacts unset, which differs from declaring an empty object.
  if (artifacts != nullptr) step.artifacts = object_of(artifacts);
  return step;
}

// Sets just the text, so the status stays at its default, which the tests below expect to read as
// "success".
adapters::SkillOutput printed(std::string stdout_text) {
  adapters::SkillOutput output;
  output.stdout_text = std::move(stdout_text);
  return output;
}

// The outputs beyond the five base members every step has.
JsonObject declared_part(JsonObject outputs) {
  // Erasing an absent key does nothing, which matters for text that is no JSON: it has no raw or
  // skill_claim. The parameter is a copy, so the caller's outputs stay whole.
  for (const char* base_member : {"raw", "skill_claim", "status", "stderr", "stdout"}) outputs.erase(base_member);
  return outputs;
}

// Each row runs one step against one printed text. The row's flag decides whether undeclared claim
// members are copied into the outputs too.
TEST(MapDeclaredStepOutputs, AddsDeclaredOutputsWrappedArtifactsEmitsAndClaimMembers) {
  struct Case {
    const char* name;
    const char* run_outputs;
    const char* artifacts;
    const char* stdout_text;
    bool process_outputs;
    const char* expected;  // the outputs beyond the base members
  };
  // In the first row the claim has no top-level "count", so 3 comes from "payload"; the flag then
  // copies "summary" and "payload" as well. In the row with three declarations of "r", the claim
  // gives 5 and the emit, applied last, leaves {"data": 5}. The values given to declared names
  // vary between string, number and null, since the lookup goes by name.
  const Case cases[] = {
      {"declared output found in payload; claim members copied", R"({"count": "n"})", nullptr,
       R"({"summary": "x", "payload": {"count": 3}})", true,
       R"({"count": 3, "summary": "x", "payload": {"count": 3}})"},
      {"claim members stay out for outputs not of a process", R"({"count": "n"})", nullptr,
       R"({"summary": "x", "payload": {"count": 3}})", false, R"({"count": 3})"},
      {"output is consulted before outputs", R"({"a": null})", nullptr, R"({"output": {"a": 1}, "outputs": {"a": 2}})",
       false, R"({"a": 1})"},
      {"a top-level member wins over the holders", R"({"a": null})", nullptr, R"({"a": 0, "payload": {"a": 9}})",
       false, R"({"a": 0})"},
      {"a holder that is no object is passed over", R"({"a": null})", nullptr,
       R"({"output": [1], "outputs": {"a": 2}})", false, R"({"a": 2})"},
      {"a declared output the claim lacks is left out", R"({"missing": 1})", nullptr, R"({"other": 1})", false, "{}"},
      {"wrap_as without a match wraps the whole claim", nullptr, R"({"wrap_as": "result"})", R"({"k": [1, 2]})",
       false, R"({"result": {"data": {"k": [1, 2]}}})"},
      {"wrap_as with a match takes it unwrapped", nullptr, R"({"wrap_as": "result"})", R"({"result": 4})", false,
       R"({"result": 4})"},
      {"an emit holding data is stored unchanged", nullptr, R"({"named_emits": {"issue": "x"}})",
       R"({"issue": {"data": {"id": 7}}})", false, R"({"issue": {"data": {"id": 7}}})"},
      {"an emit without data is wrapped", nullptr, R"({"named_emits": {"issue": "x"}})", R"({"issue": 7})", false,
       R"({"issue": {"data": 7}})"},
      {"an emit the claim lacks is left out", nullptr, R"({"named_emits": {"issue": "x"}})", R"({"other": 7})", false,
       "{}"},
      {"an emit replaces the wrapped output, which replaces the declared one", R"({"r": 1})",
       R"({"wrap_as": "r", "named_emits": {"r": 1}})", R"({"r": 5})", false, R"({"r": {"data": 5}})"},
      {"claim members never replace a declared output", nullptr, R"({"named_emits": {"summary": 1}})",
       R"({"summary": "x", "note": "n"})", true, R"({"summary": {"data": "x"}, "note": "n"})"},
      {"declarations of other types declare nothing", R"(["count"])", R"({"wrap_as": 3, "named_emits": ["e"]})",
       R"({"count": 1})", false, "{}"},
      {"a printed value that is no object visits no declaration", R"({"status": 1})", R"({"wrap_as": "raw"})",
       "[1, 2]", true, "{}"},
      {"text that is no JSON visits no declaration", R"({"stdout": 1})", nullptr, "not json", true, "{}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto material = map_declared_step_outputs(step_with(c.run_outputs, c.artifacts), printed(c.stdout_text),
                                              c.process_outputs);
    ASSERT_TRUE(material.has_value()) << material.error().message();
    // Both sides become JSON values, so member order in the expected text does not matter.
    EXPECT_EQ(JsonValue(declared_part(material->outputs)), JsonValue(object_of(c.expected)));
  }
}

// The flag is true, so claim members are copied and could collide with the base members. The
// member "x" shows that copying did take place; without it the test would also pass if nothing
// were copied.
TEST(MapDeclaredStepOutputs, ClaimMembersNamedLikeBaseMembersNeverReplaceThem) {
  auto material = map_declared_step_outputs(step_with(nullptr, nullptr),
                                            printed(R"({"raw": "fake", "status": "forged", "stdout": 1, "x": 2})"), true);
  ASSERT_TRUE(material.has_value());
  // "raw" holds the complete printed text, not the claim's own "raw" member.
  EXPECT_EQ(material->outputs.at("raw"), JsonValue(R"({"raw": "fake", "status": "forged", "stdout": 1, "x": 2})"));
  EXPECT_EQ(material->outputs.at("status"), JsonValue("success"));
  EXPECT_EQ(material->outputs.at("x"), JsonValue(2));
}

TEST(MapDeclaredStepOutputs, RefusesReservedDeclaredNames) {
  struct Case {
    const char* run_outputs;
    const char* artifacts;
    const char* error;
  };
  // The refusal depends on the declaration, not on the claim: the printed object has just "fine",
  // yet the reserved names are still refused. Compare the rows above where the same kind of name
  // passes because the printed text is no object and no declaration is visited. The second and
  // last rows put an acceptable name beside the reserved one, so one good name does not excuse the
  // other.
  const Case cases[] = {
      {R"({"status": 1})", nullptr,
       R"(graph step 's' has invalid run configuration: declared run output name "status" is reserved)"},
      {R"({"fine": 1, "skill_claim": 1})", nullptr,
       R"(graph step 's' has invalid run configuration: declared run output name "skill_claim" is reserved)"},
      {nullptr, R"({"wrap_as": "raw"})",
       R"(graph step 's' has invalid run configuration: artifact output name "raw" is reserved)"},
      {nullptr, R"({"named_emits": {"stdout": 1}})",
       R"(graph step 's' has invalid run configuration: artifact output name "stdout" is reserved)"},
      {nullptr, R"({"wrap_as": "ok", "named_emits": {"stderr": 1}})",
       R"(graph step 's' has invalid run configuration: artifact output name "stderr" is reserved)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    auto material = map_declared_step_outputs(step_with(c.run_outputs, c.artifacts), printed(R"({"fine": 1})"), true);
    ASSERT_FALSE(material.has_value());
    EXPECT_EQ(material.error().message(), c.error);
  }
  // Only the five names are reserved, byte for byte.
  EXPECT_TRUE(reserved_output_name_error("s", "Status", "declared run output").has_value());
  // This name differs by a trailing space and the one above by a capital, so trimming or folding
  // case in the comparison would break these two checks.
  EXPECT_TRUE(reserved_output_name_error("s", "raw ", "artifact output").has_value());
}

// Members are checked in the order status, stdout, stderr, and the first bad one decides the
// error.
TEST(MapEffectReplayOutputs, RebuildsTheOutputOrRefusesMalformedMembersInOrder) {
  struct Case {
    const char* stored;
    const char* error;  // nullptr: success
    SkillOutputStatus status;
    const char* stdout_text;
    const char* stderr_text;
  };
  // Without a stored "stdout", the members other than status and stderr are written as compact
  // JSON with sorted keys: "b" and "a" come back as {"a":null,"b":[true]}. With a stored "stdout"
  // that text is used and "extra" does not show up in it. Error rows leave out the last three
  // fields, which are then zero or null.
  const Case cases[] = {
      {R"({"status": "failure"})", nullptr, SkillOutputStatus::kFailure, "{}", ""},
      {R"({"result": 5})", nullptr, SkillOutputStatus::kSuccess, R"({"result":5})", ""},
      {"{}", nullptr, SkillOutputStatus::kSuccess, "{}", ""},
      {R"({"status": "success", "stdout": "out", "stderr": "err", "extra": 1})", nullptr, SkillOutputStatus::kSuccess,
       "out", "err"},
      {R"({"stderr": "e", "b": [true], "a": null})", nullptr, SkillOutputStatus::kSuccess, R"({"a":null,"b":[true]})",
       "e"},
      {R"({"status": 1})", "graph step 's' has invalid run configuration: effect replay output status must be a string"},
      {R"({"status": "ok"})",
       R"(graph step 's' has invalid run configuration: effect replay output status "ok" is not supported)"},
      {R"({"status": "Success"})",
       R"(graph step 's' has invalid run configuration: effect replay output status "Success" is not supported)"},
      {R"({"stdout": 3, "stderr": 4})",
       "graph step 's' has invalid run configuration: effect replay output stdout must be a string"},
      {R"({"stderr": false})",
       "graph step 's' has invalid run configuration: effect replay output stderr must be a string"},
      {R"({"status": "ok", "stdout": 3})",
       R"(graph step 's' has invalid run configuration: effect replay output status "ok" is not supported)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.stored);
    auto output = map_effect_replay_outputs("s", object_of(c.stored));
    if (c.error != nullptr) {
      ASSERT_FALSE(output.has_value());
      EXPECT_EQ(output.error().message(), c.error);
      // Error rows have null expected texts, so they must not reach the comparisons below.
      continue;
    }
    ASSERT_TRUE(output.has_value()) << output.error().message();
    EXPECT_EQ(output->status, c.status);
    EXPECT_EQ(output->stdout_text, c.stdout_text);
    EXPECT_EQ(output->stderr_text, c.stderr_text);
    // The exit code is not read from the stored object but follows from the status: 0 for success
    // and 1 for failure.
    EXPECT_EQ(output->exit_code, c.status == SkillOutputStatus::kSuccess ? 0 : 1);
    EXPECT_EQ(output->duration_ms, 0u);
    EXPECT_TRUE(output->metadata.empty());
  }
}

TEST(MapEffectReplayOutputs, AStoredPayloadThatCannotBeWrittenIsAJsonError) {
  // Built by hand because JSON text has no way to write infinity. As there is no "stdout" member,
  // the payload must be serialized, and that is the step that fails.
  const JsonObject stored{{"amount", JsonValue(std::numeric_limits<double>::infinity())}};
  auto output = map_effect_replay_outputs("s", stored);
  ASSERT_FALSE(output.has_value());
  EXPECT_EQ(output.error().message(),
            "JSON serialization failed while serializing effect replay stdout: non-finite numbers are not valid JSON");
}

}  // namespace
}  // namespace zelk::runner
