/*
 * Fixes the exact output of the two environment reports, from ids and messages to evidence and
 * repairs. Each test builds its own Environment by hand and passes a working directory, so the
 * variables of the machine running the tests do not enter the results. A shared helper compares
 * the findings in order, and the tests then look more closely at single findings by index.
 * Changing a message, the order of findings or an evidence key therefore breaks these tests on
 * purpose.
 */
#include "zelk/workspace/doctor_environment.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;
using base::JsonArray;
using base::JsonObject;

// A valid Ed25519 public key as base64 (32 bytes).
constexpr const char* kOperatorKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// The part of a finding that is compared for a whole report at once; evidence and repairs are
// checked separately where they matter.
struct Finding {
  std::string id;
  DoctorSeverity severity;
  std::string message;
};

std::vector<Finding> findings_of(const DoctorReport& report) {
  std::vector<Finding> out;
  for (const DoctorDiagnostic& d : report.diagnostics) out.push_back({d.id, d.severity, d.message});
  return out;
}

// Compares the findings in order and checks what they have in common: the instance id is built
// from the target kind and the finding id, as in `zelk:doctor-authority:zelk.authority.signer`,
// and the location is the environment with no JSON pointer.
void expect_findings(const DoctorReport& report, const std::vector<Finding>& expected) {
  // A wrong count leaves only this helper, not the calling test, but it keeps the loop from
  // reading past the end of the report.
  ASSERT_EQ(report.diagnostics.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    const DoctorDiagnostic& d = report.diagnostics[i];
    EXPECT_EQ(d.id, expected[i].id);
    EXPECT_EQ(d.severity, expected[i].severity) << d.id;
    EXPECT_EQ(d.message, expected[i].message) << d.id;
    EXPECT_EQ(d.instance_id, "zelk:doctor-" + d.target.at("kind").as_string() + ":" + d.id);
    EXPECT_EQ(d.target.at("ref").as_string(), d.id);
    EXPECT_EQ(d.location.path, "environment");
    EXPECT_FALSE(d.location.json_pointer);
  }
  // Holds for the reports with warnings too: findings of this kind do not mark the report as
  // failed.
  EXPECT_FALSE(report.failed);
}

// Written out again instead of shared with the implementation, so that a change to the wording
// there shows up as a failing test.
constexpr const char* kConsequence =
    "Cross-run spend caps, payment idempotency, and effect replay recovery are not durable without a configured "
    "state path.";

