/*
 * Exercises the tool build against real files in temporary directories. One test pins the exact
 * bytes, hashes and permissions of a written manifest; others run tables of manifests through
 * build_tool_manifest and compare a single member or the error text. Further tests cover the size
 * and file-type limits, the directory scan and the display paths. Error texts include the system's
 * own wording and numbers, such as "(os error 21)", so those expectations are tied to the
 * platform.
 */
#include "zelk/tools/tool_build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"
#include "zelk/base/digest.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using zelk::testing::read_file;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// Members of a written manifest, compact, or the build's error.
std::string built_member(const fs::path& root, const fs::path& tool, std::string_view member) {
  // Build errors come back as ordinary text, so a case that fails to build shows its reason in the
  // failed comparison instead of stopping the table.
  auto entry = build_tool_manifest(root, tool, "9.9.9");
  if (!entry) return entry.error().message();
  auto written = base::deserialize_json_value(read_file(tool / "manifest.json"));
  if (!written) return written.error().to_string();
  const base::JsonValue* value = written->find(member);
  // A missing member reads as the bare word absent, which no JSON value can look like, so it
  // cannot be confused with a member holding null or a text.
  return value ? base::to_compact_json(*value).value_or("?") : "absent";
}

// The manifest is written with its members out of order, an unknown member and a null description;
// the expected text shows all three tidied away. The runtime is absent and gets filled from the
// source's command and args.
TEST(ToolBuild, WritesTheNormalisedManifestOnceAndARebuildChangesNothing) {
  TempDir dir;
  const fs::path tool = dir.path() / "tools/fs/read";
  write_file(tool / "manifest.json", R"({
    "scopes": ["fs.read"], "unknown": {"dropped": true},
    "inputs": {"path": {"required": true, "type": "string", "description": null}},
    "source": {"type": "cli-tool", "command": "run-tool", "args": ["input.txt"]},
    "name": "fs.read"
  })");
  write_file(tool / "run.mjs", "import './lib.mjs'\n");
  write_file(tool / "lib.mjs", "export {}\n");
  // The source hash covers, for each file, its name, a zero byte, its content and another zero
  // byte, with lib.mjs ahead of run.mjs. lib.mjs is included because run.mjs imports it. The
  // string is built with a count because a "\0" literal would convert to an empty string.
  const std::string zero(1, '\0');
  const std::string source_hash = base::sha256_prefixed_hex("lib.mjs" + zero + "export {}\n" + zero + "run.mjs" + zero +
                                                            "import './lib.mjs'\n" + zero);
  // The schema hash is taken over compact JSON with sorted keys, so "required" precedes "type"
  // here although the written file has them the other way round. The null description leaves no
  // trace in it.
  const std::string schema_hash =
      base::sha256_prefixed_hex(R"({"inputs":{"path":{"required":true,"type":"string"}},"output":{}})");
  const std::string expected =
      "{\n"
      "  \"schema\": \"zelk.tool.manifest.v1\",\n"
      "  \"name\": \"fs.read\",\n"
      "  \"source\": {\n"
      "    \"type\": \"cli-tool\",\n"
      "    \"command\": \"run-tool\",\n"
      "    \"args\": [\n"
      "      \"input.txt\"\n"
      "    ]\n"
      "  },\n"
      "  \"inputs\": {\n"
      "    \"path\": {\n"
      "      \"type\": \"string\",\n"
      "      \"required\": true\n"
      "    }\n"
      "  },\n"
      "  \"scopes\": [\n"
      "    \"fs.read\"\n"
      "  ],\n"
      "  \"runtime\": {\n"
      "    \"command\": \"run-tool\",\n"
      "    \"args\": [\n"
      "      \"input.txt\"\n"
      "    ]\n"
      "  },\n"
      "  \"output\": {},\n"
      "  \"source_hash\": \"" + source_hash + "\",\n"
      "  \"schema_hash\": \"" + schema_hash + "\",\n"
      "  \"toolkit_version\": \"1.0.0\"\n"
      "}\n";
  // The permission check at the end expects 0644, which depends on the umask, so it is pinned to
  // 022 here. The umask belongs to the whole process and is put back after the loop.
  const mode_t old_mask = ::umask(022);
  // The second round reads what the first one wrote, including the filled-in runtime and the
  // hashes. Equal bytes show that the manifest itself does not feed into the source hash;
  // otherwise the rewrite would change it.
  for (int round = 0; round < 2; ++round) {
    auto entry = build_tool_manifest(dir.path(), tool, "1.0.0");
    ASSERT_TRUE(entry) << entry.error().message();
    EXPECT_EQ(entry->path, "tools/fs/read");
    EXPECT_EQ(entry->manifest, "tools/fs/read/manifest.json");
    EXPECT_EQ(entry->source_hash, source_hash);
    EXPECT_EQ(entry->schema_hash, schema_hash);
    EXPECT_EQ(read_file(tool / "manifest.json"), expected) << "round " << round;
  }
  ::umask(old_mask);
  EXPECT_EQ(zelk::testing::permission_bits(tool / "manifest.json"), 0644u);
}

