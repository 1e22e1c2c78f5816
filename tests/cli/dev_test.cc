// End-to-end tests of `zelk dev`: a workspace with a tool fixture (real git
// and sh), a skill fixture and a graph fixture, its report as text and as
// "zelk.dev.v1" against goldens, lane filters, and the failures that end the
// command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <regex>

#include "skill_fixture.h"

namespace zelk {
namespace {

// Builds a workspace in the constructor, runs the zelk binary in it and compares exit status,
// standard output and standard error with literal text. The starting workspace holds two fixtures
// that pass, one that fails and two in lanes that are not executed, so an unfiltered run exits
// with 1. Tests reach other outcomes by deleting or overwriting files before the run, which makes
// the order of writes and runs inside a test matter. Text and JSON goldens pass through timeless()
// first, because durations differ between runs. The per-user suite reuses the same workspace but
// points dev at a root of its own.
class DevCommandTest : public SkillRunTest {
 protected:
  DevCommandTest() {
    const fs::path ws = tmp_.path();
    // The grep lets the chain go on only if the inputs carry a path containing "zelk-fixture-",
    // that is, once $ZELK_FIXTURE_ROOT has been replaced by a real directory. Otherwise && stops
    // before git prints anything and the exact output below cannot match.
    write_file(ws / "tools/fixture/echo/manifest.json",
               R"({"source": {"command": "sh", "args": ["-c", "echo \"$ZELK_INPUTS_JSON\" | grep -q zelk-fixture- && )"
               R"(git log --oneline | wc -l && git status --porcelain"]}})");
    // The files are committed once and README.md is then changed without staging, so git log
    // counts 1 and the porcelain status is " M README.md", with its leading space. The expected
    // text has no final newline although git prints one.
    write_file(ws / "tools/fixture/echo/fixtures/echo.yaml",
               "name: echo\ntarget: {kind: tool, ref: fixture.echo}\ninputs: {root: $ZELK_FIXTURE_ROOT}\n"
               "workspace:\n  files: {README.md: hello}\n  git: {dirty_files: {README.md: changed}}\n"
               "expect: {status: success, output: {exact: \"1\\n M README.md\"}}\n");
    write_file(ws / "skills/hello/SKILL.md", "---\nname: hello\ndescription: greets\n---\n");
    // After the C++ and YAML quoting is undone, the shell prints {"who": "dev"} for the input who:
    // dev. The runner reads that input from ZELK_INPUT_WHO.
    write_file(ws / "skills/hello/X.yaml",
               "skill: hello\nrunners:\n  main: {type: cli-tool, command: sh, args: ['-c', "
               "'echo \"{\\\"who\\\": \\\"$ZELK_INPUT_WHO\\\"}\"']}\n");
    // The doctor wants harness coverage beside a skill with runners; the dev
    // lanes themselves run the workspace's own fixtures directory.
    write_file(ws / "skills/hello/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\ninputs: {who: ci}\n");
    write_file(ws / "fixtures/skill.yaml",
               "name: hello-skill\ntarget: {kind: skill, ref: hello}\ninputs: {who: dev}\n"
               "expect: {output: {subset: {who: dev}}}\n");
    write_file(ws / "graphs/flow.yaml",
               "name: flow\nsteps:\n  - {id: one, run: {type: cli-tool, command: sh, args: [-c, 'echo 42']}}\n");
    // The flow prints 42, so expecting 41 makes this the one failing fixture. The exit status of 1
    // in the full runs rests on it.
    write_file(ws / "fixtures/graph.yaml", "name: graph\ntarget: {kind: graph, ref: flow}\nexpect: {output: {exact: 41}}\n");
    // No tool x.y exists in the workspace. That does no harm as long as the fixture is skipped
    // before its target is looked up.
    write_file(ws / "fixtures/later.yaml", "name: later\nlane: agent\ntarget: {kind: tool, ref: x.y}\n");
    // This covers the .yml extension as well. The capitalised kind would be a failed assertion in
    // a lane that runs, as kind.yaml shows further down, so reporting it as skipped proves that
    // the lane is checked first.
    write_file(ws / "fixtures/nightly.yml", "name: nightly\nlane: nightly\ntarget: {kind: Tool}\n");
  }

  // The output with every duration written as 0.
  static std::string timeless(const std::string& text) {
    // The inner pass handles the text report, where a duration ends its line, and the outer one
    // the JSON member. For example, "echo  12ms" at a line end becomes "echo  0ms", and
    // "duration_ms": 12 becomes "duration_ms": 0 with any comma after it kept.
    return std::regex_replace(std::regex_replace(text, std::regex("[0-9]+ms\n"), "0ms\n"),
                              std::regex("\"duration_ms\": [0-9]+"), "\"duration_ms\": 0");
  }
};

