// `zelk tool build|search|inspect` as a program: reports and documents byte
// for byte, the files build writes (and leaves alone when a tool fails or the
// write fails), the fixture catalog, and how failures leave the command.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>

#include "support/test_support.h"
#include "zelk/base/digest.h"

namespace zelk::testing {
namespace {

namespace fs = std::filesystem;

// Runs the zelk binary on small directory trees and compares its exit status, standard output and
// standard error with literal text, so a changed word, space or member order in the program must
// be matched here. Each test fills its own TempDir, passes the working directory and environment
// to run_zelk, and then looks at the output or at the files left behind. The tests share constants
// and helpers but no state. Where a value cannot be written down beforehand, such as a hash, the
// expectation reads it from a built file or computes it. The switch below needs the value "1"; the
// search test shows that "true" leaves the catalog off.
const std::map<std::string, std::string> kFixtureCatalog = {{"ZELK_ENABLE_FIXTURE_TOOL_CATALOG", "1"}};

// Two good tools, a manifest one level too high and a namespace directory
// without tools, all below "tools".
void write_catalog(const fs::path& root) {
  // The inputs are authored with path before limit, while the inspect test expects limit first, so
  // the order shown there is not the authored one. The "·" in the description checks that text
  // outside ASCII survives build and inspect.
  write_file(root / "tools/fs/read/manifest.json",
             R"({"name": "fs.read", "description": "Read a file · fast",
                 "source": {"type": "cli-tool", "command": "sh", "args": ["run.sh"], "timeout_seconds": 5},
                 "inputs": {"path": {"type": "string", "required": true, "description": "File to read"},
                            "limit": {"type": "integer", "required": false, "default": 10}},
                 "scopes": ["fs.read"], "mutating": false,
                 "zelk": {"artifacts": {"wrap_as": "result", "named_emits": {"text": "fs.text"}}}})");
  write_file(root / "tools/fs/read/run.sh", "cat \"$1\"\n");
  // The import names read.js although the tree holds read.ts, so following it takes a step from
  // the .js name to the .ts file.
  write_file(root / "tools/fs/read/src/index.ts", "import { read } from './lib/read.js';\n");
  // The lone apostrophe in the trailing comment would open a string for a scanner that looks for
  // quotes without skipping comments.
  write_file(root / "tools/fs/read/src/lib/read.ts", "export const read = 'x'; // don't\n");
  write_file(root / "tools/web/fetch/manifest.json",
             R"({"name": "web.fetch", "source": {"type": "http", "url": "https://example.test/fetch",
                 "method": "POST", "headers": {"Accept": "application/json"}},
                 "inputs": {"url": {"type": "string", "required": true}}, "risk": {"level": "network"},
                 "runtime": {"command": "node", "args": ["run.mjs"], "env": {"MODE": "ci"}},
                 "output": {"packet": "web.page", "outputs": {"body": {"wrap_as": "body"}}}})");
  // Seen from tools/web/fetch, this import leads to tools/shared/util.mjs, a source outside the
  // tool's own directory.
  write_file(root / "tools/web/fetch/run.mjs", "import '../../shared/util.mjs'\n");
  // Makes tools/shared a directory that holds a file but no manifest, so a build of the whole tree
  // must pass over it without counting it.
  write_file(root / "tools/shared/util.mjs", "export {}\n");
  // The text is not JSON, so a build that took this file for a manifest would report an error or
  // rewrite it. Either would show in the tests that expect two tools and unchanged content.
  write_file(root / "tools/top/manifest.json", "not read");
  fs::create_directories(root / "tools/empty/nothing");
}

// Finds the first `"member": "` at any depth and returns the raw text up to the next quote. It
// relies on the single space after the colon that the built manifests have, and it does not undo
// escapes, so it suits plain values such as hashes. For `"source_hash": "ab"` the key is 16
// characters long and the result is ab. A member that is absent gives an empty string.
std::string json_string_member(const std::string& text, const std::string& member) {
  const std::string key = "\"" + member + "\": \"";
  const size_t at = text.find(key);
  if (at == std::string::npos) return "";
  const size_t start = at + key.size();
  return text.substr(start, text.find('"', start) - start);
}

