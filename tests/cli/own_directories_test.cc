// Where zelk makes the directories it keeps for its own use (a sandbox's
// private directory, a fixture's workspace, a publish's staged copy), as an
// ordinary user sees it: a TMPDIR writable only by the user's own private
// group (umask 002 under user private groups, Debian's and Ubuntu's
// default) is the user's own; any other group's goes to /tmp. Where neither
// TMPDIR nor /tmp will do, each command says which directory others can
// change, why, and what to do instead.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <expected>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include "cli/skill_fixture.h"
#include "support/test_support.h"
#include "zelk/registry/registry_testing.h"

namespace zelk {
namespace {

// A readonly skill that prints its TMPDIR, the private directory zelk made.
void write_tmpdir_printer(const fs::path& dir) {
  write_file(dir / "SKILL.md", "---\nname: s\ndescription: prints its TMPDIR\n---\n");
  write_file(dir / "X.yaml", "skill: s\nrunners:\n  main:\n    type: cli-tool\n    command: sh\n"
                             "    args: [-c, 'echo \"$TMPDIR\"']\n    sandbox: {profile: readonly}\n");
}

// The user's environment: signing, PATH, HOME, and TMPDIR when not empty.
std::map<std::string, std::string> users_env(const fs::path& home, const fs::path& tmpdir) {
  auto env = signing_env();
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = home.string();
  if (!tmpdir.empty()) env["TMPDIR"] = tmpdir.string();
  return env;
}

// Users with umask 002 whose TMPDIR is a directory of theirs that a group
// may write: the user's own private group's keeps the sandbox's private
// directory, as does a TMPDIR zelk makes for them. A group is the user's
// private group only by the convention that makes one: their primary group,
// under their name, that no entry of the group database lists anyone else
// in and no other user has as primary group. nogroup, a group with another
// member, a team's setgid directory, a private group whose id a second
// group entry gives another user, a primary group under another name and
// one another user has too send it to /tmp.
TEST(OwnDirectories, ATmpdirOnlyTheUsersPrivateGroupMayWriteIsTheirOwn) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an ordinary user takes root, and the suite runs as uid " << ::geteuid();
  // Each one made here goes before the ones made ahead of it, however the
  // test ends: a user before the group that is its primary one, a user
  // sharing a primary group before the user whose own it is.
  struct Accounts {
    std::deque<testing::ThrowawayAccount> made;
    std::string why_not;
    ~Accounts() {
      while (!made.empty()) made.pop_back();
    }
    const testing::ThrowawayAccount* keep(std::expected<testing::ThrowawayAccount, std::string> account) {
      if (!account) {
        if (why_not.empty()) why_not = account.error();
        return nullptr;
      }
      return &made.emplace_back(std::move(*account));
    }
  } accounts;
  const auto* user = accounts.keep(testing::ThrowawayAccount::user());
  const auto* team = user ? accounts.keep(testing::ThrowawayAccount::group({user->name(), "nobody"})) : nullptr;
  // The group database holds "<owner>:x:<gid>:" and "<dup>:x:<gid>:<mate>".
  const auto* owner = accounts.keep(testing::ThrowawayAccount::user());
  const auto* mate = owner ? accounts.keep(testing::ThrowawayAccount::user()) : nullptr;
  const auto* dup = mate ? accounts.keep(testing::ThrowawayAccount::group({mate->name()}, owner->gid())) : nullptr;
  const auto* named = accounts.keep(testing::ThrowawayAccount::group({}));
  const auto* misnamed = named ? accounts.keep(testing::ThrowawayAccount::user(named->name())) : nullptr;
  const auto* sharer = accounts.keep(testing::ThrowawayAccount::user());
  const auto* cosharer = sharer ? accounts.keep(testing::ThrowawayAccount::user(sharer->name())) : nullptr;
  if (!team || !dup || !misnamed || !cosharer) GTEST_SKIP() << "the layouts' users and groups: " << accounts.why_not;
  if (const std::string why = why_who_cannot_run(Who::kNobody); !why.empty()) GTEST_SKIP() << why;
  TempDir tmp;
  open_to_other_users(tmp.path());
  // Each user's home, with the project.
  std::map<std::string, fs::path> homes;
  const auto home_of = [&](const testing::ThrowawayAccount& who) {
    auto [at, fresh] = homes.emplace(who.name(), tmp.path() / who.name());
    if (fresh) {
      write_tmpdir_printer(at->second / "project/s");
      EXPECT_EQ(testing::give_tree_to(at->second, who.uid(), who.gid()), std::nullopt);
      ::chmod(at->second.c_str(), 0750);
    }
    return at->second;
  };
  struct Row {
    std::string layout;
    const testing::ThrowawayAccount* who;
    std::string tmpdir;  // in the user's home
    gid_t group = 0;
    mode_t mode = 0;    // 0: missing, made by zelk
    bool kept = false;  // else /tmp
  };
  const Row rows[] = {
      {"~/tmp 0775 of the user's private group", user, "tmp", user->gid(), 0775, true},
      {"~/tmp2 2775 of the user's private group", user, "tmp2", user->gid(), 02775, true},
      {"a missing ~/made/tmp, made under umask 002", user, "made/tmp", 0, 0, true},
      {"~/ng 0775 of nogroup, which other users have as their primary group", user, "ng", 65534, 0775, false},
      {"~/team 0775 of a group with another member", user, "team", team->gid(), 0775, false},
      {"~/team2, a team's setgid 2775 directory", user, "team2", team->gid(), 02775, false},
      {"~/tmp 0775 of the user's private group, whose id a second group entry gives another user", owner, "tmp",
       owner->gid(), 0775, false},
      {"~/tmp2 2775 of the same", owner, "tmp2", owner->gid(), 02775, false},
      {"~/tmp 0775 of the user's primary group, which lists no one and no one else has, under another name",
       misnamed, "tmp", named->gid(), 0775, false},
      {"~/tmp 0775 of the user's own group, which another user has as primary group too", sharer, "tmp",
       sharer->gid(), 0775, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.layout);
    const fs::path home = home_of(*row.who);
    const fs::path tmpdir = home / row.tmpdir;
    if (row.mode != 0) {
      fs::create_directories(tmpdir);
      ASSERT_EQ(::chown(tmpdir.c_str(), row.who->uid(), row.group), 0);
      ASSERT_EQ(::chmod(tmpdir.c_str(), row.mode), 0);
    }
    const RunResult ran = run_as_account(
        *row.who, {"/bin/sh", "-c", "umask 002 && exec \"$0\" \"$@\"", ZELK_BINARY, "skill", "s", "--json"},
        home / "project", users_env(home, tmpdir));
    ASSERT_EQ(ran.status, 0) << ran.out << ran.err;
    std::string printed = at(at(parse_json(ran.out), "execution"), "stdout").as_string();
    ASSERT_TRUE(printed.ends_with("\n")) << printed;
    printed.pop_back();
    const fs::path made(printed);
    EXPECT_EQ(made.parent_path(), row.kept ? tmpdir : fs::path("/tmp"));
    EXPECT_TRUE(made.filename().string().starts_with("zelk-local-sandbox-")) << made;
  }
}

// Covers /tmp with $OPEN (a directory anyone may write, without the sticky
// bit), binds back at their places each directory of $BACK (one a line:
// the test's directory and the one zelk was built in, where they lie in
// /tmp), covers /proc with an empty directory when $NO_PROC is set, and runs
// the rest of the command line in $P.
constexpr const char* kCoverTmp = R"SH(
printf '%s\n' "$BACK" | while IFS= read -r dir; do
  [ -n "$dir" ] || continue
  mkdir -p "$OPEN/${dir#/tmp/}" && mount --bind "$dir" "$OPEN/${dir#/tmp/}" || exit 97
done || exit 97
mount --rbind "$OPEN" /tmp || exit 98
[ -z "$NO_PROC" ] || mount -t tmpfs -o mode=0755 none /proc || exit 96
cd "$P" && exec "$@"
)SH";