// The expected order follows the file names graph, later, nightly and skill, not the fixture
// names, and the tool's own fixture comes last. A failed assertion belongs to the report, so
// standard error stays empty even though the status is 1.
TEST_F(DevCommandTest, TextReportOfEveryFixtureKind) {
  RunResult r = zelk({"dev"});
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(timeless(r.out),
            "\n"
            "  \u2717  dev  5 fixture(s)\n"
            "  \u2717  deterministic  graph  0ms\n"
            "     expect.output.exact: Output did not exactly match.\n"
            "  \u00b7  agent          later  0ms\n"
            "  \u00b7  nightly        nightly  0ms\n"
            "  \u2713  deterministic  hello-skill  0ms\n"
            "  \u2713  deterministic  echo  0ms\n");
}

// A root naming the workspace itself runs what no root runs, the tool
// fixtures included.
TEST_F(DevCommandTest, ARootSpellingTheWorkspaceRunsWhatDevRuns) {
  const std::string expected = timeless(zelk({"dev"}).out);
  // Without this guard the comparisons below would also pass if every run left out the tool
  // fixture.
  ASSERT_NE(expected.find("echo"), std::string::npos) << expected;
  for (const std::string& root : {tmp_.path().string() + "/", std::string("."), std::string("./")}) {
    RunResult r = zelk({"dev", root});
    EXPECT_EQ(r.status, 1) << root << r.err;
    EXPECT_EQ(r.err, "") << root;
    EXPECT_EQ(timeless(r.out), expected) << root;
  }
}

