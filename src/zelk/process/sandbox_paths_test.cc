#include "zelk/process/sandbox_paths.h"

#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <tuple>
#include <functional>

#include <gtest/gtest.h>

#include <set>

#include "support/test_support.h"
#include "zelk/base/file_io.h"
#include "zelk/process/protected_paths_testing.h"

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

using testing::as_user;
using testing::in_bind_order;
using testing::KeptCase;

class WritableResolution : public testing::KeepingTest {
 protected:
  std::expected<std::vector<fs::path>, ProcessError> resolve(std::vector<std::string> paths,
                                                             SandboxProfile profile = SandboxProfile::kWorkspaceWrite) {
    auto decl = sandbox_of(profile, paths);
    auto got = resolve_sandbox_writable_paths(decl, paths, ws_ / "skill", ws_, state_dirs());
    if (!got) return std::unexpected(got.error());
    return granted_paths(*got);
  }
  // A run in the workspace that stores into its .zelk/receipts.
  std::vector<fs::path> state_dirs() const { return {ws_ / ".zelk", ws_ / ".zelk/receipts"}; }
  // The run's project lies elsewhere, so that the workspace itself may be granted.
  std::string kept(const std::string& grant, const fs::path& cwd, const ProtectedPaths& definitions) override {
    return testing::kept_by_grant(grant, cwd, ws_, {fs::canonical(dir_.path()) / "project/.zelk"}, definitions);
  }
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


// Whatever a grant's bind covers, the running skill's own definition is
// handed over to be bound read-only over it, named where it lies; outside
// every bind, nothing is. A definition that is a link under a bind is
// refused, as the link itself could be replaced; a link elsewhere keeps what
// it leads to read-only when a bind covers that.
TEST_F(WritableResolution, TheSkillsDefinitionUnderABindStaysItsOwn) {
  zelk::testing::write_file(ws_ / "skill/X.yaml", "x");
  zelk::testing::write_file(ws_ / "skill/SKILL.md", "s");
  fs::create_directories(ws_ / "other");
  const ProtectedPaths skill = testing::protecting_skill({}, ws_ / "skill");
  auto covered = [&](const std::string& grant) { return kept(grant, ws_ / "skill", skill); };
  const std::string both = "ro:skill/SKILL.md ro:skill/X.yaml";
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

// zelk's state under a bind is kept in place rather than refused: each
// state directory is bound read-only onto itself, with the directories on
// the way inside the bind kept in place. One that does not exist yet is
// made first, unless a kept state directory above it exists (which then
// keeps it); one no bind covers is left alone.
TEST_F(WritableResolution, StateUnderABindIsKeptInPlace) {
  fs::create_directories(ws_ / ".zelk/receipts");
  write_skills({"skill"});
  const ProtectedPaths workspace_store{{ws_ / ".zelk", ws_ / ".zelk/receipts", ws_ / ".zelk/receipts"}, {}, {}};
  const ProtectedPaths skill_store = testing::protecting_skill({ws_ / "skill/.zelk", ws_ / "skill/.zelk/receipts"}, ws_ / "skill");
  const ProtectedPaths deep_store{{ws_ / "a/b/rc"}, {}, {}};
  const std::string skill = "ro:skill/X.yaml ro:skill/SKILL.md";
  struct Case {
    std::string grant;
    fs::path cwd;
    const ProtectedPaths* state;
    std::string expected;
  };
  const Case cases[] = {
      {".", ws_, &workspace_store, "ro:.zelk"},
      {"out", ws_, &workspace_store, "ro:.zelk"},
      {"out", ws_ / "skill", &workspace_store, ""},
      // `zelk new`'s layout, run from inside the skill: its .zelk is made.
      {"out", ws_ / "skill", &skill_store, "ro:skill/.zelk " + skill},
      {".", ws_ / "skill", &skill_store, "ro:skill/.zelk " + skill},
      {".", ws_, &deep_store, "dir:a dir:a/b ro:a/b/rc"},
      {"elsewhere/x", ws_, &deep_store, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kept(c.grant, c.cwd, *c.state), in_bind_order(c.expected)) << c.grant << " from " << c.cwd;
  }
  EXPECT_TRUE(fs::is_directory(ws_ / "skill/.zelk"));
  EXPECT_FALSE(fs::exists(ws_ / "skill/.zelk/receipts"));
  EXPECT_TRUE(fs::is_directory(ws_ / "a/b/rc"));
  EXPECT_FALSE(fs::exists(ws_ / "elsewhere"));
}

// What the readers recorded is kept where a bind holds it: the directories
// a kept walk passed (bound onto themselves), the definition it reached
// (read-only), a directory read whole; a link on its way, or a name a link,
// a definition or a loader names that is missing, keeps the directory
// holding it whole, or refuses the grant whose bind that directory is,
// naming it and what to do. What was only looked at, and a name only looked
// for, keeps nothing.
TEST_F(WritableResolution, WhatTheReadersRecordedIsKeptInPlaceOrTheGrantRefused) {
  zelk::testing::write_file(ws_ / "defs/a/manifest.json", "{}");
  zelk::testing::write_file(ws_ / "pkgs/real/m.json", "{}");
  zelk::testing::write_file(ws_ / "fx/f.yaml", "f");
  zelk::testing::write_file(ws_ / "only/SKILL.md", "s");
  fs::create_directories(ws_ / "links");
  fs::create_directories(ws_ / "vendor");
  fs::create_directories(ws_ / "lib");
  fs::create_directories(ws_ / "tools/ns");
  fs::create_directory_symlink("../pkgs/real", ws_ / "links/l");
  fs::create_directory_symlink("../../vendor/probe", ws_ / "tools/ns/probe");
  const std::string ws = ws_.string();
  const std::string refused = "sandbox violation: workspace-write sandbox writable path '" + ws;
  using testing::ScriptedRead;
  auto reading = [&](std::vector<ScriptedRead> reads) {
    return ProtectedPaths{{}, {}, {testing::scripted_gathering(std::move(reads))}};
  };
  const ScriptedRead manifest{ws_ / "defs/a/manifest.json", base::Naming::kLookedFor, base::Trust::kFile};
  const ScriptedRead looked{ws_ / "defs/a/manifest.json", base::Naming::kLookedFor, base::Trust::kNothing};
  const ScriptedRead linked{ws_ / "links/l/m.json", base::Naming::kLookedFor, base::Trust::kFile};
  const ScriptedRead dangling{ws_ / "tools/ns/probe/manifest.json", base::Naming::kLookedFor, base::Trust::kFile};
  const ScriptedRead step{ws_ / "lib/x/build/X.yaml", base::Naming::kRunStep, base::Trust::kFile, "definition"};
  ScriptedRead named = step;
  named.naming = base::Naming::kLookedFor;
  const ScriptedRead whole{ws_ / "fx", base::Naming::kLookedFor, base::Trust::kWhole, "fixture directory", true};
  const ScriptedRead part{ws_ / "only/X.yaml", base::Naming::kLoaderPart, base::Trust::kFile, "skill definition"};
  ScriptedRead own_part = part;
  own_part.naming = base::Naming::kRunStep;
  const KeptCase cases[] = {
      {"defs", ws_, reading({manifest}), "dir:defs/a ro:defs/a/manifest.json"},
      {"defs", ws_, reading({looked}), ""},
      {".", ws_, reading({linked}), "dir:pkgs dir:pkgs/real ro:links ro:pkgs/real/m.json"},
      {"links", ws_, reading({linked}),
       refused + "/links' covers symbolic link '" + ws + "/links/l' on the way to definition '" + ws +
           "/links/l/m.json'; grant a path that does not hold the link, or name the definition by its real path"},
      // What does not exist yet is the command's to make, whoever names it,
      // and nothing on the way to it is kept.
      {"vendor", ws_, reading({dangling}), ""},
      {".", ws_, reading({dangling}), ""},
      {"lib", ws_, reading({named}), ""},
      {".", ws_, reading({named}), ""},
      // But for what a later step of this very run executes.
      {"lib", ws_, reading({step}),
       refused + "/lib' covers definition directory '" + ws +
           "/lib/x/build' without X.yaml, which a command could create there; a grant inside a subdirectory, or "
           "adding X.yaml there, avoids it"},
      {".", ws_, reading({step}),
       refused + "' covers definition directory '" + ws +
           "/lib/x/build' without X.yaml, which a command could create there; a grant inside a subdirectory, or "
           "adding X.yaml there, avoids it"},
      {".", ws_, reading({own_part}), "ro:only"},
      {".", ws_, reading({whole}), "ro:fx"},
      {"fx/new", ws_, reading({whole}),
       refused + "/fx/new' lies in fixture directory '" + ws + "/fx', which no command may change; grant a path "
                 "outside it"},
      {".", ws_, reading({part}), "ro:only"},
      {"new", ws_ / "only", reading({part}),
       refused + "/only/new' covers definition directory '" + ws +
           "/only' without X.yaml, which a command could create there; creating '" + ws +
           "/only/new' before the run (for example with mkdir) binds only that, or adding X.yaml there avoids it"},
  };
  expect_kept(cases);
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
  EXPECT_EQ(kept(".", ws_, state),
            "dir:a dir:mine dir:a/b dir:mine/.zelk ro:.zelk ro:a/b/rc ro:mine/.zelk/receipts");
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
