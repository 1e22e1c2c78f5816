// `zelk doctor` run as a program: the structure report of a git checkout as
// text and JSON goldens with its exit status, the root it picks, the
// authority and registry subjects, and a checkout that cannot be read.
//
// The goldens in tests/cli/doctor were recorded from the program and checked
// line by line against the documented templates; the structure ids are
// checked independently by the workspace library's tests.
#include <gtest/gtest.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

std::string golden(const std::string& name) { return read_file(fs::path(ZELK_SOURCE_DIR) / "tests/cli/doctor" / name); }

// A checkout with one finding of each kind and the directories a checkout
// carries that the checks never enter.
void make_checkout(const fs::path& root) {
  RunResult git = make_git_checkout(root);
  ASSERT_EQ(git.status, 0) << git.err;
  write_file(root / "node_modules/dep/packages/a/src/q.ts", "import y from \"../../b/src/y\";\n");
  write_file(root / "dist/tools/ns/t/tool.yaml", "x: 1\n");
  std::string long_file;
  for (int i = 0; i < 1001; ++i) long_file += "x;\n";
  write_file(root / "packages/cli/src/index.ts", long_file);
  write_file(root / "packages/a/src/z.ts", "import { y } from \"../../b/src/y\";\n");
  write_file(root / "packages/a/dist/z.js", "import { y } from \"../../b/src/y\";\n");
  write_file(root / "tools/ns/old/tool.yaml", "name: old\n");
  write_file(root / "tools/ns/stale/manifest.json", R"({"source_hash": "sha256:0000"})");
  write_file(root / "tools/ns/stale/src/index.ts", "export const v = 1;\n");
  write_file(root / "skills/nofix/X.yaml", "runners:\n  a: {type: cli-tool, command: run}\n");
  write_file(root / "skills/bad/X.yaml", "runners: 5\n");
}

TEST(CliDoctor, StructureReportOfACheckout) {
  TempDir dir;
  const fs::path root = dir.path() / "repo";
  make_checkout(root);
  RunResult text = run_zelk({"doctor"}, {.cwd = root});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, golden("structure.txt"));
  RunResult json = run_zelk({"doctor", "--json"}, {.cwd = root});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, golden("structure.json"));

  // The root: a path argument, else ZELK_CWD over INIT_CWD and the process
  // directory, else the workspace root above the process directory.
  write_file(dir.path() / "clean/README.md", "nothing to check\n");
  write_file(root / "pnpm-workspace.yaml", "packages: []\n");
  struct Case {
    std::vector<std::string> args;
    fs::path cwd;
    std::map<std::string, std::string> env;
    std::string out;
  } cases[] = {
      {{"doctor", "repo"}, dir.path(), {}, golden("structure.txt")},
      {{"doctor"}, dir.path() / "clean", {{"ZELK_CWD", root.string()}, {"INIT_CWD", "/"}}, golden("structure.txt")},
      {{"doctor"}, root, {{"ZELK_CWD", (dir.path() / "clean").string()}}, golden("clean.txt")},
      {{"doctor"}, root / "packages/a", {}, golden("structure.txt")},
  };
  for (const Case& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = c.cwd, .env = c.env});
    EXPECT_EQ(r.err, "") << c.cwd;
    EXPECT_EQ(r.status, c.out == golden("clean.txt") ? 0 : 1) << c.cwd;
    EXPECT_EQ(r.out, c.out);
  }
}

TEST(CliDoctor, UnreadableCheckoutFailsWithoutAReport) {
  TempDir dir;
  write_file(dir.path() / "tools", "a file where a directory belongs");
  for (const char* json : {"", "--json"}) {
    std::vector<std::string> args = {"doctor"};
    if (*json) args.push_back(json);
    RunResult r = run_zelk(args, {.cwd = dir.path()});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "zelk: runtime I/O failed while reading directory " + (dir.path() / "tools").string() +
                         ": Not a directory (os error 20)\n");
  }
}

TEST(CliDoctor, AuthorityAndRegistrySubjectsNeverFail) {
  TempDir dir;
  RunResult authority =
      run_zelk({"doctor", "authority", "--json"}, {.cwd = dir.path(),
                                                   .env = {{"ZELK_RECEIPT_SIGN_KID", "kid-1"},
                                                           {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", "c2VlZA=="},
                                                           {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"},
                                                           {"ZELK_EFFECT_STATE_PATH", "/var/lib/zelk/effects.json"}}});
  EXPECT_EQ(authority.status, 0) << authority.err;
  EXPECT_EQ(authority.out, golden("authority.json"));

  RunResult hosted =
      run_zelk({"doctor", "authority"}, {.cwd = dir.path(), .env = {{"ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON", "{"}}});
  EXPECT_EQ(hosted.status, 0) << hosted.err;
  EXPECT_TRUE(hosted.out.starts_with("  \u2713  doctor  1 error(s), 3 warning(s)\n\n")) << hosted.out;
  EXPECT_NE(hosted.out.find("  \u2717  zelk.authority.effect_state  environment\n"), std::string::npos);

  RunResult registry = run_zelk(
      {"doctor", "registry"},
      {.cwd = dir.path(),
       .env = {{"ZELK_HOME", "/nonexistent/zelk-home"}, {"ZELK_REGISTRY_URL", "https://registry.example.test"}}});
  EXPECT_EQ(registry.status, 0) << registry.err;
  EXPECT_EQ(registry.out, golden("registry.txt"));
}

}  // namespace
}  // namespace zelk::testing
