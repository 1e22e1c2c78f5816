/*
 * Runs external adapter steps end to end, with a small Python script as the adapter, and checks
 * both what the adapter is handed and what its answer becomes. The fixture builds one manifest,
 * request() wraps it in a step, and the step's "frame" input decides what the script prints back.
 * document_of() uses that path in reverse: it makes the script return the invocation document as
 * its stdout, so the cases can inspect it. Two plain tests cover name sanitizing and environment
 * screening without starting a process.
 */
#include "zelk/adapters/external_adapter.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// An adapter that answers with the frame the step's own "frame" input
// describes ("stdout": the invocation document it read), so one script
// serves every case. It is given inline: the sandbox shows the adapter its
// working directory only, and the cases move that around.
constexpr std::string_view kEchoAdapter = R"(import json, sys
data = sys.stdin.read()
doc = json.loads(data)
frame = {"schema": "zelk.external_adapter.response.v1", "protocol_version": "zelk.external_adapter.v1",
         "invocation_id": doc["invocation_id"], "adapter_id": doc["adapter_id"], "status": "completed",
         "observed_at": "now"}
frame.update(doc["inputs"].get("frame", {}))
if frame.get("stdout") == "DOCUMENT":
    frame["stdout"] = data
print(json.dumps(frame))
)";

// Each TEST_F gets a new fixture object, so a case may create directories under skill_ or edit its
// request without affecting the next one.
class ExternalAdapterStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cases compare the document's cwd with strings built from this path, so it is held in
    // canonical form: absolute and without symlinks.
    skill_ = fs::canonical(temp_.path());
    manifest_ = JsonObject{
        {"schema", "zelk.external_adapter.manifest.v1"},
        {"protocol_version", "zelk.external_adapter.v1"},
        {"adapter_id", "acme.echo"},
        {"name", "Echo"},
        {"version", "1"},
        {"supported_source_types", base::JsonArray{"external-adapter"}},
        {"transport", JsonObject{{"kind", "process"},
                                 {"command", "/usr/bin/python3"},
                                 {"args", base::JsonArray{"-c", std::string(kEchoAdapter)}}}},
        {"timeouts", JsonObject{{"startup_ms", 1}, {"invocation_ms", 20000}}},
        {"sandbox_intent", JsonObject{{"profile", "readonly"}, {"network", false}, {"cwd_policy", "skill-directory"}}},
    };
  }

  // Builds a step that succeeds as it stands; a case then alters its own copy. The manifest is
  // embedded in the raw source rather than named by a path. The name holds a space and a dot on
  // purpose, so that its sanitized form "Daily_Report-beta" can be told apart from the name as
  // given.
  AdapterRequest request(JsonObject frame = {}) const {
    AdapterRequest r;
    r.source.type = parser::SourceKind::kExternalAdapter;
    r.source.raw = JsonObject{{"type", "external-adapter"}, {"external_adapter_manifest", manifest_}};
    r.name = "Daily Report.beta";
    r.skill_dir = skill_;
    r.inputs = JsonObject{{"frame", std::move(frame)}};
    return r;
  }

  // The invocation document the adapter was handed.
  JsonObject document_of(AdapterRequest r) const {
    // Overwrites any frame the caller set: the script swaps the marker for the exact text it read
    // from stdin.
    r.inputs["frame"] = JsonObject{{"stdout", "DOCUMENT"}};
    auto out = invoke_external_adapter(std::move(r));
    // An ASSERT cannot be used in a function that returns a value, so a failure is recorded here
    // and the next line returns early with an empty object.
    EXPECT_TRUE(out.has_value()) << out.error().message();
    if (!out) return {};
    // Checked on the raw text, because parsing would hide it: the document reaches the adapter as
    // an object followed by a newline.
    EXPECT_TRUE(out->stdout_text.ends_with("}\n"));
    return base::deserialize_json_value(out->stdout_text)->as_object();
  }

  TempDir temp_;
  fs::path skill_;
  JsonObject manifest_;
};

