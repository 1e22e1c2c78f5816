#include "zelk/process/sandbox_paths.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"
#include "zelk/base/file_io.h"

namespace zelk::process {
namespace {

namespace fs = std::filesystem;
using kernel::SandboxCwdPolicy;
using kernel::SandboxProfile;
using zelk::testing::TempDir;

parser::SourceSandbox sandbox_of(SandboxProfile profile, std::vector<std::string> writable = {}, bool network = false) {
  parser::SourceSandbox s;
  s.profile = profile;
  s.writable_paths = std::move(writable);
  s.network = network;
  return s;
}

std::string violation(const auto& result) {
  if (result.has_value()) return "<accepted>";
  return result.error().message();
}

TEST(SandboxDeclaration, RulesRefuseContradictionsInOrder) {
  auto approved = sandbox_of(SandboxProfile::kUnrestrictedLocalDev);
  approved.approved_escalation = true;
  struct Case {
    SandboxDecl decl;
    const char* expected;
  };
  const Case cases[] = {
      {std::nullopt, "<accepted>"},
      {sandbox_of(SandboxProfile::kReadonly), "<accepted>"},
      {sandbox_of(SandboxProfile::kReadonly, {}, true), "sandbox violation: readonly sandbox cannot request network"},
      {sandbox_of(SandboxProfile::kReadonly, {"out"}, true), "sandbox violation: readonly sandbox cannot request network"},
      {sandbox_of(SandboxProfile::kReadonly, {"out"}), "sandbox violation: readonly sandbox cannot declare writable paths"},
      {sandbox_of(SandboxProfile::kUnrestrictedLocalDev),
       "sandbox violation: unrestricted-local-dev requires approved escalation"},
      {approved, "<accepted>"},
      {sandbox_of(SandboxProfile::kWorkspaceWrite, {"out"}, true), "<accepted>"},
      {sandbox_of(SandboxProfile::kNetwork, {"out"}, true), "<accepted>"},
  };
  for (const Case& c : cases) EXPECT_EQ(violation(validate_sandbox_profile_declaration(c.decl)), c.expected);
}

TEST(SandboxPaths, Containment) {
  struct Within {
    const char* path;
    const char* base;
    bool within;
  };
  for (Within c : {Within{"/a/b", "/a", true}, Within{"/a", "/a", true}, Within{"/ab", "/a", false},
                   Within{"/a//b", "/a/", true}, Within{"/a/./b", "/a", true}, Within{"/a", "/a/b", false},
                   Within{"/b/a", "/a", false}}) {
    EXPECT_EQ(path_is_within(c.path, c.base), c.within) << c.path << " in " << c.base;
  }
}

TEST(SandboxPaths, MissingTailsResolveThroughTheirCanonicalAncestor) {
  TempDir dir;
  fs::path real = fs::canonical(dir.path());
  fs::create_directories(real / "target");
  fs::create_directory_symlink(real / "target", real / "link");
  auto existing = resolve_sandbox_path(real / "link", "ctx");
  ASSERT_TRUE(existing.has_value());
  EXPECT_EQ(*existing, real / "target");
  auto missing = resolve_sandbox_path(real / "link" / "new" / ".." / "x" / "y", "ctx");
  ASSERT_TRUE(missing.has_value());
  EXPECT_EQ(*missing, real / "target" / "x" / "y");
  auto relative = resolve_sandbox_path("zelk-no-such-dir/a/../b", "ctx");
  ASSERT_TRUE(relative.has_value());
  EXPECT_EQ(*relative, fs::path("zelk-no-such-dir/b"));
}

TEST(SandboxPaths, WorkspaceComesFromTheRunEnvironmentFirstPresentWins) {
  fs::path here = fs::current_path();
  struct Case {
    base::Environment::Map env;
    std::optional<fs::path> expected;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{{"ZELK_CWD", "/w"}, {"INIT_CWD", "/i"}}, fs::path("/w")},
      {{{"INIT_CWD", "/i"}}, fs::path("/i")},
      {{{"ZELK_CWD", ""}, {"INIT_CWD", "/i"}}, here / ""},
      {{{"INIT_CWD", "proj"}}, here / "proj"},
  };
  for (const Case& c : cases) {
    auto got = resolve_sandbox_base_dir(base::Environment(c.env));
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
  }
}

class SandboxCwd : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::canonical(dir_.path());
    fs::create_directories(skill() / "sub");
    fs::create_directories(root_ / "elsewhere");
    fs::create_directory_symlink(root_ / "elsewhere", skill() / "escape");
  }
  fs::path workspace() const { return root_ / "ws"; }
  fs::path skill() const { return root_ / "ws" / "skill"; }
  TempDir dir_;
  fs::path root_;
};

TEST_F(SandboxCwd, PoliciesDecideOnCanonicalFormsAndReturnTheLexicalCandidate) {
  auto with_policy = [](SandboxCwdPolicy policy, SandboxProfile profile = SandboxProfile::kReadonly) {
    parser::SourceSandbox s = sandbox_of(profile);
    s.cwd_policy = policy;
    s.approved_escalation = true;
    return SandboxDecl(s);
  };
  struct Case {
    std::optional<std::string> declared;
    SandboxDecl decl;
    std::string expected;  // a path, or the violation text
  };
  const std::string ws = workspace().string(), sk = skill().string(), out = (root_ / "elsewhere").string();
  const Case cases[] = {
      {std::nullopt, std::nullopt, sk},
      {"sub/./", std::nullopt, sk + "/sub"},
      {"..", std::nullopt, "sandbox violation: sandbox cwd '" + ws + "' is outside skill directory '" + sk + "'"},
      // The lexical form stays inside; the link leads out.
      {"escape", std::nullopt, "sandbox violation: sandbox cwd '" + out + "' is outside skill directory '" + sk + "'"},
      {std::nullopt, with_policy(SandboxCwdPolicy::kWorkspace), ws},
      {"..", with_policy(SandboxCwdPolicy::kCustom), ws},
      {"../..", with_policy(SandboxCwdPolicy::kCustom),
       "sandbox violation: sandbox custom cwd '" + root_.string() + "' is outside skill directory '" + sk +
           "' and workspace '" + ws + "'"},
      {"/nowhere/at/all", with_policy(SandboxCwdPolicy::kSkillDirectory, SandboxProfile::kUnrestrictedLocalDev),
       "/nowhere/at/all"},
  };
  for (const Case& c : cases) {
    auto got = resolve_sandbox_cwd(c.declared, c.decl, skill(), workspace());
    EXPECT_EQ(got ? got->string() : got.error().message(), c.expected) << c.declared.value_or("<none>");
  }
}

TEST(Placeholders, ExpandInputsAndEnvironmentInOnePass) {
  base::JsonObject inputs = {{"name", "ada"},
                             {"n", 3},
                             {"flag", true},
                             {"none", nullptr},
                             {"obj", base::JsonObject{{"b", 1}, {"a", "x"}}},
                             {"sneaky", "{{env.SECRET}}"},
                             {"chain", "{{name}}"}};
  base::Environment env(base::Environment::Map{{"HOME", "/home/u"}, {"SECRET", "s3"}});
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"--name={{name}}", "--name=ada"},
      {"{{ name }}/{{n}}/{{flag}}/{{none}}.", "ada/3/true/."},
      {"{{obj}}", "{\"a\":\"x\",\"b\":1}"},
      {"{{ name}} {{name }} {{  name  }}", "{{ name}} {{name }} {{  name  }}"},
      {"{{env.HOME}} {{ env.HOME }}", "/home/u /home/u"},
      {"{{missing}} {{env.MISSING}}", "{{missing}} {{env.MISSING}}"},
      {"{{{name}}}", "{ada}"},
      // What a replacement brings in is never expanded again.
      {"{{sneaky}}", "{{env.SECRET}}"},
      {"{{chain}}", "{{name}}"},
      {"no placeholders", "no placeholders"},
  };
  for (const Case& c : cases) EXPECT_EQ(expand_placeholders(c.in, inputs, env), c.out) << c.in;
}

