/*
 * Pins down which enforcer a sandbox declaration ends up with and the exact command line built for
 * it. The selection tests mostly run small shell scripts in place of the real tools, so that each
 * way a probe can succeed or fail is produced at will; two use the machine's own /usr/bin/bwrap.
 * The argument and profile tests fill a CommandToWrap, pass it on and compare the resulting text
 * or lists. Descriptors there are plain numbers such as 40 or 60: what counts is their order and
 * the number each is handed over as, from 5 up. Several tests change one CommandToWrap step by
 * step, so their blocks depend on order.
 */
#include "zelk/process/sandbox_enforcer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>

#include "support/test_support.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using kernel::SandboxProfile;
using zelk::testing::TempDir;

// Both candidate lists are empty, so the search finds nothing even on a machine that has
// bubblewrap, and the outcome rests on the declaration and the environment.
const EnforcerSearch kNothingInstalled{{}, {}};

// "tool" run in `dir`, its skill directory, under /usr/bin/bwrap.
CommandToWrap bubblewrapped_tool(const fs::path& dir) {
  // Network, system-call filter, supervisor and binds keep their defaults (off, -1 or empty); each
  // test turns on what it is about.
  CommandToWrap c;
  c.program = "tool";
  c.skill_dir = dir;
  c.cwd = dir;
  c.enforcer = SandboxEnforcer::bubblewrap("/usr/bin/bwrap");
  return c;
}

parser::SourceSandbox declared_sandbox(SandboxProfile profile, bool require = false) {
  parser::SourceSandbox s;
  s.profile = profile;
  // Without `require` the field keeps its default instead of being set to false, so the cases also
  // cover a declaration that does not mention enforcement.
  if (require) s.require_enforcement = true;
  return s;
}

fs::path write_script(const fs::path& path, const std::string& body) {
  // The probes start these files by path, so the interpreter line and the executable mode set
  // below are both needed; without them a probe would fail for the wrong reason.
  zelk::testing::write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(EnforcerSelection, WithoutAnEnforcerOnlyTheLocalSwitchLetsARunThrough) {
  // The same reason appears in the refusals and in the declared-policy-only result, with
  // 'readonly' filled in as the profile name.
  const std::string r = "local sandbox profile 'readonly' requires Linux bubblewrap or macOS sandbox-exec for "
                        "filesystem and network enforcement";
  struct Case {
    SandboxDecl decl;
    std::optional<std::string> allow;  // ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY
    // "refused" accepts any error without comparing its message; every other text must match in
    // full.
    std::string expected;
  };
  // The switch is trimmed and compared without regard to case, so " Local " lets the run through
  // while "1" and "true" do not. Required enforcement outranks it: the last case sets "local" and
  // is still refused, without the hint naming the switch, which could not help there.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "none"},
      {declared_sandbox(SandboxProfile::kUnrestrictedLocalDev), std::nullopt, "direct"},
      {declared_sandbox(SandboxProfile::kUnrestrictedLocalDev, true), "local",
       "sandbox violation: unrestricted-local-dev cannot satisfy required sandbox enforcement"},
      {declared_sandbox(SandboxProfile::kReadonly), std::nullopt,
       "sandbox violation: " + r +
           "; set ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY=local only for scoped local development runs that may "
           "proceed without OS sandbox enforcement"},
      {declared_sandbox(SandboxProfile::kReadonly), " Local ", "declared-policy-only: " + r},
      {declared_sandbox(SandboxProfile::kReadonly), "1", "refused"},
      {declared_sandbox(SandboxProfile::kReadonly), "true", "refused"},
      {declared_sandbox(SandboxProfile::kReadonly, true), "local", "sandbox violation: " + r},
  };
  for (const Case& c : cases) {
    base::Environment env;
    if (c.allow) env.set("ZELK_SANDBOX_ALLOW_DECLARED_POLICY_ONLY", *c.allow);
    // The result has two layers: an error, or an optional that is empty when nothing was declared.
    // The branches below test them in that order because `(*got)->kind` is valid only once both
    // hold a value.
    auto got = check_sandbox_enforcement_requirement(c.decl, env, kNothingInstalled);
    std::string text;
    if (!got) {
      text = c.expected == "refused" ? "refused" : got.error().message();
    } else if (!*got) {
      text = "none";
    } else if ((*got)->kind == SandboxEnforcer::Kind::kDirect) {
      text = "direct";
    } else {
      // Takes every kind but direct. A confining enforcer carries no reason, so if one were
      // returned here the text would end after the colon and match no case.
      text = "declared-policy-only: " + (*got)->reason;
    }
    EXPECT_EQ(text, c.expected) << c.allow.value_or("<unset>");
  }
}