// Builds the same tree twice, first for the text report and then for the JSON one. The second run
// reads manifests that the first one wrote, so it also checks that building a built manifest gives
// the same bytes again.
TEST(CliTool, BuildAllReportsTextAndJsonAndARebuildChangesNothing) {
  TempDir dir;
  write_catalog(dir.path());
  RunResult text = run_zelk({"tool", "build", "--all"}, {.cwd = dir.path()});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.err, "");
  // Two is fs/read and web/fetch; tools/top, tools/shared and tools/empty add neither a count nor
  // an error line.
  EXPECT_EQ(text.out, "\n  tool build  2 tool(s)\n");
  EXPECT_EQ(read_file(dir.path() / "tools/top/manifest.json"), "not read");

  // Both files must be read before the second build: their hashes go into the expected JSON below,
  // and their full text is the baseline the rebuilt files are compared with.
  const std::string read = read_file(dir.path() / "tools/fs/read/manifest.json");
  const std::string fetch = read_file(dir.path() / "tools/web/fetch/manifest.json");
  // The authored file starts with the name and has no schema member, so this prefix proves that
  // build rewrote it.
  EXPECT_TRUE(read.starts_with("{\n  \"schema\": \"zelk.tool.manifest.v1\",\n  \"name\": \"fs.read\",\n")) << read;
  // The version is the last member of the document. This run passes no
  // ZELK_AUTHORING_TOOLKIT_VERSION, so 0.1.4 is the value used without one.
  EXPECT_TRUE(read.ends_with("\"toolkit_version\": \"0.1.4\"\n}\n")) << read;

  RunResult json = run_zelk({"tool", "build", "--json", "--all"}, {.cwd = dir.path()});
  EXPECT_EQ(json.status, 0) << json.err;
  // The tools are listed with fs before web, and their paths are relative to the working
  // directory. The hashes come from the files of the first build, so the report has to agree with
  // what is on disk.
  EXPECT_EQ(json.out, "{\n"
                      "  \"schema\": \"zelk.tool.build.v1\",\n"
                      "  \"status\": \"success\",\n"
                      "  \"built\": [\n"
                      "    {\n"
                      "      \"path\": \"tools/fs/read\",\n"
                      "      \"manifest\": \"tools/fs/read/manifest.json\",\n"
                      "      \"source_hash\": \"" + json_string_member(read, "source_hash") + "\",\n"
                      "      \"schema_hash\": \"" + json_string_member(read, "schema_hash") + "\"\n"
                      "    },\n"
                      "    {\n"
                      "      \"path\": \"tools/web/fetch\",\n"
                      "      \"manifest\": \"tools/web/fetch/manifest.json\",\n"
                      "      \"source_hash\": \"" + json_string_member(fetch, "source_hash") + "\",\n"
                      "      \"schema_hash\": \"" + json_string_member(fetch, "schema_hash") + "\"\n"
                      "    }\n"
                      "  ],\n"
                      "  \"errors\": []\n"
                      "}\n");
  EXPECT_EQ(read_file(dir.path() / "tools/fs/read/manifest.json"), read);
  EXPECT_EQ(read_file(dir.path() / "tools/web/fetch/manifest.json"), fetch);

  // Hands the built tree to a separate Python script as its one argument; the script must exit
  // with 0 and print nothing on standard output.
  RunResult checked = run_program("/usr/bin/python3",
                                  {std::string(ZELK_SOURCE_DIR) + "/tests/cli/tool/check_catalog.py", dir.path()}, {});
  EXPECT_EQ(checked.status, 0) << checked.out << checked.err;
  EXPECT_EQ(checked.out, "");
}

// Runs from a sibling directory of the project, so that a target can be found only through
// ZELK_CWD or an absolute path, and not through the process's own working directory.
TEST(CliTool, BuildTargetsAndToolkitVersionComeFromTheEnvironment) {
  TempDir dir;
  write_catalog(dir.path() / "project");
  fs::create_directories(dir.path() / "elsewhere");
  RunResult one = run_zelk({"tool", "build", "tools/web/fetch"},
                           {.cwd = dir.path() / "elsewhere",
                            .env = {{"ZELK_CWD", (dir.path() / "project").string()},
                                    {"ZELK_AUTHORING_TOOLKIT_VERSION", "^^2.3.4"}}});
  EXPECT_EQ(one.status, 0) << one.err;
  EXPECT_EQ(one.out, "\n  tool build  1 tool(s)\n");
  // The variable held ^^2.3.4 and the manifest holds 2.3.4, so both leading carets are dropped and
  // not just the first.
  EXPECT_TRUE(read_file(dir.path() / "project/tools/web/fetch/manifest.json")
                  .ends_with("\"toolkit_version\": \"2.3.4\"\n}\n"));
  // The other tool still has its authored text, which shows that naming one directory builds that
  // one alone.
  EXPECT_FALSE(read_file(dir.path() / "project/tools/fs/read/manifest.json").starts_with("{\n  \"schema\""));

  // No ZELK_CWD is given here, so the absolute path alone has to lead to the tool. The report then
  // shows that path in full, unlike the relative paths of the earlier test.
  RunResult absolute = run_zelk({"tool", "build", "--json", (dir.path() / "project/tools/fs/read").string()},
                                {.cwd = dir.path() / "elsewhere"});
  EXPECT_EQ(absolute.status, 0) << absolute.err;
  EXPECT_NE(absolute.out.find("\"path\": \"" + (dir.path() / "project/tools/fs/read").string() + "\""),
            std::string::npos)
      << absolute.out;

  // The directory has no "tools" at all, which counts as an empty catalog with status 0. A "tools"
  // that exists but is a regular file is an error instead, as the failure table further down
  // shows.
  RunResult none = run_zelk({"tool", "build", "--all"}, {.cwd = dir.path() / "elsewhere"});
  EXPECT_EQ(none.status, 0);
  EXPECT_EQ(none.out, "\n  tool build  0 tool(s)\n");
}

