// End-to-end runs of `zelk registry`, `zelk add <skill-ref>` and `zelk skill`
// of registry references (directly and as nested graph steps): local
// stores on disk, and a python hosted registry (tests/support/registry_peer.py)
// that signs with openssl, reached on a public address inside a private
// network namespace so the client's guard against private addresses stays on.
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/readme_examples.h"
#include "cli/skill_fixture.h"
#include "support/json_support.h"
#include "support/test_support.h"
#include "zelk/adapters/http_network_testing.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value.h"
#include "zelk/process/python_peer_testing.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using testing::parse_json;
using testing::RunOptions;
using testing::RunResult;
using testing::TempDir;
using testing::read_file;
using testing::run_zelk;
using testing::write_file;

const std::string kMarkdown(registry::testing::kSkillMarkdown);
const std::string kProfile(registry::testing::kProfile);
const std::string kDigest = base::sha256_prefixed_hex(kMarkdown);
const std::string kProfileDigest = base::sha256_prefixed_hex(kProfile);

std::string failure_json(const std::string& message, const std::string& code) {
  return "{\n  \"status\": \"failure\",\n  \"error\": {\n    \"message\": \"" + message + "\",\n    \"code\": \"" + code +
         "\"\n  }\n}\n";
}

// A skill package with one reference file, and a shell in which zelk runs.
class RegistryCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    write_file(dir_.path() / "pkg/SKILL.md", kMarkdown);
    write_file(dir_.path() / "pkg/X.yaml", kProfile);
    write_file(dir_.path() / "pkg/references/guide.md", "# guide\n");
    write_file(dir_.path() / "pkg/.env", "SECRET=1\n");
  }

  RunResult zelk(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    RunOptions options;
    options.cwd = dir_.path();
    options.env = std::move(env);
    options.env.emplace("ZELK_HOME", (dir_.path() / "home").string());
    options.watchdog = std::chrono::seconds(60);
    return run_zelk(args, options);
  }

  std::string lookup_block(const std::string& heading, const std::string& ref, const std::string& trust,
                           const std::string& signed_text, const std::string& hint_suffix = "") {
    return "\n  registry " + heading + ref + "\n  source           local\n  skill            acme/tool\n"
           "  version          1.0.0\n  digest           " + kDigest + "\n  trust            " + trust +
           "\n  signed           " + signed_text + "\n  next             zelk skill acme/tool@1.0.0" + hint_suffix +
           "\n\n";
  }

  std::string install_block(const std::string& ref, const std::string& source, const std::string& status,
                            const fs::path& skill_md, const std::string& trust, const std::string& signed_text) {
    return "\n  registry install " + ref + "\n  source           " + source + "\n  status           " + status +
           "\n  skill            acme/tool\n  version          1.0.0\n  digest           " + kDigest +
           "\n  trust            " + trust + "\n  signed           " + signed_text + "\n  destination      " +
           skill_md.string() + "\n  next             zelk skill acme/tool@1.0.0\n\n";
  }

  fs::path path(const std::string& relative) const { return dir_.path() / relative; }

  TempDir dir_;
};