TEST(WritablePaths, RenderingDropsBlankAndUnresolvedEntries) {
  auto decl = sandbox_of(SandboxProfile::kNetwork, {"out/{{dir}}", "  ", "{{nope}}/x", "{{ blank }}", "logs"});
  base::JsonObject inputs = {{"dir", "a"}, {"blank", " "}};
  EXPECT_EQ(render_sandbox_writable_paths(decl, inputs, {}), (std::vector<std::string>{"out/a", "logs"}));
  EXPECT_TRUE(render_sandbox_writable_paths(std::nullopt, inputs, {}).empty());
}

std::vector<fs::path> granted_paths(const std::vector<WritableGrant>& grants) {
  std::vector<fs::path> paths;
  for (const WritableGrant& g : grants) paths.push_back(g.path);
  return paths;
}

// What `run` answers when run by `uid` (its group alike, no other groups),
// in a child process of this one.
std::string as_user(uid_t uid, const std::function<std::string()>& run) {
  int fds[2];
  if (::pipe(fds) != 0) return "pipe failed";
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    std::string out = "could not become the user";
    if (::setgroups(0, nullptr) == 0 && ::setresgid(uid, uid, uid) == 0 && ::setresuid(uid, uid, uid) == 0) out = run();
    (void)!::write(fds[1], out.data(), out.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buffer[4096];
  for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) out.append(buffer, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  return out;
}

// A grant from `cwd`, what the run protects, and what its binds keep of it
// (as kept_definitions writes it) or the refusal.
struct KeptCase {
  std::string grant;
  fs::path cwd;
  ProtectedPaths definitions;
  std::string expected;
};

class WritableResolution : public ::testing::Test {
 protected:
  void SetUp() override {
    ws_ = fs::canonical(dir_.path()) / "ws";
    fs::create_directories(ws_ / "skill");
  }
  std::expected<std::vector<fs::path>, ProcessError> resolve(std::vector<std::string> paths,
                                                             SandboxProfile profile = SandboxProfile::kWorkspaceWrite) {
    auto decl = sandbox_of(profile, paths);
    auto got = resolve_sandbox_writable_paths(decl, paths, ws_ / "skill", ws_, state_dirs());
    if (!got) return std::unexpected(got.error());
    return granted_paths(*got);
  }
  // A run in the workspace that stores into its .zelk/receipts.
  std::vector<fs::path> state_dirs() const { return {ws_ / ".zelk", ws_ / ".zelk/receipts"}; }
  std::string kept_definitions(const std::string& grant, const fs::path& cwd, const ProtectedPaths& definitions);
  // Skill packages (X.yaml and SKILL.md) at each of `dirs` in the workspace.
  void write_skills(std::initializer_list<const char*> dirs) const {
    for (const char* dir : dirs) {
      zelk::testing::write_file(ws_ / dir / "X.yaml", "x");
      zelk::testing::write_file(ws_ / dir / "SKILL.md", "s");
    }
  }
  template <std::size_t N>
  void expect_kept(const KeptCase (&cases)[N]) {
    for (const KeptCase& c : cases) {
      EXPECT_EQ(kept_definitions(c.grant, c.cwd, c.definitions), c.expected) << c.grant << " from " << c.cwd;
    }
  }
  TempDir dir_;
  fs::path ws_;
};

TEST_F(WritableResolution, GrantsInsideTheWorkspaceResolveCanonically) {
  fs::create_directories(ws_ / "out");
  auto got = resolve({"new/dir", "/" + ws_.string().substr(1) + "/out", "new/dir"});
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (std::vector<fs::path>{ws_ / "skill/new/dir", ws_ / "out", ws_ / "skill/new/dir"}));
  auto ignored = resolve({"/etc"}, SandboxProfile::kNetwork);
  ASSERT_TRUE(ignored.has_value());
  EXPECT_TRUE(ignored->empty());
}

TEST_F(WritableResolution, RefusalsNameTheOffendingPaths) {
  const std::string root = ws_.parent_path().string();
  struct Case {
    std::vector<std::string> paths;
    std::string expected;
  };
  const Case cases[] = {
      {{"../../a", "ok", "/tmp/zelk-b"},
       "sandbox violation: workspace-write sandbox has writable path(s) outside workspace: " + root +
           "/a, /tmp/zelk-b; grant a path inside workspace '" + ws_.string() +
           "', or run with a workspace (ZELK_CWD) that holds it"},
      {{"ok", "bad(1)"},
       "sandbox violation: workspace-write sandbox writable path contains unsupported profile metacharacters"},
      {{"tab\there"}, "sandbox violation: workspace-write sandbox writable path contains unsupported profile metacharacters"},
      {{"../.zelk/receipts/x"}, "sandbox violation: workspace-write sandbox writable path '" + ws_.string() +
                                    "/.zelk/receipts/x' lies in zelk state directory '" + ws_.string() +
                                    "/.zelk', which no command may change; grant a path outside it"},
      {{"../.zelk"}, "sandbox violation: workspace-write sandbox writable path '" + ws_.string() +
                         "/.zelk' lies in zelk state directory '" + ws_.string() +
                         "/.zelk', which no command may change; grant a path outside it"},
  };
  for (const Case& c : cases) EXPECT_EQ(violation(resolve(c.paths)), c.expected) << c.paths[0];
}

// Exactly the directories handed in are protected, wherever they lie: a
// grant of a store outside the usual place is refused, and nothing is added
// to the list (here a .zelk that belongs to no run of this check).
TEST_F(WritableResolution, ExactlyTheDirectoriesHandedInAreProtected) {
  fs::create_directories(ws_ / "store");
  fs::create_directories(ws_ / ".zelk/receipts");
  auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {"../store"});
  auto refused = resolve_sandbox_writable_paths(decl, {"../store"}, ws_ / "skill", ws_, {ws_ / "store"});
  EXPECT_EQ(violation(refused), "sandbox violation: workspace-write sandbox writable path '" +
                                    (ws_ / "store").string() + "' lies in zelk state directory '" +
                                    (ws_ / "store").string() + "', which no command may change; grant a path outside it");
  auto open = sandbox_of(SandboxProfile::kWorkspaceWrite, {"../.zelk/receipts/x.json"});
  auto granted =
      resolve_sandbox_writable_paths(open, {"../.zelk/receipts/x.json"}, ws_ / "skill", ws_, {ws_ / "store"});
  ASSERT_TRUE(granted.has_value()) << granted.error().message();
  EXPECT_EQ(granted_paths(*granted), std::vector<fs::path>{ws_ / ".zelk/receipts/x.json"});
}

// A grant is refused only where it lies in a state directory, however it
// is spelled; one whose bind (a missing grant opens its parent) merely
// covers one is granted, and the directory kept in place under it (see
// open_covered_definitions). A refusal names the grant as resolved.
TEST_F(WritableResolution, OnlyAGrantInsideAStateDirectoryIsRefused) {
  fs::create_directories(ws_ / "s");
  fs::create_directories(ws_ / "out");
  fs::create_directory_symlink(".", ws_ / "here");
  fs::create_directory_symlink("out", ws_ / "to-out");
  const std::string ws = ws_.string();
  auto inside = [](const std::string& grant, const std::string& guarded) {
    return "sandbox violation: workspace-write sandbox writable path '" + grant + "' lies in zelk state directory '" +
           guarded + "', which no command may change; grant a path outside it";
  };
  auto paths = [](const std::vector<fs::path>& p) {
    std::string out;
    for (const fs::path& x : p) out += (out.empty() ? "" : ", ") + x.string();
    return out;
  };
  struct Case {
    std::string grant;
    std::string receipt_dir;  // the run's receipt directory, empty: the workspace's .zelk/receipts
    std::string expected;     // the resolved grant, or the refusal
  };
  const Case cases[] = {
      // Binds that cover the state directories, however spelled.
      {ws + "/not-yet-there", "", ws + "/not-yet-there"},
      {ws + "/s/../newgrant.txt", "", ws + "/newgrant.txt"},
      {ws + "//./not-yet-there", "", ws + "/not-yet-there"},
      {"../here/new.txt", "", ws + "/new.txt"},
      {"../out/new.txt", ws + "/out/receipts", ws + "/out/new.txt"},
      // Grants inside one, wherever it lives, existing or not yet.
      {"../out/new.json", ws + "/out", inside(ws + "/out/new.json", ws + "/out")},
      {"../here/.zelk/x", "", inside(ws + "/.zelk/x", ws + "/.zelk")},
      {"../out/receipts/a/b", ws + "/out/receipts", inside(ws + "/out/receipts/a/b", ws + "/out/receipts")},
      {"../.zelk", "", inside(ws + "/.zelk", ws + "/.zelk")},
      // Elsewhere, as before.
      {"new.txt", "", ws + "/skill/new.txt"},
      {"../zz/deeper/new.txt", "", ws + "/zz/deeper/new.txt"},
      {"../out/new.txt", "", ws + "/out/new.txt"},
      {"../to-out/a/b", "", ws + "/out/a/b"},
      {"../out/new.txt", ws + "/store", ws + "/out/new.txt"},
  };
  for (const Case& c : cases) {
    const std::vector<fs::path> guarded = {ws_ / ".zelk",
                                           c.receipt_dir.empty() ? ws_ / ".zelk/receipts" : fs::path(c.receipt_dir)};
    auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {c.grant});
    auto got = resolve_sandbox_writable_paths(decl, {c.grant}, ws_ / "skill", ws_, guarded);
    EXPECT_EQ(got ? paths(granted_paths(*got)) : got.error().message(), c.expected) << c.grant << " with " << c.receipt_dir;
  }
}

