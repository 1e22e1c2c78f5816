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
#include <string>
#include <vector>

#include "skill_fixture.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using testing::RunResult;

constexpr std::string_view kSignedOutput = "hello from the signed version";
constexpr std::string_view kPlantedOutput = "planted";

// local/hello@0.1.0, signed: a cli-tool runner that runs the package's
// run.sh in the skill's directory under the readonly sandbox.
registry::RegistrySkillVersion signed_hello(const registry::testing::OpensslSigner& signer) {
  registry::RegistrySkillVersion v = registry::testing::stored_version("local", "hello", "0.1.0");
  v.markdown =
      "---\nname: hello\ndescription: signed hello\nsource:\n  type: cli-tool\n  command: sh\n  args: [run.sh]\n"
      "  sandbox:\n    profile: readonly\n    cwd_policy: skill-directory\n---\nSays hello.\n";
  v.digest = base::sha256_hex(v.markdown);
  v.profile_document =
      "skill: hello\nrunners:\n  main:\n    default: true\n    type: cli-tool\n    command: sh\n    args: [run.sh]\n"
      "    sandbox:\n      profile: readonly\n      cwd_policy: skill-directory\n";
  v.profile_digest = base::sha256_prefixed_hex(*v.profile_document);
  v.package_files = {{"run.sh", "echo " + std::string(kSignedOutput) + "\n"}};
  v.package_digest = registry::compute_package_digest(v.package_files);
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