// `err` less the lines a sanitizer build adds where /proc is missing, which
// keeps it from reading its options and its threads ("==<pid>==...").
std::string without_sanitizer_notes(const std::string& err) {
  static const std::regex note("^==[0-9]+==.*\n", std::regex::multiline);
  return std::regex_replace(err, note, "");
}

// Where TMPDIR is a directory a group may write and /tmp one anyone may
// write without the sticky bit, a sandboxed run, `zelk dev` and a publish
// each say which directory others can change and why, for TMPDIR and for
// /tmp, and to set TMPDIR to a directory of the user's own, with /proc and
// where /proc is missing. Run by an ordinary user in a user namespace of
// their own, whose mounts cover /tmp and, for some rows, /proc.
TEST(OwnDirectories, WhereNeitherTmpdirNorTmpWillDoEachCommandSaysWhichWhyAndWhatToDo) {
  if (::geteuid() != 0) GTEST_SKIP() << "making an ordinary user takes root, and the suite runs as uid " << ::geteuid();
  auto user = testing::ThrowawayAccount::user();
  if (!user) GTEST_SKIP() << "no ordinary user could be made: " << user.error();
  {
    const RunResult probe = run_as_account(*user, {"/usr/bin/unshare", "-rm", "/bin/true"}, "/", {});
    if (probe.status != 0) GTEST_SKIP() << "an ordinary user gets no user namespace here: " << probe.err;
  }
  TempDir tmp;
  open_to_other_users(tmp.path());
  const fs::path own = tmp.path() / "user";
  const fs::path project = own / "project";
  const fs::path shared = own / "shared";
  const fs::path open = own / "open";
  write_tmpdir_printer(project / "s");
  write_file(project / "tools/fixture/cat/manifest.json",
             R"({"name": "fixture.cat", "source": {"type": "cli-tool", "command": "sh", "args": ["-c", "cat README.md"]}})");
  write_file(project / "tools/fixture/cat/fixtures/cat.yaml",
             "name: cat\ntarget: {kind: tool, ref: fixture.cat}\nworkspace:\n  files: {README.md: hello}\n"
             "expect: {status: success, output: {exact: hello}}\n");
  write_file(project / "hello/SKILL.md", "---\nname: hello\ndescription: a harnessed package\n---\n");
  write_file(project / "hello/X.yaml",
             "skill: hello\nrunners:\n  main: {type: cli-tool, command: sh, args: [-c, 'echo hello']}\n"
             "harness:\n  cases:\n    - {name: c, expect: {status: sealed}}\n");
  write_file(own / "cover.sh", kCoverTmp);
  fs::create_directories(own / "home");
  fs::create_directories(shared / "inner");
  fs::create_directory_symlink(shared / "inner", own / "link");
  // What the cover must leave in reach: the test's directory and zelk's.
  std::string back;
  for (const fs::path& dir : {tmp.path(), fs::path(ZELK_BINARY).parent_path()}) {
    const fs::path below = dir.lexically_relative("/tmp");
    if (!below.empty() && *below.begin() != "..") back += dir.string() + "\n";
  }
  fs::create_directories(open);
  ASSERT_EQ(testing::give_tree_to(own, user->uid(), user->gid()), std::nullopt);
  ::chmod(shared.c_str(), 0775);
  ::chmod(open.c_str(), 0777);

  // In the user's namespace their own group is group 0, and /tmp theirs.
  // Where /proc is missing, a directory is named by the path that reached
  // it: TMPDIR, and above it TMPDIR less its last name, or with ".." after
  // a link.
  const auto neither = [](const fs::path& tmpdir, const fs::path& group_writable) {
    return "neither " + tmpdir.string() + " nor /tmp will do for zelk's own directories: " + group_writable.string() +
           " is writable by group 0, and /tmp is writable by others; set TMPDIR to a directory of your own that no "
           "other user can change\n";
  };
  const std::string only_tmp = "/tmp will not do for zelk's own directories: /tmp is writable by others; set TMPDIR "
                               "to a directory of your own that no other user can change\n";
  const std::string sandbox = "zelk: runtime I/O failed while creating sandbox private temp dir: ";
  const fs::path inner = shared / "inner";
  const fs::path link = own / "link";
  struct Row {
    std::string name;
    std::vector<std::string> args;
    fs::path tmpdir;  // unset when empty
    bool no_proc;
    std::string err;
  };
  const Row rows[] = {
      {"a sandboxed run", {"skill", "s"}, shared, false, sandbox + neither(shared, shared)},
      {"a sandboxed run without TMPDIR", {"skill", "s"}, {}, false, sandbox + only_tmp},
      {"zelk dev, a fixture with a workspace", {"dev"}, shared, false, "zelk: dev failed: " + neither(shared, shared)},
      {"a publish of a package with a harness case",
       {"registry", "publish", "hello", "--registry-dir", "store", "--version", "1.0.0"},
       shared,
       false,
       "\n  ✗  failed to create temporary directory " + shared.string() + "/zelk-publish-profile-harness-: " +
           neither(shared, shared) + "\n"},
      {"a sandboxed run with TMPDIR below the directory", {"skill", "s"}, inner, false, sandbox + neither(inner, shared)},
      {"a sandboxed run with TMPDIR a link to that", {"skill", "s"}, link, false, sandbox + neither(link, shared)},
      {"zelk dev where /proc is missing", {"dev"}, shared, true, "zelk: dev failed: " + neither(shared, shared)},
      {"zelk dev without TMPDIR where /proc is missing", {"dev"}, {}, true, "zelk: dev failed: " + only_tmp},
      {"zelk dev with TMPDIR below the directory where /proc is missing", {"dev"}, inner, true,
       "zelk: dev failed: " + neither(inner, shared)},
      {"zelk dev with TMPDIR a link to that where /proc is missing", {"dev"}, link, true,
       "zelk: dev failed: " + neither(link, link / "..")},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto env = users_env(own / "home", row.tmpdir);
    env["OPEN"] = open.string();
    env["BACK"] = back;
    env["P"] = project.string();
    if (row.no_proc) env["NO_PROC"] = "1";
    std::vector<std::string> args = {"/usr/bin/unshare", "-rm", "/bin/sh", (own / "cover.sh").string(), ZELK_BINARY};
    args.insert(args.end(), row.args.begin(), row.args.end());
    const RunResult ran = run_as_account(*user, args, project, env);
    EXPECT_EQ(ran.status, 1) << ran.out << ran.err;
    EXPECT_EQ(row.no_proc ? without_sanitizer_notes(ran.err) : ran.err, row.err) << ran.out;
  }
}

