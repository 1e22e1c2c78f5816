#include "zelk/runner/run_driver.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_writer.h"
#include "zelk/runner/checkpoint.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using zelk::testing::graph_state_refusal;
using zelk::testing::TempDir;
using zelk::testing::write_file;

// A skill's own runner must be one the driver runs itself. The adapter kinds
// (http and mcp among them) run only as graph steps: each is refused before
// anything is started or stored, even when its source is complete.
TEST(RunDriver, RefusesAdapterKindsAsTheSkillsOwnRunner) {
  struct Case {
    std::string kind;
    std::string runner;
  };
  const Case cases[] = {
      {"http", "    type: http\n    url: https://example.test/x\n"},
      {"mcp", "    type: mcp\n    server:\n      command: srv\n    tool: t\n"},
      {"a2a", "    type: a2a\n    agent_card_url: https://agents.example/card\n    task: t\n"},
      {"external-adapter", "    type: external-adapter\n"},
  };
  TempDir dir;
  const fs::path project = fs::canonical(dir.path());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    const fs::path skill = project / c.kind;
    write_file(skill / "SKILL.md", "---\nname: " + c.kind + "\ndescription: d\n---\n");
    write_file(skill / "X.yaml", "skill: " + c.kind + "\nrunners:\n  r:\n" + c.runner);
    SkillRunRequest request;
    request.skill_path = skill.string();
    request.cwd = project;
    request.env = base::Environment(base::Environment::Map{
        {"PATH", "/usr/bin:/bin"},
        {"ZELK_RECEIPT_DIR", (project / "receipts").string()},
        {"ZELK_RECEIPT_SIGN_KID", "k"},
        {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x07'))},
        {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}});
    auto result = run_skill(request, SkillRunOptions{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().message(),
              "skill run failed: zelk skill native execution only supports agent, agent-task, graph, and cli-tool "
              "runners, got " + c.kind);
    EXPECT_FALSE(fs::exists(project / "receipts"));
  }
}

// A harness case keeps no checkpoint, but its state meets every check the
// written checkpoint meets: a state past the size limit fails the case with
// the text the same run gives as a skill run, and nothing is left in the runs
// directory. Two steps suffice: each writes 1 MiB of control characters to
// both streams, which the state holds escaped six bytes to one.
TEST(RunDriver, AHarnessCaseFailsWhereItsCheckpointWouldBeRefused) {
  TempDir dir;
  const fs::path project = fs::canonical(dir.path());
  const fs::path skill = project / "flood";
  const std::string flood = "'head -c 1048576 /dev/zero | tr \"\\0\" \"\\1\"; "
                            "head -c 1048576 /dev/zero | tr \"\\0\" \"\\1\" >&2'";
  write_file(skill / "SKILL.md", "---\nname: flood\ndescription: d\n---\n");
  write_file(skill / "X.yaml", "skill: flood\nrunners:\n  flow:\n    type: graph\n    graph:\n      name: flood\n"
                               "      steps:\n"
                               "        - {id: one, run: {type: cli-tool, command: sh, args: [-c, " + flood + "]}}\n"
                               "        - {id: two, run: {type: cli-tool, command: sh, args: [-c, " + flood + "]}}\n");
  auto run = [&](const fs::path& receipts, bool harness_case) {
    SkillRunRequest request;
    request.skill_path = skill.string();
    request.cwd = project;
    request.receipt_dir = receipts.string();
    request.env = base::Environment(base::Environment::Map{
        {"PATH", "/usr/bin:/bin"},
        {"ZELK_RECEIPT_SIGN_KID", "k"},
        {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x07'))},
        {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}});
    SkillRunOptions options;
    options.harness_case = harness_case;
    return run_skill(request, options);
  };

  auto skill_run = run(project / "skill-receipts", false);
  ASSERT_FALSE(skill_run.has_value());
  const auto refusal = graph_state_refusal(skill_run.error().message());
  ASSERT_TRUE(refusal) << skill_run.error().message();
  EXPECT_EQ(refusal->text, fmt::format("JSON serialization failed while serializing graph state: graph state of N "
                                       "bytes exceeds the {}-byte limit",
                                       kMaxGraphStateBytes));
  EXPECT_GT(refusal->bytes, kMaxGraphStateBytes);

  // The same state, but for the steps' durations.
  auto harness_run = run(project / "harness-receipts", true);
  ASSERT_FALSE(harness_run.has_value());
  const auto harness_refusal = graph_state_refusal(harness_run.error().message());
  ASSERT_TRUE(harness_refusal) << harness_run.error().message();
  EXPECT_EQ(harness_refusal->text, refusal->text);
  EXPECT_LE(std::max(harness_refusal->bytes, refusal->bytes) - std::min(harness_refusal->bytes, refusal->bytes), 16u);
  EXPECT_FALSE(fs::exists(project / "harness-receipts" / "runs"));
}

// The refusal of a grant that lies in a directory the run keeps state in.
std::string grant_overlap(const fs::path& grant, const fs::path& guarded) {
  return "sandbox violation: workspace-write sandbox writable path '" + grant.string() +
         "' lies in zelk state directory '" + guarded.string() + "', which no command may change; grant a path "
         "outside it";
}

// A signed run of `skill` started in `cwd` with `vars`, its input `grant` set.
SkillRunRequest granting_run(const fs::path& skill, const fs::path& cwd, base::Environment::Map vars,
                             const fs::path& grant) {
  SkillRunRequest request;
  request.skill_path = skill.string();
  request.cwd = cwd;
  request.inputs = base::JsonObject{{"grant", grant.string()}};
  vars.insert({{"PATH", "/usr/bin:/bin"},
               {"ZELK_RECEIPT_SIGN_KID", "k"},
               {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x07'))},
               {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}});
  request.env = base::Environment(std::move(vars));
  return request;
}

// No workspace-write grant reaches a directory the run writes: the receipt
// directory it stores into and the project's .zelk, however they were chosen
// (--receipt-dir, ZELK_CWD, INIT_CWD, ZELK_PROJECT_DIR). Nothing else is
// refused for being zelk's: wherever zelk was started, the workspace that
// ZELK_CWD names keeps its other directories open to grants.
TEST(RunDriver, GrantsReachNoDirectoryTheRunWritesAndNothingElseIsRefused) {
  TempDir dir;
  const fs::path w = fs::canonical(dir.path());
  for (const char* d : {"store", "ws/sub/.zelk/receipts", "ws/.zelk/receipts", "ws/receipts", "ws/scratch"}) {
    fs::create_directories(w / d);
  }
  const fs::path skill = w / "ws/s";
  write_file(skill / "SKILL.md", "---\nname: s\ndescription: d\n---\n");
  write_file(skill / "X.yaml",
             "skill: s\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'echo made > \"$ZELK_INPUT_GRANT\"']\n"
             "    sandbox:\n      profile: workspace-write\n      writable_paths: ['{{grant}}']\n");
  struct Case {
    std::string name;
    fs::path cwd;  // where zelk was started
    base::Environment::Map vars;
    std::optional<std::string> receipt_dir;  // --receipt-dir
    fs::path grant;
    std::string refusal;  // empty: the run seals and the command writes its grant
  };
  const Case cases[] = {
      {"--receipt-dir", w, {}, "store", w / "store/planted.json",
       grant_overlap(w / "store/planted.json", w / "store")},
      {"ZELK_CWD", w / "ws/sub", {{"ZELK_CWD", (w / "ws").string()}}, std::nullopt,
       w / "ws/.zelk/receipts/planted.json", grant_overlap(w / "ws/.zelk/receipts/planted.json", w / "ws/.zelk")},
      {"INIT_CWD", w / "ws", {{"INIT_CWD", (w / "ws/sub").string()}}, std::nullopt,
       w / "ws/sub/.zelk/receipts/planted.json", grant_overlap(w / "ws/sub/.zelk/receipts/planted.json", w / "ws/sub/.zelk")},
      {"ZELK_PROJECT_DIR", w / "ws", {{"ZELK_PROJECT_DIR", (w / "ws").string()}}, std::nullopt,
       w / "ws/receipts/planted.json", grant_overlap(w / "ws/receipts/planted.json", w / "ws")},
      {"started in /", "/", {{"ZELK_CWD", (w / "ws").string()}}, std::nullopt, w / "ws/scratch/out.txt", ""},
      {"started in the workspace's parent", w, {{"ZELK_CWD", (w / "ws").string()}}, std::nullopt,
       w / "ws/scratch/out.txt", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SkillRunRequest request = granting_run(skill, c.cwd, c.vars, c.grant);
    request.receipt_dir = c.receipt_dir;
    auto result = run_skill(request, SkillRunOptions{});
    if (c.refusal.empty()) {
      ASSERT_TRUE(result.has_value()) << result.error().message();
      EXPECT_EQ(*result->find("closure")->find("disposition"), base::JsonValue("closed"));
      EXPECT_EQ(zelk::testing::read_file(c.grant), "made\n");
      fs::remove(c.grant);
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.refusal);
      EXPECT_FALSE(fs::exists(c.grant));
    }
  }
}

// Every directory a run keeps state in, or a later run trusts, is out of
// reach of its grants, however it was chosen: the effect state's directory
// (ZELK_EFFECT_STATE_PATH, absolute or against the skill directory, a
// nested graph's own included), zelk's home (ZELK_HOME or HOME), and for a
// graph the directory its registry steps install into, wherever the project
// directory lies. The command never runs, so nothing there changes.
TEST(RunDriver, GrantsReachNoDirectoryARunKeepsStateInHoweverItWasChosen) {
  TempDir dir;
  const fs::path w = fs::canonical(dir.path());
  for (const char* d : {"state", "ws", "h/.zelk/keys", "zh", ".zelk/registry-step-skills/x"}) {
    fs::create_directories(w / d);
  }
  write_file(w / "state/effect-state.json", "sealed\n");
  const fs::path skill = w / "ws/s";
  write_file(skill / "SKILL.md", "---\nname: s\ndescription: d\n---\n");
  const std::string cli_tool =
      "    type: cli-tool\n    command: sh\n"
      "    args: ['-c', ': > \"$ZELK_INPUT_GRANT\"/effect-state.json; echo made > \"$ZELK_INPUT_GRANT\"/planted']\n"
      "    sandbox:\n      profile: workspace-write\n      writable_paths: ['{{grant}}']\n";
  write_file(skill / "X.yaml", "skill: s\nrunners:\n  r:\n" + cli_tool);
  // The graph package `dir` with `steps` (YAML flow lines), named after it.
  auto write_graph = [](const fs::path& dir, const std::string& steps) {
    const std::string name = dir.filename().string();
    write_file(dir / "SKILL.md", "---\nname: " + name + "\ndescription: d\n---\n");
    write_file(dir / "X.yaml", "skill: " + name + "\nrunners:\n  main:\n    type: graph\n    graph:\n      name: " +
                                   name + "\n      steps:\n" + steps);
  };
  // A graph whose first step runs a nested skill granted a file among the
  // installs of the graph's registry steps.
  const fs::path graph = w / "ws/g";
  write_graph(graph, "        - {id: box, skill: boxed}\n        - {id: later, skill: 'registry:acme/x@1'}\n");
  write_file(graph / "boxed/SKILL.md", "---\nname: boxed\ndescription: d\n---\n");
  write_file(graph / "boxed/X.yaml",
             "skill: boxed\nrunners:\n  r:\n    type: cli-tool\n    command: sh\n"
             "    args: ['-c', 'echo made > \"$ZELK_CWD\"/.zelk/registry-step-skills/x/planted']\n"
             "    sandbox:\n      profile: workspace-write\n"
             "      writable_paths: ['../../../.zelk/registry-step-skills/x/planted']\n");
  // A graph nesting the graph "pay", whose step is granted the directory
  // that a relative ZELK_EFFECT_STATE_PATH names from pay's own directory,
  // where the nested run keeps its effect state.
  const fs::path outer = w / "ws/o";
  write_graph(outer, "        - {id: pay, skill: pay}\n");
  write_graph(outer / "pay",
              "        - {id: wipe, run: {type: cli-tool, command: sh, args: ['-c', 'echo made > fx/planted'],\n"
              "           sandbox: {profile: workspace-write, writable_paths: [fx]}}}\n");
  fs::create_directories(outer / "pay/fx");
  struct Case {
    std::string name;
    fs::path skill;
    base::Environment::Map vars;
    fs::path grant;
    std::string refusal;
    fs::path untouched;  // must not appear
  };
  const Case cases[] = {
      {"ZELK_EFFECT_STATE_PATH", skill, {{"ZELK_EFFECT_STATE_PATH", (w / "state/effect-state.json").string()}},
       w / "state", grant_overlap(w / "state", w / "state"), w / "state/planted"},
      {"relative ZELK_EFFECT_STATE_PATH", skill, {{"ZELK_EFFECT_STATE_PATH", "fx/effect-state.json"}},
       skill / "fx", grant_overlap(skill / "fx", skill / "fx"), skill / "fx/planted"},
      {"ZELK_HOME", skill, {{"ZELK_HOME", (w / "zh").string()}}, w / "zh", grant_overlap(w / "zh", w / "zh"),
       w / "zh/planted"},
      {"HOME", skill, {{"HOME", (w / "h").string()}}, w / "h/.zelk/keys", grant_overlap(w / "h/.zelk/keys", w / "h/.zelk"),
       w / "h/.zelk/keys/planted"},
      // The project's .zelk elsewhere: the installs stay in the workspace's.
      {"registry steps", graph, {{"ZELK_PROJECT_DIR", (w / "proj").string()}},
       w / ".zelk/registry-step-skills/x/planted",
       grant_overlap(w / ".zelk/registry-step-skills/x/planted", w / ".zelk/registry-step-skills"),
       w / ".zelk/registry-step-skills/x/planted"},
      {"nested graph's effect state", outer, {{"ZELK_EFFECT_STATE_PATH", "fx/effect-state.json"}}, outer / "pay/fx",
       grant_overlap(outer / "pay/fx", outer / "pay/fx"), outer / "pay/fx/planted"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const SkillRunRequest request = granting_run(c.skill, w, c.vars, c.grant);
    auto result = run_skill(request, SkillRunOptions{});
    std::string seen = result ? base::to_compact_json(*result).value_or("") : result.error().message();
    EXPECT_NE(seen.find(c.refusal), std::string::npos) << seen;
    EXPECT_FALSE(fs::exists(c.untouched));
    EXPECT_EQ(zelk::testing::read_file(w / "state/effect-state.json"), "sealed\n");
  }
}

}  // namespace
}  // namespace zelk::runner
