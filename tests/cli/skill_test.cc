// End-to-end runs of `zelk skill`: real child processes, real bubblewrap, real
// Ed25519 keys made by openssl, and the stored receipts checked by `zelk
// verify` and by openssl on their own.
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/atomic_file.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::RunResult;
using testing::TempDir;
using testing::read_file;
using testing::run_zelk;
using testing::write_file;

// The stems of the receipt files of a store, sorted.
std::vector<std::string> stored_ids(const fs::path& store) {
  std::vector<std::string> ids;
  for (const auto& file : stored_receipts(store)) ids.push_back(file.stem().string());
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The receipt ids index.json lists, in file order.
std::vector<std::string> index_ids(const fs::path& store) {
  std::vector<std::string> ids;
  const JsonValue index = parse_json(read_file(store / "index.json"));
  const JsonValue& entries = at(index, "entries");
  if (!entries.is_array()) return ids;
  for (const auto& e : entries.as_array()) ids.push_back(at(e, "receipt_id").is_string() ? at(e, "receipt_id").as_string() : "");
  return ids;
}

std::vector<std::string> temporary_files(const fs::path& store) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(store))
    if (entry.path().filename().string().find(".tmp.") != std::string::npos) names.push_back(entry.path().filename());
  return names;
}

class SkillCommandTest : public ::testing::Test {
 protected:
  // A skill package whose default runner is `runner_yaml` (indented under
  // "runners:"), plus any extra files.
  fs::path make_skill(const std::string& name, const std::string& runner_yaml) {
    const fs::path dir = tmp_.path() / name;
    write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: test skill\n---\n");
    write_file(dir / "X.yaml", "skill: " + name + "\nrunners:\n" + runner_yaml);
    return dir;
  }

  RunResult zelk(std::vector<std::string> args, std::map<std::string, std::string> env = signing_env()) {
    return run_zelk(args, {tmp_.path(), std::move(env), std::nullopt});
  }

  fs::path store() const { return tmp_.path() / ".zelk/receipts"; }

  TempDir tmp_;
};

