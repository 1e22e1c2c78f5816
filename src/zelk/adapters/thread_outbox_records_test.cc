#include "zelk/adapters/thread_outbox_records.h"

#include <gtest/gtest.h>

#include "support/json_support.h"
#include "zelk/adapters/thread_outbox_testing.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

const std::string kManifest =
    R"({"schema":"zelk.thread_outbox_provider.manifest.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
    R"("adapter_id":"outbox.local","provider":"github","name":"Local","version":"1.0.0",)"
    R"("supported_operations":["push","fetch"],"transport":{"kind":"process","command":"sh","args":["p.sh"]},)"
    R"("receipt_capabilities":{"idempotent_push":true,"readback":false,"stable_provider_event_hash":true},)"
    R"("redaction_capabilities":{"redacts_credentials":true,"redacts_provider_payloads":false,)"
    R"("supports_redaction_refs":true}})";

const std::string kPush =
    R"({"requested_at":"yesterday","schema":"zelk.thread_outbox_provider.push.v1",)"
    R"("protocol_version":"zelk.thread_outbox_provider.v1","push_id":"p1","adapter_id":"outbox.local",)"
    R"("provider":"github","outbox_entry_id":"e1",)"
    R"("thread_locator":{"provider":"github","thread_ref":{"type":"github_issue","uri":"github://o/r/1"},)"
    R"("locator":"github://o/r/1"},"idempotency":{"key":"k1"},)"
    R"("payload":{"format":"markdown","body":"line\n\t\"q\" é/x"},)"
    R"("provider_profile":{"provider":"github","purpose":"provider_api","profile_id":"pp",)"
    R"("delivery_mode":"process_env","credential_refs":[]},"credential_delivery_refs":[],)"
    R"("receipt_context":{"harness_ref":{"type":"harness","uri":"h"},"host_ref":{"type":"host","uri":"o"}}})";

const std::string kFetch =
    R"({"schema":"zelk.thread_outbox_provider.fetch.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
    R"("fetch_id":"f1","adapter_id":"outbox.local","provider":"github",)"
    R"("target":{"provider_locator":{"provider":"github","locator":"L"}},"readback_cursor":null,)"
    R"("idempotency":{"key":"k2","content_hash":"h"},)"
    R"("provider_profile":{"provider":"github","purpose":{"registry":null},"profile_id":"pp",)"
    R"("delivery_mode":"process_env","credential_refs":[{"type":"credential","uri":"c"}]},)"
    R"("credential_delivery_refs":[],"receipt_context":{"harness_ref":{"type":"harness","uri":"h"},)"
    R"("host_ref":{"type":"host","uri":"o"},"scope_refs":[]},"requested_at":"2026-01-01T00:00:00.000Z"})";

const std::string kObservation =
    R"({"schema":"zelk.thread_outbox_provider.observation.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
    R"("observation_id":"o1","adapter_id":"outbox.local","provider":"github","operation":"push",)"
    R"("request_id":"p1","status":"accepted","idempotency":{"key":"k1","status":"created"},)"
    R"("observed_at":"t"})";

// `text` with the first `replace` put by `by`.
std::string with(std::string text, std::string_view replace, std::string_view by) {
  const size_t at = text.find(replace);
  EXPECT_NE(at, std::string::npos) << replace;
  if (at != std::string::npos) text.replace(at, replace.size(), by);
  return text;
}

// The document as the step driver hands it over: parsed into a value, then
// converted for the readers.
base::JsonContent content(const base::JsonValue& value) {
  auto c = base::json_value_to_content(value);
  EXPECT_TRUE(c.has_value());
  return c ? *c : base::JsonContent();
}
base::JsonContent content(const std::string& text) {
  auto value = base::deserialize_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return content(value ? *value : base::JsonValue());
}

// The object document `text` in its array form (see testing::array_form).
base::JsonValue positional(const std::string& text, std::span<const std::string_view> names, size_t extra = 0,
                           size_t drop = 0) {
  return testing::array_form(testing::parse_json(text), names, extra, drop);
}

// "ok" or the refusal's text.
template <class T>
std::string outcome(const base::ReadResult<T>& read) {
  return read ? std::string("ok") : read.error().to_string();
}