// An empty environment is the base case: no variable is set and no effect-state path can be
// resolved, so the third message ends without naming a fallback.
TEST(DoctorAuthority, NothingConfiguredGivesFourWarningsWithRepairs) {
  const DoctorReport report = collect_authority_diagnostics(base::Environment(), "/work");
  expect_findings(report,
                  {{"zelk.authority.signer", DoctorSeverity::kWarning,
                    "Receipt signer not configured; set ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, "
                    "ZELK_RECEIPT_SIGN_ISSUER_TYPE."},
                   {"zelk.authority.verify_key", DoctorSeverity::kWarning,
                    "Receipt verification key not configured; set ZELK_RECEIPT_VERIFY_KID, "
                    "ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64."},
                   {"zelk.authority.effect_state", DoctorSeverity::kWarning,
                    std::string("Effect state path not configured; set ZELK_EFFECT_STATE_PATH. ") + kConsequence},
                   {"zelk.authority.provider_grant", DoctorSeverity::kWarning,
                    "Provider permission grant not configured; set ZELK_PROVIDER_PERMISSION_GRANT_ID, "
                    "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES."}});
  EXPECT_EQ(report.warnings, 4u);
  const DoctorDiagnostic& signer = report.diagnostics[0];
  // Compares the whole object, so an added or lost evidence key fails as well as a changed value.
  EXPECT_EQ(*signer.evidence,
            (JsonObject{{"env_vars", JsonArray{"ZELK_RECEIPT_SIGN_KID", "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64",
                                               "ZELK_RECEIPT_SIGN_ISSUER_TYPE"}},
                        {"configured", false},
                        {"key_id_env", "ZELK_RECEIPT_SIGN_KID"}}));
  // The count is asserted first because the next line takes a reference to element 0.
  ASSERT_EQ(signer.repairs.size(), 1u);
  const DoctorRepair& repair = signer.repairs[0];
  EXPECT_EQ(repair.id, "zelk.authority.signer.configure_env");
  EXPECT_EQ(repair.kind, DoctorRepairKind::kManual);
  EXPECT_EQ(repair.confidence, DoctorConfidence::kHigh);
  EXPECT_EQ(repair.risk, DoctorRisk::kSensitive);
  EXPECT_TRUE(repair.requires_human_review);
  EXPECT_EQ(repair.path, "environment");
  // The names appear twice by design: once in the description of the group and once in the list
  // that the shared repair builder appends.
  EXPECT_EQ(repair.contents,
            "Set ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, ZELK_RECEIPT_SIGN_ISSUER_TYPE in the "
            "operator environment. Required env vars: ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, "
            "ZELK_RECEIPT_SIGN_ISSUER_TYPE.");
  // The provider grant has no key id variable, so the key must be absent and not merely null.
  EXPECT_FALSE(report.diagnostics[3].evidence->contains("key_id_env"));
  // The state path is no secret, so its repair carries low risk, while the signer repair above is
  // sensitive.
  EXPECT_EQ(report.diagnostics[2].repairs[0].risk, DoctorRisk::kLow);
}

