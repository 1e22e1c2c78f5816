/*
 * Checks the thread-outbox step from the adapter entry to the JSON it writes, and also tests path
 * resolution, entry id tokens and observation output directly. The fixture lays out a new skill
 * directory for each test, with a manifest, a provider script and a fetch request; tests then
 * replace files or vary the block and inputs. Refusal tests compare whole messages, so they pin
 * both the wording and the order of the checks. Successful provider runs are judged by the frame
 * member in the output, which shows what request was sent.
 */
#include "zelk/adapters/thread_outbox_step.h"

#include <gtest/gtest.h>

#include "support/json_support.h"
#include "support/test_support.h"
#include "zelk/adapters/thread_outbox_push.h"
#include "zelk/adapters/thread_outbox_testing.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_writer.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using zelk::testing::compact_json;
using zelk::testing::parse_json;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The provider's script is given as a bare file name, so it is found only if the provider runs in
// the skill directory, which the step sets as working directory.
std::string manifest_text(const std::string& needs = "") {
  return outbox_testing::manifest_json(
      {.provider = "github", .args_json = R"(["echo.py","frame"])", .credential_needs_json = needs});
}

// The request is wrapped in "expected" with a "note" beside it. The fetch reader refuses unknown
// fields, so a test that loads this file passes only if the wrapper is removed and the note
// dropped with it.
const std::string kFetchFile =
    R"({"expected":{"schema":"zelk.thread_outbox_provider.fetch.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
    R"("fetch_id":"f1","adapter_id":"outbox.test","provider":"github",)"
    R"("target":{"provider_locator":{"provider":"github","locator":"L"}},"idempotency":{"key":"k"},)" +
    outbox_testing::request_tail_json("github") + R"(,"note":"kept out of the reader"})";

// GoogleTest builds a new fixture object for each test, so files rewritten or links added by one
// test are not seen by another.
class ThreadOutboxStep : public ::testing::Test {
 protected:
  void SetUp() override {
    // Canonical from the start, because the step reports and returns resolved paths. If the
    // temporary directory were reached through a link, comparisons with skill_ would otherwise
    // fail.
    skill_ = fs::canonical(dir_.path()) / "skill";
    write_file(skill_ / "manifest.json", manifest_text());
    write_file(skill_ / "echo.py", std::string(outbox_testing::kEchoProvider));
    write_file(skill_ / "requests/fetch.json", kFetchFile);
  }

  // Sets the source kind twice: source.type is what the adapter entry checks, while the "type"
  // text in the raw object only makes the source look complete. Credential, environment and
  // sandbox keep their defaults.
  AdapterRequest request(JsonObject block, JsonObject inputs = {}) const {
    AdapterRequest r;
    r.source.type = parser::SourceKind::kThreadOutboxProvider;
    r.source.raw = JsonObject{{"type", "thread-outbox-provider"}, {"thread_outbox_provider", std::move(block)}};
    r.name = "outbox-skill";
    r.skill_dir = skill_;
    r.inputs = std::move(inputs);
    return r;
  }

  // The message of a failed run, or "ok".
  std::string run_message(AdapterRequest r) const {
    auto out = run_thread_outbox_provider_adapter(std::move(r));
    // A run that succeeds by mistake yields "ok", which then fails the message comparison and
    // shows in the test output.
    return out ? std::string("ok") : out.error().message();
  }

  // Has no push_path, so a step using this block builds its push from the inputs.
  JsonObject push_block() const { return JsonObject{{"manifest_path", "manifest.json"}, {"operation", "push"}}; }

  TempDir dir_;
  fs::path skill_;
};

