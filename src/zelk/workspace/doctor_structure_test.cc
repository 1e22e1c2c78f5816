/*
 * Builds small repositories in temporary directories and pins which structure findings the doctor
 * returns for them, in what order and with what wording. The shared fixture writes one checkout
 * that mixes violations with near misses. One test compares the whole report and recomputes its
 * instance ids through python3, while another damages one file at a time and expects the
 * collection to end in that file's error. Expected positions and counts depend on the fixture's
 * exact contents, so a file added there can shift the indexes used in the report test. The last
 * two tests use bare directories of their own.
 */
#include "zelk/workspace/doctor_structure.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <utility>

#include "zelk/tools/tool_fingerprint.h"
#include "zelk/workspace/doctor_testing.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// A tail without a newline forms one more, unterminated line: lines(950, "x") has 950 newlines but
// 951 lines. With no tail the text ends in a newline, which must not count as an extra line.
std::string lines(int count, const std::string& tail = "") {
  std::string out;
  for (int i = 0; i < count; ++i) out += "const x = 1;\n";
  return out + tail;
}

// A git checkout holding every kind of structure finding next to near
// misses that must not be reported, and the directories a checkout carries
// that the checks never look into.
class DoctorCheckout : public ::testing::Test {
 protected:
  // Files are written in dependency order: a tool's sources must exist before its hash is
  // resolved, and the matching manifest can only be written from that hash.
  void SetUp() override {
    root_ = dir_.path() / "repo";
    auto git = testing::make_git_checkout(root_);
    ASSERT_EQ(git.status, 0) << git.err;
    // These three would each resemble a violation if the checks walked the whole checkout instead
    // of skipping node_modules and dist at its top.
    write_file(root_ / "node_modules/dep/packages/a/src/q.ts", "import y from \"../../b/src/y\";\n");
    write_file(root_ / "dist/skills/d/X.yaml", "runners: 5\n");
    write_file(root_ / "dist/tools/ns/t/tool.yaml", "x: 1\n");

    // With a budget of 1000, 1001 lines is the smallest excess, so this is reported; the 951 lines
    // of the next file stay below it.
    write_file(root_ / "packages/cli/src/index.ts", lines(1001));
    write_file(root_ / "packages/cli/src/commands/doctor.ts", lines(950, "no newline at the end"));
    // Only two of these lines are findings: the b/src/y import and the c/src import. The others
    // are a local path in a comment, a path into b/lib rather than src, an import spread over
    // several lines, and a plain string constant. The c/src line also shows that the specifier is
    // taken from the import itself, not from the quoted path in its trailing comment.
    write_file(root_ / "packages/a/src/z.ts",
               "import { y } from \"../../b/src/y\";\n"
               "  export const s = 'q'; // \"./local\"\r\n"
               "import \"../../b/lib/x\";\n"
               "import c from '../../c/src' // \"../../b/src/y\"\n"
               "import {\n  w,\n} from \"../../d/src/q\";\n"
               "const t = \"../../e/src/t\";\n");
    // A type-level import(...) on an export line counts as an import too, and a .d.ts file is
    // scanned like other .ts files.
    write_file(root_ / "packages/a/src/types.d.ts", "export type T = import('../../e/src/t');\n");
    write_file(root_ / "packages/a/src/Upper.TS", "import y from \"../../b/src/y\";\n");
    write_file(root_ / "packages/a/dist/out.js", "import y from \"../../../b/src/y\";\n");
    // Four steps up from src/node_modules/m lead to packages, so this resolves to packages/b/src/y
    // and would be reported if the nested node_modules were entered.
    write_file(root_ / "packages/a/src/node_modules/m/index.js", "import y from \"../../../../b/src/y\";\n");
    // The first specifier leads back into package b itself, and the second is not relative, so
    // neither reaches into another package.
    write_file(root_ / "packages/b/src/z.ts", "import y from \"../../b/src/y\";\nimport n from 'b/src/y';\n");

    write_file(root_ / "tools/ns/old/tool.yaml", "name: old\n");
    write_file(root_ / "tools/ns/stale/manifest.json", R"({"name": "stale", "source_hash": "sha256:0000"})");
    write_file(root_ / "tools/ns/stale/src/index.ts", "export const v = 1;\n");
    // Neither file here counts as a fixture: one is JSON, and ".yaml" is a bare dot name, which
    // std::filesystem treats as having no extension. The expected evidence therefore has
    // fixture_count 0.
    write_file(root_ / "tools/ns/stale/fixtures/cases.json", "{}");
    write_file(root_ / "tools/ns/stale/fixtures/.yaml", "x: 1\n");
    write_file(root_ / "tools/ns/good/src/index.ts", "export const v = 2;\n");
    // Resolved while the manifest does not exist yet, then stored in it. The tool must still match
    // afterwards, so writing the manifest must not change the hash.
    auto hash = tools::resolve_tool_source(root_ / "tools/ns/good");
    ASSERT_TRUE(hash.has_value()) << hash.error().message();
    write_file(root_ / "tools/ns/good/manifest.json", R"({"source_hash": ")" + *hash + R"("})");
    // The upper-case extension must be accepted for a fixture, unlike source file extensions, or
    // this tool would gain a missing-fixture finding.
    write_file(root_ / "tools/ns/good/fixtures/case.YAML", "x: 1\n");
    // A null source_hash means there is nothing to compare, so no stale finding is expected.
    write_file(root_ / "tools/ns/nohash/manifest.json", R"({"source_hash": null, "other": 1})");
    write_file(root_ / "tools/ns/nohash/fixtures/a.yml", "x: 1\n");
    write_file(root_ / "tools/ns/plain/README.md", "no manifest\n");
    stale_hash_ = *tools::resolve_tool_source(root_ / "tools/ns/stale");

    // A profile at the top of the checkout takes its skill name from the root directory, hence
    // "Skill repo" in the expected message.
    write_file(root_ / "X.yaml", "runners: 5\n");
    write_file(root_ / "skills/nofix/X.yaml", "runners:\n  a: {type: cli-tool, command: run}\n");
    // Fixtures are not searched for in subdirectories, so this skill still counts zero.
    write_file(root_ / "skills/nofix/fixtures/deeper/case.yaml", "x: 1\n");
    // No finding is expected here, although "harness:" stands only in a comment and "cases:" under
    // an unrelated key. The check must therefore accept this text without a parsed harness.cases
    // value.
    write_file(root_ / "skills/inline/X.yaml",
               "runners:\n  a: {type: cli-tool, command: run}\n# harness: elsewhere\nnotes: {cases: 1}\n");
    write_file(root_ / "skills/fixed/X.yaml", "runners:\n  a: {type: cli-tool, command: run}\n");
    write_file(root_ / "skills/fixed/fixtures/case.yml", "x: 1\n");
    // Without runners the document declares no execution profile, so its lack of fixtures is not
    // reported.
    write_file(root_ / "skills/skipped/X.yaml", "name: no runner list here\n");
  }

