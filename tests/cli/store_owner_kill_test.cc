// Root's first run in a user's fresh project (a `sudo zelk` there), killed
// at each step where it makes a directory or file or gives one away: strace
// kills it on entering the Nth call of each such kind. Whatever moment the
// kill takes, the user's next run seals, `zelk verify` passes, the user can
// remove `.zelk`, and after that next run nothing below the project is
// root's, nor is anything the killed run left under a temporary name.
//
// ZELK_OWNER_KILLS=all kills at every such call of the run (about thirty);
// by default, for CI, at the first and the last of each kind.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/base/atomic_file.h"

namespace zelk {
namespace {

const char kStrace[] = "/usr/bin/strace";

// The calls that make or give away what a store write leaves: directories
// made, files and directories given away, files linked or renamed into place.
const std::vector<std::string> kMakingCalls = {"mkdirat", "fchown", "linkat", "renameat", "renameat2"};


// Every entry below `dir` (links not followed) that is root's.
std::vector<std::string> roots_entries(const fs::path& dir) {
  std::vector<std::string> found;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) == 0 && st.st_uid == 0) found.push_back(it->path().lexically_relative(dir));
  }
  EXPECT_FALSE(ec) << ec.message();
  return found;
}

// Every entry below `dir` named as a temporary file or a directory made
// aside is: what a killed writer or maker left.
std::vector<std::string> temporary_entries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::recursive_directory_iterator(dir))
    if (base::parse_temporary_file_name(entry.path().filename().string()))
      found.push_back(entry.path().lexically_relative(dir));
  return found;
}

class RootKilledInAUsersProject : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs root in another user's project";
    if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
    open_to_other_users(tmp_.path());
    fs::create_directories(root_home());
    fs::create_directories(user_home());
    give_to_nobody(user_home());
  }

  fs::path root_home() const { return tmp_.path() / "root-home"; }
  fs::path user_home() const { return tmp_.path() / "user-home"; }

  // A fresh project of the user's with a one-step graph, which makes every
  // kind of store entry: the store, its records, receipts, index and lock,
  // and a checkpoint under runs/; with `grant`, the step is granted
  // `build/out`, whose missing `build` zelk makes to bind it.
  fs::path fresh_project(const std::string& name, bool grant) const {
    const fs::path project = tmp_.path() / name;
    write_file(project / "g/SKILL.md", "---\nname: g\ndescription: owner kill test\n---\n");
    write_file(project / "g/X.yaml",
               std::string("skill: g\nrunners:\n  main:\n    type: graph\n    graph:\n      name: g\n      steps:\n"
                           "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo one']") +
                   (grant ? ", sandbox: {profile: workspace-write, writable_paths: [build/out]}" : "") + "}}\n");
    give_to_nobody(project);
    return project;
  }

  // Root's first run of the graph in `project` under strace with `options`.
  RunResult root_run_traced(const fs::path& project, std::vector<std::string> options) const {
    auto env = signing_env();
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = root_home().string();
    // The leak check cannot run under ptrace.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    for (const std::string& arg : {std::string(ZELK_BINARY), std::string("skill"), std::string("./g"),
                                   std::string("--input"), std::string("n=0")})
      options.push_back(arg);
    return testing::run_program(kStrace, options, {project, env, std::nullopt, std::chrono::seconds(120)});
  }

  // How many calls of each kind root's whole first run makes.
  std::map<std::string, int> calls_of_a_whole_run(bool grant) const {
    const fs::path project = fresh_project(grant ? "whole-granted" : "whole", grant);
    const fs::path log = tmp_.path() / "calls.log";
    std::string traced;
    for (const std::string& call : kMakingCalls) traced += (traced.empty() ? "" : ",") + call;
    RunResult whole = root_run_traced(project, {"-o", log.string(), "-e", "trace=" + traced});
    EXPECT_EQ(whole.status, 0) << whole.out << whole.err;
    std::map<std::string, int> calls;
    const std::string text = read_file(log);
    for (size_t at = 0; at < text.size();) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      for (const std::string& call : kMakingCalls)
        if (line.starts_with(call + "(")) ++calls[call];
      at = end == std::string::npos ? text.size() : end + 1;
    }
    return calls;
  }

  TempDir tmp_;
};

TEST_F(RootKilledInAUsersProject, AtEveryDirectoryAndFileItMakesLeavesNothingOfRootsThatTheUsersNextRunKeeps) {
  const char* setting = std::getenv("ZELK_OWNER_KILLS");
  const bool every = setting != nullptr && std::string(setting) == "all";
  int kills = 0;
  std::string counted;
  for (const bool grant : {false, true}) {
    SCOPED_TRACE(grant ? "a step granted build/out, which zelk makes" : "a step without a grant");
    const std::map<std::string, int> calls = calls_of_a_whole_run(grant);
    ASSERT_GT(calls.count("mkdirat") ? calls.at("mkdirat") : 0, 0);
    for (const auto& [call, count] : calls) {
      // By default the first call of each kind, where the project's `.zelk`
      // and the first files are made, and the last, where the index is.
      for (int n = 1; n <= count; ++n) {
        if (!every && n != 1 && n != count) continue;
        const std::string point = call + " " + std::to_string(n);
        SCOPED_TRACE("killed on entering " + point);
        const fs::path project =
            fresh_project(std::string(grant ? "granted-" : "project-") + call + "-" + std::to_string(n), grant);
        RunResult killed =
            root_run_traced(project, {"-o", "/dev/null", "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
        EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
        ++kills;

        RunResult next =
            run_zelk_as_nobody({"skill", "./g", "--input", "n=1"}, project, signing_env(), user_home());
        EXPECT_EQ(next.status, 0) << next.out << next.err;
        EXPECT_TRUE(next.out.starts_with("status: sealed\n")) << next.out;
        EXPECT_EQ(roots_entries(project), std::vector<std::string>{});
        EXPECT_EQ(temporary_entries(project), std::vector<std::string>{});
        RunResult verified = run_zelk_as_nobody({"verify"}, project, verify_env(), user_home());
        EXPECT_EQ(verified.status, 0) << verified.out << verified.err;
        EXPECT_TRUE(verified.out.ends_with("verification: ok\n")) << verified.out;
        testing::RunOptions as_user{project, {}, std::nullopt, std::chrono::seconds(60)};
        as_user.user = kNobody;
        RunResult removed = testing::run_program("/bin/rm", {"-rf", ".zelk"}, as_user);
        EXPECT_EQ(removed.status, 0) << removed.err;
        EXPECT_FALSE(fs::exists(fs::symlink_status(project / ".zelk")));
      }
    }
    counted += grant ? ";" : "";
    for (const auto& [call, count] : calls) counted += " " + call + " " + std::to_string(count);
  }
  std::printf("owner kill test: %d kills%s; a whole run makes%s\n", kills, every ? " (every call)" : "", counted.c_str());
}

}  // namespace
}  // namespace zelk
