#include "zelk/adapters/external_adapter_frames.h"

#include <gtest/gtest.h>

#include <string>

#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

using base::JsonObject;
using base::JsonValue;

const process::CredentialDelivery kNoDelivery;

constexpr std::string_view kResponse =
    R"({"schema":"zelk.external_adapter.response.v1","protocol_version":"zelk.external_adapter.v1",)"
    R"("invocation_id":"inv","adapter_id":"acme.echo","status":"completed","observed_at":"2026-01-01T00:00:00Z"})";

constexpr std::string_view kApproval = R"({"kind":"approval","id":"gate-1","gate":{"id":"g","reason":"why"}})";

std::string host_frame(std::string_view request, std::string_view extra = "") {
  return std::string(
             R"({"schema":"zelk.external_adapter.host_resolution.v1","protocol_version":"zelk.external_adapter.v1",)"
             R"("frame_id":"f-1","invocation_id":"inv","adapter_id":"acme.echo","request":)") +
         std::string(request) + R"(,"requested_at":"2026-02-02T00:00:00Z")" + std::string(extra) + "}";
}

std::string credential_request(std::string_view protocol = "zelk.external_adapter.v1", std::string_view refs = "[]") {
  return std::string(R"({"schema":"zelk.external_adapter.credential_request.v1","protocol_version":")") +
         std::string(protocol) + R"(","request_id":"req-9","adapter_id":"acme.echo","invocation_id":"inv",)" +
         R"("credential_refs":)" + std::string(refs) + R"(,"requested_at":"now"})";
}

// The response frame with `extra` members (",\"name\":value" texts) added.
std::string response_with(std::string_view extra) {
  std::string text(kResponse);
  text.insert(text.size() - 1, extra);
  return text;
}

std::string outcome(std::string_view stdout_bytes, const process::CredentialDelivery& delivery = kNoDelivery) {
  auto read = read_external_adapter_frames(stdout_bytes, delivery);
  if (!read) {
    std::string message = read.error().message();
    return message.substr(0, message.find(" at line"));
  }
  return "response";
}

