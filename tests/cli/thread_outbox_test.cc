// End-to-end runs of thread-outbox provider steps inside a graph: a python3
// provider answers a dynamic push, an entry without a thread is skipped
// without starting it, a failing provider given a credential fails the run
// with its redacted text, and the stored receipts pass `zelk verify`.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/adapters/thread_outbox_testing.h"
#include "zelk/base/digest.h"

namespace zelk {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Records each frame it is given and answers with an accepted observation;
// with the entry id "fail" it writes the delivered credential to standard
// error and exits with 3.
constexpr std::string_view kProvider = R"(import json, os, sys
frame = json.loads(sys.stdin.readline())
with open(os.path.join(os.path.dirname(os.path.abspath(__file__)), "frames.jsonl"), "a") as f:
    f.write(json.dumps(frame) + "\n")
if frame["outbox_entry_id"] == "fail":
    sys.stderr.write("refused with " + os.environ.get("OUTBOX_TOKEN", "no token"))
    sys.exit(3)
obs = {"schema": "zelk.thread_outbox_provider.observation.v1",
       "protocol_version": "zelk.thread_outbox_provider.v1", "observation_id": "obs-" + frame["push_id"],
       "adapter_id": frame["adapter_id"], "provider": frame["provider"], "operation": "push",
       "request_id": frame["push_id"], "status": "accepted",
       "idempotency": {"key": frame["idempotency"]["key"], "status": "created"},
       "provider_locator": {"provider": frame["provider"], "locator": "acme://thread/1#c1"},
       "observed_at": "2026-01-01T00:00:00.000Z"}
print(json.dumps({"observation": obs, "output": {"posted": True,
                                                 "token_seen": "OUTBOX_TOKEN" in os.environ}}))
)";

// The command's argument is `provider/provider.py` although the manifest itself lies in
// `provider/`, so the script is found from the outbox skill's directory and not from the
// manifest's. The adapter id and provider given here come back in the push frame, and the script
// copies them from there into its observation.
constexpr std::string_view kManifest =
    R"({"schema":"zelk.thread_outbox_provider.manifest.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
    R"("adapter_id":"outbox.acme","provider":"acme","name":"Acme outbox","version":"1.0.0",)"
    R"("supported_operations":["push"],"transport":{"kind":"process","command":"python3","args":["provider/provider.py"]},)"
    R"("receipt_capabilities":{"idempotent_push":true,"readback":false,"stable_provider_event_hash":false},)"
    R"("redaction_capabilities":{"redacts_credentials":true,"redacts_provider_payloads":false,)"
    R"("supports_redaction_refs":false}})";

// Lays out two packages below the test directory: `flow`, the graph that is run, and
// `flow/outbox`, the skill its steps call. SetUp leaves `flow` without an X.yaml, so a test has to
// call write_graph before it runs the graph.
class ThreadOutboxRunTest : public SkillRunTest {
 protected:
  void SetUp() override {
    const fs::path outbox = tmp_.path() / "flow/outbox";
    write_file(outbox / "SKILL.md", "---\nname: outbox\ndescription: posts an entry\n---\n");
    write_file(outbox / "X.yaml",
               "skill: outbox\nrunners:\n  main:\n    type: thread-outbox-provider\n"
               "    thread_outbox_provider:\n      manifest_path: provider/manifest.json\n      operation: push\n");
    write_file(outbox / "provider/manifest.json", std::string(kManifest));
    write_file(outbox / "provider/provider.py", std::string(kProvider));
    write_file(tmp_.path() / "flow/SKILL.md", "---\nname: flow\ndescription: outbox graph\n---\n");
  }

  // `steps` is pasted as it stands below the `steps:` key, so each step line must bring its own
  // eight spaces of indentation and its newline.
  void write_graph(const std::string& steps) {
    write_file(tmp_.path() / "flow/X.yaml",
               "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: outbox-flow\n"
               "      steps:\n" +
                   steps);
  }

  // The script opens this log for appending once it has read a frame, so the file is missing until
  // a provider has been started and given one.
  fs::path frames() const { return tmp_.path() / "flow/outbox/provider/frames.jsonl"; }
};

