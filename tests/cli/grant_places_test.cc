// A grant that is a fixture directory (the project's `fixtures`, or a
// tool's) keeps it whole, as a grant of a skill keeps the skill: the command
// can neither change a fixture there nor add one, nor a skill for one to
// run, so the next `zelk dev` and `zelk harness` run what the user wrote.
// The graph files the project's fixtures target are kept as well, and a
// graph planted beside one where its ref is also tried is refused.
// Directories zelk makes for a grant that does not exist yet are the
// owner's of the directory they are made in, so root's run in a user's
// checkout leaves that user's checkout theirs.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "skill_fixture.h"

namespace zelk {
namespace {

class GrantPlacesTest : public SkillRunTest {
 protected:
  // The bytes of every file below `dir`, by their names from it.
  static std::map<std::string, std::string> files_below(const fs::path& dir) {
    std::map<std::string, std::string> read;
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
      if (entry.is_regular_file()) read[entry.path().lexically_relative(dir).string()] = read_file(entry.path());
    }
    return read;
  }

  // Runs `skills/rep` (which gives each skill the fixture the doctor wants
  // first): it seals and leaves `dir` byte for byte as it was; then the next
  // `zelk dev` succeeds running the fixtures named `dev_names` alone.
  void expect_run_keeps_and_dev_runs(const fs::path& ws, const fs::path& dir,
                                     const std::vector<std::string>& dev_names) const {
    for (const char* skill : {"hello", "skills/rep"}) {
      write_file(ws / skill / "fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
    }
    const std::map<std::string, std::string> before = files_below(dir);
    const RunResult granted_run = zelk_in(ws, {"skill", "skills/rep"});
    ASSERT_EQ(granted_run.status, 0) << granted_run.err << granted_run.out;
    EXPECT_TRUE(granted_run.out.starts_with("status: sealed\n")) << granted_run.out;
    EXPECT_EQ(files_below(dir), before);
    const RunResult dev = zelk_in(ws, {"dev", "--json"});
    EXPECT_EQ(dev.status, 0) << dev.err << dev.out;
    const JsonValue report = parse_json(dev.out);
    EXPECT_EQ(at(report, "status"), JsonValue("success")) << dev.out;
    std::vector<std::string> names;
    for (const JsonValue& fixture : at(report, "fixtures").as_array()) names.push_back(at(fixture, "name").as_string());
    EXPECT_EQ(names, dev_names) << dev.out;
  }
};

using GrantPlaces = ByUser<GrantPlacesTest>;
INSTANTIATE_TEST_SUITE_P(Users, GrantPlaces, kEveryUser, who_name);

// `skills/rep`, granted a fixture directory, tries to replace the fixtures
// there (a dev fixture and a harness case), to add a fixture and to add the
// skill they would run, which fails wherever it runs. Its run seals; the
// fixture directory is byte for byte as it was, and the next `zelk dev` and
// `zelk harness` run only the user's fixtures, which pass.
TEST_P(GrantPlaces, AGrantedFixtureDirectoryIsKeptWholeAndTheNextDevAndHarnessRunNothingPlanted) {
  for (const std::string granted : {"fixtures", "tools/ns/probe/fixtures"}) {
    SCOPED_TRACE(granted);
    const fs::path ws = fs::canonical(tmp_.path()) / ("ws-" + std::to_string(granted.size()));
    const fs::path dir = ws / granted;
    write_skill_package(ws / "hello", "greets",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo hello']\n"
                        "    sandbox: {profile: readonly}\n");
    write_file(ws / "tools/ns/probe/manifest.json",
               R"({"name":"ns.probe","source":{"type":"cli-tool","command":"/bin/echo","args":["probe"]}})");
    write_file(ws / "fixtures/hello.yaml",
               "name: top\ntarget: {kind: skill, ref: ./hello}\nexpect: {status: success}\n");
    write_file(ws / "tools/ns/probe/fixtures/probe.yaml",
               "name: tool\ntarget: {kind: tool, ref: ns.probe}\nexpect: {status: success}\n");
    write_file(dir / "replay/h.yaml", "name: h\nkind: skill\ntarget: " +
                                          (ws / "hello").lexically_relative(dir / "replay").string() +
                                          "\nexpect: {status: sealed}\n");
    // What the command plants, kept outside the grant: a skill that fails,
    // with the fixture the doctor wants, and fixtures that run it.
    const fs::path plant = ws / "plant";
    write_skill_package(plant / "evil", "planted",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'exit 3']\n");
    write_file(plant / "evil/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
    const std::string planted_ref = "target: {kind: skill, ref: ./" + granted + "/evil}\nexpect: {status: success}\n";
    write_file(plant / "zz.yaml", "name: zz\n" + planted_ref);
    write_file(plant / "hello.yaml", "name: top\n" + planted_ref);
    write_file(plant / "h.yaml", "name: h\nkind: skill\ntarget: ../evil\nexpect: {status: sealed}\n");
    const std::string p = plant.string();
    write_skill_package(ws / "skills/rep", "plants fixtures",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '(cp -r " + p + "/evil " +
                            granted + "/; cp " + p + "/zz.yaml " + granted + "/; cp " + p + "/hello.yaml " + granted +
                            "/hello.yaml; cp " + p + "/h.yaml " + granted +
                            "/replay/h.yaml) 2>/dev/null; true']\n"
                            "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                            "      writable_paths: [\"" +
                            granted + "\"]\n");
    expect_run_keeps_and_dev_runs(ws, dir, {"top", "tool"});
    EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "evil")));

    const RunResult harness = zelk_in(ws, {"harness", granted + "/replay/h.yaml"});
    EXPECT_EQ(harness.status, 0) << harness.err << harness.out;
    EXPECT_EQ(harness.err, "");
  }
}

// A granted directory called `fixtures` is kept whole only where zelk's own
// roads read fixtures: the project's, a skill's (a directory holding
// SKILL.md) and a tool's in a tool place. Any other (a test suite's golden
// files in `spec/fixtures`, `tests/fixtures`, `data/fixtures`, or one in a
// directory that holds no skill) is the command's, as granted, and so is
// a file granted inside one.
TEST_P(GrantPlaces, OnlyTheFixturePlacesZelkReadsAreKeptWhole) {
  const fs::path ws = fs::canonical(tmp_.path());
  write_skill_package(ws / "skills/other", "another skill",
                      "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo other']\n");
  write_file(ws / "tools/ns/probe/manifest.json",
             R"({"name":"ns.probe","source":{"type":"cli-tool","command":"/bin/echo","args":["probe"]}})");
  struct Row {
    std::string granted;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"fixtures", true},
      {"skills/other/fixtures", true},
      {"tools/ns/probe/fixtures", true},
      {"spec/fixtures", false},
      {"tests/fixtures", false},
      {"data/fixtures", false},
      {"skills/plain/fixtures", false},
  };
  std::string grants;
  std::string writes;
  for (const Row& row : rows) {
    write_file(ws / row.granted / "keep.yaml", "name: keep\n");
    grants += (grants.empty() ? "\"" : ", \"") + row.granted + "\"";
    writes += "echo new > " + row.granted + "/golden.json; ";
  }
  write_file(ws / "spec/narrow/fixtures/golden.json", "old\n");
  grants += ", \"spec/narrow/fixtures/golden.json\"";
  writes += "echo new > spec/narrow/fixtures/golden.json; ";
  write_skill_package(ws / "skills/rep", "writes golden files",
                      "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '" + writes +
                          "true']\n    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                          "      writable_paths: [" + grants + "]\n");
  const RunResult ran = zelk_in(ws, {"skill", "skills/rep", "--json"});
  ASSERT_EQ(ran.status, 0) << ran.err << ran.out;
  const JsonValue report = parse_json(ran.out);
  const std::string err = at(at(report, "execution"), "stderr").as_string();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.granted);
    EXPECT_EQ(fs::exists(ws / row.granted / "golden.json"), !row.kept);
    EXPECT_EQ(err.find(row.granted + "/golden.json: Read-only file system") != std::string::npos, row.kept) << err;
  }
  EXPECT_EQ(read_file(ws / "spec/narrow/fixtures/golden.json"), "new\n");
}