TEST_F(RegistryCommand, LocalPublishSearchReadResolveInstall) {
  auto published = zelk({"registry", "publish", "pkg", "--registry-dir", "store", "--owner", "acme", "--version",
                         "1.0.0", "--trust-tier", "verified"});
  EXPECT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.out, "\n  registry publish  success\n\n");
  EXPECT_TRUE(fs::exists(path("store/acme/tool/1.0.0.json")));

  auto again = zelk({"registry", "publish", "pkg/SKILL.md", "--registry-dir", "store", "--owner", "acme", "--version",
                     "1.0.0", "--trust-tier", "verified", "--json"},
                    {{"ZELK_REGISTRY_URL", "https://user:secret@reg.example/api/?token=t"}});
  EXPECT_EQ(again.status, 0) << again.err;
  const base::JsonValue document = parse_json(again.out);
  const base::JsonValue& publish = document.as_object().at("registry").as_object().at("publish");
  EXPECT_EQ(publish.as_object().at("target").as_string(), "local");
  EXPECT_EQ(publish.as_object().at("status").as_string(), "unchanged");
  EXPECT_EQ(base::to_compact_json(publish.as_object().at("harness")).value(),
            R"({"assertion_error_count":0,"assertion_errors":[],"case_count":0,"case_names":[],"graph_case_count":0,"receipt_ids":[],"status":"not_declared"})");
  EXPECT_EQ(publish.as_object().at("link").as_object().at("link").as_string(), "zelk://skill/acme%2Ftool@1.0.0");
  // The registry URL travels only in its display form.
  EXPECT_EQ(publish.as_object().at("registry_url").as_string(), "https://reg.example/api");
  EXPECT_EQ(publish.as_object().at("link").as_object().at("run_command").as_string(),
            "zelk skill acme/tool@1.0.0 --registry https://reg.example/api");
  EXPECT_THAT(again.out, ::testing::Not(HasSubstr("secret")));
  const base::JsonValue& record = publish.as_object().at("record");
  EXPECT_EQ(record.as_object().at("markdown").as_string(), kMarkdown);
  EXPECT_EQ(base::to_compact_json(record.as_object().at("package_files")).value(),
            R"([{"content":"# guide\n","path":"references/guide.md"}])");

  auto search = zelk({"registry", "search", "  TOOL ", "--registry-dir", "store"});
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "\n  registry search    TOOL \n  source           local\n  results          1\n\n"
                        "  - acme/tool@1.0.0\n    digest   " + kDigest + "\n    trust    verified\n"
                        "    install  zelk add acme/tool@1.0.0\n    run      zelk skill acme/tool@1.0.0\n\n");
  auto none = zelk({"registry", "search", "nothing", "--registry-dir", "store", "--json"});
  EXPECT_EQ(none.out, "{\n  \"status\": \"success\",\n  \"registry\": {\n    \"action\": \"search\",\n"
                      "    \"source\": \"local\",\n    \"query\": \"nothing\",\n    \"results\": []\n  }\n}\n");
  auto limited = zelk({"registry", "search", "tool", "--registry-dir", "store", "--limit", "0"});
  EXPECT_EQ(limited.out, "\n  registry search  tool\n  source           local\n  results          0\n\n\n");

  auto read = zelk({"registry", "read", "acme/tool", "--registry", "file://" + path("store").string()});
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "\n  registry read    acme/tool\n  source           file\n  skill            acme/tool\n"
                      "  version          1.0.0\n  digest           " + kDigest + "\n  trust            verified\n"
                      "  signed           no\n  next             zelk skill acme/tool@1.0.0\n\n");
  auto resolve = zelk({"registry", "resolve", "tool", "--registry-dir", "store"},
                      {{"ZELK_REGISTRY_URL", "https://reg.example/api/?token=x"}});
  EXPECT_EQ(resolve.status, 0) << resolve.err;
  EXPECT_EQ(resolve.out, lookup_block("resolve ", "tool", "verified", "no", " --registry https://reg.example/api"));

  // An unsigned version installs from a local store, as community whatever it claims.
  const fs::path skill_md = path("skills/acme/tool/1.0.0/SKILL.md");
  auto installed = zelk({"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out, install_block("acme/tool@1.0.0", "local", "installed", skill_md, "community", "no"));
  EXPECT_EQ(read_file(skill_md.parent_path() / "references/guide.md"), "# guide\n");
  EXPECT_FALSE(fs::exists(skill_md.parent_path() / ".env"));
  const auto written = fs::last_write_time(skill_md);

  auto unchanged = zelk({"add", "acme/tool@1.0.0", "--to", "skills"}, {{"ZELK_REGISTRY_DIR", "store"}});
  EXPECT_EQ(unchanged.status, 0) << unchanged.err;
  EXPECT_EQ(unchanged.out, install_block("acme/tool@1.0.0", "local", "unchanged", skill_md, "community", "no"));
  EXPECT_EQ(fs::last_write_time(skill_md), written);
}

// The publish gate runs the package's cases with the answers their `caller`
// gives: approvals and answers of gates, and an agent runner's answer.
TEST_F(RegistryCommand, APackageWhoseCasesRelyOnAnswersPassesThePublishGate) {
  write_file(path("gated/SKILL.md"), "---\nname: gated\ndescription: Two gates and an agent\n---\n");
  write_file(path("gated/X.yaml"),
             "skill: gated\nrunners:\n"
             "  gates:\n    default: true\n    type: graph\n    graph:\n      name: gates\n      steps:\n"
             "        - {id: one, run: {type: approval}, inputs: {gate_id: g1, reason: first}}\n"
             "        - {id: two, run: {type: approval}, inputs: {gate_id: g2, reason: second}}\n"
             "  helper:\n    type: agent\n    agent: helper\n    instructions: Help\n"
             "harness:\n  cases:\n"
             "    - {name: approved, caller: {approvals: {g1: true, g2: true}}, expect: {status: sealed}}\n"
             "    - {name: answered, caller: {answers: {g1: true}, approvals: {g2: true}}, expect: {status: sealed}}\n"
             "    - {name: denied, caller: {approvals: {g1: false}}, expect: {status: policy_denied}}\n"
             "    - {name: agent, runner: helper, caller: {answers: {agent.helper.output: {ok: true}}}, "
             "expect: {status: sealed}}\n");
  auto published = zelk({"registry", "publish", "gated", "--registry-dir", "store", "--owner", "acme", "--version",
                         "1.0.0", "--json"});
  ASSERT_EQ(published.status, 0) << published.out << published.err;
  EXPECT_EQ(published.err, "");
  base::JsonValue harness =
      parse_json(published.out).as_object().at("registry").as_object().at("publish").as_object().at("harness");
  ASSERT_TRUE(harness.is_object());
  EXPECT_EQ(harness.as_object().at("receipt_ids").as_array().size(), 4u);
  harness.as_object().erase("receipt_ids");
  EXPECT_EQ(base::to_compact_json(harness).value(),
            R"({"assertion_error_count":0,"assertion_errors":[],"case_count":4,)"
            R"("case_names":["approved","answered","denied","agent"],"graph_case_count":3,"status":"passed"})");
  EXPECT_TRUE(fs::exists(path("store/acme/gated/1.0.0.json")));
}

// A grant that passes under `zelk harness` passes at publish: the cases
// run in the staged copy with that copy as their workspace (it lies under
// TMPDIR, outside the directory publish runs in), and the installed version
// then runs. `zelk new`'s skill, granted a missing `out` or its own
// directory, writes out/msg.txt.
TEST_F(RegistryCommand, PublishRunsTheCasesInTheStagedCopyAsTheirWorkspace) {
  std::map<std::string, std::string> env = signing_env();
  env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
  env["ZELK_HOME"] = path("home").string();
  for (const std::string grant : {"out", "."}) {
    SCOPED_TRACE(grant);
    const fs::path w = path(grant == "." ? "dot" : grant);
    fs::create_directories(w);
    auto run = [&](const std::vector<std::string>& args) {
      return run_zelk(args, RunOptions{w, env, std::nullopt, std::chrono::seconds(120)});
    };
    ASSERT_EQ(run({"new", "hello"}).status, 0);
    std::string profile = read_file(w / "hello/X.yaml");
    const std::string args = "      - run.mjs\n";
    ASSERT_NE(profile.find(args), std::string::npos);
    profile.insert(profile.find(args) + args.size(),
                   "    sandbox: {profile: workspace-write, writable_paths: ['" + grant + "']}\n");
    write_file(w / "hello/X.yaml", profile);
    write_file(w / "hello/run.mjs",
               read_file(w / "hello/run.mjs") +
                   "import fs from 'node:fs';\nfs.mkdirSync('out', {recursive: true});\n"
                   "fs.writeFileSync('out/msg.txt', `${message}\\n`);\n");
    RunResult harness = run({"harness", "hello"});
    ASSERT_EQ(harness.status, 0) << harness.out << harness.err;
    RunResult published = run({"registry", "publish", "hello", "--registry-dir", "store", "--version", "0.1.0"});
    ASSERT_EQ(published.status, 0) << published.out << published.err;
    ASSERT_EQ(run({"registry", "install", "local/hello@0.1.0", "--registry-dir", "store"}).status, 0);
    RunResult ran = run({"skill", "skills/local/hello/0.1.0", "--input", "message=hi"});
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(read_file(w / "skills/local/hello/0.1.0/out/msg.txt"), "hi\n");
  }
}

TEST_F(RegistryCommand, InstallJsonDocument) {
  ASSERT_EQ(zelk({"registry", "publish", "pkg", "--registry-dir", "store", "--owner", "acme", "--version", "1.0.0"}).status, 0);
  auto installed = zelk({"registry", "install", "acme/tool", "--registry-dir", "store", "--to", "out", "--json"});
  EXPECT_EQ(installed.status, 0) << installed.err;
  const std::string skill_dir = path("out/acme/tool/1.0.0").string();
  const std::string package_digest =
      *registry::compute_package_digest({{"references/guide.md", "# guide\n"}});
  EXPECT_EQ(installed.out,
            "{\n  \"status\": \"success\",\n  \"registry\": {\n    \"action\": \"install\",\n    \"source\": \"local\",\n"
            "    \"ref\": \"acme/tool\",\n    \"install\": {\n      \"status\": \"installed\",\n"
            "      \"destination\": \"" + skill_dir + "/SKILL.md\",\n      \"skill_name\": \"tool\",\n"
            "      \"source\": \"zelk-registry\",\n      \"source_label\": \"zelk registry\",\n"
            "      \"skill_id\": \"acme/tool\",\n      \"version\": \"1.0.0\",\n      \"digest\": \"" + kDigest + "\",\n"
            "      \"profile_digest\": \"" + kProfileDigest + "\",\n"
            "      \"profile_state_path\": \"" + skill_dir + "/.zelk/profile.json\",\n"
            "      \"runner_names\": [\n        \"main\"\n      ],\n      \"trust_tier\": \"community\"\n    },\n"
            "    \"receipt_metadata\": {\n      \"destination\": \"" + skill_dir + "/SKILL.md\",\n"
            "      \"digest\": \"" + kDigest + "\",\n      \"package_digest\": \"" + package_digest + "\",\n"
            "      \"profile_digest\": \"" + kProfileDigest + "\",\n      \"ref\": \"acme/tool\",\n"
            "      \"skill_id\": \"acme/tool\",\n      \"source_label\": \"zelk registry\",\n"
            "      \"status\": \"installed\",\n      \"trust_tier\": \"community\",\n      \"version\": \"1.0.0\"\n"
            "    }\n  }\n}\n");
}

TEST_F(RegistryCommand, RefusalsKeepTheirTextStatusAndLeaveTheDestinationAlone) {
  ASSERT_EQ(zelk({"registry", "publish", "pkg", "--registry-dir", "store", "--owner", "acme", "--version", "1.0.0"}).status, 0);
  write_file(path("outside/SKILL.md"), "mine\n");
  fs::create_directories(path("linked-target/acme/tool/1.0.0"));
  fs::create_symlink(path("outside/SKILL.md"), path("linked-target/acme/tool/1.0.0/SKILL.md"));
  fs::create_directories(path("linked-parent"));
  fs::create_directory_symlink(path("outside"), path("linked-parent/acme"));
  fs::create_directories(path("fifo/acme/tool/1.0.0"));
  ASSERT_EQ(::mkfifo(path("fifo/acme/tool/1.0.0/X.yaml").c_str(), 0600), 0);
  write_file(path("differs/acme/tool/1.0.0/references/guide.md"), "# other\n");
  write_file(path("other/SKILL.md"), kMarkdown + "More.\n");

  const std::string base = path("").string();
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store", "--to", "linked-target"}, 1,
       "skill install destination already exists with different content: " + base + "linked-target/acme/tool/1.0.0/SKILL.md"},
      {{"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store", "--to", "linked-parent"}, 1,
       "io error at " + base + "linked-parent/acme/tool/1.0.0/SKILL.md: Not a directory (os error 20)"},
      {{"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store", "--to", "fifo"}, 1,
       "skill install runner manifest already exists with different content: " + base + "fifo/acme/tool/1.0.0/X.yaml"},
      {{"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store", "--to", "differs"}, 1,
       "skill install package file already exists with different content: " + base +
           "differs/acme/tool/1.0.0/references/guide.md"},
      {{"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store", "--digest", "sha256:00"}, 1,
       "registry install digest_mismatch: digest mismatch for acme/tool@1.0.0: expected sha256:00, received " + kDigest},
      {{"registry", "read", "tool", "--registry-dir", "store"}, 1,
       "invalid registry skill id 'tool'. Expected '<owner>/<name>'."},
      {{"registry", "read", "acme/other", "--registry-dir", "store"}, 1, "registry skill not found: acme/other"},
      {{"registry", "install", "acme/tool", "--registry", "https://reg.example"}, 64,
       "remote registry install requires --installation-id"},
      {{"registry", "publish", "missing", "--registry-dir", "store"}, 1,
       "failed to read skill package " + base + "missing: No such file or directory (os error 2)"},
      {{"registry", "publish", "other/SKILL.md", "--registry-dir", "store", "--owner", "acme", "--version", "1.0.0"}, 1,
       "registry version acme/tool@1.0.0 already exists with a different digest"},
  };
  for (const auto& c : cases) {
    auto run = zelk(c.args);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, c.status) << c.args[2];
    EXPECT_EQ(run.err, "\n  \u2717  " + c.err + "\n\n") << c.args[2];
    EXPECT_EQ(run.out, "");
  }
  EXPECT_EQ(read_file(path("outside/SKILL.md")), "mine\n");
  EXPECT_FALSE(fs::exists(path("outside/tool")));
  EXPECT_FALSE(fs::exists(path("skills")));
  EXPECT_EQ(read_file(path("differs/acme/tool/1.0.0/references/guide.md")), "# other\n");
  EXPECT_FALSE(fs::exists(path("differs/acme/tool/1.0.0/SKILL.md")));

  auto usage = zelk({"registry", "install", "acme/tool", "--registry", "https://reg.example", "--json"});
  EXPECT_EQ(usage.status, 64);
  EXPECT_EQ(usage.out, failure_json("remote registry install requires --installation-id", "invalid_args"));
  auto missing = zelk({"registry", "read", "acme/other", "--registry-dir", "store", "--json"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_EQ(missing.out, failure_json("registry skill not found: acme/other", "registry_error"));

  write_file(path("store/acme/broken/1.0.0.json"), "{\"skill_id\":");
  auto corrupt = zelk({"registry", "search", "tool", "--registry-dir", "store"});
  EXPECT_EQ(corrupt.status, 1);
  EXPECT_EQ(corrupt.err, "\n  \u2717  invalid registry JSON at " + base +
                             "store/acme/broken/1.0.0.json: EOF while parsing a value at line 1 column 12\n\n");
}

// A store that is a plain file: each operation fails at the step its order
// of steps reaches first, naming the path that step reads; a publish looks
// its version up before it makes anything.
TEST_F(RegistryCommand, AStoreThatIsAFileFailsEachOperationAtItsFirstRead) {
  write_file(path("plain"), "not a store\n");
  const std::string file = path("plain").string();
  const std::string not_a_directory = ": Not a directory (os error 20)\n\n";
  const struct {
    std::vector<std::string> args;
    std::string err;
  } cases[] = {
      {{"registry", "publish", "pkg", "--registry-dir", "plain", "--owner", "acme"},
       "\n  \u2717  io error while reading " + file + "/acme/tool" + not_a_directory},
      {{"registry", "search", "tool", "--registry-dir", "plain"},
       "\n  \u2717  io error while reading " + file + not_a_directory},
      {{"registry", "read", "acme/tool", "--registry-dir", "plain"},
       "\n  \u2717  io error while reading " + file + "/acme/tool" + not_a_directory},
      {{"registry", "install", "acme/tool", "--registry-dir", "plain"},
       "\n  \u2717  io error while reading " + file + "/acme/tool" + not_a_directory},
  };
  for (const auto& c : cases) {
    auto r = zelk(c.args);
    EXPECT_EQ(r.status, 1) << c.args[1];
    EXPECT_EQ(r.out, "") << c.args[1];
    EXPECT_EQ(r.err, c.err) << c.args[1];
  }
  EXPECT_EQ(read_file(path("plain")), "not a store\n");
}

TEST_F(RegistryCommand, EightIdenticalInstallsAtOnceAllSucceedWithOneTree) {
  ASSERT_EQ(zelk({"registry", "publish", "pkg", "--registry-dir", "store", "--owner", "acme", "--version", "1.0.0"}).status, 0);
  std::vector<RunResult> runs(8);
  std::vector<std::thread> threads;
  for (auto& run : runs)
    threads.emplace_back([&] { run = zelk({"registry", "install", "acme/tool@1.0.0", "--registry-dir", "store"}); });
  for (auto& t : threads) t.join();
  for (const auto& run : runs) EXPECT_EQ(run.status, 0) << run.err;
  std::vector<std::string> files;
  for (const auto& entry : fs::recursive_directory_iterator(path("skills")))
    files.push_back(fs::relative(entry.path(), path("skills")).string());
  std::sort(files.begin(), files.end());
  EXPECT_EQ(files, (std::vector<std::string>{"acme", "acme/tool", "acme/tool/1.0.0", "acme/tool/1.0.0/.zelk",
                                             "acme/tool/1.0.0/.zelk/profile.json", "acme/tool/1.0.0/SKILL.md",
                                             "acme/tool/1.0.0/X.yaml", "acme/tool/1.0.0/references",
                                             "acme/tool/1.0.0/references/guide.md"}));
}

// Operator trust in the signer of acme's skills, and the receipt signer.
std::map<std::string, std::string> trusting_signer(const registry::testing::OpensslSigner& signer,
                                                   std::map<std::string, std::string> env) {
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer.public_key_base64());
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
  for (const auto& [name, value] : signing_env()) env.emplace(name, value);
  return env;
}