// Standard output that takes nothing fails the command, in both forms.
TEST_F(DevCommandTest, AReportThatCannotBeWrittenFailsTheCommand) {
  // With no fixtures left a plain run exits with 0, which the assertion confirms, so the status of
  // 1 below can come only from the failed write.
  fs::remove_all(tmp_.path() / "tools");
  fs::remove_all(tmp_.path() / "fixtures");
  ASSERT_EQ(zelk({"dev"}).status, 0);
  for (const std::string& flags : {"", " --json"}) {
    // The shell takes the argument after the script as $0, so the binary's path needs no quoting
    // inside the script. With exec, the status seen is that of zelk itself. Writes to /dev/full
    // fail with "no space left".
    RunResult r = testing::run_program(
        "/bin/sh", {"-c", std::string("exec \"$0\" dev") + flags + " >/dev/full", ZELK_BINARY},
        {tmp_.path(), {{"PATH", "/usr/bin:/bin"}, {"HOME", (tmp_.path() / ".home").string()}}, std::nullopt,
         std::chrono::seconds(120)});
    EXPECT_EQ(r.status, 1) << flags << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(DevCommandTest, JsonReportWithAllLanesAndACustomLane) {
  RunResult all = zelk({"dev", "--lane", "all", "--json"});
  EXPECT_EQ(all.status, 1) << all.err;
  // The raw prefix pins member order and indentation, which the comparisons of parsed values below
  // cannot see.
  EXPECT_TRUE(all.out.starts_with("{\n"
                                  "  \"schema\": \"zelk.dev.v1\",\n"
                                  "  \"status\": \"failure\",\n"
                                  "  \"doctor\": {\n"
                                  "    \"schema\": \"zelk.doctor.v1\",\n"
                                  "    \"status\": \"success\",\n"
                                  "    \"summary\": {\n"
                                  "      \"errors\": 0,\n"
                                  "      \"warnings\": 0,\n"
                                  "      \"infos\": 0\n"
                                  "    },\n"
                                  "    \"diagnostics\": []\n"
                                  "  },\n"
                                  "  \"fixtures\": [\n"))
      << all.out;
  const JsonValue report = parse_json(all.out);
  EXPECT_EQ(at(report, "schema"), JsonValue("zelk.dev.v1"));
  EXPECT_EQ(at(report, "status"), JsonValue("failure"));
  const auto& fixtures = at(report, "fixtures").as_array();
  // The indexes below rely on this size, so a mismatch has to end the test here.
  ASSERT_EQ(fixtures.size(), 5u);
  EXPECT_EQ(at(fixtures[0], "assertions"),
            parse_json(R"([{"path": "expect.output.exact", "expected": 41, "actual": 42, "kind": "exact_mismatch",
                           "message": "Output did not exactly match."}])"));
  // Selecting all lanes does not make these two run; the reason given is the lane itself, not the
  // filter.
  EXPECT_EQ(at(fixtures[1], "skip_reason"), JsonValue("agent fixtures are parsed but not executed in dev v1"));
  EXPECT_EQ(at(fixtures[2], "skip_reason"), JsonValue("nightly fixtures are parsed but not executed in dev v1"));
  EXPECT_EQ(at(fixtures[3], "output"), parse_json(R"({"who": "dev"})"));
  // Output that is not JSON is reported as a string, while the skill's output above arrives as an
  // object.
  EXPECT_EQ(at(fixtures[4], "output"), JsonValue("1\n M README.md"));

  // The golden of one skipped fixture, every optional member written.
  RunResult custom = zelk({"dev", "--lane=nightly", "--json"});
  // The filter excludes the failing graph fixture and the nightly lane is not executed, so nothing
  // ran: the status is "skipped" and the exit code 0.
  EXPECT_EQ(custom.status, 0) << custom.err;
  EXPECT_EQ(at(parse_json(custom.out), "status"), JsonValue("skipped"));
  const size_t start = custom.out.find("    {\n      \"name\": \"later\"");
  ASSERT_NE(start, std::string::npos) << custom.out;
  // The added 8 covers the seven characters of the closing match (newline, four spaces, brace and
  // comma) plus the newline after it. The comma is there because further fixtures follow this one.
  EXPECT_EQ(timeless(custom.out.substr(start, custom.out.find("\n    },", start) + 8 - start)),
            "    {\n"
            "      \"name\": \"later\",\n"
            "      \"lane\": \"agent\",\n"
            "      \"target\": {\n"
            "        \"kind\": \"tool\",\n"
            "        \"ref\": \"x.y\"\n"
            "      },\n"
            "      \"status\": \"skipped\",\n"
            "      \"duration_ms\": 0,\n"
            "      \"assertions\": [],\n"
            "      \"skip_reason\": \"lane agent excluded by --lane nightly\",\n"
            "      \"output\": null,\n"
            "      \"replay_path\": null\n"
            "    },\n");
}

TEST_F(DevCommandTest, AFailingDoctorStopsBeforeAnyFixtureIsRead) {
  // The skill loses its harness coverage, and a fixture that would end the
  // command if it were read proves the lanes never start.
  fs::remove_all(tmp_.path() / "skills/hello/fixtures");
  // An unclosed YAML list would end the command with a parse error on standard error, so the empty
  // standard error below shows that the file was not read.
  write_file(tmp_.path() / "fixtures/broken.yaml", "name: [unclosed\n");
  RunResult text = zelk({"dev"});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "");
  // The table names the check that stopped the lanes, as `zelk doctor` does.
  EXPECT_EQ(text.out,
            "\n  \u2717  dev  0 fixture(s)\n"
            "  \u2717  doctor  1 error(s), 0 warning(s)\n\n"
            "  \u2717  zelk.skill.fixture.missing  skills/hello/X.yaml\n"
            "     Skill hello declares an execution profile but has no fixtures or inline harness.cases.\n");

  RunResult json = zelk({"dev", "--json"});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.err, "");
  EXPECT_EQ(json.out, R"({
  "schema": "zelk.dev.v1",
  "status": "failure",
  "doctor": {
    "schema": "zelk.doctor.v1",
    "status": "failure",
    "summary": {
      "errors": 1,
      "warnings": 0,
      "infos": 0
    },
    "diagnostics": [
      {
        "id": "zelk.skill.fixture.missing",
        "instance_id": "sha256:a3fafa713ae21d077a9954530d7fc8ba766c602d5a0062d9d94f2344b66fdc23",
        "severity": "error",
        "title": "Skill has no harness coverage",
        "message": "Skill hello declares an execution profile but has no fixtures or inline harness.cases.",
        "target": {
          "kind": "skill",
          "ref": "hello"
        },
        "location": {
          "path": "skills/hello/X.yaml",
          "json_pointer": "/harness"
        },
        "evidence": {
          "fixture_count": 0,
          "harness_case_count": 0
        },
        "repairs": [
          {
            "id": "add_inline_harness_case",
            "kind": "manual",
            "confidence": "medium",
            "risk": "low",
            "requires_human_review": false
          }
        ]
      }
    ]
  },
  "fixtures": []
}
)");

  // A doctor that cannot finish its checks ends the command.
  write_file(tmp_.path() / "tools/fixture/echo/manifest.json", "{");
  // Unlike a doctor that reports errors, this one yields no report: standard output stays empty
  // even with --json.
  RunResult unchecked = zelk({"dev", "--json"});
  EXPECT_EQ(unchecked.status, 1);
  EXPECT_EQ(unchecked.out, "");
  EXPECT_EQ(unchecked.err,
            "zelk: dev failed: Runtime(\"JSON serialization failed while reading tool manifest "
            "tools/fixture/echo/manifest.json: EOF while parsing an object at line 1 column 1\")\n");
}

using DevByUser = ByUser<DevCommandTest>;
// The TEST_P below gets its parameters from here, and who_name labels each instance.
INSTANTIATE_TEST_SUITE_P(Users, DevByUser, kEveryUser, who_name);