TEST_F(ThreadOutboxStep, SourceBlockAndPathRefusals) {
  const std::string prefix = "skill 'outbox-skill' failed: thread-outbox-provider ";
  const JsonObject manifest{{"manifest_path", "manifest.json"}};
  auto block = [&](JsonObject extra) {
    JsonObject b = manifest;
    for (auto& [k, v] : extra) b[k] = v;
    return b;
  };
  fs::create_directories(skill_ / "sub");
  // The link leads to the parent of the skill directory, where m.json is a real, valid manifest.
  // Reading "out/m.json" would therefore succeed, and only the check on the resolved path can
  // refuse it.
  fs::create_symlink(dir_.path(), skill_ / "out");
  write_file(dir_.path() / "m.json", manifest_text());
  // Several cases carry two mistakes to fix the order of checks: "Push" with a numeric push_path
  // reports the operation, and a null push_path counts as present with the wrong type, not as
  // absent. The file cases go one stage further each: missing.json cannot be resolved, echo.py is
  // read but is not JSON, and the fetch file parses but has fields a manifest does not know. The
  // last case passes every check on the block and the manifest and stops at the missing input.
  const std::pair<JsonObject, std::string> cases[] = {
      {JsonObject{{"operation", "push"}}, "source.thread_outbox_provider.manifest_path is required"},
      {block({{"operation", 5}}), "source.thread_outbox_provider.operation must be a string"},
      {block({{"operation", "Push"}, {"push_path", 1}}), "operation must be push or fetch, got 'Push'"},
      {block({{"operation", ""}}), "operation must be push or fetch, got ''"},
      {block({{"operation", "push"}, {"push_path", nullptr}}),
       "source.thread_outbox_provider.push_path must be a string"},
      {block({{"operation", "fetch"}}), "source.thread_outbox_provider.fetch_path is required"},
      {JsonObject{{"manifest_path", "./manifest.json"}, {"operation", "push"}},
       "manifest_path must be a relative path below the skill directory: './manifest.json'"},
      {JsonObject{{"manifest_path", "sub/../manifest.json"}, {"operation", "push"}},
       "manifest_path must be a relative path below the skill directory: 'sub/../manifest.json'"},
      {JsonObject{{"manifest_path", " "}, {"operation", "push"}},
       "manifest_path must be a relative path below the skill directory: ' '"},
      {JsonObject{{"manifest_path", "/etc/passwd"}, {"operation", "push"}},
       "manifest_path must be a relative path below the skill directory: '/etc/passwd'"},
      {JsonObject{{"manifest_path", "out/m.json"}, {"operation", "push"}},
       "manifest_path 'out/m.json' escapes the skill directory '" + skill_.string() + "'"},
      {JsonObject{{"manifest_path", "missing.json"}, {"operation", "fetch"}},
       "manifest_path file '" + (skill_ / "missing.json").string() +
           "' could not be read: No such file or directory (os error 2)"},
      {JsonObject{{"manifest_path", "echo.py"}, {"operation", "fetch"}},
       "JSON failed while parsing thread-outbox-provider manifest_path file: expected value at line 1 column 1"},
      {JsonObject{{"manifest_path", "requests/fetch.json"}, {"operation", "fetch"}},
       "JSON failed while validating thread-outbox-provider manifest_path frame: unknown field "
       "`credential_delivery_refs`, "
       "expected one of `schema`, `protocol_version`, `adapter_id`, `provider`, `name`, `version`, "
       "`supported_operations`, `transport`, `credential_needs`, `receipt_capabilities`, `redaction_capabilities`"},
      {block({{"operation", "fetch"}, {"fetch_path", "manifest.json"}}),
       "JSON failed while validating thread-outbox-provider fetch_path frame: unknown field `name`, expected "
       "one of `schema`, `protocol_version`, `fetch_id`, `adapter_id`, `provider`, `target`, `readback_cursor`, "
       "`idempotency`, `provider_profile`, `credential_delivery_refs`, `receipt_context`, `requested_at`"},
      {block({{"operation", "push"}}), "dynamic push input 'outbox_entry' is required"},
  };
  for (const auto& [b, message] : cases) {
    EXPECT_EQ(run_message(request(b)), prefix + message) << compact_json(JsonValue(b));
  }
  // The empty piece between the doubled slashes must not hide the ".." after it. The target does
  // not exist either, so the message also shows that the text is judged before the file system is
  // asked.
  EXPECT_EQ(run_message(request(block({{"operation", "fetch"}, {"fetch_path", "sub//../x"}}))),
            prefix + "fetch_path must be a relative path below the skill directory: 'sub//../x'");

  AdapterRequest no_block = request({});
  // Removing the block and giving it the wrong type are separate errors, so both are tried.
  no_block.source.raw.erase("thread_outbox_provider");
  EXPECT_EQ(run_message(no_block), prefix + "source is missing source.thread_outbox_provider");
  AdapterRequest not_object = request({});
  not_object.source.raw["thread_outbox_provider"] = "x";
  EXPECT_EQ(run_message(not_object), prefix + "source.thread_outbox_provider must be an object");
  AdapterRequest http = request(push_block());
  // The block is a valid push and the raw "type" text is unchanged, so source.type alone causes
  // the refusal. The error is of the unsupported kind and does not carry the skill's name.
  http.source.type = parser::SourceKind::kHttp;
  auto refused = run_thread_outbox_provider_adapter(http);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), RuntimeError::Kind::kUnsupportedAdapter);
  EXPECT_EQ(refused.error().message(), "unsupported adapter 'http'");
}