// Mixes complete, incomplete and blank groups in one environment to show that each group is judged
// on its own.
TEST(DoctorAuthority, ConfiguredGroupsAndBlankValues) {
  base::Environment env;
  // The spaces around the value are deliberate. Trimming serves only the blank test, so the
  // expected message keeps them and reads "key id:  kid-1 ." with two spaces before the value.
  env.set("ZELK_RECEIPT_SIGN_KID", " kid-1 ");
  env.set("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "seed");
  env.set("ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci");
  // A space and a tab count as not configured. The public key beside it is set, so only the key id
  // is reported as missing.
  env.set("ZELK_RECEIPT_VERIFY_KID", " \t");
  env.set("ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", "key");
  env.set("ZELK_PROVIDER_PERMISSION_GRANT_ID", "g");
  env.set("ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES", "s");
  // A relative path, to show that it is resolved against the working directory: /work plus this
  // value gives /work/state/effects.json.
  env.set("ZELK_EFFECT_STATE_PATH", "state/effects.json");
  const DoctorReport report = collect_authority_diagnostics(env, "/work");
  expect_findings(report,
                  {{"zelk.authority.signer", DoctorSeverity::kInfo, "Receipt signer configured; key id:  kid-1 ."},
                   {"zelk.authority.verify_key", DoctorSeverity::kWarning,
                    "Receipt verification key not configured; set ZELK_RECEIPT_VERIFY_KID."},
                   {"zelk.authority.effect_state", DoctorSeverity::kInfo,
                    "Effect state path configured; resolved path: /work/state/effects.json."},
                   {"zelk.authority.provider_grant", DoctorSeverity::kInfo, "Provider permission grant configured."}});
  EXPECT_TRUE(report.diagnostics[0].repairs.empty());
  // Only the missing variable is named in the repair, although the group has two.
  EXPECT_EQ(report.diagnostics[1].repairs[0].contents,
            "Set ZELK_RECEIPT_VERIFY_KID in the operator environment. Required env vars: ZELK_RECEIPT_VERIFY_KID.");
  EXPECT_EQ(*report.diagnostics[2].evidence, (JsonObject{{"env_vars", JsonArray{"ZELK_EFFECT_STATE_PATH"}},
                                                         {"configured", true},
                                                         {"resolved_path", "/work/state/effects.json"}}));
}

// Walks through the sources of effect state other than the path variable: a fallback derived from
// the receipt directory, a hosted descriptor that is incomplete, and one that is complete.
TEST(DoctorAuthority, EffectStateFromTheReceiptDirectoryOrAHostedBackend) {
  base::Environment fallback;
  fallback.set("ZELK_RECEIPT_DIR", "/var/receipts");
  // Held by value because the report is a temporary that ends with this statement; a reference to
  // its element would dangle.
  const DoctorDiagnostic from_receipts = collect_authority_diagnostics(fallback, "/work").diagnostics[2];
  EXPECT_EQ(from_receipts.severity, DoctorSeverity::kWarning);
  EXPECT_EQ(from_receipts.message, std::string("Effect state path not configured; set ZELK_EFFECT_STATE_PATH. ") +
                                       kConsequence +
                                       " Current fallback resolves to: /var/receipts/effect-state.json.");
  EXPECT_EQ(from_receipts.evidence->at("resolved_path").as_string(), "/var/receipts/effect-state.json");
  // A path was resolved, yet `configured` stays false, because the flag follows the variable and
  // not the result. That is why the severity is still a warning.
  EXPECT_EQ(from_receipts.evidence->at("configured").as_bool(), false);

  base::Environment broken;
  // Valid JSON with the kind but without the endpoint, token and families, so loading fails and
  // the error branch is taken.
  broken.set("ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", R"({"kind": "hosted_transactional"})");
  const DoctorReport report = collect_authority_diagnostics(broken, "/work");
  // The error is counted, but the report does not fail, and the rendered text opens with the check
  // mark all the same. The three warnings are the signer, the verification key and the provider
  // grant.
  EXPECT_EQ(report.errors, 1u);
  EXPECT_FALSE(report.failed);
  EXPECT_TRUE(render_doctor_text(report).starts_with("  \u2713  doctor  1 error(s), 3 warning(s)\n"));
  const DoctorDiagnostic& hosted = report.diagnostics[2];
  EXPECT_EQ(hosted.severity, DoctorSeverity::kError);
  EXPECT_EQ(hosted.title, "Effect state path");
  EXPECT_EQ(hosted.message,
            "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON is configured without a complete hosted effect-state transport. "
            "Unset it for local file-backed execution, or pass endpoint_url, bearer_token, and allowed_families from "
            "the hosted runtime service.");
  EXPECT_EQ(hosted.evidence->at("env_vars"),
            base::JsonValue(JsonArray{"ZELK_EFFECT_STATE_PATH", "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON"}));
  // Only tested for being non-empty, since its wording belongs to the backend loader.
  EXPECT_FALSE(hosted.evidence->at("error").as_string().empty());
  EXPECT_EQ(hosted.repairs[0].id, "zelk.authority.effect_state.configure_hosted_transport");
  EXPECT_EQ(hosted.repairs[0].risk, DoctorRisk::kHigh);

  base::Environment complete;
  // A complete descriptor. Its loopback endpoint is not contacted: the finding reports that a
  // transport is configured, not that it answers.
  complete.set("ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON",
               R"({"kind": "hosted_transactional", "tenant_id": "t1", "store_ref": "zelk:hosted-effect-state",
                   "endpoint_url": "http://127.0.0.1:9", "bearer_token": "b", "allowed_families": ["payment"]})");
  const DoctorDiagnostic configured = collect_authority_diagnostics(complete, "/work").diagnostics[2];
  EXPECT_EQ(configured.severity, DoctorSeverity::kInfo) << configured.message;
  EXPECT_EQ(configured.title, "Hosted effect state transport");
  // The whole object is compared, which also proves that no `error`, `consequence` or
  // `resolved_path` slips into the success case.
  EXPECT_EQ(*configured.evidence,
            (JsonObject{{"env_vars", JsonArray{"ZELK_EFFECT_STATE_PATH", "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON"}},
                        {"configured", true},
                        {"backend", "hosted_transactional"},
                        {"transport", "configured"}}));
}