// One failing tool does not stop the run: the two good tools are still built and counted, the
// failures follow as lines on standard output, and the exit status is 1. Standard error stays
// empty because the report itself was delivered.
TEST(CliTool, AFailingToolIsAnErrorLineAndKeepsItsFile) {
  TempDir dir;
  write_catalog(dir.path());
  const std::string nameless = R"({"source": {"type": "cli-tool", "command": "sh"}})";
  const std::string unreadable = R"({"name": "x", "source": {"type": "cli-tool", "command": "sh"}})";
  write_file(dir.path() / "tools/bad/nameless/manifest.json", nameless);
  write_file(dir.path() / "tools/bad/source/manifest.json", unreadable);
  // The byte 0xff cannot occur in UTF-8, so reading this source as text must fail. The manifest
  // does not mention run.mjs, yet the build reads it, so a stray file in a tool's directory can
  // make that tool fail.
  write_file(dir.path() / "tools/bad/source/run.mjs", std::string("\xff\xfe", 2));
  // The message shows the resolved path of the source, so the expectation must resolve links in
  // the temporary directory's path too. Without this the test would fail wherever that directory
  // is reached through a link.
  const std::string source_path = fs::canonical(dir.path()).string() + "/tools/bad/source/run.mjs";
  RunResult text = run_zelk({"tool", "build", "--all"}, {.cwd = dir.path()});
  EXPECT_EQ(text.status, 1);
  EXPECT_EQ(text.err, "");
  EXPECT_EQ(text.out, "\n  tool build  2 tool(s)\n"
                      "  tools/bad/nameless: name is required.\n"
                      "  tools/bad/source: reading tool source " + source_path +
                      ": stream did not contain valid UTF-8\n");
  EXPECT_EQ(read_file(dir.path() / "tools/bad/nameless/manifest.json"), nameless);
  EXPECT_EQ(read_file(dir.path() / "tools/bad/source/manifest.json"), unreadable);

  // Here the flag follows the target, where other calls put it first. With nothing built the
  // status is failure, and the error line is the same text as in the plain report, without its
  // indentation.
  RunResult json = run_zelk({"tool", "build", "tools/bad/nameless", "--json"}, {.cwd = dir.path()});
  EXPECT_EQ(json.status, 1);
  EXPECT_EQ(json.out, "{\n  \"schema\": \"zelk.tool.build.v1\",\n  \"status\": \"failure\",\n  \"built\": [],\n"
                      "  \"errors\": [\n    \"tools/bad/nameless: name is required.\"\n  ]\n}\n");
}

// Checks two properties of how a manifest is put in place: a failed write leaves the old file
// whole, and a successful one replaces the directory entry instead of writing into whatever the
// entry points to.
TEST(CliTool, AFailedWriteKeepsTheOldFileAndALinkIsReplacedNotWrittenThrough) {
  TempDir dir;
  const fs::path tool = dir.path() / "tools/ns/t";
  const std::string authored = R"({"name": "ns.t", "source": {"type": "cli-tool", "command": "sh"}})";
  write_file(tool / "manifest.json", authored);
  // A file size limit of zero fails every write to a file, also as root.
  RunResult limited = run_program(
      "/bin/sh", {"-c", "trap '' XFSZ; ulimit -f 0; exec \"$0\" tool build tools/ns/t", ZELK_BINARY},
      {.cwd = dir.path(), .env = {{"PATH", "/usr/bin:/bin"}}});
  // Going over the size limit normally raises SIGXFSZ, which ends the process. The shell ignores
  // the signal first, and an ignored signal stays ignored across exec, so the write returns error
  // 27 and zelk can report it. The binary's path arrives as $0, the first argument after the
  // script.
  EXPECT_EQ(limited.status, 1) << limited.err;
  EXPECT_EQ(limited.out, "\n  tool build  0 tool(s)\n  tools/ns/t: writing tool manifest " + tool.string() +
                             "/manifest.json: File too large (os error 27)\n");
  EXPECT_EQ(read_file(tool / "manifest.json"), authored);
  // The manifest must be the sole entry, so a failed write may not leave a temporary file next to
  // it.
  for (const auto& entry : fs::directory_iterator(tool)) EXPECT_EQ(entry.path().filename(), "manifest.json");

  write_file(dir.path() / "shared.json", authored);
  // The old entry has to go first, because create_symlink fails when the name already exists.
  fs::remove(tool / "manifest.json");
  // A relative link is resolved from the directory that holds it: three steps up from tools/ns/t
  // is the temporary directory, where shared.json lies.
  fs::create_symlink("../../../shared.json", tool / "manifest.json");
  RunResult built = run_zelk({"tool", "build", "tools/ns/t"}, {.cwd = dir.path()});
  EXPECT_EQ(built.status, 0) << built.out;
  EXPECT_FALSE(fs::is_symlink(tool / "manifest.json"));
  EXPECT_TRUE(read_file(tool / "manifest.json").starts_with("{\n  \"schema\""));
  // The link's target keeps its authored text. Writing through the link would have changed a file
  // outside the tool's directory.
  EXPECT_EQ(read_file(dir.path() / "shared.json"), authored);
}