TEST(EnforcerSelection, SandboxExecMustRefuseTheDenyProbeToCount) {
  TempDir dir;
  // Succeeds whatever profile it is given, so the run that should be denied looks as if
  // /etc/passwd had been read.
  fs::path lax = write_script(dir.path() / "lax", "exit 0");
  // Enforces: the allowing profile runs its command, anything else is refused.
  fs::path strict = write_script(dir.path() / "strict", "case \"$2\" in *'allow default'*) exit 0;; esac; exit 1");
  EXPECT_FALSE(probe_sandbox_exec(lax.string()));
  EXPECT_TRUE(probe_sandbox_exec(strict.string()));
  // A missing path and a directory come first, and neither is a regular file, so the search must
  // pass over both to reach the script. The empty first list rules bubblewrap out.
  EnforcerSearch search{{}, {(dir.path() / "missing").string(), dir.path().string(), strict.string()}};
  EXPECT_EQ(probe_local_sandbox("readonly", search), SandboxEnforcer::sandbox_exec(strict.string()));
  // Being found is not enough: the script exists and runs, but its failed proof leaves the same
  // result as having no tool at all.
  EXPECT_EQ(probe_local_sandbox("readonly", EnforcerSearch{{}, {lax.string()}}).kind,
            SandboxEnforcer::Kind::kDeclaredPolicyOnly);
}

TEST(EnforcerSelection, RealBubblewrapIsFoundProvenAndPreferred) {
  TempDir dir;
  fs::path strict = write_script(dir.path() / "strict", "case \"$2\" in *'allow default'*) exit 0;; esac; exit 1");
  EnforcerSearch search;
  // Only this list is replaced. The bubblewrap list keeps its default paths, so the test needs a
  // working bubblewrap at the first of them.
  search.sandbox_exec = {strict.string()};
  SandboxEnforcer got = probe_local_sandbox("readonly", search);
  EXPECT_EQ(got.kind, SandboxEnforcer::Kind::kBubblewrap);
  EXPECT_EQ(got.command, "/usr/bin/bwrap");
  // A bubblewrap that lets the deny probe read is no proof.
  fs::path lax = write_script(dir.path() / "bwrap", "exit 0");
  EXPECT_FALSE(probe_bubblewrap(lax.string()));
}

// Stand-ins that refuse the read and run the allowing probe's command, with or
// without root's capabilities: a child that keeps them could remount its binds.
TEST(EnforcerSelection, BubblewrapThatLeavesCapabilitiesIsNoProof) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, whose children hold capabilities";
  TempDir dir;
  struct Case {
    const char* name;
    const char* run;
    bool proven;
  };
  // Emptying the bounding set is enough for root: at the next exec its permitted capabilities are
  // limited by that set, so the probe's child finds itself with none.
  for (Case c : {Case{"keeps", "exec \"$@\"", false}, Case{"drops", "exec setpriv --bounding-set=-all -- \"$@\"", true}}) {
    // Any argument mentioning passwd marks the probe that must be denied, and exit 1 plays the
    // refusal. Otherwise the script drops bubblewrap's options up to and including "--", which
    // leaves the probe's own command in "$@" for the last line to run.
    fs::path stand_in = write_script(dir.path() / c.name, std::string("case \"$*\" in *passwd*) exit 1;; esac\n"
                                                                      "while [ \"$1\" != -- ]; do shift; done; shift\n") +
                                                              c.run);
    EXPECT_EQ(probe_bubblewrap(stand_in.string()), c.proven) << c.name;
  }
}

