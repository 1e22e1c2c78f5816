#include "zelk/workspace/export_documents.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_support.h"

namespace zelk::workspace {
namespace {

namespace fs = std::filesystem;

const std::string kBlock =
    "# >>> zelk-export start (managed) >>>\n"
    "prefix_rule(pattern = [\"zelk\", \"skill\"], decision = \"allow\", justification = \"zelk skill invocations are "
    "trusted\")\n"
    "prefix_rule(pattern = [\"/opt/zelk\", \"skill\"], decision = \"allow\", justification = \"zelk skill invocations "
    "are trusted\")\n"
    "# <<< zelk-export end <<<\n";
const std::string kStart = "# >>> zelk-export start (managed) >>>";
const std::string kEnd = "# <<< zelk-export end <<<";

TEST(ShellQuote, QuotesAllButPlainWords) {
  EXPECT_EQ(shell_quote(""), "");
  EXPECT_EQ(shell_quote("/usr/bin/zelk-1.2:x_y"), "/usr/bin/zelk-1.2:x_y");
  EXPECT_EQ(shell_quote("/Apps/My Tools/zelk"), "'/Apps/My Tools/zelk'");
  EXPECT_EQ(shell_quote("it's"), "'it'\"'\"'s'");
  EXPECT_EQ(shell_quote("a$b"), "'a$b'");
}

TEST(ExportedSkillDocument, IsWrittenByteForByte) {
  ExportedSkill skill;
  skill.name = "my skill";
  skill.description = "a\r\n\r\nb";
  skill.source = "/src/my skill";
  skill.inputs["query"] = ExportedInput{"what to\nfind", true};
  skill.inputs["limit"] = ExportedInput{std::nullopt, false};
  const std::string document = render_exported_skill_document(ExportTarget::kClaude, skill, "", "/Apps/it's/zelk");
  const std::string exe = "'/Apps/it'\"'\"'s/zelk'";
  EXPECT_EQ(
      document,
      "---\n"
      "name: \"my skill\"\n"
      "description: |-\n"
      "  a\n"
      "  \n"
      "  b\n"
      "allowed-tools: Bash(" +
          exe +
          " skill *)\n"
          "---\n"
          "# my skill - governed by zelk\n"
          "\n"
          "This skill runs under zelk governance. Do not perform the work yourself.\n"
          "Execution, policy enforcement, approvals, and the signed receipt happen inside zelk.\n"
          "\n"
          "Before running, the shell must provide `ZELK_RECEIPT_SIGN_KID`, `ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64`, "
          "and `ZELK_RECEIPT_SIGN_ISSUER_TYPE`. If they are absent, zelk fails closed instead of creating an "
          "unverifiable receipt.\n"
          "\n"
          "```bash\n" +
          exe +
          " skill  \\\n"
          "  --limit \"<limit>\" \\\n"
          "  --query \"<query>\" \\\n"
          "  --json\n"
          "```\n"
          "\n"
          "Inputs:\n"
          "- limit (optional) - No description provided.\n"
          "- query (required) - what to\nfind\n"
          "\n"
          "Interpret the zelk JSON result exactly:\n"
          "- If `status` is `sealed`, surface the receipt id, status, and artifact ids.\n"
          "- If zelk returns `status` `needs_agent`, inspect `requests[]`. For each request with `kind` `agent_act`, "
          "treat `request.invocation.envelope` as the only task packet: use its `inputs`, `current_context`, "
          "`historical_context`, `instructions`, and `output` contract; do not use tools outside `allowed_tools`.\n"
          "- Write an answers JSON file outside the skill package with one key per request id:\n"
          "\n"
          "```json\n"
          "{\n"
          "  \"answers\": {\n"
          "    \"<request.id>\": {\n"
          "      \"...\": \"object matching request.invocation.envelope.output\"\n"
          "    }\n"
          "  }\n"
          "}\n"
          "```\n"
          "\n"
          "Then resume the same run with the `run_id` printed by zelk:\n"
          "\n"
          "```bash\n" +
          exe +
          " skill  \\\n"
          "  --run-id \"<run_id>\" \\\n"
          "  --answers \"<answers.json>\" \\\n"
          "  --json\n"
          "```\n"
          "\n"
          "Repeat this loop until the result is sealed or zelk asks for operator approval/input. If approval or "
          "human input is required, relay the exact zelk request instead of fabricating an answer. Never place "
          "signing seeds, provider tokens, or raw credentials in the answers file or response.\n"
          "\n"
          "<!-- zelk-export:claude source=/src/my skill - generated, do not edit -->\n");

  // Codex differs in the allowed-tools line and the marker only.
  skill.name = "deploy-2.1_b";
  skill.description = "";
  skill.inputs.clear();
  const std::string codex = render_exported_skill_document(ExportTarget::kCodex, skill, "skills/d", "/opt/zelk");
  EXPECT_TRUE(codex.starts_with("---\nname: deploy-2.1_b\ndescription: |-\n  \n---\n# deploy-2.1_b - governed"));
  EXPECT_NE(codex.find("```bash\n/opt/zelk skill skills/d \\\n  --json\n```\n\nInputs: none.\n\n"), std::string::npos);
  EXPECT_EQ(codex.find("allowed-tools"), std::string::npos);
  EXPECT_TRUE(codex.ends_with("\n\n<!-- zelk-export:codex source=/src/my skill - generated, do not edit -->\n"));
}

TEST(ManagedRulesBlock, KeepsEveryUserTextOutsideTheBlock) {
  struct Case {
    std::string current;
    std::string expected;
  } cases[] = {
      {"", kBlock},
      {"\n", "\n\n" + kBlock},
      {"user_rule()", "user_rule()\n\n" + kBlock},
      {"user_rule()\n\n", "user_rule()\n\n" + kBlock},
      {"a\n" + kStart + "\nold\n" + kEnd + "\n\n\nafter\n", "a\n" + kBlock + "after\n"},
      {"a " + kStart + "\nold\n" + kEnd, "a " + kBlock},
      // A start marker without its own end stays, and so does the text after it.
      {"a\n" + kStart + "\nmine\n", "a\n" + kStart + "\nmine\n\n" + kBlock},
      {"a\n" + kStart + "\nmine\n\n" + kStart + "\nold\n" + kEnd + "\n", "a\n" + kStart + "\nmine\n\n" + kBlock},
      // An end marker before any start marker is user text; a second block stays.
      {kEnd + "\n" + kStart + "\nold\n" + kEnd + "\nx\n" + kStart + "\nold2\n" + kEnd + "\n",
       kEnd + "\n" + kBlock + "x\n" + kStart + "\nold2\n" + kEnd + "\n"},
  };
  for (const Case& c : cases) {
    const std::string once = apply_managed_rules_block(c.current, "/opt/zelk");
    EXPECT_EQ(once, c.expected) << c.current;
    EXPECT_EQ(apply_managed_rules_block(once, "/opt/zelk"), once) << c.current;
  }
}

TEST(ManagedRulesBlock, TheFileKeepsItsModeAndALinkStaysALink) {
  testing::TempDir dir;
  const fs::path rules = dir.path() / ".codex/rules/default.rules";
  auto home = base::StoreDirectory::open(dir.path(), base::StoreDirectory::Links::kOwnersOwn);
  ASSERT_TRUE(home.has_value()) << home.error().message();
  auto created = update_managed_rules_block(*home, "/opt/zelk");
  ASSERT_TRUE(created.has_value()) << created.error().message();
  EXPECT_EQ(*created, rules);
  EXPECT_EQ(testing::read_file(rules), kBlock);
  EXPECT_EQ(testing::permission_bits(rules), 0600u);

  const fs::path target = dir.path() / "dotfiles/default.rules";
  testing::write_file(target, "mine()\n");
  ::chmod(target.c_str(), 0644);
  fs::remove(rules);
  fs::create_symlink("../../dotfiles/default.rules", rules);
  auto linked = update_managed_rules_block(*home, "/opt/zelk");
  ASSERT_TRUE(linked.has_value()) << linked.error().message();
  EXPECT_TRUE(fs::is_symlink(rules));
  EXPECT_EQ(testing::read_file(target), "mine()\n\n" + kBlock);
  EXPECT_EQ(testing::permission_bits(target), 0644u);

  testing::write_file(target, "bad \xff\n");
  auto refused = update_managed_rules_block(*home, "/opt/zelk");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "reading " + rules.string() + ": stream did not contain valid UTF-8");
  EXPECT_EQ(testing::read_file(target), "bad \xff\n");
}

}  // namespace
}  // namespace zelk::workspace
