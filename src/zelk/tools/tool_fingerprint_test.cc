/*
 * Checks the path helpers, the specifier scan and both fingerprints against results written out by
 * hand. The source tests lay out a small tool in a temporary directory and compare its hash with
 * one that digest_of builds from the expected names and contents, so they pin the exact digest
 * input. The schema tests parse manifest texts and compare either the canonical document or the
 * hash before and after an edit.
 */
#include "zelk/tools/tool_fingerprint.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/base/digest.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// The digest input of source files given as (relative text, contents).
std::string digest_of(std::initializer_list<std::pair<std::string, std::string>> files) {
  std::string input;
  // Adding '\0' as a char appends a real zero byte. Files are joined in the order given, so
  // callers must list them in the order of their canonical paths, as the code under test does.
  for (const auto& [name, contents] : files) input += name + '\0' + contents + '\0';
  return base::sha256_prefixed_hex(input);
}

// Folds a failure into its message, so one string comparison serves both the hash cases and the
// error cases.
std::string source_hash(const fs::path& dir) {
  auto hash = resolve_tool_source(dir);
  return hash ? *hash : hash.error().message();
}

// Covers the root, a leading dot that stays, an inner and a trailing dot that go, the empty path,
// and a stray 0xFF byte that turns into the three bytes of U+FFFD.
TEST(ToolFingerprint, PathComponentsIgnoreRepeatedAndInnerCurrentDirectorySeparators) {
  struct Case {
    std::string path;
    std::vector<std::string> want;
  } cases[] = {
      {"/a//b/./c/", {"/", "a", "b", "c"}},
      {"./a/../b", {".", "a", "..", "b"}},
      {"a/.", {"a"}},
      {"", {}},
      {std::string("x/\xff"), {"x", "\xef\xbf\xbd"}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_component_texts(c.path), c.want) << c.path;
  EXPECT_TRUE(same_path("a//b/", "a/./b"));
  EXPECT_FALSE(same_path("./a", "a"));
}

// The scan knows quotes, not the language: backticks open nothing, and the apostrophe in "don't"
// opens a literal that swallows ./hidden up to the next apostrophe. Escapes come back undecoded,
// and an unclosed literal loses its last character, one byte for "d" and two for "é".
TEST(ToolFingerprint, SpecifiersAreQuotedTextsStartingWithADotSlash) {
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {R"(import a from "./a.js"; const b = require('../b'); import "pkg"; "/abs"; '.hidden')", {"./a.js", "../b"}},
      {R"("./" "../" ".." ".")", {"./", "../"}},
      {R"("./x\"y" './a\'b' "./c\\")", {R"(./x\"y)", R"(./a\'b)", R"(./c\\)"}},
      {R"(`./tick` "./in 'single' quotes")", {"./in 'single' quotes"}},
      {"// don't \"./hidden\" '\n\"./after\"", {"./after"}},
      {R"(x = "./unclosed)", {"./unclose"}},
      {"x = \"./caf\xc3\xa9", {"./caf"}},
  };
  for (const auto& c : cases) EXPECT_EQ(extract_relative_specifiers(c.text), c.want) << c.text;
}