TEST(SeatbeltProfile, GrantsWritesExactlyToTheResolvedPaths) {
  TempDir dir;
  // Profile paths are resolved through links, so the expected text must start from the real path;
  // a temporary directory reached through a link would otherwise not match.
  fs::path root = fs::canonical(dir.path());
  // Created because the rule depends on what exists: a directory gets a literal and a subpath
  // rule, while new.txt, which does not exist, gets a literal alone.
  fs::create_directories(root / "out");
  CommandToWrap c;
  c.program = "tool";
  c.cwd = root;
  // "out" is relative and must be resolved against `cwd`. The last name tests escaping inside a
  // rule: the quote gains a backslash and the semicolon becomes "_", giving we\"ird_.
  c.writable_paths = {"out", root / "new.txt", root / "we\"ird;"};
  c.private_tmp = root / "tmp";
  const std::string base =
      "(version 1)\n(deny default)\n(allow process*)\n(allow sysctl*)\n(allow file-read*)\n"
      "(allow file-write* (literal \"/dev/null\"))";
  const std::string r = root.string();
  // Grants keep the order they were given in, with the private temporary directory last. That one
  // gets a subpath rule although the test never creates it.
  const std::string grants = "\n(allow file-write* (literal \"" + r + "/out\") (subpath \"" + r + "/out\"))" +
                             "\n(allow file-write* (literal \"" + r + "/new.txt\"))" +
                             "\n(allow file-write* (literal \"" + r + "/we\\\"ird_\"))" +
                             "\n(allow file-write* (literal \"" + r + "/tmp\") (subpath \"" + r + "/tmp\"))";
  EXPECT_EQ(seatbelt_profile(c), base + grants);
  c.network = true;
  // The network rules stand between the fixed lines and the grants, which stay the same.
  EXPECT_EQ(seatbelt_profile(c), base + "\n(allow network*)\n(allow mach-lookup)" + grants);
  c.enforcer = SandboxEnforcer::sandbox_exec("/usr/bin/sandbox-exec");
  c.args = {"a"};
  WrappedCommand wrapped = apply_sandbox_enforcer(c);
  EXPECT_EQ(wrapped.program, "/usr/bin/sandbox-exec");
  // The profile is passed as text after "-p", and the command follows directly, with no "--"
  // between them.
  EXPECT_EQ(wrapped.args, (std::vector<std::string>{"-p", seatbelt_profile(c), "tool", "a"}));
}

TEST(SeatbeltProfile, EscapingTable) {
  struct Case {
    const char* in;
    const char* out;
  };
  // Each replaced character yields one "_", so "(x);" becomes "_x__". The bytes c2 85 encode one
  // control character and give a single "_", while the two bytes of "é" pass unchanged: the text
  // is read as UTF-8 characters, not as bytes.
  for (Case c : {Case{"plain/path", "plain/path"}, Case{"a\"b", "a\\\"b"}, Case{"a\\b", "a\\\\b"},
                 Case{"(x);", "_x__"}, Case{"tab\there\x7f", "tab_here_"}, Case{"caf\xc3\xa9", "caf\xc3\xa9"},
                 Case{"c1\xc2\x85", "c1_"}}) {
    EXPECT_EQ(escape_seatbelt_text(c.in), c.out) << c.in;
  }
}