// A grant that does not exist yet makes nothing above its own parent
// writable: a missing last name is bound through its parent (the command
// makes that name), and missing directories above it are made first, from
// the workspace, so the bind is the new parent and never an older directory
// above it. An existing grant binds itself.
TEST_F(WritableResolution, AMissingGrantBindsItsOwnParentAndNothingAbove) {
  fs::create_directories(ws_ / "src");
  fs::create_directories(ws_ / "out");
  fs::create_directories(ws_ / "zz");
  const TempDir outer;
  const fs::path tmp = fs::canonical(outer.path());
  struct Case {
    std::string grant;
    fs::path workspace;
    fs::path source;        // what the bind opens
    bool made;              // the source is made before the sandbox starts
  };
  const Case cases[] = {
      {"build", ws_, ws_ / "skill", false},
      {"build/out", ws_, ws_ / "skill/build", true},
      {"../src/gen/x", ws_, ws_ / "src/gen", true},
      {"../zz/new.txt", ws_, ws_ / "zz", false},
      {"../out", ws_, ws_ / "out", false},
      {"../a/b/c/d", ws_, ws_ / "a/b/c", true},
      // Started from "/": everything is in the workspace, and the new
      // directories are made from the root down.
      {(tmp / "new/x/y").string(), "/", tmp / "new/x", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.grant);
    auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {c.grant});
    auto got = resolve_sandbox_writable_paths(decl, {c.grant}, ws_ / "skill", c.workspace, state_dirs());
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_EQ(got->size(), 1u);
    EXPECT_EQ((*got)[0].source, c.source);
    // Nothing is made while grants are judged.
    EXPECT_EQ(fs::exists(c.source), !c.made);
    ASSERT_TRUE(make_writable_grant_sources(*got).has_value());
    EXPECT_TRUE(fs::is_directory(c.source));
    EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string((*got)[0].opened.get())), c.source);
  }
  EXPECT_EQ(fs::directory_iterator(tmp / "new/x") == fs::directory_iterator(), true);
  EXPECT_FALSE(fs::exists(ws_ / "skill/build/out"));
}

// The missing directories are made one name at a time without following a
// link: a name on the way swapped, after the grant was judged, for a link
// (here into the state directory) or for a file makes nothing there nor
// below it, and refuses the run naming the grant and that name.
TEST_F(WritableResolution, MakingAGrantsParentFollowsNoLinkAndBindsOnlyWhatWasJudged) {
  fs::create_directories(ws_ / ".zelk/receipts");
  const std::string ws = ws_.string();
  struct Case {
    std::string swapped;  // "link" or "file", made at ws/gen or ws/gen/deep
    fs::path at;
    std::string expected;
  };
  const Case cases[] = {
      {"link", ws_ / "gen",
       "sandbox violation: workspace-write sandbox writable path '" + ws +
           "/gen/deep/x/y' cannot be made through symbolic link '" + ws + "/gen'; grant a path that does not pass "
           "through it"},
      {"file", ws_ / "gen/deep",
       "sandbox violation: workspace-write sandbox writable path '" + ws + "/gen/deep/x/y' lies below '" + ws +
           "/gen/deep', which is not a directory; grant a path that lies in a directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.swapped);
    fs::remove_all(ws_ / "gen");
    auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {"../gen/deep/x/y"});
    auto judged = resolve_sandbox_writable_paths(decl, {"../gen/deep/x/y"}, ws_ / "skill", ws_, state_dirs());
    ASSERT_TRUE(judged.has_value()) << judged.error().message();
    fs::create_directories(c.at.parent_path());
    if (c.swapped == "link") {
      fs::create_directory_symlink(".zelk/receipts", c.at);
    } else {
      zelk::testing::write_file(c.at, "");
    }
    EXPECT_EQ(violation(make_writable_grant_sources(*judged)), c.expected);
    EXPECT_TRUE(fs::is_empty(ws_ / ".zelk/receipts"));
    EXPECT_EQ(fs::symlink_status(c.at).type(), c.swapped == "link" ? fs::file_type::symlink : fs::file_type::regular);
  }
}

// A grant below something that is no directory can never be made: below a
// file (named as it is or through a link, at any depth) the file itself
// would be bound writable, and below a link that leads to no directory
// (dangling or looping) the missing directories would have to be made
// through it. Each is refused while it is judged, naming the grant and what
// stands in its way, with nothing made. The file itself stays granted, and
// binds only itself however it is spelled; so do a grant whose directories
// are still to be made and a dangling link named as the grant itself.
TEST_F(WritableResolution, AGrantBelowAFileOrALinkToNoDirectoryIsRefused) {
  zelk::testing::write_file(ws_ / "src/main.c", "int main;\n");
  fs::create_directories(ws_ / "w");
  fs::create_symlink("../src/main.c", ws_ / "w/to-main");
  fs::create_directory_symlink("missing", ws_ / "w/dangling");
  fs::create_symlink("loop", ws_ / "w/loop");
  const std::string ws = ws_.string();
  auto below = [](const std::string& grant, const std::string& file) {
    return "sandbox violation: workspace-write sandbox writable path '" + grant + "' lies below '" + file +
           "', which is not a directory; grant a path that lies in a directory";
  };
  auto through = [](const std::string& grant, const std::string& link) {
    return "sandbox violation: workspace-write sandbox writable path '" + grant +
           "' cannot be made through symbolic link '" + link + "'; grant a path that does not pass through it";
  };
  auto tree = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(ws_)) names.push_back(e.path().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const std::vector<std::string> before = tree();
  struct Case {
    std::string grant;
    std::string expected;  // the resolved grant, or the refusal
  };
  const Case cases[] = {
      {"../src/main.c/run.log", below(ws + "/src/main.c/run.log", ws + "/src/main.c")},
      {"../src/main.c/a/run.log", below(ws + "/src/main.c/a/run.log", ws + "/src/main.c")},
      {"../w/to-main/run.log", below(ws + "/src/main.c/run.log", ws + "/src/main.c")},
      {"../w/to-main/a/b/run.log", below(ws + "/src/main.c/a/b/run.log", ws + "/src/main.c")},
      {"../w/dangling/run.log", through(ws + "/w/dangling/run.log", ws + "/w/dangling")},
      {"../w/dangling/a/run.log", through(ws + "/w/dangling/a/run.log", ws + "/w/dangling")},
      {"../w/loop/run.log", through(ws + "/w/loop/run.log", ws + "/w/loop")},
      // Granted: "<grant> in <what its bind opens>".
      {"../src/main.c", ws + "/src/main.c in " + ws + "/src/main.c"},
      {"../src/main.c/", ws + "/src/main.c in " + ws + "/src/main.c"},
      {"../src/main.c/x/..", ws + "/src/main.c in " + ws + "/src/main.c"},
      {"../logs/run.log", ws + "/logs/run.log in " + ws + "/logs"},
      {"../w/dangling", ws + "/w/dangling in " + ws + "/w"},
  };
  for (const Case& c : cases) {
    auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {c.grant});
    auto got = resolve_sandbox_writable_paths(decl, {c.grant}, ws_ / "skill", ws_, state_dirs());
    EXPECT_EQ(got ? (*got)[0].path.string() + " in " + (*got)[0].source.string() : got.error().message(), c.expected)
        << c.grant;
  }
  EXPECT_EQ(tree(), before);
  EXPECT_EQ(zelk::testing::read_file(ws_ / "src/main.c"), "int main;\n");
}