// The rows pin these rules: a space becomes "_" and a dot becomes "-"; an underscore already in
// the name is kept, so "a_ b" gives two; a run of spaces and non-ASCII characters collapses into
// one "_"; "-" and "_" are trimmed from both ends. When nothing is left, as for "__", the result
// is "skill".
TEST(ExternalAdapterNames, SanitizeTable) {
  const std::pair<std::string, std::string> cases[] = {
      {"Daily Report.beta", "Daily_Report-beta"},
      {"a_ b", "a__b"},
      {"a  \xc3\xa9 b", "a_b"},
      {"...", "skill"},
      {"", "skill"},
      {"-x.y_", "x-y"},
      {"__", "skill"},
  };
  for (const auto& [name, sanitized] : cases) EXPECT_EQ(sanitize_external_adapter_name(name), sanitized) << name;
}

// HOME falls out for lack of the prefix and zelk_lower because the prefix is matched by case. The
// token, key, seed, credential-handle and state-backend variables fall out although they carry the
// prefix. A bare "ZELK_" passes.
TEST(ExternalAdapterNames, ScreeningKeepsPlainZelkVariablesOnly) {
  const base::Environment env(base::Environment::Map{
      {"HOME", "/root"},
      {"ZELK_TOOL_ROOTS", "/t"},
      {"ZELK_RECEIPT_DIR", "/r"},
      {"ZELK_HOSTED_CREDENTIAL_HANDLES_JSON", "[]"},
      {"ZELK_PUBLIC_API_TOKEN", "t"},
      {"ZELK_AGENT_API_KEY", "k"},
      {"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", "{}"},
      {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "s"},
      {"ZELK_SIGNING_SEED", "s"},
      {"zelk_lower", "x"},
      {"ZELK_", "empty suffix"},
  });
  // The vectors are compared element by element, so the order counts too: the result is expected
  // sorted by name, not in the order written above.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"ZELK_", "empty suffix"}, {"ZELK_RECEIPT_DIR", "/r"}, {"ZELK_TOOL_ROOTS", "/t"}};
  EXPECT_EQ(screen_ambient_secret_env(env), expected);
}

// With no identifiers in the source, they are derived from the sanitized name: "run_" plus the
// name for the run, and the harness uri is built on that run id. skill_ref alone keeps the name as
// given. The env member holds just the two variables that survive screening.
TEST_F(ExternalAdapterStep, TheInvocationComesFromTheStep) {
  AdapterRequest r = request();
  r.env = base::Environment(base::Environment::Map{{"ZELK_RECEIPT_DIR", skill_.string()},
                                                   {"ZELK_TOOL_ROOTS", "/t"},
                                                   {"ZELK_PUBLIC_API_TOKEN", "secret"},
                                                   {"HOME", "/root"}});
  const JsonObject doc = document_of(std::move(r));
  EXPECT_EQ(doc.at("invocation_id"), JsonValue("external_adapter.Daily_Report-beta.invoke"));
  EXPECT_EQ(doc.at("run_id"), JsonValue("run_Daily_Report-beta"));
  EXPECT_EQ(doc.at("step_id"), JsonValue("Daily_Report-beta"));
  EXPECT_EQ(doc.at("skill_ref"), JsonValue("Daily Report.beta"));
  EXPECT_EQ(doc.at("source_type"), JsonValue("external-adapter"));
  EXPECT_EQ(doc.at("harness_ref"),
            *base::deserialize_json_value(R"({"type":"harness","uri":"zelk:harness:run_Daily_Report-beta"})"));
  EXPECT_EQ(doc.at("host_ref"), *base::deserialize_json_value(R"({"type":"host","uri":"zelk:host:runtime"})"));
  EXPECT_EQ(doc.at("cwd"), JsonValue(skill_.string()));
  EXPECT_EQ(doc.at("receipt_dir"), JsonValue(skill_.string()));
  EXPECT_EQ(doc.at("env"), JsonValue(JsonObject{{"ZELK_RECEIPT_DIR", skill_.string()}, {"ZELK_TOOL_ROOTS", "/t"}}));
  // Optional members the step has no value for are left out of the document, not written as null.
  EXPECT_FALSE(doc.contains("resolved_inputs"));
  EXPECT_FALSE(doc.contains("credential_refs"));
  EXPECT_FALSE(doc.contains("metadata"));
}