TEST_F(ThreadOutboxRunTest, AGraphPushesThroughTheProviderAndSealsVerifiableReceipts) {
  // The first entry id holds a space, which shows where the id is rewritten and where it is kept.
  // The second step gives no thread, which is what makes it a skip.
  write_graph(
      "        - {id: post, skill: outbox, inputs: {outbox_entry: {entry_id: 'note 1', text: hello},"
      " thread: {thread_locator: 'acme://thread/1'}}}\n"
      "        - {id: later, skill: outbox, inputs: {outbox_entry: {entry_id: n2}}}\n");
  RunResult r = zelk({"skill", "./flow", "--json"});
  ASSERT_EQ(r.status, 0) << r.err << r.out;
  const JsonValue doc = parse_json(r.out);
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  const JsonValue& outputs = at(at(doc, "payload"), "step_outputs");

  // A step's stdout is a JSON document inside a string, hence the second parse. The script prints
  // `output` and `observation` side by side; here the members of `output` stand at the top level,
  // with the observation added under its own key.
  const JsonValue posted = parse_json(at(at(outputs, "post"), "stdout").as_string());
  EXPECT_EQ(at(posted, "posted"), JsonValue(true));
  EXPECT_EQ(at(posted, "token_seen"), JsonValue(false));
  const JsonValue& observation = at(posted, "thread_outbox_provider_observation");
  // The readable part has the space turned into an underscore, giving `note_1`, while the digest
  // is taken over the untouched id. An entry really named `note_1` would therefore share the
  // readable part but end in other digits.
  const std::string push_id = "thread_push_note_1_" + base::sha256_hex("note 1").substr(0, 12);
  EXPECT_EQ(at(observation, "request_id").as_string(), push_id);
  EXPECT_EQ(at(at(observation, "provider_locator"), "locator"), JsonValue("acme://thread/1#c1"));

  const JsonValue skipped = parse_json(at(at(outputs, "later"), "stdout").as_string());
  EXPECT_EQ(at(skipped, "push"), parse_json(R"({"reason":"thread not provided","status":"skipped"})"));
  EXPECT_EQ(at(at(skipped, "thread_outbox_provider_observation"), "status"), JsonValue("skipped"));

  // One frame reached the provider: the skipped entry started nothing.
  const std::string frame_lines = testing::read_file(frames());
  // json.dumps puts no raw newline inside a frame, so newlines count frames. This must hold before
  // the parse below, which takes the whole file as one document.
  ASSERT_EQ(std::count(frame_lines.begin(), frame_lines.end(), '\n'), 1) << frame_lines;
  const JsonValue frame = parse_json(frame_lines);
  EXPECT_EQ(at(frame, "push_id").as_string(), push_id);
  // The key joins a fixed prefix, the provider `acme`, the thread locator and the entry id. Unlike
  // the push id, it keeps the space of `note 1`.
  EXPECT_EQ(at(at(frame, "idempotency"), "key"), JsonValue("thread-outbox:acme:acme://thread/1:note 1"));
  EXPECT_EQ(at(at(frame, "provider_profile"), "profile_id"), JsonValue("provider-api-env"));
  EXPECT_EQ(at(frame, "credential_delivery_refs"), parse_json("[]"));

  // The count is exact: a graph of two steps, one of them skipped, is expected to leave three
  // receipts.
  EXPECT_EQ(stored_receipts(tmp_.path() / ".zelk/receipts").size(), 3u);
  RunResult verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("verification: ok\n"));
}

TEST_F(ThreadOutboxRunTest, AFailingProviderFailsItsStepWithoutShowingTheCredential) {
  // The entry id `fail` selects the script's failing branch. The frame is logged before that
  // branch is reached, so it can still be read after the run has failed.
  write_graph(
      "        - {id: post, skill: outbox, inputs: {outbox_entry: {entry_id: fail},"
      " thread: {thread_locator: 'acme://thread/1'}}}\n");
  auto env = signing_env();
  env["OUTBOX_TOKEN"] = "tok-s3cret-value";
  // The command line carries only the variable's name; the value travels in the environment, and
  // the script reads it under the same name.
  RunResult r = zelk(
      {"skill", "./flow", "--credential", "acme:api_key:vault/acme", "--secret-env", "OUTBOX_TOKEN", "--json"}, env);
  EXPECT_EQ(r.status, 1) << r.err;
  // The text after the exit status is the script's standard error. Without a delivered token it
  // would read `refused with no token`, so this match shows both that the credential arrived and
  // that it was replaced.
  EXPECT_EQ(
      parse_json(r.out),
      parse_json(R"({"error":{"code":"skill_error","message":"skill 'main' failed: thread outbox provider )"
                 R"(process failed with exit status: 3: refused with [redacted-credential]"},"status":"failure"})"));
  EXPECT_THAT(r.out + r.err, Not(HasSubstr("tok-s3cret-value")));
  // The run's credential reached the provider, named by its delivery observation.
  const JsonValue frame = parse_json(testing::read_file(frames()));
  const JsonValue& refs = at(frame, "credential_delivery_refs");
  // An assertion that stops the test, since the checks below index the first element.
  ASSERT_EQ(refs.as_array().size(), 1u);
  EXPECT_EQ(at(refs.as_array()[0], "type"), JsonValue("receipt"));
  EXPECT_TRUE(at(refs.as_array()[0], "uri").as_string().starts_with("zelk:credential_delivery_observation:"));
  for (const fs::path& receipt : stored_receipts(tmp_.path() / ".zelk/receipts")) {
    EXPECT_THAT(testing::read_file(receipt), Not(HasSubstr("tok-s3cret-value")));
  }
}