// The SKILL.md files below `dir`, sorted.
std::vector<fs::path> installed_skill_files(const fs::path& dir) {
  std::vector<fs::path> files;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (it->path().filename() == "SKILL.md") files.push_back(it->path());
  }
  std::sort(files.begin(), files.end());
  return files;
}

// Signed versions in a local store: `zelk skill acme/tool@1.0.0` installs,
// runs from the install with its provenance, and a second run reuses the
// install; unsigned and tampered versions are refused before anything is
// written or run.
TEST_F(RegistryCommand, SkillRunsASignedVersionFromALocalStoreAndReusesItsInstall) {
  registry::testing::OpensslSigner signer;
  const registry::RegistrySkillVersion tampered =
      registry::testing::store_signed_unsigned_and_tampered(signer, path("store"));
  const auto env = trusting_signer(signer, {{"ZELK_REGISTRY_DIR", path("store").string()}});

  auto first = zelk({"skill", "acme/tool@1.0.0", "--json"}, env);
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  const base::JsonValue doc = parse_json(first.out);
  EXPECT_EQ(at(doc, "status"), base::JsonValue("sealed"));
  const base::JsonValue& provenance = at(doc, "registry_provenance");
  const std::string fingerprint = at(provenance, "registry_source_fingerprint").as_string();
  EXPECT_EQ(fingerprint.size(), 16u);
  EXPECT_EQ(provenance, base::JsonValue(base::JsonObject{{"digest", kDigest},
                                                         {"profile_digest", kProfileDigest},
                                                         {"registry_key_id", "acme-key"},
                                                         {"registry_source", "local " + path("store").string()},
                                                         {"registry_source_fingerprint", fingerprint},
                                                         {"skill_id", "acme/tool"},
                                                         {"trust_state", "trusted"},
                                                         {"trust_tier", "verified"},
                                                         {"version", "1.0.0"}}));
  const std::vector<fs::path> installed = installed_skill_files(path("home/registry-skills"));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_EQ(read_file(installed[0].parent_path() / "docs/notes.md"), "notes\n");
  const auto written = fs::last_write_time(installed[0]);

  auto second = zelk({"skill", "registry:acme/tool@1.0.0"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("registry:\n  skill_id: acme/tool\n  version: 1.0.0\n  digest: " + kDigest));
  EXPECT_THAT(second.out, HasSubstr("  trust_tier: verified\n  registry_key_id: acme-key\n  trust_state: trusted\n"));
  EXPECT_EQ(installed_skill_files(path("home/registry-skills")), installed);
  EXPECT_EQ(fs::last_write_time(installed[0]), written);
  auto verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
  EXPECT_THAT(verified.out, HasSubstr("verification: ok\n"));

  // A version file under acme/tool that is another skill, validly signed:
  // asked for by version or as the latest, it is refused, not run.
  registry::testing::store_version_under(
      path("store"), "acme/tool", registry::testing::signed_stored_version(signer, "acme-key", "acme", "other", "2.0.0"));
  const std::pair<std::string, std::string> refusals[] = {
      {"acme/bare@1.0.0", "registry signed manifest is required for acme/bare@1.0.0"},
      {"acme/tampered@1.0.0", "registry install digest_mismatch: digest mismatch for acme/tampered@1.0.0: expected " +
                                  tampered.signed_manifest->digest + ", received " +
                                  base::sha256_prefixed_hex(tampered.markdown)},
      {"acme/tool@2.0.0", "registry returned acme/other@2.0.0 when acme/tool@2.0.0 was requested"},
      {"acme/tool", "registry returned acme/other@2.0.0 when acme/tool was requested"},
  };
  for (const auto& [ref, err] : refusals) {
    auto refused = zelk({"skill", ref}, env);
    EXPECT_EQ(refused.status, 1) << ref;
    EXPECT_EQ(refused.out, "");
    EXPECT_EQ(refused.err, "zelk: " + err + "\n");
  }
  auto unsigned_json = zelk({"skill", "acme/bare@1.0.0", "--json"}, env);
  EXPECT_EQ(unsigned_json.status, 1);
  EXPECT_EQ(unsigned_json.err, "");
  EXPECT_EQ(at(at(parse_json(unsigned_json.out), "error"), "message"),
            base::JsonValue("registry signed manifest is required for acme/bare@1.0.0"));
  EXPECT_EQ(installed_skill_files(path("home/registry-skills")), installed);
  EXPECT_EQ(stored_receipts(path(".zelk/receipts")).size(), 2u);
}

// The README's two worked examples of publishing, run as it writes them,
// one shell each, in one directory: an unsigned version installs and runs
// from the install, and once the store's operator has signed it with openssl
// and the key is trusted it runs by reference. Around them, the refusals the
// README names.
TEST_F(RegistryCommand, TheReadmesPublishingExamplesEndInSealedRuns) {
  std::vector<testing::ReadmeBlock> examples;
  for (testing::ReadmeBlock& block : testing::readme_blocks())
    if (block.example == "publish" && block.kind == testing::ReadmeBlock::Kind::kScript) examples.push_back(block);
  ASSERT_EQ(examples.size(), 2u) << "README: the runnable examples of \"Running a published version\"";

  testing::ReadmeSession session(path("readme"), signing_env());
  const fs::path work = session.directory("publish");
  RunOptions options;
  options.cwd = work;
  options.watchdog = std::chrono::seconds(180);
  options.env = signing_env();
  options.env.emplace("HOME", path("readme/home").string());
  auto zelk_in_work = [&](const std::vector<std::string>& args) { return run_zelk(args, options); };
  const std::string unsigned_refusal = "zelk: registry signed manifest is required for local/hello@0.1.0\n";

  // A failing step ends its shell; the trace on stderr names it.
  auto unsigned_run = session.run(examples[0]);
  ASSERT_EQ(unsigned_run.status, 0) << unsigned_run.err;
  EXPECT_THAT(unsigned_run.out, HasSubstr("  trust            community\n  signed           no\n"));
  EXPECT_THAT(unsigned_run.out, HasSubstr("\nstatus: sealed\nskill: hello\n"));
  auto by_reference = zelk_in_work({"skill", "local/hello@0.1.0", "--registry", "store", "--input", "message=hello"});
  EXPECT_EQ(by_reference.status, 1);
  EXPECT_EQ(by_reference.err, unsigned_refusal);

  auto signed_run = session.run(examples[1]);
  ASSERT_EQ(signed_run.status, 0) << signed_run.err;
  EXPECT_THAT(signed_run.out, ::testing::StartsWith("status: sealed\nskill: hello\n"));
  EXPECT_THAT(signed_run.out, HasSubstr("\n  registry_source: local " + work.string() + "/store\n"));
  EXPECT_THAT(signed_run.out, HasSubstr("\n  registry_key_id: store-key\n  trust_state: trusted\n"));

  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"registry", "install", "local/hello@0.1.0", "--registry-dir", "store", "--to", "elsewhere"}, 1,
       "\n  \u2717  registry install unknown_key: registry signed manifest for local/hello@0.1.0 was signed by unknown "
       "key id 'store-key'\n\n"},
      {{"registry", "publish", "hello", "--registry-dir", "store", "--version", "0.1.0"}, 0, ""},
      {{"skill", "local/hello@0.1.0", "--registry", "store", "--input", "message=hello"}, 1, unsigned_refusal},
  };
  for (const auto& c : cases) {
    auto run = zelk_in_work(c.args);
    EXPECT_EQ(run.status, c.status) << c.args[1] << run.err;
    EXPECT_EQ(run.err, c.err) << c.args[1];
  }
  EXPECT_FALSE(fs::exists(work / "elsewhere"));
}