// Identifiers given in the raw source replace the derived ones, and the harness uri follows the
// given run id. An absolute cwd is used as it is, while a relative one is joined to the skill
// directory.
TEST_F(ExternalAdapterStep, SourceIdentifiersAndWorkingDirectories) {
  AdapterRequest given = request();
  given.source.raw["run_id"] = "run-7";
  given.source.raw["invocation_id"] = "inv-7";
  // The directory must exist before the call, since the adapter process is started in it.
  fs::create_directories(skill_ / "abs");
  given.source.cwd = (skill_ / "abs").string();
  const JsonObject doc = document_of(std::move(given));
  EXPECT_EQ(doc.at("run_id"), JsonValue("run-7"));
  EXPECT_EQ(doc.at("invocation_id"), JsonValue("inv-7"));
  EXPECT_EQ(doc.at("harness_ref").as_object().at("uri"), JsonValue("zelk:harness:run-7"));
  EXPECT_EQ(doc.at("cwd"), JsonValue((skill_ / "abs").string()));

  AdapterRequest relative = request();
  fs::create_directories(skill_ / "sub");
  relative.source.cwd = "sub";
  EXPECT_EQ(document_of(std::move(relative)).at("cwd"), JsonValue((skill_ / "sub").string()));

  // A member of the wrong type is an error that names the member; it does not fall back to the
  // derived value.
  for (const char* member : {"invocation_id", "run_id", "step_id", "skill_ref"}) {
    AdapterRequest bad = request();
    bad.source.raw[member] = 7;
    auto out = invoke_external_adapter(std::move(bad));
    ASSERT_FALSE(out.has_value()) << member;
    EXPECT_EQ(out.error().message(),
              std::string("skill 'Daily Report.beta' failed: external adapter source metadata '") + member +
                  "' must be a string when present");
  }
}