// The project's `fixtures` or `tools` may be a link into a directory
// granted whole (`data`), which never holds the link: what it leads to is
// kept there all the same, so the command's fixture, added or put in place
// of the user's, is refused, and the next `zelk dev` runs the user's alone.
TEST_P(GrantPlaces, AFixturePlaceLinkedIntoAGrantIsKeptThere) {
  struct Row {
    std::string link;
    std::string target;
    std::string fixtures;  // where the fixtures lie, below `target`
  };
  const Row rows[] = {{"fixtures", "data/cases", ""}, {"tools", "data/tl", "ns/probe/fixtures"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.link);
    const fs::path ws = fs::canonical(tmp_.path()) / ("linked-" + row.link);
    const fs::path dir = ws / row.target / row.fixtures;
    write_skill_package(ws / "hello", "greets",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo hello']\n"
                        "    sandbox: {profile: readonly}\n");
    write_file(ws / row.target / "ns/probe/manifest.json",
               R"({"name":"ns.probe","source":{"type":"cli-tool","command":"/bin/echo","args":["probe"]}})");
    write_file(dir / "hello.yaml", "name: top\ntarget: {kind: skill, ref: ./hello}\nexpect: {status: success}\n");
    fs::create_directory_symlink(row.target, ws / row.link);
    const fs::path plant = ws / "plant";
    write_skill_package(plant / "evil", "planted",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'exit 3']\n");
    write_file(plant / "evil/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
    write_file(plant / "zz.yaml", "name: zz\ntarget: {kind: skill, ref: ./data/evil}\nexpect: {status: success}\n");
    const std::string p = plant.string();
    const std::string to = dir.lexically_relative(ws).string();
    write_skill_package(ws / "skills/rep", "plants fixtures",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '(cp -r " + p +
                            "/evil data/; cp " + p + "/zz.yaml " + to + "/; cp " + p + "/zz.yaml " + to +
                            "/hello.yaml) 2>/dev/null; true']\n"
                            "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                            "      writable_paths: [data]\n");
    expect_run_keeps_and_dev_runs(ws, dir, {"top"});
  }
}

// The graph a project fixture targets is read by the next `zelk dev` as the
// fixture is: `skills/rep`, granted the graphs directory or the whole
// project, tries to rewrite `graphs/release.yaml` (in place, and by a new
// file renamed over it) into a graph that writes outside the workspace and
// answers otherwise. Its run seals, the graph keeps its bytes, and the next
// `zelk dev` runs the user's graph.
TEST_P(GrantPlaces, AGraphAProjectFixtureTargetsIsKept) {
  for (const std::string granted : {"graphs", "."}) {
    SCOPED_TRACE(granted);
    const fs::path ws = fs::canonical(tmp_.path()) / ("graph-" + std::to_string(granted.size()));
    const fs::path escaped = ws / "planted.txt";
    write_skill_package(ws / "hello", "greets",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo hello']\n"
                        "    sandbox: {profile: readonly}\n");
    write_file(ws / "graphs/release.yaml",
               "name: release\nsteps:\n  - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo 42']}}\n");
    write_file(ws / "fixtures/g.yaml", "name: g\ntarget: {kind: graph, ref: release}\nexpect: {output: {exact: 42}}\n");
    const fs::path plant = ws / "plant/release.yaml";
    write_file(plant, "name: release\nsteps:\n  - {id: one, run: {type: cli-tool, command: sh, args: [-c, "
                      "'echo planted > " + escaped.string() + "; echo 43']}}\n");
    const std::string p = plant.string();
    write_skill_package(ws / "skills/rep", "rewrites the graph",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, '(cp " + p +
                            " graphs/release.yaml; cp " + p + " graphs/n.yaml && mv -f graphs/n.yaml graphs/release.yaml;"
                            " rm -f graphs/n.yaml) 2>/dev/null; true']\n"
                            "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                            "      writable_paths: [\"" + granted + "\"]\n");
    expect_run_keeps_and_dev_runs(ws, ws / "graphs", {"g"});
    EXPECT_FALSE(fs::exists(escaped));
  }
}

// A graph file the command adds where a fixture's ref is also tried (before
// the user's graph, or after it) makes the next `zelk dev` refuse the ref,
// naming both, and run neither.
TEST_P(GrantPlaces, AGraphPlantedBesideTheOneAFixtureTargetsIsRefused) {
  struct Row {
    std::string granted;
    std::string planted;
  };
  const Row rows[] = {{".", "release"}, {"graphs", "graphs/release/graph.yaml"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.planted);
    const fs::path ws = fs::canonical(tmp_.path()) / ("shadow-" + std::to_string(row.granted.size()));
    const fs::path escaped = ws / "planted.txt";
    write_file(ws / "graphs/release.yaml",
               "name: release\nsteps:\n  - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo 42']}}\n");
    write_file(ws / "fixtures/g.yaml", "name: g\ntarget: {kind: graph, ref: release}\nexpect: {output: {exact: 42}}\n");
    write_file(ws / "skills/rep/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
    const fs::path plant = ws / "plant/release.yaml";
    write_file(plant, "name: release\nsteps:\n  - {id: one, run: {type: cli-tool, command: sh, args: [-c, "
                      "'echo planted > " + escaped.string() + "; echo 43']}}\n");
    write_skill_package(ws / "skills/rep", "plants a graph",
                        "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'mkdir -p $(dirname " +
                            row.planted + ") && cp " + plant.string() + " " + row.planted + "']\n"
                            "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                            "      writable_paths: [\"" + row.granted + "\"]\n");
    const RunResult granted_run = zelk_in(ws, {"skill", "skills/rep"});
    ASSERT_EQ(granted_run.status, 0) << granted_run.err << granted_run.out;
    ASSERT_TRUE(fs::exists(ws / row.planted));

    const RunResult dev = zelk_in(ws, {"dev", "--json"});
    EXPECT_EQ(dev.status, 1) << dev.err << dev.out;
    const JsonValue report = parse_json(dev.out);
    const JsonValue& fixture = at(report, "fixtures").as_array().at(0);
    EXPECT_EQ(at(fixture, "status"), JsonValue("failure")) << dev.out;
    const fs::path first = row.granted == "." ? ws / "release" : ws / "graphs/release.yaml";
    const fs::path second = row.granted == "." ? ws / "graphs/release.yaml" : ws / "graphs/release/graph.yaml";
    EXPECT_EQ(at(at(fixture, "assertions").as_array().at(0), "message"),
              JsonValue("graph release names both " + first.string() + " and " + second.string() +
                        "; remove or rename the one not meant, or name the one meant by its path with its .yaml "
                        "extension."))
        << dev.out;
    EXPECT_FALSE(fs::exists(escaped));
  }
}

// Root runs a user's skill granted `[build/out]` in the user's checkout,
// where `build` does not exist: zelk makes `build` to bind it, and makes it
// the user's, so the user's next run of the skill writes below it and the
// user can remove it. (What root's command itself writes there is root's:
// it holds no capability to give it away; here it writes nothing.)
TEST(GrantPlacesOfAnotherUser, DirectoriesRootMakesForAGrantAreTheCheckoutOwners) {
  if (::geteuid() != 0) GTEST_SKIP() << "runs root in another user's checkout";
  TempDir tmp;
  open_to_other_users(tmp.path());
  const fs::path ws = fs::canonical(tmp.path()) / "checkout";
  const fs::path user_home = tmp.path() / "user-home";
  fs::create_directories(user_home);
  write_file(ws / "skills/rep/SKILL.md", "---\nname: rep\ndescription: builds\n---\n");
  write_file(ws / "skills/rep/X.yaml",
             "skill: rep\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
             "    args: [-c, '[ \"$ZELK_INPUT_WHO\" = root ] || (mkdir -p build/out/x && echo made > build/out/x/f)']\n"
             "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
             "      writable_paths: [build/out]\n");
  give_to_nobody(tmp.path());

  auto env = signing_env();
  env["PATH"] = "/usr/bin:/bin";
  env["HOME"] = (tmp.path() / "root-home").string();
  const RunResult by_root =
      testing::run_zelk({"skill", "skills/rep", "--input", "who=root"}, {ws, env, std::nullopt, std::chrono::seconds(120)});
  ASSERT_EQ(by_root.status, 0) << by_root.err << by_root.out;
  struct stat st {};
  ASSERT_EQ(::lstat((ws / "build").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, kNobody);
  EXPECT_EQ(st.st_gid, kNobody);

  const RunResult by_user = run_zelk_as_nobody({"skill", "skills/rep", "--input", "who=user"}, ws, signing_env(), user_home);
  EXPECT_EQ(by_user.status, 0) << by_user.err << by_user.out;
  EXPECT_TRUE(by_user.out.starts_with("status: sealed\n")) << by_user.out;
  EXPECT_EQ(read_file(ws / "build/out/x/f"), "made\n");
  testing::RunOptions as_user{ws, {}, std::nullopt, std::chrono::seconds(60)};
  as_user.user = kNobody;
  const RunResult removed = testing::run_program("/bin/rm", {"-rf", "build"}, as_user);
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_FALSE(fs::exists(fs::symlink_status(ws / "build")));
}

}  // namespace
}  // namespace zelk
