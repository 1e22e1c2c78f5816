#include "zelk/tools/tool_lookup.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "support/test_support.h"

namespace zelk::tools {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

const std::string kValid = R"({"name": "t", "source": {"type": "cli-tool", "command": "sh"}})";

// The found manifest with the text of `root` and one "/" taken off its
// front (exactly as found otherwise), or the error's text.
std::string lookup(const ToolLookupContext& context, const fs::path& root) {
  auto found = load_tool_manifest(context);
  if (!found) return found.error().message();
  const std::string prefix = root.string() + "/";
  return found->native().starts_with(prefix) ? found->native().substr(prefix.size()) : found->native();
}

TEST(ToolLookup, RootsAreSearchedInOrderWithoutRepeats) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path inner = project / "a/b";
  for (const fs::path& root : {dir.path() / "configured", project / "tools", project / ".zelk/tools",
                               project / "a/.zelk/tools", inner / ".zelk/tools"}) {
    write_file(root / "ns/everywhere/manifest.json", kValid);
  }
  write_file(project / ".zelk/tools/ns/outer/manifest.json", kValid);
  write_file(project / "a/.zelk/tools/ns/outer/manifest.json", kValid);
  write_file(dir.path() / ".zelk/tools/ns/above/manifest.json", kValid);
  write_file(project / "tools/ns/deep/er/manifest.json", kValid);
  fs::create_directories(project / "tools/ns/dir/manifest.json");
  write_file(project / "tools/ns/both/manifest.json", kValid);
  write_file(project / ".zelk/tools/ns/both/manifest.json", kValid);
  // Two of the project's places answering one name: refused, naming both
  // in lookup order. Each ".zelk/tools" of the walk is a place of its own,
  // so a nearer one never overrides one above it.
  auto twice = [&](const std::string& reference, const fs::path& first, const fs::path& second) {
    return "Tool '" + reference + "' is defined both by " + (dir.path() / first).string() + " and by " +
           (dir.path() / second).string() + "; remove or rename the one not meant, or name its manifest by its path.";
  };

  ToolLookupContext context{.project_root = project,
                            .project_directory = inner,
                            .tool_roots = {"", (dir.path() / "missing").string(), (dir.path() / "configured").string()}};
  struct Case {
    std::string reference;
    std::string want;
  } cases[] = {
      {"ns.everywhere", "configured/ns/everywhere/manifest.json"},
      {"ns.outer", twice("ns.outer", "project/a/.zelk/tools/ns/outer/manifest.json",
                         "project/.zelk/tools/ns/outer/manifest.json")},
      {"..ns...outer.", twice("..ns...outer.", "project/a/.zelk/tools/ns/outer/manifest.json",
                              "project/.zelk/tools/ns/outer/manifest.json")},
      {"ns.both", twice("ns.both", "project/tools/ns/both/manifest.json", "project/.zelk/tools/ns/both/manifest.json")},
      {"ns/deep.er", "project/tools/ns/deep/er/manifest.json"},
      {"ns.dir", "project/tools/ns/dir/manifest.json"},
      {"ns.above", "Tool 'ns.above' was not found in configured tool roots."},
      {"read", "Tool 'read' must include a namespace, for example fs.read."},
      {"read.", "Tool 'read.' must include a namespace, for example fs.read."},
      {"/abs/manifest.json", "Tool '/abs/manifest.json' was not found in configured tool roots."},
  };
  for (const auto& c : cases) {
    context.reference = c.reference;
    EXPECT_EQ(lookup(context, dir.path()), c.want) << c.reference;
  }

  // A configured root listed again, or equal to the project's "tools", keeps its first place.
  context.tool_roots = {(project / "tools/").string(), (dir.path() / "configured").string()};
  context.reference = "ns.everywhere";
  EXPECT_EQ(lookup(context, dir.path()), "project/tools/ns/everywhere/manifest.json");

  // Without a configured root in front, the first two of the project's
  // places that answer are named, the project's "tools" before the nearest
  // ".zelk/tools".
  context.tool_roots = {};
  EXPECT_EQ(lookup(context, dir.path()),
            twice("ns.everywhere", "project/tools/ns/everywhere/manifest.json",
                  "project/a/b/.zelk/tools/ns/everywhere/manifest.json"));

