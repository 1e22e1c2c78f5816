// Links in an ordinary user's home, met by that user's zelk and by root's
// with that user's HOME. The user's own links to their own dotfiles (in the
// zelk home, and where `zelk export` writes the agent hosts' folders) are
// followed as before; a link of theirs to something of root's is refused by
// name and leaves it exactly as it was; what root's export makes in the
// home is the user's, who then exports again and removes it.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skill_fixture.h"
#include "zelk/base/atomic_file.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

using testing::describe_tree;

const std::string kHomeLinkRefusal = " is a symbolic link, which store writes and zelk verify never follow";

// A directory of user 65534 that serves as that user's HOME, with a project
// holding the skill `s`; zelk runs there as root or as that user.
class HomeLinks : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "runs as root and as user 65534";
    open_to_other_users(tmp_.path());
  }

  fs::path fresh_user(const std::string& name) const {
    const fs::path user = tmp_.path() / name;
    testing::write_file(user / "project/s/SKILL.md", "---\nname: s\ndescription: exported skill\n---\n");
    give_to_nobody(user);
    return user;
  }

  static RunResult run(Who who, const fs::path& user, const std::vector<std::string>& args, const fs::path& cwd,
                       std::map<std::string, std::string> env = {}, std::optional<std::string> input = {}) {
    env["PATH"] = "/usr/bin:/bin";
    env["HOME"] = user.string();
    env["ZELK_EXPORT_BIN"] = "/usr/local/bin/zelk";
    testing::RunOptions o{cwd, std::move(env), std::move(input), std::chrono::seconds(120)};
    if (who == Who::kNobody) o.user = kNobody;
    return testing::run_program(ZELK_BINARY, args, o);
  }

  TempDir tmp_;
};

