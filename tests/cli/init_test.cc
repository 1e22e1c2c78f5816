// `zelk init` run as a program: the project state and its directories, reuse
// from below, the locations taken from the environment, damaged states, and
// concurrent first runs that must agree on one id.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <thread>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

// The whole text of a project init's report, blank lines included, so comparing with it also
// catches stray output. The fields that only a global init fills hold "-".
std::string report(const std::string& created, const fs::path& project, const std::string& id) {
  return "\n  zelk project init  success\n\n  created  " + created + "\n  project  " + project.string() +
         "\n  project_id  " + id + "\n  home  -\n  installation_id  -\n  official_cache  -\n\n";
}

// The id `member` of a state file ("project_id" with "proj_", or
// "installation_id" with "inst_"), or "" when it holds none.
std::string state_id_of(const fs::path& state, const std::string& member, const std::string& prefix) {
  // The match points into the searched string, so the text is kept in a variable that lives as
  // long as `m`.
  std::smatch m;
  const std::string text = read_file(state);
  // One space must follow the colon, and 36 characters of hex digits or hyphens the prefix. A
  // shorter id such as "proj_x" therefore gives "", as does JSON written without that space.
  if (!std::regex_search(text, m, std::regex("\"" + member + "\": \"(" + prefix + "[0-9a-f-]{36})\""))) return "";
  return m[1];
}

std::string project_id_of(const fs::path& project_json) { return state_id_of(project_json, "project_id", "proj_"); }

// Two runs share one directory: the first creates the state, the second starts two levels below
// and must find that state instead of making its own.
TEST(CliInit, CreatesOnceAndReusesFromBelow) {
  TempDir dir;
  // A project init accepts `--prefetch official` without preparing a cache: the report expected
  // below still has "-" for official_cache.
  RunResult first = run_zelk({"init", "--prefetch", "official"}, {.cwd = dir.path()});
  EXPECT_EQ(first.status, 0) << first.err;
  const fs::path project = dir.path() / ".zelk";
  const std::string id = project_id_of(project / "project.json");
  // Fatal, because the id is built into the expected texts that follow.
  ASSERT_FALSE(id.empty()) << read_file(project / "project.json");
  EXPECT_EQ(first.out, report("yes", project, id));
  // regex_match must cover the whole file, which fixes the member order, the indentation and the
  // final newline. The time of day takes 12 characters, as in 12:34:56.789.
  EXPECT_TRUE(
      std::regex_match(read_file(project / "project.json"),
                       std::regex("\\{\n  \"version\": 1,\n  \"project_id\": \"" + id +
                                  "\",\n  \"created_at\": \"[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:.]{12}Z\"\n\\}\n")));
  EXPECT_EQ(permission_bits(project / "project.json"), 0600u);
  EXPECT_FALSE(fs::exists(dir.path() / ".home"));

  // With one directory gone, the second run has something to restore, which shows that reusing a
  // state still completes its directories.
  fs::remove(project / "skills");
  fs::create_directories(dir.path() / "a/b");
  RunResult below = run_zelk({"init", "--json"}, {.cwd = dir.path() / "a/b"});
  EXPECT_EQ(below.status, 0) << below.err;
  // The same id with "created": false shows that the state was read, not replaced.
  EXPECT_EQ(below.out,
            "{\n  \"status\": \"success\",\n  \"init\": {\n    \"action\": \"project\",\n"
            "    \"created\": false,\n    \"project_dir\": \"" +
                project.string() + "\",\n    \"project_id\": \"" + id + "\"\n  }\n}\n");
  EXPECT_TRUE(fs::is_directory(project / "skills"));
  EXPECT_TRUE(fs::is_directory(project / "tools"));
  EXPECT_FALSE(fs::exists(dir.path() / "a/b/.zelk"));
}

TEST(CliInit, LocationsComeFromTheWorkspaceAndTheEnvironment) {
  // Paths relative to a fresh workspace holding pnpm-workspace.yaml,
  // packages/app and elsewhere; "@" stands for its root.
  struct Case {
    std::map<std::string, std::string> env;
    // Relative to the workspace root, as `project` is; the program starts here.
    std::string cwd;
    // Where the state must appear. Two cases start in packages/app and still expect it under the
    // root, one of them with an INIT_CWD that leads elsewhere; with ZELK_CWD it lands under the
    // directory that variable names.
    std::string project;
  } cases[] = {
      {{}, "packages/app", ".zelk"},
      {{{"ZELK_PROJECT_DIR", "state/p"}, {"INIT_CWD", "/nowhere"}}, "packages/app", "state/p"},
      {{{"ZELK_CWD", "../../elsewhere"}}, "packages/app", "packages/app/../../elsewhere/.zelk"},
      {{{"INIT_CWD", "@/elsewhere"}, {"ZELK_PROJECT_DIR", "p2"}}, "elsewhere", "p2"},
  };
  for (Case& c : cases) {
    // Each case has a workspace of its own, so no run can find the state of an earlier case.
    TempDir dir;
    write_file(dir.path() / "pnpm-workspace.yaml", "packages: []\n");
    fs::create_directories(dir.path() / "packages/app");
    fs::create_directories(dir.path() / "elsewhere");
    // By reference, since the expanded value must end up in the `c.env` passed to the program.
    for (auto& [name, value] : c.env) {
      // Expanded here because the root is known only once the directory exists: "@/elsewhere"
      // becomes the root followed by "/elsewhere".
      if (value.starts_with("@")) value = dir.path().string() + value.substr(1);
    }
    RunResult r = run_zelk({"init"}, {.cwd = dir.path() / c.cwd, .env = c.env});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path project = dir.path() / c.project;
    EXPECT_TRUE(fs::exists(project / "project.json")) << project;
    // Compared as text: joining paths does not normalise them, so the ZELK_CWD case expects
    // "packages/app/../../elsewhere/.zelk" printed with its dots.
    EXPECT_NE(r.out.find("  project  " + project.string() + "\n"), std::string::npos) << r.out;
  }
}

