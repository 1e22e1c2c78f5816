#include "zelk/runner/definition_gathering.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_support.h"
#include "zelk/base/file_io.h"
#include "zelk/process/protected_paths_testing.h"
#include "zelk/process/sandbox_paths.h"
#include "zelk/runner/export_marker.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using kernel::SandboxProfile;
using process::OpenedDefinition;
using process::ProtectedPaths;

using process::testing::as_user;
using process::testing::in_bind_order;
using process::testing::KeptCase;

// X.yaml of a skill whose one runner is a graph with a step for each of
// `skills`, each nesting the skill its text names.
std::string graph_profile(const std::string& name, const std::vector<std::string>& skills) {
  std::string text = "skill: " + name + "\nrunners:\n  main:\n    type: graph\n    graph:\n      name: " + name +
                     "\n      steps:\n";
  for (std::size_t i = 0; i < skills.size(); ++i) {
    text += "        - {id: s" + std::to_string(i) + ", skill: '" + skills[i] + "'}\n";
  }
  return text;
}

// What a grant keeps of what the gathering of a run reads, end to end below
// the command: the gathering (with its readers) and the sandbox's keeping.
class GatheredDefinitions : public process::testing::KeepingTest {
 protected:
  void SetUp() override {
    KeepingTest::SetUp();
    // The run's project lies elsewhere unless a case says otherwise, so
    // that the workspace itself may be granted.
    elsewhere_ = fs::canonical(dir_.path()) / "project";
    fs::create_directories(elsewhere_);
  }
  // What a run of the skill in `skill_dir` (its source unread: an agent
  // act) in the project `project` protects.
  ProtectedPaths running(const fs::path& skill_dir, const fs::path& project = {}) const {
    return ProtectedPaths{{}, {}, {gather_run_definitions(GatheredRun{project.empty() ? elsewhere_ : project, skill_dir,
                                                                      parser::SkillSource{}, std::nullopt, {}})}};
  }
  // What a harness run of the bare graph file `graph` for the fixture
  // `fixture` beside it protects.
  ProtectedPaths running_graph(const fs::path& graph, const fs::path& fixture) const {
    parser::SkillSource source;
    source.type = parser::SourceKind::kGraph;
    return ProtectedPaths{
        {}, {fixture}, {gather_run_definitions(GatheredRun{elsewhere_, graph.parent_path(), source, graph, {}})}};
  }
  // What a run of the skill in `skill_dir` protects, its source the one
  // runner its X.yaml declares, as the run reads it.
  ProtectedPaths running_profile(const fs::path& skill_dir, const fs::path& project = {}) const {
    auto manifest = load_skill_run_profile(skill_dir);
    EXPECT_TRUE(manifest.has_value()) << skill_dir;
    parser::SkillSource source = manifest ? manifest->runners.begin()->second.source : parser::SkillSource{};
    return ProtectedPaths{{}, {}, {gather_run_definitions(GatheredRun{project.empty() ? elsewhere_ : project, skill_dir,
                                                                      std::move(source), std::nullopt, {}})}};
  }
  // What a run whose project is `project` (and whose skill is nowhere)
  // protects.
  ProtectedPaths in_project(const fs::path& project) const { return running(elsewhere_ / "nothing", project); }
  // What a run that stands elsewhere and runs nothing here protects: what
  // a later run would read in the binds alone.
  ProtectedPaths bare() const { return running(elsewhere_ / "nothing"); }
  // What a run naming the definition file `file` protects.
  ProtectedPaths naming(const fs::path& file) const {
    ProtectedPaths paths = running(elsewhere_ / "nothing");
    paths.definition_files.push_back(file);
    return paths;
  }
  std::string kept(const std::string& grant, const fs::path& cwd, const ProtectedPaths& definitions) override {
    return process::testing::kept_by_grant(grant, cwd, ws_, {elsewhere_ / ".zelk"}, definitions);
  }
  fs::path elsewhere_;
};