TEST(BubblewrapArguments, BindListIsCanonicalDedupedAndEntersTheCanonicalCwd) {
  TempDir dir;
  fs::path root = fs::canonical(dir.path());
  fs::create_directories(root / "repo" / "pkg" / "skill" / "data");
  // Two nested package.json files: the topmost one decides the workspace root, so "repo" is bound
  // and "repo/pkg" is not. That root equals `workspace`, and the two collapse into one bind.
  zelk::testing::write_file(root / "repo" / "package.json", "{}");
  zelk::testing::write_file(root / "repo" / "pkg" / "package.json", "{}");
  fs::create_directory_symlink(root / "repo" / "pkg" / "skill", root / "link");
  const std::string skill = (root / "repo/pkg/skill").string();
  CommandToWrap c;
  c.program = "tool";
  c.args = {"x"};
  c.skill_dir = root / "link";
  c.cwd = root / "link";  // reached through a link: binds and --chdir use the real path
  c.workspace = root / "repo";
  // The private temporary directory, then the grants' sources (a second
  // grant with the same source adds no bind), each opened by the
  // preparation.
  c.writable_binds = {{40, root / "tmp"}, {41, skill + "/data"}, {42, skill}, {43, skill + "//data"}};
  c.enforcer = SandboxEnforcer::bubblewrap("/usr/bin/bwrap");
  std::vector<std::string> expected = {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
                                       "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"};
  // The "-try" form skips a source that does not exist, which matters where a system has no
  // /lib64, for example.
  for (std::string p : {"/usr", "/bin", "/sbin", "/lib", "/lib64"}) {
    expected.insert(expected.end(), {"--ro-bind-try", p, p});
  }
  const std::string repo = (root / "repo").string();
  expected.insert(expected.end(), {"--ro-bind-try", repo, repo, "--ro-bind-try", skill, skill});
  // Writable binds come after the read-only ones because a later mount covers an earlier one:
  // `skill` is bound read-only above and becomes writable here. Descriptors 40, 41 and 42 are
  // named 5, 6 and 7, and the duplicate 43 takes no number.
  expected.insert(expected.end(), {"--bind-fd", "5", (root / "tmp").string(), "--bind-fd", "6", skill + "/data",
                                   "--bind-fd", "7", skill});
  // The link itself lies outside every bind, so entering the directory by that name would fail
  // inside the sandbox.
  expected.insert(expected.end(), {"--chdir", skill});
  BubblewrapSetup setup = bubblewrap_setup(c);
  EXPECT_EQ(setup.args, expected);
  EXPECT_EQ(setup.descriptors, (std::vector<int>{40, 41, 42}));

  WrappedCommand wrapped = apply_sandbox_enforcer(c);
  EXPECT_EQ(wrapped.program, "/usr/bin/bwrap");
  EXPECT_FALSE(wrapped.wait_status_report);
  EXPECT_EQ(wrapped.descriptors, (std::vector<int>{40, 41, 42}));
  // A copy, because `expected` is extended again below for the supervised form.
  std::vector<std::string> plain = expected;
  plain.insert(plain.end(), {"--", "tool", "x"});
  EXPECT_EQ(wrapped.args, plain);

  // The reporter is started from the descriptor its program is handed over
  // as (nothing is bound, and so nothing created, in the sandbox for it), and
  // first proves the posture: a host file no bind covers must not be seen.
  c.wait_status_reporter = true;
  wrapped = apply_sandbox_enforcer(c);
  EXPECT_TRUE(wrapped.wait_status_report);
  struct stat passwd {};
  // The expected self-check argument is built from this file's device and inode, so the test
  // cannot go on without them.
  ASSERT_EQ(::lstat("/etc/passwd", &passwd), 0);
  // Descriptor 4 lies just below the first one a command's own binds may take. The first "--" ends
  // bubblewrap's options, the second ends the supervisor's and leaves the declared program after
  // it.
  expected.insert(expected.end(), {"--", "/proc/self/fd/4", "zelk-wait-status",
                                   "--self-check=" + std::to_string(passwd.st_dev) + ":" +
                                       std::to_string(passwd.st_ino) + ":/etc/passwd",
                                   "--", "tool", "x"});
  EXPECT_EQ(wrapped.args, expected);
  c.wait_status_reporter = false;

  // Without network the system-call filter comes first of the descriptors.
  c.socket_filter_fd = 39;
  setup = bubblewrap_setup(c);
  // The first five arguments run from "--unshare-all" to "ALL", so the filter must fill positions
  // 5 and 6 and push "--proc" to 7.
  EXPECT_EQ(std::vector<std::string>(setup.args.begin() + 5, setup.args.begin() + 8),
            (std::vector<std::string>{"--seccomp", "5", "--proc"}));
  EXPECT_EQ(setup.descriptors, (std::vector<int>{39, 40, 41, 42}));
  // The filter takes number 5, so each bind moves up by one and `skill`, held by 42, goes from 7
  // to 8. The number must appear exactly once.
  EXPECT_EQ(std::count(setup.args.begin(), setup.args.end(), "8"), 1);

  c.network = true;
  // The filter belongs to a sandbox without network, so it is withdrawn together with turning the
  // network on.
  c.socket_filter_fd = -1;
  std::vector<std::string> with_net = bubblewrap_setup(c).args;
  // "--unshare-all" also cuts off the network, so the option that gives it back has to follow it.
  EXPECT_EQ(with_net[1], "--share-net");
  EXPECT_NE(std::find(with_net.begin(), with_net.end(), "/etc/resolv.conf"), with_net.end());
  EXPECT_EQ(std::find(with_net.begin(), with_net.end(), "--seccomp"), with_net.end());
}