TEST(ExternalAdapterFrames, ResponseReaderTable) {
  const std::string response_stage = "external adapter JSON failed while validating external adapter response frame: ";
  struct Case {
    std::string extra;
    std::string outcome;  // "response" or the error text before its position
  };
  const Case cases[] = {
      {"", "response"},
      {R"(,"exit_code":null,"output":null,"stdout":"o","stderr":"")", "response"},
      {R"(,"exit_code":-5)", "response"},
      {R"(,"exit_code":1.0)", response_stage + "invalid type: floating point `1.0`, expected i64"},
      {R"(,"exit_code":9223372036854775808)",
       response_stage + "invalid value: integer `9223372036854775808`, expected i64"},
      {R"(,"output":[])", response_stage + "invalid type: sequence, expected a map"},
      {R"(,"status":"Completed")", response_stage + "duplicate field `status`"},
      {R"(,"extra":1)", response_stage +
                            "unknown field `extra`, expected one of `schema`, `protocol_version`, "
                            "`invocation_id`, `adapter_id`, `status`, `stdout`, `stderr`, `exit_code`, `output`, "
                            "`artifacts`, `errors`, `telemetry`, `metadata`, `observed_at`"},
      {R"(,"errors":[{"code":"c","message":"m"}])", response_stage + "missing field `retryable`"},
      {R"(,"errors":[{"code":"c","message":"m","retryable":"yes"}])",
       response_stage + "invalid type: string \"yes\", expected a boolean"},
      {R"(,"errors":[["c","m",false]])", "response"},
      {R"(,"artifacts":[[{"type":"artifact","uri":"u"},null]])", "response"},
      {R"(,"artifacts":[[{"type":"artifact","uri":"u"}]])",
       response_stage + "invalid length 1, expected struct ExternalAdapterArtifactObservation with 2 elements"},
      {R"(,"artifacts":[{"artifact_ref":{"type":"artifact","uri":"u"},"x":1}])",
       response_stage + "unknown field `x`, expected `artifact_ref` or `summary`"},
      {R"(,"telemetry":[{"name":"n","value":null}])",
       response_stage + "data did not match any variant of untagged enum ExternalAdapterTelemetryValue"},
      {R"(,"telemetry":[{"name":"n","value":[1]}])",
       response_stage + "data did not match any variant of untagged enum ExternalAdapterTelemetryValue"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(response_with(c.extra)), c.outcome) << c.extra;

  std::string without_observed = std::string(kResponse);
  without_observed.erase(without_observed.find(R"(,"observed_at")"),
                         std::string(R"(,"observed_at":"2026-01-01T00:00:00Z")").size());
  EXPECT_EQ(outcome(without_observed), response_stage + "missing field `observed_at`");
}

TEST(ExternalAdapterFrames, NestingDeeperThan127LevelsIsRefused) {
  // The frame is level 1 and "output" level 2; the arrays inside make the rest.
  auto nested = [](int depth) {
    return response_with(R"(,"output":{"a":)" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}");
  };
  EXPECT_EQ(outcome(nested(127)), "response");
  EXPECT_EQ(outcome(nested(128)),
            "external adapter JSON failed while parsing external adapter response frame: recursion limit exceeded");
}

TEST(ExternalAdapterFrames, StatusAndTelemetryValuesKeepTheirKinds) {
  std::string text(kResponse);
  text.replace(text.find(R"("completed")"), 11, R"({"completed":null})");
  text.insert(text.size() - 1,
              R"(,"telemetry":[{"name":"a","value":9223372036854775808},{"name":"b","value":-1},)"
              R"({"name":"c","value":1.5},{"name":"d","value":"t"},{"name":"e","value":true,"unit":"u"}])");
  std::string capital(kResponse);
  capital.replace(capital.find(R"("completed")"), 11, R"("Completed")");
  EXPECT_EQ(
      outcome(capital).substr(0, 106),
      "external adapter JSON failed while validating external adapter response frame: unknown variant `Completed`");
  auto status_object = read_external_adapter_frames(text, kNoDelivery);
  ASSERT_TRUE(status_object.has_value()) << status_object.error().message();
  EXPECT_EQ(status_object->status, ExternalAdapterResponseStatus::kCompleted);
  const auto& telemetry = *status_object->telemetry;
  EXPECT_TRUE(telemetry[0].value.value.as_number().is_unsigned());
  EXPECT_TRUE(telemetry[1].value.value.as_number().is_signed());
  EXPECT_TRUE(telemetry[2].value.value.as_number().is_float());
  EXPECT_EQ(telemetry[3].value.value, JsonValue("t"));
  EXPECT_EQ(telemetry[4].value.value, JsonValue(true));
}

TEST(ExternalAdapterFrames, ProbeDispatchAndTrimming) {
  const std::string probe = "external adapter JSON failed while parsing external adapter response frame: ";
  struct Case {
    std::string stdout_bytes;
    std::string outcome;
  };
  const Case cases[] = {
      {"", "external adapter process returned no stdout response"},
      {" \n\n  \r\n", "external adapter process returned no stdout response"},
      {"\f\r" + std::string(kResponse) + "\r\f\n", "response"},
      {"\v" + std::string(kResponse), probe + "expected value"},
      {std::string(kResponse) + std::string(kResponse), probe + "trailing characters"},
      {std::string(kResponse) + "\n" + std::string(kResponse), probe + "trailing characters"},
      {R"({"schema":1})", probe + "invalid type: integer `1`, expected a string"},
      {R"({"schema":""})", "external adapter process returned unsupported frame schema ''"},
      {R"({"schema":"zelk.other.v1","anything":[1,2]})",
       "external adapter process returned unsupported frame schema 'zelk.other.v1'"},
      {R"({"schema":"a","schema":"b"})", probe + "duplicate field `schema`"},
      {R"({"no":"schema"})", probe + "missing field `schema`"},
      {"garbage", probe + "expected value"},
      {"[1]", probe + "invalid type: integer `1`, expected a string"},
      {R"(["zelk.unknown"])", "external adapter process returned unsupported frame schema 'zelk.unknown'"},
      {R"(["zelk.external_adapter.response.v1"])",
       "external adapter JSON failed while validating external adapter response frame: invalid type: sequence, "
       "expected struct ExternalAdapterResponse"},
      {R"(["a","b"])", probe + "trailing characters"},
      {"{\"schema\":\f\"x\"}", probe + "expected value"},
      {credential_request(), "external adapter process made an unexpected credential request 'req-9'"},
      {credential_request("zelk.external_adapter.v2"),
       "external adapter JSON failed while validating unexpected external adapter credential request: unknown "
       "variant `zelk.external_adapter.v2`, expected `zelk.external_adapter.v1`"},
      {credential_request("zelk.external_adapter.v1", "null"),
       "external adapter JSON failed while validating unexpected external adapter credential request: invalid type: "
       "null, expected a sequence"},
      {credential_request("zelk.external_adapter.v1",
                          R"([{"credential_ref":{"type":"credential","uri":"c"},"provider":"p","purpose":"x"}])"),
       "external adapter JSON failed while validating unexpected external adapter credential request: unknown "
       "variant `x`, expected one of `provider_api`, `registry`, `artifact_store`, `webhook_verification`"},
      {credential_request("zelk.external_adapter.v1", R"([[{"type":"credential","uri":"c"},"p","registry"]])"),
       "external adapter process made an unexpected credential request 'req-9'"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(c.stdout_bytes), c.outcome) << c.stdout_bytes;
}

TEST(ExternalAdapterFrames, HostResolutionRequestTable) {
  const std::string stage = "external adapter JSON failed while validating external adapter host-resolution frame: ";
  const std::string envelope =
      R"({"run_id":"r","skill":"s","instructions":"i","inputs":{},"allowed_tools":[],"current_context":[],)"
      R"("historical_context":[],"provenance":[],"trust_boundary":"t"})";
  struct Case {
    std::string request;
    std::string outcome;
  };
  const Case cases[] = {
      {R"({"kind":"input","id":"q","questions":[]})", "response"},
      {R"({"id":"q","questions":[],"kind":"input"})", "response"},
      {R"({"kind":"input","id":"q"})", stage + "missing field `questions`"},
      {R"({"kind":"Approval","id":"a","gate":{"id":"g","reason":"r"}})", stage + "unknown variant `Approval`"},
      {R"({"id":"a","gate":{"id":"g","reason":"r"}})", stage + "missing field `kind`"},
      {R"({"kind":"approval","id":"a","gate":{"id":"g","reason":"r"},"questions":[]})", stage + "unknown field"},
      {R"(["approval","a",{"id":"g","reason":"r"}])", "response"},
      {R"({"kind":"agent_act","id":"x","invocation":{"id":"i","source_type":"agent","envelope":)" + envelope + "}}",
       "response"},
      {R"({"kind":"agent_act","id":"x","invocation":{"id":"i","source_type":"agent-task","agent":null,"envelope":)" +
           envelope + "}}",
       "response"},
      {R"({"kind":"agent_act","id":"x","invocation":{"id":"i","source_type":"agent","agent":"","envelope":)" +
           envelope + "}}",
       stage + "string must be non-empty"},
      {R"({"kind":"agent_act","id":"x","invocation":{"id":"i","source_type":"graph","envelope":)" + envelope + "}}",
       stage + "unknown variant `graph`"},
      {R"({"kind":"agent_act","id":"x","invocation":{"id":"i","source_type":"agent","envelope":)" + envelope +
           R"(,"extra":1}})",
       stage + "unknown field `extra`"},
      {R"({"kind":"agent_act","id":"x","invocation":["i","agent",null,null,)" + envelope + "]}", "response"},
  };
  for (const Case& c : cases) {
    std::string got = outcome(host_frame(c.request));
    if (c.outcome != "response") got = got.substr(0, c.outcome.size());
    EXPECT_EQ(got, c.outcome) << c.request;
  }
  EXPECT_EQ(outcome(host_frame(kApproval).replace(host_frame(kApproval).find(R"("f-1")"), 5, R"("")"))
                .substr(0, stage.size() + 24),
            stage + "string must be non-empty");
  std::string no_time = host_frame(kApproval);
  no_time.replace(no_time.find(R"("2026-02-02T00:00:00Z")"), 22, R"("")");
  EXPECT_EQ(outcome(no_time).substr(0, stage.size() + 26), stage + "datetime must be non-empty");
  EXPECT_EQ(outcome(host_frame(kApproval, R"(,"x":1)")).substr(0, stage.size() + 17), stage + "unknown field `x`");
}

TEST(ExternalAdapterFrames, AHostResolutionFrameBecomesAResponseCarryingItsRequest) {
  auto read = read_external_adapter_frames(host_frame(kApproval), kNoDelivery);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->status, ExternalAdapterResponseStatus::kHostResolutionRequested);
  EXPECT_EQ(read->stderr_text, "external adapter requested host resolution");
  EXPECT_FALSE(read->stdout_text.has_value());
  EXPECT_EQ(read->observed_at, "2026-02-02T00:00:00Z");
  EXPECT_EQ(read->schema, kExternalAdapterResponseSchema);
  JsonObject expected{{"external_adapter_host_resolution_frame_id", "f-1"},
                      {"external_adapter_host_resolution_request", *base::deserialize_json_value(kApproval)}};
  EXPECT_EQ(JsonValue(*read->metadata), JsonValue(expected));
  EXPECT_TRUE(validate_external_adapter_response("acme.echo", "inv", *read).has_value());
  auto other = validate_external_adapter_response("acme.echo", "inv-2", *read);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "external adapter response invocation_id was 'inv', expected 'inv-2'");
}