TEST(CliTool, FailuresLeaveAsACrossMarkLineOnStandardErrorAlsoInJsonMode) {
  TempDir dir;
  // Serves two cases. As a regular file it makes listing the directory fail with error 20, and as
  // a manifest its text fails to parse at the first character.
  write_file(dir.path() / "tools", "a file");
  write_file(dir.path() / "odd/runtime/manifest.json",
             R"({"name": "odd", "source": {"type": "cli-tool", "command": "sh"}, "runtime": {"cmd": "x"}})");
  // Status 1 marks a command that ran and failed, reported with the cross mark; status 64 marks
  // wrong usage, reported with a "zelk:" prefix. In the odd/runtime case column 6 counts within
  // the runtime object and not the whole manifest: `{"cmd"` is six characters long. The bare word
  // "tools" is read as a path, while "nope" is refused for its missing namespace.
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;
  } cases[] = {
      {{"tool", "build", "--all", "--json"}, 1,
       "\n  ✗  reading directory " + dir.path().string() + "/tools: Not a directory (os error 20)\n"},
      {{"tool", "inspect", "nope.tool", "--json"}, 1,
       "\n  ✗  Tool 'nope.tool' was not found in configured tool roots.\n"},
      {{"tool", "inspect", "nope"}, 1, "\n  ✗  Tool 'nope' must include a namespace, for example fs.read.\n"},
      {{"tool", "inspect", "../x"}, 1,
       "\n  ✗  Explicit tool manifest paths must be relative and must not contain '..'.\n"},
      {{"tool", "inspect", "odd/runtime", "--json"}, 1,
       "\n  ✗  unknown field `cmd`, expected one of `command`, `args`, `cwd`, `env` at line 1 column 6\n"},
      {{"tool", "inspect", "tools"}, 1,
       "\n  ✗  " + dir.path().string() +
           "/tools: tool_manifest: JSON parse failed: Tool manifest JSON is invalid: expected value at line 1 "
           "column 1\n"},
      {{"tool", "search", "--json"}, 64, "zelk: zelk tool search requires a query\n"},
      {{"tool", "inspect", "a.b", "--all"}, 64, "zelk: zelk tool inspect does not accept --all\n"},
      {{"tool", "build", "--all", "x"}, 64, "zelk: zelk tool build accepts either --all or one tool directory\n"},
      {{"tool", "list"}, 64, "zelk: unknown tool subcommand list\n"},
  };
  // The fixture catalog is on for the whole table, so nope.tool is reported as not found even with
  // catalog entries available.
  for (const auto& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = dir.path(), .env = kFixtureCatalog});
    EXPECT_EQ(r.status, c.status) << c.args[2];
    // Standard output must stay empty in JSON mode as well, so a caller that parses it never meets
    // half a document or an error text.
    EXPECT_EQ(r.out, "") << c.args[2];
    EXPECT_EQ(r.err, c.err) << c.args[2];
  }
}