// The object `text` (or its "expected" member) as the array of the values of
// `names`, then one more value.
std::string one_value_too_many(const std::string& text, std::span<const std::string_view> names) {
  JsonValue object = parse_json(text);
  // Unwraps "expected" as the loader does, since the named members sit inside it. The copy is made
  // before the assignment because the pointer refers into the object being replaced.
  if (const JsonValue* expected = object.find("expected")) object = JsonValue(*expected);
  return compact_json(zelk::testing::array_form(object, names, 1));
}

// Documents are read as the values their text parses to, so an array form
// too long is refused in a value's words.
TEST_F(ThreadOutboxStep, DocumentsAreReadAsParsedValues) {
  write_file(skill_ / "long-manifest.json", one_value_too_many(manifest_text(), outbox_testing::kManifestMembers));
  write_file(skill_ / "long-fetch.json", one_value_too_many(kFetchFile, outbox_testing::kFetchMembers));
  const std::string prefix = "skill 'outbox-skill' failed: thread-outbox-provider JSON failed while validating ";
  // A manifest has 11 members and a fetch request 12, so one value too many gives the lengths 12
  // and 13. The second case uses the fixture's valid manifest, so that the step gets as far as the
  // fetch file.
  const std::pair<JsonObject, std::string> cases[] = {
      {JsonObject{{"manifest_path", "long-manifest.json"}, {"operation", "push"}},
       "thread-outbox-provider manifest_path frame: invalid length 12, expected fewer elements in array"},
      {JsonObject{{"manifest_path", "manifest.json"}, {"operation", "fetch"}, {"fetch_path", "long-fetch.json"}},
       "thread-outbox-provider fetch_path frame: invalid length 13, expected fewer elements in array"},
  };
  for (const auto& [block, message] : cases) {
    EXPECT_EQ(run_message(request(block)), prefix + message) << compact_json(JsonValue(block));
  }
}

TEST_F(ThreadOutboxStep, PathsWithDoubledSeparatorsAndInnerDotsResolve) {
  // The content does not matter: the path is resolved but the file is never read.
  write_file(skill_ / "a/b/m.json", "{}");
  // Only a leading "./" is refused as text. Doubled slashes and an inner "." pass that check and
  // disappear when the path is resolved, so the three accepted spellings give the same path.
  for (const char* path : {"a/b/m.json", "a//b/m.json", "a/./b/m.json", "a/b/m.json/"}) {
    auto resolved = resolve_skill_relative_path(skill_, "manifest_path", path);
    // The trailing slash passes the text check, because nothing is left after it to compare with
    // "..". The refusal comes from resolving the path.
    if (std::string_view(path).ends_with("/")) {
      EXPECT_FALSE(resolved.has_value()) << path;  // a file is no directory
      continue;
    }
    ASSERT_TRUE(resolved.has_value()) << path << ": " << resolved.error().message();
    EXPECT_EQ(*resolved, skill_ / "a/b/m.json");
  }
}

TEST_F(ThreadOutboxStep, AFetchRunsTheProviderAndWritesItsObservation) {
  auto out = run_thread_outbox_provider_adapter(
      request({{"manifest_path", "manifest.json"}, {"operation", "fetch"}, {"fetch_path", "requests/fetch.json"}}));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->status, SkillOutputStatus::kSuccess);
  EXPECT_EQ(out->exit_code, 0);
  const JsonValue shown = parse_json(out->stdout_text);
  // The id comes from inside the "expected" wrapper of the fetch file, which shows that the
  // unwrapped request reached the provider.
  EXPECT_EQ(shown.find("frame")->find("fetch_id")->as_string(), "f1");
  const JsonValue* observation = shown.find("thread_outbox_provider_observation");
  ASSERT_NE(observation, nullptr);
  // The same observation is written twice, once into standard output and once into the metadata,
  // and the two must agree.
  EXPECT_EQ(*observation, out->metadata.at("thread_outbox_provider_observation"));
  EXPECT_EQ(out->metadata.at("thread_outbox_provider_operation"), JsonValue("fetch"));
  // The request asked for locator "L" while the metadata holds "L1", so the value is taken from
  // the provider's observation and not from the request.
  EXPECT_EQ(out->metadata.at("thread_outbox_provider_locator"), JsonValue("L1"));
  EXPECT_EQ(out->metadata.at("thread_outbox_provider_event_hash"), JsonValue("sha256:e"));
  // With no delivery observations the key is missing altogether, not present with an empty array.
  EXPECT_EQ(out->metadata.count("credential_delivery_observations"), 0u);
}