// A workspace of "/" is bound beneath the sandbox's own /proc, /dev and
// /tmp, never over them.
TEST(BubblewrapArguments, ARootWorkspaceLiesBeneathTheSandboxesOwnProcDevAndTmp) {
  TempDir dir;
  const fs::path skill = fs::canonical(dir.path());
  CommandToWrap c = bubblewrapped_tool(skill);
  c.workspace = "/";
  // Mounts are made in argument order. Were "/" bound after "--proc", "--dev" and "--tmpfs", it
  // would hide all three and show the host's own instead.
  std::vector<std::string> expected = {"--unshare-all", "--die-with-parent", "--new-session", "--cap-drop", "ALL",
                                       "--ro-bind-try", "/", "/", "--proc", "/proc", "--dev", "/dev", "--tmpfs", "/tmp"};
  // These follow although "/" already contains them. The skill directory depends on it: under
  // /tmp, the fresh tmpfs would hide it until it is bound again.
  for (const std::string& p : std::vector<std::string>{"/usr", "/bin", "/sbin", "/lib", "/lib64", skill.string()}) {
    expected.insert(expected.end(), {"--ro-bind-try", p, p});
  }
  expected.insert(expected.end(), {"--chdir", skill.string()});
  EXPECT_EQ(bubblewrap_setup(c).args, expected);
}

