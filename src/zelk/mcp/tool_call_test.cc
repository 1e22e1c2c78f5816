/*
 * Tests execute_mcp_tool_call with real skill files and real child processes. The fixture holds an
 * environment with signing settings and a receipt store under a temporary directory; invocation()
 * writes a SKILL.md there and describes it as a served tool, and run() executes the call. The
 * tests compare the outcome with fixed texts and JSON, then count the receipt files left in the
 * store. The environment is handed over when the skill is described, so a test changes env_ before
 * it calls invocation().
 */
#include "zelk/mcp/tool_call.h"

#include <gtest/gtest.h>

#include "support/json_support.h"
#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/receipt/store.h"

namespace zelk::mcp {
namespace {

namespace fs = std::filesystem;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using testing::compact_json;
using testing::TempDir;
using testing::write_file;

class McpToolCall : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so a variable erased in one test is back in the
  // next. The seed is 32 bytes before encoding, the length Ed25519 requires.
  McpToolCall() {
    env_.set("PATH", "/usr/bin:/bin");
    env_.set("HOME", dir_.path().string());
    env_.set("ZELK_CWD", dir_.path().string());
    env_.set("TMPDIR", dir_.path().string());
    env_.set("ZELK_RECEIPT_DIR", store().string());
    env_.set("ZELK_RECEIPT_SIGN_KID", "test-key");
    env_.set("ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", base::base64_encode(std::string(32, '\x07')));
    env_.set("ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci");
  }

  fs::path store() const { return dir_.path() / "receipts"; }

  // A served skill whose frontmatter holds `name` and `rest`.
  McpToolInvocation invocation(const std::string& rest, JsonObject inputs = {}, std::string id = "zk_mcp_s_1_abc") {
    // Numbering gives each call its own directory, so one test can describe several skills. The
    // first is "skill1", a name RunsAnMcpSourceThroughTheAdapter relies on.
    const fs::path skill = dir_.path() / ("skill" + std::to_string(++skills_));
    write_file(skill / "SKILL.md", "---\nname: My Skill\n" + rest + "---\n");
    auto tool = describe_skill_as_mcp_tool(skill.string(), std::nullopt, env_);
    EXPECT_TRUE(tool.has_value()) << tool.error().message();
    return McpToolInvocation{std::move(id), tool ? tool->target : nullptr, std::move(inputs)};
  }

  // EXPECT is used because ASSERT can only return from a void function; after a failure the caller
  // gets an empty outcome and its own checks go on.
  McpToolCallOutcome run(McpToolInvocation call) {
    auto outcome = execute_mcp_tool_call(std::move(call));
    EXPECT_TRUE(outcome.has_value()) << outcome.error().message();
    return outcome ? *outcome : McpToolCallOutcome{};
  }

  std::vector<std::string> stored() const {
    std::vector<std::string> ids;
    std::error_code ec;
    // With the error_code overload a store that was never created yields an empty range instead of
    // throwing, so "no receipts" needs no special case.
    for (const auto& entry : fs::directory_iterator(store(), ec)) {
      // The file name without its extension is compared with the receiptId of the result.
      if (receipt::is_receipt_file_name(entry.path())) ids.push_back(entry.path().stem().string());
    }
    return ids;
  }

