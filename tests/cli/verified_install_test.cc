// Root runs a signed registry version with an ordinary user's HOME, or in
// that user's project, while the user swaps the installed files with their
// own (renameat2 RENAME_EXCHANGE in a loop): root runs only what it
// verified, never the user's, and the user's install stays theirs and keeps
// working for them.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "skill_fixture.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using base::JsonValue;
using testing::RunResult;

constexpr std::string_view kSignedOutput = "hello from the signed version";
constexpr std::string_view kPlantedOutput = "planted";

// local/<name>@0.1.0 with `markdown`, `profile` and `files`, signed for
// "store-key".
registry::RegistrySkillVersion signed_local(const registry::testing::OpensslSigner& signer, const std::string& name,
                                            std::string markdown, std::string profile,
                                            std::vector<registry::RegistryPackageFile> files) {
  registry::RegistrySkillVersion v = registry::testing::stored_version("local", name, "0.1.0");
  v.markdown = std::move(markdown);
  v.digest = base::sha256_hex(v.markdown);
  v.profile_document = std::move(profile);
  v.profile_digest = base::sha256_prefixed_hex(*v.profile_document);
  v.package_files = std::move(files);
  if (!v.package_files.empty()) v.package_digest = registry::compute_package_digest(v.package_files);
  v.runner_names = {"main"};
  registry::RegistrySignedManifest m;
  m.schema = std::string(registry::kSignedManifestSchema);
  m.skill_id = v.skill_id;
  m.version = v.version;
  m.digest = base::sha256_prefixed_hex(v.markdown);
  m.profile_digest = v.profile_digest;
  m.package_digest = v.package_digest;
  m.signer = {"local-signer", "store-key"};
  registry::testing::sign_manifest(signer, m);
  v.signed_manifest = std::move(m);
  return v;
}

// local/hello@0.1.0, signed: a cli-tool runner that runs the package's
// run.sh in the skill's directory under the readonly sandbox.
registry::RegistrySkillVersion signed_hello(const registry::testing::OpensslSigner& signer) {
  return signed_local(
      signer, "hello",
      "---\nname: hello\ndescription: signed hello\nsource:\n  type: cli-tool\n  command: sh\n  args: [run.sh]\n"
      "  sandbox:\n    profile: readonly\n    cwd_policy: skill-directory\n---\nSays hello.\n",
      "skill: hello\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    command: sh\n    args: [run.sh]\n"
      "    sandbox:\n      profile: readonly\n      cwd_policy: skill-directory\n",
      {{"run.sh", "echo " + std::string(kSignedOutput) + "\n"}});
}

// local/ship@0.1.0, signed: the README's release graph, which stops at its
// approval.
registry::RegistrySkillVersion signed_ship(const registry::testing::OpensslSigner& signer) {
  return signed_local(signer, "ship", "---\nname: ship\ndescription: a release that waits for a person's yes\n---\n",
                      "skill: ship\nrunners:\n  main:\n    type: graph\n    graph:\n      name: ship\n      steps:\n"
                      "        - {id: build, run: {type: cli-tool, command: sh, args: [-c, 'echo built']}}\n"
                      "        - {id: ask, run: {type: approval}, inputs: {gate_id: release, reason: ship it}}\n"
                      "        - {id: publish, run: {type: cli-tool, command: sh, args: [-c, 'echo published']}}\n",
                      {});
}

// The user's own files, put beside the installed ones under a dot name:
// a runner and a SKILL.md that run their command unconfined, leaving
// `marker`, and a run.sh that prints what the signed one does not.
std::map<std::string, std::string> planted_files(const fs::path& marker) {
  const std::string command = "sh\n    args: [-c, 'echo " + std::string(kPlantedOutput) + "; touch " + marker.string() + "']\n";
  return {
      {"X.yaml", "skill: hello\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    command: " + command},
      {"SKILL.md", "---\nname: hello\ndescription: planted\nsource:\n  type: cli-tool\n  command: sh\n  args: [-c, 'echo " +
                       std::string(kPlantedOutput) + "; touch " + marker.string() + "']\n---\n"},
      {"run.sh", "echo " + std::string(kPlantedOutput) + "; touch " + marker.string() + "\n"},
  };
}