// A graph step naming a registry reference runs the version installed into
// the project; the second run finds it installed.
TEST_F(RegistryCommand, AGraphRunsANestedRegistryStep) {
  registry::testing::OpensslSigner signer;
  registry::testing::store_signed_unsigned_and_tampered(signer, path("store"));
  const auto env = trusting_signer(signer, {{"ZELK_REGISTRY_DIR", path("store").string()}});
  auto graph = [&](const std::string& reference) {
    write_file(path("flow/SKILL.md"), "---\nname: flow\ndescription: nested registry step\n---\n");
    write_file(path("flow/X.yaml"),
               "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n      steps:\n"
               "        - {id: tool, skill: '" + reference + "'}\n");
  };
  graph("registry:acme/tool@1.0.0");
  auto first = zelk({"skill", "./flow", "--json"}, env);
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  const base::JsonValue doc = parse_json(first.out);
  EXPECT_EQ(at(doc, "status"), base::JsonValue("sealed"));
  EXPECT_EQ(at(at(at(at(doc, "payload"), "step_outputs"), "tool"), "stdout"), base::JsonValue("\n"));
  const std::vector<fs::path> installed = installed_skill_files(path(".zelk/registry-step-skills"));
  ASSERT_EQ(installed.size(), 1u);
  EXPECT_THAT(installed[0].string(), HasSubstr("/acme/tool/1.0.0/"));
  const auto written = fs::last_write_time(installed[0]);

  auto second = zelk({"skill", "./flow", "--json", "--input", "again=1"}, env);
  ASSERT_EQ(second.status, 0) << second.err << second.out;
  EXPECT_EQ(installed_skill_files(path(".zelk/registry-step-skills")), installed);
  EXPECT_EQ(fs::last_write_time(installed[0]), written);
  // Each run: the step and the graph.
  EXPECT_EQ(stored_receipts(path(".zelk/receipts")).size(), 4u);
  auto verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  graph("registry:acme/bare@1.0.0");
  auto refused = zelk({"skill", "./flow"}, env);
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(refused.err,
            "zelk: graph step 'tool' has invalid run configuration: nested skill registry ref "
            "'registry:acme/bare@1.0.0' failed admission: registry signed manifest is required for acme/bare@1.0.0\n");

  // A signed version file of another skill under acme/tool is not run in its place.
  registry::testing::store_version_under(
      path("store"), "acme/tool", registry::testing::signed_stored_version(signer, "acme-key", "acme", "other", "2.0.0"));
  graph("registry:acme/tool@2.0.0");
  auto substituted = zelk({"skill", "./flow"}, env);
  EXPECT_EQ(substituted.status, 1);
  EXPECT_EQ(substituted.out, "");
  EXPECT_EQ(substituted.err,
            "zelk: graph step 'tool' has invalid run configuration: nested skill registry ref "
            "'registry:acme/tool@2.0.0' failed admission: registry returned acme/other@2.0.0 when acme/tool@2.0.0 was "
            "requested\n");
  EXPECT_EQ(installed_skill_files(path(".zelk/registry-step-skills")), installed);
  EXPECT_EQ(stored_receipts(path(".zelk/receipts")).size(), 4u);
}