TEST(ExternalAdapterFrames, ValidationChecksInOrder) {
  auto response = *read_external_adapter_frames(kResponse, kNoDelivery);
  struct Case {
    std::string schema, protocol, adapter_id, invocation_id;
    std::string outcome;
  };
  const Case cases[] = {
      {"zelk.external_adapter.response.v2", "x", "x", "x",
       "external adapter response schema 'zelk.external_adapter.response.v2' is unsupported"},
      {std::string(kExternalAdapterResponseSchema), "v9", "x", "x",
       "external adapter response uses unsupported protocol version 'v9'"},
      {std::string(kExternalAdapterResponseSchema), "zelk.external_adapter.v1", "other", "other",
       "external adapter response adapter_id was 'other', expected 'acme.echo'"},
      {std::string(kExternalAdapterResponseSchema), "zelk.external_adapter.v1", "acme.echo", "",
       "external adapter response invocation_id was '', expected 'inv'"},
  };
  for (const Case& c : cases) {
    response.schema = c.schema;
    response.protocol_version = c.protocol;
    response.adapter_id = c.adapter_id;
    response.invocation_id = c.invocation_id;
    auto valid = validate_external_adapter_response("acme.echo", "inv", response);
    ASSERT_FALSE(valid.has_value()) << c.outcome;
    EXPECT_EQ(valid.error().message(), c.outcome);
  }
}