// With only a home directory set, the target is the local registry below it and the five findings
// are info: a default setup gives the operator nothing to repair.
TEST(DoctorRegistry, DefaultLocalTargetNeedsNothing) {
  testing::TempDir dir;
  base::Environment env;
  // The test never creates this subdirectory. The paths are still reported, since they are derived
  // from the variable.
  env.set("ZELK_HOME", (dir.path() / "home").string());
  const DoctorReport report = collect_registry_diagnostics(env, dir.path());
  const std::string home = (dir.path() / "home").string();
  expect_findings(
      report,
      {{"zelk.registry.target", DoctorSeverity::kInfo, "Registry target selected: local " + home + "/registry."},
       {"zelk.registry.official_cache", DoctorSeverity::kInfo,
        "Official skill cache resolves to " + home + "/official-skills."},
       {"zelk.registry.global_cache", DoctorSeverity::kInfo,
        "Registry skill cache resolves to " + home + "/registry-skills."},
       {"zelk.registry.trust_keys", DoctorSeverity::kInfo,
        "Using built-in registry trust keys. Set ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID, "
        "ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64, ZELK_REGISTRY_MANIFEST_TRUST_OWNER, and a registry "
        "source to add an operator key."},
       {"zelk.registry.installation_id", DoctorSeverity::kInfo,
        "Remote registry install identity is not required for the selected local registry target."}});
  EXPECT_EQ(report.infos, 5u);
  // The description is for reading and the fingerprint for comparing: they differ in the
  // separator, a space in one and a colon in the other.
  EXPECT_EQ(*report.diagnostics[0].evidence, (JsonObject{{"source", "local"},
                                                         {"description", "local " + home + "/registry"},
                                                         {"source_fingerprint", "local:" + home + "/registry"}}));
  EXPECT_EQ(*report.diagnostics[2].evidence,
            (JsonObject{{"path", home + "/registry-skills"}, {"env_vars", JsonArray{"ZELK_HOME"}}}));
  const JsonObject& trust = *report.diagnostics[3].evidence;
  // With no operator key, the built-in key is the only entry, and the policy below marks it as the
  // one kind that can grant first-party trust.
  EXPECT_EQ(trust.at("key_ids"), base::JsonValue(JsonArray{"zelk-registry-ed25519-v1"}));
  EXPECT_EQ(trust.at("trust_policy"), base::JsonValue(JsonArray{JsonObject{{"key_id", "zelk-registry-ed25519-v1"},
                                                                           {"scope", "official_zelk"},
                                                                           {"allowed_namespace", "zelk/*"},
                                                                           {"allowed_source", "official_zelk"},
                                                                           {"can_grant_first_party", true}}}));
  EXPECT_EQ(trust.at("operator_key_configured"), base::JsonValue(false));
  EXPECT_EQ(trust.at("partial_operator_config"), base::JsonValue(false));
  EXPECT_TRUE(report.diagnostics[3].repairs.empty());
  EXPECT_EQ(
      *report.diagnostics[4].evidence,
      (JsonObject{{"remote_target", false}, {"configured", false}, {"env_vars", JsonArray{"ZELK_INSTALLATION_ID"}}}));
}

