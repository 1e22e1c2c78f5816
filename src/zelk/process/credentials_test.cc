/*
 * Exercises resolve_run_credentials through its public entry, then the redaction helpers that work
 * on a delivery's process_env. Small builders make the environment, the provision and the handle
 * JSON, and the tests compare ids, whole error texts and the serialized observation. Expected
 * digests are computed from literal text, so a change in what gets hashed shows up as a failure.
 */
#include "zelk/process/credentials.h"

#include <gtest/gtest.h>

#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"
#include "zelk/process/redaction.h"

namespace zelk::process {
namespace {

base::Environment with_handles(std::string json) {
  return base::Environment(base::Environment::Map{{"ZELK_HOSTED_CREDENTIAL_HANDLES_JSON", std::move(json)}});
}

// The material reference is always "vault/key", which lets the tests search errors and serialized
// output for that exact text.
LocalCredentialProvision provision(std::string env_name = "API_TOKEN", std::string secret = "s3cret") {
  return {"p", "m", std::move(env_name), "vault/key", std::move(secret)};
}

// Arguments are pasted into the JSON without escaping, so they must not contain quotes or
// backslashes.
std::string handle(std::string provider, std::string purpose, std::string type = "credential") {
  return R"({"credential_ref":{"type":")" + type + R"(","uri":"zelk:credential:a"},"provider":")" + provider +
         R"(","purpose":")" + purpose + R"("})";
}

TEST(RunCredentials, HostedHandlesAreRecordedWithTheirDigest) {
  // The two handles differ only in the spaces around the provider, which must not make the list
  // mixed.
  const std::string list = "[" + handle(" acme ", "registry") + "," + handle("acme", "registry") + "]";
  auto got = resolve_run_credentials(with_handles(list), std::nullopt);
  ASSERT_TRUE(got.has_value()) << got.error();
  EXPECT_TRUE(got->process_env.empty());
  ASSERT_TRUE(got->observation.has_value());
  const CredentialDeliveryObservation& o = *got->observation;
  // Written out in full instead of reusing the input list, which pins the key order and the
  // untrimmed provider that go into the digest.
  const std::string digest = base::sha256_hex(
      R"([{"credential_ref":{"type":"credential","uri":"zelk:credential:a"},"provider":" acme ","purpose":"registry"},)"
      R"({"credential_ref":{"type":"credential","uri":"zelk:credential:a"},"provider":"acme","purpose":"registry"}])");
  EXPECT_EQ(o.observation_id.str(), "hosted-credential-delivery/" + digest);
  EXPECT_EQ(o.request_id.str(), "hosted-credential-handles/" + digest);
  EXPECT_EQ(o.provider.str(), "acme");
  EXPECT_EQ(o.profile_id.str(), "acme-hosted-handles");
  EXPECT_EQ(o.purpose, CredentialPurpose::kRegistry);
  EXPECT_FALSE(o.delivery_mode.has_value());
  // Stops the test here on a wrong size, before the elements are indexed.
  ASSERT_EQ(o.credential_refs.size(), 2u);
  EXPECT_EQ(o.credential_refs[0].provider->str(), " acme ");  // each keeps its own text
  EXPECT_EQ(o.credential_refs[0].proof_kind, base::ReferenceProofKind::kCredentialResolution);

  // Order matters to the digest.
  const std::string swapped = "[" + handle("acme", "registry") + "," + handle(" acme ", "registry") + "]";
  EXPECT_NE(resolve_run_credentials(with_handles(swapped), std::nullopt)->observation->observation_id, o.observation_id);
}

TEST(RunCredentials, RefusalsOfHostedHandlesAndProvisions) {
  const std::string hosted = "hosted credential handle admission failed: ";
  const std::string local = "local credential provision failed: ";
  // Without handles the variable stays unset, which differs from setting it to a blank or empty
  // list.
  struct Case {
    std::optional<std::string> handles;
    std::optional<LocalCredentialProvision> provision;
    std::string expected;
  };
  // Several rows also pin the order of checks. "[]" fails beside a provision though it is valid
  // alone, and the "receipt" row breaks both the type and the shared-provider rule but reports the
  // type. In the unknown-field row, column 94 is the closing quote of "extra".
  const Case cases[] = {
      {"[]", provision(), "ZELK_HOSTED_CREDENTIAL_HANDLES_JSON cannot be combined with local credential provision"},
      {"[" + handle("a", "registry") + "," + handle("a", "provider_api") + "]", std::nullopt,
       hosted + "hosted credential handles must share one provider and purpose"},
      {"[" + handle("a", "registry", "receipt") + "," + handle("b", "registry") + "]", std::nullopt,
       hosted + "hosted credential handle reference must be type credential, got 'receipt'"},
      {"[" + handle("  ", "registry") + "]", std::nullopt, hosted + "invalid hosted credential handles: provider is required"},
      {R"([{"credential_ref":{"type":"credential","uri":"u"},"provider":"a","purpose":"registry","extra":1}])", std::nullopt,
       hosted + "invalid hosted credential handles: unknown field `extra`, expected one of `credential_ref`, "
                "`provider`, `purpose` at line 1 column 94"},
      {"{}", std::nullopt, hosted + "invalid hosted credential handles: invalid type: map, expected a sequence at line 1 column 0"},
      {std::nullopt, provision("api_token"), local + "invalid credential delivery env var 'api_token'"},
      {std::nullopt, provision("2TOKEN"), local + "invalid credential delivery env var '2TOKEN'"},
      {std::nullopt, provision("API_TOKEN", " \t"), local + "credential material for role 'api_key' is empty"},
  };
  for (const Case& c : cases) {
    // A fresh environment for each row keeps one row's handles from reaching the next.
    base::Environment env;
    if (c.handles) env.set("ZELK_HOSTED_CREDENTIAL_HANDLES_JSON", *c.handles);
    auto got = resolve_run_credentials(env, c.provision);
    // A failure here ends the whole test, so later rows do not run; the streamed text tells which
    // row it was.
    ASSERT_FALSE(got.has_value()) << c.expected;
    EXPECT_EQ(got.error(), c.expected);
    // Matters for the rows with a provision, whose material reference must stay out of the
    // message.
    EXPECT_EQ(got.error().find("vault/key"), std::string::npos);
  }
}