TEST(CliInit, DamagedStatesAreReportedAndNeverRewritten) {
  TempDir dir;
  const fs::path state = dir.path() / ".zelk/project.json";
  // Some texts parse but break a rule, others fail while being parsed and are reported with a
  // position. Version 2 fits a u8 and is refused afterwards as not being 1; 256 does not fit and
  // is refused at column 15, its last digit.
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {R"({"version": 2, "project_id": "x", "created_at": "y"})",
       state.string() + " is not a valid Zelk state: expected version 1, project_id, and created_at"},
      {R"({"version": 1, "project_id": "", "created_at": "y"})",
       state.string() + " is not a valid Zelk state: expected version 1, project_id, and created_at"},
      {R"({"version": 256, "project_id": "x", "created_at": "y"})",
       "reading project state " + state.string() + ": invalid value: integer `256`, expected u8 at line 1 column 15"},
      {R"({"version": 1, "project_id": "x"})",
       "reading project state " + state.string() + ": missing field `created_at` at line 1 column 33"},
      {R"([1, "x", "y"] [])", "reading project state " + state.string() + ": trailing characters at line 1 column 15"},
  };
  for (const Case& c : cases) {
    write_file(state, c.text);
    RunResult r = run_zelk({"init", "--json"}, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1) << c.text;
    // Even with --json a failure is plain text on standard error, and standard output stays empty.
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: " + c.message + "\n");
    // Byte for byte the same: a state that cannot be used is neither repaired nor replaced by a
    // new one.
    EXPECT_EQ(read_file(state), c.text);
  }
  // An array of the three values is a state too.
  write_file(state, R"([1, "proj_x", "t"])");
  RunResult array = run_zelk({"init"}, {.cwd = dir.path()});
  EXPECT_EQ(array.status, 0) << array.err;
  // Looked up in the report, because project_id_of would not accept so short an id.
  EXPECT_NE(array.out.find("  project_id  proj_x\n"), std::string::npos);

  fs::remove(state);
  // A directory in the file's place exists but cannot be read, so the run must report that and not
  // treat the state as missing.
  fs::create_directories(state);
  RunResult directory = run_zelk({"init"}, {.cwd = dir.path()});
  EXPECT_EQ(directory.status, 1);
  EXPECT_EQ(directory.err, "zelk: reading project state " + state.string() + ": Is a directory\n");
}

// The counterpart of report() for a global init: here the project fields hold "-". The cache is a
// parameter because it stays "-" unless prefetching was asked for.
std::string global_report(const std::string& created, const fs::path& home, const std::string& id,
                          const std::string& cache) {
  return "\n  zelk global init  success\n\n  created  " + created + "\n  project  -\n  project_id  -\n  home  " +
         home.string() + "\n  installation_id  " + id + "\n  official_cache  " + cache + "\n\n";
}

std::string installation_id_of(const fs::path& install_json) {
  return state_id_of(install_json, "installation_id", "inst_");
}