// What is kept in place under a writable bind: bubblewrap's own binds when
// it starts the command itself, else the supervisor's, named in a plan and
// handed over in a row after the grants, bubblewrap leaving the supervisor
// the two capabilities that takes. The command stands where its resource
// limits go in front of it.
TEST(BubblewrapArguments, WhatIsKeptInPlaceIsTheSupervisorsToBindWhenItRunsInside) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path());
  CommandToWrap c = bubblewrapped_tool(ws);
  c.args = {"x"};
  c.writable_binds = {{40, ws}};
  // Parents first: binding "skills" after "skills/a" would cover the inner bind.
  c.fixed_binds = {{50, ws / "skills"}, {51, ws / "skills/a"}};
  c.readonly_over_binds = {{60, ws / "skills/a/X.yaml"}, {61, ws / "skills/a/fixtures"}};
  // Descriptor 40 is handed over as 5, so 50 and 51 become 6 and 7, and 60 and 61 become 8 and 9.
  // The read-only binds come last so that they lie on top of the directories holding them.
  const std::vector<std::string> kept_by_bubblewrap = {
      "--bind-fd", "6", (ws / "skills").string(), "--bind-fd", "7", (ws / "skills/a").string(),
      "--ro-bind-fd", "8", (ws / "skills/a/X.yaml").string(), "--ro-bind-fd", "9", (ws / "skills/a/fixtures").string()};
  // Finds `run` as an unbroken stretch, so an option counts only with its own values right behind
  // it.
  const auto has = [](const std::vector<std::string>& args, const std::vector<std::string>& run) {
    return std::search(args.begin(), args.end(), run.begin(), run.end()) != args.end();
  };
  const std::vector<std::string> caps = {"--cap-drop", "ALL", "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP"};

  BubblewrapSetup setup = bubblewrap_setup(c);
  EXPECT_TRUE(has(setup.args, kept_by_bubblewrap));
  EXPECT_FALSE(has(setup.args, {"--cap-add"}));
  EXPECT_EQ(setup.kept_plan, "");
  WrappedCommand wrapped = apply_sandbox_enforcer(c);
  EXPECT_EQ(wrapped.kept_plan, "");
  ASSERT_TRUE(wrapped.command_at);
  // Starting one before `command_at` includes the "--", which shows that the index points at the
  // program itself and not at the separator.
  EXPECT_EQ(std::vector<std::string>(wrapped.args.begin() + static_cast<std::ptrdiff_t>(*wrapped.command_at) - 1,
                                     wrapped.args.end()),
            (std::vector<std::string>{"--", "tool", "x"}));

  c.wait_status_reporter = true;
  setup = bubblewrap_setup(c);
  EXPECT_FALSE(has(setup.args, {"--bind-fd", "6"}));
  EXPECT_EQ(std::count(setup.args.begin(), setup.args.end(), "--ro-bind-fd"), 0);
  EXPECT_TRUE(has(setup.args, caps));
  // The kept descriptors are still handed over, in the same order, though no bubblewrap argument
  // names them any more.
  EXPECT_EQ(setup.descriptors, (std::vector<int>{40, 50, 51, 60, 61}));
  EXPECT_EQ(setup.kept_first, 6);
  // Each entry is a letter, a path and a NUL: "f" for a fixed bind, "r" for a read-only one, "w"
  // for the working directory, which comes last. The NULs are added as characters because a string
  // literal would end at one.
  const std::string plan = std::string("f") + (ws / "skills").string() + '\0' + "f" + (ws / "skills/a").string() +
                           '\0' + "r" + (ws / "skills/a/X.yaml").string() + '\0' + "r" +
                           (ws / "skills/a/fixtures").string() + '\0' + "w" + c.cwd.string() + '\0';
  EXPECT_EQ(setup.kept_plan, plan);
  // bubblewrap's own first process stays in "/": the supervisor enters the
  // working directory after what it keeps.
  EXPECT_TRUE(has(setup.args, {"--chdir", "/"}));
  EXPECT_FALSE(has(setup.args, {"--chdir", c.cwd.string()}));
  wrapped = apply_sandbox_enforcer(c);
  EXPECT_EQ(wrapped.kept_plan, plan);
  EXPECT_EQ(wrapped.descriptors, (std::vector<int>{40, 50, 51, 60, 61}));
  // The plan is the descriptor after the five above: 5 + 5.
  const auto reporter = std::find(wrapped.args.begin(), wrapped.args.end(), "zelk-wait-status");
  ASSERT_NE(reporter, wrapped.args.end());
  // The second number is `kept_first`: the kept descriptors start at 6, right after the one grant.
  EXPECT_EQ(*(reporter + 1), "--keep-binds=10:6");
  EXPECT_TRUE((reporter + 2)->starts_with("--self-check"));
  ASSERT_TRUE(wrapped.command_at);
  EXPECT_EQ(wrapped.args[*wrapped.command_at - 1], "--");
  EXPECT_EQ(std::vector<std::string>(wrapped.args.begin() + static_cast<std::ptrdiff_t>(*wrapped.command_at),
                                     wrapped.args.end()),
            (std::vector<std::string>{"tool", "x"}));

  // Nothing kept: bubblewrap leaves no capability at all.
  c.fixed_binds.clear();
  // The writable bind stays, which shows that a grant by itself asks for neither capabilities nor
  // a plan.
  c.readonly_over_binds.clear();
  setup = bubblewrap_setup(c);
  EXPECT_FALSE(has(setup.args, {"--cap-add"}));
  EXPECT_EQ(setup.kept_plan, "");
  wrapped = apply_sandbox_enforcer(c);
  EXPECT_EQ(std::find_if(wrapped.args.begin(), wrapped.args.end(),
                         [](const std::string& a) { return a.starts_with("--keep-binds"); }),
            wrapped.args.end());
}