// Every definition the run trusts keeps its path under a bind: each
// directory on the way inside the bind (below its root) is kept in place,
// each definition file read-only, for the skill, a graph and the skills it
// nests, and manifests alike. A link on the way inside a bind is refused
// naming the link where the directory holding it is a grant's bind, and so
// is a definition directory without a name its loader reads that a grant
// binds, where the command could create that name; elsewhere in a bind the
// directory is kept whole.
TEST_F(GatheredDefinitions, EveryDefinitionUnderABindKeepsItsPath) {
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
      {"../notes.txt", ws_ / "skills/sk", running(ws_ / "skills/sk"),
       refused + ws + "/skills/notes.txt' covers definition '" + ws +
           "/skills/lk', which is a symbolic link; grant a path that does not hold it"},
      {"..", ws_ / "skills/sk", running(ws_ / "skills/sk"),
       refused + ws + "/skills' covers definition '" + ws +
           "/skills/lk', which is a symbolic link; grant a path that does not hold it"},
      // The workspace, from a workspace cwd, with the skill two names down,
      // and what discovery finds there besides: the graph right inside it,
      // the tool's manifest, and behind the link skills/lk the skill in
      // real/lk, with skills/ (which holds the link) kept whole.
      {".", ws_, running(ws_ / "skills/sk"),
       "dir:g dir:real dir:tools dir:real/lk dir:tools/fs dir:tools/fs/read ro:skills ro:g/X.yaml ro:g/SKILL.md "
       "ro:real/lk/X.yaml ro:real/lk/SKILL.md ro:tools/fs/read/manifest.json"},
      // Grants at the skill directory bind it as their root.
      {"out", ws_ / "skills/sk", running(ws_ / "skills/sk"), sk},
      {".", ws_ / "skills/sk", running(ws_ / "skills/sk"), sk},
      // The enclosing graph's definition, and its nested step's.
      {"..", ws_ / "g/step", running(ws_ / "g"),
       "dir:g/step ro:g/X.yaml ro:g/SKILL.md ro:g/step/X.yaml ro:g/step/SKILL.md"},
      {"..", ws_ / "tools/fs/read", naming(ws_ / "tools/fs/read/manifest.json"),
       "dir:tools/fs/read ro:tools/fs/read/manifest.json"},
      // Reached through a link the bind holds: the link could be re-pointed.
      {"../notes.txt", ws_ / "skills/lk", running(ws_ / "skills/lk"),
       refused + ws + "/skills/notes.txt' covers definition '" + ws +
           "/skills/lk', which is a symbolic link; grant a path that does not hold it"},
      {".", ws_, running(ws_ / "aliased/sk"),
       refused + ws + "' covers symbolic link '" + ws + "/aliased' on the way to definition '" + ws +
           "/aliased/sk'; grant a path that does not hold the link, or name the definition by its real path"},
      // A name the loader reads first, missing: the skill is kept whole,
      // unless a grant binds that very directory.
      {"../..", ws_ / "g/step", running(ws_ / "x/only"),
       "dir:x dir:g dir:real dir:tools dir:real/lk dir:tools/fs dir:tools/fs/read ro:skills ro:x/only ro:g/X.yaml "
       "ro:g/SKILL.md ro:real/lk/X.yaml ro:real/lk/SKILL.md ro:tools/fs/read/manifest.json"},
      {"new", ws_ / "x/only", running(ws_ / "x/only"),
       refused + ws + "/x/only/new' covers definition directory '" + ws +
           "/x/only' without X.yaml, which a command could create there; creating '" + ws +
           "/x/only/new' before the run (for example with mkdir) binds only that, or adding X.yaml there avoids it"},
      {"missing/x", ws_ / "g", running(ws_ / "g/missing"),
       refused + ws + "/g/missing/x' covers definition directory '" + ws +
           "/g/missing' without X.yaml, which a command could create there; creating '" + ws +
           "/g/missing/x' before the run (for example with mkdir) binds only that, or adding X.yaml there avoids it"},
      // Inside a subdirectory, the same grant keeps clear of them.
      {"build/new", ws_ / "x/only", running(ws_ / "x/only"), ""},
  };
  expect_kept(cases);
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
TEST_F(GatheredDefinitions, FixturesAndDiscoveredDefinitionsUnderABindAreKept) {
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
  const ProtectedPaths project = in_project(ws_);
  const KeptCase cases[] = {
      // The skill's own fixtures, and its sibling found in skills/.
      {"out", ws_ / "skills/a", running(ws_ / "skills/a"), own},
      {"../notes.txt", ws_ / "skills/a", running(ws_ / "skills/a"), "dir:skills/a dir:skills/b " + a + " " + b},
      // A bare graph's run beside its fixture.
      {"out.txt", ws_ / "flows", running_graph(ws_ / "flows/release.yaml", ws_ / "flows/fx.yaml"),
       "ro:flows/release.yaml ro:flows/fx.yaml"},
      // The workspace: everything discovery reads there. Where the run's
      // project lies elsewhere, the workspace is still a project a later run
      // may start from, its places holding skills and a tool: its `fixtures`
      // are kept alike.
      {".", ws_, project,
       "dir:tools dir:skills dir:tools/t dir:skills/a dir:skills/b dir:tools/t/x ro:fixtures " + a + " " + b +
           " ro:tools/t/x/fixtures ro:tools/t/x/manifest.json"},
      {".", ws_, bare(),
       "dir:tools dir:skills dir:tools/t dir:skills/a dir:skills/b dir:tools/t/x ro:fixtures " + a + " " + b +
           " ro:tools/t/x/fixtures ro:tools/t/x/manifest.json"},
      // A grant inside a kept fixture directory.
      {"fixtures/out", ws_ / "skills/a", running(ws_ / "skills/a"),
       "sandbox violation: workspace-write sandbox writable path '" + ws +
           "/skills/a/fixtures/out' lies in fixture directory '" + ws +
           "/skills/a/fixtures', which no command may change; grant a path outside it"},
      // A grant of a fixture directory itself (the project's, a tool's, a
      // skill's, its own or one found) keeps it whole, as a grant of a skill
      // keeps the skill: no fixture there changes and none is added. The
      // workspace's is a project's whatever the run's project, though no
      // skill lies at its root. One that is none of those is the command's.
      {"fixtures", ws_, project, "ro:fixtures"},
      {"tools/t/x/fixtures", ws_, bare(), "ro:tools/t/x/fixtures"},
      {"skills/a/fixtures", ws_, bare(), "ro:skills/a/fixtures"},
      {"fixtures", ws_ / "skills/a", running(ws_ / "skills/a"), "ro:skills/a/fixtures"},
      {"fixtures", ws_, bare(), "ro:fixtures"},
      {"misc/deep/fixtures", ws_, bare(), ""},
      // A new fixture granted binds the directory it would lie in.
      {"tools/t/x/fixtures/new.yaml", ws_, bare(),
       "sandbox violation: workspace-write sandbox writable path '" + ws +
           "/tools/t/x/fixtures/new.yaml' lies in fixture directory '" + ws +
           "/tools/t/x/fixtures', which no command may change; grant a path outside it"},
  };
  expect_kept(cases);
  // A skill discovered without SKILL.md: kept whole, so the command cannot
  // create it.
  fs::remove(ws_ / "skills/b/SKILL.md");
  EXPECT_EQ(kept("../notes.txt", ws_ / "skills/a", running(ws_ / "skills/a")),
            in_bind_order("dir:skills/a ro:skills/b " + a));
}

