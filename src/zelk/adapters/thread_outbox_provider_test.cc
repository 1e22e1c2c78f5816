/*
 * Exercises a provider exchange from the gates to the checked reply, mostly by running real child
 * processes. The fixture gives each test its own skill directory holding a scripted provider, and
 * small helpers build the JSON manifests and requests that are parsed by the production readers
 * before a gate is called. Failure tests compare whole message texts, so a change of wording or of
 * which error wins shows up here. The last tests start no process and call the screening,
 * redaction, decoding and identity functions directly on literal JSON.
 */
#include "zelk/adapters/thread_outbox_provider.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "support/test_support.h"
#include "zelk/adapters/thread_outbox_testing.h"
#include "zelk/base/json_content.h"
#include "zelk/base/json_writer.h"
#include "zelk/process/supervisor.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using zelk::testing::TempDir;
using zelk::testing::write_file;
using FK = ThreadOutboxProviderFailure::Kind;
using outbox_testing::manifest_json;
using outbox_testing::request_tail_json;
using outbox_testing::TestManifest;

// The one credential value the fixture delivers. Tests look for its absence in messages and for
// the redaction marker in its place, so it must not occur in the providers' ordinary output.
constexpr std::string_view kOutboxSecret = "s3cr3t-value";

// EXPECT is used because gtest's fatal ASSERT macros only work in functions returning void. Text
// that does not parse is reported and replaced by an empty content, so the manifest reader still
// runs and its own error is reported too.
ThreadOutboxProviderManifest manifest(const std::string& text) {
  auto content = base::parse_json_content(text);
  EXPECT_TRUE(content.has_value()) << text;
  auto read = read_thread_outbox_provider_manifest(content ? *content : base::JsonContent());
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
  return std::move(read).value();
}

// Both arguments are spliced into the JSON without escaping, so they must need none. Only the
// top-level identity fields vary: the target's locator and the tail stay with "acme", so a request
// for provider "other" is still readable and is refused by the gate, not by the reader.
ThreadOutboxProviderFetch fetch_request(std::string adapter_id = "outbox.test", std::string provider = "acme") {
  const std::string text =
      R"({"schema":"zelk.thread_outbox_provider.fetch.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
      R"("fetch_id":"f1","adapter_id":")" +
      adapter_id + R"(","provider":")" + provider +
      R"(",)"
      R"("target":{"provider_locator":{"provider":"acme","locator":"L"}},"idempotency":{"key":"k"},)" +
      request_tail_json("acme");
  auto read = read_thread_outbox_provider_fetch(base::parse_json_content(text).value());
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
  return std::move(read).value();
}

// The body goes in unescaped, so callers pass runs of one plain letter. Its length sets the size
// of the frame, which is how the large-frame tests overfill a pipe.
ThreadOutboxProviderPush push_request(const std::string& body) {
  const std::string text =
      R"({"schema":"zelk.thread_outbox_provider.push.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
      R"("push_id":"p1","adapter_id":"outbox.test","provider":"acme","outbox_entry_id":"e",)"
      R"("thread_locator":{"provider":"acme","thread_ref":{"type":"provider_thread","uri":"t"},"locator":"t"},)"
      R"("idempotency":{"key":"k"},"payload":{"format":"plain_text","body":")" +
      body + R"("},)" + request_tail_json("acme");
  auto read = read_thread_outbox_provider_push(base::parse_json_content(text).value());
  EXPECT_TRUE(read.has_value()) << (read ? "" : read.error().to_string());
  return std::move(read).value();
}

process::CredentialDelivery delivered() {
  process::CredentialDelivery delivery;
  delivery.process_env = {{"OUTBOX_KEY", std::string(kOutboxSecret)}};
  return delivery;
}

// Running (R) or sleeping (S) in /proc; a zombie or a vanished pid is not.
bool is_running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name in /proc stat is wrapped in parentheses and may itself hold spaces or
  // parentheses, so the last ')' is the reliable mark. In "42 (sh) S 1" it is at index 6 and the
  // state letter at index 8, which is close + 2.
  const size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' && line[close + 2] != 'X';
}