TEST(ToolBuild, FillsInTheRuntimeAndTheOutputBlock) {
  TempDir dir;
  // Wanted texts list object members alphabetically, the form built_member gives them in, whatever
  // their order in the file. The array-shaped source has 17 elements and still builds, but offers
  // no named command, so its runtime falls back to node.
  struct Case {
    std::string manifest;
    std::string member;
    std::string want;
  } cases[] = {
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}})", "runtime",
       R"({"args":["./run.mjs"],"command":"c"})"},
      {R"({"name": "t", "source": {"type": "mcp", "server": {"command": "s"}, "tool": "x", "args": []}})", "runtime",
       R"({"args":["./run.mjs"],"command":"node"})"},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c", "args": ["a", ""]}})", "runtime",
       R"({"args":["a",""],"command":"c"})"},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}, "runtime": {"command": "own", "cwd": "d"}})",
       "runtime", R"({"command":"own","cwd":"d"})"},
      {R"({"name": "t", "source": ["cli-tool", "c", ["x"], null, null, null, null, null, null, null, null, null,
           null, null, null, null, null]})",
       "runtime", R"({"args":["./run.mjs"],"command":"node"})"},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}})", "output", "{}"},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"},
           "zelk": {"artifacts": {"wrap_as": "result", "named_emits": {"b": "x", "a": "y"}, "emits": ["e"]}}})",
       "output", R"({"named_emits":{"a":"y","b":"x"},"wrap_as":"result"})"},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}, "output": {"packet": "p"},
           "zelk": {"artifacts": {"wrap_as": "result"}}})",
       "output", R"({"packet":"p"})"},
      {R"({"name": "t", "source": {"type": "http", "url": "https://example.test/x", "method": "post",
           "headers": {"X-A": "1"}, "allow_private_network": false, "http": {"url": "old"}}})",
       "source",
       R"({"allow_private_network":false,"headers":{"X-A":"1"},"http":{"url":"old"},"method":"post",)"
       R"("type":"http","url":"https://example.test/x"})"},
      {R"({"name": "t", "source": {"type": "a2a", "agent_card_url": "https://a.test/card", "task": "summarise"}})",
       "source", R"({"agent_card_url":"https://a.test/card","task":"summarise","type":"a2a"})"},
  };
  // All cases share one directory, each overwriting the manifest the previous one left. No run.mjs
  // is written, so these builds also show that a tool without one still succeeds.
  for (const auto& c : cases) {
    const fs::path tool = dir.path() / "tools/ns/t";
    write_file(tool / "manifest.json", c.manifest);
    EXPECT_EQ(built_member(dir.path(), tool, c.member), c.want) << c.manifest;
  }
}

// Each case stops the build at a different point, from the typed parse through the object check
// and the validation to the reading of imported sources, and the manifest must come back byte for
// byte.
TEST(ToolBuild, AFailingToolKeepsItsFileUntouched) {
  TempDir dir;
  const fs::path tool = dir.path() / "t";
  const std::string m = (tool / "manifest.json").string();
  // In the duplicate-name case, column 68 is the closing quote of the second "name" key, counted
  // from 1. The last case has a valid manifest and fails only through its run.mjs, and its error
  // shows the canonical path of the source, unlike the manifest errors, which show the path as
  // given.
  struct Case {
    std::string manifest;
    std::string run_mjs;
    std::string want;
  } cases[] = {
      {"[]", "", "invalid length 1, expected struct RawToolManifest with 13 elements at line 1 column 2"},
      {R"(["t", null, null, {"type": "cli-tool", "command": "c"}, {}, null, [], null, null, null, null, null, null])",
       "", m + ": manifest.json must be an object."},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}, "name": "u"})", "",
       "parsing tool manifest " + m + ": duplicate field `name` at line 1 column 68"},
      {R"({"source": {"type": "cli-tool", "command": "c"}})", "", m + ": name is required."},
      {R"({"name": "t", "source": {"type": "http"}})", "", m + ": source.url is required."},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"},
           "zelk": {"artifacts": {"named_emits": {"n": 1}}}})",
       "", m + ": zelk.artifacts.named_emits.n must be a non-empty string."},
      {R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}})", "import './a.d'",
       "reading tool source " + fs::canonical(dir.path()).string() + "/t/a.d: Is a directory (os error 21)"},
  };
  // a.d is a directory, so importing it opens a path that exists but cannot be read as a file.
  fs::create_directories(tool / "a.d");
  for (const auto& c : cases) {
    write_file(tool / "manifest.json", c.manifest);
    write_file(tool / "run.mjs", c.run_mjs);
    auto entry = build_tool_manifest(dir.path(), tool, "1");
    ASSERT_FALSE(entry) << c.manifest;
    const std::string message = entry.error().message();
    // Only the end is compared, which lets the first case leave out the context and path in front
    // of the JSON error.
    EXPECT_TRUE(message.ends_with(c.want)) << message;
    EXPECT_EQ(read_file(tool / "manifest.json"), c.manifest);
  }
  // With the file gone the failure comes from the read itself, so here the whole message is
  // compared.
  fs::remove(tool / "manifest.json");
  EXPECT_EQ(build_tool_manifest(dir.path(), tool, "1").error().message(),
            "reading tool manifest " + m + ": No such file or directory (os error 2)");
}

