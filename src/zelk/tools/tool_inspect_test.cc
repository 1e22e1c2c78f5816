#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/tools/tool_commands.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

const std::string kInspectable = R"({"name": "t", "source": {"type": "cli-tool", "command": "sh"}})";

// The "path" line of the text description, or the failure's text.
std::string inspected_path(const std::string& reference, const base::Environment& env, const fs::path& cwd) {
  const ToolCommandOutcome outcome = run_tool_inspect(reference, std::nullopt, false, env, cwd);
  if (outcome.kind != ToolCommandOutcome::Kind::kOutput) return outcome.text;
  const size_t at = outcome.text.find("  path      ");
  if (at == std::string::npos) return outcome.text;
  const size_t start = at + 12;
  return outcome.text.substr(start, outcome.text.find('\n', start) - start);
}

// A package-manager run two levels below the workspace root: the root is the
// project root, the directory the run started in the project directory, and
// every ".zelk/tools" between them is searched, the nearest first.
TEST(ToolInspect, WalksEveryProjectToolDirectoryUpToTheWorkspaceRoot) {
  TempDir dir;
  const fs::path root = fs::canonical(dir.path());
  const fs::path start = root / "a/b";
  write_file(root / "pnpm-workspace.yaml", "packages: []\n");
  write_file(root / ".zelk/tools/ns/outer/manifest.json", kInspectable);
  write_file(root / ".zelk/tools/ns/middle/manifest.json", kInspectable);
  write_file(root / "a/.zelk/tools/ns/middle/manifest.json", kInspectable);
  write_file(start / ".zelk/tools/ns/inner/manifest.json", kInspectable);
  struct Case {
    std::string reference;
    fs::path found;
  } cases[] = {
      {"ns.inner", start / ".zelk/tools/ns/inner/manifest.json"},
      {"ns.middle", root / "a/.zelk/tools/ns/middle/manifest.json"},
      {"ns.outer", root / ".zelk/tools/ns/outer/manifest.json"},
  };
  for (const std::string& init_cwd : {start.string(), start.string() + "/", start.string() + "/."}) {
    const base::Environment env(base::Environment::Map{{"INIT_CWD", init_cwd}});
    for (const Case& c : cases) {
      EXPECT_EQ(inspected_path(c.reference, env, start), c.found.string()) << init_cwd << " " << c.reference;
    }
  }
}

}  // namespace
}  // namespace zelk::tools