TEST_F(ThreadOutboxStep, ADynamicPushIsAssembledFromTheInputs) {
  // Two credential needs, of which only the second matches the manifest's provider, github. Taking
  // the first need in the list would give profile "x" and fail the check on the profile id below.
  write_file(skill_ / "manifest.json",
             manifest_text(R"([{"provider":"other","purpose":"registry","profile_id":"x","delivery_mode":)"
                           R"("process_env","required":false},{"provider":"github","purpose":"registry",)"
                           R"("profile_id":"gh-profile","delivery_mode":"process_env","required":true}])"));
  // Each input tests one rule. The entry id has outer spaces to be trimmed, its own blank
  // thread_locator must give way to the one in "thread", the null fixture must be kept in the
  // body, and the unknown "ignored" must be left out.
  const JsonObject inputs{
      {"outbox_entry", JsonObject{{"entry_id", " Issue #42 / reply "}, {"thread_locator", "  "}, {"z", 1}}},
      {"thread", JsonObject{{"thread_locator", " github://acme/repo/issues/42 "}}},
      {"fixture", nullptr},
      {"ignored", "x"}};
  auto out = run_thread_outbox_provider_adapter(request(push_block(), inputs));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const JsonValue frame = *parse_json(out->stdout_text).find("frame");

  // The token starts from the trimmed id. Each run of other characters becomes one underscore, so
  // " #" and " / " give "Issue_42_reply"; the first 12 hex digits of the id's SHA-256 follow. The
  // push id uses this token, while outbox_entry_id keeps the trimmed text.
  const std::string token = "Issue_42_reply_" + base::sha256_hex("Issue #42 / reply").substr(0, 12);
  EXPECT_EQ(frame.find("push_id")->as_string(), "thread_push_" + token);
  EXPECT_EQ(frame.find("outbox_entry_id")->as_string(), "Issue #42 / reply");
  // The body holds the inputs as they were given: the spaces around the id and the locator remain,
  // although the fields derived from them are trimmed. Its members are in sorted order, and the
  // hash depends on this exact text.
  const std::string body =
      R"({"fixture":null,"outbox_entry":{"entry_id":" Issue #42 / reply ","thread_locator":"  ","z":1},)"
      R"("thread":{"thread_locator":" github://acme/repo/issues/42 "}})";
  const std::string hash = base::sha256_prefixed_hex(body);
  // The body travels as a string that contains JSON, not as a nested object, so the expected text
  // is quoted and escaped through compact_json first.
  EXPECT_EQ(
      *frame.find("payload"),
      parse_json(R"({"format":"json","body":)" + compact_json(JsonValue(body)) + R"(,"body_sha256":")" + hash +
                 R"(","redaction_refs":[{"type":"redaction_policy","uri":"zelk:redaction_policy:provider-output"}]})"));
  // The key joins the provider, the trimmed thread locator and the trimmed entry id. The content
  // hash is the same digest as the payload's body_sha256, so an edited entry keeps its key but
  // changes its hash.
  EXPECT_EQ(
      *frame.find("idempotency"),
      parse_json(R"({"key":"thread-outbox:github:github://acme/repo/issues/42:Issue #42 / reply","content_hash":")" +
                 hash + "\"}"));
  // The trimmed locator appears three times: as the reference's uri, as its locator and as the
  // outer locator.
  EXPECT_EQ(
      *frame.find("thread_locator"),
      parse_json(R"({"provider":"github","thread_ref":{"type":"github_issue","uri":"github://acme/repo/issues/42",)"
                 R"("provider":"github","locator":"github://acme/repo/issues/42"},)"
                 R"("locator":"github://acme/repo/issues/42"})"));
  EXPECT_EQ(frame.find("provider_profile")->find("profile_id")->as_string(), "gh-profile");
  // Without delivered credentials the list is still sent, as an empty array.
  EXPECT_EQ(*frame.find("credential_delivery_refs"), JsonValue(base::JsonArray{}));
  EXPECT_EQ(*frame.find("receipt_context"),
            parse_json(R"({"harness_ref":{"type":"harness","uri":"zelk:harness:thread-outbox-provider-dynamic"},)"
                       R"("host_ref":{"type":"host","uri":"zelk:host:local-cli"}})"));
}

TEST_F(ThreadOutboxStep, ADynamicPushWithoutAThreadIsSkipped) {
  // This script would leave a file named "ran" in its working directory, so the file's absence
  // afterwards shows that the provider was not started.
  write_file(skill_ / "echo.py", "import sys\nopen('ran', 'w').write('x')\n");
  // A null thread counts as not provided, and the entry has no locator of its own, so there is
  // nowhere to push. The pull request is there to show that other inputs are still reported.
  const JsonObject inputs{{"outbox_entry", JsonObject{{"entry_id", "e1"}}},
                          {"thread", nullptr},
                          {"draft_pull_request", JsonObject{{"number", 7}}}};
  auto out = run_thread_outbox_provider_adapter(request(push_block(), inputs));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_FALSE(fs::exists(skill_ / "ran"));
  EXPECT_EQ(out->stderr_text, "");
  EXPECT_EQ(out->duration_ms, 0u);
  JsonValue shown = parse_json(out->stdout_text);
  JsonObject observation = shown.find("thread_outbox_provider_observation")->as_object();
  // The time differs from run to run, so it is only checked for content and then removed, which
  // lets the rest be compared exactly.
  EXPECT_FALSE(observation.at("observed_at").as_string().empty());
  observation.erase("observed_at");
  // "missing-thread" stands in the idempotency key where the thread locator would be. The id "e1"
  // is plain letters and digits, so its token is "e1" itself and the ids built from it carry no
  // hash.
  EXPECT_EQ(JsonValue(observation),
            parse_json(R"({"adapter_id":"outbox.test","idempotency":{"key":"thread-outbox:github:missing-thread:e1",)"
                       R"("status":"skipped"},"observation_id":"thread_obs_skipped_e1","operation":"push",)"
                       R"("protocol_version":"zelk.thread_outbox_provider.v1","provider":"github",)"
                       R"("request_id":"thread_push_e1","schema":"zelk.thread_outbox_provider.observation.v1",)"
                       R"("status":"skipped"})"));
  // With the observation taken out, what remains is the inputs, the null thread included, and a
  // "push" member giving the reason for the skip.
  shown.as_object().erase("thread_outbox_provider_observation");
  EXPECT_EQ(shown, parse_json(R"({"draft_pull_request":{"number":7},"outbox_entry":{"entry_id":"e1"},)"
                              R"("push":{"reason":"thread not provided","status":"skipped"},"thread":null})"));
  // Just the observation and the operation: a skipped push has no provider locator or event hash
  // to record.
  EXPECT_EQ(out->metadata.size(), 2u);
  EXPECT_EQ(out->metadata.at("thread_outbox_provider_operation"), JsonValue("push"));
}

TEST_F(ThreadOutboxStep, DynamicInputRefusals) {
  const std::string prefix = "skill 'outbox-skill' failed: thread-outbox-provider dynamic push input ";
  // A null entry is treated like an absent one, and an id that is a number gets the same message
  // as a blank one. The entry with id 5 beside thread 1 shows that the entry is checked before the
  // thread. The last case has no thread at all, so a malformed pull request must be refused before
  // the push can be skipped.
  const std::pair<JsonObject, std::string> cases[] = {
      {{}, "'outbox_entry' is required"},
      {{{"outbox_entry", nullptr}}, "'outbox_entry' is required"},
      {{{"outbox_entry", "x"}}, "'outbox_entry' must be an object"},
      {{{"outbox_entry", JsonObject{{"entry_id", 5}}}, {"thread", 1}},
       "'outbox_entry' must contain a non-empty 'entry_id' string"},
      {{{"outbox_entry", JsonObject{{"entry_id", "  "}}}}, "'outbox_entry' must contain a non-empty 'entry_id' string"},
      {{{"outbox_entry", JsonObject{{"entry_id", "e"}}}, {"thread", 1}}, "'thread' must be an object"},
      {{{"outbox_entry", JsonObject{{"entry_id", "e"}}}, {"thread", JsonObject{{"thread_locator", 3}}}},
       "'thread' must contain a non-empty 'thread_locator' string"},
      {{{"outbox_entry", JsonObject{{"entry_id", "e"}}}, {"draft_pull_request", "pr"}},
       "'draft_pull_request' must be an object"},
  };
  for (const auto& [inputs, message] : cases) {
    EXPECT_EQ(run_message(request(push_block(), inputs)), prefix + message) << compact_json(JsonValue(inputs));
  }
}

TEST(ThreadOutboxEntryIds, TokensNameDifferentEntriesDifferently) {
  // The digest is taken over the raw id, not the slug, which is what separates ids that share a
  // slug.
  auto hashed = [](std::string slug, std::string_view id) { return slug + "_" + base::sha256_hex(id).substr(0, 12); };
  // Only an id made of letters and digits stays as it is. "a_b" gets a hash although its slug
  // equals the id, since "a/b" and "a b" have that slug too. Outer underscores are dropped, so
  // "__x__" gives "x"; in "aé-b" two neighbouring characters become one underscore; and an id with
  // nothing usable falls back to "entry".
  const std::pair<std::string, std::string> cases[] = {
      {"Entry42", "Entry42"},          {"a/b", hashed("a_b", "a/b")},   {"a b", hashed("a_b", "a b")},
      {"a_b", hashed("a_b", "a_b")},   {"__x__", hashed("x", "__x__")}, {"#!?", hashed("entry", "#!?")},
      {"ééé", hashed("entry", "ééé")}, {"aé-b", hashed("a_b", "aé-b")},
  };
  for (const auto& [id, token] : cases) EXPECT_EQ(sanitize_outbox_entry_id(id), token) << id;
  // All three ids have the slug "a_b", so these comparisons rest on the hash alone.
  EXPECT_NE(sanitize_outbox_entry_id("a/b"), sanitize_outbox_entry_id("a b"));
  EXPECT_NE(sanitize_outbox_entry_id("a b"), sanitize_outbox_entry_id("a_b"));
}

TEST(ThreadOutboxObservationOutput, AnAcceptedPushWithoutOutputIsTheObservationAlone) {
  auto observation = read_thread_outbox_observation(
      R"({"schema":"zelk.thread_outbox_provider.observation.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
      R"("observation_id":"o","adapter_id":"a","provider":"p","operation":"push","request_id":"r",)"
      R"("status":"accepted","idempotency":{"key":"k","status":"replayed"},)"
      R"("provider_locator":{"provider":"p","locator":"L"},"observed_at":"t"})");
  ASSERT_TRUE(observation.has_value());
  ThreadOutboxProviderOutcome outcome{
      .output = std::nullopt, .observation = *observation, .stderr_text = "note", .exit_code = 0, .duration_ms = 12};
  // The outcome is passed as an lvalue and so copied. The function moves parts out of its own
  // copy, and this one can be changed and used again below.
  auto out = write_thread_outbox_observation(outcome);
  ASSERT_TRUE(out.has_value());
  // Members come out sorted by name, unlike the order in the text read above, and without spaces.
  // With no provider output there is no enclosing object around the observation.
  EXPECT_EQ(out->stdout_text,
            R"({"adapter_id":"a","idempotency":{"key":"k","status":"replayed"},"observation_id":"o",)"
            R"("observed_at":"t","operation":"push","protocol_version":"zelk.thread_outbox_provider.v1",)"
            R"("provider":"p","provider_locator":{"locator":"L","provider":"p"},"request_id":"r",)"
            R"("schema":"zelk.thread_outbox_provider.observation.v1","status":"accepted"})");
  EXPECT_EQ(out->stderr_text, "note");
  EXPECT_EQ(out->duration_ms, 12u);
  EXPECT_EQ(out->metadata.at("thread_outbox_provider_locator"), JsonValue("L"));
  // The observation has a locator but no event hash, so only the locator's entry appears in the
  // metadata.
  EXPECT_EQ(out->metadata.count("thread_outbox_provider_event_hash"), 0u);

  // The provider's output already has a member under the observation's name. It must be replaced
  // by the real observation, while the unrelated "x" is kept.
  outcome.output = JsonObject{{"thread_outbox_provider_observation", "stale"}, {"x", 1}};
  auto wrapped = write_thread_outbox_observation(outcome);
  ASSERT_TRUE(wrapped.has_value());
  // The first run's standard output is the observation alone, so it can be reused here as the
  // exact text expected inside the wrapping object.
  EXPECT_EQ(wrapped->stdout_text, R"({"thread_outbox_provider_observation":)" + out->stdout_text + R"(,"x":1})");
}

}  // namespace
}  // namespace zelk::adapters