// Takes one remote setup through three stages: no operator key, a complete key, and a key text
// that does not decode.
TEST(DoctorRegistry, RemoteTargetAndOperatorKey) {
  base::Environment remote;
  remote.set("ZELK_HOME", "/h");
  // The trailing slash is dropped in the reported target and in the allowed source further down.
  remote.set("ZELK_REGISTRY_URL", "https://registry.example.test/");
  DoctorReport report = collect_registry_diagnostics(remote, "/work");
  EXPECT_EQ(report.diagnostics[0].message, "Registry target selected: remote https://registry.example.test.");
  EXPECT_EQ(report.diagnostics[0].evidence->at("source").as_string(), "remote");
  // The registry URL alone is one of the four pieces of an operator key, which is enough to make
  // the configuration partial.
  const DoctorDiagnostic& partial = report.diagnostics[3];
  EXPECT_EQ(partial.severity, DoctorSeverity::kWarning);
  EXPECT_EQ(partial.message,
            "Registry manifest trust key is partially configured; set ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID, "
            "ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64, ZELK_REGISTRY_MANIFEST_TRUST_OWNER, and a registry source.");
  ASSERT_EQ(partial.repairs.size(), 1u);
  EXPECT_EQ(partial.repairs[0].id, "zelk.registry.trust_keys.configure_env");
  // Lists five variables for four pieces, because the registry source can be named by a URL or by
  // a directory.
  EXPECT_EQ(
      partial.repairs[0].contents,
      "Set the registry manifest trust key id, public key, allowed owner namespace, and registry source "
      "together. Required env vars: ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID, ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64, "
      "ZELK_REGISTRY_MANIFEST_TRUST_OWNER, ZELK_REGISTRY_URL, ZELK_REGISTRY_DIR.");
  const DoctorDiagnostic& identity = report.diagnostics[4];
  EXPECT_EQ(identity.severity, DoctorSeverity::kWarning);
  EXPECT_EQ(identity.message,
            "Remote registry install identity not configured; set ZELK_INSTALLATION_ID before remote registry "
            "install.");
  EXPECT_EQ(identity.repairs[0].id, "zelk.registry.installation_id.configure_env");
  EXPECT_EQ(identity.repairs[0].risk, DoctorRisk::kLow);

  // Starts from a copy, so the home directory and the registry URL carry over; the URL supplies
  // the fourth piece.
  base::Environment keyed = remote;
  keyed.set("ZELK_INSTALLATION_ID", "inst_1");
  keyed.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
  keyed.set("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
  keyed.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", kOperatorKey);
  // Replaces the report, so the references `partial` and `identity` into the old one must not be
  // used from here on.
  report = collect_registry_diagnostics(keyed, "/work");
  EXPECT_EQ(report.warnings, 0u);
  EXPECT_EQ(report.diagnostics[3].message, "Registry manifest trust key configured; key id: acme-key.");
  const JsonObject& trust = *report.diagnostics[3].evidence;
  // The built-in key comes first, which is why the operator's policy is read at index 1 below.
  EXPECT_EQ(trust.at("key_ids"), base::JsonValue(JsonArray{"zelk-registry-ed25519-v1", "acme-key"}));
  // The key is bound to its owner's namespace and to the registry it was configured with, and it
  // cannot grant first-party trust.
  EXPECT_EQ(trust.at("trust_policy").as_array().at(1),
            base::JsonValue(JsonObject{{"key_id", "acme-key"},
                                       {"scope", "third_party"},
                                       {"allowed_namespace", "acme/*"},
                                       {"allowed_source", "remote:https://registry.example.test"},
                                       {"can_grant_first_party", false}}));
  EXPECT_EQ(trust.at("operator_key_configured"), base::JsonValue(true));
  EXPECT_EQ(report.diagnostics[4].message, "Remote registry install identity configured.");

  // A key that does not decode keeps the built-in keys and is not reported.
  keyed.set("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", "not a key");
  // The reference `trust` points into the report replaced here, so the checks below go through the
  // new report instead.
  report = collect_registry_diagnostics(keyed, "/work");
  EXPECT_EQ(report.diagnostics[3].evidence->at("key_ids"), base::JsonValue(JsonArray{"zelk-registry-ed25519-v1"}));
  EXPECT_EQ(report.diagnostics[3].severity, DoctorSeverity::kInfo);
}

}  // namespace
}  // namespace zelk::workspace