// A lane's run keeps the fixture the user wrote, as `zelk harness` keeps
// its own, wherever the root that holds it lies: a skill granted the
// workspace that appends to its fixture under `checks` and moves
// `checks/fixtures` away fails to, and the lane still succeeds with the
// fixture byte for byte as written.
TEST_P(DevByUser, ALanesOwnFixtureStaysAsTheUserWroteIt) {
  const fs::path ws = tmp_.path();
  // The commands are joined with semicolons, so a refused append or move does not stop the script,
  // and the final echo {} gives it a successful exit. The file made shows that the rest of the
  // workspace was writable.
  write_skill_package(ws / "skills/self", "tries its fixture",
                      "runners:\n  r:\n    type: cli-tool\n    command: sh\n    args: [-c, 'echo x >> "
                      "checks/fixtures/self.yaml; mv checks/fixtures checks/moved; echo ok > made; echo {}']\n"
                      "    sandbox:\n      profile: workspace-write\n      cwd_policy: workspace\n"
                      "      writable_paths: [\".\"]\n");
  // Keeps the doctor satisfied, since a skill with runners and no harness coverage would stop dev
  // before the lane starts.
  write_file(ws / "skills/self/fixtures/smoke.yaml", "name: smoke\nkind: skill\ntarget: ..\n");
  const std::string fixture = "name: self\ntarget: {kind: skill, ref: self}\n";
  write_file(ws / "checks/fixtures/self.yaml", fixture);
  // Naming checks as the root leaves out the workspace's own fixtures, whose graph fixture would
  // otherwise fail the run.
  RunResult r = zelk({"dev", "checks", "--json"});
  EXPECT_EQ(r.status, 0) << r.err << r.out;
  EXPECT_EQ(at(parse_json(r.out), "status"), JsonValue("success")) << r.out;
  EXPECT_EQ(read_file(ws / "checks/fixtures/self.yaml"), fixture);
  EXPECT_FALSE(fs::exists(ws / "checks/moved"));
  EXPECT_EQ(read_file(ws / "made"), "ok\n");
  expect_made_by(who_, ws / "made");
}

TEST_F(DevCommandTest, OnlySkippedFixturesSucceedAndBrokenFixturesEndTheCommand) {
  fs::remove_all(tmp_.path() / "tools");
  for (const char* name : {"skill.yaml", "graph.yaml", "nightly.yml"}) fs::remove(tmp_.path() / "fixtures" / name);
  RunResult skipped = zelk({"dev"});
  EXPECT_EQ(skipped.status, 0);
  EXPECT_EQ(timeless(skipped.out), "\n  \u00b7  dev  1 fixture(s)\n  \u00b7  agent          later  0ms\n");

  // This sorts before later.yaml, hence index 0 below. An unknown kind fails its own fixture and
  // still leaves a full report.
  write_file(tmp_.path() / "fixtures/kind.yaml", "name: kind\ntarget: {kind: Tool}\n");
  RunResult kind = zelk({"dev", "--json"});
  EXPECT_EQ(kind.status, 1);
  EXPECT_EQ(at(at(parse_json(kind.out), "fixtures").as_array()[0], "assertions"),
            parse_json(R"([{"path": "target.kind", "expected": "tool | skill | graph", "actual": "Tool",
                           "kind": "exact_mismatch", "message": "Fixture target.kind must be tool, skill, or graph."}])"));

  // One file that does not parse discards the whole report, including the results of the valid
  // fixtures beside it.
  write_file(tmp_.path() / "fixtures/broken.yaml", "name: [unclosed\n");
  RunResult broken = zelk({"dev", "--json"});
  EXPECT_EQ(broken.status, 1);
  EXPECT_EQ(broken.out, "");
  EXPECT_TRUE(broken.err.starts_with("zelk: dev failed: ParseFixture { path: \"" +
                                     (tmp_.path() / "fixtures/broken.yaml").string() + "\", source: Error(\""))
      << broken.err;

  // The byte 0xff cannot occur in UTF-8, so the failure is now one of reading rather than parsing.
  // Code 84 is EILSEQ on Linux.
  write_file(tmp_.path() / "fixtures/broken.yaml", "name: \xff\n");
  RunResult unreadable = zelk({"dev"});
  EXPECT_EQ(unreadable.status, 1);
  EXPECT_EQ(unreadable.out, "");
  EXPECT_EQ(unreadable.err, "zelk: dev failed: ReadFixture { path: \"" + (tmp_.path() / "fixtures/broken.yaml").string() +
                                "\", source: Os { code: 84, message: \"Invalid or incomplete multibyte or wide "
                                "character (os error 84)\" } }\n");
}

}  // namespace
}  // namespace zelk