TEST(ExternalAdapterFrames, RedactionReplacesValuesInTextsOnly) {
  process::CredentialDelivery delivery;
  delivery.process_env = {{"A_TOKEN", "s3cr"}};
  auto read = read_external_adapter_frames(
      response_with(R"(,"stdout":"s3crs3cr","output":{"s3cr":["x s3cr",1]},"errors":[{"code":"s3cr","message":"m",)"
                    R"("retryable":true}],"telemetry":[{"name":"n","value":"s3cr"}])"),
      delivery);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(read->stdout_text, "[redacted-credential][redacted-credential]");
  EXPECT_EQ(JsonValue(*read->output), *base::deserialize_json_value(R"({"s3cr":["x [redacted-credential]",1]})"));
  EXPECT_EQ((*read->errors)[0].code, "[redacted-credential]");
  EXPECT_EQ((*read->telemetry)[0].value.value, JsonValue("[redacted-credential]"));
  EXPECT_EQ(outcome(credential_request().replace(credential_request().find("req-9"), 5, "s3cr"), delivery),
            "external adapter process made an unexpected credential request '[redacted-credential]'");
}

TEST(ExternalAdapterFrames, MembersOnlyZelkWritesAreDroppedFromResponseMetadata) {
  auto read = read_external_adapter_frames(
      response_with(R"(,"metadata":{"zelk_effect_verification_refs":[{"type":"receipt","uri":"x"}],)"
                    R"("external_adapter_host_resolution_request":{"kind":"input","id":"q","questions":[]},)"
                    R"("credential_delivery_observations":[],"agent_request_id":"a",)"
                    R"("payment_rail_supervisor_evidence":{},"payment_rail_supervisor_proof":{},)"
                    R"("zelk":"kept","mine":{"zelk_inner":1}})"),
      kNoDelivery);
  ASSERT_TRUE(read.has_value()) << read.error().message();
  EXPECT_EQ(JsonValue(*read->metadata), *base::deserialize_json_value(R"({"mine":{"zelk_inner":1},"zelk":"kept"})"));
}

}  // namespace
}  // namespace zelk::adapters
