#include "zelk/runner/run_driver.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "support/test_support.h"
#include "zelk/base/base64.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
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

}  // namespace
}  // namespace zelk::runner
