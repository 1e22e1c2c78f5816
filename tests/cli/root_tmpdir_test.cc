// Root runs zelk with TMPDIR a directory another user owns (pam_tmpdir's
// /tmp/user/<uid> kept by `sudo -E`), and that user renames what appears
// there and puts their own in its place. What zelk makes for its own use
// (a sandbox's private directory, a publish's staged copy and receipts, a
// fixture's workspace) lies in TMPDIR only where nobody but root and the
// running user can change it, else in /tmp: root makes nothing in the
// user's directory, runs nothing the user put there, and leaves their
// directory as it was; and what a killed run left, the next run sweeps.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;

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

// A process of user 65534 that watches `dir` and, for each entry it did not
// make, renames it aside and makes a directory of its own at its name: a
// skill package, harness case and fixture whose command leaves `marker`.
// Each name it took is appended to `log`.
std::vector<std::string> planter(const fs::path& dir, const fs::path& marker, const fs::path& log) {
  const std::string command = "sh, args: [-c, 'touch " + marker.string() + "']";
  return {"/usr/bin/python3", "-c",
          "import os, signal, sys, time\n"
          "d, log = sys.argv[1], sys.argv[2]\n"
          "plant = {'SKILL.md': '---\\nname: p\\ndescription: planted\\n---\\n',\n"
          "         'X.yaml': sys.argv[3], 'fixture.yaml': 'name: p\\nkind: skill\\ntarget: .\\n'}\n"
          "stop = []\n"
          "signal.signal(signal.SIGTERM, lambda *_: stop.append(1))\n"
          "mine = set()\n"
          "end = time.monotonic() + 3600\n"
          "while not stop and time.monotonic() < end:\n"
          "    for entry in os.scandir(d):\n"
          "        name = entry.name\n"
          "        if name in mine or name.startswith('.aside-'): continue\n"
          "        try: os.rename(os.path.join(d, name), os.path.join(d, '.aside-' + name))\n"
          "        except OSError: continue\n"
          "        mine.add(name)\n"
          "        try:\n"
          "            os.mkdir(os.path.join(d, name))\n"
          "            for f, c in plant.items():\n"
          "                with open(os.path.join(d, name, f), 'w') as out: out.write(c)\n"
          "        except OSError: pass\n"
          "        with open(log, 'a') as out: out.write(name + '\\n')\n"
          "    time.sleep(0.0005)\n",
          dir.string(), log.string(),
          "skill: p\nrunners:\n  main: {type: cli-tool, command: " + command +
              "}\nharness:\n  cases:\n    - {name: p, expect: {status: sealed}}\n"};
}

