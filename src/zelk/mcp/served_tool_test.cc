/*
 * Checks how the frontmatter of a skill's Markdown becomes a tool table entry, which references
 * are refused and with what text, and how a repeated tool name is found. The tests that describe
 * skills write small Markdown files into a temporary directory, pass a path through the describing
 * function, and compare the fields of the tool or the formatted error. The last test needs no
 * files and builds its tools by hand. No test passes a signer, so describing a skill falls back on
 * the one its environment gives.
 */
#include "zelk/mcp/served_tool.h"

#include <gtest/gtest.h>

#include "support/test_support.h"

namespace zelk::mcp {
namespace {

namespace fs = std::filesystem;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using testing::TempDir;
using testing::write_file;

// `frontmatter` must end in a newline, as the closing delimiter is joined straight on: "name: s\n"
// gives "---\nname: s\n---\nbody\n", but "name: s" would give the line "name: s---" and leave the
// block open.
std::string skill_markdown(const std::string& frontmatter) { return "---\n" + frontmatter + "---\nbody\n"; }

std::expected<McpServedTool, adapters::RuntimeError> describe(const fs::path& reference) {
  return describe_skill_as_mcp_tool(reference.string(), std::nullopt, base::Environment());
}

TEST(McpServedTool, DescribesTheSkillFromItsFrontmatter) {
  TempDir dir;
  write_file(dir.path() / "s/SKILL.md",
             skill_markdown("name: my-skill\n"
                            "inputs:\n"
                            "  count: {type: integer, required: true, default: 3, description: How many}\n"
                            "  path: {type: file}\n"
                            "  plain: {}\n"
                            "  shape: {type: String, description: Kept without type}\n"
                            "  tags: {type: array, default: [a, 1]}\n"));
  base::Environment env;
  env.set("K", "v");
  auto tool = describe_skill_as_mcp_tool((dir.path() / "s").string(), "receipts", env);
  // The streamed text is evaluated only when the assertion fails, so `error()` is not called on a
  // result that holds a tool.
  ASSERT_TRUE(tool.has_value()) << tool.error().message();
  EXPECT_EQ(tool->name, "my-skill");
  // The frontmatter has no description, so one is made from the name.
  EXPECT_EQ(tool->description, "zelk skill my-skill");
  EXPECT_TRUE(tool->required_scopes.empty());
  // `required: true` moves `count` into the "required" list and leaves no mark on its property. An
  // input without a type becomes a "string", while `file` and `String` are not JSON Schema type
  // names, the match being case-sensitive, so their "type" is left out and the input stays.
  const JsonObject expected_schema{
      {"additionalProperties", false},
      {"properties", JsonObject{{"count", JsonObject{{"default", 3}, {"description", "How many"}, {"type", "integer"}}},
                                {"path", JsonObject{}},
                                {"plain", JsonObject{{"type", "string"}}},
                                {"shape", JsonObject{{"description", "Kept without type"}}},
                                {"tags", JsonObject{{"default", JsonArray{"a", 1}}, {"type", "array"}}}}},
      {"required", JsonArray{"count"}},
      {"type", "object"}};
  EXPECT_EQ(JsonValue(tool->input_schema), JsonValue(expected_schema));
  EXPECT_EQ(tool->target->skill_path, fs::canonical(dir.path() / "s"));
  EXPECT_EQ(tool->target->receipt_dir, "receipts");
  EXPECT_EQ(tool->target->env.get("K"), "v");

  // No inputs: the four members all the same, with nothing in them.
  write_file(dir.path() / "bare/SKILL.md", skill_markdown("name: bare\ndescription: ''\n"));
  auto bare = describe(dir.path() / "bare");
  ASSERT_TRUE(bare.has_value());
  // A description that is present but empty is kept; only an absent one is replaced.
  EXPECT_EQ(bare->description, "");
  EXPECT_EQ(JsonValue(bare->input_schema),
            JsonValue(JsonObject{{"additionalProperties", false},
                                 {"properties", JsonObject{}},
                                 {"required", JsonArray{}},
                                 {"type", "object"}}));
}

TEST(McpServedTool, TakesScopesFromAuthThenTheZelkBlockOnce) {
  struct Case {
    std::string frontmatter;
    std::vector<std::string> scopes;
  };
  // In the first case ' A ' is trimmed to A, the empty string and the 7 are dropped, the second A
  // is a repeat, and the zelk block adds only B. An `auth` or `scopes` of the wrong shape counts
  // as no scopes, not as an error. The last case shows that trimming also takes U+3000, a space
  // outside ASCII.
  const Case cases[] = {
      {"auth: {scopes: [' A ', '', 7, A]}\nzelk: {scopes: [B, A]}\n", {"A", "B"}},
      {"auth: text\nzelk: {scopes: [B]}\n", {"B"}},
      {"auth: [A]\n", {}},
      {"auth: {scopes: A}\n", {}},
      {"zelk: {scopes: [\"\\u3000C\\t\", C]}\n", {"C"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    write_file(dir.path() / "SKILL.md", skill_markdown("name: s\n" + c.frontmatter));
    auto tool = describe(dir.path());
    ASSERT_TRUE(tool.has_value()) << c.frontmatter << tool.error().message();
    EXPECT_EQ(tool->required_scopes, c.scopes) << c.frontmatter;
  }
}

TEST(McpServedTool, FileAndDirectoryReferencesGiveTheSameTool) {
  TempDir dir;
  write_file(dir.path() / "s/SKILL.md", skill_markdown("name: s\ndescription: d\n"));
  write_file(dir.path() / "other.md", skill_markdown("name: other\n"));
  fs::create_directory_symlink(dir.path() / "s", dir.path() / "link");
  auto from_dir = describe(dir.path() / "link");
  auto from_file = describe(dir.path() / "s/SKILL.md");
  auto other = describe(dir.path() / "other.md");
  ASSERT_TRUE(from_dir && from_file && other);
  EXPECT_EQ(from_dir->name, from_file->name);
  EXPECT_EQ(from_dir->description, from_file->description);
  // The symlink is resolved, so the path names `s` and not `link`.
  EXPECT_EQ(from_dir->target->skill_path, fs::canonical(dir.path() / "s"));
  // A file reference keeps the file's own path, so the two tools differ here though name and
  // description agree.
  EXPECT_EQ(from_file->target->skill_path, fs::canonical(dir.path() / "s/SKILL.md"));
  EXPECT_EQ(other->name, "other");
}

TEST(McpServedTool, RefusesWhatIsNoReadableValidSkill) {
  TempDir dir;
  const fs::path root = dir.path();
  fs::create_directories(root / "empty");
  // A directory in the file's place exists, so it is not reported missing; it fails when read.
  fs::create_directories(root / "nested/SKILL.md");
  write_file(root / "plain/SKILL.md", "no frontmatter\n");
  write_file(root / "badzelk/SKILL.md", skill_markdown("name: s\nzelk: 3\n"));
  // The byte 0xff never occurs in UTF-8, so this fails as a read error before any frontmatter is
  // parsed.
  write_file(root / "bytes/SKILL.md", "---\nname: \xff\n---\n");
  struct Case {
    fs::path reference;
    std::string message;
  };
  // For `empty`, a directory, the message names the SKILL.md looked for inside it; `gone` is no
  // directory, so it is itself the candidate file.
  const Case cases[] = {
      {root / "empty", "skill file is missing at " + (root / "empty/SKILL.md").string()},
      {root / "gone", "skill file is missing at " + (root / "gone").string()},
      {root / "nested",
       "runtime I/O failed while reading skill markdown: Is a directory (os error 21)"},
      {root / "plain",
       "graph parse failed: skill: Skill markdown must start with YAML frontmatter delimited by ---."},
      {root / "badzelk", "graph validation failed: zelk must be an object when present."},
      {root / "bytes", "runtime I/O failed while reading skill markdown: stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto tool = describe(c.reference);
    ASSERT_FALSE(tool.has_value()) << c.reference;
    EXPECT_EQ(adapters::format_runtime_error(tool.error()), c.message);
  }
}

TEST(McpServedTool, FindsTheFirstRepeatedName) {
  auto tool = [](std::string name) {
    McpServedTool t;
    t.name = std::move(name);
    return t;
  };
  EXPECT_EQ(duplicate_tool_name({tool("a"), tool("b"), tool("c")}), std::nullopt);
  // Going through the table, b is the first name met again, at the third place; a comes earlier
  // but repeats only at the fourth.
  EXPECT_EQ(duplicate_tool_name({tool("a"), tool("b"), tool("b"), tool("a")}), "b");
  EXPECT_EQ(duplicate_tool_name({tool("A"), tool("a")}), std::nullopt);
}

}  // namespace
}  // namespace zelk::mcp