// The user links a host folder or the Codex rules file of their home to
// something of root's: root's rules file (0600), a directory of root's, and
// the skills folder of root's own export holding root's exported document.
// Root's export with the user's HOME refuses the link by name, and root's
// file and directories keep their bytes, owners and modes.
TEST_F(HomeLinks, RootsExportRefusesAUsersLinkToRootsThings) {
  struct Case {
    const char* name;
    fs::path link;   // below HOME
    fs::path rooted; // what it leads to, below root's directory
    std::vector<std::string> args;
    std::string context;  // the refusal's context, before the link's path
  };
  const Case cases[] = {
      {"the rules file, by export codex",
       ".codex/rules/default.rules",
       ".codex/rules/default.rules",
       {"export", "codex", "./s"},
       "reading "},
      {"the codex skills folder, by export codex",
       ".codex/skills",
       "skills",
       {"export", "codex", "./s"},
       "reading "},
      {"root's own claude skills folder, by an export claude that prunes",
       ".claude/skills",
       ".claude/skills",
       {"export", "claude"},
       "reading "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path user = fresh_user("user-" + std::to_string(&c - cases));
    const fs::path rootdir = tmp_.path() / ("root-" + std::to_string(&c - cases));
    testing::write_file(rootdir / ".codex/rules/default.rules", "root_rule()\n");
    ASSERT_EQ(::chmod((rootdir / ".codex/rules/default.rules").c_str(), 0600), 0);
    testing::write_file(rootdir / "skills/keep.txt", "root's\n");
    // Root's own export into root's own home leaves a document to prune.
    testing::write_file(rootdir / "old/SKILL.md", "---\nname: old\ndescription: gone later\n---\n");
    RunResult own = testing::run_program(
        ZELK_BINARY, {"export", "claude", "./old"},
        {rootdir, {{"PATH", "/usr/bin:/bin"}, {"HOME", rootdir.string()}}, std::nullopt, std::chrono::seconds(60)});
    ASSERT_EQ(own.status, 0) << own.err;
    ASSERT_TRUE(fs::exists(rootdir / ".claude/skills/old/SKILL.md"));
    const fs::path link = user / c.link;
    fs::create_directories(link.parent_path());
    fs::create_symlink(rootdir / c.rooted, link);
    give_to_nobody(user);
    const auto before = describe_tree(rootdir);

    RunResult ran = run(Who::kSuiteUser, user, c.args, user / "project");
    EXPECT_EQ(ran.status, 1) << ran.out;
    EXPECT_EQ(ran.err, "zelk: " + c.context + link.string() + ": " + link.string() + kHomeLinkRefusal + "\n");
    EXPECT_EQ(describe_tree(rootdir), before);
    EXPECT_EQ(testing::read_file(rootdir / ".codex/rules/default.rules"), "root_rule()\n");
    expect_all_of_nobody(user);
  }
}

// Without links, everything root's export makes in the user's home is the
// user's from the start, and the user's own rules file stays theirs with
// its mode: the user then exports both hosts again and removes the folders.
TEST_F(HomeLinks, RootsExportInAUsersHomeLeavesEverythingTheirs) {
  if (const std::string why = why_who_cannot_run(Who::kNobody); !why.empty()) GTEST_SKIP() << why;
  const fs::path user = fresh_user("user");
  testing::write_file(user / ".codex/rules/default.rules", "user_rule()\n");
  testing::write_file(user / "project/skills/t/SKILL.md", "---\nname: t\ndescription: second skill\n---\n");
  give_to_nobody(user);
  ASSERT_EQ(::chmod((user / ".codex/rules/default.rules").c_str(), 0640), 0);

  for (const char* target : {"claude", "codex"}) {
    RunResult ran = run(Who::kSuiteUser, user, {"export", target}, user / "project");
    EXPECT_EQ(ran.status, 0) << target << ": " << ran.err;
  }
  // A skill gone since: root's next export prunes its document as the user's.
  fs::remove_all(user / "project/skills/t");
  RunResult pruned = run(Who::kSuiteUser, user, {"export", "claude"}, user / "project");
  EXPECT_EQ(pruned.status, 0) << pruned.err;
  EXPECT_NE(pruned.out.find("pruned 1 stale file(s)\n- " + (user / ".claude/skills/t/SKILL.md").string() + "\n"),
            std::string::npos)
      << pruned.out;
  EXPECT_FALSE(fs::exists(user / ".claude/skills/t"));
  expect_all_of_nobody(user);
  EXPECT_EQ(testing::permission_bits(user / ".codex/rules/default.rules"), 0640u);
  EXPECT_TRUE(testing::read_file(user / ".codex/rules/default.rules").starts_with("user_rule()\n\n# >>> zelk-export"));

  for (const char* target : {"claude", "codex"}) {
    RunResult own = run(Who::kNobody, user, {"export", target, "./s"}, user / "project");
    EXPECT_EQ(own.status, 0) << target << ": " << own.err;
  }
  expect_all_of_nobody(user);
  expect_the_owner_removes(user / ".claude");
  expect_the_owner_removes(user / ".codex");
}

// Root's export into a user's home killed on entering each kind of call
// that makes, gives away or renames into place (its first and its last):
// the user's next export of both hosts works, leaves nothing of root's and
// nothing under a temporary name, and the user removes the host folders.
TEST_F(HomeLinks, RootsExportKilledAnywhereLeavesNothingOfRootsInTheHome) {
  if (const std::string why = why_who_cannot_run(Who::kNobody); !why.empty()) GTEST_SKIP() << why;
  const char kStrace[] = "/usr/bin/strace";
  if (::access(kStrace, X_OK) != 0) GTEST_SKIP() << kStrace << " is not installed";
  auto root_export = [&](const fs::path& user, const std::vector<std::string>& strace) {
    std::vector<std::string> args = strace;
    for (const char* arg : {ZELK_BINARY, "export", "codex", "./s"}) args.push_back(arg);
    // The leak check cannot run under ptrace.
    return testing::run_program(kStrace, args,
                                {user / "project",
                                 {{"PATH", "/usr/bin:/bin"}, {"HOME", user.string()}, {"ASAN_OPTIONS", "detect_leaks=0"}},
                                 std::nullopt,
                                 std::chrono::seconds(120)});
  };
  const std::vector<std::string> making = {"mkdir", "mkdirat", "fchown", "linkat", "rename", "renameat", "renameat2"};
  const fs::path whole = fresh_user("whole");
  const fs::path log = tmp_.path() / "calls.log";
  RunResult counted = root_export(whole, {"-o", log.string(), "-e", "trace=mkdir,mkdirat,fchown,linkat,rename,renameat,renameat2"});
  ASSERT_EQ(counted.status, 0) << counted.err;
  std::map<std::string, int> calls;
  const std::string text = testing::read_file(log);
  for (size_t at = 0; at < text.size(); at = text.find('\n', at) == std::string::npos ? text.size() : text.find('\n', at) + 1)
    for (const std::string& call : making)
      if (text.compare(at, call.size() + 1, call + "(") == 0) ++calls[call];
  ASSERT_FALSE(calls.empty());
  for (const auto& [call, count] : calls) {
    for (int n : {1, count}) {
      if (n == 0) continue;
      SCOPED_TRACE("killed on entering " + call + " " + std::to_string(n));
      const fs::path user = fresh_user("user-" + call + "-" + std::to_string(n));
      RunResult killed = root_export(user, {"-o", "/dev/null", "-e", "inject=" + call + ":signal=KILL:when=" + std::to_string(n)});
      EXPECT_EQ(killed.status, 128 + SIGKILL) << killed.out << killed.err;
      for (const char* target : {"claude", "codex"}) {
        RunResult own = run(Who::kNobody, user, {"export", target, "./s"}, user / "project");
        EXPECT_EQ(own.status, 0) << target << ": " << own.err;
      }
      expect_all_of_nobody(user);
      std::vector<std::string> left;
      for (const auto& [name, what] : describe_tree(user))
        if (base::parse_temporary_file_name(fs::path(name).filename().string())) left.push_back(name);
      EXPECT_EQ(left, std::vector<std::string>{});
      expect_the_owner_removes(user / ".claude");
      expect_the_owner_removes(user / ".codex");
    }
  }
}

// The user keeps the zelk home's files as links to their own dotfiles:
// `config.json`, `install.json`, `keys` and `registry`. The user, and root
// with the user's HOME, read through them, seal into the linked `keys`, and
// `config set` replaces the `config.json` link with a file of its own,
// leaving the dotfile as it was.
class OwnersLinksInTheHome : public HomeLinks, public ::testing::WithParamInterface<Who> {};

TEST_P(OwnersLinksInTheHome, AreFollowedIntoTheOwnersOwnDotfiles) {
  if (const std::string why = why_who_cannot_run(Who::kNobody); !why.empty()) GTEST_SKIP() << why;
  const Who who = GetParam();
  const registry::testing::OpensslSigner signer;
  const fs::path user = fresh_user("user");
  const fs::path dotfiles = user / "dotfiles";
  const std::string config = "{\"agent\": {\"model\": \"dotfile model\"}}\n";
  testing::write_file(dotfiles / "config.json", config);
  testing::write_file(dotfiles / "install.json",
                      "{\"version\": 1, \"installation_id\": \"inst_of_the_user\", \"created_at\": \"t\"}");
  fs::create_directories(dotfiles / "keys");
  fs::create_directories(dotfiles / "registry-skills");
  registry::testing::store_signed_unsigned_and_tampered(signer, dotfiles / "registry");
  fs::create_directories(user / ".zelk");
  for (const char* name : {"config.json", "install.json", "keys", "registry", "registry-skills"})
    fs::create_symlink(fs::path("../dotfiles") / name, user / ".zelk" / name);
  give_to_nobody(user);

  RunResult got = run(who, user, {"config", "get", "agent.model"}, user);
  EXPECT_EQ(got.status, 0) << got.err;
  const std::string model = "\n  \u2713  config  success\n  agent.model  dotfile model\n";
  EXPECT_EQ(got.out, model);
  RunResult listed = run(who, user, {"config", "list"}, user);
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_NE(listed.out.find("dotfile model"), std::string::npos) << listed.out;
  RunResult init = run(who, user, {"init", "-g"}, user);
  EXPECT_EQ(init.status, 0) << init.err;
  RunResult found = run(who, user, {"registry", "search", "tool"}, user / "project");
  EXPECT_EQ(found.status, 0) << found.err;
  EXPECT_NE(found.out.find("  - acme/tool@1.0.0\n"), std::string::npos) << found.out;
  // A registry version installs into the linked registry-skills, and runs.
  std::map<std::string, std::string> trusted = signing_env();
  trusted["ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64"] = signer.public_key_base64();
  trusted["ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID"] = "acme-key";
  trusted["ZELK_REGISTRY_MANIFEST_TRUST_OWNER"] = "acme";
  RunResult installed = run(who, user, {"skill", "acme/tool@1.0.0", "--json"}, user / "project", trusted);
  EXPECT_EQ(installed.status, 0) << installed.err << installed.out;
  EXPECT_FALSE(fs::is_empty(dotfiles / "registry-skills"));

  RunResult sealed = run(who, user, {"config", "set", "agent.api_key", "-"}, user, {}, "sk-of-the-user\n");
  EXPECT_EQ(sealed.status, 0) << sealed.err;
  EXPECT_FALSE(fs::is_symlink(user / ".zelk/config.json"));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(user / ".zelk/config.json")));
  EXPECT_EQ(testing::read_file(dotfiles / "config.json"), config);
  EXPECT_TRUE(fs::is_symlink(user / ".zelk/keys"));
  size_t sealed_files = 0;
  for (const auto& entry : fs::directory_iterator(dotfiles / "keys"))
    sealed_files += entry.path().filename().string().starts_with("local_agent_key_");
  EXPECT_EQ(sealed_files, 1u);
  RunResult again = run(who, user, {"config", "get", "agent.model"}, user);
  EXPECT_EQ(again.out, model) << again.err;
  expect_all_of_nobody(user);
  expect_the_owner_removes(user / ".zelk");
}