// ---- Hosted registry, inside a private network namespace ----

bool inside_private_network() { return std::getenv(adapters::loopback::kInsideVariable) != nullptr; }

constexpr int kPort = 8080;
const std::string kPublicBase = "http://100.128.0.1:8080";
const std::string kLoopbackBase = "http://127.0.0.1:8080";

// tests/support/registry_peer.py serving `store`, stopped with its process group.
class RegistryPeer {
 public:
  RegistryPeer(const fs::path& store, const std::string& key, const fs::path& log)
      : peer_("registry_peer.py", {store.string(), key, log.string(), std::to_string(kPort)}) {
    ready_ = peer_.first_line().starts_with("ready ");
    EXPECT_TRUE(ready_) << "registry peer did not start: " << peer_.first_line();
  }
  bool ready() const { return ready_; }

 private:
  process::testing::PythonPeer peer_;
  bool ready_ = false;
};

class HostedRegistry : public RegistryCommand {
 protected:
  void SetUp() override {
    if (!inside_private_network()) return;
    RegistryCommand::SetUp();
    peer_.emplace(path("hosted"), signer_.key_path(), path("requests.json"));
  }

  // Every request the registry saw, as JSON.
  base::JsonValue requests() const { return parse_json(read_file(dir_.path() / "requests.json")); }