TEST(CliInit, GlobalPreparesTheHomeOnce) {
  TempDir dir;
  const fs::path home = dir.path() / "user/.zelk";
  // Shared by the runs on this home, so that the later ones meet the state the first one left.
  const std::map<std::string, std::string> env = {{"HOME", (dir.path() / "user").string()}};
  RunResult first = run_zelk({"init", "-g"}, {.cwd = dir.path(), .env = env});
  EXPECT_EQ(first.status, 0) << first.err;
  const std::string id = installation_id_of(home / "install.json");
  ASSERT_FALSE(id.empty()) << read_file(home / "install.json");
  EXPECT_EQ(first.out, global_report("yes", home, id, "-"));
  EXPECT_EQ(permission_bits(home / "install.json"), 0600u);
  EXPECT_FALSE(fs::exists(home / "official-skills"));
  EXPECT_FALSE(fs::exists(dir.path() / ".zelk"));

  // "created" speaks of the installation state alone: it is false here although this run is the
  // one that makes the cache directory.
  RunResult again = run_zelk({"init", "--global", "--prefetch", "official", "--json"}, {.cwd = dir.path(), .env = env});
  EXPECT_EQ(again.status, 0) << again.err;
  EXPECT_EQ(again.out, "{\n  \"status\": \"success\",\n  \"init\": {\n    \"action\": \"global\",\n"
                       "    \"created\": false,\n    \"global_home_dir\": \"" +
                           home.string() + "\",\n    \"installation_id\": \"" + id +
                           "\",\n    \"official_cache_dir\": \"" + (home / "official-skills").string() +
                           "\"\n  }\n}\n");
  EXPECT_TRUE(fs::is_directory(home / "official-skills"));

  // The locations: ZELK_HOME and ZELK_OFFICIAL_SKILLS_DIR relative to the
  // project root, USERPROFILE without HOME; "--prefetch=no" creates nothing.
  // "@" stands for the directory the program runs in.
  struct Case {
    std::map<std::string, std::string> env;
    std::vector<std::string> args;
    std::string home;
    std::string cache;
  } cases[] = {
      {{{"ZELK_CWD", "ws"}, {"ZELK_HOME", "state/home"}, {"ZELK_OFFICIAL_SKILLS_DIR", "cache"}},
       {"init", "-g", "--prefetch"},
       "@/ws/state/home",
       "@/ws/cache"},
      {{{"ZELK_HOME", "@/abs"}, {"HOME", "@/ignored"}}, {"init", "-g", "--prefetch=no"}, "@/abs", "-"},
      {{{"USERPROFILE", "@/profile"}},
       {"init", "-g", "--prefetch-official"},
       "@/profile/.zelk",
       "@/profile/.zelk/official-skills"},
  };
  for (Case& c : cases) {
    TempDir where;
    // Expands a leading "@" to this case's directory and returns other texts, such as "-" or
    // "state/home", unchanged.
    auto place = [&](std::string text) {
      return text.starts_with("@") ? where.path().string() + text.substr(1) : text;
    };
    // Built from PATH and the case's own entries only, so the USERPROFILE case really passes no
    // HOME.
    std::map<std::string, std::string> case_env = {{"PATH", "/usr/bin:/bin"}};
    for (const auto& [name, value] : c.env) case_env[name] = place(value);
    RunResult r = run_program(ZELK_BINARY, c.args, {.cwd = where.path(), .env = case_env});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path case_home = place(c.home);
    const std::string case_id = installation_id_of(case_home / "install.json");
    EXPECT_FALSE(case_id.empty()) << case_home;
    EXPECT_EQ(r.out, global_report("yes", case_home, case_id, place(c.cache)));
    // "-" is no path to look at, so the default place under the home is checked to be absent
    // instead.
    if (c.cache == "-")
      EXPECT_FALSE(fs::exists(case_home / "official-skills"));
    else
      EXPECT_TRUE(fs::is_directory(place(c.cache)));
  }

  // Overwrites the valid state of the runs above; an empty id has the right type but is still
  // refused.
  write_file(home / "install.json", R"({"version": 1, "installation_id": "", "created_at": "t"})");
  RunResult damaged = run_zelk({"init", "-g", "--json"}, {.cwd = dir.path(), .env = env});
  EXPECT_EQ(damaged.status, 1);
  EXPECT_EQ(damaged.out, "");
  EXPECT_EQ(damaged.err, "zelk: " + (home / "install.json").string() +
                             " is not a valid Zelk state: expected version 1, installation_id, and created_at\n");
}

TEST(CliInit, ConcurrentFirstRunsAgreeOnOneId) {
  TempDir dir;
  // Sized before the threads start: each writes to its own element through a reference, which
  // growing the vector would invalidate.
  std::vector<RunResult> results(8);
  std::vector<std::thread> runs;
  for (auto& result : results) {
    runs.emplace_back([&result, &dir] { result = run_zelk({"init", "--json"}, {.cwd = dir.path()}); });
  }
  // Joined before anything is checked: the results are complete only then, and a fatal assertion
  // that left a thread unjoined would terminate the program.
  for (auto& run : runs) run.join();
  const std::string id = project_id_of(dir.path() / ".zelk/project.json");
  ASSERT_FALSE(id.empty());
  int created = 0;
  for (const RunResult& r : results) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("\"project_id\": \"" + id + "\""), std::string::npos) << r.out;
    if (r.out.find("\"created\": true") != std::string::npos) ++created;
  }
  // Of the eight runs one reports the creation; the others must report the id that it stored.
  EXPECT_EQ(created, 1);
  // A run that lost the race must also clear away its dot-named temporary file.
  for (const auto& entry : fs::directory_iterator(dir.path() / ".zelk")) {
    EXPECT_FALSE(entry.path().filename().string().starts_with(".")) << "temporary file left: " << entry.path();
  }
}

}  // namespace
}  // namespace zelk::testing