// What the binds of `grant` (joined onto `cwd`) leave of the run's
// definitions: the directories kept in place ("dir:"), then the files bound
// read-only ("ro:"), each named relative to the workspace and held open
// where it lies; or the refusal.
std::string WritableResolution::kept_definitions(const std::string& grant, const fs::path& cwd,
                                                 const ProtectedPaths& definitions) {
  auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {grant});
  // The run's project lies elsewhere, so that the workspace itself may be granted.
  auto got = resolve_sandbox_writable_paths(decl, {grant}, cwd, ws_, {fs::canonical(dir_.path()) / "project/.zelk"});
  if (!got) return got.error().message();
  auto binds = open_covered_definitions(definitions, *got);
  if (!binds) return binds.error().message();
  std::string out;
  for (const auto& [tag, list] : {std::pair{"dir:", &binds->fixed_dirs}, std::pair{"ro:", &binds->readonly_paths}}) {
    for (const OpenedDefinition& d : *list) {
      EXPECT_EQ(fs::read_symlink("/proc/self/fd/" + std::to_string(d.opened.get())), d.path);
      out += (out.empty() ? "" : " ") + std::string(tag) + d.path.lexically_relative(ws_).string();
    }
  }
  return out;
}

// Whatever a grant's bind covers, the running skill's own definition is
// handed over to be bound read-only over it, named where it lies; outside
// every bind, nothing is. A definition that is a link under a bind is
// refused, as the link itself could be replaced; a link elsewhere keeps what
// it leads to read-only when a bind covers that.
TEST_F(WritableResolution, TheSkillsDefinitionUnderABindStaysItsOwn) {
  zelk::testing::write_file(ws_ / "skill/X.yaml", "x");
  zelk::testing::write_file(ws_ / "skill/SKILL.md", "s");
  fs::create_directories(ws_ / "other");
  const ProtectedPaths skill{{}, {ws_ / "skill"}, {}};
  auto covered = [&](const std::string& grant) { return kept_definitions(grant, ws_ / "skill", skill); };
  const std::string both = "ro:skill/X.yaml ro:skill/SKILL.md";
  EXPECT_EQ(covered("build"), both);
  EXPECT_EQ(covered("."), both);
  EXPECT_EQ(covered("X.yaml"), "ro:skill/X.yaml");
  EXPECT_EQ(covered("build/out"), "");
  EXPECT_EQ(covered("../other"), "");
  const std::string skill_dir = (ws_ / "skill").string();
  fs::rename(ws_ / "skill/X.yaml", ws_ / "other/x.yaml");
  fs::create_symlink("../other/x.yaml", ws_ / "skill/X.yaml");
  EXPECT_EQ(covered("build"), "sandbox violation: workspace-write sandbox writable path '" + skill_dir +
                                  "/build' covers skill definition '" + skill_dir +
                                  "/X.yaml', which is a symbolic link; grant a path that does not hold it");
  EXPECT_EQ(covered("../other"), "ro:other/x.yaml");
}

// Every definition the run trusts keeps its path under a bind: each
// directory on the way inside the bind (below its root) is kept in place,
// each definition file read-only, for the skill, a graph and the skills it
// nests, and manifests alike. A link on the way inside a bind is refused
// naming the link where the directory holding it is a grant's bind, and so
// is a definition directory without a name its loader reads that a grant
// binds, where the command could create that name; elsewhere in a bind the
// directory is kept whole.
TEST_F(WritableResolution, EveryDefinitionUnderABindKeepsItsPath) {
  write_skills({"skills/sk", "real/lk", "g/step", "g"});
  zelk::testing::write_file(ws_ / "x/only/SKILL.md", "s");
  zelk::testing::write_file(ws_ / "tools/fs/read/manifest.json", "{}");
  fs::create_directory_symlink("../real/lk", ws_ / "skills/lk");
  fs::create_directory_symlink("skills", ws_ / "aliased");
  const std::string ws = ws_.string();
  const std::string refused = "sandbox violation: workspace-write sandbox writable path '";
  const std::string sk = "ro:skills/sk/X.yaml ro:skills/sk/SKILL.md";
  const KeptCase cases[] = {
      // A missing grant beside the skill, and its parent, bind skills/,
      // which holds the link to real/lk that discovery follows: skills/
      // cannot be kept whole, so the grant is refused naming the link.
      {"../notes.txt", ws_ / "skills/sk", {{}, {ws_ / "skills/sk"}, {}},
       refused + ws + "/skills/notes.txt' covers definition '" + ws +
           "/skills/lk', which is a symbolic link; grant a path that does not hold it"},
      {"..", ws_ / "skills/sk", {{}, {ws_ / "skills/sk"}, {}},
       refused + ws + "/skills' covers definition '" + ws +
           "/skills/lk', which is a symbolic link; grant a path that does not hold it"},
      // The workspace, from a workspace cwd, with the skill two names down,
      // and what discovery finds there besides: the graph right inside it,
      // the tool's manifest, and behind the link skills/lk the skill in
      // real/lk, with skills/ (which holds the link) kept whole.
      {".", ws_, {{}, {ws_ / "skills/sk"}, {}},
       "dir:g dir:real dir:tools dir:real/lk dir:tools/fs dir:tools/fs/read ro:skills ro:g/X.yaml ro:g/SKILL.md "
       "ro:real/lk/X.yaml ro:real/lk/SKILL.md ro:tools/fs/read/manifest.json"},
      // Grants at the skill directory bind it as their root.
      {"out", ws_ / "skills/sk", {{}, {ws_ / "skills/sk"}, {}}, sk},
      {".", ws_ / "skills/sk", {{}, {ws_ / "skills/sk"}, {}}, sk},
      // The enclosing graph's definition, and its nested step's.
      {"..", ws_ / "g/step", {{}, {ws_ / "g", ws_ / "g/step"}, {}},
       "dir:g/step ro:g/X.yaml ro:g/SKILL.md ro:g/step/X.yaml ro:g/step/SKILL.md"},
      {"..", ws_ / "tools/fs/read", {{}, {}, {ws_ / "tools/fs/read/manifest.json"}},
       "dir:tools/fs/read ro:tools/fs/read/manifest.json"},
      // Reached through a link the bind holds: the link could be re-pointed.
      {"../notes.txt", ws_ / "skills/lk", {{}, {ws_ / "skills/lk"}, {}},
       refused + ws + "/skills/notes.txt' covers definition '" + ws +
           "/skills/lk', which is a symbolic link; grant a path that does not hold it"},
      {".", ws_, {{}, {ws_ / "aliased/sk"}, {}},
       refused + ws + "' covers symbolic link '" + ws + "/aliased' on the way to definition '" + ws +
           "/aliased/sk'; grant a path that does not hold the link, or name the definition by its real path"},
      // A name the loader reads first, missing: the skill is kept whole,
      // unless a grant binds that very directory.
      {"../..", ws_ / "g/step", {{}, {ws_ / "x/only"}, {}},
       "dir:x dir:g dir:real dir:tools dir:real/lk dir:tools/fs dir:tools/fs/read ro:skills ro:x/only ro:g/X.yaml "
       "ro:g/SKILL.md ro:real/lk/X.yaml ro:real/lk/SKILL.md ro:tools/fs/read/manifest.json"},
      {"new", ws_ / "x/only", {{}, {ws_ / "x/only"}, {}},
       refused + ws + "/x/only/new' covers definition directory '" + ws +
           "/x/only' without X.yaml, which a command could create there; creating '" + ws +
           "/x/only/new' before the run (for example with mkdir) binds only that, or adding X.yaml there avoids it"},
      {"missing/x", ws_ / "g", {{}, {ws_ / "g/missing"}, {}},
       refused + ws + "/g/missing/x' covers definition directory '" + ws +
           "/g/missing' without X.yaml, which a command could create there; creating '" + ws +
           "/g/missing/x' before the run (for example with mkdir) binds only that, or adding X.yaml there avoids it"},
      // Inside a subdirectory, the same grant keeps clear of them.
      {"build/new", ws_ / "x/only", {{}, {ws_ / "x/only"}, {}}, ""},
  };
  expect_kept(cases);
}