TEST_F(SkillCommandTest, RunsTheNewScaffoldAndPrintsTheResultAsText) {
  ASSERT_EQ(zelk({"new", "demo"}).status, 0);
  RunResult r = zelk({"skill", "demo", "--input", "message=hello"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  std::smatch m;
  const std::regex expected(
      "status: sealed\nskill: demo\nrun_id: (run_default_[0-9a-f]{12})\nreceipt_id: (sha256:[0-9a-f]{64})\n"
      "summary: cli-tool default completed\n");
  ASSERT_TRUE(std::regex_match(r.out, m, expected)) << r.out;
  EXPECT_TRUE(fs::exists(store() / (m[2].str() + ".json")));

  // Equal inputs give the same generated run id; another input changes it.
  RunResult again = zelk({"skill", "demo", "--input", "message=hello"});
  EXPECT_THAT(again.out, HasSubstr("run_id: " + m[1].str() + "\n"));
  RunResult other = zelk({"skill", "demo", "--input", "message=bye"});
  EXPECT_THAT(other.out, Not(HasSubstr("run_id: " + m[1].str() + "\n")));
}

TEST_F(SkillCommandTest, JsonResultCarriesTheStoredReceiptThatVerifyAndOpensslAccept) {
  ASSERT_EQ(zelk({"new", "demo"}).status, 0);
  RunResult r = zelk({"skill", "demo", "--input", "message=hello", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue doc = parse_json(r.out);
  EXPECT_EQ(at(doc, "schema"), JsonValue("zelk.skill_run.v1"));
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  ASSERT_TRUE(at(doc, "run_id").is_string());
  EXPECT_TRUE(std::regex_match(at(doc, "run_id").as_string(), std::regex("run_default_[0-9a-f]{12}")));
  EXPECT_EQ(at(doc, "payload"), JsonValue("hello"));
  EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("hello\n"));
  EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue(0));
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed"));
  EXPECT_EQ(at(at(doc, "closure"), "reason_code"), JsonValue("process_closed"));
  ASSERT_TRUE(at(doc, "receipt_id").is_string());
  const std::string id = at(doc, "receipt_id").as_string();
  EXPECT_EQ(at(at(doc, "receipt"), "id"), JsonValue(id));
  EXPECT_EQ(r.out.back(), '\n');

  // The stored file is the receipt of the document.
  const JsonValue stored = parse_json(read_file(store() / (id + ".json")));
  EXPECT_EQ(stored, at(doc, "receipt"));
  EXPECT_EQ(at(at(stored, "issuer"), "type"), JsonValue("ci"));

  // zelk verify, with only the public key.
  RunResult verified = zelk({"verify", id}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  // openssl, over the digest text, with the public key alone.
  expect_openssl_verifies(stored, tmp_.path());
}

TEST_F(SkillCommandTest, AFailingCommandIsASealedRunWithDispositionFailed) {
  ASSERT_EQ(zelk({"new", "demo"}).status, 0);
  RunResult r = zelk({"skill", "demo", "--input", "message=", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue doc = parse_json(r.out);
  EXPECT_EQ(at(doc, "status"), JsonValue("sealed"));
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("failed"));
  EXPECT_EQ(at(at(doc, "closure"), "reason_code"), JsonValue("process_failed"));
  EXPECT_EQ(at(at(doc, "closure"), "summary"), JsonValue("cli-tool default completed"));
  EXPECT_EQ(at(at(doc, "execution"), "exit_code"), JsonValue(64));
  EXPECT_EQ(at(at(doc, "execution"), "stderr"), JsonValue("message is required\n"));
  EXPECT_EQ(at(doc, "payload"), JsonValue(""));
  EXPECT_EQ(stored_receipts(store()).size(), 1u);
}

// A timeout and a bare command name that the wrapper shell cannot find are
// completed runs that failed, not refusals; each stores its receipt.
TEST_F(SkillCommandTest, TimeoutsAndMissingBareCommandsAreSealedFailures) {
  struct Case {
    std::string name;
    std::string runner;
    JsonValue exit_code;
    std::string outcome_prefix;  // the criterion summary
  };
  const Case cases[] = {
      {"slow", "    command: sleep\n    args: ['5']\n    timeout_seconds: 0\n", JsonValue(),
       "cli-tool failed with exit code None"},
      {"absent", "    command: no-such-program-for-zelk\n", JsonValue(127), "zelk-resource-limits: "},
  };
  for (const auto& c : cases) {
    make_skill(c.name, "  r:\n    type: cli-tool\n" + c.runner);
    RunResult r = zelk({"skill", "./" + c.name, "--json", "--receipt-dir", c.name + "-store"});
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonValue doc = parse_json(r.out);
    EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("failed")) << c.name;
    EXPECT_EQ(at(at(doc, "execution"), "exit_code"), c.exit_code) << c.name;
    const JsonValue& criteria = at(at(at(doc, "receipt"), "seal"), "criteria");
    ASSERT_TRUE(criteria.is_array() && !criteria.as_array().empty());
    EXPECT_TRUE(at(criteria.as_array()[0], "summary").as_string().starts_with(c.outcome_prefix))
        << at(criteria.as_array()[0], "summary").as_string();
    EXPECT_EQ(stored_receipts(tmp_.path() / (c.name + "-store")).size(), 1u) << c.name;
  }
}

TEST_F(SkillCommandTest, StructuredOutputComesFromTrimmedStdout) {
  struct Case {
    std::string script;
    JsonValue payload;
  };
  const Case cases[] = {
      {"printf '\\n  {\"b\": [1, 2], \"a\": \"x\"}  \\n\\n'",
       JsonValue(base::JsonObject{{"a", "x"}, {"b", base::JsonArray{1, 2}}})},
      {"printf '  plain text \\n'", JsonValue("plain text")},
      {"true", JsonValue("")},
  };
  for (const auto& c : cases) {
    const fs::path dir = make_skill("out", "  out:\n    type: cli-tool\n    command: sh\n    args: [run.sh]\n");
    write_file(dir / "run.sh", c.script + "\n");
    RunResult r = zelk({"skill", "./out", "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonValue doc = parse_json(r.out);
    EXPECT_EQ(at(doc, "payload"), c.payload) << c.script;
    EXPECT_EQ(at(at(doc, "execution"), "structured_output"), c.payload);
    EXPECT_EQ(at(at(doc, "execution"), "skill_claim"), c.payload);
  }
}

// References that name the directory zelk runs in ("." and a bare SKILL.md
// among them) reduce to an empty path; the command still starts there, with
// and without bubblewrap.
TEST_F(SkillCommandTest, RunsTheSkillOfTheCurrentDirectory) {
  const fs::path plain = make_skill("here", "  r:\n    type: cli-tool\n    command: pwd\n");
  const fs::path boxed =
      make_skill("boxed", "  r:\n    type: cli-tool\n    command: pwd\n    sandbox:\n      profile: readonly\n");
  for (const fs::path& dir : {plain, boxed}) {
    for (const std::string ref : {".", "./", "SKILL.md", "./SKILL.md"}) {
      RunResult r = run_zelk({"skill", ref, "--json"}, {dir, signing_env(), std::nullopt});
      ASSERT_EQ(r.status, 0) << dir << " " << ref << ": " << r.err;
      const JsonValue doc = parse_json(r.out);
      EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("closed")) << ref;
      EXPECT_EQ(at(doc, "payload"), JsonValue(fs::canonical(dir).string())) << dir << " " << ref;
    }
  }
}

// A document `zelk export` generated, saved again with CRLF line ends, still
// runs the package it was generated from.
TEST_F(SkillCommandTest, AnExportedShimSavedWithCrlfLineEndsRunsItsSource) {
  const fs::path source = make_skill("real", "  r:\n    type: cli-tool\n    command: echo\n    args: [from-source]\n");
  write_file(tmp_.path() / "host/real/SKILL.md",
             "---\r\nname: real\r\n---\r\n\r\n<!-- zelk-export:claude source=" + source.string() +
                 " - generated, do not edit -->\r\n");
  RunResult r = zelk({"skill", "host/real/SKILL.md", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(at(parse_json(r.out), "payload"), JsonValue("from-source"));
}

TEST_F(SkillCommandTest, InputsReachTheChildAsEnvironmentVariables) {
  make_skill("env", "  env:\n    type: cli-tool\n    command: sh\n    args: ['-c', 'env | sort']\n");
  RunResult run = zelk({"skill", "./env", "--input", "name=Ada", "--input", "obj={\"k\":[1,2]}", "--max-items", "5",
                        "--mode=fast", "--json"});
  ASSERT_EQ(run.status, 0) << run.err;
  struct {
    std::string out;
  } r{at(at(parse_json(run.out), "execution"), "stdout").as_string()};
  EXPECT_THAT(r.out, HasSubstr("ZELK_INPUT_NAME=Ada"));
  EXPECT_THAT(r.out, HasSubstr("ZELK_INPUT_OBJ={\"k\":[1,2]}"));
  EXPECT_THAT(r.out, HasSubstr("ZELK_INPUT_MAX_ITEMS=5"));
  EXPECT_THAT(r.out, HasSubstr("ZELK_INPUT_MODE=fast"));
  // The signing material never reaches a child.
  EXPECT_THAT(r.out, Not(HasSubstr("ZELK_RECEIPT_SIGN")));
}

TEST_F(SkillCommandTest, BubblewrapConfinesTheCommand) {
  make_skill("boxed",
             "  boxed:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'cat SKILL.md >/dev/null && echo read-ok && echo x > escaped.txt']\n"
             "    sandbox:\n      profile: readonly\n");
  RunResult r = zelk({"skill", "./boxed", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue doc = parse_json(r.out);
  EXPECT_EQ(at(at(doc, "execution"), "stdout"), JsonValue("read-ok\n"));
  EXPECT_EQ(at(at(doc, "closure"), "disposition"), JsonValue("failed"));
  EXPECT_FALSE(fs::exists(tmp_.path() / "boxed/escaped.txt"));
}

TEST_F(SkillCommandTest, AWorkspaceWriteGrantIsWritableAndNothingElseIs) {
  const fs::path dir = make_skill("writer",
                                  "  writer:\n    type: cli-tool\n    command: sh\n"
                                  "    args: ['-c', 'echo in > out/f && echo x > escaped.txt']\n"
                                  "    sandbox:\n      profile: workspace-write\n      writable_paths: ['out']\n");
  fs::create_directories(dir / "out");
  RunResult r = zelk({"skill", "./writer", "--json"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_file(dir / "out/f"), "in\n");
  EXPECT_FALSE(fs::exists(dir / "escaped.txt"));
  EXPECT_EQ(at(at(parse_json(r.out), "closure"), "disposition"), JsonValue("failed"));
}

// A grant that does not exist yet is bound through its own parent. Where
// that directory holds the store (the project's .zelk, or a receipt
// directory chosen elsewhere, which is made first when missing), the store
// is kept read-only in place: however the grant is spelled, the run seals
// and the command writes beside the store, while nothing it tries to plant
// there lands.
TEST_F(SkillCommandTest, AGrantThatDoesNotExistYetNeverOpensTheStore) {
  make_skill("plant",
             "  r:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'for d in .zelk/receipts out/receipts; do mkdir -p \"$ZELK_CWD/$d\" && "
             "echo x > \"$ZELK_CWD/$d/planted.json\"; done; echo made > \"$ZELK_CWD/out/new.txt\"']\n"
             "    sandbox:\n      profile: workspace-write\n      writable_paths: ['{{grant}}']\n");
  fs::create_directories(tmp_.path() / "s");
  fs::create_directories(tmp_.path() / "out");
  const std::string root = fs::canonical(tmp_.path()).string();
  struct Case {
    std::string grant;
    std::string receipt_dir;  // ZELK_RECEIPT_DIR, empty: unset
  };
  const Case cases[] = {
      {root + "/not-yet-there", ""},
      {root + "/s/../newgrant.txt", ""},
      {"../new.txt", ""},
      {root + "/out/new.txt", root + "/out/receipts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    // Beside another store the command may plant what it likes.
    fs::remove_all(tmp_.path() / "out/receipts");
    auto env = signing_env();
    if (!c.receipt_dir.empty()) env["ZELK_RECEIPT_DIR"] = c.receipt_dir;
    RunResult r = zelk({"skill", "./plant", "--input", "grant=" + c.grant, "--json"}, env);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(at(at(parse_json(r.out), "closure"), "disposition"), JsonValue("closed"));
    EXPECT_EQ(read_file(tmp_.path() / "out/new.txt"), "made\n");
    fs::remove(tmp_.path() / "out/new.txt");
    const fs::path own_store = c.receipt_dir.empty() ? store() : fs::path(c.receipt_dir);
    EXPECT_FALSE(fs::exists(own_store / "planted.json"));
  }
  EXPECT_EQ(stored_receipts(store()).size(), 3u);
  EXPECT_EQ(stored_receipts(tmp_.path() / "out/receipts").size(), 1u);
}

// The store a run writes is out of reach of its grants however it was
// chosen: by --receipt-dir, or found through ZELK_CWD, INIT_CWD or
// ZELK_PROJECT_DIR. Each road is refused before the command starts, with
// nothing planted and nothing removed. Nothing else is refused for being
// zelk's: with ZELK_CWD naming the workspace, a grant beside the store seals
// wherever zelk was started.
TEST_F(SkillCommandTest, AStoreChosenAnyWayIsOutOfReachOfGrants) {
  const fs::path w = fs::canonical(tmp_.path());
  const fs::path skill = make_skill("reach",
                                    "  r:\n    type: cli-tool\n    command: sh\n    args: ['-c', '{{script}}']\n"
                                    "    sandbox:\n      profile: workspace-write\n"
                                    "      writable_paths: ['{{grant}}']\n");
  fs::create_directories(w / "ws");
  fs::rename(skill, w / "ws/reach");
  make_skill("earlier", "  r:\n    type: cli-tool\n    command: 'true'\n");
  for (const char* d : {"ws/sub/.zelk/receipts", "ws/.zelk/receipts", "ws/receipts", "ws/scratch"}) {
    fs::create_directories(w / d);
  }
  ASSERT_EQ(zelk({"skill", "./earlier", "--receipt-dir", "store"}).status, 0);
  const std::vector<fs::path> earlier = stored_receipts(w / "store");
  ASSERT_EQ(earlier.size(), 1u);
  const std::string reach = (w / "ws/reach").string();
  auto overlap = [](const fs::path& grant, const fs::path& guarded) {
    return "zelk: sandbox violation: workspace-write sandbox writable path '" + grant.string() +
           "' lies in zelk state directory '" + guarded.string() +
           "', which no command may change; grant a path outside it\n";
  };
  auto plant = [](const fs::path& file) { return "echo x > " + file.string(); };
  struct Case {
    std::string name;
    fs::path cwd;
    std::map<std::string, std::string> vars;
    std::vector<std::string> flags;
    fs::path grant;
    std::string script;
    std::string err;
  };
  const Case cases[] = {
      {"--receipt-dir", w, {}, {"--receipt-dir", "store"}, w / "store/planted.json", plant(w / "store/planted.json"),
       overlap(w / "store/planted.json", w / "store")},
      {"--receipt-dir, wiping", w, {}, {"--receipt-dir", "store"}, w / "store",
       "rm -f " + (w / "store").string() + "/sha256:*.json", overlap(w / "store", w / "store")},
      {"ZELK_CWD", w / "ws/sub", {{"ZELK_CWD", (w / "ws").string()}}, {}, w / "ws/.zelk/receipts/planted.json",
       plant(w / "ws/.zelk/receipts/planted.json"), overlap(w / "ws/.zelk/receipts/planted.json", w / "ws/.zelk")},
      {"INIT_CWD", w / "ws", {{"INIT_CWD", (w / "ws/sub").string()}}, {}, w / "ws/sub/.zelk/receipts/planted.json",
       plant(w / "ws/sub/.zelk/receipts/planted.json"),
       overlap(w / "ws/sub/.zelk/receipts/planted.json", w / "ws/sub/.zelk")},
      {"ZELK_PROJECT_DIR", w / "ws", {{"ZELK_PROJECT_DIR", (w / "ws").string()}}, {}, w / "ws/receipts/planted.json",
       plant(w / "ws/receipts/planted.json"), overlap(w / "ws/receipts/planted.json", w / "ws")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> env = signing_env();
    env.insert(c.vars.begin(), c.vars.end());
    std::vector<std::string> args = {"skill", reach, "--input", "grant=" + c.grant.string(), "--input",
                                     "script=" + c.script};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = run_zelk(args, {c.cwd, env, std::nullopt});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(stored_receipts(w / "store"), earlier);
  for (const char* d : {"store", "ws/.zelk/receipts", "ws/sub/.zelk/receipts", "ws/receipts"}) {
    EXPECT_FALSE(fs::exists(w / d / "planted.json")) << d;
  }

  const fs::path out = w / "ws/scratch/out.txt";
  for (const fs::path& started : {fs::path("/"), w}) {
    SCOPED_TRACE(started.string());
    std::map<std::string, std::string> env = signing_env();
    env["ZELK_CWD"] = (w / "ws").string();
    env["HOME"] = (w / ".home").string();
    RunResult r = run_zelk({"skill", reach, "--input", "grant=" + out.string(), "--input",
                            "script=echo made > " + out.string(), "--json"},
                           {started, env, std::nullopt});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(at(at(parse_json(r.out), "closure"), "reason_code"), JsonValue("process_closed"));
    EXPECT_EQ(read_file(out), "made\n");
    fs::remove(out);
  }
  // Both stored where ZELK_CWD puts the store.
  EXPECT_EQ(stored_receipts(w / "ws/.zelk/receipts").size(), 2u);
}

// Hosted handles are only recorded: the observation reaches the result and
// the receipt names the credential among its verification references.
TEST_F(SkillCommandTest, HostedCredentialHandlesAreRecordedInTheResultAndTheReceipt) {
  make_skill("cred", "  r:\n    type: cli-tool\n    command: sh\n    args: ['-c', 'echo ok']\n");
  auto env = signing_env();
  env["ZELK_HOSTED_CREDENTIAL_HANDLES_JSON"] =
      R"([{"credential_ref":{"type":"credential","uri":"zelk:credential:gh"},"provider":"github","purpose":"registry"}])";
  RunResult r = zelk({"skill", "./cred", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  const JsonValue doc = parse_json(r.out);
  const JsonValue& observations = at(at(doc, "execution"), "credential_delivery_observations");
  ASSERT_TRUE(observations.is_array());
  ASSERT_EQ(observations.as_array().size(), 1u);
  const JsonValue& observation = observations.as_array()[0];
  EXPECT_EQ(at(observation, "profile_id"), JsonValue("github-hosted-handles"));
  EXPECT_EQ(at(observation, "purpose"), JsonValue("registry"));
  const JsonValue expected_ref(base::JsonObject{{"proof_kind", "credential_resolution"},
                                                {"provider", "github"},
                                                {"type", "credential"},
                                                {"uri", "zelk:credential:gh"}});
  const JsonValue& criteria = at(at(at(doc, "receipt"), "seal"), "criteria");
  ASSERT_TRUE(criteria.is_array() && criteria.as_array().size() == 1);
  EXPECT_EQ(at(criteria.as_array()[0], "verification_refs"), JsonValue(base::JsonArray{expected_ref}));
  EXPECT_EQ(zelk({"verify", at(doc, "receipt_id").as_string()}, verify_env()).status, 0);

  // Without handles nothing is added.
  RunResult plain = zelk({"skill", "./cred", "--json"});
  ASSERT_EQ(plain.status, 0) << plain.err;
  EXPECT_EQ(at(parse_json(plain.out), "execution").find("credential_delivery_observations"), nullptr);
}

TEST_F(SkillCommandTest, CredentialRefusalsNameNoSecretAndStoreNothing) {
  make_skill("tool", "  r:\n    type: cli-tool\n    command: 'true'\n");
  make_skill("agent", "  r:\n    type: agent\n");
  const std::string handle =
      R"({"credential_ref":{"type":"credential","uri":"zelk:credential:a"},"provider":"p","purpose":"registry"})";
  struct Case {
    std::string skill;
    bool local;  // --credential p:m:vault/key --secret-env <secret_name>
    std::string secret_name;
    std::string handles;  // ZELK_HOSTED_CREDENTIAL_HANDLES_JSON, empty: unset
    std::string err;
  };
  const Case cases[] = {
      {"./tool", true, "API_TOKEN", "",
       "zelk: skill run failed: local credential process-env delivery is not supported for cli-tool runners\n"},
      {"./agent", true, "api_token", "",
       "zelk: skill run failed: local credential provision failed: invalid credential delivery env var "
       "'api_token'\n"},
      {"./agent", true, "API_TOKEN", "[" + handle + "]",
       "zelk: skill run failed: ZELK_HOSTED_CREDENTIAL_HANDLES_JSON cannot be combined with local credential "
       "provision\n"},
      {"./tool", false, "", "[" + handle + "," + handle.substr(0, handle.size() - 1) + R"(,"extra":1}])",
       "zelk: skill run failed: hosted credential handle admission failed: invalid hosted credential handles: "
       "unknown field `extra`, expected one of `credential_ref`, `provider`, `purpose` at line 1 column "},
  };
  for (const auto& c : cases) {
    auto env = signing_env();
    env[c.secret_name.empty() ? "UNUSED" : c.secret_name] = "s3cret-value";
    if (!c.handles.empty()) env["ZELK_HOSTED_CREDENTIAL_HANDLES_JSON"] = c.handles;
    std::vector<std::string> args = {"skill", c.skill};
    if (c.local) args.insert(args.end(), {"--credential", "p:m:vault/key", "--secret-env", c.secret_name});
    RunResult r = zelk(args, env);
    EXPECT_EQ(r.status, 1) << c.err;
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_THAT(r.err, Not(HasSubstr("s3cret")));
    EXPECT_THAT(r.err, Not(HasSubstr("vault/key")));
  }
  EXPECT_FALSE(fs::exists(tmp_.path() / ".zelk"));
}

TEST_F(SkillCommandTest, RefusalsPrintTheirTextAndLeaveNothingInTheStore) {
  make_skill("nocmd", "  r:\n    type: cli-tool\n");
  make_skill("a2a", "  r:\n    type: a2a\n    agent_card_url: https://agents.example/card\n    task: t\n");
  make_skill("http", "  r:\n    type: http\n    url: https://example.test/x\n");
  make_skill("mcp", "  r:\n    type: mcp\n    server:\n      command: srv\n    tool: t\n");
  make_skill("net", "  r:\n    type: cli-tool\n    command: 'true'\n    sandbox:\n      profile: readonly\n"
                    "      network: true\n");
  make_skill("bogus", "  r:\n    type: bogus\n    command: x\n");
  make_skill("nopath", "  r:\n    type: cli-tool\n    command: /nonexistent/prog\n");
  make_skill("state", "  r:\n    type: cli-tool\n    command: 'true'\n    sandbox:\n      profile: workspace-write\n"
                      "      writable_paths: ['" + (tmp_.path() / ".zelk/receipts").string() + "']\n");
  make_skill("two", "  a:\n    type: cli-tool\n    command: 'true'\n  b:\n    type: cli-tool\n    command: 'true'\n");
  write_file(tmp_.path() / "empty/SKILL.md", "---\nname: empty\n---\n");
  write_file(tmp_.path() / "bad/X.yaml", "runners: [\n");
  write_file(tmp_.path() / "notes.md", "# notes\n");
  const std::string root = tmp_.path().string();
  const std::string canonical_root = fs::canonical(tmp_.path()).string();
  const std::string signing_missing =
      "zelk: skill run failed: governed runtime receipt signing requires ZELK_RECEIPT_SIGN_KID, "
      "ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and ZELK_RECEIPT_SIGN_ISSUER_TYPE\n";
  struct Case {
    std::vector<std::string> args;
    std::string err;
    bool sign = true;
  };
  const Case cases[] = {
      {{"skill", "./two"}, signing_missing, false},
      {{"skill", "./empty"}, "zelk: runtime I/O failed while reading ./empty/X.yaml: No such file or directory (os error 2)\n"},
      {{"skill", "./notes.md"},
       "zelk: skill run failed: Skill references must point to a skill package directory or SKILL.md. Flat markdown "
       "files are not supported: ./notes.md\n"},
      {{"skill", "./two"}, "zelk: skill run failed: runner manifest has no default runner\n"},
      {{"skill", "./two", "--runner", "c"}, "zelk: skill run failed: runner c is not declared in the manifest\n"},
      {{"skill", "./a2a"},
       "zelk: skill run failed: zelk skill native execution only supports agent, agent-task, graph, and cli-tool "
       "runners, got a2a\n"},
      // http and mcp runners run as graph steps only.
      {{"skill", "./http"},
       "zelk: skill run failed: zelk skill native execution only supports agent, agent-task, graph, and cli-tool "
       "runners, got http\n"},
      {{"skill", "./mcp"},
       "zelk: skill run failed: zelk skill native execution only supports agent, agent-task, graph, and cli-tool "
       "runners, got mcp\n"},
      {{"skill", "./two", "--runner", "a", "--run-id", "r1", "--answers", "a.json"},
       "zelk: skill run failed: zelk skill cli-tool runners do not support --answers\n"},
      {{"skill", "./nocmd"}, "zelk: graph validation failed: source.command is required.\n"},
      {{"skill", "./bogus"}, "zelk: graph validation failed: source.type bogus is not a supported source type.\n"},
      {{"skill", "./gone/SKILL.md"},
       "zelk: runtime I/O failed while reading ./gone/X.yaml: No such file or directory (os error 2)\n"},
      {{"skill", "./nopath"},
       "zelk: runtime I/O failed while spawning cli-tool process `/nonexistent/prog` in nopath: command path not "
       "found\n"},
      {{"skill", "./net"}, "zelk: sandbox violation: readonly sandbox cannot request network\n"},
      {{"skill", "./state"},
       "zelk: sandbox violation: workspace-write sandbox writable path '" + canonical_root +
           "/.zelk/receipts' lies in zelk state directory '" + canonical_root +
           "/.zelk', which no command may change; grant a path outside it\n"},
      {{"skill", "nowhere"},
       "zelk: could not resolve skill ref 'nowhere'; tried " + root + "/skills/nowhere and " + root +
           "/skills/nowhere. Search with `zelk skill search nowhere` or run a registry ref directly with `zelk "
           "skill <owner>/<name>@<version>`.\n"},
  };
  for (const auto& c : cases) {
    RunResult r = zelk(c.args, c.sign ? signing_env() : std::map<std::string, std::string>{});
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, c.err);
  }
  // The YAML reader's own words follow the prefix.
  RunResult bad = zelk({"skill", "./bad"});
  EXPECT_EQ(bad.status, 1);
  EXPECT_TRUE(bad.err.starts_with("zelk: graph parse failed: runner_manifest: YAML parse failed: ")) << bad.err;
  EXPECT_FALSE(fs::exists(tmp_.path() / ".zelk"));
}

TEST_F(SkillCommandTest, JsonFailureDocumentCarriesTheMessage) {
  RunResult r = zelk({"skill", "./missing-dir/SKILL.md", "--json"}, {});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out,
            "{\n  \"error\": {\n    \"code\": \"skill_error\",\n    \"message\": \"skill run failed: governed runtime "
            "receipt signing requires ZELK_RECEIPT_SIGN_KID, ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64, and "
            "ZELK_RECEIPT_SIGN_ISSUER_TYPE\"\n  },\n  \"status\": \"failure\"\n}\n");
}

TEST_F(SkillCommandTest, AStoreThatCannotTakeTheReceiptFailsTheRun) {
  make_skill("ok", "  ok:\n    type: cli-tool\n    command: 'true'\n");
  write_file(store(), "not a directory\n");
  RunResult r = zelk({"skill", "./ok"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "zelk: receipt store path is not a directory\n");
  EXPECT_EQ(read_file(store()), "not a directory\n");
}

// Started by root, a confined child holds no capability, so it cannot remount
// its read-only binds, and no write lands outside its grant: not in the
// project, not in /usr, not in $HOME.
TEST_F(SkillCommandTest, ConfinedChildrenOfRootHoldNoCapabilityAndWriteNothingOutside) {
  const std::string script = R"(attempt() { name=$1; shift; if "$@" 2>/dev/null; then echo "$name=done"; else echo "$name=refused"; fi; }
grep CapEff /proc/self/status
attempt remount-project mount -o remount,rw,bind "$ZELK_CWD"
attempt remount-usr mount -o remount,rw,bind /usr
attempt project sh -c 'echo x > "$ZELK_CWD/escaped.txt"'
attempt usr sh -c 'echo x > "/usr/$ZELK_INPUT_MARK"'
attempt home sh -c 'echo x > "$HOME/escaped.txt"'
[ -d out ] && attempt grant sh -c 'echo x > out/granted.txt'
true
)";
  TempDir home;
  const std::string mark = "zelk-escape-" + tmp_.path().filename().string();
  const std::string refused =
      "CapEff:\t0000000000000000\nremount-project=refused\nremount-usr=refused\nproject=refused\nusr=refused\n"
      "home=refused\n";
  struct Case {
    std::string profile;
    std::string expected_stdout;
  };
  const Case cases[] = {
      {"readonly", refused},
      {"workspace-write\n      writable_paths: ['out']", refused + "grant=done\n"},
  };
  for (const Case& c : cases) {
    const std::string name = c.profile.substr(0, c.profile.find('\n'));
    const fs::path dir = make_skill(name, "  r:\n    type: cli-tool\n    command: sh\n    args: [run.sh]\n"
                                          "    sandbox:\n      profile: " + c.profile + "\n");
    write_file(dir / "run.sh", script);
    if (name != "readonly") fs::create_directories(dir / "out");
    auto env = signing_env();
    env["HOME"] = home.path().string();
    RunResult r = zelk({"skill", "./" + name, "--input", "mark=" + mark, "--json"}, env);
    const fs::path in_usr = fs::path("/usr") / mark;
    const bool wrote_usr = fs::exists(in_usr);
    fs::remove(in_usr);
    EXPECT_FALSE(wrote_usr) << name;
    ASSERT_EQ(r.status, 0) << r.err;
    const JsonValue doc = parse_json(r.out);
    const JsonValue& out = at(at(doc, "execution"), "stdout");
    EXPECT_EQ(out.is_string() ? out.as_string() : "", c.expected_stdout) << name;
    for (const fs::path& p : {tmp_.path() / "escaped.txt", home.path() / "escaped.txt"}) {
      EXPECT_FALSE(fs::exists(p)) << name << ": " << p;
    }
    if (name != "readonly") {
      EXPECT_EQ(read_file(dir / "out/granted.txt"), "x\n");
    }
  }
}

// /proc/<pid>/environ shows the environment a process started with, whatever
// it unset later: a child that reads it along its ancestors, as root, finds
// the signing variables' names there but never the seed.
TEST_F(SkillCommandTest, NoAncestorEnvironmentShowsTheSigningSeed) {
  const std::string walk = R"(pid=$$
while [ -n "$pid" ] && [ "$pid" -gt 0 ]; do
  echo "== $pid"
  tr '\0' '\n' < /proc/$pid/environ 2>/dev/null
  pid=$(sed -n 's/^PPid:[[:space:]]*//p' /proc/$pid/status)
done > out/environ.txt
)";
  struct Case {
    std::string name;
    std::string sandbox;
  };
  const Case cases[] = {
      {"unconfined", ""},
      {"bubblewrap", "    sandbox:\n      profile: workspace-write\n      writable_paths: ['out']\n"},
  };
  std::string seed = signing_key().seed_base64;
  std::string unpadded = seed.substr(0, seed.find('='));
  std::string url_safe = unpadded;
  for (char& ch : url_safe) ch = ch == '+' ? '-' : ch == '/' ? '_' : ch;
  for (const Case& c : cases) {
    const fs::path dir = make_skill(c.name, "  r:\n    type: cli-tool\n    command: sh\n    args: [walk.sh]\n" + c.sandbox);
    write_file(dir / "walk.sh", walk);
    fs::create_directories(dir / "out");
    RunResult r = zelk({"skill", "./" + c.name, "--json"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(at(at(parse_json(r.out), "closure"), "disposition"), JsonValue("closed")) << c.name;
    const std::string dump = read_file(dir / "out/environ.txt");
    // The dumps hold the whole machine's environments: failures name no more than the finding.
    EXPECT_NE(dump.find("\nZELK_CWD="), std::string::npos) << c.name << ": the child's own environment was not read";
    for (const std::string& secret : {seed, unpadded, url_safe}) {
      EXPECT_EQ(dump.find(secret), std::string::npos) << c.name << ": an ancestor's environment shows the seed";
    }
    if (c.sandbox.empty()) {
      // zelk's own block was read: the names are there, the values overwritten.
      for (const std::string& hidden : {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64=" + std::string(seed.size(), '*') + "\n",
                                        std::string("ZELK_RECEIPT_SIGN_KID=********\n")}) {
        EXPECT_NE(dump.find(hidden), std::string::npos) << "missing " << hidden;
      }
    }
  }
}

// Names in `dir` of the run directories zelk makes.
std::vector<std::string> run_directories(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with("zelk-local-sandbox-") || name.starts_with("zelk-cli-inputs-")) names.push_back(name);
  }
  return names;
}

// Runs killed with SIGKILL never clean up; the next run removes what they
// left, both the sandbox's private directory and a large inputs file's. What
// the killed runs started ends with them, however early the kill came.
TEST_F(SkillCommandTest, DirectoriesOfKilledRunsAreRemovedByTheNextRun) {
  // Waits while zelk lives when asked to, so a kill always lands mid-run.
  const std::string runner =
      "  r:\n    type: cli-tool\n    command: sh\n"
      "    args: ['-c', 'if [ -n \"$ZELK_INPUT_WAIT\" ]; then while kill -0 $PPID 2>/dev/null; do sleep 0.05; done; fi']\n";
  make_skill("plain", runner);
  make_skill("boxed", runner + "    sandbox:\n      profile: readonly\n");
  const fs::path temp = tmp_.path() / "temp";
  fs::create_directories(temp);
  auto env = signing_env();
  env["HOME"] = (tmp_.path() / ".home").string();
  env["TMPDIR"] = temp.string();
  const std::string large = "big=" + std::string(50000, 'x');
  struct Kill {
    std::string skill;
    std::string left_prefix;
  };
  const Kill kills[] = {{"./boxed", "zelk-local-sandbox-"}, {"./plain", "zelk-cli-inputs-"},
                        {"./boxed", "zelk-local-sandbox-"}, {"./plain", "zelk-cli-inputs-"}};
  for (const Kill& k : kills) {
    const std::string mark = testing::unique_mark();
    const pid_t pid = testing::start_zelk({"skill", k.skill, "--input", "wait=1", "--input", large, "--input", "mark=" + mark},
                                          {tmp_.path(), env, std::nullopt});
    ASSERT_GT(pid, 0);
    const std::string own = k.left_prefix + std::to_string(pid) + "-";
    bool started = false;
    for (int i = 0; i < 2000 && !started; ++i) {
      for (const std::string& name : run_directories(temp)) started = started || name.starts_with(own);
      if (!started) ::usleep(10000);
    }
    ::kill(-pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(started) << k.skill;
    const std::vector<pid_t> running =
        testing::processes_with_environment_after("ZELK_INPUT_MARK=" + mark, std::chrono::seconds(10));
    for (pid_t left : running) ::kill(left, SIGKILL);
    EXPECT_EQ(running, std::vector<pid_t>{}) << k.skill;
    // What the killed run left is all there is: it removed its predecessors'.
    const std::vector<std::string> left = run_directories(temp);
    ASSERT_EQ(left.size(), 1u) << k.skill;
    EXPECT_TRUE(left[0].starts_with(own)) << left[0];
  }

  RunResult r = zelk({"skill", "./boxed", "--json"}, env);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(at(at(parse_json(r.out), "closure"), "disposition"), JsonValue("closed"));
  EXPECT_EQ(run_directories(temp), std::vector<std::string>{});
}

// A run holds its directories for its life, so another run's sweep leaves
// them alone, even one run as pid 1 of a pid namespace of its own, where the
// live run's pid looks gone: the live run's command still finds what it put
// in its TMPDIR, and each run removes its own when it ends.
TEST_F(SkillCommandTest, ALiveRunsDirectoryOutlivesTheSweepOfARunInAnotherPidNamespace) {
  make_skill("keeper",
             "  r:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'echo here > \"$TMPDIR/kept\"; i=0;"
             " while [ ! -e go ] && [ $i -lt 1200 ]; do sleep 0.05; i=$((i+1)); done;"
             " if [ -e \"$TMPDIR/kept\" ]; then echo KEPT; else echo LOST; fi']\n"
             "    sandbox:\n      profile: readonly\n");
  make_skill("other", "  r:\n    type: cli-tool\n    command: 'true'\n    sandbox:\n      profile: readonly\n");
  const fs::path temp = tmp_.path() / "temp";
  fs::create_directories(temp);
  auto env = signing_env();
  env["TMPDIR"] = temp.string();
  RunResult kept;
  std::thread keeper([&] { kept = zelk({"skill", "./keeper", "--json"}, env); });
  bool ready = false;
  for (int i = 0; i < 3000 && !ready; ++i) {
    for (const std::string& name : run_directories(temp)) ready = ready || fs::exists(temp / name / "kept");
    if (!ready) ::usleep(10000);
  }
  RunResult other;
  if (ready) {
    auto other_env = env;
    other_env["PATH"] = "/usr/bin:/bin";
    other_env["HOME"] = (tmp_.path() / ".home").string();
    other = testing::run_program(
        "/usr/bin/unshare", {"--pid", "--fork", "--kill-child", "--", ZELK_BINARY, "skill", "./other"},
        {tmp_.path(), std::move(other_env), std::nullopt, std::chrono::seconds(120)});
  }
  write_file(tmp_.path() / "keeper/go", "");
  keeper.join();
  ASSERT_TRUE(ready) << kept.err;
  EXPECT_EQ(other.status, 0) << other.err;
  EXPECT_EQ(kept.status, 0) << kept.err;
  EXPECT_EQ(at(at(parse_json(kept.out), "execution"), "stdout"), JsonValue("KEPT\n"));
  EXPECT_EQ(run_directories(temp), std::vector<std::string>{});
}

// Eight writers at once: every index update waits its turn, so no entry is
// lost, not even for a moment: once a run has ended, the index lists its
// receipt. A run that waited past its turn says so, and only its own entry
// may wait for the next store.
TEST_F(SkillCommandTest, ConcurrentRunsIntoOneStoreKeepEveryReceiptInTheIndex) {
  make_skill("t", "  r:\n    type: cli-tool\n    command: 'true'\n");
  constexpr int kWriters = 8, kRunsEach = 25;
  std::vector<std::vector<RunResult>> results(kWriters);
  std::vector<std::vector<std::string>> unlisted_after_run(kWriters);
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kRunsEach; ++i) {
        RunResult r = zelk({"skill", "./t", "--input", "n=" + std::to_string(w) + "-" + std::to_string(i)});
        const std::string id = printed_receipt_id(r.out);
        if (r.err.empty() && !std::ranges::binary_search(index_ids(store()), id)) unlisted_after_run[w].push_back(id);
        results[w].push_back(std::move(r));
      }
    });
  }
  for (auto& t : writers) t.join();
  std::set<std::string> late;
  for (int w = 0; w < kWriters; ++w) {
    EXPECT_EQ(unlisted_after_run[w], std::vector<std::string>{}) << "writer " << w;
    for (const auto& r : results[w]) {
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(only_index_lock_waits(r.err)) << r.err;
      if (!r.err.empty()) late.insert(printed_receipt_id(r.out));
    }
  }
  const std::vector<std::string> ids = stored_ids(store());
  EXPECT_EQ(ids.size(), size_t{kWriters * kRunsEach});
  expect_index_lists_the_store(index_ids(store()), ids, late);
  // A run that warned left its entry to the next store write: one more run,
  // alone, and the index lists every receipt of every run once, in order.
  RunResult last = zelk({"skill", "./t", "--input", "n=last"});
  EXPECT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.err, "");
  const std::vector<std::string> all = stored_ids(store());
  EXPECT_EQ(all.size(), size_t{kWriters * kRunsEach + 1});
  SCOPED_TRACE("after one more run");
  expect_index_lists_the_store(index_ids(store()), all, {});
  RunResult verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// What a kill set off by a temporary file of the store hit.
struct KillInWrite {
  bool killed = false;       // the run had not ended by itself
  bool left_behind = false;  // the file was still there: the kill landed inside its write
};

// Starts a skill run of `t` and kills it (its whole process group) the moment
// the run's `nth` temporary file appears in `store`, which must exist.
KillInWrite kill_at_temporary_file(const fs::path& dir, const fs::path& store, int nth, const std::string& input) {
  const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(watch, 0);
  EXPECT_GE(::inotify_add_watch(watch, store.c_str(), IN_CREATE), 0);
  const pid_t pid = testing::start_zelk({"skill", "./t", "--input", input}, {dir, signing_env(), std::nullopt});
  KillInWrite result;
  std::string temporary;
  int seen = 0;
  int status = 0;
  while (temporary.empty()) {
    if (::waitpid(pid, &status, WNOHANG) == pid) break;
    // The wait only bounds how late the run's own end is noticed.
    pollfd ready{watch, POLLIN, 0};
    if (::poll(&ready, 1, 10) <= 0) continue;
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(watch, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n && temporary.empty();) {
      const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
      const std::string name = event->len > 0 ? event->name : "";
      auto parsed = base::parse_temporary_file_name(name);
      if (parsed && parsed->pid == pid && ++seen == nth) {
        ::kill(-pid, SIGKILL);
        temporary = name;
      }
      at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
    }
    if (!temporary.empty()) {
      ::waitpid(pid, &status, 0);
      result.killed = WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
      result.left_behind = fs::exists(store / temporary);
    }
  }
  ::close(watch);
  return result;
}

// Runs killed inside their writes leave at most a temporary file, which store
// verification does not read and the next run removes. A run writes its
// receipt and then the index, each through a temporary file; the kills come
// the moment one of them appears, until enough landed before its rename.
TEST_F(SkillCommandTest, RunsKilledMidWriteLeaveNothingBehindAfterTheNextRun) {
  make_skill("t", "  r:\n    type: cli-tool\n    command: 'true'\n");
  ASSERT_EQ(zelk({"skill", "./t", "--input", "n=first"}).status, 0);

  constexpr int kKillsInsideWrites = 4, kMostRuns = 80;
  int inside_writes = 0, runs = 0;
  for (; runs < kMostRuns && inside_writes < kKillsInsideWrites; ++runs) {
    const KillInWrite kill =
        kill_at_temporary_file(tmp_.path(), store(), 1 + runs % 2, "n=killed-" + std::to_string(runs));
    if (kill.killed && kill.left_behind) ++inside_writes;
  }
  ASSERT_EQ(inside_writes, kKillsInsideWrites) << "of " << runs << " runs";
  ASSERT_THAT(temporary_files(store()), Not(::testing::IsEmpty()));
  // Leftovers of writers that are gone, as a kill between write and rename leaves them.
  const std::string dead = std::to_string(testing::dead_pid());
  write_file(store() / (".sha256:" + std::string(64, 'a') + ".json.tmp." + dead + "-1"), "{\"schema\":");
  write_file(store() / (".index.json.tmp." + dead + "-2"), "{\"schema\":");
  RunResult before = zelk({"verify", "--json"}, verify_env());
  EXPECT_EQ(before.status, 0) << before.out << before.err;
  EXPECT_EQ(at(parse_json(before.out), "unreadable_files"), JsonValue(base::JsonArray{}));

  RunResult last = zelk({"skill", "./t", "--input", "n=last"});
  ASSERT_EQ(last.status, 0) << last.err;
  EXPECT_EQ(last.err, "");
  EXPECT_EQ(temporary_files(store()), std::vector<std::string>{});
  EXPECT_EQ(index_ids(store()), stored_ids(store()));
  RunResult after = zelk({"verify"}, verify_env());
  EXPECT_EQ(after.status, 0) << after.out << after.err;
}

}  // namespace
}  // namespace zelk