  TempDir dir_;
  base::Environment env_;
  int skills_ = 0;
};

// Each declared input covers one rule: n has a null default, d a usable one, and opt is not
// required and so is never asked for.
TEST_F(McpToolCall, AsksForMissingRequiredInputsWithoutRunningAnything) {
  const std::string inputs =
      "inputs:\n"
      "  b-x: {required: true}\n"
      "  a.y: {required: true, description: The a.y value, type: integer}\n"
      "  n: {required: true, default: null}\n"
      "  d: {required: true, default: 5}\n"
      "  opt: {}\n"
      "source: {type: cli-tool, command: /bin/false}\n";
  struct Case {
    JsonObject arguments;
    std::string request;  // the pending request's compact JSON, empty when nothing is missing
  };
  const std::string ask_a = R"({"description":"The a.y value","id":"a.y","prompt":"The a.y value","required":true,"type":"integer"})";
  const std::string ask_b = R"({"id":"b-x","prompt":"Provide b-x.","required":true,"type":"string"})";
  const std::string ask_n = R"({"id":"n","prompt":"Provide n.","required":true,"type":"string"})";
  // With no arguments d takes its default 5, while n is asked for because a null default fills
  // nothing. In the second case "" and null count as missing, 0 does not, and an explicit null for
  // d is not replaced by the default. In the third " ", false and 0 all count as given. Questions
  // come sorted by input name, not as declared, and the request id joins the sanitized names,
  // "a.y" becoming a_y.
  const Case cases[] = {
      {{}, R"({"id":"input.My_Skill.a_y.b_x.n","kind":"input","questions":[)" + ask_a + "," + ask_b + "," + ask_n + "]}"},
      {{{"a.y", ""}, {"b-x", nullptr}, {"n", 0}, {"d", nullptr}},
       R"({"id":"input.My_Skill.a_y.b_x.d","kind":"input","questions":[)" + ask_a + "," + ask_b +
           R"(,{"id":"d","prompt":"Provide d.","required":true,"type":"string"}]})"},
      {{{"a.y", " "}, {"b-x", false}, {"n", 0}}, ""},
  };
  for (const Case& c : cases) {
    McpToolCallOutcome outcome = run(invocation(inputs, c.arguments));
    if (c.request.empty()) {
      // Nothing is missing: the skill runs (and fails, being /bin/false).
      EXPECT_TRUE(outcome.is_error);
      continue;
    }
    EXPECT_FALSE(outcome.is_error);
    EXPECT_EQ(outcome.texts, std::vector<std::string>{
                                 "My Skill needs agent input at zk_mcp_s_1_abc. Continue by rerunning the same skill "
                                 "with --run-id zk_mcp_s_1_abc --answers answers.json after resolving 1 request(s)."});
    EXPECT_EQ(compact_json(JsonValue(outcome.structured)),
              R"({"zelk":{"events":[],"requests":[)" + c.request +
                  R"(],"runId":"zk_mcp_s_1_abc","skillName":"My Skill","status":"needs_agent"}})");
  }
  // All three cases share one store, and only the last ran the command; asking for input leaves no
  // receipt.
  EXPECT_EQ(stored().size(), 1u);
}

// Pins the order of the checks: missing inputs, then the signer, then the source kind. The same
// http skill gives a different error once signing is incomplete.
TEST_F(McpToolCall, RefusesWithoutSigningBeforeRefusingTheKind) {
  McpToolInvocation http = invocation("source: {type: http, url: 'https://example.invalid/'}\n");
  auto unsupported = execute_mcp_tool_call(http);
  ASSERT_FALSE(unsupported.has_value());
  EXPECT_EQ(unsupported.error().message(), "unsupported adapter 'http'");

  // Erased before the next invocation() so that the new target is described without it; the target
  // made above is not used again.
  env_.erase("ZELK_RECEIPT_SIGN_ISSUER_TYPE");
  auto unsigned_call = execute_mcp_tool_call(invocation("source: {type: http, url: 'https://example.invalid/'}\n"));
  ASSERT_FALSE(unsigned_call.has_value());
  EXPECT_TRUE(unsigned_call.error().message().starts_with("receipt validation failed: ")) << unsigned_call.error().message();
  // Missing inputs come first of all: nothing is checked before them.
  McpToolCallOutcome asked = run(invocation("inputs: {x: {required: true}}\n"));
  EXPECT_FALSE(asked.is_error);
  EXPECT_TRUE(stored().empty());
}

TEST_F(McpToolCall, SealsAndStoresEveryEndingOfACommand) {
  struct Case {
    std::string command;
    std::string text;  // "{receipt}" stands for the receipt id
    bool is_error;
    std::optional<std::string> output;
  };
  // Output of only whitespace gives way to the completion sentence in the text, yet "output" keeps
  // its exact bytes. A failing command has no "output"; its text ends with what it wrote to
  // stderr, without the newline, or with a general phrase when it wrote nothing.
  const Case cases[] = {
      {"[/bin/sh, -c, 'printf \"done: %s\" \"$ZELK_INPUT_WHO\"']", "done: you", false, "done: you"},
      {"[/bin/sh, -c, 'printf \"  \\n\"']", "My Skill completed. Inspect receipt {receipt}.", false, "  \n"},
      {"[/bin/sh, -c, 'exit 4']", "My Skill failed. Inspect receipt {receipt}. skill execution failed", true,
       std::nullopt},
      {"[/bin/sh, -c, 'echo \"broken input\" >&2; exit 4']", "My Skill failed. Inspect receipt {receipt}. broken input",
       true, std::nullopt},
  };
  size_t expected_receipts = 0;
  for (const Case& c : cases) {
    // Splits the list at its first comma: "[/bin/sh, -c, 'exit 4']" gives the command /bin/sh and
    // the args "[-c, 'exit 4']". The + 2 skips the comma and the space after it.
    const std::string command = c.command.substr(1, c.command.find(',') - 1);
    const std::string args = "[" + c.command.substr(c.command.find(',') + 2);
    McpToolCallOutcome outcome = run(invocation("source: {type: cli-tool, command: " + command + ", args: " + args + "}\n",
                                                JsonObject{{"who", "you"}}, "zk_mcp_My_Skill_7_0a0b0c0d0e0f"));
    const JsonValue structured(outcome.structured);
    const JsonValue* zelk = structured.find("zelk");
    ASSERT_NE(zelk, nullptr);
    const std::string receipt_id = zelk->find("receiptId")->as_string();
    std::string text = c.text;
    // The receipt id is known only after the run, so it is put into the expected text here; 9 is
    // the length of "{receipt}".
    if (size_t at = text.find("{receipt}"); at != std::string::npos) text.replace(at, 9, receipt_id);
    EXPECT_EQ(outcome.texts, std::vector<std::string>{text}) << c.command;
    EXPECT_EQ(outcome.is_error, c.is_error);
    JsonObject payload{{"events", JsonArray{}},
                       {"receiptId", receipt_id},
                       {"runId", "zk_mcp_My_Skill_7_0a0b0c0d0e0f"},
                       {"skillName", "My Skill"},
                       {"status", c.is_error ? "failed" : "completed"}};
    if (c.output) payload["output"] = *c.output;
    EXPECT_EQ(*zelk, JsonValue(payload)) << c.command;
    std::vector<std::string> ids = stored();
    // The run id is the same in every case, so a count that grows by one each time shows that a
    // repeated run id does not overwrite an earlier receipt.
    EXPECT_EQ(ids.size(), ++expected_receipts);
    EXPECT_NE(std::find(ids.begin(), ids.end(), receipt_id), ids.end()) << receipt_id;
  }
}

TEST_F(McpToolCall, RunsAnMcpSourceThroughTheAdapter) {
  // Under the default sandbox the server sees the skill's directory, so the
  // peer is copied there.
  const fs::path server = dir_.path() / "skill1/mcp_framed_server.py";
  // Done before invocation(), which will write its SKILL.md into this same directory because it is
  // the first skill of the test.
  fs::create_directories(server.parent_path());
  fs::copy_file(fs::path(ZELK_SOURCE_DIR) / "tests/peers/mcp_framed_server.py", server);
  McpToolCallOutcome outcome =
      run(invocation("source:\n  type: mcp\n  tool: t\n  arguments: {who: '{{who}}'}\n"
                     "  server: {command: python3, args: [mcp_framed_server.py, --tag, served]}\n",
                     JsonObject{{"who", "you"}}));
  ASSERT_EQ(outcome.texts.size(), 1u);
  EXPECT_FALSE(outcome.is_error) << outcome.texts.front();
  // The peer's reply repeats its tag and arguments, which shows that the args reached the process
  // and that {{who}} was replaced by the call's input.
  EXPECT_NE(outcome.texts.front().find(R"(tag=served arguments={"who": "you"})"), std::string::npos)
      << outcome.texts.front();
  EXPECT_EQ(stored().size(), 1u);
}

}  // namespace
}  // namespace zelk::mcp