// Operator trust in the signer of acme's skills, and the receipt signer.
std::map<std::string, std::string> trusting_acme(const registry::testing::OpensslSigner& signer,
                                                 std::map<std::string, std::string> env) {
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64", signer.public_key_base64());
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID", "acme-key");
  env.emplace("ZELK_REGISTRY_MANIFEST_TRUST_OWNER", "acme");
  return env;
}

// Root runs a signed version with HOME another user's link to a directory
// of root's: the install refuses the link in the words every store
// directory's refusal of another user's link has, naming it and both
// owners, and the directory it leads to gets nothing.
TEST(RegistryInstall, AHomeThroughAnotherUsersLinkIsRefusedInTheRefusalsOwnWords) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs as root with another user's link for HOME";
  const registry::testing::OpensslSigner signer;
  TempDir tmp;
  const fs::path theirs = tmp.path() / "theirs";
  const fs::path roots = tmp.path() / "roots";
  fs::create_directories(theirs);
  fs::create_directories(roots);
  fs::create_directory_symlink(roots, theirs / "home");
  give_to_nobody(theirs);
  registry::testing::store_signed_unsigned_and_tampered(signer, tmp.path() / "store");
  const auto before = testing::describe_tree(roots);
  auto env = trusting_acme(signer, users_env(theirs / "home", {}));
  env["ZELK_REGISTRY_DIR"] = (tmp.path() / "store").string();
  const RunResult ran = testing::run_program(ZELK_BINARY, {"skill", "acme/tool@1.0.0"},
                                             {tmp.path(), env, std::nullopt, std::chrono::seconds(120)});
  const std::string link = (theirs / "home").string();
  EXPECT_EQ(ran.status, 1) << ran.out;
  EXPECT_EQ(ran.err, "zelk: io error at " + link + ": " + link +
                         " is a symbolic link owned by uid 65534 leading to a directory owned by uid 0; zelk follows "
                         "another user's link only into that user's own directories\n");
  EXPECT_EQ(testing::describe_tree(roots), before);
}

}  // namespace
}  // namespace zelk