INSTANTIATE_TEST_SUITE_P(Users, OwnersLinksInTheHome, kEveryUser, who_name);

// A link of the user's own to their own file inside a project's `.zelk` is
// still refused: a cloned repository can carry links.
TEST_F(HomeLinks, AnOwnersLinkInAProjectsStateIsStillRefused) {
  if (const std::string why = why_who_cannot_run(Who::kNobody); !why.empty()) GTEST_SKIP() << why;
  const fs::path user = fresh_user("user");
  testing::write_file(user / "dotfiles/project.json",
                      "{\"version\": 1, \"project_id\": \"proj_of_the_user\", \"created_at\": \"t\"}");
  fs::create_directories(user / "project/.zelk");
  fs::create_symlink(user / "dotfiles/project.json", user / "project/.zelk/project.json");
  give_to_nobody(user);
  const auto before = describe_tree(user / "dotfiles");

  RunResult ran = run(Who::kNobody, user, {"init"}, user / "project");
  EXPECT_EQ(ran.status, 1) << ran.out;
  const fs::path link = user / "project/.zelk/project.json";
  EXPECT_EQ(ran.err, "zelk: reading project state " + link.string() + ": " + link.string() + kHomeLinkRefusal + "\n");
  EXPECT_EQ(describe_tree(user / "dotfiles"), before);
}

}  // namespace
}  // namespace zelk