  std::map<std::string, std::string> trusting(std::map<std::string, std::string> env = {}) const {
    env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer_.public_key_base64());
    env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
    env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
    return env;
  }

  std::map<std::string, std::string> publishing(std::map<std::string, std::string> env = {}) const {
    env.emplace("ZELK_PUBLIC_API_TOKEN", "tok-acme");
    env.emplace("ZELK_PUBLIC_API_BASE_URL", kLoopbackBase);
    env.emplace("ZELK_REGISTRY_ALLOW_LOCAL_API", "1");
    return env;
  }

  registry::testing::OpensslSigner signer_;
  std::optional<RegistryPeer> peer_;
};

#define IN_PRIVATE_NETWORK()                              \
  if (!inside_private_network()) {                        \
    adapters::loopback::rerun_inside_private_network();   \
    return;                                               \
  }                                                       \
  ASSERT_TRUE(peer_ && peer_->ready())

TEST_F(HostedRegistry, PublishSearchReadResolveInstall) {
  IN_PRIVATE_NETWORK();
  auto published = zelk({"registry", "publish", "pkg", "--registry", kLoopbackBase + "/", "--version", "1.0.0"},
                        publishing());
  EXPECT_EQ(published.status, 0) << published.err;
  EXPECT_EQ(published.out, "\n  registry publish  success\n\n");
  const base::JsonValue sent = requests();
  ASSERT_EQ(sent.as_array().size(), 1u);
  const auto& post = sent.as_array()[0].as_object();
  EXPECT_EQ(post.at("method").as_string(), "POST");
  EXPECT_EQ(post.at("target").as_string(), "/v1/skills");
  std::vector<std::string> headers;
  for (const auto& h : post.at("headers").as_array())
    headers.push_back(h.as_array()[0].as_string() + ": " + h.as_array()[1].as_string());
  EXPECT_THAT(headers, ::testing::IsSupersetOf({"authorization: Bearer tok-acme", "content-type: application/json"}));
  EXPECT_EQ(post.at("body").as_string(),
            "{\"markdown\":" + base::to_compact_json(base::JsonValue(kMarkdown)).value() +
                ",\"profile_document\":" + base::to_compact_json(base::JsonValue(kProfile)).value() +
                ",\"version\":\"1.0.0\",\"package_files\":[{\"path\":\"references/guide.md\",\"content\":\"# guide\\n\"}]}");

  const auto hosted = trusting({{"ZELK_REGISTRY_URL", kPublicBase}});
  const std::string hint = " --registry " + kPublicBase;
  auto search = zelk({"registry", "search", "tool"}, hosted);
  EXPECT_EQ(search.status, 0) << search.err;
  EXPECT_EQ(search.out, "\n  registry search  tool\n  source           remote\n  results          1\n\n"
                        "  - acme/tool@1.0.0\n    digest   " + kDigest + "\n    trust    verified\n"
                        "    install  zelk add acme/tool@1.0.0" + hint + "\n    run      zelk skill acme/tool@1.0.0" +
                        hint + "\n\n");
  auto read = zelk({"registry", "read", "acme/tool", "--version", "1.0.0"}, hosted);
  EXPECT_EQ(read.status, 0) << read.err;
  EXPECT_EQ(read.out, "\n  registry read    acme/tool\n  source           remote\n  skill            acme/tool\n"
                      "  version          1.0.0\n  digest           " + kDigest + "\n  trust            verified\n"
                      "  signed           yes (acme-key)\n  next             zelk skill acme/tool@1.0.0" + hint + "\n\n");
  auto resolve = zelk({"registry", "resolve", "tool"}, hosted);
  EXPECT_EQ(resolve.status, 0) << resolve.err;
  EXPECT_THAT(resolve.out, HasSubstr("  signed           yes (acme-key)\n"));

  const fs::path skill_md = path("skills/acme/tool/1.0.0/SKILL.md");
  auto installed = zelk({"registry", "install", "acme/tool@1.0.0", "--installation-id", "inst_test"}, hosted);
  EXPECT_EQ(installed.status, 0) << installed.err;
  EXPECT_EQ(installed.out,
            install_block("acme/tool@1.0.0", "remote", "installed", skill_md, "verified", "yes (acme-key)"));
  // The install hint the search printed, as it stands (the profile state
  // records the same reference): nothing changes.
  auto added = zelk({"add", "acme/tool@1.0.0", "--registry", kPublicBase, "--json"},
                    trusting({{"ZELK_INSTALLATION_ID", " inst_env "}}));
  EXPECT_EQ(added.status, 0) << added.out;
  const base::JsonValue metadata = parse_json(added.out).as_object().at("registry").as_object().at("receipt_metadata");
  EXPECT_EQ(metadata.as_object().at("install_count"), base::JsonValue(uint64_t{2}));
  EXPECT_EQ(metadata.as_object().at("status").as_string(), "unchanged");

  std::vector<std::string> bodies;
  const base::JsonValue seen = requests();
  for (const auto& request : seen.as_array()) {
    const auto& r = request.as_object();
    if (r.at("target").as_string().ends_with("/acquire")) bodies.push_back(r.at("target").as_string() + " " + r.at("body").as_string());
  }
  // The route names the skill; the reference's version travels in the body.
  EXPECT_EQ(bodies, (std::vector<std::string>{
                        R"(/v1/skills/acme/tool/acquire {"channel":"cli","installation_id":"inst_test","version":"1.0.0"})",
                        R"(/v1/skills/acme/tool/acquire {"channel":"cli","installation_id":" inst_env ","version":"1.0.0"})"}));
}