// A tool the project's `tools` and its `.zelk/tools` both define is refused
// at lookup, naming both, so that a manifest planted in the place tried
// first cannot shadow the one meant; a root the user configured keeps its
// place in front, and the manifest's own path is the way out.
TEST(CliTool, AToolTwoProjectPlacesDefineIsRefusedNamingBoth) {
  TempDir dir;
  // The program runs in the resolved directory and the expected messages are built from it, so
  // both use one spelling even if the temporary directory is reached through a link.
  const fs::path root = fs::canonical(dir.path());
  const std::string manifest = R"({"name": "both", "source": {"type": "cli-tool", "command": "sh"}})";
  // The manifests say "both" while the lookup asks for ns.both, so a tool is found by its
  // directory and not by its name member. "mine" takes part only when ZELK_TOOL_ROOTS names it.
  for (const char* place : {"tools", ".zelk/tools", "mine"}) write_file(root / place / "ns/both/manifest.json", manifest);
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int status;
    std::string found;  // in the output, or the whole of standard error
  } cases[] = {
      {{"tool", "inspect", "ns.both"}, {}, 1,
       "\n  \u2717  Tool 'ns.both' is defined both by " + (root / "tools/ns/both/manifest.json").string() +
           " and by " + (root / ".zelk/tools/ns/both/manifest.json").string() +
           "; remove or rename the one not meant, or name its manifest by its path.\n"},
      {{"tool", "inspect", "ns.both"}, {{"ZELK_TOOL_ROOTS", (root / "mine").string()}}, 0,
       (root / "mine/ns/both/manifest.json").string()},
      {{"tool", "inspect", "tools/ns/both/manifest.json"}, {}, 0, (root / "tools/ns/both/manifest.json").string()},
  };
  // The second case succeeds although the two project places still clash, because the configured
  // root answers first. The third bypasses the lookup by naming a file.
  for (const Case& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = root, .env = c.env});
    EXPECT_EQ(r.status, c.status) << c.args[2] << r.err;
    // A success is checked for the path of the chosen manifest only, since the rest of the
    // description belongs to other tests; a refusal is compared whole.
    if (c.status == 0) {
      EXPECT_THAT(r.out, ::testing::HasSubstr(c.found)) << c.args[2];
    } else {
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, c.found);
    }
  }
}

// One entry of the text report, without the "Imported Tools" heading but with the blank line that
// closes it, so that cases can append a further entry directly.
const std::string kEchoText =
    "  fixture.echo  Fixture MCP Catalog\n  type      mcp\n  namespace fixture\n  external  echo\n"
    "  catalog   fixture-mcp:fixture.echo\n  scopes    fixture.echo\n"
    "  summary   Echo a message through the fixture MCP server.\n\n";

// Gives one element of the "results" array, indented for its place there and without a trailing
// comma or newline; the caller joins elements with ",\n". The arguments are pasted in unescaped,
// so they must not contain quotes or backslashes. For "fail" the tool_id is
// fixture-mcp/fixture.fail with a slash, and the catalog_ref is fixture-mcp:fixture.fail with a
// colon.
std::string search_result_json(const std::string& name, const std::string& summary) {
  return "    {\n"
         "      \"tool_id\": \"fixture-mcp/fixture." + name + "\",\n"
         "      \"name\": \"fixture." + name + "\",\n"
         "      \"summary\": \"" + summary + "\",\n"
         "      \"source\": \"fixture-mcp\",\n"
         "      \"source_label\": \"Fixture MCP Catalog\",\n"
         "      \"source_type\": \"mcp\",\n"
         "      \"namespace\": \"fixture\",\n"
         "      \"external_name\": \"" + name + "\",\n"
         "      \"required_scopes\": [\n        \"fixture." + name + "\"\n      ],\n"
         "      \"tags\": [\n        \"fixture\",\n        \"mcp\"\n      ],\n"
         "      \"catalog_ref\": \"fixture-mcp:fixture." + name + "\"\n"
         "    }";
}

// Query and source are matched without regard to case or surrounding blanks. The query may match
// in the middle of a field: "p:fixture.e" lies inside the references of echo and env, and
// "testing." ends two summaries. Local tools are not searched, so fs.read finds nothing although
// the tree contains it.
TEST(CliTool, SearchFindsFixtureCatalogEntriesWhenSwitchedOn) {
  TempDir dir;
  write_catalog(dir.path());
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string out;
  } cases[] = {
      {{"tool", "search", "  ECHO "}, kFixtureCatalog, "\n  Imported Tools\n" + kEchoText},
      {{"tool", "search", "echo", "--source", " Fixture-MCP "}, kFixtureCatalog, "\n  Imported Tools\n" + kEchoText},
      {{"tool", "search", "p:fixture.e"}, kFixtureCatalog, "\n  Imported Tools\n" + kEchoText +
           "  fixture.env  Fixture MCP Catalog\n  type      mcp\n  namespace fixture\n  external  env\n"
           "  catalog   fixture-mcp:fixture.env\n  scopes    fixture.env\n"
           "  summary   Return a single fixture server environment variable.\n\n"},
      {{"tool", "search", "echo"}, {}, "\n  No imported tools found.\n\n"},
      {{"tool", "search", "echo"}, {{"ZELK_ENABLE_FIXTURE_TOOL_CATALOG", "true"}}, "\n  No imported tools found.\n\n"},
      {{"tool", "search", "fs.read"}, kFixtureCatalog, "\n  No imported tools found.\n\n"},
      {{"tool", "search", "testing.", "--json", "--source=catalog"}, kFixtureCatalog,
       "{\n  \"status\": \"success\",\n  \"query\": \"testing.\",\n  \"source\": \"catalog\",\n  \"results\": [\n" +
           search_result_json("fail", "Return a fixture MCP error for testing.") + ",\n" +
           search_result_json("sleep", "Never respond, for timeout testing.") + "\n  ]\n}\n"},
      {{"tool", "search", "echo", "--json", "--source", "all"}, kFixtureCatalog,
       "{\n  \"status\": \"success\",\n  \"query\": \"echo\",\n  \"source\": \"all\",\n  \"results\": []\n}\n"},
  };
  // Finding nothing is a success with status 0, both as text and as an empty "results" list. That
  // holds for a catalog left off and for the source "all", which does not bring in the fixture
  // entries.
  for (const auto& c : cases) {
    RunResult r = run_zelk(c.args, {.cwd = dir.path(), .env = c.env});
    EXPECT_EQ(r.status, 0) << c.args[2];
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, c.out) << c.args[2];
  }
  // A blank query is accepted, comes back in the JSON exactly as typed, and still returns entries.
  RunResult blank = run_zelk({"tool", "search", " ", "--json"}, {.cwd = dir.path(), .env = kFixtureCatalog});
  EXPECT_NE(blank.out.find("\"query\": \" \""), std::string::npos);
  // The text spans the end of the name member and the start of the next one, so it cannot match
  // the same name inside catalog_ref or the scopes.
  EXPECT_NE(blank.out.find("fixture.env\",\n      \"summary\""), std::string::npos) << blank.out;
}