// zelk's state under a bind is kept in place rather than refused: each
// state directory is bound read-only onto itself, with the directories on
// the way inside the bind kept in place. One that does not exist yet is
// made first, unless a kept state directory above it exists (which then
// keeps it); one no bind covers is left alone.
TEST_F(WritableResolution, StateUnderABindIsKeptInPlace) {
  fs::create_directories(ws_ / ".zelk/receipts");
  write_skills({"skill"});
  const ProtectedPaths workspace_store{{ws_ / ".zelk", ws_ / ".zelk/receipts", ws_ / ".zelk/receipts"}, {}, {}};
  const ProtectedPaths skill_store{{ws_ / "skill/.zelk", ws_ / "skill/.zelk/receipts"}, {ws_ / "skill"}, {}};
  const ProtectedPaths deep_store{{ws_ / "a/b/rc"}, {}, {}};
  const std::string skill = "ro:skill/X.yaml ro:skill/SKILL.md";
  struct Case {
    std::string grant;
    fs::path cwd;
    const ProtectedPaths* state;
    std::string expected;
  };
  const Case cases[] = {
      // The skill right inside the workspace is discovered there too.
      {".", ws_, &workspace_store, "dir:skill ro:.zelk " + skill},
      {"out", ws_, &workspace_store, "dir:skill ro:.zelk " + skill},
      {"out", ws_ / "skill", &workspace_store, skill},
      // `zelk new`'s layout, run from inside the skill: its .zelk is made.
      {"out", ws_ / "skill", &skill_store, "ro:skill/.zelk " + skill},
      {".", ws_ / "skill", &skill_store, "ro:skill/.zelk " + skill},
      {".", ws_, &deep_store, "dir:a dir:skill dir:a/b " + skill + " ro:a/b/rc"},
      {"elsewhere/x", ws_, &deep_store, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept_definitions(c.grant, c.cwd, *c.state), c.expected) << c.grant << " from " << c.cwd;
  }
  EXPECT_TRUE(fs::is_directory(ws_ / "skill/.zelk"));
  EXPECT_FALSE(fs::exists(ws_ / "skill/.zelk/receipts"));
  EXPECT_TRUE(fs::is_directory(ws_ / "a/b/rc"));
  EXPECT_FALSE(fs::exists(ws_ / "elsewhere"));
}

// Root keeping the state directories of another user's workspace makes the
// missing ones that user's, below the nearest one that exists, so the store
// opened there later is found the user's; in a directory of its own what it
// makes stays its own.
TEST_F(WritableResolution, AStateDirectoryMadeForABindIsItsDirectorysOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "makes state directories as root in another user's directory";
  write_skills({"skill"});
  fs::create_directories(ws_ / "mine");
  ASSERT_FALSE(zelk::testing::give_tree_to(ws_, 65534));
  ASSERT_EQ(::chown((ws_ / "mine").c_str(), 0, 0), 0);
  const ProtectedPaths state{{ws_ / ".zelk", ws_ / "a/b/rc", ws_ / "mine/.zelk/receipts"}, {}, {}};
  EXPECT_EQ(kept_definitions(".", ws_, state),
            "dir:a dir:mine dir:skill dir:a/b dir:mine/.zelk ro:.zelk ro:skill/X.yaml ro:skill/SKILL.md ro:a/b/rc "
            "ro:mine/.zelk/receipts");
  for (const auto& [dir, uid] :
       {std::pair{ws_ / ".zelk", 65534u}, std::pair{ws_ / "a", 65534u}, std::pair{ws_ / "a/b/rc", 65534u},
        std::pair{ws_ / "mine/.zelk", 0u}, std::pair{ws_ / "mine/.zelk/receipts", 0u}}) {
    struct stat st {};
    ASSERT_EQ(::lstat(dir.c_str(), &st), 0) << dir;
    EXPECT_TRUE(S_ISDIR(st.st_mode)) << dir;
    EXPECT_EQ(st.st_uid, uid) << dir;
    EXPECT_EQ(st.st_gid, uid) << dir;
  }
}

// A run's fixtures are definitions: the fixture file a harness or dev run
// reads is bound read-only, and every skill's `fixtures` directory read-only
// onto itself; a grant inside one is refused. Whatever zelk's own discovery
// finds in a bind is kept as the run's own is: skills at its root, right
// inside it and in skills/*, tool manifests in tools/*/*, the project's
// `fixtures` and tools/*/*/fixtures. A discovered skill that lacks a name
// its loader reads is kept whole. Scripts, graph files and fixtures
// elsewhere (a directory called `fixtures` that is no project's, skill's
// or tool's) stay writable.
TEST_F(WritableResolution, FixturesAndDiscoveredDefinitionsUnderABindAreKept) {
  for (const char* dir : {"skills/a", "skills/b", "skills/a/fixtures", "flows", "misc/deep"}) {
    fs::create_directories(ws_ / dir);
  }
  write_skills({"skills/a", "skills/b"});
  zelk::testing::write_file(ws_ / "skills/a/fixtures/smoke.yaml", "f");
  zelk::testing::write_file(ws_ / "flows/release.yaml", "g");
  zelk::testing::write_file(ws_ / "flows/fx.yaml", "f");
  zelk::testing::write_file(ws_ / "fixtures/hello.yaml", "f");
  zelk::testing::write_file(ws_ / "tools/t/x/manifest.json", "{}");
  zelk::testing::write_file(ws_ / "tools/t/x/fixtures/own.yaml", "f");
  zelk::testing::write_file(ws_ / "misc/deep/fixtures/other.yaml", "f");
  const std::string ws = ws_.string();
  const std::string a = "ro:skills/a/X.yaml ro:skills/a/SKILL.md ro:skills/a/fixtures";
  const std::string own = "ro:skills/a/fixtures ro:skills/a/X.yaml ro:skills/a/SKILL.md";
  const std::string b = "ro:skills/b/X.yaml ro:skills/b/SKILL.md";
  // A run whose project is the workspace reads its fixtures.
  const ProtectedPaths project{{}, {}, {}, {ws_ / "fixtures"}, {}};
  const KeptCase cases[] = {
      // The skill's own fixtures, and its sibling found in skills/.
      {"out", ws_ / "skills/a", {{}, {ws_ / "skills/a"}, {}, {ws_ / "skills/a/fixtures"}, {}}, own},
      {"../notes.txt", ws_ / "skills/a", {{}, {ws_ / "skills/a"}, {}}, "dir:skills/a dir:skills/b " + a + " " + b},
      // A bare graph's run beside its fixture.
      {"out.txt", ws_ / "flows", {{}, {}, {ws_ / "flows/release.yaml", ws_ / "flows/fx.yaml"}},
       "ro:flows/release.yaml ro:flows/fx.yaml"},
      // The workspace: everything discovery reads there.
      {".", ws_, project,
       "dir:tools dir:skills dir:tools/t dir:skills/a dir:skills/b dir:tools/t/x ro:fixtures " + a + " " + b +
           " ro:tools/t/x/fixtures ro:tools/t/x/manifest.json"},
      // A workspace whose project lies elsewhere: its `fixtures` is no
      // fixture place of the run's.
      {".", ws_, {},
       "dir:tools dir:skills dir:tools/t dir:skills/a dir:skills/b dir:tools/t/x " + a + " " + b +
           " ro:tools/t/x/fixtures ro:tools/t/x/manifest.json"},
      // A grant inside a kept fixture directory.
      {"fixtures/out", ws_ / "skills/a", {{}, {ws_ / "skills/a"}, {}},
       "sandbox violation: workspace-write sandbox writable path '" + ws +
           "/skills/a/fixtures/out' lies in fixture directory '" + ws +
           "/skills/a/fixtures', which no command may change; grant a path outside it"},
      // A grant of a fixture directory itself (the project's, a tool's, a
      // skill's, its own or one found) keeps it whole, as a grant of a skill
      // keeps the skill: no fixture there changes and none is added. One
      // that is none of those is the command's.
      {"fixtures", ws_, project, "ro:fixtures"},
      {"tools/t/x/fixtures", ws_, {}, "ro:tools/t/x/fixtures"},
      {"skills/a/fixtures", ws_, {}, "ro:skills/a/fixtures"},
      {"fixtures", ws_ / "skills/a", {{}, {ws_ / "skills/a"}, {}}, "ro:skills/a/fixtures"},
      {"misc/deep/fixtures", ws_, {}, ""},
      {"fixtures", ws_, {}, ""},
      // A new fixture granted binds the directory it would lie in.
      {"tools/t/x/fixtures/new.yaml", ws_, {},
       "sandbox violation: workspace-write sandbox writable path '" + ws +
           "/tools/t/x/fixtures/new.yaml' lies in fixture directory '" + ws +
           "/tools/t/x/fixtures', which no command may change; grant a path outside it"},
  };
  expect_kept(cases);
  // A skill discovered without SKILL.md: kept whole, so the command cannot
  // create it.
  fs::remove(ws_ / "skills/b/SKILL.md");
  EXPECT_EQ(kept_definitions("../notes.txt", ws_ / "skills/a", {{}, {ws_ / "skills/a"}, {}}),
            "dir:skills/a ro:skills/b " + a);
}