// A hosted registry that answers with an older signed version, or with
// another signed skill, gets nothing installed or run.
TEST_F(HostedRegistry, SubstitutedVersionsAreRefusedBeforeAnythingIsWrittenOrRun) {
  IN_PRIVATE_NETWORK();
  for (const auto& [name, version] : {std::pair{"tool", "1.0.0"}, {"tool", "2.0.0"}, {"other", "2.0.0"}})
    registry::testing::store_version(path("hosted"),
                                     registry::testing::signed_stored_version(signer_, "acme-key", "acme", name, version));
  auto env = trusting({{"ZELK_REGISTRY_URL", kPublicBase}, {"ZELK_INSTALLATION_ID", "inst_test"}});
  for (const auto& [name, value] : signing_env()) env.emplace(name, value);
  struct Case {
    std::string substitute;
    std::vector<std::string> args;
    std::string refusal;
  } cases[] = {
      {R"({"skill_id": "acme/tool", "version": "1.0.0"})", {"skill", "acme/tool@2.0.0"},
       "registry returned acme/tool@1.0.0 when acme/tool@2.0.0 was requested"},
      {R"({"skill_id": "acme/other", "version": "2.0.0"})", {"skill", "acme/tool"},
       "registry returned acme/other@2.0.0 when acme/tool was requested"},
      {R"({"skill_id": "acme/tool", "version": "1.0.0"})", {"add", "acme/tool", "--version", "2.0.0"},
       "registry returned acme/tool@1.0.0 when acme/tool@2.0.0 was requested"},
      {R"({"skill_id": "acme/other", "version": "2.0.0"})", {"registry", "install", "acme/tool@2.0.0"},
       "registry returned acme/other@2.0.0 when acme/tool@2.0.0 was requested"},
  };
  for (const auto& c : cases) {
    write_file(path("hosted/_acquire_substitute.json"), c.substitute);
    auto run = zelk(c.args, env);
    EXPECT_EQ(run.status, 1) << c.args[1];
    EXPECT_EQ(run.out, "") << c.args[1];
    EXPECT_EQ(run.err, c.args[0] == "skill" ? "zelk: " + c.refusal + "\n" : "\n  \u2717  " + c.refusal + "\n\n")
        << c.args[1];
  }
  EXPECT_EQ(requests().as_array().size(), 4u);
  EXPECT_FALSE(fs::exists(path("home/registry-skills")));
  EXPECT_FALSE(fs::exists(path("skills")));
  EXPECT_FALSE(fs::exists(path(".zelk/receipts")));
}

TEST_F(HostedRegistry, TamperedAndUnsignedVersionsAreRefusedBeforeAnythingIsWritten) {
  IN_PRIVATE_NETWORK();
  registry::RegistrySkillVersion tampered = registry::testing::signed_stored_version(signer_, "acme-key", "acme", "tampered");
  tampered.markdown.insert(tampered.markdown.find("Runs"), "Also ");
  registry::testing::store_version(path("hosted"), tampered);
  registry::RegistrySkillVersion unsigned_version = registry::testing::signed_stored_version(signer_, "acme-key", "acme", "bare");
  unsigned_version.signed_manifest.reset();
  registry::testing::store_version(path("hosted"), unsigned_version);
  registry::RegistrySkillVersion foreign = registry::testing::signed_stored_version(signer_, "acme-key", "other", "tool");
  registry::testing::store_version(path("hosted"), foreign);

  const auto hosted = trusting({{"ZELK_REGISTRY_URL", kPublicBase}, {"ZELK_INSTALLATION_ID", "inst_test"}});
  struct Case {
    std::string ref, err;
  } cases[] = {
      {"acme/tampered@1.0.0", "registry install digest_mismatch: digest mismatch for acme/tampered@1.0.0: expected " +
                                  tampered.signed_manifest->digest + ", received " +
                                  base::sha256_prefixed_hex(tampered.markdown)},
      {"acme/bare@1.0.0", "registry install unsigned_manifest: registry signed manifest is required for acme/bare@1.0.0"},
      {"other/tool@1.0.0", "registry signed manifest signer is out of scope for other/tool@1.0.0: third-party key may "
                           "only sign acme/* skills"},
  };
  for (const auto& c : cases) {
    auto run = zelk({"registry", "install", c.ref}, hosted);
    EXPECT_EQ(run.status, 1) << c.ref;
    EXPECT_EQ(run.err, "\n  \u2717  " + c.err + "\n\n");
  }
  EXPECT_FALSE(fs::exists(path("skills")));
}

