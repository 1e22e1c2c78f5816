/*
 * Tests the envelope reader, the answers to each method, the admission of tool calls and the
 * shaping of finished calls, without running a skill. Most cases are tables that pair JSON text
 * with one expected string: `served` and `handler_of` build a handler in memory, and `error_of`
 * flattens the outcome so that results, errors and admitted calls compare alike. The fixed run
 * suffix makes whole run ids predictable. Where a table shares one handler, its rows also share
 * the call counter, so their order matters.
 */
#include "zelk/mcp/request_handler.h"

#include <gtest/gtest.h>

#include "support/json_support.h"

namespace zelk::mcp {
namespace {

using base::JsonArray;
using base::JsonObject;
using base::JsonValue;

using testing::compact_json;
using testing::parse_json;

// Builds a tool without a skill file. The skill and the tool get the same name here, so it appears
// both in refusal texts, which use the tool's, and in run ids, which use the skill's.
McpServedTool served(std::string name, std::vector<std::string> scopes = {},
                     base::Environment::Map env = {}) {
  McpSkillTarget target;
  target.skill.name = name;
  target.env = base::Environment(std::move(env));
  McpServedTool tool;
  // Moved only after the target took its copy; from here on the name has to be read from
  // `tool.name`, as the description does.
  tool.name = std::move(name);
  tool.description = "d " + tool.name;
  tool.required_scopes = std::move(scopes);
  tool.input_schema = JsonObject{{"type", "object"}};
  tool.target = std::make_shared<const McpSkillTarget>(std::move(target));
  return tool;
}

// The handler can't be copied, so it is returned as a temporary that is built directly in the
// caller's variable. Naming it first and returning that would not compile.
McpServerHandler handler_of(std::vector<McpServedTool> tools) {
  auto config = std::make_shared<McpServerConfig>();
  config->name = "zelk-cli";
  config->version = "0.6.6";
  config->tools = std::move(tools);
  return McpServerHandler(std::move(config), "0123456789ab");
}

// The error of an outcome, or a description of what came instead.
std::string error_of(const McpRequestOutcome& outcome) {
  if (const auto* error = std::get_if<JsonRpcError>(&outcome)) return std::to_string(error->code) + " " + error->message;
  if (const auto* result = std::get_if<JsonValue>(&outcome)) return "result " + compact_json(*result);
  return "call " + std::get<McpToolInvocation>(outcome).invocation_id;
}

// The refused rows each break one rule: a wrong or absent version, an id that is null or an array,
// a method that is no string, an id with nothing else, a result without an id, a batch array and a
// bare string.
TEST(McpJsonRpc, ReadsTheFourShapesAndRefusesTheRest) {
  using Kind = JsonRpcMessage::Kind;
  struct Case {
    std::string text;
    // Empty where the text must be refused.
    std::optional<Kind> kind;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"ping"})", Kind::kRequest},
      {R"({"jsonrpc":"2.0","id":"a","method":"tools/list","params":{"cursor":"x"}})", Kind::kRequest},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Kind::kNotification},
      {R"({"jsonrpc":"2.0","id":7,"result":{}})", Kind::kResponse},
      {R"({"jsonrpc":"2.0","id":7,"error":{"code":1,"message":"m"}})", Kind::kResponse},
      {R"({"jsonrpc":"1.0","id":1,"method":"ping"})", std::nullopt},
      {R"({"id":1,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":null,"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":[1],"method":"ping"})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1,"method":3})", std::nullopt},
      {R"({"jsonrpc":"2.0","id":1})", std::nullopt},
      {R"({"jsonrpc":"2.0","result":{}})", std::nullopt},
      {R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])", std::nullopt},
      {R"("ping")", std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<JsonRpcMessage> message = read_jsonrpc_message(parse_json(c.text));
    // Asserted, not expected, because the next check dereferences `c.kind`, which is set only if
    // both sides agree that there is a message.
    ASSERT_EQ(message.has_value(), c.kind.has_value()) << c.text;
    if (message) {
      EXPECT_EQ(message->kind, *c.kind) << c.text;
    }
  }
  // The table looks at the kind alone, so one request is checked for its id, method and params as
  // well.
  auto request = read_jsonrpc_message(parse_json(R"({"jsonrpc":"2.0","id":"a","method":"m","params":{"k":1}})"));
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->id, JsonValue("a"));
  EXPECT_EQ(request->method, "m");
  EXPECT_EQ(request->params, parse_json(R"({"k":1})"));
  // The integer 7 must come back as a number, not as the string "7".
  EXPECT_EQ(compact_json(jsonrpc_error(7, JsonRpcError{-32601, "x"})),
            R"({"error":{"code":-32601,"message":"x"},"id":7,"jsonrpc":"2.0"})");
}