  testing::TempDir dir_;
  fs::path root_;
  std::string stale_hash_;
};

TEST_F(DoctorCheckout, ReportsEveryFindingSortedByPathThenId) {
  // The detour through ".." normalises to the root with a trailing slash, whose filename() is
  // empty; the skill must still be named "repo".
  auto report = collect_doctor_diagnostics(root_ / "skills" / "..");
  ASSERT_TRUE(report.has_value()) << report.error().message();
  std::vector<std::pair<std::string, std::string>> found;
  for (const DoctorDiagnostic& d : report->diagnostics) {
    found.emplace_back(d.location.path, d.id);
    EXPECT_EQ(d.severity, DoctorSeverity::kError);
    EXPECT_EQ(d.repairs.size(), 1u);
  }
  // Comparison is by byte, so the capital X sorts before "packages". For the stale manifest the
  // paths tie and "fixture" precedes "manifest" in the id.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"X.yaml", "zelk.skill.profile.invalid"},
      {"packages/a/src/types.d.ts", "zelk.structure.cross_package_reach_in"},
      {"packages/a/src/z.ts", "zelk.structure.cross_package_reach_in"},
      {"packages/a/src/z.ts", "zelk.structure.cross_package_reach_in"},
      {"packages/cli/src/index.ts", "zelk.structure.file_budget.exceeded"},
      {"skills/nofix/X.yaml", "zelk.skill.fixture.missing"},
      {"tools/ns/old/tool.yaml", "zelk.tool.manifest.removed_format"},
      {"tools/ns/stale/manifest.json", "zelk.tool.fixture.missing"},
      {"tools/ns/stale/manifest.json", "zelk.tool.manifest.stale"},
  };
  // Must be fatal: the checks below index the diagnostics from 0 to 8.
  ASSERT_EQ(found, expected);
  EXPECT_TRUE(report->failed);
  EXPECT_EQ(report->errors, 9u);
  EXPECT_EQ(report->warnings + report->infos, 0u);

  const auto& d = report->diagnostics;
  EXPECT_EQ(d[0].message, "Skill repo has an invalid execution profile: runners must be an object.");
  EXPECT_EQ(d[1].message, "packages/a/src/types.d.ts imports ../../e/src/t, reaching into packages/e/src directly.");
  // Emission order holds for equal path and id: the first import line first.
  EXPECT_EQ(d[2].message, "packages/a/src/z.ts imports ../../b/src/y, reaching into packages/b/src directly.");
  EXPECT_EQ(d[3].message, "packages/a/src/z.ts imports ../../c/src, reaching into packages/c/src directly.");
  EXPECT_EQ(*d[3].evidence, (base::JsonObject{{"specifier", "../../c/src"},
                                              {"source_package", "a"},
                                              {"target_package", "c"},
                                              {"resolved_path", "packages/c/src"}}));
  EXPECT_EQ(d[4].message, "packages/cli/src/index.ts is 1001 lines, above the enforced budget of 1000.");
  EXPECT_EQ(d[5].message, "Skill nofix declares an execution profile but has no fixtures or inline harness.cases.");
  EXPECT_EQ(d[5].location.json_pointer, "/harness");
  EXPECT_EQ(d[6].message, "Tool ns.old still uses tool.yaml. Zelk resolves manifest.json only.");
  EXPECT_EQ(*d[6].evidence, (base::JsonObject{{"expected_manifest", "tools/ns/old/manifest.json"}}));
  EXPECT_EQ(d[7].message, "Tool ns.stale declares a manifest but has no deterministic fixture.");
  EXPECT_EQ(d[8].message, "Tool ns.stale source_hash does not match current source files.");
  EXPECT_EQ(d[8].location.json_pointer, "/source_hash");
  // "expected" is the hash computed from the sources, "actual" the one the manifest states.
  EXPECT_EQ(*d[8].evidence, (base::JsonObject{{"expected", stale_hash_}, {"actual", "sha256:0000"}}));
  EXPECT_EQ(d[8].repairs[0].command, "zelk tool build tools/ns/stale");
  EXPECT_EQ(d[8].repairs[0].kind, DoctorRepairKind::kRunCommand);

  // The ids digest the checks' template texts in the template's order.
  const std::vector<std::string> inputs = {
      R"({"id":"zelk.skill.profile.invalid","target":{"kind":"skill","ref":"repo"},)"
      R"("location":{"path":"X.yaml","json_pointer":"/runners"},"evidence":{"error":"runners must be an object."}})",
      R"({"id":"zelk.structure.cross_package_reach_in","target":{"kind":"workspace","ref":"packages/a/src/types.d.ts"},)"
      R"("location":{"path":"packages/a/src/types.d.ts"},"evidence":{"specifier":"../../e/src/t","source_package":"a",)"
      R"("target_package":"e","resolved_path":"packages/e/src/t"}})",
      R"({"id":"zelk.structure.cross_package_reach_in","target":{"kind":"workspace","ref":"packages/a/src/z.ts"},)"
      R"("location":{"path":"packages/a/src/z.ts"},"evidence":{"specifier":"../../b/src/y","source_package":"a",)"
      R"("target_package":"b","resolved_path":"packages/b/src/y"}})",
      R"({"id":"zelk.structure.cross_package_reach_in","target":{"kind":"workspace","ref":"packages/a/src/z.ts"},)"
      R"("location":{"path":"packages/a/src/z.ts"},"evidence":{"specifier":"../../c/src","source_package":"a",)"
      R"("target_package":"c","resolved_path":"packages/c/src"}})",
      R"({"id":"zelk.structure.file_budget.exceeded","target":{"kind":"workspace","ref":"packages/cli/src/index.ts"},)"
      R"("location":{"path":"packages/cli/src/index.ts"},"evidence":{"line_count":1001,"max_lines":1000}})",
      R"({"id":"zelk.skill.fixture.missing","target":{"kind":"skill","ref":"nofix"},)"
      R"("location":{"path":"skills/nofix/X.yaml","json_pointer":"/harness"},)"
      R"("evidence":{"fixture_count":0,"harness_case_count":0}})",
      R"({"id":"zelk.tool.manifest.removed_format","target":{"kind":"tool","ref":"ns.old"},)"
      R"("location":{"path":"tools/ns/old/tool.yaml"},"evidence":{"expected_manifest":"tools/ns/old/manifest.json"}})",
      R"({"id":"zelk.tool.fixture.missing","target":{"kind":"tool","ref":"ns.stale"},)"
      R"("location":{"path":"tools/ns/stale/manifest.json"},)"
      R"("evidence":{"fixture_count":0,"expected_location":"tools/ns/stale/fixtures"}})",
      R"({"id":"zelk.tool.manifest.stale","target":{"kind":"tool","ref":"ns.stale"},)"
      R"("location":{"path":"tools/ns/stale/manifest.json","json_pointer":"/source_hash"},)"
      R"("evidence":{"expected":")" +
          stale_hash_ + R"(","actual":"sha256:0000"}})",
  };
  // One input per line is fed to python3, so no input may contain a newline. The two findings for
  // z.ts share path and id and differ only in their evidence, which is what gives them distinct
  // digests.
  const std::vector<std::string> ids = python_instance_ids(inputs);
  ASSERT_EQ(ids.size(), d.size());
  for (size_t i = 0; i < d.size(); ++i) EXPECT_EQ(d[i].instance_id, ids[i]) << inputs[i];
}