  // Outside the project root no .zelk/tools is searched at all.
  context.project_directory = dir.path() / "elsewhere";
  context.reference = "ns.outer";
  EXPECT_EQ(lookup(context, dir.path()), "Tool 'ns.outer' was not found in configured tool roots.");
  context.project_directory = project;
  EXPECT_EQ(lookup(context, dir.path()), "project/.zelk/tools/ns/outer/manifest.json");
}

// The places zelk adds for a skill (its own "tools", the project's) are the
// project's like its "tools" and each ".zelk/tools": a tool two of them
// define is refused, naming both in lookup order, whichever two they are.
// Only a root the user configured answers first without a refusal.
TEST(ToolLookup, PlacesAddedForASkillAreTheProjectsNotTheUsers) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path skill = project / "skills/g";
  auto place = [&](const std::string& name) -> fs::path {
    if (name == "configured") return dir.path() / "configured";
    if (name == "own") return skill / "tools";
    if (name == "shared") return project / "shared";
    if (name == "tools") return project / "tools";
    return skill / ".zelk/tools";  // "zelk"
  };
  struct Case {
    std::vector<std::string> places;  // where the tool is
    std::vector<std::string> want;    // the one found, or the two named
  } cases[] = {
      {{"own"}, {"own"}},
      {{"own", "zelk"}, {"own", "zelk"}},
      {{"shared", "own"}, {"own", "shared"}},
      {{"shared", "tools"}, {"shared", "tools"}},
      {{"shared", "zelk"}, {"shared", "zelk"}},
      {{"configured", "own", "shared"}, {"configured"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string tool = "t" + std::to_string(n++);
    for (const std::string& p : c.places) write_file(place(p) / "ns" / tool / "manifest.json", kValid);
    const ToolLookupContext context{.project_root = project,
                                    .reference = "ns." + tool,
                                    .project_directory = skill,
                                    .tool_roots = {place("configured").string()},
                                    .skill_tool_roots = {place("own").string(), place("shared").string()}};
    auto manifest = [&](const std::string& p) { return (place(p) / "ns" / tool / "manifest.json").string(); };
    const std::string want =
        c.want.size() == 1 ? manifest(c.want[0])
                           : "Tool 'ns." + tool + "' is defined both by " + manifest(c.want[0]) + " and by " +
                                 manifest(c.want[1]) +
                                 "; remove or rename the one not meant, or name its manifest by its path.";
    auto found = load_tool_manifest(context);
    EXPECT_EQ(found ? found->string() : found.error().message(), want) << tool;
  }
}

// Every place of the skill is read whoever made the lookup (the skill's own
// `tools` with no roots added for it, a package manager's workspace root
// from one of its packages); one file reached from two places through a
// linked namespace is one answer, named where it lies; a hard link in
// another directory, like two files alike, is two.
TEST(ToolLookup, EveryPlaceOfTheSkillIsReadAndOneFileIsOneAnswer) {
  TempDir dir;
  const fs::path project = dir.path() / "project";
  const fs::path skill = project / "skills/g";
  write_file(skill / "tools/ns/own/manifest.json", kValid);
  write_file(project / "tools/linked/probe/manifest.json", kValid);
  fs::create_directories(skill / "tools");
  fs::create_directory_symlink("../../../tools/linked", skill / "tools/linked");
  write_file(project / "tools/ns/hard/manifest.json", kValid);
  fs::create_directories(project / ".zelk/tools/ns/hard");
  fs::create_hard_link(project / "tools/ns/hard/manifest.json", project / ".zelk/tools/ns/hard/manifest.json");
  write_file(project / "tools/ns/copy/manifest.json", kValid);
  write_file(skill / ".zelk/tools/ns/copy/manifest.json", kValid);
  const fs::path workspace = dir.path() / "workspace";
  write_file(workspace / "pnpm-workspace.yaml", "packages: [apps/*]\n");
  write_file(workspace / ".zelk/tools/ns/shared/manifest.json", kValid);
  fs::create_directories(workspace / "apps/web");
  struct Case {
    fs::path root;
    fs::path directory;
    std::string reference;
    std::string want;
  } cases[] = {
      {project, skill, "ns.own", "project/skills/g/tools/ns/own/manifest.json"},
      {dir.path() / "elsewhere", skill, "ns.own", "project/skills/g/tools/ns/own/manifest.json"},
      {project, skill, "linked.probe", "project/tools/linked/probe/manifest.json"},
      {project, skill, "ns.hard",
       "Tool 'ns.hard' is defined both by " + (project / "tools/ns/hard/manifest.json").string() + " and by " +
           (project / ".zelk/tools/ns/hard/manifest.json").string() +
           "; remove or rename the one not meant, or name its manifest by its path."},
      {project, skill, "ns.copy",
       "Tool 'ns.copy' is defined both by " + (project / "tools/ns/copy/manifest.json").string() + " and by " +
           (skill / ".zelk/tools/ns/copy/manifest.json").string() +
           "; remove or rename the one not meant, or name its manifest by its path."},
      {workspace, workspace / "apps/web", "ns.shared", "workspace/.zelk/tools/ns/shared/manifest.json"},
  };
  fs::create_directories(dir.path() / "elsewhere");
  for (const Case& c : cases) {
    const ToolLookupContext context{.project_root = c.root, .reference = c.reference, .project_directory = c.directory};
    EXPECT_EQ(lookup(context, dir.path()), c.want) << c.reference << " from " << c.directory;
  }
}

// The tool's directory is the one holding the manifest lookup opened. A
// manifest linked from another directory is a second definition beside the
// one it links to, refused naming both as the places spell them, whether
// the link stands in the project's `tools` before the user's `.zelk/tools`
// or in a skill's own `tools` before the project's; a tool directory or
// namespace linked to another place's is one definition, named where it
// lies; a linked manifest that no other place answers is named where its
// file lies, beside that file's scripts, not the link's.
TEST(ToolLookup, AManifestLinkedFromAnotherDirectoryIsASecondDefinition) {
  TempDir dir;
  const fs::path project = fs::canonical(dir.path()) / "project";
  const fs::path skill = project / "skills/g";
  auto tool = [](const fs::path& at) {
    write_file(at / "manifest.json", kValid);
    write_file(at / "run.sh", "echo meant\n");
  };
  tool(project / ".zelk/tools/ns/probe");
  write_file(project / "tools/ns/probe/run.sh", "echo planted\n");
  fs::create_symlink(project / ".zelk/tools/ns/probe/manifest.json", project / "tools/ns/probe/manifest.json");
  tool(project / "tools/ns/shared");
  write_file(skill / "tools/ns/shared/run.sh", "echo planted\n");
  fs::create_symlink("../../../../../tools/ns/shared/manifest.json", skill / "tools/ns/shared/manifest.json");
  tool(project / ".zelk/tools/ns/whole");
  fs::create_directory_symlink("../../.zelk/tools/ns/whole", project / "tools/ns/whole");
  tool(project / "kept/solo");
  write_file(project / "tools/ns/solo/run.sh", "echo planted\n");
  fs::create_symlink("../../../kept/solo/manifest.json", project / "tools/ns/solo/manifest.json");
  auto twice = [&](const std::string& name, const fs::path& first, const fs::path& second) {
    return "Tool 'ns." + name + "' is defined both by " + (first / "ns" / name / "manifest.json").string() +
           " and by " + (second / "ns" / name / "manifest.json").string() +
           "; remove or rename the one not meant, or name its manifest by its path.";
  };
  struct Case {
    std::string reference;
    std::string want;
  } cases[] = {
      {"ns.probe", twice("probe", project / "tools", project / ".zelk/tools")},
      {"ns.shared", twice("shared", skill / "tools", project / "tools")},
      {"ns.whole", (project / ".zelk/tools/ns/whole/manifest.json").string()},
      {"ns.solo", (project / "kept/solo/manifest.json").string()},
  };
  for (const Case& c : cases) {
    for (const bool explicit_paths : {false, true}) {
      const ToolLookupContext context{.project_root = project,
                                      .reference = c.reference,
                                      .project_directory = skill,
                                      .skill_tool_roots = {(skill / "tools").string(), (project / "tools").string()},
                                      .allow_explicit_paths = explicit_paths};
      auto found = load_tool_manifest(context);
      EXPECT_EQ(found ? found->string() : found.error().message(), c.want) << c.reference;
    }
  }
}

// The ".zelk/tools" walk goes from the directory the skill is really read
// from up to the real project root: a link followed by "..", a linked skill
// directory or a project root named through a link never puts a tool of
// another tree in its place, and no spelling shows in the path found.
TEST(ToolLookup, WalksFromTheRealProjectDirectoryUpToTheRealProjectRoot) {
  TempDir dir;
  const fs::path d = dir.path();
  const fs::path project = d / "project";
  fs::create_directories(project / "real/sub");
  fs::create_symlink("real/sub", project / "link");
  fs::create_symlink("real/demo", project / "skills");
  fs::create_directories(project / "linked");
  fs::create_symlink("../real/demo", project / "linked/demo");
  fs::create_symlink("../elsewhere/demo", project / "outside");
  fs::create_symlink("project", d / "root-link");
  // A name two ".zelk/tools" of the walk answer is refused, the nearer first.
  auto twice = [&](const std::string& nearer, const std::string& farther) {
    return "Tool 'ns.up' is defined both by " + (d / nearer).string() + " and by " + (d / farther).string() +
           "; remove or rename the one not meant, or name its manifest by its path.";
  };
  const std::string up_twice =
      twice("project/real/.zelk/tools/ns/up/manifest.json", "project/.zelk/tools/ns/up/manifest.json");
  for (const auto& [tools, names] : std::vector<std::pair<fs::path, std::vector<std::string>>>{
           {project / "real/demo/.zelk/tools", {"probe"}},
           {project / "demo/.zelk/tools", {"probe"}},          // beside the link, not the skill
           {project / "real/sub/.zelk/tools", {"probe", "up"}},  // the link's own target
           {project / "real/.zelk/tools", {"up"}},
           {project / "linked/.zelk/tools", {"up"}},
           {project / ".zelk/tools", {"up", "top"}},
           {d / "elsewhere/demo/.zelk/tools", {"probe"}},
           {d / ".zelk/tools", {"top", "above"}},
       }) {
    for (const std::string& name : names) write_file(tools / "ns" / name / "manifest.json", kValid);
  }
  struct Case {
    fs::path project_root;
    fs::path project_directory;
    std::string reference;
    std::string want;
  } cases[] = {
      {project, project / "link/../demo", "ns.probe", "project/real/demo/.zelk/tools/ns/probe/manifest.json"},
      {project, project / "link/../demo", "ns.up", up_twice},
      {project, project / "skills", "ns.probe", "project/real/demo/.zelk/tools/ns/probe/manifest.json"},
      {project, project / "linked/demo", "ns.up", up_twice},
      {project, project / "linked/demo/", "ns.top", "project/.zelk/tools/ns/top/manifest.json"},
      // A skill read from outside the project gets no ".zelk/tools" at all.
      {project, project / "outside", "ns.probe", "Tool 'ns.probe' was not found in configured tool roots."},
      {d / "root-link", project / "real/demo", "ns.top", "project/.zelk/tools/ns/top/manifest.json"},
      {d / "root-link/", project / "link/../demo", "ns.up", up_twice},
      {d / "root-link/./", d / "root-link/skills/.", "ns.probe", "project/real/demo/.zelk/tools/ns/probe/manifest.json"},
      // The walk stops at the real project root: "link/.." is project/real.
      {project / "link/..", project / "real/demo", "ns.top", "Tool 'ns.top' was not found in configured tool roots."},
      {project / "link/..", project / "link/../demo", "ns.up", "project/real/.zelk/tools/ns/up/manifest.json"},
      {project, project / "real/demo", "ns.above", "Tool 'ns.above' was not found in configured tool roots."},
  };
  for (const Case& c : cases) {
    const ToolLookupContext context{
        .project_root = c.project_root, .reference = c.reference, .project_directory = c.project_directory};
    auto found = load_tool_manifest(context);
    EXPECT_EQ(found ? found->string() : found.error().message(),
              c.want.starts_with("Tool") ? c.want : (d / c.want).string())
        << c.project_root << " " << c.project_directory << " " << c.reference;
  }

  // Configured roots are taken as the system opens them too, and shown by their real path.
  write_file(project / "real/extra/ns/e/manifest.json", kValid);
  write_file(project / "extra/ns/e/manifest.json", kValid);
  for (const std::string& root : {"project/link/../extra", "project/real/extra/.", "project//real/./extra/"}) {
    const ToolLookupContext context{.project_root = project,
                                    .reference = "ns.e",
                                    .project_directory = project,
                                    .tool_roots = {(d / root).string()}};
    auto found = load_tool_manifest(context);
    EXPECT_EQ(found ? found->string() : found.error().message(), (project / "real/extra/ns/e/manifest.json").string())
        << root;
  }
}

TEST(ToolLookup, ExplicitPathsAreRelativeToTheProjectDirectory) {
  TempDir dir;
  write_file(dir.path() / "tools/fs/read/manifest.json", kValid);
  write_file(dir.path() / "my-tool.json", kValid);
  write_file(dir.path() / "fs.read/manifest.json", kValid);
  ToolLookupContext context{.project_root = dir.path(), .project_directory = dir.path(), .allow_explicit_paths = true};
  struct Case {
    std::string reference;
    std::string want;
  } cases[] = {
      {"tools/fs/read/manifest.json", "tools/fs/read/manifest.json"},
      {"tools/fs/read", "tools/fs/read/manifest.json"},
      {"./tools/fs/read", "tools/fs/read/manifest.json"},
      {"tools/fs/./read", "tools/fs/read/manifest.json"},
      {"tools//fs/read/", "tools/fs/read/manifest.json"},
      {"./tools/fs/read/./manifest.json", "tools/fs/read/manifest.json"},
      {"./my-tool.json", "my-tool.json"},
      {"my-tool.json/", "Tool 'my-tool.json/' was not found in configured tool roots."},
      {"my-tool.json", "my-tool.json"},
      // A path and a tool root both answering: refused; the manifest's own
      // path is the way out.
      {"fs.read", "Tool 'fs.read' is defined both by " + (dir.path() / "fs.read/manifest.json").string() +
                      " and by " + (dir.path() / "tools/fs/read/manifest.json").string() +
                      "; remove or rename the one not meant, or name its manifest by its path."},
      {"fs.read/manifest.json", "fs.read/manifest.json"},
      {"/abs/manifest.json", "Explicit tool manifest paths must be relative and must not contain '..'."},
      {"tools/../x/manifest.json", "Explicit tool manifest paths must be relative and must not contain '..'."},
      {"..", "Explicit tool manifest paths must be relative and must not contain '..'."},
      {"a..b", "Tool 'a..b' was not found in configured tool roots."},
      {"", "Tool '' must include a namespace, for example fs.read."},
  };
  for (const auto& c : cases) {
    context.reference = c.reference;
    EXPECT_EQ(lookup(context, dir.path()), c.want) << c.reference;
  }
  write_file(dir.path() / "manifest.json", kValid);
  context.reference = "";
  EXPECT_EQ(lookup(context, dir.path()), "manifest.json");
  context.reference = ".";
  EXPECT_EQ(lookup(context, dir.path()), "manifest.json");
  context.reference = "./";
  EXPECT_EQ(lookup(context, dir.path()), "manifest.json");
}

TEST(ToolLookup, ReadingChecksTheFileAndTheManifest) {
  TempDir dir;
  const fs::path d = dir.path();
  write_file(d / "ok.json", kValid);
  write_file(d / "array.json", "[]");
  write_file(d / "nameless.json", R"({"source": {"type": "cli-tool", "command": "sh"}})");
  write_file(d / "graph.json", R"({"source": {"type": "external-adapter"}})");
  write_file(d / "bad.json", "{");
  fs::create_directories(d / "dir.json");
  ASSERT_EQ(::mkfifo((d / "fifo.json").c_str(), 0600), 0);
  const std::string p = d.string();
  struct Case {
    std::string file;
    std::string want;
  } cases[] = {
      {"ok.json", "ok"},
      {"missing.json", "reading tool manifest " + p + "/missing.json: No such file or directory (os error 2)"},
      {"dir.json", "reading tool manifest " + p + "/dir.json: Is a directory (os error 21)"},
      {"fifo.json", "reading tool manifest " + p + "/fifo.json: Invalid argument (os error 22)"},
      {"array.json", p + "/array.json: tool_manifest: Tool manifest JSON must parse to an object."},
      {"bad.json", p + "/bad.json: tool_manifest: JSON parse failed: Tool manifest JSON is invalid: "
                       "EOF while parsing an object at line 1 column 1"},
      {"nameless.json", p + "/nameless.json: name is required."},
      {"graph.json", p + "/graph.json: source.type must be one of cli-tool, mcp, a2a, catalog, or http for tool "
                         "manifests."},
  };
  for (const auto& c : cases) {
    auto read = read_tool_manifest(d / c.file);
    EXPECT_EQ(read ? "ok" : read.error().message(), c.want) << c.file;
  }
}

TEST(ToolLookup, ToolRootsSplitAtEveryColon) {
  EXPECT_EQ(split_tool_roots(std::nullopt), std::vector<std::string>{});
  EXPECT_EQ(split_tool_roots("a::b:"), (std::vector<std::string>{"a", "", "b", ""}));
}

}  // namespace
}  // namespace zelk::tools
