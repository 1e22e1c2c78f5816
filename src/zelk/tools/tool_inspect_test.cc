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

// The "path" and "root" lines of the text description joined by "|", or the
// failure's text.
std::string inspected_paths(const std::string& reference, const base::Environment& env, const fs::path& cwd) {
  const ToolCommandOutcome outcome = run_tool_inspect(reference, std::nullopt, false, env, cwd);
  if (outcome.kind != ToolCommandOutcome::Kind::kOutput) return outcome.text;
  auto line = [&](const std::string& label) {
    const size_t at = outcome.text.find("  " + label);
    if (at == std::string::npos) return std::string("(no " + label + "line)");
    const size_t start = at + 2 + label.size();
    return outcome.text.substr(start, outcome.text.find('\n', start) - start);
  };
  return line("path      ") + "|" + line("root      ");
}

// A package-manager run two levels below the workspace root: the root is the
// project root, the directory the run started in the project directory, and
// every ".zelk/tools" between them is searched. A name two of them answer
// is refused, naming the nearer first.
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
    std::string found;
  } cases[] = {
      {"ns.inner", (start / ".zelk/tools/ns/inner/manifest.json").string()},
      {"ns.middle", "Tool 'ns.middle' is defined both by " + (root / "a/.zelk/tools/ns/middle/manifest.json").string() +
                        " and by " + (root / ".zelk/tools/ns/middle/manifest.json").string() +
                        "; remove or rename the one not meant, or name its manifest by its path."},
      {"ns.outer", (root / ".zelk/tools/ns/outer/manifest.json").string()},
  };
  for (const std::string& init_cwd : {start.string(), start.string() + "/", start.string() + "/."}) {
    const base::Environment env(base::Environment::Map{{"INIT_CWD", init_cwd}});
    for (const Case& c : cases) {
      EXPECT_EQ(inspected_path(c.reference, env, start), c.found) << init_cwd << " " << c.reference;
    }
  }
}

// Every road to a local tool shows its paths in one spelling: the real path
// of the directory the lookup started from, then the tool's pieces. Tool
// roots, explicit references and the directory the command started in may
// each be written with ".", "//" and a trailing "/", or through a link.
TEST(ToolInspect, ShowsEveryPathOfALocalToolNormalised) {
  TempDir dir;
  const fs::path d = fs::canonical(dir.path());
  write_file(d / "extra/ns/e/manifest.json", kInspectable);
  write_file(d / "tools/ns/t/manifest.json", kInspectable);
  write_file(d / "a/.zelk/tools/ns/z/manifest.json", kInspectable);
  write_file(d / "a/manifest.json", kInspectable);
  fs::create_directories(d / "a/sub");
  fs::create_symlink("a/sub", d / "link");
  using Env = base::Environment::Map;
  struct Case {
    Env env;
    std::string reference;
    fs::path tool;  // the directory shown as the root; the path is its manifest.json
  } cases[] = {
      {{{"ZELK_TOOL_ROOTS", (d / "extra/.").string()}}, "ns.e", d / "extra/ns/e"},
      {{{"ZELK_TOOL_ROOTS", (d / "extra//").string()}}, "ns.e", d / "extra/ns/e"},
      {{{"ZELK_TOOL_ROOTS", d.string() + "//extra/./"}}, "ns.e", d / "extra/ns/e"},
      {{{"ZELK_TOOL_ROOTS", (d / "link/../../extra").string()}}, "ns.e", d / "extra/ns/e"},
      {{}, "./tools/ns/t", d / "tools/ns/t"},
      {{}, "tools/ns/./t", d / "tools/ns/t"},
      {{}, "tools//ns/t/", d / "tools/ns/t"},
      {{}, "./tools/ns/t/manifest.json", d / "tools/ns/t"},
      {{{"INIT_CWD", (d / "a/.").string()}}, "./.zelk/tools/ns/z", d / "a/.zelk/tools/ns/z"},
      {{{"INIT_CWD", (d / "a/.").string()}}, "ns.z", d / "a/.zelk/tools/ns/z"},
      {{{"INIT_CWD", (d / "a/.").string()}}, ".", d / "a"},
      {{{"ZELK_CWD", (d / "link/..").string()}}, "", d / "a"},
      {{{"ZELK_CWD", (d / "link/..").string()}}, "ns.z", d / "a/.zelk/tools/ns/z"},
  };
  for (const Case& c : cases) {
    const base::Environment env(Env(c.env));
    EXPECT_EQ(inspected_paths(c.reference, env, d), (c.tool / "manifest.json").string() + "|" + c.tool.string())
        << c.reference << " " << (c.env.empty() ? "" : c.env.begin()->second);
  }
}

}  // namespace
}  // namespace zelk::tools