// pnpm runs scripts from the workspace root with INIT_CWD naming where the
// user stood: the ".zelk/tools" of every directory from there up to the root
// is searched, and no path shows a "/." of its own. A name two of them
// answer is refused, naming the nearer first: a manifest planted nearer
// never shadows the one meant.
TEST(CliTool, InspectFindsProjectToolsFromWhereAPackageManagerStarted) {
  TempDir dir;
  const fs::path root = dir.path();
  const fs::path start = root / "apps/web";
  const std::string manifest = R"({"name": "n", "source": {"type": "cli-tool", "command": "sh"}})";
  // Marks the directory as a pnpm workspace root, the point up to which the search climbs from
  // apps/web.
  write_file(root / "pnpm-workspace.yaml", "packages: ['apps/*']\n");
  // One tool lies only at the root, one only at the start, and one in both, which gives the two
  // plain finds and the refusal in the table below.
  write_file(root / ".zelk/tools/ns/shared/manifest.json", manifest);
  write_file(root / ".zelk/tools/ns/near/manifest.json", manifest);
  write_file(start / ".zelk/tools/ns/near/manifest.json", manifest);
  write_file(start / ".zelk/tools/ns/own/manifest.json", manifest);
  // Builds the whole text output for a tool. The manifest has no description, scopes or inputs, so
  // the lines for them are absent; the heading shows "n", the manifest's name, and not the
  // reference asked for.
  auto found = [](const fs::path& directory) {
    return "\n  n  local\n  exec      cli-tool\n  path      " + (directory / "manifest.json").string() +
           "\n  root      " + directory.string() + "\n\n";
  };
  struct Case {
    std::string reference;
    int status;
    std::string out;
    std::string err;
  } cases[] = {
      {"ns.shared", 0, found(root / ".zelk/tools/ns/shared"), ""},
      {"ns.own", 0, found(start / ".zelk/tools/ns/own"), ""},
      {"ns.near", 1, "",
       "\n  \u2717  Tool 'ns.near' is defined both by " + (start / ".zelk/tools/ns/near/manifest.json").string() +
           " and by " + (root / ".zelk/tools/ns/near/manifest.json").string() +
           "; remove or rename the one not meant, or name its manifest by its path.\n"},
      {"./.zelk/tools/ns/near", 0, found(start / ".zelk/tools/ns/near"), ""},
  };
  for (const Case& c : cases) {
    RunResult r = run_zelk({"tool", "inspect", c.reference}, {.cwd = start, .env = {{"INIT_CWD", start.string()}}});
    EXPECT_EQ(r.status, c.status) << c.reference << r.err;
    EXPECT_EQ(r.err, c.err) << c.reference;
    EXPECT_EQ(r.out, c.out) << c.reference;
  }
}