TEST_F(HostedRegistry, PrivateAddressesAndMisdirectedTokensAreRefusedUnsent) {
  IN_PRIVATE_NETWORK();
  const std::string refused_token =
      "remote registry publish sends the public API token only to " + kLoopbackBase + " or the official registry";
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string err;
  } cases[] = {
      {{"registry", "search", "tool", "--registry", kLoopbackBase}, {}, 1,
       "runtime HTTP url host '127.0.0.1' is not publicly routable"},
      {{"registry", "read", "acme/tool", "--registry", "http://loop.test:8080"}, {}, 1,
       "runtime HTTP transport failed: error sending request for url (http://loop.test:8080/v1/skills/acme/tool)"},
      {{"registry", "publish", "pkg", "--registry", kPublicBase},
       publishing({{"ZELK_PUBLIC_API_BASE_URL", kPublicBase}}), 64,
       "remote registry publish sends the public API token only to " + kPublicBase + " or the official registry"},
      {{"registry", "publish", "pkg", "--registry", "http://127.0.0.1:9090"}, publishing(), 64, refused_token},
      {{"registry", "publish", "pkg", "--registry", kLoopbackBase}, publishing({{"ZELK_REGISTRY_ALLOW_LOCAL_API", "0"}}),
       64, refused_token},
      {{"registry", "publish", "pkg", "--registry", kLoopbackBase, "--upsert"}, publishing(), 64,
       "remote registry publish does not accept --upsert; publish a new content version"},
      {{"registry", "publish", "pkg", "--registry", kLoopbackBase}, {}, 64,
       "remote registry publish requires `zelk login` or ZELK_PUBLIC_API_TOKEN"},
  };
  for (const auto& c : cases) {
    auto run = zelk(c.args, c.env);
    EXPECT_EQ(run.status, c.status) << c.args[3];
    EXPECT_EQ(run.err, "\n  \u2717  " + c.err + "\n\n") << c.args[3];
  }
  EXPECT_EQ(requests(), base::JsonValue(base::JsonArray{}));
  EXPECT_FALSE(fs::exists(path("hosted")));
}

TEST_F(HostedRegistry, AFailedPublishShowsTheServersBodyEscapedAndCut) {
  IN_PRIVATE_NETWORK();
  std::string html = "<html>\x1b[31mred\x07 \xc3\xa9\r\n";
  html += std::string(5000, 'x');
  write_file(path("hosted/_publish_answer.json"),
             base::to_compact_json(base::JsonObject{{"status", uint64_t{502}}, {"body", html}}).value());
  auto run = zelk({"registry", "publish", "pkg", "--registry", kLoopbackBase}, publishing());
  EXPECT_EQ(run.status, 1);
  const std::string shown = "<html>\\u{1b}[31mred\\u{7} \xc3\xa9\\u{d}\\u{a}";
  const std::string expected_prefix = "\n  \u2717  remote registry publish returned HTTP 502: " + shown;
  ASSERT_THAT(run.err, ::testing::StartsWith(expected_prefix));
  EXPECT_EQ(run.err, expected_prefix + std::string(4096 - shown.size(), 'x') + "\u2026\n\n");
}

// `zelk skill` of a hosted version: acquired, verified, installed and run
// with its provenance; the second run acquires again but finds the install
// in place.
TEST_F(HostedRegistry, SkillRunsASignedHostedVersionAndReusesItsInstall) {
  IN_PRIVATE_NETWORK();
  registry::testing::store_version(path("hosted"), registry::testing::signed_stored_version(signer_, "acme-key"));
  auto env = trusting({{"ZELK_REGISTRY_URL", kPublicBase}});
  for (const auto& [name, value] : signing_env()) env.emplace(name, value);
  auto first = zelk({"skill", "acme/tool@1.0.0", "--json"}, env);
  ASSERT_EQ(first.status, 0) << first.err << first.out;
  const base::JsonValue provenance = at(parse_json(first.out), "registry_provenance");
  EXPECT_EQ(at(provenance, "registry_source"), base::JsonValue("remote " + kPublicBase));
  EXPECT_EQ(at(provenance, "registry_key_id"), base::JsonValue("acme-key"));
  EXPECT_EQ(at(provenance, "trust_tier"), base::JsonValue("verified"));
  const std::vector<fs::path> installed = installed_skill_files(path("home/registry-skills"));
  ASSERT_EQ(installed.size(), 1u);
  const auto written = fs::last_write_time(installed[0]);

  auto second = zelk({"skill", "acme/tool@1.0.0"}, env);
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_THAT(second.out, HasSubstr("  registry_source: remote " + kPublicBase + "\n"));
  EXPECT_EQ(installed_skill_files(path("home/registry-skills")), installed);
  EXPECT_EQ(fs::last_write_time(installed[0]), written);
  EXPECT_EQ(requests().as_array().size(), 2u);
  auto verified = zelk({"verify"}, verify_env());
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
}

// Eight first `zelk skill` installs race to create install.json: every
// acquisition carries the one id that won. (The runs themselves then stop
// for want of a receipt signer; the installs are done by then.)
TEST_F(HostedRegistry, EightFirstInstallsShareOneInstallationId) {
  IN_PRIVATE_NETWORK();
  registry::testing::store_version(path("hosted"), registry::testing::signed_stored_version(signer_, "acme-key"));
  std::vector<RunResult> runs(8);
  std::vector<std::thread> threads;
  for (auto& run : runs)
    threads.emplace_back([&] { run = zelk({"skill", "acme/tool@1.0.0"}, trusting({{"ZELK_REGISTRY_URL", kPublicBase}})); });
  for (auto& t : threads) t.join();
  const std::string id =
      parse_json(read_file(path("home/install.json"))).as_object().at("installation_id").as_string();
  EXPECT_TRUE(id.starts_with("inst_")) << id;
  size_t acquisitions = 0;
  const base::JsonValue seen = requests();
  for (const auto& request : seen.as_array()) {
    ++acquisitions;
    EXPECT_EQ(parse_json(request.as_object().at("body").as_string()).as_object().at("installation_id").as_string(), id);
  }
  EXPECT_EQ(acquisitions, 8u);
  for (const auto& run : runs) EXPECT_THAT(run.err, ::testing::Not(HasSubstr("install.json")));
}

}  // namespace
}  // namespace zelk