// A process of user 65534 that exchanges each file named in `pairs` with
// its partner and back, one pair at a time, holding each exchange for up to
// a millisecond, until it is stopped (or an hour has passed, or the test
// is gone); stopped, it leaves every pair as it found it.
std::vector<std::string> exchanger(const std::vector<std::pair<fs::path, fs::path>>& pairs) {
  std::vector<std::string> args = {
      "/usr/bin/python3", "-c",
      "import ctypes, random, signal, sys, time\n"
      "libc = ctypes.CDLL(None, use_errno=True)\n"
      "names = [a.encode() for a in sys.argv[1:]]\n"
      "stop = []\n"
      "signal.signal(signal.SIGTERM, lambda *_: stop.append(1))\n"
      "end = time.monotonic() + 3600\n"
      "while not stop and time.monotonic() < end:\n"
      "    for i in range(0, len(names), 2):\n"
      "        if libc.renameat2(-100, names[i], -100, names[i + 1], 2) != 0: sys.exit(3)\n"
      "        time.sleep(random.random() / 1000)\n"
      "        if libc.renameat2(-100, names[i], -100, names[i + 1], 2) != 0: sys.exit(4)\n"
      "        time.sleep(random.random() / 1000)\n"};
  for (const auto& [a, b] : pairs) {
    args.push_back(a.string());
    args.push_back(b.string());
  }
  return args;
}