// Covers how a frame maps to an output. An "output" member is written as compact JSON with sorted
// keys, but only when no "stdout" is given, since "stdout" wins. The statuses "failed" and
// "cancelled" still give an output, not an error, and a missing exit code stays empty.
TEST_F(ExternalAdapterStep, TheResponseBecomesTheStepOutput) {
  struct Case {
    const char* frame;
    adapters::SkillOutputStatus status;
    std::string stdout_text;
    std::string stderr_text;
    std::optional<int32_t> exit_code;
    // The whole error text, or empty when an output is expected; the other expectations are read
    // only in the latter case.
    std::string error;
  };
  // The exit codes sit at the edges of int32_t: -2147483648 is the lowest that fits and 2147483648
  // is one too many. 4294967296 is 2^32, which a plain cast to 32 bits would turn into 0, the code
  // of success.
  const Case cases[] = {
      {R"({"output":{"b":1,"a":[true]}})", SkillOutputStatus::kSuccess, R"({"a":[true],"b":1})", "", {}, ""},
      {R"({"stdout":"s","output":{"a":1},"stderr":"e","exit_code":-2147483648})", SkillOutputStatus::kSuccess, "s", "e",
       -2147483648, ""},
      {R"({"status":"failed","exit_code":3})", SkillOutputStatus::kFailure, "", "", 3, ""},
      {R"({"status":"cancelled"})", SkillOutputStatus::kFailure, "", "", {}, ""},
      {R"({"exit_code":2147483648})",
       SkillOutputStatus::kFailure,
       "",
       "",
       {},
       "skill 'Daily Report.beta' failed: external adapter response exit_code 2147483648 does not fit in a runtime "
       "process exit code"},
      {R"({"exit_code":4294967296})",
       SkillOutputStatus::kFailure,
       "",
       "",
       {},
       "skill 'Daily Report.beta' failed: external adapter response exit_code 4294967296 does not fit in a runtime "
       "process exit code"},
  };
  for (const Case& c : cases) {
    auto out = invoke_external_adapter(request(base::deserialize_json_value(c.frame)->as_object()));
    if (!c.error.empty()) {
      ASSERT_FALSE(out.has_value()) << c.frame;
      EXPECT_EQ(out.error().message(), c.error);
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.frame << ": " << out.error().message();
    EXPECT_EQ(out->status, c.status) << c.frame;
    EXPECT_EQ(out->stdout_text, c.stdout_text) << c.frame;
    EXPECT_EQ(out->stderr_text, c.stderr_text) << c.frame;
    EXPECT_EQ(out->exit_code, c.exit_code) << c.frame;
  }
}

// The adapter's "own" member survives, while its adapter_id and process_exit_code are replaced by
// the step's values: "acme.echo", and 0 for the script's real exit. Its
// zelk_effect_verification_refs is dropped altogether.
TEST_F(ExternalAdapterStep, TheStepSetsItsOwnMetadataOverTheResponses) {
  AdapterRequest r = request(
      base::deserialize_json_value(
          R"({"metadata":{"adapter_id":"forged","process_exit_code":9,"zelk_effect_verification_refs":[],"own":1}})")
          ->as_object());
  auto out = invoke_external_adapter(std::move(r));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // The whole object is compared, so a member that slipped through would fail the test as well.
  EXPECT_EQ(JsonValue(out->metadata), JsonValue(JsonObject{{"adapter_id", "acme.echo"},
                                                           {"external_adapter_status", "completed"},
                                                           {"own", 1},
                                                           {"process_exit_code", 0}}));
}

TEST_F(ExternalAdapterStep, RefusalsBecomeSkillFailedOrUnsupportedAdapter) {
  AdapterRequest http = request();
  http.source.type = parser::SourceKind::kHttp;
  // Clearing the raw source removes the manifest too. The expected error is still the unsupported
  // kind, which shows that the kind is checked before a manifest is looked for.
  http.source.raw.clear();
  auto unsupported = invoke_external_adapter(std::move(http));
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported adapter 'http'");

  AdapterRequest unsupported_type = request();
  // Edits the manifest copy inside this request; manifest_ stays as it was for the requests built
  // below.
  unsupported_type.source.raw["external_adapter_manifest"].as_object()["supported_source_types"] =
      base::JsonArray{"cli-tool"};
  EXPECT_EQ(invoke_external_adapter(std::move(unsupported_type)).error().message(),
            "skill 'Daily Report.beta' failed: external adapter 'acme.echo' does not support source type "
            "'external-adapter'");

  // One entry in the credential's process environment is enough for the refusal, even though the
  // rest of the step is valid.
  AdapterRequest ambient = request();
  ambient.credential.process_env = {{"TOKEN", "v"}};
  EXPECT_EQ(invoke_external_adapter(std::move(ambient)).error().message(),
            "skill 'Daily Report.beta' failed: external adapter process credential delivery must use structured "
            "credential refs, not ambient child environment");

  // Only the inline manifest is taken out, so the lookup runs through the places it knows, and the
  // error lists them.
  AdapterRequest missing = request();
  missing.source.raw.erase("external_adapter_manifest");
  EXPECT_EQ(invoke_external_adapter(std::move(missing)).error().message(),
            "skill 'Daily Report.beta' failed: external adapter source is missing a manifest at "
            "source.external_adapter.manifest, source.external_adapter.manifest_path, "
            "source.external_adapter_manifest, or source.external_adapter_manifest_path");
}

}  // namespace
}  // namespace zelk::adapters