// However a tool root, an explicit reference or the starting directory is
// written ("/.", "//", a trailing "/", a link followed by ".."), the paths
// shown name the tool in one plain spelling.
TEST(CliTool, InspectShowsThePathsOfALocalToolNormalisedWhicheverRoadFindsIt) {
  TempDir dir;
  const fs::path d = dir.path();
  const std::string manifest = R"({"name": "n", "source": {"type": "cli-tool", "command": "sh"}})";
  // One tool for each way of finding it: a configured root, a reference by path, and the search
  // from the starting directory.
  write_file(d / "extra/ns/e/manifest.json", manifest);
  write_file(d / "tools/ns/t/manifest.json", manifest);
  write_file(d / "a/.zelk/tools/ns/z/manifest.json", manifest);
  fs::create_directories(d / "a/sub");
  // The link points to a/sub, so for the file system link/.. is "a", while cutting the text would
  // give the temporary directory itself. The case link/../../extra therefore reaches "extra" only
  // if the link is followed first, and with ZELK_CWD set to link/.. the tool ns.z is found only
  // under "a".
  fs::create_symlink("a/sub", d / "link");
  struct Case {
    std::map<std::string, std::string> env;
    std::string reference;
    fs::path tool;
  } cases[] = {
      {{{"ZELK_TOOL_ROOTS", (d / "extra/.").string()}}, "ns.e", d / "extra/ns/e"},
      {{{"ZELK_TOOL_ROOTS", d.string() + "//extra//"}}, "ns.e", d / "extra/ns/e"},
      {{{"ZELK_TOOL_ROOTS", (d / "link/../../extra").string()}}, "ns.e", d / "extra/ns/e"},
      {{}, "./tools/ns/t", d / "tools/ns/t"},
      {{}, "tools/ns/./t", d / "tools/ns/t"},
      {{}, "tools//ns/t/", d / "tools/ns/t"},
      {{{"INIT_CWD", (d / "a/.").string()}}, "./.zelk/tools/ns/z", d / "a/.zelk/tools/ns/z"},
      {{{"ZELK_CWD", (d / "link/..").string()}}, "ns.z", d / "a/.zelk/tools/ns/z"},
  };
  for (const Case& c : cases) {
    RunResult text = run_zelk({"tool", "inspect", c.reference}, {.cwd = d, .env = c.env});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.err, "");
    EXPECT_EQ(text.out, "\n  n  local\n  exec      cli-tool\n  path      " + (c.tool / "manifest.json").string() +
                            "\n  root      " + c.tool.string() + "\n\n")
        << c.reference;
    // The "ref" member repeats the reference exactly as typed, even "tools//ns/t/"; only the two
    // path members are normalised. Empty inputs and scopes are still written, whereas the missing
    // description, runtime and risk are left out.
    RunResult json = run_zelk({"tool", "inspect", c.reference, "--json"}, {.cwd = d, .env = c.env});
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(json.out, "{\n  \"status\": \"success\",\n  \"tool\": {\n    \"ref\": \"" + c.reference +
                            "\",\n    \"name\": \"n\",\n    \"execution_source_type\": \"cli-tool\",\n"
                            "    \"inputs\": {},\n    \"scopes\": [],\n"
                            "    \"reference_path\": \"" + (c.tool / "manifest.json").string() + "\",\n"
                            "    \"skill_directory\": \"" + c.tool.string() + "\",\n"
                            "    \"provenance\": {\n      \"origin\": \"local\"\n    }\n  }\n}\n")
        << c.reference;
  }
}