// A manifest or request file in the array form with one value too many is
// refused in a value's words, before the provider starts.
TEST_F(ThreadOutboxRunTest, ATooLongArrayFormDocumentFailsTheRunNamingIt) {
  // A complete push with thirteen members. The first case writes it unaltered, so that the
  // manifest is the only document at fault there.
  const JsonValue push = parse_json(
      R"({"schema":"zelk.thread_outbox_provider.push.v1","protocol_version":"zelk.thread_outbox_provider.v1",)"
      R"("push_id":"p1","adapter_id":"outbox.acme","provider":"acme","outbox_entry_id":"e1",)"
      R"("thread_locator":{"provider":"acme","thread_ref":{"type":"provider_thread","uri":"acme://thread/1"},)"
      R"("locator":"acme://thread/1"},"idempotency":{"key":"k1"},"payload":{"format":"markdown","body":"hello"},)"
      R"("provider_profile":{"provider":"acme","purpose":"provider_api","profile_id":"pp",)"
      R"("delivery_mode":"process_env","credential_refs":[]},"credential_delivery_refs":[],)"
      R"("receipt_context":{"harness_ref":{"type":"harness","uri":"h"},"host_ref":{"type":"host","uri":"o"}},)"
      R"("requested_at":"2026-01-01T00:00:00.000Z"})");
  const fs::path provider = tmp_.path() / "flow/outbox/provider";
  // Each case spoils one document and leaves the other whole. The push has thirteen members, so
  // one value more gives the 14 in its message. The manifest literal spells out ten, yet 12 is
  // reported: its length follows kManifestMembers, not the members present.
  struct Case {
    std::string manifest, push, stderr_text;
  } cases[] = {
      {testing::compact_json(testing::array_form(parse_json(kManifest), adapters::outbox_testing::kManifestMembers, 1)),
       testing::compact_json(push),
       "zelk: skill 'main' failed: thread-outbox-provider JSON failed while validating thread-outbox-provider "
       "manifest_path frame: invalid length 12, expected fewer elements in array\n"},
      {std::string(kManifest),
       testing::compact_json(JsonValue(base::JsonObject{{"expected", testing::array_form(push, adapters::outbox_testing::kPushMembers, 1)}})),
       "zelk: skill 'main' failed: thread-outbox-provider JSON failed while validating thread-outbox-provider "
       "push_path frame: invalid length 14, expected fewer elements in array\n"},
  };
  // Replaces the X.yaml from SetUp to add `push_path`. The push now comes from a file, which is
  // why the step below passes no inputs.
  write_file(tmp_.path() / "flow/outbox/X.yaml",
             "skill: outbox\nrunners:\n  main:\n    type: thread-outbox-provider\n"
             "    thread_outbox_provider:\n      manifest_path: provider/manifest.json\n      operation: push\n"
             "      push_path: provider/push.json\n");
  write_graph("        - {id: post, skill: outbox}\n");
  // Both files are rewritten for each case, so nothing of the previous one carries over.
  for (const Case& c : cases) {
    write_file(provider / "manifest.json", c.manifest);
    write_file(provider / "push.json", c.push);
    RunResult r = zelk({"skill", "./flow"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.stderr_text);
    // The script logs its frame before doing anything else with it, so a missing log means that no
    // provider got as far as handling one.
    EXPECT_FALSE(fs::exists(frames()));
  }
}

}  // namespace
}  // namespace zelk