TEST_F(DoctorCheckout, StopsAtTheFirstUnreadableOrBrokenFile) {
  // Paths are relative to the checkout, and "{root}" in a message stands for its temporary
  // location. In the duplicate-key case, column 35 is the closing quote of the second key; the
  // first value being null does not excuse the repetition.
  struct Case {
    fs::path file;
    std::string content;
    std::string message;
  } cases[] = {
      {"tools/ns/stale/manifest.json", "{",
       "JSON serialization failed while reading tool manifest tools/ns/stale/manifest.json: "
       "EOF while parsing an object at line 1 column 1"},
      {"tools/ns/stale/manifest.json", R"({"source_hash": null, "source_hash": "x"})",
       "JSON serialization failed while reading tool manifest tools/ns/stale/manifest.json: "
       "duplicate field `source_hash` at line 1 column 35"},
      {"tools/ns/stale/manifest.json", R"({"source_hash": "x"} x)",
       "JSON serialization failed while reading tool manifest tools/ns/stale/manifest.json: "
       "trailing characters at line 1 column 22"},
      {"skills/nofix/X.yaml", "runners: \xff\n",
       "runtime I/O failed while reading {root}/skills/nofix/X.yaml: stream did not contain valid UTF-8"},
      {"packages/b/src/bad.js", "\xfe",
       "runtime I/O failed while reading {root}/packages/b/src/bad.js: stream did not contain valid UTF-8"},
      {"tools/ns/stale/src/index.ts", "\xfe", "effect state failed while checking tool manifest source hash: "},
      {"skills", "a file where a directory belongs",
       "runtime I/O failed while reading directory {root}/skills: Not a directory (os error 20)"},
  };
  for (const Case& c : cases) {
    const std::string before = testing::read_file(root_ / c.file);
    // A directory cannot be overwritten by a file, so it is parked beside the checkout, where the
    // collection does not see it.
    if (fs::is_directory(root_ / c.file)) fs::rename(root_ / c.file, dir_.path() / "aside");
    write_file(root_ / c.file, c.content);
    auto report = collect_doctor_diagnostics(root_);
    ASSERT_FALSE(report.has_value()) << c.file;
    std::string expected = c.message;
    if (auto at = expected.find("{root}"); at != std::string::npos) expected.replace(at, 6, root_.string());
    // Only the beginning is compared, because the source hash case leaves the rest of its message
    // open.
    EXPECT_TRUE(report.error().message().starts_with(expected)) << report.error().message();
    fs::remove(root_ / c.file);
    // Restores the checkout so that each case breaks one thing only. Renaming "aside" back also
    // clears it for the next round; a file that was absent before, such as bad.js, simply stays
    // removed.
    if (fs::exists(dir_.path() / "aside"))
      fs::rename(dir_.path() / "aside", root_ / c.file);
    else if (!before.empty())
      write_file(root_ / c.file, before);
  }
  EXPECT_TRUE(collect_doctor_diagnostics(root_).has_value());

  // A pipe where a source file belongs is refused at once, never waited on.
  const fs::path pipe = root_ / "packages/cli/src/commands/doctor.ts";
  // mkfifo fails if the path already exists.
  fs::remove(pipe);
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  // Opening a pipe for reading normally blocks until a writer appears, and none ever does here, so
  // a plain open would hang the test.
  auto blocked = collect_doctor_diagnostics(root_);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().message(),
            "runtime I/O failed while reading " + pipe.string() + ": Invalid argument (os error 22)");
}