TEST(ThreadOutboxRecords, ManifestReadingRules) {
  const std::string all_members =
      "one of `schema`, `protocol_version`, `adapter_id`, `provider`, `name`, `version`, `supported_operations`, "
      "`transport`, `credential_needs`, `receipt_capabilities`, `redaction_capabilities`";
  const std::pair<std::string, std::string> cases[] = {
      {kManifest, "ok"},
      {with(kManifest, "\"schema\":\"zelk.thread_outbox_provider.manifest.v1\"",
            R"("schema":{"zelk.thread_outbox_provider.manifest.v1":null})"),
       "ok"},
      {with(kManifest, "manifest.v1", "manifest.v2"),
       "unknown variant `zelk.thread_outbox_provider.manifest.v2`, expected `zelk.thread_outbox_provider.manifest.v1`"},
      {with(kManifest, "\"schema\":\"zelk.thread_outbox_provider.manifest.v1\"",
            R"("schema":"zelk.thread_outbox_provider.push.v1")"),
       "unknown variant `zelk.thread_outbox_provider.push.v1`, expected `zelk.thread_outbox_provider.manifest.v1`"},
      {with(kManifest, "\"zelk.thread_outbox_provider.v1\"", "\"zelk.thread_outbox_provider.v2\""),
       "unknown variant `zelk.thread_outbox_provider.v2`, expected `zelk.thread_outbox_provider.v1`"},
      {with(kManifest, "\"name\"", "\"description\":\"x\",\"name\""),
       "unknown field `description`, expected " + all_members},
      {with(kManifest, R"("transport":{"kind":"process","command":"sh","args":["p.sh"]},)", ""),
       "missing field `transport`"},
      {with(kManifest, R"("version":"1.0.0")", R"("version":"")"), "string must be non-empty"},
      {with(kManifest, R"("version":"1.0.0",)", ""), "missing field `version`"},
      {with(kManifest, R"("adapter_id":"outbox.local")", R"("adapter_id":"","zz":1)"), "string must be non-empty"},
      {with(with(kManifest, R"("adapter_id":"outbox.local")", R"("aa":1,"adapter_id":"outbox.local")"),
            R"("version":"1.0.0",)", ""),
       "unknown field `aa`, expected " + all_members},
      {with(kManifest, R"(["push","fetch"])", "[]"), "ok"},
      {with(kManifest, R"(["push","fetch"])", R"(["push","push"])"), "ok"},
      {with(kManifest, R"(["push","fetch"])", R"(["push","Push"])"),
       "unknown variant `Push`, expected `push` or `fetch`"},
      {with(kManifest, R"("command":"sh")", R"("command":"")"), "string must be non-empty"},
      {with(kManifest, R"("command":"sh","args":["p.sh"])", R"("command":"   ","args":["","-v"])"), "ok"},
      {with(kManifest, R"({"kind":"process","command":"sh","args":["p.sh"]})", R"({"kind":"process"})"), "ok"},
      {with(kManifest, R"("kind":"process")", R"("kind":"process_env")"),
       "unknown variant `process_env`, expected `process`"},
      {with(kManifest, R"("readback":false,)", ""), "missing field `readback`"},
      {with(kManifest, R"("readback":false)", R"("readback":"yes")"),
       "invalid type: string \"yes\", expected a boolean"},
      {with(kManifest, R"("supported_operations")", R"("credential_needs":null,"supported_operations")"), "ok"},
      {with(kManifest, R"("supported_operations")",
            R"("credential_needs":[{"provider":"github","purpose":"registry","profile_id":"p",)"
            R"("delivery_mode":"process","required":true}],"supported_operations")"),
       "unknown variant `process`, expected `process_env`"},
      {"\"manifest\"", "invalid type: string \"manifest\", expected struct ThreadOutboxProviderManifest"},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(outcome(read_thread_outbox_provider_manifest(content(text))), expected) << text;
  }
}

TEST(ThreadOutboxRecords, ManifestArrayFormAndWhatItKeeps) {
  const std::string positional =
      R"(["zelk.thread_outbox_provider.manifest.v1","zelk.thread_outbox_provider.v1","a","p","n","v",["fetch"],)"
      R"({"kind":"process","command":"c"},null,[true,true,true],[false,false,false]])";
  auto read = read_thread_outbox_provider_manifest(content(positional));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_FALSE(read->credential_needs.has_value());
  EXPECT_EQ(read->supported_operations, std::vector{ThreadOutboxProviderOperation::kFetch});
  EXPECT_TRUE(read->receipt_capabilities.readback);

  EXPECT_EQ(outcome(read_thread_outbox_provider_manifest(content(with(positional, ",[false,false,false]]", "]")))),
            "invalid length 10, expected struct ThreadOutboxProviderManifest with 11 elements");
  EXPECT_EQ(outcome(read_thread_outbox_provider_manifest(content(with(positional, "false]]", "false],1]")))),
            "invalid length 12, expected fewer elements in array");

  auto empty_needs = read_thread_outbox_provider_manifest(
      content(with(kManifest, R"("supported_operations")", R"("credential_needs":[],"supported_operations")")));
  ASSERT_TRUE(empty_needs.has_value());
  ASSERT_TRUE(empty_needs->credential_needs.has_value());
  EXPECT_TRUE(empty_needs->credential_needs->empty());
  auto blank_args =
      read_thread_outbox_provider_manifest(content(with(kManifest, R"("args":["p.sh"])", R"("args":["","-v"])")));
  ASSERT_TRUE(blank_args.has_value());
  EXPECT_EQ(blank_args->transport.args, (std::vector<std::string>{"", "-v"}));
}