// Discovery follows links as lookup does and keeps what they lead to; a
// link the bind holds could be replaced, so the directory holding it is kept
// read-only whole, unless a grant's bind is that directory (then the grant
// is refused naming the link). A skill lacking one of its two files is kept
// whole rather than refused, and so are the skills `zelk add` installed.
TEST_F(WritableResolution, DiscoveryKeepsWhatLookupWouldFindThroughLinks) {
  write_skills({"pkgs/b", "pkgs/c", "skills/a", "skills/acme/tool/1.0.0"});
  zelk::testing::write_file(ws_ / "skills/notes/SKILL.md", "s");
  zelk::testing::write_file(ws_ / "shared/fixtures/f.yaml", "f");
  fs::create_directory_symlink("../pkgs/b", ws_ / "skills/b");
  fs::create_directory_symlink("../pkgs/c", ws_ / "skills/c");
  fs::create_directory_symlink("shared/fixtures", ws_ / "fixtures");
  fs::create_directories(ws_ / "out");
  const std::string ws = ws_.string();
  const ProtectedPaths project{{}, {}, {}, {ws_ / "fixtures"}, {}};
  const KeptCase cases[] = {
      // The workspace holds the link to the project's fixtures: it cannot be
      // kept whole, so the grant is refused naming the link.
      {".", ws_, project, "sandbox violation: workspace-write sandbox writable path '" + ws +
                         "' covers fixture directory '" + ws +
                         "/fixtures', which is a symbolic link; grant a path that does not hold it"},
      // From a grant below the workspace, nothing of it is reached.
      {"out", ws_, {}, ""},
      // A grant of skills/ itself cannot keep it whole: the link is named.
      {".", ws_ / "skills", {}, "sandbox violation: workspace-write sandbox writable path '" + ws +
                                    "/skills' covers definition '" + ws +
                                    "/skills/b', which is a symbolic link; grant a path that does not hold it"},
  };
  expect_kept(cases);
  // Without it, skills/ holds links, so it is kept whole, and what they
  // lead to in pkgs/ is kept as any skill is.
  fs::remove(ws_ / "fixtures");
  const KeptCase linked[] = {
      {".", ws_, {},
       "dir:pkgs dir:pkgs/b dir:pkgs/c ro:skills ro:pkgs/b/X.yaml ro:pkgs/b/SKILL.md ro:pkgs/c/X.yaml "
       "ro:pkgs/c/SKILL.md"},
  };
  expect_kept(linked);
  // Without links, each skill is kept by its files, an instruction-only one
  // whole, an installed one like any other, and the tools a skill's steps
  // find first in its own .zelk/tools.
  fs::remove(ws_ / "skills/b");
  fs::remove(ws_ / "skills/c");
  zelk::testing::write_file(ws_ / "skills/a/.zelk/tools/ns/t/manifest.json", "{}");
  const KeptCase plain[] = {
      {".", ws_, {},
       "dir:skills dir:skills/a dir:skills/acme dir:skills/acme/tool dir:skills/a/.zelk dir:skills/acme/tool/1.0.0 "
       "dir:skills/a/.zelk/tools dir:skills/a/.zelk/tools/ns dir:skills/a/.zelk/tools/ns/t ro:skills/notes "
       "ro:skills/a/X.yaml ro:skills/a/SKILL.md ro:skills/acme/tool/1.0.0/X.yaml ro:skills/acme/tool/1.0.0/SKILL.md "
       "ro:skills/a/.zelk/tools/ns/t/manifest.json"},
      // The grant inside the instruction-only skill: it cannot be kept whole.
      {".", ws_ / "skills/notes", {}, "sandbox violation: workspace-write sandbox writable path '" + ws +
                                          "/skills/notes' covers definition directory '" + ws +
                                          "/skills/notes' without X.yaml, which a command could create there; a grant "
                                          "inside a subdirectory, or adding X.yaml there, avoids it"},
  };
  expect_kept(plain);
}