TEST(ToolFingerprint, SourceHashDigestsTheFilesReachedFromTheEntryFiles) {
  TempDir dir;
  const fs::path tool = dir.path() / "tool";
  fs::create_directories(tool);
  EXPECT_EQ(source_hash(tool), base::sha256_prefixed_hex("no-source"));
  write_file(tool / "README.md", "not a source");
  // A file that no entry file reaches leaves the hash as it was.
  EXPECT_EQ(source_hash(tool), base::sha256_prefixed_hex("no-source"));

  write_file(tool / "run.mjs", "console.log(1)\n");
  EXPECT_EQ(source_hash(tool), digest_of({{"run.mjs", "console.log(1)\n"}}));

  // Each import exercises one resolution rule: util.js falls to util.ts, plain gets a suffix, dir
  // gets an index file, q.js and h.mjs lose their query and fragment, one path leaves the tool
  // directory, and the last resolves to nothing.
  const std::string index =
      "import a from './util.js';\nimport b from \"./plain\";\nimport c from './dir';\n"
      "import d from './q.js?raw'; import e from './h.mjs#frag'; import f from '../../shared/lib.ts';\n"
      "import g from './missing';\n";
  write_file(tool / "src/index.ts", index);
  // Imports its importer and itself, so the walk ends only because files already visited are
  // skipped.
  write_file(tool / "src/util.ts", "import x from './index.ts'; import y from './util.ts';");
  write_file(tool / "src/plain.ts", "plain");
  write_file(tool / "src/plain.js", "shadowed by .ts");
  write_file(tool / "src/dir/index.ts", "dir");
  write_file(tool / "src/q.tsx", "q");
  write_file(tool / "src/h.mts", "h");
  write_file(dir.path() / "shared/lib.ts", "shared");
  // Listed by canonical path, not by relative text: the shared directory sorts before the tool
  // directory because "shared" precedes "tool". Neither plain.js nor the missing import appears.
  EXPECT_EQ(source_hash(tool), digest_of({{"../shared/lib.ts", "shared"},
                                          {"run.mjs", "console.log(1)\n"},
                                          {"src/dir/index.ts", "dir"},
                                          {"src/h.mts", "h"},
                                          {"src/index.ts", index},
                                          {"src/plain.ts", "plain"},
                                          {"src/q.tsx", "q"},
                                          {"src/util.ts", "import x from './index.ts'; import y from './util.ts';"}}));
}

// The digest names the link's target, impl/real.mjs, and not run.mjs, through which it was
// reached.
TEST(ToolFingerprint, LinkedFilesCountUnderTheirResolvedPath) {
  TempDir dir;
  const fs::path tool = dir.path() / "tool";
  write_file(tool / "impl/real.mjs", "real");
  fs::create_symlink("impl/real.mjs", tool / "run.mjs");
  EXPECT_EQ(source_hash(tool), digest_of({{"impl/real.mjs", "real"}}));
}

TEST(ToolFingerprint, UnreadableSourcesFailWithoutWaiting) {
  TempDir dir;
  const fs::path tool = dir.path() / "tool";
  fs::create_directories(tool / "assets.d");
  // Opening a FIFO for reading normally blocks until a writer appears, so a plain open would hang
  // this test instead of failing it.
  ASSERT_EQ(::mkfifo((tool / "pipe.json").c_str(), 0600), 0);
  write_file(tool / "image.mjs", std::string("\x89PNG\xff", 5));
  // 16 MiB plus one byte, the smallest size over the limit.
  write_file(tool / "big.mjs", std::string((size_t{16} << 20) + 1, 'a'));
  // Error messages carry the canonical path, which can differ from the temporary path when a link
  // lies above it.
  const std::string base = fs::canonical(tool).string();
  struct Case {
    std::string run;
    std::string want;
  } cases[] = {
      {"import './assets.d'", "reading tool source " + base + "/assets.d: Is a directory (os error 21)"},
      {"import './pipe.json'", "reading tool source " + base + "/pipe.json: Invalid argument (os error 22)"},
      {"import './image.mjs'", "reading tool source " + base + "/image.mjs: stream did not contain valid UTF-8"},
      {"import './big.mjs'", "reading tool source " + base + "/big.mjs: File too large (os error 27)"},
  };
  for (const auto& c : cases) {
    // Rewriting run.mjs each time leaves one bad file reachable per case. Each specifier has an
    // extension, so it is tried as written and the failure comes from reading it, not from finding
    // it.
    write_file(tool / "run.mjs", c.run);
    EXPECT_EQ(source_hash(tool), c.want);
  }
}

RawToolManifest manifest(std::string_view text) {
  auto raw = parse_raw_tool_manifest(text);
  // The streamed operands are evaluated only when the check fails, so error() is not called on a
  // parsed manifest.
  EXPECT_TRUE(raw) << text << ": " << raw.error().to_string();
  return raw ? std::move(*raw) : RawToolManifest{};
}