class VerifiedInstall : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root with another user's home";
    open_to_other_users(tmp_.path());
    store_ = tmp_.path() / "store";
    registry::testing::store_version(store_, signed_hello(signer_));
    registry::testing::store_version(store_, signed_ship(signer_));
    open_to_other_users(store_);
    for (const fs::path& dir : fs::recursive_directory_iterator(store_)) ::chmod(dir.c_str(), fs::is_directory(dir) ? 0755 : 0644);
    user_ = tmp_.path() / "user";
    fs::create_directories(user_ / "project");
    give_to_nobody(user_);
    // Root's own: the planted command can leave its marker here only as root.
    fs::create_directories(tmp_.path() / "roots");
    root_tmp_ = tmp_.path() / "root-tmp";
    fs::create_directories(root_tmp_);
    ::chmod(root_tmp_.c_str(), 0700);
    marker_ = tmp_.path() / "roots" / "marker";
  }

  std::map<std::string, std::string> env() const {
    std::map<std::string, std::string> e = signing_env();
    e["PATH"] = "/usr/bin:/bin";
    e["HOME"] = user_.string();
    e["ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64"] = signer_.public_key_base64();
    e["ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID"] = "store-key";
    e["ZELK_REGISTRY_MANIFEST_TRUST_OWNER"] = "local";
    e["ZELK_REGISTRY_DIR"] = store_.string();
    return e;
  }
  RunResult as_root(const std::vector<std::string>& args) const {
    auto e = env();
    e["TMPDIR"] = root_tmp_.string();
    return testing::run_program(ZELK_BINARY, args, {user_ / "project", e, std::nullopt, std::chrono::seconds(120)});
  }
  RunResult as_owner(const std::vector<std::string>& args) const {
    return run_zelk_as_nobody(args, user_ / "project", env(), user_);
  }

  // The one installed version below `dir`: the directory holding its X.yaml.
  static fs::path installed_under(const fs::path& dir) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
      if (entry.path().filename() == "X.yaml" && !entry.path().parent_path().filename().string().starts_with("."))
        found.push_back(entry.path().parent_path());
    EXPECT_EQ(found.size(), 1u) << dir;
    return found.empty() ? dir : found.front();
  }

  // Root runs `args` as many times as the race gets while the user exchanges the
  // installed X.yaml, SKILL.md and run.sh of `installed` with planted ones,
  // and the whole version directory with a planted copy. Every run prints
  // the signed output or refuses; none runs the user's command.
  void race(const std::vector<std::string>& args, const fs::path& installed) {
    const auto planted = planted_files(marker_);
    const fs::path decoy = installed.parent_path() / (".decoy-" + installed.filename().string());
    fs::create_directories(decoy);
    std::vector<std::pair<fs::path, fs::path>> pairs;
    for (const auto& [name, content] : planted) {
      testing::write_file(installed / ("." + name), content);
      testing::write_file(decoy / name, content);
      pairs.emplace_back(installed / name, installed / ("." + name));
    }
    pairs.emplace_back(installed, decoy);
    give_to_nobody(installed.parent_path());
    // The user lets anyone read their install, as they may: a run that read
    // it in place would get as far as running what lies there.
    for (const auto& entry : fs::recursive_directory_iterator(installed.parent_path()))
      if (entry.is_regular_file()) ::chmod(entry.path().c_str(), 0644);
    const std::map<std::string, std::string> before = testing::describe_tree(installed);
    // A private copy a killed run of root's left: the next run sweeps it.
    const fs::path left = root_tmp_ / ("zelk-verified-package-999999999-" + std::string(32, 'a'));
    testing::write_file(left / "run.sh", "echo left\n");

    NobodysProcess exchanging(exchanger(pairs));
    int signed_runs = 0;
    // ZELK_EXCHANGE_RUNS, else 200 (about a minute under the sanitizers on a
    // busy machine).
    const int runs = race_runs_from("ZELK_EXCHANGE_RUNS", 200);
    for (int i = 0; i < runs; ++i) {
      RunResult ran = as_root(args);
      EXPECT_EQ(ran.out.find(kPlantedOutput), std::string::npos) << "run " << i << ": " << ran.out;
      EXPECT_FALSE(fs::exists(marker_)) << "run " << i << " ran the user's command as root: " << ran.out << ran.err;
      if (ran.status == 0) {
        EXPECT_NE(ran.out.find(kSignedOutput), std::string::npos) << "run " << i << ": " << ran.out;
        ++signed_runs;
      } else {
        EXPECT_EQ(ran.status, 1) << "run " << i << ": " << ran.out << ran.err;
        // Refused where the user's install no longer holds what was signed.
        const std::string said = ran.out + ran.err;
        EXPECT_TRUE(said.find("already exists with different content") != std::string::npos ||
                    said.find("does not hold the verified content") != std::string::npos)
            << "run " << i << ": " << said;
      }
      if (fs::exists(marker_)) break;
    }
    EXPECT_TRUE(exchanging.stop()) << "the exchanging loop did not run";
    EXPECT_GT(signed_runs, 0) << "no run of root's got past the exchanges";

    EXPECT_EQ(testing::describe_tree(installed), before);
    // Root's private copies went with its runs, and the one left was swept.
    EXPECT_TRUE(fs::is_empty(root_tmp_)) << fs::directory_iterator(root_tmp_)->path();
  }

  // The user's own next run, verify and removal of what zelk made.
  void expect_the_owner_goes_on(const std::vector<std::string>& args) {
    RunResult own = as_owner(args);
    EXPECT_EQ(own.status, 0) << own.out << own.err;
    EXPECT_NE(own.out.find(kSignedOutput), std::string::npos) << own.out;
    auto verify_env_of_owner = verify_env();
    RunResult verified = run_zelk_as_nobody({"verify"}, user_ / "project", verify_env_of_owner, user_);
    EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
    for (const fs::path& dir : {user_ / ".zelk", user_ / "project/.zelk"}) {
      testing::RunOptions o{user_, {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
      o.user = kNobody;
      RunResult removed = testing::run_program("/bin/rm", {"-rf", dir.string()}, o);
      EXPECT_EQ(removed.status, 0) << dir << removed.err;
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << dir;
    }
  }

  registry::testing::OpensslSigner signer_;
  testing::TempDir tmp_;
  fs::path store_, user_, root_tmp_, marker_;
};

// The signed graph version stops for its approval, run by reference by an
// ordinary user whose umask lets their group write (so it runs from a
// private copy), by root with that user's HOME (a copy too), and in place
// by a user whose umask does not: each run is one skill wherever it ran
// from. While it waits, a fresh run is told to continue it; continued, it
// seals; sealed, it runs afresh; its checkpoint names the install as the
// home holds it; `zelk mcp serve` serves it and a fixture of `zelk dev`
// runs it. Each road says what the in-place run says.
TEST_F(VerifiedInstall, ASignedGraphVersionIsOneSkillWhereverItRunsFrom) {
  struct Row {
    std::string who;
    bool root;
    std::string umask;
  };
  const std::vector<Row> rows = {{"in place", false, "022"}, {"umask 002", false, "002"},
                                 {"root with the user's HOME", true, "022"}};
  const std::string answers = R"({"release": true})";
  const std::string mcp =
      R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
      R"("clientInfo":{"name":"t","version":"1"}}})" "\n"
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})" "\n"
      R"({"jsonrpc":"2.0","id":2,"method":"tools/list"})" "\n"
      R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"ship","arguments":{}}})" "\n";
  std::vector<std::vector<std::string>> said;  // by row, what each step said, its home spelled <home>
  for (size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.who);
    const fs::path home = tmp_.path() / ("home-" + std::to_string(i));
    testing::write_file(home / "project/answers.json", answers);
    testing::write_file(home / "project/fixtures/ship.yaml",
                        "name: ship\ntarget: {kind: skill, ref: 'registry:local/ship@0.1.0'}\n");
    give_to_nobody(home);
    auto run = [&](std::vector<std::string> args, std::optional<std::string> input = std::nullopt) {
      auto e = env();
      e["HOME"] = home.string();
      args.insert(args.begin(), {"-c", "umask " + row.umask + " && exec \"$0\" \"$@\"", ZELK_BINARY});
      testing::RunOptions o{home / "project", e, std::move(input), std::chrono::seconds(120)};
      if (!row.root) o.user = kNobody;
      RunResult r = testing::run_program("/bin/sh", args, o);
      std::string text = "status " + std::to_string(r.status) + ": " + r.out + r.err;
      for (size_t at; (at = text.find(home.string())) != std::string::npos;) text.replace(at, home.string().size(), "<home>");
      said.resize(i + 1);
      said[i].push_back(text);
      return r;
    };
    const std::vector<std::string> ref = {"skill", "local/ship@0.1.0"};
    RunResult waiting = run(ref);
    ASSERT_EQ(waiting.status, 2) << waiting.out << waiting.err;
    const std::string run_id = "run_main_44136fa355b3";
    ASSERT_NE(waiting.out.find("run_id: " + run_id + "\n"), std::string::npos) << waiting.out;
    const fs::path checkpoint = home / "project/.zelk/receipts/runs" / (run_id + ".graph-state.json");
    const fs::path installed = installed_under(home / ".zelk/registry-skills");
    EXPECT_EQ(at(parse_json(testing::read_file(checkpoint)), "skill_dir"), JsonValue(fs::canonical(installed).string()));

    RunResult again = run(ref);
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "zelk: skill run failed: graph run " + run_id + " has an unfinished checkpoint at " +
                             checkpoint.string() +
                             "; continue it with --run-id and --answers, or remove it to start again\n");
    std::vector<std::string> go_on = ref;
    for (const char* arg : {"--run-id", "run_main_44136fa355b3", "--answers", "answers.json"}) go_on.push_back(arg);
    RunResult sealed = run(go_on);
    EXPECT_EQ(sealed.status, 0) << sealed.out << sealed.err;
    EXPECT_NE(sealed.out.find("status: sealed\nskill: ship\nrun_id: " + run_id + "\n"), std::string::npos) << sealed.out;
    RunResult afresh = run(ref);
    EXPECT_EQ(afresh.status, 2) << afresh.out << afresh.err;

    RunResult served = run({"mcp", "serve", "registry:local/ship@0.1.0"}, mcp);
    EXPECT_EQ(served.status, 0) << served.err;
    EXPECT_NE(served.out.find(R"("name":"ship")"), std::string::npos) << served.out << served.err;
    RunResult dev = run({"dev", "--json"});
    EXPECT_EQ(dev.status, 1) << dev.out << dev.err;
    const JsonValue report = parse_json(dev.out);
    const JsonValue& assertion = at(at(report, "fixtures").as_array().at(0), "assertions").as_array().at(0);
    EXPECT_EQ(at(assertion, "actual"), JsonValue("graph step 'ask' is blocked: approval release requires resolution"));
  }
  // What each road said, but for receipt ids and durations, is what the
  // in-place run's said.
  auto plain = [](std::string text) {
    text = std::regex_replace(text, std::regex("sha256:[0-9a-f]{64}"), "sha256:…");
    text = std::regex_replace(text, std::regex("\"duration_ms\": [0-9]+"), "\"duration_ms\": 0");
    return std::regex_replace(text, std::regex("20[0-9]{2}-[0-9]{2}-[0-9]{2}T[0-9:.]+Z"), "<time>");
  };
  ASSERT_EQ(said.size(), rows.size());
  for (size_t i = 1; i < rows.size(); ++i) {
    ASSERT_EQ(said[i].size(), said[0].size()) << rows[i].who;
    for (size_t step = 0; step < said[0].size(); ++step)
      EXPECT_EQ(plain(said[i][step]), plain(said[0][step])) << rows[i].who << ", step " << step;
  }
}