// Absent packages, tools and skills directories are no error, in contrast to a "skills" that
// exists but is a file.
TEST(DoctorStructure, EmptyCheckoutPasses) {
  testing::TempDir dir;
  auto report = collect_doctor_diagnostics(dir.path());
  ASSERT_TRUE(report.has_value()) << report.error().message();
  EXPECT_TRUE(report->diagnostics.empty());
  EXPECT_FALSE(report->failed);
}

TEST(DoctorStructure, SourceFilesSkipBuildOutputAndOtherExtensions) {
  testing::TempDir dir;
  // ".ts" is a name without an extension and "X.TS" differs in case, so neither is a source file.
  for (const char* name : {"a/x.ts", "a/b/y.mjs", "a/b/z.cts", "a/.ts", "a/X.TS", "a/dist/d.ts",
                           "a/c/node_modules/n.js", "a/readme.md", "a/w.jsx"}) {
    write_file(dir.path() / name, "x\n");
  }
  // Following this link would list y.mjs and z.cts a second time under a/link.
  fs::create_directory_symlink(dir.path() / "a/b", dir.path() / "a/link");
  auto files = collect_source_files(dir.path() / "a");
  ASSERT_TRUE(files.has_value()) << files.error().message();
  const std::vector<fs::path> expected = {dir.path() / "a/b/y.mjs", dir.path() / "a/b/z.cts", dir.path() / "a/w.jsx",
                                          dir.path() / "a/x.ts"};
  EXPECT_EQ(*files, expected);
}

}  // namespace
}  // namespace zelk::workspace