// Array forms name the record when too short, and say "fewer elements in
// array" when too long, the value being handed over by the step driver.
TEST(ThreadOutboxRecords, ArrayFormsRefuseTooFewAndTooManyValues) {
  using outbox_testing::kFetchMembers;
  using outbox_testing::kManifestMembers;
  using outbox_testing::kPushMembers;
  const auto read_manifest = [](const base::JsonValue& v) { return outcome(read_thread_outbox_provider_manifest(content(v))); };
  const auto read_push = [](const base::JsonValue& v) { return outcome(read_thread_outbox_provider_push(content(v))); };
  const auto read_fetch = [](const base::JsonValue& v) { return outcome(read_thread_outbox_provider_fetch(content(v))); };
  const std::pair<std::string, std::string> cases[] = {
      {read_manifest(positional(kManifest, kManifestMembers)), "ok"},
      {read_manifest(positional(kManifest, kManifestMembers, 1)), "invalid length 12, expected fewer elements in array"},
      {read_manifest(positional(kManifest, kManifestMembers, 0, 1)),
       "invalid length 10, expected struct ThreadOutboxProviderManifest with 11 elements"},
      {read_push(positional(kPush, kPushMembers)), "ok"},
      {read_push(positional(kPush, kPushMembers, 1)), "invalid length 14, expected fewer elements in array"},
      {read_push(positional(kPush, kPushMembers, 0, 2)),
       "invalid length 11, expected struct ThreadOutboxProviderPush with 13 elements"},
      {read_fetch(positional(kFetch, kFetchMembers)), "ok"},
      {read_fetch(positional(kFetch, kFetchMembers, 3)), "invalid length 15, expected fewer elements in array"},
      {read_fetch(positional(kFetch, kFetchMembers, 0, 1)),
       "invalid length 11, expected struct ThreadOutboxProviderFetch with 12 elements"},
      // A part record too long inside an object document.
      {outcome(read_thread_outbox_provider_push(
           content(with(kPush, R"({"key":"k1"})", R"(["k1",null,"x"])")))),
       "invalid length 3, expected fewer elements in array"},
      {outcome(read_thread_outbox_provider_push(content(with(kPush, R"({"key":"k1"})", R"([])")))),
       "invalid length 0, expected struct ThreadOutboxProviderIdempotency with 2 elements"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(ThreadOutboxRecords, RequestReadingRules) {
  const std::string untagged = "data did not match any variant of untagged enum ThreadOutboxProviderFetchTarget";
  const std::pair<std::string, std::string> push_cases[] = {
      {kPush, "ok"},
      {with(kPush, R"("credential_delivery_refs":[],)", ""), "missing field `credential_delivery_refs`"},
      {with(kPush, R"("push_id")", R"("note":"x","push_id")"),
       "unknown field `note`, expected one of `schema`, "
       "`protocol_version`, `push_id`, `adapter_id`, "
       "`provider`, `outbox_entry_id`, `thread_locator`, "
       "`idempotency`, `payload`, `provider_profile`, "
       "`credential_delivery_refs`, `receipt_context`, "
       "`requested_at`"},
      {with(kPush, "push.v1", "fetch.v1"),
       "unknown variant `zelk.thread_outbox_provider.fetch.v1`, expected `zelk.thread_outbox_provider.push.v1`"},
      {with(kPush, R"("format":"markdown")", R"("format":"html")"),
       "unknown variant `html`, expected one of `markdown`, `plain_text`, `json`"},
      {with(kPush, R"("format":"markdown")", R"("format":{"json":null})"), "ok"},
      {with(kPush, R"("requested_at":"yesterday")", R"("requested_at":"")"), "datetime must be non-empty"},
      {with(kPush, R"({"key":"k1"})", R"({"key":"k1","content_hash":""})"), "string must be non-empty"},
      {with(kPush, R"({"key":"k1"})", R"({"key":"k1","content_hash":null})"), "ok"},
      {with(kPush, R"(,"host_ref":{"type":"host","uri":"o"})", ""), "missing field `host_ref`"},
  };
  for (const auto& [text, expected] : push_cases) {
    EXPECT_EQ(outcome(read_thread_outbox_provider_push(content(text))), expected) << text;
  }
  const std::string thread_target =
      R"({"thread_locator":{"provider":"g","thread_ref":{"type":"provider_thread","uri":"t"},"locator":"l"}})";
  const std::pair<std::string, std::string> fetch_cases[] = {
      {kFetch, "ok"},
      {with(kFetch, R"(,"readback_cursor":null)", ""), "ok"},
      {with(kFetch, R"("readback_cursor":null)", R"("readback_cursor":"")"), "string must be non-empty"},
      {with(kFetch, R"({"provider_locator":{"provider":"github","locator":"L"}})", thread_target), "ok"},
      {with(kFetch, R"("locator":"L"})", R"("locator":"L"},"thread_locator":{})"), untagged},
      {with(kFetch, R"({"provider_locator":{"provider":"github","locator":"L"}})", "null"), untagged},
      {with(kFetch, R"({"provider_locator":{"provider":"github","locator":"L"}})",
            with(thread_target, R"("locator":"l")", R"("locator":"")")),
       untagged},
  };
  for (const auto& [text, expected] : fetch_cases) {
    EXPECT_EQ(outcome(read_thread_outbox_provider_fetch(content(text))), expected) << text;
  }
}

TEST(ThreadOutboxRecords, FramesAreOneCompactLineInProtocolOrder) {
  auto push = read_thread_outbox_provider_push(content(kPush));
  ASSERT_TRUE(push.has_value()) << push.error().to_string();
  EXPECT_EQ(thread_outbox_push_frame(*push),
            R"({"schema":"zelk.thread_outbox_provider.push.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
            R"("push_id":"p1","adapter_id":"outbox.local","provider":"github","outbox_entry_id":"e1",)"
            R"("thread_locator":{"provider":"github","thread_ref":{"type":"github_issue","uri":"github://o/r/1"},)"
            R"("locator":"github://o/r/1"},"idempotency":{"key":"k1"},)"
            R"("payload":{"format":"markdown","body":"line\n\t\"q\" é/x"},)"
            R"("provider_profile":{"provider":"github","purpose":"provider_api","profile_id":"pp",)"
            R"("delivery_mode":"process_env","credential_refs":[]},"credential_delivery_refs":[],)"
            R"("receipt_context":{"harness_ref":{"type":"harness","uri":"h"},"host_ref":{"type":"host","uri":"o"}},)"
            R"("requested_at":"yesterday"})"
            "\n");

  auto fetch = read_thread_outbox_provider_fetch(content(kFetch));
  ASSERT_TRUE(fetch.has_value()) << fetch.error().to_string();
  EXPECT_EQ(thread_outbox_fetch_frame(*fetch),
            R"({"schema":"zelk.thread_outbox_provider.fetch.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
            R"("fetch_id":"f1","adapter_id":"outbox.local","provider":"github",)"
            R"("target":{"provider_locator":{"provider":"github","locator":"L"}},)"
            R"("idempotency":{"key":"k2","content_hash":"h"},)"
            R"("provider_profile":{"provider":"github","purpose":"registry","profile_id":"pp",)"
            R"("delivery_mode":"process_env","credential_refs":[{"type":"credential","uri":"c"}]},)"
            R"("credential_delivery_refs":[],"receipt_context":{"harness_ref":{"type":"harness","uri":"h"},)"
            R"("host_ref":{"type":"host","uri":"o"},"scope_refs":[]},"requested_at":"2026-01-01T00:00:00.000Z"})"
            "\n");

  // Every reference member, in the writer's order, with a control character escaped.
  auto full = read_thread_outbox_provider_push(content(with(
      kPush, R"({"type":"harness","uri":"h"})",
      R"({"proof_kind":"effect_evidence","observed_at":"t","label":"a\nb","locator":"l","provider":"p","uri":"u\u0001\\","type":"harness"})")));
  ASSERT_TRUE(full.has_value()) << full.error().to_string();
  EXPECT_NE(thread_outbox_push_frame(*full).find(
                R"("harness_ref":{"type":"harness","uri":"u\u0001\\","provider":"p","locator":"l","label":"a\nb",)"
                R"("observed_at":"t","proof_kind":"effect_evidence"})"),
            std::string::npos);
}

TEST(ThreadOutboxRecords, ObservationReadingRules) {
  const std::pair<std::string, std::string> cases[] = {
      {kObservation, "ok"},
      {with(kObservation, R"("observed_at")",
            R"("provider_locator":null,"readback_summary":null,"errors":null,"redaction_refs":null,"observed_at")"),
       "ok"},
      {with(kObservation, "observation.v1", "manifest.v1"),
       "unknown variant `zelk.thread_outbox_provider.manifest.v1`, expected "
       "`zelk.thread_outbox_provider.observation.v1`"},
      {with(kObservation, R"("observed_at")", R"("output":{},"observed_at")"),
       "unknown field `output`, expected one of `schema`, `protocol_version`, `observation_id`, `adapter_id`, "
       "`provider`, `operation`, `request_id`, `status`, `idempotency`, `provider_locator`, "
       "`provider_event_id_hash`, `readback_summary`, `delivery_observations`, `redaction_refs`, `errors`, "
       "`observed_at`"},
      {with(kObservation, R"("status":"accepted")", R"("status":"Accepted")"),
       "unknown variant `Accepted`, expected one of `accepted`, `skipped`, `failed`"},
      {with(kObservation, R"("operation":"push")", R"("operation":"pull")"),
       "unknown variant `pull`, expected `push` or `fetch`"},
      {with(kObservation, R"("status":"created")", R"("status":"deduplicated")"),
       "unknown variant `deduplicated`, expected one of `created`, `replayed`, `skipped`, `failed`"},
      {with(kObservation, R"("status":"accepted")", R"("status":null)"), "expected value"},
      {with(with(kObservation, R"("request_id":"p1",)", ""), R"(,"observed_at":"t")", ""),
       "missing field `request_id`"},
      {with(kObservation, R"("observed_at")", R"("readback_summary":{"item_count":-1},"observed_at")"),
       "invalid value: integer `-1`, expected u64"},
      {with(kObservation, R"("observed_at")", R"("readback_summary":{"item_count":2.5},"observed_at")"),
       "invalid type: floating point `2.5`, expected u64"},
      {with(kObservation, R"("observed_at")", R"("errors":[{"code":"c","message":"m"}],"observed_at")"),
       "missing field `retryable`"},
      {with(kObservation, R"("observed_at")", R"("provider_locator":{"provider":"g"},"observed_at")"),
       "missing field `locator`"},
      {with(kObservation, R"("operation":"push")", R"("operation":{"fetch":null})"), "ok"},
      {with(kObservation, R"("status":"accepted")", R"("status":"accepted","status":"failed")"),
       "duplicate field `status`"},
  };
  for (const auto& [text, expected] : cases) {
    std::string got = outcome(read_thread_outbox_observation(text));
    EXPECT_EQ(got.substr(0, got.find(" at line ")), expected) << text;
  }
  // Positions count in the text read, which is one line.
  EXPECT_EQ(
      outcome(read_thread_outbox_observation(with(kObservation, R"("operation":"push")", R"("operation":"pull")"))),
      "unknown variant `pull`, expected `push` or `fetch` at line 1 column 195");
}

TEST(ThreadOutboxRecords, ObservationAsJsonLeavesAbsentMembersOut) {
  auto read = read_thread_outbox_observation(
      with(kObservation, R"("observed_at")",
           R"("readback_summary":{"item_count":3,"latest_provider_event_id_hash":"e"},"errors":[],)"
           R"("provider_locator":{"provider":"g","locator":"L"},"observed_at")"));
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  EXPECT_EQ(base::to_compact_json(thread_outbox_observation_to_json(*read)).value(),
            R"({"adapter_id":"outbox.local","errors":[],"idempotency":{"key":"k1","status":"created"},)"
            R"("observation_id":"o1","observed_at":"t","operation":"push","protocol_version":)"
            R"("zelk.thread_outbox_provider.v1","provider":"github","provider_locator":{"locator":"L","provider":"g"},)"
            R"("readback_summary":{"item_count":3,"latest_provider_event_id_hash":"e"},"request_id":"p1",)"
            R"("schema":"zelk.thread_outbox_provider.observation.v1","status":"accepted"})");
  auto again = read_thread_outbox_observation(base::to_compact_json(thread_outbox_observation_to_json(*read)).value());
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(thread_outbox_observation_to_json(*again), thread_outbox_observation_to_json(*read));
}

}  // namespace
}  // namespace zelk::adapters
