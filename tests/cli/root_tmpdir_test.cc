// Root runs zelk with TMPDIR a directory another user owns (pam_tmpdir's
// /tmp/user/<uid> kept by `sudo -E`), and that user renames what root makes
// there and puts links at its names. Every directory zelk makes in TMPDIR
// is reached only through the descriptor its maker returned, from its
// making to its removal, so nothing lands where the user's link leads and
// nothing of root's stays in the user's directory; and what a killed run
// left there, the next run sweeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <future>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

const char kTracer[] = "/usr/bin/strace";
const char kBubblewrapBinary[] = "/usr/bin/bwrap";

// The entries of `dir`, by name, and what each is: "<uid> dir|link|file".
std::vector<std::string> tmpdir_entries(const fs::path& dir) {
  std::vector<std::string> found;
  for (const auto& entry : fs::directory_iterator(dir)) {
    struct stat st {};
    if (::lstat(entry.path().c_str(), &st) != 0) continue;
    const char* kind = S_ISDIR(st.st_mode) ? "dir" : S_ISLNK(st.st_mode) ? "link" : "file";
    found.push_back(entry.path().filename().string() + " " + std::to_string(st.st_uid) + " " + kind);
  }
  std::sort(found.begin(), found.end());
  return found;
}

// The first entry of `dir` whose name starts with `prefix` and holds no
// ".making-", once there is one (within a minute), else "".
std::string wait_for_named_entry(const fs::path& dir, const std::string& prefix) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (std::chrono::steady_clock::now() < until) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(dir, ec)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with(prefix) && name.find(".making-") == std::string::npos) return name;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return "";
}

class RootWithAUsersTmpdir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs root with another user's TMPDIR";
    if (::access(kTracer, X_OK) != 0) GTEST_SKIP() << kTracer << " is not installed";
    if (::access(kBubblewrapBinary, X_OK) != 0) GTEST_SKIP() << kBubblewrapBinary << " is not installed";
    open_to_other_users(tmp_.path());
    fs::create_directories(temp());
    give_to_nobody(temp());
    fs::create_directories(root_home());
    fs::create_directories(user_home());
    give_to_nobody(user_home());
    // Root's own directory, which the user's link leads to.
    write_file(roots() / "keep.txt", "root's\n");
    fs::permissions(roots(), fs::perms::owner_all, fs::perm_options::replace);
    // A readonly command that writes in its TMPDIR and reads its large inputs.
    write_file(project() / "s/SKILL.md", "---\nname: s\ndescription: writes in its temporary directory\n---\n");
    write_file(project() / "s/X.yaml",
               "skill: s\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n"
               "    args: [-c, 'echo mine > \"$TMPDIR/written\" && wc -c < \"$ZELK_INPUTS_PATH\"']\n"
               "    sandbox: {profile: readonly}\n");
    give_to_nobody(project());
  }

  fs::path temp() const { return tmp_.path() / "user-tmp"; }
  fs::path roots() const { return tmp_.path() / "roots"; }
  fs::path root_home() const { return tmp_.path() / "root-home"; }
  fs::path user_home() const { return tmp_.path() / "user-home"; }
  fs::path project() const { return tmp_.path() / "project"; }

  std::map<std::string, std::string> env_for(const fs::path& home) const {
    auto env = signing_env();
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = home.string();
    env["TMPDIR"] = temp().string();
    // The leak check cannot run under ptrace.
    env["ASAN_OPTIONS"] = "detect_leaks=0";
    return env;
  }

  // Root's run of the skill with inputs too large for a variable, under
  // strace with `options`.
  RunResult root_run_traced(std::vector<std::string> options) const {
    for (const std::string& arg : {std::string(ZELK_BINARY), std::string("skill"), std::string("./s"),
                                   std::string("--input"), "big=" + std::string(60000, 'x'), std::string("--json")})
      options.push_back(arg);
    return testing::run_program(kTracer, options, {project(), env_for(root_home()), std::nullopt,
                                                   std::chrono::seconds(120)});
  }

  TempDir tmp_;
};