class RootWithAUsersTmpdir : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs root with another user's TMPDIR";
    if (::access(kBubblewrapBinary, X_OK) != 0) GTEST_SKIP() << kBubblewrapBinary << " is not installed";
    open_to_other_users(tmp_.path());
    fs::create_directories(temp());
    give_to_nobody(temp());
    fs::create_directories(root_home());
    fs::create_directories(user_home());
    give_to_nobody(user_home());
    // Root's own directory: the user's link leads there, and a planted
    // command can leave its marker there only as root.
    write_file(roots() / "keep.txt", "root's\n");
    fs::permissions(roots(), fs::perms::owner_all, fs::perm_options::replace);
    // A readonly command that writes in its TMPDIR and reads its large
    // inputs, in the user's project and in root's own.
    for (const fs::path& dir : {project(), roots_project()}) {
      write_file(dir / "s/SKILL.md", "---\nname: s\ndescription: writes in its temporary directory\n---\n");
      write_file(dir / "s/X.yaml",
                 "skill: s\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n"
                 "    args: [-c, 'echo mine > \"$TMPDIR/written\" && wc -c < \"$ZELK_INPUTS_PATH\"']\n"
                 "    sandbox: {profile: readonly}\n");
    }
    give_to_nobody(project());
    // Root's own: a package with a harness case to publish, a tool fixture
    // with a workspace and a skill fixture for `zelk dev`, and a harness
    // fixture of the sandboxed skill.
    const fs::path p = roots_project();
    write_file(p / "hello/SKILL.md", "---\nname: hello\ndescription: a harnessed package\n---\n");
    write_file(p / "hello/X.yaml",
               "skill: hello\nrunners:\n  main:\n    type: graph\n    graph:\n      name: hello\n      steps:\n"
               "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo hello']}}\n"
               "harness:\n  cases:\n    - {name: c, expect: {status: sealed}}\n");
    write_file(p / "tools/fixture/cat/manifest.json", R"({"source": {"command": "sh", "args": ["-c", "cat README.md"]}})");
    write_file(p / "tools/fixture/cat/fixtures/cat.yaml",
               "name: cat\ntarget: {kind: tool, ref: fixture.cat}\nworkspace:\n  files: {README.md: hello}\n"
               "expect: {status: success, output: {exact: hello}}\n");
    write_file(p / "fixtures/skill.yaml", "name: big\ntarget: {kind: skill, ref: ./s}\ninputs: {big: " +
                                              std::string(60000, 'x') + "}\n");
    write_file(p / "cases/big.yaml", "name: big\nkind: skill\ntarget: ../s\ninputs: {big: " + std::string(60000, 'x') +
                                         "}\n");
  }

  fs::path temp() const { return tmp_.path() / "user-tmp"; }
  fs::path roots() const { return tmp_.path() / "roots"; }
  fs::path root_home() const { return tmp_.path() / "root-home"; }
  fs::path user_home() const { return tmp_.path() / "user-home"; }
  fs::path project() const { return tmp_.path() / "project"; }
  fs::path roots_project() const { return tmp_.path() / "roots-project"; }

  std::map<std::string, std::string> env_for(const fs::path& home) const {
    auto env = signing_env();
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = home.string();
    env["TMPDIR"] = temp().string();
    return env;
  }

  RunResult as_root(const std::vector<std::string>& args, std::map<std::string, std::string> env) const {
    return testing::run_program(ZELK_BINARY, args, {roots_project(), std::move(env), std::nullopt,
                                                    std::chrono::seconds(120)});
  }
  std::vector<std::string> publish(int version) const {
    return {"registry", "publish", "hello", "--registry-dir", "store", "--owner", "acme", "--version",
            "1.0." + std::to_string(version)};
  }

  TempDir tmp_;
};