// A FIFO is never waited on and a file over 16 MiB is never read whole; both
// stay as they were. A manifest of exactly 16 MiB builds.
TEST(ToolBuild, ReadsTheManifestOnlyAsARegularFileOfAtMostSixteenMebibytes) {
  TempDir dir;
  // 16 << 20 is 16777216 bytes. The manifest is padded with trailing spaces, which JSON allows, so
  // at_limit stays valid and over_limit differs from it by a single byte.
  const size_t limit = size_t{16} << 20;
  const std::string small = R"({"name": "t", "source": {"type": "cli-tool", "command": "c"}})";
  const std::string at_limit = small + std::string(limit - small.size(), ' ');
  const std::string over_limit = at_limit + " ";
  const fs::path fifo = dir.path() / "fifo";
  fs::create_directories(fifo);
  // No process ever opens the other end, so a plain blocking open for reading would hang the test
  // instead of failing it.
  ASSERT_EQ(::mkfifo((fifo / "manifest.json").c_str(), 0600), 0);
  write_file(dir.path() / "over/manifest.json", over_limit);
  write_file(dir.path() / "at/manifest.json", at_limit);
  struct Case {
    std::string tool;
    std::string want;
  } cases[] = {
      {"fifo", "reading tool manifest " + (fifo / "manifest.json").string() + ": Invalid argument (os error 22)"},
      {"over", "reading tool manifest " + (dir.path() / "over/manifest.json").string() +
                   ": File too large (os error 27)"},
      {"at", "built"},
  };
  for (const auto& c : cases) {
    auto entry = build_tool_manifest(dir.path(), dir.path() / c.tool, "1");
    EXPECT_EQ(entry ? "built" : entry.error().message(), c.want) << c.tool;
  }
  struct stat st {};
  // lstat looks at the entry without opening it, so checking the FIFO cannot block either.
  ASSERT_EQ(::lstat((fifo / "manifest.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  EXPECT_EQ(read_file(dir.path() / "over/manifest.json"), over_limit);
  // The file at the limit must have been replaced, and the normalised document begins with the
  // schema member that the input lacked.
  EXPECT_TRUE(read_file(dir.path() / "at/manifest.json").starts_with("{\n  \"schema\""));
}

TEST(ToolBuild, ScansSubDirectoriesWithoutFollowingLinks) {
  TempDir dir;
  const fs::path d = dir.path();
  // The names are created out of order and chosen for sorting: Z precedes a because upper-case
  // letters have lower byte values, and a precedes a.b as the shorter of two components that start
  // alike.
  for (const char* name : {"b", "a.b", "a", "Z"}) fs::create_directories(d / "tools" / name);
  write_file(d / "tools/file", "");
  fs::create_directory_symlink(d / "tools/a", d / "tools/link");
  auto scanned = scan_tool_directories(d / "tools");
  ASSERT_TRUE(scanned) << scanned.error().message();
  EXPECT_EQ(*scanned, (std::vector<fs::path>{d / "tools/Z", d / "tools/a", d / "tools/a.b", d / "tools/b"}));
  EXPECT_EQ(scan_tool_directories(d / "missing")->size(), 0u);
  // A path that exists but is a plain file is an error, unlike the missing directory above, which
  // counts as empty.
  EXPECT_EQ(scan_tool_directories(d / "tools/file").error().message(),
            "reading directory " + (d / "tools/file").string() + ": Not a directory (os error 20)");
}

TEST(ToolBuild, DisplayPathsAreRelativeToTheRootWhenBelowIt) {
  // The cases cover a trailing slash on the root, doubled slashes and "." parts that drop out, a
  // root equal to the path, a root that is only a text prefix (/p and /pp), and a backslash inside
  // a file name.
  struct Case {
    std::string root;
    std::string path;
    std::string want;
  } cases[] = {
      {"/p", "/p/tools/fs/read", "tools/fs/read"},
      {"/p/", "/p//tools/./x", "tools/x"},
      {"/p", "/p", ""},
      {"/p", "/elsewhere/t", "/elsewhere/t"},
      {"/p", "/pp/t", "/pp/t"},
      {"rel", "rel/a\\b", "a/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(relative_display_path(c.root, c.path), c.want) << c.path;
}

}  // namespace
}  // namespace zelk::tools