// The initialize row asks for an older revision and still gets the server's. The tools/list row
// sends a cursor that has no effect. The rows with -32601 cover both known methods that are not
// served and a made-up one, and their message is the bare method name.
TEST(McpServerHandler, AnswersEveryMethodItServesAndRefusesTheOthersByName) {
  // Two tools, so that the listing also shows the table order.
  McpServerHandler handler = handler_of({served("first"), served("second")});
  struct Case {
    std::string method;
    std::string params;
    std::string answer;  // "result {...}" or "<code> <message>"
  };
  const Case cases[] = {
      {"ping", "{}", "result {}"},
      {"initialize", R"({"protocolVersion":"2024-11-05"})",
       R"(result {"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zelk-cli","version":"0.6.6"}})"},
      {"tools/list", R"({"cursor":"anything"})",
       R"(result {"tools":[{"description":"d first","inputSchema":{"type":"object"},"name":"first"},)"
       R"({"description":"d second","inputSchema":{"type":"object"},"name":"second"}]})"},
      {"completion/complete", R"({"ref":{"type":"ref/prompt","name":"p"}})", R"(result {"completion":{"values":[]}})"},
      {"prompts/list", "{}", R"(result {"prompts":[]})"},
      {"resources/list", "{}", R"(result {"resources":[]})"},
      {"resources/templates/list", "{}", R"(result {"resourceTemplates":[]})"},
      {"logging/setLevel", R"({"level":"info"})", "-32601 logging/setLevel"},
      {"prompts/get", "{}", "-32601 prompts/get"},
      {"resources/read", "{}", "-32601 resources/read"},
      {"resources/subscribe", "{}", "-32601 resources/subscribe"},
      {"resources/unsubscribe", "{}", "-32601 resources/unsubscribe"},
      {"tasks/get", "{}", "-32601 tasks/get"},
      {"tasks/list", "{}", "-32601 tasks/list"},
      {"tasks/result", "{}", "-32601 tasks/result"},
      {"tasks/cancel", "{}", "-32601 tasks/cancel"},
      {"no/such", "{}", "-32601 no/such"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(error_of(handler.handle_request(c.method, parse_json(c.params))), c.answer) << c.method;
  }
}

// The rows go from no required scopes, where an unrelated grant is harmless, to grants that fall
// short. A blank grant id is refused even though scope "a" is listed. " b,,a\tc \n" splits into b,
// a, c and satisfies a and b. "a, b,a" fails for "B" and is echoed as [a, b, a], repeats included.
TEST(McpServerHandler, AdmitsCallsUnderTheOperatorGrant) {
  const std::string grant_var = "ZELK_PROVIDER_PERMISSION_GRANT_ID";
  const std::string scopes_var = "ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES";
  struct Case {
    std::vector<std::string> required;
    base::Environment::Map env;
    std::string answer;
  };
  const Case cases[] = {
      {{}, {}, "call zk_mcp_tool_1_0123456789ab"},
      {{}, {{grant_var, "g"}, {scopes_var, "other"}}, "call zk_mcp_tool_1_0123456789ab"},
      {{"a", "b"}, {}, "-32602 MCP tool 'tool' requires scopes [a, b], but no operator provider grant id was supplied in "
                       "ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {{"a"}, {{grant_var, " \t "}, {scopes_var, "a"}},
       "-32602 MCP tool 'tool' requires scopes [a], but no operator provider grant id was supplied in "
       "ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {{"a", "b"}, {{grant_var, " g1 "}, {scopes_var, " b,,a\tc \n"}}, "call zk_mcp_tool_1_0123456789ab"},
      {{"a", "B"}, {{grant_var, "g1"}, {scopes_var, "a, b,a"}},
       "-32602 MCP tool 'tool' requires scopes [a, B], but operator grant 'g1' only provides [a, b, a]"},
      {{"a"}, {{grant_var, "g1"}},
       "-32602 MCP tool 'tool' requires scopes [a], but operator grant 'g1' only provides []"},
      {{"a.b"}, {{grant_var, "g1"}, {scopes_var, "a.*,a"}},
       "-32602 MCP tool 'tool' requires scopes [a.b], but operator grant 'g1' only provides [a.*, a]"},
  };
  for (const Case& c : cases) {
    // A new handler for each row, so every admitted call is number 1.
    McpServerHandler handler = handler_of({served("tool", c.required, c.env)});
    EXPECT_EQ(error_of(handler.handle_request("tools/call", parse_json(R"({"name":"tool"})"))), c.answer) << c.answer;
  }
}

// Run against one handler from top to bottom. The first row takes number 1, the six refusals after
// it take none, and the row with null arguments gets 2. Rows with two faults, such as a missing
// tool with array arguments, pin down which check comes first.
TEST(McpServerHandler, RefusesCallsBeforeTheyRunAndNumbersOnlyAdmittedOnes) {
  McpServerHandler handler = handler_of({served("My Skill!"), served("scoped", {"s"})});
  struct Case {
    std::string params;
    std::string answer;
  };
  const Case cases[] = {
      {R"({"name":"My Skill!","arguments":{"k":[1]}})", "call zk_mcp_My_Skill_1_0123456789ab"},
      {R"({"name":"missing"})", "-32601 tool not found: missing"},
      {R"({"name":"missing","arguments":[1]})", "-32602 tools/call arguments must be an object"},
      {R"({"name":"My Skill!","task":{}})", "-32602 Tool does not support task-based invocation"},
      {R"({"name":"missing","task":{}})", "-32603 Task processing not implemented"},
      {R"({"name":"scoped"})",
       "-32602 MCP tool 'scoped' requires scopes [s], but no operator provider grant id was supplied in "
       "ZELK_PROVIDER_PERMISSION_GRANT_ID"},
      {R"({"arguments":{}})", "-32602 tools/call needs the tool's name as a string"},
      {R"({"name":"My Skill!","arguments":null})", "call zk_mcp_My_Skill_2_0123456789ab"},
  };
  for (const Case& c : cases) EXPECT_EQ(error_of(handler.handle_request("tools/call", parse_json(c.params))), c.answer);

  // Continues on the same handler, hence number 3, and looks at the invocation's own fields, which
  // `error_of` does not show.
  auto admitted = handler.call_tool(parse_json(R"({"name":"My Skill!","arguments":{"b":true,"a":null}})"));
  ASSERT_TRUE(admitted.has_value());
  EXPECT_EQ(admitted->invocation_id, "zk_mcp_My_Skill_3_0123456789ab");
  // The expected object names its members in the other order, so the comparison does not depend on
  // how the client arranged them.
  EXPECT_EQ(JsonValue(admitted->inputs), parse_json(R"({"a":null,"b":true})"));
  // The invocation must carry the target held in the configuration.
  EXPECT_EQ(admitted->target, handler.config().tools[0].target);
}

// Both handlers count from 1 although they share a configuration, so only the random suffix keeps
// their ids apart.
TEST(McpServerHandler, HandlersOfOneConfigNumberOnTheirOwnAndDrawDifferentSuffixes) {
  auto config = std::make_shared<McpServerConfig>();
  config->tools = {served("s")};
  auto first = McpServerHandler::with_random_suffix(config);
  auto second = McpServerHandler::with_random_suffix(config);
  auto a = first->call_tool(parse_json(R"({"name":"s"})"));
  auto b = second->call_tool(parse_json(R"({"name":"s"})"));
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->invocation_id.starts_with("zk_mcp_s_1_"));
  EXPECT_TRUE(b->invocation_id.starts_with("zk_mcp_s_1_"));
  // The suffix adds 12 digits, two for each of its 6 random bytes.
  EXPECT_EQ(a->invocation_id.size(), std::string("zk_mcp_s_1_").size() + 12);
  EXPECT_NE(a->invocation_id, b->invocation_id);
}

// The rows show one underscore for each replaced character, not for each byte: the two bytes of
// "\xc3\xa9" give one, as does the invalid byte "\xff". Underscores at the ends go, while those
// inside stay, so "a--b" keeps two.
TEST(McpServerHandler, SanitizesIdentifiersByCharacter) {
  const std::pair<std::string, std::string> cases[] = {
      {"My Skill!", "My_Skill"}, {"__x__", "x"},       {"\xc3\xa9-x", "x"}, {"a--b", "a__b"},
      {"!!!", ""},               {"a\xc3\xa9z", "a_z"}, {"a\xffz", "a_z"},  {"AbC09", "AbC09"},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(sanitize_mcp_identifier(text), expected) << text;
  // A name with no usable character leaves an empty middle part. The id then has two underscores
  // in a row and is still admitted.
  McpServerHandler handler = handler_of({served("!!")});
  EXPECT_EQ(error_of(handler.handle_request("tools/call", parse_json(R"({"name":"!!"})"))), "call zk_mcp__1_0123456789ab");
}

// A failed run that produced an outcome is answered as a result with "isError" true, with its
// texts in order. Only a run error in place of an outcome becomes -32603.
TEST(McpServerHandler, TurnsAFinishedCallIntoItsAnswer) {
  McpToolCallOutcome outcome{JsonObject{{"zelk", JsonObject{{"status", "failed"}}}}, {"one", "two"}, true};
  auto answer = tool_call_answer(outcome);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(compact_json(JsonValue(*answer)),
            R"({"content":[{"text":"one","type":"text"},{"text":"two","type":"text"}],"isError":true,)"
            R"("structuredContent":{"zelk":{"status":"failed"}}})");
  auto refused = tool_call_answer(std::unexpected(adapters::RuntimeError::unsupported_adapter("http")));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().code, -32603);
  EXPECT_EQ(refused.error().message, "unsupported adapter 'http'");
}

}  // namespace
}  // namespace zelk::mcp