// Every place lookup reads is kept, whatever the project's root: the
// `.zelk/tools` and `tools` of each directory from a skill up to the bind's
// root (`skills/.zelk/tools` for a skill in skills/, an owner's and a
// name's for what `zelk add` installed), the skills a bind of `skills` or
// of an owner's directory holds, and, where the bind is itself a place, a
// namespace or a tool in one, the manifests already in it (with a tool's
// fixtures, in a `tools`). New names stay the command's to make.
TEST_F(WritableResolution, EveryPlaceLookupReadsInABindIsKept) {
  write_skills({"skills/g", "skills/acme/h/1.0.0"});
  for (const char* manifest : {"skills/g/tools/ns/own", "skills/.zelk/tools/ns/a", "skills/acme/.zelk/tools/ns/b",
                               "skills/acme/h/.zelk/tools/ns/c", "skills/tools/ns/d", "tools/ns/probe"}) {
    zelk::testing::write_file(ws_ / manifest / "manifest.json", "{}");
  }
  zelk::testing::write_file(ws_ / "tools/ns/probe/fixtures/f.yaml", "f");
  const std::string g = "ro:skills/g/X.yaml ro:skills/g/SKILL.md";
  const std::string h = "ro:skills/acme/h/1.0.0/X.yaml ro:skills/acme/h/1.0.0/SKILL.md";
  const std::string own = "ro:skills/g/tools/ns/own/manifest.json";
  const std::string a = "ro:skills/.zelk/tools/ns/a/manifest.json";
  const std::string b = "ro:skills/acme/.zelk/tools/ns/b/manifest.json";
  const std::string c = "ro:skills/acme/h/.zelk/tools/ns/c/manifest.json";
  const std::string d = "ro:skills/tools/ns/d/manifest.json";
  const KeptCase cases[] = {
      {".", ws_, {},
       "dir:tools dir:skills dir:tools/ns dir:skills/g dir:skills/acme dir:skills/tools dir:skills/.zelk "
       "dir:tools/ns/probe dir:skills/acme/h dir:skills/g/tools dir:skills/tools/ns dir:skills/.zelk/tools "
       "dir:skills/acme/.zelk dir:skills/acme/h/1.0.0 dir:skills/g/tools/ns dir:skills/tools/ns/d "
       "dir:skills/.zelk/tools/ns dir:skills/acme/h/.zelk dir:skills/acme/.zelk/tools dir:skills/g/tools/ns/own "
       "dir:skills/.zelk/tools/ns/a dir:skills/acme/h/.zelk/tools dir:skills/acme/.zelk/tools/ns "
       "dir:skills/acme/h/.zelk/tools/ns dir:skills/acme/.zelk/tools/ns/b dir:skills/acme/h/.zelk/tools/ns/c " +
           g + " ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json " + h + " " + d + " " + own + " " + a +
           " " + b + " " + c},
      // A grant of skills/ holds its skills and what `zelk add` installed.
      {".", ws_ / "skills", {},
       "dir:skills/g dir:skills/acme dir:skills/tools dir:skills/.zelk dir:skills/acme/h dir:skills/tools/ns "
       "dir:skills/.zelk/tools dir:skills/g/tools dir:skills/acme/.zelk dir:skills/acme/h/1.0.0 "
       "dir:skills/tools/ns/d dir:skills/.zelk/tools/ns dir:skills/g/tools/ns dir:skills/acme/h/.zelk "
       "dir:skills/acme/.zelk/tools dir:skills/.zelk/tools/ns/a dir:skills/g/tools/ns/own "
       "dir:skills/acme/h/.zelk/tools dir:skills/acme/.zelk/tools/ns dir:skills/acme/h/.zelk/tools/ns "
       "dir:skills/acme/.zelk/tools/ns/b dir:skills/acme/h/.zelk/tools/ns/c " +
           g + " " + h + " " + d + " " + a + " " + own + " " + b + " " + c},
      {"tools", ws_, {}, "dir:tools/ns dir:tools/ns/probe ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json"},
      {"tools/ns", ws_, {}, "dir:tools/ns/probe ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json"},
      {"tools/ns/probe", ws_, {}, "ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json"},
      {"skills/g/tools", ws_, {}, "dir:skills/g/tools/ns dir:skills/g/tools/ns/own " + own},
      {"skills/acme/.zelk/tools", ws_, {}, "dir:skills/acme/.zelk/tools/ns dir:skills/acme/.zelk/tools/ns/b " + b},
      // An owner's directory holds the installs two names down; a missing
      // grant in a name's binds that name, which holds its versions.
      {"skills/acme", ws_, {},
       "dir:skills/acme/h dir:skills/acme/.zelk dir:skills/acme/h/1.0.0 dir:skills/acme/.zelk/tools "
       "dir:skills/acme/h/.zelk dir:skills/acme/.zelk/tools/ns dir:skills/acme/h/.zelk/tools "
       "dir:skills/acme/.zelk/tools/ns/b dir:skills/acme/h/.zelk/tools/ns dir:skills/acme/h/.zelk/tools/ns/c " +
           h + " " + b + " " + c},
      {"skills/acme/h/new", ws_, {},
       "dir:skills/acme/h/1.0.0 dir:skills/acme/h/.zelk dir:skills/acme/h/.zelk/tools dir:skills/acme/h/.zelk/tools/ns "
       "dir:skills/acme/h/.zelk/tools/ns/c " + h + " " + c},
  };
  expect_kept(cases);
}

// A directory discovery cannot read (its listing, or a name in it) may hold
// any definition: it is kept whole, read-only, or the grant whose bind it is
// refused, naming it and why; never taken for empty. The modes hold for
// user 65534 (the suite's own user when that is not root), who reads here;
// root reads every directory and keeps what is in it as ever.
TEST_F(WritableResolution, ADirectoryDiscoveryCannotReadIsKeptWholeNeverTakenAsEmpty) {
  write_skills({"skills/s1", "skills/s2"});
  const bool root = ::geteuid() == 0;
  if (root) ASSERT_EQ(zelk::testing::give_tree_to(dir_.path(), 65534), std::nullopt);
  const std::string ws = ws_.string();
  const std::string read_by_root =
      "dir:skills dir:skills/s1 dir:skills/s2 ro:skills/s1/X.yaml ro:skills/s1/SKILL.md ro:skills/s2/X.yaml "
      "ro:skills/s2/SKILL.md";
  struct Case {
    std::string dir;
    mode_t mode;
    std::string grant;
    std::string kept;     // for the user the modes hold for
    std::string by_root;  // for root
  } cases[] = {
      {"skills", 0111, ".", "ro:skills", read_by_root},
      {"skills", 0311, ".", "ro:skills", read_by_root},
      {"skills/s2", 0, ".", "dir:skills dir:skills/s1 ro:skills/s2 ro:skills/s1/X.yaml ro:skills/s1/SKILL.md",
       read_by_root},
      {"skills/s2", 0444, ".", "dir:skills dir:skills/s1 ro:skills/s2 ro:skills/s1/X.yaml ro:skills/s1/SKILL.md",
       read_by_root},
      {"skills", 0111, "skills",
       "sandbox violation: workspace-write sandbox writable path '" + ws + "/skills' covers directory '" + ws +
           "/skills', which zelk cannot read (" + base::os_error_text(EACCES) +
           ") to keep the definitions in it; grant a path that does not hold it, or make it readable",
       "dir:skills/s1 dir:skills/s2 ro:skills/s1/X.yaml ro:skills/s1/SKILL.md ro:skills/s2/X.yaml "
       "ro:skills/s2/SKILL.md"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod((ws_ / c.dir).c_str(), c.mode), 0);
    auto kept = [&] { return kept_definitions(c.grant, ws_, {}); };
    EXPECT_EQ(root ? as_user(65534, kept) : kept(), c.kept) << c.dir << " " << std::oct << c.mode;
    if (root) EXPECT_EQ(kept(), c.by_root) << c.dir << " " << std::oct << c.mode;
    ASSERT_EQ(::chmod((ws_ / c.dir).c_str(), 0755), 0);
  }
}

// A directory discovery cannot read may hold skills of any kind: what
// lookup reads for them on the way up to the bind's root is kept as for
// skills it found, so that a command cannot swap a `.zelk/tools` between
// them and the root while they are hidden.
TEST_F(WritableResolution, WhatLookupReadsForAnUnreadableDirectorysSkillsIsKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root, to read as another user a tree it gave that user";
  zelk::testing::write_file(ws_ / "skills/acme/g1/1.0.0/X.yaml", "x");
  zelk::testing::write_file(ws_ / "skills/acme/g1/1.0.0/SKILL.md", "s");
  zelk::testing::write_file(ws_ / "skills/.zelk/tools/ns/x1/manifest.json", "{}");
  zelk::testing::write_file(ws_ / "skills/acme/.zelk/tools/ns/x2/manifest.json", "{}");
  zelk::testing::write_file(ws_ / ".zelk/tools/ns/x3/manifest.json", "{}");
  ASSERT_EQ(zelk::testing::give_tree_to(dir_.path(), 65534), std::nullopt);
  struct Case {
    std::string dir;
    mode_t mode;
    std::string kept;
  } cases[] = {
      {"skills/acme", 0,
       "dir:skills dir:.zelk dir:.zelk/tools dir:skills/.zelk dir:.zelk/tools/ns dir:skills/.zelk/tools "
       "dir:.zelk/tools/ns/x3 dir:skills/.zelk/tools/ns dir:skills/.zelk/tools/ns/x1 ro:skills/acme "
       "ro:.zelk/tools/ns/x3/manifest.json ro:skills/.zelk/tools/ns/x1/manifest.json"},
      {"skills/acme/g1", 0111,
       "dir:skills dir:.zelk dir:skills/acme dir:.zelk/tools dir:skills/.zelk dir:.zelk/tools/ns "
       "dir:skills/acme/.zelk dir:skills/.zelk/tools dir:.zelk/tools/ns/x3 dir:skills/acme/.zelk/tools "
       "dir:skills/.zelk/tools/ns dir:skills/acme/.zelk/tools/ns dir:skills/.zelk/tools/ns/x1 "
       "dir:skills/acme/.zelk/tools/ns/x2 ro:skills/acme/g1 ro:.zelk/tools/ns/x3/manifest.json "
       "ro:skills/.zelk/tools/ns/x1/manifest.json ro:skills/acme/.zelk/tools/ns/x2/manifest.json"},
  };
  for (const Case& c : cases) {
    ASSERT_EQ(::chmod((ws_ / c.dir).c_str(), c.mode), 0);
    EXPECT_EQ(as_user(65534, [&] { return kept_definitions(".", ws_, {}); }), c.kept) << c.dir;
    ASSERT_EQ(::chmod((ws_ / c.dir).c_str(), 0755), 0);
  }
}

