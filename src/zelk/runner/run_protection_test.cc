#include "zelk/runner/run_protection.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/definition_opener.h"
#include "zelk/runner/run_driver.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// What the gathering of a run reads with `w` as the one bind: each
// definition file it reached ("ro:") and each missing name a definition or
// a loader names ("missing:"), relative to `w`, sorted.
std::vector<std::string> gathered(const process::ProtectedPaths& paths, const fs::path& w) {
  base::DefinitionRecord record({w});
  {
    base::RecordingDefinitionReads recording(record);
    for (const auto& gathering : paths.gatherings) gathering->gather(record);
  }
  std::set<std::string> out;
  for (const base::RecordedWalk& walk : record.walks()) {
    const std::string at = fs::path(walk.at).lexically_relative(w).string();
    if (walk.end == base::RecordedWalk::End::kReached && walk.trust == base::Trust::kFile) out.insert("ro:" + at);
    if (walk.end == base::RecordedWalk::End::kMissing) out.insert("missing:" + at);
  }
  return {out.begin(), out.end()};
}

// A graph run protects, besides its own definition, every definition its
// steps name for later: nested skills and graphs by path (a nested graph's
// own steps too, a skill that has only SKILL.md alike), the manifest of a
// nested external adapter (missing here: a name not made yet, the
// command's to make, so nothing is kept) and of every tool its steps run.
// A registry step names nothing yet, and a graph
// nesting itself is followed once.
TEST(RunProtection, AGraphRunProtectsEveryDefinitionItsStepsName) {
  TempDir dir;
  const fs::path w = fs::canonical(dir.path());
  const fs::path g = w / "g";
  auto graph = [](const std::string& steps) {
    return "runners:\n  main:\n    type: graph\n    graph:\n      name: g\n      steps:\n" + steps;
  };
  write_file(g / "X.yaml", "skill: g\n" + graph("        - {id: a, skill: inner}\n        - {id: t, tool: ns.read}\n"
                                                "        - {id: r, skill: 'registry:acme/x@1'}\n"));
  write_file(g / "inner/X.yaml", "skill: inner\n" + graph("        - {id: b, skill: leaf}\n"
                                                          "        - {id: c, skill: ext}\n"
                                                          "        - {id: d, skill: ..}\n"));
  write_file(g / "inner/leaf/SKILL.md",
             "---\nname: leaf\ndescription: d\nsource: {type: cli-tool, command: 'true'}\n---\n");
  write_file(g / "inner/ext/X.yaml",
             "skill: ext\nrunners:\n  main:\n    type: external-adapter\n"
             "    external_adapter_manifest_path: adapter/manifest.json\n");
  write_file(w / "tools/ns/read/manifest.json", "{}");
  auto manifest = load_skill_run_profile(g);
  ASSERT_TRUE(manifest.has_value()) << manifest.error().message();
  const RunEnvironment env(base::Environment::Map{{"ZELK_CWD", w.string()}, {"HOME", (w / "home").string()}});
  const receipt::ReceiptPaths store = receipt::resolve_receipt_paths({&env, w.string(), std::nullopt, std::nullopt});
  const std::optional<std::string> no_receipt_dir;
  const process::ProtectedPaths got = protect_run(
      ProtectedRun{store, env, env, no_receipt_dir, g, manifest->runners.at("main").source});
  EXPECT_EQ(gathered(got, w),
            (std::vector<std::string>{"missing:g/SKILL.md", "missing:g/inner/SKILL.md", "missing:g/inner/ext/SKILL.md",
                                      "missing:g/inner/leaf/X.yaml", "ro:g/X.yaml",
                                      "ro:g/inner/X.yaml", "ro:g/inner/ext/X.yaml", "ro:g/inner/leaf/SKILL.md",
                                      "ro:tools/ns/read/manifest.json"}));
  EXPECT_TRUE(got.definition_files.empty());
  EXPECT_EQ(got.state_dirs, (std::vector<fs::path>{w / ".zelk", w / ".zelk/receipts", w / "home/.zelk",
                                                   w / ".zelk/registry-step-skills"}));
}

// A graph without registry steps neither reads nor writes the directory
// they install into, so it protects none.
TEST(RunProtection, OnlyAGraphWithRegistryStepsProtectsTheirInstalls) {
  TempDir dir;
  const fs::path w = fs::canonical(dir.path());
  const RunEnvironment env(base::Environment::Map{{"ZELK_CWD", w.string()}, {"HOME", (w / "home").string()}});
  const receipt::ReceiptPaths store = receipt::resolve_receipt_paths({&env, w.string(), std::nullopt, std::nullopt});
  const std::optional<std::string> no_receipt_dir;
  // A graph file whose one step runs `skill`.
  auto state_of = [&](const std::string& skill) {
    parser::GraphStep step;
    step.id = "s";
    step.skill = skill;
    parser::GraphDefinition graph;
    graph.name = "g";
    graph.steps.push_back(step);
    parser::SkillSource source;
    source.type = parser::SourceKind::kGraph;
    source.graph = graph;
    const fs::path file = w / "flows/release.yaml";
    return protect_run(ProtectedRun{store, env, env, no_receipt_dir, w / "flows", source, &file}).state_dirs;
  };
  const std::vector<fs::path> common = {w / ".zelk", w / ".zelk/receipts", w / "home/.zelk"};
  EXPECT_EQ(state_of("inner"), common);
  std::vector<fs::path> with_installs = common;
  with_installs.push_back(w / ".zelk/registry-step-skills");
  EXPECT_EQ(state_of("registry:acme/x@1"), with_installs);
}

}  // namespace
}  // namespace zelk::runner