// Discovery follows links as lookup does and keeps what they lead to; a
// link the bind holds could be replaced, so the directory holding it is kept
// read-only whole, unless a grant's bind is that directory (then the grant
// is refused naming the link). A skill lacking one of its two files is kept
// whole rather than refused, and so are the skills `zelk add` installed.
TEST_F(GatheredDefinitions, DiscoveryKeepsWhatLookupWouldFindThroughLinks) {
  write_skills({"pkgs/b", "pkgs/c", "skills/a", "skills/acme/tool/1.0.0"});
  zelk::testing::write_file(ws_ / "skills/notes/SKILL.md", "s");
  zelk::testing::write_file(ws_ / "shared/fixtures/f.yaml", "f");
  fs::create_directory_symlink("../pkgs/b", ws_ / "skills/b");
  fs::create_directory_symlink("../pkgs/c", ws_ / "skills/c");
  fs::create_directory_symlink("shared/fixtures", ws_ / "fixtures");
  fs::create_directories(ws_ / "out");
  const std::string ws = ws_.string();
  const ProtectedPaths project = in_project(ws_);
  const KeptCase cases[] = {
      // The workspace holds the link to the project's fixtures: it cannot be
      // kept whole, so the grant is refused naming the link.
      {".", ws_, project, "sandbox violation: workspace-write sandbox writable path '" + ws +
                         "' covers fixture directory '" + ws +
                         "/fixtures', which is a symbolic link; grant a path that does not hold it"},
      // From a grant below the workspace, nothing of it is reached.
      {"out", ws_, bare(), ""},
      // A grant of skills/ itself cannot keep it whole: the link is named.
      {".", ws_ / "skills", bare(), "sandbox violation: workspace-write sandbox writable path '" + ws +
                                    "/skills' covers definition '" + ws +
                                    "/skills/b', which is a symbolic link; grant a path that does not hold it"},
  };
  expect_kept(cases);
  // Without it, skills/ holds links, so it is kept whole, and what they
  // lead to in pkgs/ is kept as any skill is.
  fs::remove(ws_ / "fixtures");
  const KeptCase linked[] = {
      {".", ws_, bare(),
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
      {".", ws_, bare(),
       "dir:skills dir:skills/a dir:skills/acme dir:skills/acme/tool dir:skills/a/.zelk dir:skills/acme/tool/1.0.0 "
       "dir:skills/a/.zelk/tools dir:skills/a/.zelk/tools/ns dir:skills/a/.zelk/tools/ns/t ro:skills/notes "
       "ro:skills/a/X.yaml ro:skills/a/SKILL.md ro:skills/acme/tool/1.0.0/X.yaml ro:skills/acme/tool/1.0.0/SKILL.md "
       "ro:skills/a/.zelk/tools/ns/t/manifest.json"},
      // The grant inside the instruction-only skill: it cannot be kept whole.
      {".", ws_ / "skills/notes", bare(), "sandbox violation: workspace-write sandbox writable path '" + ws +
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
TEST_F(GatheredDefinitions, EveryPlaceLookupReadsInABindIsKept) {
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
      {".", ws_, bare(),
       "dir:tools dir:skills dir:tools/ns dir:skills/g dir:skills/acme dir:skills/tools dir:skills/.zelk "
       "dir:tools/ns/probe dir:skills/acme/h dir:skills/g/tools dir:skills/tools/ns dir:skills/.zelk/tools "
       "dir:skills/acme/.zelk dir:skills/acme/h/1.0.0 dir:skills/g/tools/ns dir:skills/tools/ns/d "
       "dir:skills/.zelk/tools/ns dir:skills/acme/h/.zelk dir:skills/acme/.zelk/tools dir:skills/g/tools/ns/own "
       "dir:skills/.zelk/tools/ns/a dir:skills/acme/h/.zelk/tools dir:skills/acme/.zelk/tools/ns "
       "dir:skills/acme/h/.zelk/tools/ns dir:skills/acme/.zelk/tools/ns/b dir:skills/acme/h/.zelk/tools/ns/c " +
           g + " ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json " + h + " " + d + " " + own + " " + a +
           " " + b + " " + c},
      // A grant of skills/ holds its skills and what `zelk add` installed.
      {".", ws_ / "skills", bare(),
       "dir:skills/g dir:skills/acme dir:skills/tools dir:skills/.zelk dir:skills/acme/h dir:skills/tools/ns "
       "dir:skills/.zelk/tools dir:skills/g/tools dir:skills/acme/.zelk dir:skills/acme/h/1.0.0 "
       "dir:skills/tools/ns/d dir:skills/.zelk/tools/ns dir:skills/g/tools/ns dir:skills/acme/h/.zelk "
       "dir:skills/acme/.zelk/tools dir:skills/.zelk/tools/ns/a dir:skills/g/tools/ns/own "
       "dir:skills/acme/h/.zelk/tools dir:skills/acme/.zelk/tools/ns dir:skills/acme/h/.zelk/tools/ns "
       "dir:skills/acme/.zelk/tools/ns/b dir:skills/acme/h/.zelk/tools/ns/c " +
           g + " " + h + " " + d + " " + a + " " + own + " " + b + " " + c},
      {"tools", ws_, bare(), "dir:tools/ns dir:tools/ns/probe ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json"},
      {"tools/ns", ws_, bare(), "dir:tools/ns/probe ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json"},
      {"tools/ns/probe", ws_, bare(), "ro:tools/ns/probe/fixtures ro:tools/ns/probe/manifest.json"},
      {"skills/g/tools", ws_, bare(), "dir:skills/g/tools/ns dir:skills/g/tools/ns/own " + own},
      {"skills/acme/.zelk/tools", ws_, bare(), "dir:skills/acme/.zelk/tools/ns dir:skills/acme/.zelk/tools/ns/b " + b},
      {"skills/acme/.zelk", ws_, bare(),
       "dir:skills/acme/.zelk/tools dir:skills/acme/.zelk/tools/ns dir:skills/acme/.zelk/tools/ns/b " + b},
      {"skills/g/tools/ns", ws_, bare(), "dir:skills/g/tools/ns/own " + own},
      // An owner's directory holds the installs two names down; a missing
      // grant in a name's binds that name, which holds its versions.
      {"skills/acme", ws_, bare(),
       "dir:skills/acme/h dir:skills/acme/.zelk dir:skills/acme/h/1.0.0 dir:skills/acme/.zelk/tools "
       "dir:skills/acme/h/.zelk dir:skills/acme/.zelk/tools/ns dir:skills/acme/h/.zelk/tools "
       "dir:skills/acme/.zelk/tools/ns/b dir:skills/acme/h/.zelk/tools/ns dir:skills/acme/h/.zelk/tools/ns/c " +
           h + " " + b + " " + c},
      {"skills/acme/h/new", ws_, bare(),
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
TEST_F(GatheredDefinitions, ADirectoryDiscoveryCannotReadIsKeptWholeNeverTakenAsEmpty) {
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
    auto keeping = [&] { return kept(c.grant, ws_, bare()); };
    EXPECT_EQ(root ? as_user(65534, keeping) : keeping(), in_bind_order(c.kept)) << c.dir << " " << std::oct << c.mode;
    if (root) EXPECT_EQ(keeping(), in_bind_order(c.by_root)) << c.dir << " " << std::oct << c.mode;
    ASSERT_EQ(::chmod((ws_ / c.dir).c_str(), 0755), 0);
  }
}

// A directory discovery cannot read may hold skills of any kind: what
// lookup reads for them on the way up to the bind's root is kept as for
// skills it found, so that a command cannot swap a `.zelk/tools` between
// them and the root while they are hidden.
TEST_F(GatheredDefinitions, WhatLookupReadsForAnUnreadableDirectorysSkillsIsKept) {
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
    EXPECT_EQ(as_user(65534, [&] { return kept(".", ws_, bare()); }), in_bind_order(c.kept)) << c.dir;
    ASSERT_EQ(::chmod((ws_ / c.dir).c_str(), 0755), 0);
  }
}

// The places the project and its skills are read from may be links
// that lead into a bind that does not hold them: what they lead to is kept
// there as the places themselves would be, a fixture directory whole (a
// grant inside it refused, a grant of it keeping it), a tool place by its
// manifests and its tools' fixtures.
TEST_F(GatheredDefinitions, APlaceLinkedIntoABindIsKeptThere) {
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
  const ProtectedPaths run = running(ws_ / "skills/a", ws_);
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

// A thousand skills, each with X.yaml, SKILL.md and fixtures, under a
// workspace grant: each is kept, with a few binds of its own, in one pass.
TEST_F(GatheredDefinitions, AThousandSkillsUnderAWorkspaceGrantAreEachKept) {
  constexpr int kSkills = 1000;
  for (int i = 0; i < kSkills; ++i) {
    const fs::path dir = ws_ / "skills" / ("s" + std::to_string(i));
    zelk::testing::write_file(dir / "X.yaml", "x");
    zelk::testing::write_file(dir / "SKILL.md", "s");
    zelk::testing::write_file(dir / "fixtures/smoke.yaml", "f");
  }
  parser::SourceSandbox decl;
  decl.profile = SandboxProfile::kWorkspaceWrite;
  decl.writable_paths = {"."};
  auto grants = process::resolve_sandbox_writable_paths(decl, {"."}, ws_, ws_, {});
  ASSERT_TRUE(grants.has_value()) << grants.error().message();
  auto binds = process::open_covered_definitions(in_project(ws_), *grants);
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

// A fixture's target named by a path through a link is kept along that
// path as `zelk dev` reads it: the directory holding the link is kept whole,
// so the command can re-point the link neither to another skill nor to
// another graph; the targets themselves lie outside the grant.
TEST_F(GatheredDefinitions, AFixtureTargetReachedThroughALinkKeepsTheLink) {
  zelk::testing::write_file(ws_ / "lib/build/SKILL.md", "s");
  zelk::testing::write_file(ws_ / "lib/build/X.yaml", "x");
  zelk::testing::write_file(ws_ / "lib/rel.yaml", "g");
  fs::create_directories(ws_ / "a/b");
  fs::create_directory_symlink("../../lib", ws_ / "a/b/lnk");
  const ProtectedPaths project = in_project(ws_);
  const std::string skill = "name: build\ntarget: {kind: skill, ref: ./a/b/lnk/build}\n";
  const std::string graph = "name: rel\ntarget: {kind: graph, ref: a/b/lnk/rel.yaml}\n";
  for (const std::string& fixture : {skill, graph}) {
    SCOPED_TRACE(fixture);
    zelk::testing::write_file(ws_ / "fixtures/f.yaml", fixture);
    EXPECT_EQ(kept("a", ws_, project), "ro:a/b");
  }
}

// A project's places are one list, read alike for every project a later
// run may start from: the bind's root as a project (its fixtures and
// export shims, and the package a shim names), and a project above the
// bind whose fixture place or shim place the bind is or holds, though no
// skill lies at its root. A directory whose places hold no definition is
// no project: its `fixtures` (a test suite's golden files) is the
// command's.
TEST_F(GatheredDefinitions, EveryProjectAtOrAboveABindHasItsPlacesRead) {
  write_skills({"app/skills/s", "app/lib/pkg"});
  zelk::testing::write_file(ws_ / "app/fixtures/f.yaml", "f");
  zelk::testing::write_file(ws_ / "app/.claude/skills/pkg/SKILL.md",
                            "---\nname: pkg\n---\n" + export_marker_line("claude", (ws_ / "app/lib/pkg").string()) +
                                "\n");
  zelk::testing::write_file(ws_ / "tests/fixtures/golden.yaml", "g");
  const std::string shim = "ro:app/.claude/skills/pkg/SKILL.md";
  const KeptCase cases[] = {
      {"app", ws_, bare(),
       "dir:app/lib dir:app/skills dir:app/.claude dir:app/lib/pkg dir:app/skills/s dir:app/.claude/skills "
       "dir:app/.claude/skills/pkg ro:app/fixtures ro:app/lib/pkg/X.yaml ro:app/lib/pkg/SKILL.md "
       "ro:app/skills/s/X.yaml ro:app/skills/s/SKILL.md " + shim},
      {"app/fixtures", ws_, bare(), "ro:app/fixtures"},
      // A shim's directory holds SKILL.md alone: where the bind holds its
      // place, it is also a skill lacking X.yaml, kept whole.
      {"app/.claude", ws_, bare(), "dir:app/.claude/skills ro:app/.claude/skills/pkg"},
      {"app/.claude/skills", ws_, bare(), "ro:app/.claude/skills/pkg"},
      {"tests", ws_, bare(), ""},
  };
  expect_kept(cases);
}

// What makes a directory a project is a definition a fixture there could
// target: a skill at one of its skill places, a tool in one of its tool
// places, or a graph file in its graphs. Anything else beside `fixtures`
// leaves it the command's.
TEST_F(GatheredDefinitions, ADirectoryIsAProjectOnlyWhereItsPlacesHoldADefinition) {
  const std::pair<const char*, bool> cases[] = {
      {"X.yaml", true},
      {"SKILL.md", true},
      {"a/SKILL.md", true},
      {"skills/a/X.yaml", true},
      {"skills/acme/a/1.0.0/SKILL.md", true},
      {"tools/ns/t/manifest.json", true},
      {".zelk/tools/ns/t/manifest.json", true},
      {"graphs/release.yaml", true},
      {"graphs/release/graph.yaml", true},
      {"a/b/SKILL.md", false},
      {"skills/a/b/SKILL.md", false},
      {"tools/ns/manifest.json", false},
      {"graphs/notes.txt", false},
      {"graphs/release/notes.yaml", false},
      {"data/x.yaml", false},
  };
  int n = 0;
  for (const auto& [file, project] : cases) {
    const fs::path dir = ws_ / ("t" + std::to_string(n++));
    zelk::testing::write_file(dir / "fixtures/golden.yaml", "g");
    zelk::testing::write_file(dir / file, "d");
    const std::string fixtures = dir.filename().string() + "/fixtures";
    EXPECT_EQ(kept(fixtures, ws_, bare()), project ? "ro:" + fixtures : "") << file;
  }
}

// The run's own steps may not name what an earlier step could make: a
// skill they nest by path (nested ones too, even one another road reached
// first) is kept as the run's own, whole where its directory lacks a file,
// and a grant that could make its directory is refused. The same names in
// another skill's graph, or a fixture's, are names not made yet: nothing of
// them is kept.
TEST_F(GatheredDefinitions, TheRunsOwnStepsMayNotNameWhatAnEarlierStepCouldMake) {
  const std::string lib = (ws_ / "lib").string();
  fs::create_directories(ws_ / "lib/empty");
  zelk::testing::write_file(ws_ / "g/X.yaml", graph_profile("g", {"made"}));
  zelk::testing::write_file(ws_ / "e1/X.yaml", graph_profile("e1", {lib + "/empty"}));
  zelk::testing::write_file(ws_ / "e2/X.yaml", graph_profile("e2", {lib + "/made"}));
  zelk::testing::write_file(ws_ / "h/X.yaml", graph_profile("h", {"inner"}));
  zelk::testing::write_file(ws_ / "h/inner/X.yaml", graph_profile("inner", {"deeper"}));
  zelk::testing::write_file(ws_ / "skills/other/X.yaml",
                            graph_profile("other", {"../../h/inner", lib + "/empty", lib + "/made"}));
  for (const char* dir : {"g", "e1", "e2", "h", "h/inner", "skills/other"}) {
    zelk::testing::write_file(ws_ / dir / "SKILL.md", "s");
  }
  zelk::testing::write_file(ws_ / "fixtures/f.yaml", "name: f\ntarget: {kind: skill, ref: ./lib/empty}\n");
  const std::string ws = ws_.string();
  auto refused = [&](const std::string& grant, const std::string& dir) {
    return "sandbox violation: workspace-write sandbox writable path '" + grant +
           "' covers definition directory '" + dir +
           "' without X.yaml, which a command could create there; a grant inside a subdirectory, or adding X.yaml "
           "there, avoids it";
  };
  const KeptCase cases[] = {
      {".", ws_, running_profile(ws_ / "g"), refused(ws, ws + "/g/made")},
      {"lib", ws_, running_profile(ws_ / "e1"), "ro:lib/empty"},
      {"lib", ws_, running_profile(ws_ / "e2"), refused(lib, lib + "/made")},
      {".", ws_, running_profile(ws_ / "h", ws_), refused(ws, ws + "/h/inner/deeper")},
      {"lib", ws_, in_project(ws_), ""},
  };
  expect_kept(cases);
}

// Following references never runs the stack out: four thousand skills,
// each with a fixture whose target is the next, are gathered to the last.
TEST_F(GatheredDefinitions, ALongChainOfReferencesIsGatheredToItsEnd) {
  constexpr int kSkills = 4000;
  auto skill = [&](int i) { return "c/s" + std::to_string(i); };
  zelk::testing::write_file(ws_ / "fixtures/f.yaml", "name: f\ntarget: {kind: skill, ref: ./" + skill(0) + "}\n");
  for (int i = 0; i < kSkills; ++i) {
    zelk::testing::write_file(ws_ / skill(i) / "SKILL.md", "s");
    zelk::testing::write_file(ws_ / skill(i) / "fixtures/f.yaml",
                              "name: f\ntarget: {kind: skill, ref: ./" + skill(i + 1) + "}\n");
  }
  base::DefinitionRecord record({ws_});
  {
    base::RecordingDefinitionReads recording(record);
    for (const auto& gathering : in_project(ws_).gatherings) gathering->gather(record);
  }
  const std::string last = (ws_ / skill(kSkills - 1) / "SKILL.md").string();
  EXPECT_TRUE(std::any_of(record.walks().begin(), record.walks().end(), [&](const base::RecordedWalk& w) {
    return w.at == last && w.end == base::RecordedWalk::End::kReached && w.trust == base::Trust::kFile;
  }));
}

}  // namespace
}  // namespace zelk::runner