// Fixture for tests that start a provider. Tests may change settings_ before calling a gate, since
// each test gets a fresh fixture object and nothing carries over.
class ThreadOutboxProvider : public ::testing::Test {
 protected:
  void SetUp() override {
    // The path is resolved first because a provider reports its working directory without
    // symlinks, and tests compare that with dir_path_. The extra "skill" level leaves a parent
    // inside the temporary directory where the sandbox test can place files outside the skill.
    dir_path_ = fs::canonical(dir_.path()) / "skill";
    fs::create_directories(dir_path_);
    write_file(dir_path_ / "provider.py", std::string(outbox_testing::kEchoProvider));
    settings_.working_directory = dir_path_;
    settings_.timeout_ms = 10000;
  }

  // The mode becomes the script's second argument: python("ok") gives the arguments
  // ["provider.py","ok"]. The script name is relative, so it is found only because the provider
  // starts in the working directory.
  std::string python(const std::string& mode) {
    return manifest_json({.args_json = R"(["provider.py",")" + mode + "\"]"});
  }
  // The script passes through the JSON writer because shell scripts here contain quotes and
  // backslashes that would break a spliced literal.
  std::string shell(const std::string& script) {
    return manifest_json(
        {.command = "/bin/sh", .args_json = "[\"-c\"," + base::to_compact_json(JsonValue(script)).value() + "]"});
  }
  // A manifest whose provider would leave a mark if it ever started.
  std::string marking(std::string command, std::string operations, std::string transport_extra = "") {
    // The mark is created relative to the working directory, so one look for "started" in
    // dir_path_ covers every manifest built here.
    return manifest_json({.command = std::move(command),
                          .args_json = R"(["-c","touch started"])",
                          .operations_json = std::move(operations),
                          .transport_extra = std::move(transport_extra)});
  }

  std::expected<ThreadOutboxProviderOutcome, ThreadOutboxProviderFailure> fetch(
      const std::string& manifest_text, const process::CredentialDelivery& delivery = delivered()) {
    return check_thread_outbox_fetch_gate(settings_, manifest(manifest_text), fetch_request(), delivery);
  }

  // Folds both results into one string, so a table can hold a row that is expected to succeed
  // beside rows that fail.
  std::string failure(const std::string& manifest_text) {
    auto out = fetch(manifest_text);
    return out ? std::string("succeeded") : out.error().message();
  }

  TempDir dir_;
  fs::path dir_path_;
  ProviderProcessSettings settings_;
};