// A thousand skills, each with X.yaml, SKILL.md and fixtures, under a
// workspace grant: each is kept, with a few binds of its own, in one pass.
// The places the project and its skills are read from may be links
// that lead into a bind that does not hold them: what they lead to is kept
// there as the places themselves would be, a fixture directory whole (a
// grant inside it refused, a grant of it keeping it), a tool place by its
// manifests and its tools' fixtures.
TEST_F(WritableResolution, APlaceLinkedIntoABindIsKeptThere) {
  write_skills({"skills/a"});
  zelk::testing::write_file(ws_ / "data/cases/f.yaml", "f");
  zelk::testing::write_file(ws_ / "data/tl/ns/t/manifest.json", "{}");
  zelk::testing::write_file(ws_ / "data/tl/ns/t/fixtures/x.yaml", "f");
  zelk::testing::write_file(ws_ / "data/zt/ns/u/manifest.json", "{}");
  zelk::testing::write_file(ws_ / "data/sk/s.yaml", "f");
  fs::create_directories(ws_ / ".zelk");
  fs::create_directory_symlink("data/cases", ws_ / "fixtures");
  fs::create_directory_symlink("data/tl", ws_ / "tools");
  fs::create_directory_symlink("../data/zt", ws_ / ".zelk/tools");
  fs::create_directory_symlink("../../data/sk", ws_ / "skills/a/fixtures");
  ProtectedPaths run{{}, {ws_ / "skills/a"}, {}, {}};
  run.places = {ws_ / "fixtures", ws_ / "tools", ws_ / ".zelk/tools", ws_ / "skills/a/fixtures",
                ws_ / "skills/a/tools"};
  const std::string ws = ws_.string();
  const KeptCase cases[] = {
      {"data", ws_, run,
       "dir:data/tl dir:data/zt dir:data/tl/ns dir:data/zt/ns dir:data/tl/ns/t dir:data/zt/ns/u ro:data/cases "
       "ro:data/sk ro:data/tl/ns/t/fixtures ro:data/tl/ns/t/manifest.json ro:data/zt/ns/u/manifest.json"},
      {"data/cases", ws_, run, "ro:data/cases"},
      {"data/tl/ns", ws_, run, "dir:data/tl/ns/t ro:data/tl/ns/t/fixtures ro:data/tl/ns/t/manifest.json"},
      {"data/sk/out", ws_, run,
       "sandbox violation: workspace-write sandbox writable path '" + ws + "/data/sk/out' lies in fixture directory '" +
           ws + "/data/sk', which no command may change; grant a path outside it"},
  };
  expect_kept(cases);
}

TEST_F(WritableResolution, AThousandSkillsUnderAWorkspaceGrantAreEachKept) {
  constexpr int kSkills = 1000;
  for (int i = 0; i < kSkills; ++i) {
    const fs::path dir = ws_ / "skills" / ("s" + std::to_string(i));
    zelk::testing::write_file(dir / "X.yaml", "x");
    zelk::testing::write_file(dir / "SKILL.md", "s");
    zelk::testing::write_file(dir / "fixtures/smoke.yaml", "f");
  }
  auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {"."});
  auto grants = resolve_sandbox_writable_paths(decl, {"."}, ws_, ws_, {});
  ASSERT_TRUE(grants.has_value()) << grants.error().message();
  auto binds = open_covered_definitions({}, *grants);
  ASSERT_TRUE(binds.has_value()) << binds.error().message();
  // skills/ and each skill's directory kept in place; per skill its two
  // files and its fixtures read-only.
  EXPECT_EQ(binds->fixed_dirs.size(), kSkills + 1u);
  EXPECT_EQ(binds->readonly_paths.size(), 3u * kSkills);
  std::set<fs::path> readonly;
  for (const OpenedDefinition& d : binds->readonly_paths) readonly.insert(d.path);
  for (int i = 0; i < kSkills; ++i) {
    const fs::path dir = ws_ / "skills" / ("s" + std::to_string(i));
    for (const char* name : {"X.yaml", "SKILL.md", "fixtures"}) {
      EXPECT_TRUE(readonly.contains(dir / name)) << dir / name;
    }
  }
}

// A state directory is out of reach as spelled, not only as resolved: a
// grant whose bind holds a link on the way to it (which the command could
// re-point) is refused, naming the link and the directory as spelled; the
// same link outside every bind is followed as before, and a grant inside
// where it leads is refused as lying in it.
TEST_F(WritableResolution, ANameOnTheWayToAStateDirectoryIsOutOfReach) {
  fs::create_directories(ws_ / "out");
  fs::create_directories(ws_ / "real_rc");
  fs::create_directory_symlink("../real_rc", ws_ / "out/rlink");
  fs::create_directory_symlink("real_rc", ws_ / "rc");
  const std::string ws = ws_.string();
  auto judged = [&](const std::string& grant, const fs::path& receipt_dir) {
    const std::vector<fs::path> state = {ws_ / ".zelk", receipt_dir};
    auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {grant});
    auto grants = resolve_sandbox_writable_paths(decl, {grant}, ws_ / "skill", ws_, state);
    if (!grants) return grants.error().message();
    auto binds = open_covered_definitions(ProtectedPaths{state, {}, {}}, *grants);
    if (!binds) return binds.error().message();
    std::string kept;
    for (const OpenedDefinition& d : binds->readonly_paths) kept += " ro:" + d.path.lexically_relative(ws_).string();
    return "<accepted>" + kept;
  };
  const std::string refused = "sandbox violation: workspace-write sandbox writable path '" + ws + "/out' covers ";
  EXPECT_EQ(judged("../out", ws_ / "out/rlink"), refused + "zelk state directory '" + ws +
                                                     "/out/rlink', which is a symbolic link; grant a path that does "
                                                     "not hold it");
  EXPECT_EQ(judged("../out", ws_ / "out/rlink/receipts"),
            refused + "symbolic link '" + ws + "/out/rlink' on the way to zelk state directory '" + ws +
                "/out/rlink/receipts'; grant a path that does not hold the link, or name the zelk state directory "
                "by its real path");
  EXPECT_EQ(judged("../out", ws_ / "rc/receipts"), "<accepted>");
  // Where the link leads, a bind keeps it (made first, as the run would).
  EXPECT_EQ(judged("../real_rc", ws_ / "rc/receipts"), "<accepted> ro:real_rc/receipts");
  EXPECT_EQ(judged("../real_rc/x", ws_ / "out/rlink"),
            "sandbox violation: workspace-write sandbox writable path '" + ws +
                "/real_rc/x' lies in zelk state directory '" + ws +
                "/real_rc', which no command may change; grant a path outside it");
}

// A skill named by a relative path gives a relative cwd: its grants are still
// resolved to the absolute place they would be bound, and named so.
TEST_F(WritableResolution, GrantsFromARelativeCwdResolveToWhereTheyAreBound) {
  const fs::path saved = fs::current_path();
  fs::current_path(ws_);
  auto decl = sandbox_of(SandboxProfile::kWorkspaceWrite, {"../zz/new.txt"});
  auto refused = resolve_sandbox_writable_paths(decl, {"../.zelk/new.txt"}, "skill", ws_, state_dirs());
  fs::create_directories(ws_ / "zz");
  auto granted = resolve_sandbox_writable_paths(decl, {"../zz/new.txt"}, "skill", ws_, state_dirs());
  fs::current_path(saved);
  EXPECT_EQ(violation(refused), "sandbox violation: workspace-write sandbox writable path '" + ws_.string() +
                                    "/.zelk/new.txt' lies in zelk state directory '" + ws_.string() +
                                    "/.zelk', which no command may change; grant a path outside it");
  ASSERT_TRUE(granted.has_value()) << granted.error().message();
  EXPECT_EQ(granted_paths(*granted), std::vector<fs::path>{ws_ / "zz/new.txt"});
}

}  // namespace
}  // namespace zelk::process