TEST(RunCredentials, LocalProvisionDeliversOneVariableAndRecordsOnlyTheHash) {
  // Blank handles count as absent and may be combined with a provision.
  auto got = resolve_run_credentials(with_handles("   "), provision("_TOKEN_2"));
  ASSERT_TRUE(got.has_value()) << got.error();
  // Compares the whole map, so an extra variable would fail as well. The name also covers a
  // leading underscore and a digit after the first position.
  EXPECT_EQ(got->process_env, (base::Environment::Map{{"_TOKEN_2", "s3cret"}}));
  // Hashes the material reference; the secret plays no part in any id.
  const std::string digest = base::sha256_hex("vault/key");
  auto text = base::to_compact_json(serialize_credential_delivery_observation(*got->observation));
  ASSERT_TRUE(text.has_value());
  // The keys are in alphabetical order, not in the order of the struct's members. observed_at is
  // copied from the result because it comes from the clock.
  std::string expected =
      R"({"credential_refs":[{"proof_kind":"credential_resolution","provider":"p","type":"credential","uri":"zelk:credential:local:)" +
      digest +
      R"("}],"delivered_roles":["api_key"],"delivery_mode":"process_env","harness_ref":{"type":"harness","uri":"zelk:harness:local-credential-provision"},"host_ref":{"type":"host","uri":"zelk:host:local-cli"},"material_ref_hash":"sha256:)" +
      digest + R"(","observation_id":"local-credential-delivery/)" + digest + R"(","observed_at":")" +
      got->observation->observed_at.str() + R"(","profile_id":"p-m","provider":"p","purpose":"provider_api","request_id":"local-credential-provision/)" +
      digest + R"(","schema":"zelk.credential_delivery.observation.v1","status":"delivered"})";
  EXPECT_EQ(*text, expected);
  EXPECT_EQ(text->find("vault/key"), std::string::npos);
  EXPECT_EQ(text->find("s3cret"), std::string::npos);

  // Without a provision an empty list is a success that records nothing.
  auto none = resolve_run_credentials(with_handles("[]"), std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->observation.has_value());
}

TEST(Redaction, LongestCredentialFirstThenCutAtACharacterBoundary) {
  CredentialDelivery delivery;
  // "abc" is a prefix of "abcdef": replacing it first would leave "def" of the longer secret in
  // the output. The empty value must be skipped, since it would match everywhere.
  delivery.process_env = {{"A", "abc"}, {"B", "abcdef"}, {"C", ""}};
  EXPECT_EQ(redact_credential_values(delivery, "x abcdef y abc"), "x [redacted-credential] y [redacted-credential]");
  // The lone byte ff is not valid UTF-8 and comes out as the three-byte replacement character.
  EXPECT_EQ(redact_and_truncate_output(delivery, "abc\xff", 100), "[redacted-credential]\xef\xbf\xbd");
  // The accented letter takes bytes 1 and 2, so a limit of 2 would split it and the cut moves back
  // to 1.
  EXPECT_EQ(redact_and_truncate_output({}, "a\xc3\xa9", 2), "a");
  // Redaction comes before the cut: "abc" would fit in 5 bytes, but it is the marker that gets cut
  // to 5.
  EXPECT_EQ(redact_and_truncate_output(delivery, "abc", 5), "[reda");
  EXPECT_EQ(replace_with_redacted_credential("nothing", ""), "nothing");
  EXPECT_EQ(process_env_boundary_unsupported("cli-tool").message(),
            "credential process-env delivery is not supported across the 'cli-tool' boundary");
}

}  // namespace
}  // namespace zelk::process