// Follows the lookup from local tools to catalog entries and pins the full text and JSON forms of
// both, then the cases in which a catalog entry must not be found.
TEST(CliTool, InspectDescribesLocalToolsFirstThenCatalogEntries) {
  TempDir dir;
  write_catalog(dir.path());
  // An ASSERT, because the expectations below describe built manifests and would only add noise if
  // the build had failed.
  ASSERT_EQ(run_zelk({"tool", "build", "--all"}, {.cwd = dir.path()}).status, 0);
  const std::string root = dir.path().string();
  const std::string read_dir = root + "/tools/fs/read";
  const std::map<std::string, std::string> env = {{"ZELK_ENABLE_FIXTURE_TOOL_CATALOG", "1"},
                                                  {"ZELK_TOOL_ROOTS", root + "/tools"}};
  // The source "catalog" does not hide a local tool: fs.read is still described from its
  // directory. The inputs show type, whether they are required and the description; the default of
  // limit does not appear.
  RunResult text = run_zelk({"tool", "inspect", "fs.read", "--source", "catalog"}, {.cwd = dir.path(), .env = env});
  EXPECT_EQ(text.status, 0) << text.err;
  EXPECT_EQ(text.out, "\n  fs.read  local\n  exec      cli-tool\n  path      " + read_dir +
                          "/manifest.json\n  root      " + read_dir +
                          "\n  scopes    fs.read\n  summary   Read a file · fast\n  inputs\n"
                          "    limit: integer · optional\n    path: string · required · File to read\n\n");

  RunResult json = run_zelk({"tool", "inspect", "web.fetch", "--json"}, {.cwd = dir.path(), .env = env});
  EXPECT_EQ(json.status, 0) << json.err;
  EXPECT_EQ(json.out, "{\n  \"status\": \"success\",\n  \"tool\": {\n"
                      "    \"ref\": \"web.fetch\",\n    \"name\": \"web.fetch\",\n"
                      "    \"execution_source_type\": \"http\",\n"
                      "    \"inputs\": {\n      \"url\": {\n        \"type\": \"string\",\n"
                      "        \"required\": true\n      }\n    },\n"
                      "    \"scopes\": [],\n"
                      "    \"runtime\": {\n      \"command\": \"node\",\n      \"args\": [\n        \"run.mjs\"\n"
                      "      ],\n      \"env\": {\n        \"MODE\": \"ci\"\n      }\n    },\n"
                      "    \"risk\": {\n      \"level\": \"network\"\n    },\n"
                      "    \"reference_path\": \"" + root + "/tools/web/fetch/manifest.json\",\n"
                      "    \"skill_directory\": \"" + root + "/tools/web/fetch\",\n"
                      "    \"provenance\": {\n      \"origin\": \"local\"\n    }\n  }\n}\n");

  // The digest covers this compact JSON text byte for byte, so another member order or added
  // blanks would change it. Computing it here shows what is hashed, which a bare hex string would
  // not.
  const std::string digest = base::sha256_hex(
      R"({"source":"fixture-mcp","namespace":"fixture","external_name":"echo","source_type":"mcp"})");
  // An imported tool has no directory of its own, so its skill_directory is the working directory,
  // and its reference_path is the catalog reference with "catalog:" in front.
  RunResult imported = run_zelk({"tool", "inspect", "fixture-mcp:fixture.echo", "--json"},
                                {.cwd = dir.path(), .env = kFixtureCatalog});
  EXPECT_EQ(imported.status, 0) << imported.err;
  EXPECT_EQ(imported.out,
            "{\n  \"status\": \"success\",\n  \"tool\": {\n"
            "    \"ref\": \"fixture-mcp:fixture.echo\",\n    \"name\": \"fixture.echo\",\n"
            "    \"description\": \"Echo a message through the fixture MCP server.\",\n"
            "    \"execution_source_type\": \"catalog\",\n"
            "    \"inputs\": {\n      \"message\": {\n        \"type\": \"string\",\n        \"required\": true,\n"
            "        \"description\": \"Message to echo.\"\n      }\n    },\n"
            "    \"scopes\": [\n      \"fixture.echo\"\n    ],\n"
            "    \"zelk\": {\n      \"imported_from\": {\n        \"source\": \"fixture-mcp\",\n"
            "        \"source_label\": \"Fixture MCP Catalog\",\n        \"source_type\": \"mcp\",\n"
            "        \"namespace\": \"fixture\",\n        \"external_name\": \"echo\",\n"
            "        \"digest\": \"" + digest + "\"\n      }\n    },\n"
            "    \"reference_path\": \"catalog:fixture-mcp:fixture.echo\",\n"
            "    \"skill_directory\": \"" + root + "\",\n"
            "    \"provenance\": {\n      \"origin\": \"imported\",\n      \"source\": \"fixture-mcp\",\n"
            "      \"source_label\": \"Fixture MCP Catalog\",\n      \"source_type\": \"mcp\",\n"
            "      \"namespace\": \"fixture\",\n      \"external_name\": \"echo\",\n"
            "      \"catalog_ref\": \"fixture-mcp:fixture.echo\",\n"
            "      \"tool_id\": \"fixture-mcp/fixture.echo\",\n"
            "      \"tags\": [\n        \"fixture\",\n        \"mcp\"\n      ]\n    }\n  }\n}\n");

  // The name is matched without regard to case and needs no "fixture-mcp:" prefix; the output uses
  // the catalog's own spelling. An input without a description ends after "optional", with no
  // further separator.
  RunResult fail = run_zelk({"tool", "inspect", "FIXTURE.FAIL"}, {.cwd = dir.path(), .env = kFixtureCatalog});
  EXPECT_EQ(fail.status, 0) << fail.err;
  EXPECT_EQ(fail.out, "\n  fixture.fail  imported\n  exec      catalog\n  path      catalog:fixture-mcp:fixture.fail\n"
                      "  root      " + root + "\n  catalog   fixture-mcp:fixture.fail\n"
                      "  source    Fixture MCP Catalog\n  kind      mcp\n  external  fail\n"
                      "  scopes    fixture.fail\n  summary   Return a fixture MCP error for testing.\n"
                      "  inputs\n    message: string · optional\n\n");

  // With the catalog off, or with the source "all", the entry is reported as not found in the same
  // words as any unknown tool, without a hint that a catalog could have it. The element type is
  // spelled out because nested braces alone give the loop nothing to deduce it from.
  for (const auto& [args, env_used] : std::vector<std::pair<std::vector<std::string>, std::map<std::string, std::string>>>{
           {{"tool", "inspect", "fixture.echo"}, {}},
           {{"tool", "inspect", "fixture.echo", "--source", "all"}, kFixtureCatalog}}) {
    RunResult missing = run_zelk(args, {.cwd = dir.path(), .env = env_used});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "\n  ✗  Tool 'fixture.echo' was not found in configured tool roots.\n");
  }
}

}  // namespace
}  // namespace zelk::testing