TEST_F(ThreadOutboxProvider, AcceptedFetchBecomesAnOutcome) {
  auto out = fetch(python("ok"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  // "f1" is the fetch_id written by fetch_request; the provider has to echo it or the identity
  // check would refuse the reply.
  EXPECT_EQ(out->observation.request_id.str(), "f1");
  EXPECT_EQ(out->output, (base::JsonObject{{"mode", "ok"}}));
  EXPECT_EQ(out->exit_code, 0);
  EXPECT_EQ(out->stderr_text, "");
}

TEST_F(ThreadOutboxProvider, TheEnvironmentIsExactlyTheDeliveredCredentials) {
  auto out = fetch(python("env"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  const JsonValue& env = out->output->at("env");
  // The marker shows two things at once: the provider did receive the value, since it came back in
  // the reply, and the value was replaced before the outcome was returned. Comparing the whole
  // object also rules out extra variables.
  EXPECT_EQ(env, JsonValue(base::JsonObject{{"OUTBOX_KEY", "[redacted-credential]"}}));
  EXPECT_EQ(out->output->at("cwd"), JsonValue(dir_path_.string()));

  // With nothing delivered the reported environment must be empty, so no variable of the test
  // process may be passed on as a convenience.
  auto bare = fetch(python("env"), process::CredentialDelivery{});
  ASSERT_TRUE(bare.has_value()) << bare.error().message();
  EXPECT_EQ(bare->output->at("env"), JsonValue(base::JsonObject{}));
}

TEST_F(ThreadOutboxProvider, FailuresOfTheProcessAndItsReply) {
  const std::string secret(kOutboxSecret);
  // Each provider reads its frame first: one that exits before the frame is
  // written fails the write instead ("Broken pipe"), whenever it wins that race.
  auto shell = [this](const std::string& script) { return this->shell("cat >/dev/null; " + script); };
  struct Case {
    std::string manifest;
    std::string message;
  };
  // Rows worth knowing before changing the order of checks: whitespace alone counts as an empty
  // reply; a UTF-8 byte order mark is not skipped and fails as JSON at column 1; a reply of
  // exactly 1048576 bytes passes and one byte more fails. Too much stderr is an error of its own
  // when the provider exits 0, but with exit status 4 the status wins and the message carries
  // stderr cut to 1048576 bytes.
  const Case cases[] = {
      {shell("echo \"denied $OUTBOX_KEY\" >&2; exit 3"),
       "thread outbox provider process failed with exit status: 3: denied [redacted-credential]\n"},
      {shell("kill -9 $$"), "thread outbox provider process failed with signal: 9 (SIGKILL): "},
      {shell("exit 0"), "thread outbox provider response was empty"},
      {shell("printf '\\n \\r\\n'"), "thread outbox provider response was empty"},
      {shell("printf '\\357\\273\\277{}'"),
       "parsing thread outbox provider observation: expected value at line 1 column 1"},
      {python("secret"), "thread outbox provider response contained private secret-like field '$.output.api_key'"},
      {python("pad:1048576"), "succeeded"},
      {python("pad:1048577"), "thread outbox provider response exceeded 1048576 bytes"},
      {shell("head -c 1048577 /dev/zero >&2"), "thread outbox provider stderr exceeded 1048576 bytes"},
      {shell("head -c 1048577 /dev/zero >&2; exit 4"),
       "thread outbox provider process failed with exit status: 4: " + std::string(1048576, '\0')},
      {manifest_json({.command = "no-such-provider-command", .args_json = "[]"}),
       "spawning thread outbox provider process `no-such-provider-command` in " + dir_path_.string() +
           ": No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    std::string got = failure(c.manifest);
    EXPECT_EQ(got, c.message) << c.manifest;
    // Held for every row, so an error path added to the table is also tested for leaking the
    // delivered value.
    EXPECT_EQ(got.find(secret), std::string::npos);
  }
}

// The 200 KiB filler is more than a Linux pipe holds by default (64 KiB). If output were read only
// after the exit, the provider would block in its write, never exit, and the run would end in a
// timeout.
TEST_F(ThreadOutboxProvider, ALargeReplyIsDrainedWhileTheProviderRuns) {
  auto out = fetch(python("large"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->output->at("filler").as_string().size(), 200u * 1024);
}

TEST_F(ThreadOutboxProvider, ALargeFrameIsWrittenWhileTheProviderReads) {
  // Half the output limit: the provider hands the frame back whole.
  const std::string echoed(512 * 1024, 'e');
  settings_.timeout_ms = 20000;
  auto read = check_thread_outbox_push_gate(settings_, manifest(python("frame")), push_request(echoed), delivered());
  ASSERT_TRUE(read.has_value()) << read.error().message();
  // The provider returns the frame it read as output.frame, so finding the body intact under
  // payload proves that no part was lost or reordered across many partial writes.
  EXPECT_EQ(read->output->at("frame").find("payload")->find("body")->as_string(), echoed);

  // One MiB cannot fit in the pipe, so the write cannot finish unless the provider reads. A small
  // frame would sit in the pipe buffer and hide the cases below.
  const std::string body(1024 * 1024, 'b');
  // A provider that never reads a frame larger than a pipe holds: the frame
  // is refused when it leaves, and the run is bounded when it stays.
  auto gone = check_thread_outbox_push_gate(settings_, manifest(shell("exit 0")), push_request(body), delivered());
  ASSERT_FALSE(gone.has_value());
  // The provider exited 0, so its status explains nothing and the failed write is what gets
  // reported.
  EXPECT_EQ(gone.error().message(), "serializing thread outbox provider request: Broken pipe (os error 32)");
  // One that failed, without reading the frame, is named by how it ended:
  // the frame it left is only the symptom. The frame is larger than a pipe
  // holds, so the provider always ends before it is written.
  auto failed = check_thread_outbox_push_gate(settings_, manifest(shell("echo denied >&2; exit 3")),
                                              push_request(body), delivered());
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().message(), "thread outbox provider process failed with exit status: 3: denied\n");
  // With the embedded supervisor on, the shell's parent is the supervisor, so killing $PPID
  // removes the process that should have reported how the command ended. The error must then say
  // so instead of blaming the unwritten frame.
  process::use_embedded_supervisor(true);
  auto killed = check_thread_outbox_push_gate(settings_, manifest(shell("kill -KILL $PPID; sleep 100")),
                                              push_request(body), delivered());
  // Switched back before the assertion, because a failing ASSERT returns from the test at once and
  // would leave the setting on for later tests in the same process.
  process::use_embedded_supervisor(false);
  ASSERT_FALSE(killed.has_value());
  EXPECT_EQ(killed.error().message(),
            "thread outbox provider process failed with signal: 9 (SIGKILL): zelk-supervise was killed by signal 9 "
            "(SIGKILL) before it told how the command ended\n");

  // The timeout is shortened only now, since the large echo above needs its longer one.
  settings_.timeout_ms = 1000;
  const auto start = std::chrono::steady_clock::now();
  auto stays = check_thread_outbox_push_gate(settings_, manifest(shell("sleep 30")), push_request(body), delivered());
  ASSERT_FALSE(stays.has_value());
  EXPECT_EQ(stays.error().message(), "thread outbox provider process timed out after 1000ms");
  // The limit of ten seconds leaves room for a slow machine, yet is far below the provider's 30
  // second sleep, so passing means the call did not wait for the provider to finish by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST_F(ThreadOutboxProvider, ATimedOutProviderLeavesNothingRunning) {
  settings_.timeout_ms = 1000;
  // The background sleep belongs to the shell's process group, as a script run with -c has no job
  // control. Its pid is saved through $! because killing only the direct child would leave this
  // one alive, which is what the test must detect.
  const std::string message = failure(shell("sleep 30 & echo $! > grandchild.pid; sleep 30"));
  EXPECT_EQ(message, "thread outbox provider process timed out after 1000ms");
  const std::string pid_text = zelk::testing::read_file(dir_path_ / "grandchild.pid");
  ASSERT_FALSE(pid_text.empty());
  const pid_t grandchild = static_cast<pid_t>(std::stol(pid_text));
  // The group was sent SIGKILL before the call returned; on a busy machine
  // the kernel may take a moment to carry it out.
  for (int i = 0; i < 100 && is_running(grandchild); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // The loop above gives up after 100 waits of 50 ms, about five seconds, so a grandchild that
  // survives fails here instead of hanging the test. A zombie counts as stopped.
  EXPECT_FALSE(is_running(grandchild));
}

TEST_F(ThreadOutboxProvider, GatesRefuseBeforeAnythingStarts) {
  struct Case {
    std::string manifest;
    ThreadOutboxProviderFetch request;
    std::string message;
  };
  // Each row breaks one condition and keeps the others valid: the operation list lacks fetch, an
  // endpoint is added to the transport, the command is only spaces, then the request's adapter id
  // and provider differ in turn. That way each message can be tied to its own gate.
  const Case cases[] = {
      {marking("/bin/sh", R"(["push"])"), fetch_request(),
       "thread outbox provider manifest does not support operation 'fetch'"},
      {marking("/bin/sh", R"(["fetch"])", R"(,"endpoint":"http://x")"), fetch_request(),
       "thread outbox provider v1 only supports process transport"},
      {marking("   ", R"(["fetch"])"), fetch_request(), "thread outbox provider process command is empty"},
      {marking("/bin/sh", R"(["fetch"])"), fetch_request("other"),
       "thread outbox provider adapter id mismatch: manifest 'outbox.test', request 'other'"},
      {marking("/bin/sh", R"(["fetch"])"), fetch_request("outbox.test", "other"),
       "thread outbox provider provider mismatch: manifest 'acme', request 'other'"},
  };
  // Calls the gate itself and not the failure helper, because the last two rows need their own
  // request.
  for (const Case& c : cases) {
    auto out = check_thread_outbox_fetch_gate(settings_, manifest(c.manifest), c.request, delivered());
    ASSERT_FALSE(out.has_value()) << c.manifest;
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Checked once after the loop: a provider started by mistake in an earlier row would have left
  // the file, so a correct message alone is not enough.
  EXPECT_FALSE(fs::exists(dir_path_ / "started"));
}

TEST_F(ThreadOutboxProvider, ADeclaredSandboxConfinesTheProviderUnderBubblewrap) {
  const fs::path outside = dir_path_.parent_path() / "outside.txt";
  parser::SourceSandbox sandbox;
  sandbox.profile = kernel::SandboxProfile::kReadonly;
  settings_.sandbox = sandbox;
  // ZELK_CWD names the parent of the skill directory, which is also where outside.txt would be
  // created. The write must therefore fail because of the read-only profile, even directly inside
  // the run's own directory.
  settings_.env = base::Environment(base::Environment::Map{{"ZELK_CWD", dir_path_.parent_path().string()}});
  fs::create_directories(dir_path_.parent_path() / "tmp");
  settings_.command_env =
      base::Environment(base::Environment::Map{{"TMPDIR", (dir_path_.parent_path() / "tmp").string()}});
  // Two exit codes tell the outcomes apart: 5 means the provider could not read its own script
  // directory, 7 means reading worked and only the write was refused.
  const std::string message =
      failure(shell("cat provider.py >/dev/null || exit 5; echo x > '" + outside.string() + "' || exit 7"));
  // Only the prefix is compared, because the rest is the shell's own complaint on stderr and its
  // wording depends on the shell.
  EXPECT_TRUE(message.starts_with("thread outbox provider process failed with exit status: 7: ")) << message;
  EXPECT_FALSE(fs::exists(outside));

  // The same provider runs, confined, when it writes nothing; bubblewrap
  // itself adds PWD after entering the working directory.
  auto out = fetch(python("env"));
  ASSERT_TRUE(out.has_value()) << out.error().message();
  EXPECT_EQ(out->output->at("env"),
            JsonValue(base::JsonObject{{"OUTBOX_KEY", "[redacted-credential]"}, {"PWD", dir_path_.string()}}))
      << base::to_compact_json(out->output->at("env")).value();
}

// A name matches as a whole once "-", "_" and "." are dropped and case is folded: "API.Key"
// becomes "apikey". The reported path keeps the name as the provider spelled it.
TEST(ThreadOutboxScreening, SecretLikeNamesAndPaths) {
  for (const char* name : {"token", "Token", "TOKEN", "api_key", "api-key", "API.Key", "apiKey", "access_token",
                           "accessToken", "Authorization", "pass_word", "SECRET"}) {
    EXPECT_EQ(find_secret_like_field(JsonValue(base::JsonObject{{name, nullptr}}), "$"), std::string("$.") + name);
  }
  // Near misses that must pass: "client_secret" becomes "clientsecret", which merely contains a
  // listed word, and "api key" keeps its space. The value "password" in each object shows that
  // values are not examined.
  for (const char* name : {"tokens", "x-api-key", "client_secret", "refresh_token", "secret_ref", "credential_refs",
                           "key", "auth", "api key"}) {
    EXPECT_EQ(find_secret_like_field(JsonValue(base::JsonObject{{name, "password"}}), "$"), std::nullopt) << name;
  }
  // Members are visited in name order, and each value is searched before the next name is tested.
  // So "a" comes first, its inner "token" is found, and "apikey" is never reached although it lies
  // less deep.
  const JsonValue walked(base::JsonObject{{"apikey", 1}, {"a", base::JsonObject{{"token", 1}}}});
  EXPECT_EQ(find_secret_like_field(walked, "$"), "$.a.token");
  const JsonValue listed(base::JsonArray{base::JsonObject{{"secret", 1}}});
  EXPECT_EQ(find_secret_like_field(listed, "$"), "$[0].secret");
  EXPECT_EQ(find_secret_like_field(JsonValue("token"), "$"), std::nullopt);
}

TEST(ThreadOutboxScreening, RedactionReplacesValuesInStringsOnly) {
  process::CredentialDelivery delivery;
  // The values are chosen to interfere. Replacing "abc" before "abcdef" would leave "def" behind,
  // so the longest must go first. The empty value must be skipped, as it would match everywhere.
  // "42" must leave the number 42 alone, and the member name "abc" stays as it is.
  delivery.process_env = {{"A", "abc"}, {"B", "abcdef"}, {"C", ""}, {"D", "42"}};
  JsonValue value(base::JsonObject{{"abc", base::JsonArray{"x abcdef abc y", 42, "abcabc"}}});
  redact_json_credential_values(value, delivery);
  EXPECT_EQ(value,
            JsonValue(base::JsonObject{{"abc", base::JsonArray{"x [redacted-credential] [redacted-credential] y", 42,
                                                               "[redacted-credential][redacted-credential]"}}}));
}

TEST(ThreadOutboxReply, EnvelopesDecodingAndIdentity) {
  const std::string observation =
      R"({"schema":"zelk.thread_outbox_provider.observation.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
      R"("observation_id":"o","adapter_id":"outbox.test","provider":"acme","operation":"push","request_id":"p1",)"
      R"("status":"accepted","idempotency":{"key":"k","status":"created"},)"
      R"("provider_locator":{"provider":"acme","locator":"L"},"observed_at":"t"})";
  process::CredentialDelivery delivery;
  // The delivered value equals the observation's request id, to show further down that redaction
  // runs before the identity check.
  delivery.process_env = {{"K", "p1"}};
  // An envelope may have blank lines around it and members other than the two known ones, such as
  // "meta". The empty delivery keeps "p1" in the output from being redacted.
  auto enveloped = check_thread_outbox_observation(
      "\n\n{\"meta\":1,\"output\":{\"a\":\"p1\"},\"observation\":" + observation + "}\n",
      process::CredentialDelivery{});
  ASSERT_TRUE(enveloped.has_value()) << enveloped.error().message();
  EXPECT_EQ(enveloped->output, (base::JsonObject{{"a", "p1"}}));

  struct Case {
    std::string reply;
    std::string message;
  };
  const Case cases[] = {
      {"{\"output\":null,\"observation\":" + observation + "}", "ok"},
      {"{\"output\":[],\"observation\":" + observation + "}",
       "thread outbox provider response envelope output must be an object when present"},
      {"{\"output\":[],\"Access-Token\":\"\",\"observation\":" + observation + "}",
       "thread outbox provider response contained private secret-like field '$.Access-Token'"},
      {observation.substr(0, observation.size() - 1) + ",\"output\":{}}",
       "validating thread outbox provider observation: unknown field `output`, expected one of `schema`, "
       "`protocol_version`, `observation_id`, `adapter_id`, `provider`, `operation`, `request_id`, `status`, "
       "`idempotency`, `provider_locator`, `provider_event_id_hash`, `readback_summary`, `delivery_observations`, "
       "`redaction_refs`, `errors`, `observed_at` at line 1 column 139"},
      {"\n\n  {\"a\":}", "parsing thread outbox provider observation: expected value at line 1 column 6"},
  };
  for (const Case& c : cases) {
    auto read = check_thread_outbox_observation(c.reply, process::CredentialDelivery{});
    EXPECT_EQ(read ? std::string("ok") : read.error().message(), c.message) << c.reply;
  }

  // A delivered value inside the request id is replaced before the identity check.
  auto redacted = check_thread_outbox_observation(observation, delivery);
  ASSERT_TRUE(redacted.has_value());
  const ThreadOutboxProviderManifest m = manifest(manifest_json({}));
  EXPECT_EQ(check_observation_identity(m, ThreadOutboxProviderOperation::kPush, "p1", redacted->observation)
                .error()
                .message(),
            "thread outbox provider observation request id mismatch: expected 'p1', got '[redacted-credential]'");

  auto plain = check_thread_outbox_observation(observation, process::CredentialDelivery{});
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(check_observation_identity(m, ThreadOutboxProviderOperation::kPush, "p1", plain->observation));
  EXPECT_EQ(
      check_observation_identity(m, ThreadOutboxProviderOperation::kFetch, "p1", plain->observation).error().message(),
      "thread outbox provider observation operation mismatch: expected 'fetch', got 'push'");
  ThreadOutboxProviderObservation unlocated = plain->observation;
  // An accepted push without a locator is refused, but the same observation passes once its status
  // is skipped, since nothing was delivered anywhere.
  unlocated.provider_locator.reset();
  EXPECT_EQ(check_observation_identity(m, ThreadOutboxProviderOperation::kPush, "p1", unlocated).error().kind(),
            FK::kMissingProviderLocator);
  unlocated.status = ThreadOutboxObservationStatus::kSkipped;
  EXPECT_TRUE(check_observation_identity(m, ThreadOutboxProviderOperation::kPush, "p1", unlocated));
  // The adapter id, provider and request id are all wrong here. Only the adapter id is reported,
  // which fixes it as the first comparison.
  ThreadOutboxProviderObservation foreign = plain->observation;
  foreign.adapter_id = base::NonEmptyString::of("x");
  foreign.provider = base::NonEmptyString::of("y");
  EXPECT_EQ(check_observation_identity(m, ThreadOutboxProviderOperation::kPush, "p9", foreign).error().message(),
            "thread outbox provider observation adapter id mismatch: expected 'outbox.test', got 'x'");

  // The step's own delivery observation stands in for an absent list.
  process::CredentialDelivery observed;
  auto delivery_observation = process::read_credential_delivery_observation(
      R"({"schema":"zelk.credential_delivery.observation.v1","observation_id":"cd","request_id":"r",)"
      R"("status":"delivered","harness_ref":{"type":"harness","uri":"h"},"profile_id":"p","provider":"acme",)"
      R"("purpose":"provider_api","credential_refs":[],"delivered_roles":[],"observed_at":"t"})");
  ASSERT_TRUE(delivery_observation.has_value());
  observed.observation = *delivery_observation;
  auto filled = check_thread_outbox_observation(observation, observed);
  ASSERT_TRUE(filled.has_value());
  ASSERT_TRUE(filled->observation.delivery_observations.has_value());
  EXPECT_EQ(filled->observation.delivery_observations->size(), 1u);
  // The substr drops the closing brace so that a member can be appended. An explicit empty list
  // counts as given and must stay empty; only an absent one is filled from the step's delivery.
  auto kept = check_thread_outbox_observation(
      observation.substr(0, observation.size() - 1) + ",\"delivery_observations\":[]}", observed);
  ASSERT_TRUE(kept.has_value());
  EXPECT_TRUE(kept->observation.delivery_observations->empty());
}

// The raw values follow the Linux wait status layout: the exit code sits in the second byte, so 3
// << 8 is exit status 3; the low seven bits hold a signal, and 0x80 marks a core dump.
TEST(ThreadOutboxReply, WaitStatusTexts) {
  EXPECT_EQ(process::describe_wait_status(3 << 8), "exit status: 3");
  EXPECT_EQ(process::describe_wait_status(9), "signal: 9 (SIGKILL)");
  EXPECT_EQ(process::describe_wait_status(11 | 0x80), "signal: 11 (SIGSEGV) (core dumped)");
}

}  // namespace
}  // namespace zelk::adapters