// Started by a user other than root (or with a group other than root's),
// bubblewrap is told to keep root of its one user namespace, the one that
// owns the sandbox's mounts, and to leave the supervisor CAP_SETFCAP too,
// which is told whom to return to; root's sandbox stays as it was. Where
// bubblewrap keeps what is kept (set-user-ID, or the capability withheld),
// it binds them itself and leaves no capability, whoever runs it.
TEST(BubblewrapArguments, TheSupervisorBindsAsRootOfTheNamespaceThatOwnsTheMountsAndReturnsToTheUser) {
  TempDir dir;
  const fs::path ws = fs::canonical(dir.path());
  CommandToWrap c = bubblewrapped_tool(ws);
  c.wait_status_reporter = true;
  c.writable_binds = {{40, ws}};
  c.fixed_binds = {{50, ws / "skills"}};
  c.readonly_over_binds = {{60, ws / "skills/X.yaml"}};
  // Each of these lists ends with "--proc", the option that follows the capabilities. That makes a
  // match exact: any further "--cap-add" or "--uid" in between would break it.
  const std::vector<std::string> root = {"--cap-drop", "ALL", "--cap-add", "CAP_SYS_ADMIN", "--cap-add",
                                         "CAP_SETPCAP", "--proc"};
  const std::vector<std::string> user = {"--cap-drop", "ALL", "--cap-add", "CAP_SYS_ADMIN", "--cap-add", "CAP_SETPCAP",
                                         "--cap-add", "CAP_SETFCAP", "--uid", "0", "--gid", "0", "--proc"};
  const std::vector<std::string> none = {"--cap-drop", "ALL", "--proc"};
  struct Case {
    unsigned uid, gid;
    bool bubblewrap_keeps;
    std::vector<std::string> capabilities;
    std::string keep;  // the supervisor's keep-binds argument; empty: bubblewrap binds them
  };
  // Descriptors 40, 50 and 60 become 5, 6 and 7, so the plan is 8 and the kept ones start at 6.
  // The user and group to return to are appended unless both are 0; the third case shows that a
  // different group alone is enough.
  const Case cases[] = {
      {0, 0, false, root, "--keep-binds=8:6"},
      {1000, 1000, false, user, "--keep-binds=8:6:1000:1000"},
      {0, 65534, false, user, "--keep-binds=8:6:0:65534"},
      {1000, 1000, true, none, ""},
      {0, 0, true, none, ""},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::to_string(k.uid) + ":" + std::to_string(k.gid) + (k.bubblewrap_keeps ? " bubblewrap" : ""));
    // The same command serves every case, so all three fields are set each time and nothing
    // carries over.
    c.caller_uid = k.uid;
    c.caller_gid = k.gid;
    c.bubblewrap_keeps = k.bubblewrap_keeps;
    const WrappedCommand wrapped = apply_sandbox_enforcer(c);
    EXPECT_NE(std::search(wrapped.args.begin(), wrapped.args.end(), k.capabilities.begin(), k.capabilities.end()),
              wrapped.args.end());
    EXPECT_EQ(std::count(wrapped.args.begin(), wrapped.args.end(), "--uid"), k.capabilities == user ? 1 : 0);
    const auto keep = std::find_if(wrapped.args.begin(), wrapped.args.end(),
                                   [](const std::string& a) { return a.starts_with("--keep-binds"); });
    EXPECT_EQ(keep == wrapped.args.end() ? "" : *keep, k.keep);
    // Exactly one side may bind the definition: this bind appears when the supervisor has no
    // keep-binds argument, and is absent when it has one.
    const std::vector<std::string> by_bubblewrap = {"--ro-bind-fd", "7", (ws / "skills/X.yaml").string()};
    EXPECT_EQ(std::search(wrapped.args.begin(), wrapped.args.end(), by_bubblewrap.begin(), by_bubblewrap.end()) !=
                  wrapped.args.end(),
              k.keep.empty());
  }
}