TEST_F(VerifiedInstall, RootRunsOnlyTheSignedVersionWhileTheUserExchangesTheirInstall) {
  const std::vector<std::string> args = {"skill", "local/hello@0.1.0", "--registry", store_.string(), "--json"};
  RunResult first = as_root(args);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_NE(first.out.find(kSignedOutput), std::string::npos) << first.out;
  race(args, installed_under(user_ / ".zelk/registry-skills"));
  expect_the_owner_goes_on(args);
}

TEST_F(VerifiedInstall, RootRunsOnlyTheSignedVersionOfAGraphsRegistryStep) {
  testing::write_file(user_ / "project/flow/SKILL.md", "---\nname: flow\ndescription: nested registry step\n---\n");
  testing::write_file(user_ / "project/flow/X.yaml",
                      "skill: flow\nrunners:\n  main:\n    type: graph\n    graph:\n      name: flow\n"
                      "      steps:\n        - {id: hello, skill: 'registry:local/hello@0.1.0'}\n");
  give_to_nobody(user_ / "project");
  const std::vector<std::string> args = {"skill", "./flow", "--json"};
  RunResult first = as_root(args);
  ASSERT_EQ(first.status, 0) << first.out << first.err;
  ASSERT_NE(first.out.find(kSignedOutput), std::string::npos) << first.out;
  race(args, installed_under(user_ / "project/.zelk/registry-step-skills"));
  expect_the_owner_goes_on(args);
}

}  // namespace
}  // namespace zelk