// Root's private directory is made in the user's TMPDIR; strace holds root
// for three seconds as the maker gives it its name, while the user renames
// it aside and links its name to a directory of root's. The command still
// writes, and reads its inputs, beneath the directory made; root's
// directory is byte for byte as it was; the directory renamed aside goes
// with everything in it, and the user's link stays. The user's own next
// run works, and so does their `rm -rf` of everything in their TMPDIR.
TEST_F(RootWithAUsersTmpdir, APrivateDirectoryRenamedAsideAndLinkedToRootsLeadsNothingThere) {
  // Which renameat2 of root's run names its private directory.
  const fs::path log = tmp_.path() / "renames.log";
  RunResult counted = root_run_traced({"-o", log.string(), "-e", "trace=renameat2"});
  ASSERT_EQ(counted.status, 0) << counted.out << counted.err;
  int naming = 0;
  {
    const std::string text = read_file(log);
    int n = 0;
    for (size_t at = 0; at < text.size() && naming == 0;) {
      const size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      if (line.starts_with("renameat2(")) {
        ++n;
        if (line.find("zelk-local-sandbox-") != std::string::npos && line.find(".making-") != std::string::npos)
          naming = n;
      }
      at = end == std::string::npos ? text.size() : end + 1;
    }
  }
  ASSERT_GT(naming, 0) << read_file(log);
  for (const auto& entry : fs::directory_iterator(temp())) fs::remove_all(entry.path());
  const auto roots_before = testing::describe_tree(roots());

  std::future<RunResult> run = std::async(std::launch::async, [&] {
    return root_run_traced({"-o", "/dev/null", "-e", "trace=renameat2", "-e",
                            "inject=renameat2:delay_exit=3000000:when=" + std::to_string(naming)});
  });
  const std::string name = wait_for_named_entry(temp(), "zelk-local-sandbox-");
  ASSERT_NE(name, "");
  testing::RunOptions as_user{temp(), {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
  as_user.user = kNobody;
  RunResult swapped =
      testing::run_program("/bin/sh", {"-c", "mv \"$0\" aside && ln -s \"$1\" \"$0\"", name, roots().string()}, as_user);
  ASSERT_EQ(swapped.status, 0) << swapped.err;
  RunResult ran = run.get();
  ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
  const base::JsonValue doc = parse_json(ran.out);
  EXPECT_EQ(at(at(doc, "execution"), "stdout"), base::JsonValue("60010\n")) << ran.out;

  EXPECT_EQ(testing::describe_tree(roots()), roots_before);
  EXPECT_EQ(tmpdir_entries(temp()), std::vector<std::string>{name + " 65534 link"});

  RunResult next = run_zelk_as_nobody({"skill", "./s", "--input", "big=" + std::string(60000, 'y'), "--json"},
                                      project(), env_for(user_home()), user_home());
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(at(at(parse_json(next.out), "execution"), "stdout"), base::JsonValue("60010\n")) << next.out;
  RunResult removed = testing::run_program("/bin/sh", {"-c", "rm -rf -- * .[!.]*"}, as_user);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(fs::is_empty(temp()));
}

// A TMPDIR whose path passes a link of the user's that leads to a
// directory of root's is refused, as such a link on the way to a store is,
// and nothing is made in root's directory.
TEST_F(RootWithAUsersTmpdir, ATmpdirThroughTheUsersLinkToRootsIsRefused) {
  testing::RunOptions as_user{temp(), {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
  as_user.user = kNobody;
  ASSERT_EQ(testing::run_program("/bin/ln", {"-s", roots().string(), "tmp"}, as_user).status, 0);
  const auto roots_before = testing::describe_tree(roots());
  auto env = env_for(root_home());
  env["TMPDIR"] = (temp() / "tmp").string();
  RunResult ran = testing::run_program(ZELK_BINARY, {"skill", "./s"}, {project(), env, std::nullopt,
                                                                       std::chrono::seconds(120)});
  EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
  EXPECT_EQ(ran.err, "zelk: runtime I/O failed while creating sandbox private temp dir: " + (temp() / "tmp").string() +
                         " is a symbolic link owned by uid 65534 leading to a directory owned by uid 0; zelk follows "
                         "another user's link only into that user's own directories\n");
  EXPECT_EQ(testing::describe_tree(roots()), roots_before);
}

// A publish killed while its harness case runs leaves its staged copy and
// its receipts' directory in TMPDIR; the next publish sweeps both, once
// their maker is gone, and leaves none of its own.
TEST(PublishKilled, WhatAKilledPublishLeftInTmpdirTheNextPublishSweeps) {
  TempDir tmp;
  const fs::path temp = tmp.path() / "temp";
  const fs::path ready = tmp.path() / "ready";
  fs::create_directories(temp);
  auto package = [&](const std::string& name, const std::string& command) {
    write_file(tmp.path() / name / "SKILL.md", "---\nname: " + name + "\ndescription: a harnessed package\n---\n");
    write_file(tmp.path() / name / "X.yaml",
               "skill: " + name +
                   "\nrunners:\n  main:\n    type: graph\n    graph:\n      name: " + name +
                   "\n      steps:\n        - {id: one, run: {type: cli-tool, command: sh, args: [-c, '" + command +
                   "']}}\nharness:\n  cases:\n    - {name: c, expect: {status: sealed}}\n");
  };
  package("slow", "touch " + ready.string() + " && sleep 60");
  package("quick", "echo quick");
  testing::RunOptions o{tmp.path(), signing_env(), std::nullopt, std::chrono::seconds(120)};
  o.env["PATH"] = "/usr/bin:/bin";
  o.env["TMPDIR"] = temp.string();
  o.env["ZELK_HOME"] = (tmp.path() / "home").string();
  auto publish = [](const std::string& name) {
    return std::vector<std::string>{"registry", "publish", name, "--registry-dir", "store", "--owner", "acme",
                                    "--version", "1.0.0"};
  };

  const pid_t pid = testing::start_zelk(publish("slow"), o);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(ready) && std::chrono::steady_clock::now() < until)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(ready));
  ::kill(-pid, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(temp)) left.push_back(entry.path().filename().string());
  std::sort(left.begin(), left.end());
  ASSERT_EQ(left.size(), 2u);
  EXPECT_TRUE(left[0].starts_with("zelk-publish-harness")) << left[0];
  EXPECT_TRUE(left[1].starts_with("zelk-publish-profile-harness-")) << left[1];

  RunResult next = testing::run_zelk(publish("quick"), o);
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(tmpdir_entries(temp), std::vector<std::string>{});
}

}  // namespace
}  // namespace zelk