// A bubblewrap runs set-user-ID for this process when the bit is set, the
// file is another user's, and its file system honours the bit.
TEST(EnforcerSelection, ABubblewrapRunsSetUserIdWhenItIsAnotherUsersSetUserIdFile) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file to another user";
  TempDir dir;
  struct Case {
    const char* name;
    mode_t mode;
    uid_t owner;
    bool set_user_id;
  };
  // "own" has the bit set but belongs to root, who runs the test, so starting it changes no
  // identity. The third differs in owner alone and does count.
  const Case cases[] = {{"plain", 0755, 0, false}, {"own", 04755, 0, false}, {"another's", 04755, 65534, true}};
  for (const Case& c : cases) {
    const fs::path copy = dir.path() / c.name;
    fs::copy_file("/usr/bin/bwrap", copy);
    // The owner is changed before the mode, since changing the owner of an executable clears its
    // set-user-ID bit.
    ASSERT_EQ(::chown(copy.c_str(), c.owner, c.owner), 0);
    ASSERT_EQ(::chmod(copy.c_str(), c.mode), 0);
    // The third case also needs a temporary directory on a file system that honours the bit; one
    // mounted nosuid would give false.
    EXPECT_EQ(bubblewrap_runs_set_user_id(copy.string()), c.set_user_id) << c.name;
  }
}

TEST(BubblewrapFailure, NamesTheProgramHowItEndedAndWhatItSaid) {
  struct Case {
    int wait_status;
    std::string said;
    std::string expected;
  };
  // The statuses are raw, as waitpid reports them: 1 << 8 is exit code 1, and a bare 9 is death by
  // signal 9. Trimming removes outer white space but keeps the newline between two messages, blank
  // output drops the colon as well, and a byte that is not valid UTF-8 becomes the replacement
  // character.
  const Case cases[] = {
      {1 << 8, "bwrap: eventfd(): Too many open files\n",
       "bubblewrap /usr/bin/bwrap could not set up the sandbox (exit status: 1): bwrap: eventfd(): Too many open "
       "files"},
      {1 << 8, " \n", "bubblewrap /usr/bin/bwrap could not set up the sandbox (exit status: 1)"},
      {9, "bwrap: a\nbwrap: b\n",
       "bubblewrap /usr/bin/bwrap could not set up the sandbox (signal: 9 (SIGKILL)): bwrap: a\nbwrap: b"},
      {1 << 8, "bwrap: \xff\n", "bubblewrap /usr/bin/bwrap could not set up the sandbox (exit status: 1): bwrap: \xEF\xBF\xBD"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(bubblewrap_setup_failure("/usr/bin/bwrap", c.wait_status, c.said), c.expected) << c.said;
  }
}

TEST(BubblewrapArguments, UnconfinedEnforcersLeaveTheCommandAlone) {
  CommandToWrap c;
  c.program = "tool";
  c.args = {"a", "b"};
  // No enforcer, direct and declared-policy-only must give the same result: the last records why
  // nothing confines the command but adds nothing to it.
  for (std::optional<SandboxEnforcer> e : {std::optional<SandboxEnforcer>(), std::optional(SandboxEnforcer::direct()),
                                           std::optional(SandboxEnforcer::declared_policy_only("r"))}) {
    c.enforcer = e;
    WrappedCommand w = apply_sandbox_enforcer(c);
    EXPECT_EQ(w.program, "tool");
    EXPECT_EQ(w.args, (std::vector<std::string>{"a", "b"}));
  }
}

TEST(BubblewrapArguments, DedupComparesComponents) {
  // "/a//b" has the same components as "/a/b" and is dropped. "/a/./b" stays because "." counts as
  // a component: paths are compared as written, without normalising them first.
  EXPECT_EQ(dedup_paths({"/a/b", "/a//b", "/a/./b", "/a", "/a/b"}),
            (std::vector<fs::path>{"/a/b", "/a/./b", "/a"}));
}

}  // namespace
}  // namespace zelk::process