std::string schema_text(std::string_view text) {
  RawToolManifest m = manifest(text);
  return schema_document_text(m, m.output.value_or(ToolOutput{}));
}

// Pins what enters the document: an empty `inputs` and other zelk members do not, keys are sorted,
// 1.0 and -0.0 become 1 and 0, and 1e-7 is written out in full.
TEST(ToolFingerprint, SchemaDocumentHoldsInputsOutputAndArtifactsCanonically) {
  struct Case {
    std::string manifest;
    std::string want;
  } cases[] = {
      {R"({"source": {"type": "cli-tool"}})", R"({"output":{}})"},
      {R"({"source": {"type": "cli-tool"}, "inputs": {}, "zelk": {"other": 1}})", R"({"output":{}})"},
      {R"({"source": {"type": "cli-tool"}, "inputs": {"path": {"type": "string", "required": true}},
           "output": {"wrap_as": "w"}})",
       R"({"inputs":{"path":{"required":true,"type":"string"}},"output":{"wrap_as":"w"}})"},
      {R"({"source": {"type": "cli-tool"}, "inputs": {"p": ["t", false, null, -0.0, null]},
           "zelk": {"artifacts": {"x": [1.0, 1e-7, "é"]}}})",
       R"({"artifacts":{"x":[1,0.0000001,"é"]},"inputs":{"p":{"default":0,"required":false,"type":"t"}},"output":{}})"},
      {R"({"source": {"type": "cli-tool"},
           "output": {"packet": "p", "named_emits": {"b": "1"}, "outputs": {"o": {"packet": "q"}, "e": {}}}})",
       R"({"output":{"named_emits":{"b":"1"},"outputs":{"e":{},"o":{"packet":"q"}},"packet":"p"}})"},
  };
  for (const auto& c : cases) EXPECT_EQ(schema_text(c.manifest), c.want) << c.manifest;
  // {"output":{}} is 13 bytes, so no newline or padding is added.
  EXPECT_EQ(schema_text(R"({"source": {"type": "cli-tool"}})").size(), 13u);
}

TEST(ToolFingerprint, SchemaHashFollowsTheInterfaceOnly) {
  const std::string base =
      R"({"name": "a", "source": {"type": "cli-tool"}, "inputs": {"p": {"type": "t", "required": true, "description": "d"}},
          "output": {"wrap_as": "w"}, "zelk": {"artifacts": {"emits": ["x"]}}})";
  // Dereferences the output block, so every edited manifest must still have one.
  auto hash = [](std::string_view text) {
    RawToolManifest m = manifest(text);
    return compute_schema_hash(m, *m.output);
  };
  const std::string reference = hash(base);
  EXPECT_TRUE(base::is_sha256_digest_string(reference));
  auto edited = [&](std::string_view from, std::string_view to) {
    std::string text = base;
    // `from` must occur in the base text; otherwise find gives npos and replace throws.
    text.replace(text.find(from), from.size(), to);
    return hash(text);
  };
  EXPECT_EQ(edited(R"("name": "a")", R"("name": "b", "version": "2", "description": "new", "scopes": ["s"],
                    "runtime": {"command": "x"}, "mutating": true)"), reference);
  EXPECT_EQ(edited(R"({"type": "cli-tool"})", R"({"type": "http", "url": "u"})"), reference);
  // Key order and explicit nulls must not matter, and neither must the array form of the same
  // input below.
  EXPECT_EQ(edited(R"({"type": "t", "required": true, "description": "d"})",
                   R"({"description": "d", "required": true, "type": "t", "default": null, "artifact": null})"),
            reference);
  EXPECT_EQ(edited(R"({"type": "t", "required": true, "description": "d"})", R"(["t", true, "d", null, null])"),
            reference);
  // An input's description is part of the interface, unlike the tool's own description above.
  EXPECT_NE(edited(R"("description": "d")", R"("description": "e")"), reference);
  EXPECT_NE(edited(R"("wrap_as": "w")", R"("wrap_as": "v")"), reference);
  EXPECT_NE(edited(R"(["x"])", R"(["y"])"), reference);
}

}  // namespace
}  // namespace zelk::tools