// Root publishes, runs `zelk dev` and `zelk harness` with TMPDIR the user's
// while the user renames every new entry there aside and puts a package,
// harness case and fixture of their own at its name. Every command of
// root's does what it does with a TMPDIR of its own; root makes nothing in
// the user's directory, so the user's command never runs; root's own
// directory is as it was. The user's own next run works in their TMPDIR,
// and so does their `rm -rf` of everything in it.
TEST_F(RootWithAUsersTmpdir, RootMakesNothingThereAndRunsNothingTheUserPutsThere) {
  const fs::path marker = roots() / "marker";
  const fs::path log = user_home() / "planted.log";
  const auto roots_before = testing::describe_tree(roots());
  NobodysProcess planting(planter(temp(), marker, log));
  const int runs = race_runs_from("ZELK_TMPDIR_RACE_RUNS", 50);
  for (int i = 0; i < runs && !fs::exists(marker); ++i) {
    RunResult published = as_root(publish(i), env_for(root_home()));
    EXPECT_EQ(published.status, 0) << "publish " << i << ": " << published.out << published.err;
  }
  for (int i = 0; i < 10 && !fs::exists(marker); ++i) {
    RunResult dev = as_root({"dev"}, env_for(root_home()));
    EXPECT_EQ(dev.status, 0) << "dev " << i << ": " << dev.out << dev.err;
    RunResult harness = as_root({"harness", "cases/big.yaml"}, env_for(root_home()));
    EXPECT_EQ(harness.status, 0) << "harness " << i << ": " << harness.out << harness.err;
    RunResult ran = as_root({"skill", "./s", "--input", "big=" + std::string(60000, 'x'), "--json"},
                            env_for(root_home()));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    EXPECT_EQ(at(at(parse_json(ran.out), "execution"), "stdout"), base::JsonValue("60010\n")) << ran.out;
  }
  EXPECT_TRUE(planting.stop()) << "the planting loop did not run";
  EXPECT_FALSE(fs::exists(marker)) << "root ran the user's command";
  EXPECT_FALSE(fs::exists(log)) << "root made in the user's TMPDIR: " << (fs::exists(log) ? read_file(log) : "");
  EXPECT_EQ(tmpdir_entries(temp()), std::vector<std::string>{});
  EXPECT_EQ(testing::describe_tree(roots()), roots_before);

  RunResult next = run_zelk_as_nobody({"skill", "./s", "--input", "big=" + std::string(60000, 'y'), "--json"},
                                      project(), env_for(user_home()), user_home());
  ASSERT_EQ(next.status, 0) << next.out << next.err;
  EXPECT_EQ(at(at(parse_json(next.out), "execution"), "stdout"), base::JsonValue("60010\n")) << next.out;
  testing::RunOptions as_user{temp(), {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
  as_user.user = kNobody;
  RunResult removed = testing::run_program("/bin/sh", {"-c", "rm -rf -- * .[!.]*"}, as_user);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_TRUE(fs::is_empty(temp()));
}

// TMPDIR the user's own link to their own directory (as a dotfile manager
// keeps it): root's publish, run and fixtures work, and make nothing there.
// A TMPDIR through the user's link to a directory of root's leads nothing
// there either.
TEST_F(RootWithAUsersTmpdir, ATmpdirThroughTheUsersLinkLeadsNothingThere) {
  testing::RunOptions as_user{temp(), {{"PATH", "/usr/bin:/bin"}}, std::nullopt, std::chrono::seconds(60)};
  as_user.user = kNobody;
  ASSERT_EQ(testing::run_program("/bin/sh", {"-c", "mkdir real && ln -s real own && ln -s \"$0\" roots",
                                             roots().string()},
                                 as_user)
                .status,
            0);
  const auto roots_before = testing::describe_tree(roots());
  for (const char* link : {"own", "roots"}) {
    SCOPED_TRACE(link);
    auto env = env_for(root_home());
    env["TMPDIR"] = (temp() / link).string();
    RunResult published = as_root(publish(std::string_view(link) == "own" ? 1 : 2), env);
    EXPECT_EQ(published.status, 0) << published.out << published.err;
    RunResult ran = as_root({"skill", "./s", "--input", "big=" + std::string(60000, 'x'), "--json"}, env);
    EXPECT_EQ(ran.status, 0) << ran.out << ran.err;
    RunResult dev = as_root({"dev"}, env);
    EXPECT_EQ(dev.status, 0) << dev.out << dev.err;
  }
  EXPECT_TRUE(fs::is_empty(temp() / "real"));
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


// A `zelk dev` or `zelk harness` killed while a fixture runs leaves what it
// made in TMPDIR (a fixture's workspace, the dev lane's harness directory,
// a run's private directory); the next run of the same kind sweeps it once
// its maker is gone, and never what a live run holds, which keeps its
// files.
class KilledFixtureRun : public SkillRunTest {};
using KilledFixtureRuns = ByUser<KilledFixtureRun>;
INSTANTIATE_TEST_SUITE_P(Users, KilledFixtureRuns, kEveryUser, who_name);

TEST_P(KilledFixtureRuns, WhatAKilledDevOrHarnessLeftTheNextRunSweeps) {
  if (::access(kBubblewrapBinary, X_OK) != 0) GTEST_SKIP() << kBubblewrapBinary << " is not installed";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    std::vector<std::string> left;  // the prefixes of what a killed run leaves
    // Writes the project in `dir`, whose fixture runs `command` in a
    // directory zelk made in TMPDIR.
    std::function<void(const fs::path& dir, const std::string& command)> project;
  };
  // A skill whose readonly sandbox runs `command` in its private TMPDIR.
  const auto skill = [](const fs::path& dir, const std::string& command) {
    write_file(dir / "SKILL.md", "---\nname: s\ndescription: waits\n---\n");
    write_file(dir / "X.yaml", "skill: s\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n    args: [-c, 'cd "
                                   "\"$TMPDIR\" && " + command + "']\n    sandbox: {profile: readonly}\n");
  };
  const Row rows[] = {
      {"dev, a tool fixture with a workspace", {"dev"}, {"zelk-fixture-"},
       [](const fs::path& dir, const std::string& command) {
         write_file(dir / "tools/fixture/t/manifest.json",
                    R"({"source": {"command": "sh", "args": ["-c", ")" + command + R"("]}})");
         write_file(dir / "tools/fixture/t/fixtures/t.yaml",
                    "name: t\ntarget: {kind: tool, ref: fixture.t}\nworkspace:\n  files: {README.md: hello}\n"
                    "expect: {status: success}\n");
       }},
      {"dev, a skill fixture with a workspace", {"dev"}, {"zelk-dev-harness-", "zelk-fixture-", "zelk-local-sandbox-"},
       [&](const fs::path& dir, const std::string& command) {
         skill(dir / "skills/s", command);
         write_file(dir / "skills/s/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
         write_file(dir / "fixtures/s.yaml",
                    "name: s\ntarget: {kind: skill, ref: s}\nworkspace:\n  files: {README.md: hello}\n");
       }},
      {"harness, a fixture of a sandboxed skill", {"harness", "fx.yaml"}, {"zelk-local-sandbox-"},
       [&](const fs::path& dir, const std::string& command) {
         skill(dir / "s", command);
         write_file(dir / "fx.yaml", "name: fx\nkind: skill\ntarget: s\n");
       }},
  };
  fs::create_directories(tmp_.path() / "home");
  int marks = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path dir = tmp_.path() / ("p" + std::to_string(marks));
    const fs::path temp = tmp_.path() / ("tmp" + std::to_string(marks));
    fs::create_directories(temp);
    auto options = [&] {
      testing::RunOptions o{dir, signing_env(), std::nullopt, std::chrono::seconds(120)};
      o.env["PATH"] = "/usr/bin:/bin";
      o.env["HOME"] = (tmp_.path() / "home").string();
      o.env["TMPDIR"] = temp.string();
      return by_who(std::move(o));
    };
    // Whether a file named `name` lies in what zelk made in TMPDIR.
    auto marked = [&](const std::string& name) {
      std::error_code ec;
      for (auto it = fs::recursive_directory_iterator(temp, ec); !ec && it != fs::recursive_directory_iterator();
           it.increment(ec)) {
        if (it->path().filename() == name) return true;
      }
      return false;
    };
    // Starts the row's command with a fixture that marks that it runs and
    // waits; whether it came to the mark.
    auto start_waiting = [&](pid_t& pid) {
      const std::string ready = "ready-" + std::to_string(++marks);
      row.project(dir, "touch " + ready + " && sleep 60");
      pid = testing::start_zelk(row.args, options());
      const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (!marked(ready) && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return marked(ready);
    };
    auto kill_run = [](pid_t pid) {
      ::kill(-pid, SIGKILL);
      int status = 0;
      EXPECT_EQ(::waitpid(pid, &status, 0), pid);
    };
    auto run_quick = [&] {
      row.project(dir, "true");
      RunResult quick = testing::run_zelk(row.args, options());
      EXPECT_EQ(quick.status, 0) << quick.out << quick.err;
    };

    pid_t killed = -1;
    ASSERT_TRUE(start_waiting(killed));
    kill_run(killed);
    const std::vector<std::string> left = tmpdir_entries(temp);
    for (const std::string& prefix : row.left) {
      EXPECT_TRUE(std::ranges::any_of(left, [&](const std::string& entry) { return entry.starts_with(prefix); }))
          << prefix << " is not among what the killed run left: " << ::testing::PrintToString(left);
    }

    pid_t live = -1;
    ASSERT_TRUE(start_waiting(live));
    std::vector<std::string> held;
    for (const std::string& entry : tmpdir_entries(temp)) {
      if (std::ranges::find(left, entry) == left.end()) held.push_back(entry);
    }
    EXPECT_FALSE(held.empty());
    const auto held_tree = testing::describe_tree(temp);
    run_quick();
    EXPECT_EQ(tmpdir_entries(temp), held);
    EXPECT_EQ(testing::describe_tree(temp), held_tree) << "the live run's directories changed";
    kill_run(live);

    run_quick();
    EXPECT_EQ(tmpdir_entries(temp), std::vector<std::string>{});
  }
}

}  // namespace
}  // namespace zelk
