// End-to-end tests of `zelk mcp serve`: the built program served to real
// clients (the MCP SDK's own client over stdio and HTTP, a python
// Content-Length client, curl and the MCP conformance suite), real skill
// runs under the sandbox, receipts checked by `zelk verify`.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/test_support.h"
#include "zelk/base/base64.h"
#include "zelk/base/json_value.h"
#include "zelk/base/json_value_read.h"
#include "zelk/base/json_writer.h"
#include "zelk/process/child_process.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using base::JsonArray;
using base::JsonObject;
using base::JsonValue;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::Not;
using testing::RunResult;
using testing::TempDir;
using testing::read_file;
using testing::run_program;
using testing::run_zelk;
using testing::write_file;

const fs::path kPeers = fs::path(ZELK_SOURCE_DIR) / "tests" / "peers";
const fs::path kNode22 = kPeers / "node_modules/.bin/node";

// The seed and public key the served runs sign and their receipts are checked with.
struct Keys {
  std::string seed_base64;
  std::string public_base64;
};

const Keys& keys() {
  static const Keys k = [] {
    const std::string seed(32, '\x2a');
    auto pair = receipt::Ed25519KeyPair::from_seed(seed);
    EXPECT_TRUE(pair.has_value());
    const auto& key = pair->public_key();
    return Keys{base::base64_encode(seed), base::base64_encode(std::string(key.begin(), key.end()))};
  }();
  return k;
}

JsonValue parse(const std::string& text) {
  auto value = base::deserialize_json_value(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : JsonValue();
}

std::string compact(const JsonValue& value) { return base::to_compact_json(value).value_or("?"); }

// The member at a path of names ("a.b") and array positions ("a.0.b").
const JsonValue& at(const JsonValue& value, const std::string& path) {
  static const JsonValue null;
  const JsonValue* current = &value;
  size_t start = 0;
  while (start <= path.size() && current != nullptr) {
    const size_t dot = std::min(path.find('.', start), path.size());
    const std::string part = path.substr(start, dot - start);
    if (current->is_array()) {
      const size_t index = std::stoul(part);
      current = index < current->as_array().size() ? &current->as_array()[index] : nullptr;
    } else {
      current = current->find(part);
    }
    start = dot + 1;
  }
  return current != nullptr ? *current : null;
}

std::string text_at(const JsonValue& value, const std::string& path) {
  const JsonValue& member = at(value, path);
  return member.is_string() ? member.as_string() : compact(member);
}

// A port nothing listens on now.
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  return ntohs(address.sin_port);
}

bool accepts_connections(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
  ::close(fd);
  return connected;
}

// The pids of `pid`'s children (every thread's).
std::set<pid_t> children_of(pid_t pid) {
  std::set<pid_t> children;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
    std::istringstream list(read_file(task.path() / "children"));
    for (pid_t child; list >> child;) children.insert(child);
  }
  return children;
}


const std::string kInitializeJson =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},)"
    R"("clientInfo":{"name":"python","version":"1"}}})";
const std::string kInitializedJson = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";

std::string call_json(int id, const std::string& tool, const std::string& arguments = "{}") {
  return R"({"jsonrpc":"2.0","id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool +
         R"(","arguments":)" + arguments + "}}";
}

class McpServe : public ::testing::Test {
 protected:
  McpServe() {
    env_ = {{"ZELK_RECEIPT_DIR", store().string()},
            {"ZELK_RECEIPT_SIGN_KID", "mcp-key"},
            {"ZELK_RECEIPT_SIGN_ED25519_SEED_BASE64", keys().seed_base64},
            {"ZELK_RECEIPT_SIGN_ISSUER_TYPE", "ci"}};
    skill("greet",
          "description: Greets someone.\n"
          "inputs:\n  who: {type: string, required: true, description: Who is greeted}\n"
          "source: {type: cli-tool, command: /bin/sh, args: [-c, 'printf \"hello %s\" \"$ZELK_INPUT_WHO\"']}\n");
    skill("fail", "source: {type: cli-tool, command: /bin/sh, args: [-c, 'echo \"no luck\" >&2; exit 3']}\n");
    skill("scoped",
          "auth: {scopes: [repo.read]}\nzelk: {scopes: [repo.write]}\n"
          "source: {type: cli-tool, command: /bin/true}\n");
    skill("sleeper",
          "inputs:\n  seconds: {type: string, default: '30'}\n"
          "source: {type: cli-tool, command: /bin/sh, timeout_seconds: 120,\n"
          "         args: [-c, \"trap '' TERM; sleep \\\"$ZELK_INPUT_SECONDS\\\"; echo slept\"]}\n");
    skill("printenv", "source: {type: cli-tool, command: /usr/bin/env}\n");
  }

  fs::path root() const { return dir_.path(); }
  fs::path store() const { return dir_.path() / "receipts"; }
  std::string skill_dir(const std::string& name) const { return (dir_.path() / "skills" / name).string(); }

  void skill(const std::string& name, const std::string& rest) {
    write_file(fs::path(skill_dir(name)) / "SKILL.md", "---\nname: " + name + "\n" + rest + "---\n# " + name + "\n");
  }

  std::vector<std::string> serve_args(const std::vector<std::string>& skills) const {
    std::vector<std::string> args = {"mcp", "serve"};
    for (const std::string& s : skills) args.push_back(skill_dir(s));
    return args;
  }

  testing::RunOptions options() const {
    testing::RunOptions o;
    o.cwd = root();
    o.env = env_;
    o.env["PATH"] = "/usr/local/bin:/usr/bin:/bin";
    o.env["HOME"] = root().string();
    o.watchdog = 120s;
    return o;
  }

  // The SDK client's results of `ops` against the skills served over stdio.
  JsonValue sdk_stdio(const std::string& ops, const std::vector<std::string>& skills) {
    std::vector<std::string> args = {(kPeers / "mcp_sdk_client.mjs").string(), "stdio", ops, ZELK_BINARY};
    for (const std::string& a : serve_args(skills)) args.push_back(a);
    RunResult r = run_program("/usr/bin/node", args, options());
    EXPECT_EQ(r.status, 0) << r.err;
    return at(parse(r.out), "results");
  }

  // What the python Content-Length client saw of the stdio server.
  JsonValue content_length_client(const std::string& script, const std::vector<std::string>& skills) {
    std::vector<std::string> args = {(kPeers / "mcp_content_length_client.py").string(), script, ZELK_BINARY};
    for (const std::string& a : serve_args(skills)) args.push_back(a);
    RunResult r = run_program("/usr/bin/python3", args, options());
    EXPECT_EQ(r.status, 0) << r.err;
    return parse(r.out);
  }

  RunResult verify(const std::string& receipt_id) {
    testing::RunOptions o = options();
    o.env = {{"ZELK_RECEIPT_VERIFY_KID", "mcp-key"}, {"ZELK_RECEIPT_VERIFY_ED25519_PUBLIC_KEY_BASE64", keys().public_base64}};
    return run_zelk({"verify", receipt_id, "--receipt-dir", store().string()}, o);
  }

  TempDir dir_;
  std::map<std::string, std::string> env_;
};


TEST_F(McpServe, ServesSkillsToTheSdkClientOverStdio) {
  const JsonValue results = sdk_stdio(
      R"([{"op":"serverInfo"},{"op":"listTools","cursor":"ignored"},)"
      R"({"op":"callTool","name":"greet","arguments":{"who":"sdk"}},{"op":"callTool","name":"fail"},)"
      R"({"op":"callTool","name":"greet"},{"op":"callTool","name":"nobody"},{"op":"callTool","name":"scoped"},)"
      R"({"op":"callTool","name":"greet","arguments":{"who":"again"}}])",
      {"greet", "fail", "scoped"});
  EXPECT_EQ(compact(at(results, "0.result")),
            R"({"capabilities":{"tools":{}},"serverVersion":{"name":"zelk-cli","version":"0.6.6"}})");
  EXPECT_EQ(compact(at(results, "1.result")),
            R"({"tools":[{"description":"Greets someone.","inputSchema":{"additionalProperties":false,)"
            R"("properties":{"who":{"description":"Who is greeted","type":"string"}},"required":["who"],)"
            R"("type":"object"},"name":"greet"},{"description":"zelk skill fail","inputSchema":)"
            R"({"additionalProperties":false,"properties":{},"required":[],"type":"object"},"name":"fail"},)"
            R"({"description":"zelk skill scoped","inputSchema":{"additionalProperties":false,"properties":{},)"
            R"("required":[],"type":"object"},"name":"scoped"}]})");

  const JsonValue& greeted = at(results, "2.result");
  EXPECT_EQ(compact(at(greeted, "content")), R"([{"text":"hello sdk","type":"text"}])");
  EXPECT_EQ(at(greeted, "isError"), JsonValue(false));
  const std::string run_id = text_at(greeted, "structuredContent.zelk.runId");
  EXPECT_THAT(run_id, MatchesRegex("zk_mcp_greet_1_[0-9a-f]{12}"));
  const std::string receipt_id = text_at(greeted, "structuredContent.zelk.receiptId");
  EXPECT_TRUE(fs::exists(store() / (receipt_id + ".json"))) << receipt_id;
  RunResult verified = verify(receipt_id);
  EXPECT_EQ(verified.status, 0) << verified.out << verified.err;

  const JsonValue& failed = at(results, "3.result");
  EXPECT_EQ(at(failed, "isError"), JsonValue(true));
  const std::string failed_receipt = text_at(failed, "structuredContent.zelk.receiptId");
  EXPECT_EQ(text_at(failed, "content.0.text"), "fail failed. Inspect receipt " + failed_receipt + ". no luck");
  EXPECT_EQ(text_at(failed, "structuredContent.zelk.status"), "failed");
  EXPECT_TRUE(fs::exists(store() / (failed_receipt + ".json")));

  // The missing input is asked for; the call number goes on, the suffix stays.
  const JsonValue& asked = at(results, "4.result");
  const std::string asked_run = text_at(asked, "structuredContent.zelk.runId");
  EXPECT_EQ(asked_run, "zk_mcp_greet_3_" + run_id.substr(run_id.size() - 12));
  EXPECT_EQ(at(asked, "isError"), JsonValue(false));
  EXPECT_EQ(text_at(asked, "content.0.text"),
            "greet needs agent input at " + asked_run + ". Continue by rerunning the same skill with --run-id " +
                asked_run + " --answers answers.json after resolving 1 request(s).");
  EXPECT_EQ(compact(at(asked, "structuredContent.zelk.requests")),
            R"([{"id":"input.greet.who","kind":"input","questions":[{"description":"Who is greeted",)"
            R"("id":"who","prompt":"Who is greeted","required":true,"type":"string"}]}])");

  EXPECT_EQ(compact(at(results, "5.error")), R"({"code":-32601,"message":"tool not found: nobody"})");
  EXPECT_EQ(compact(at(results, "6.error")),
            R"({"code":-32602,"message":"MCP tool 'scoped' requires scopes [repo.read, repo.write], but no operator )"
            R"(provider grant id was supplied in ZELK_PROVIDER_PERMISSION_GRANT_ID"})");
  // Refused calls took no number.
  EXPECT_EQ(text_at(at(results, "7.result"), "structuredContent.zelk.runId"),
            "zk_mcp_greet_4_" + run_id.substr(run_id.size() - 12));
}

TEST_F(McpServe, ChecksRequiredScopesAgainstTheOperatorGrantOfItsEnvironment) {
  struct Case {
    std::string granted;
    std::string answer;
  };
  const Case cases[] = {
      {"repo.read, repo.write", "result false"},
      {"repo.write\trepo.read extra", "result false"},
      {"repo.read,Repo.Write",
       "error -32602 MCP tool 'scoped' requires scopes [repo.read, repo.write], but operator grant 'grant-7' only "
       "provides [repo.read, Repo.Write]"},
  };
  for (const Case& c : cases) {
    env_["ZELK_PROVIDER_PERMISSION_GRANT_ID"] = " grant-7 ";
    env_["ZELK_PROVIDER_PERMISSION_GRANTED_SCOPES"] = c.granted;
    const JsonValue result = at(sdk_stdio(R"([{"op":"callTool","name":"scoped"}])", {"scoped"}), "0");
    const std::string got = result.find("error") != nullptr
                                ? "error " + text_at(result, "error.code") + " " + text_at(result, "error.message")
                                : "result " + text_at(result, "result.isError");
    EXPECT_EQ(got, c.answer) << c.granted;
  }
}

TEST_F(McpServe, ServesAnMcpSkillThatCallsAnotherServer) {
  // The server runs under the sandbox, which shows it the workspace: here the peers.
  env_["ZELK_CWD"] = kPeers.string();
  skill("echo",
        "inputs:\n  text: {type: string, required: true}\n"
        "source:\n  type: mcp\n  tool: echo\n  arguments: {message: '{{text}}'}\n"
        "  server: {command: node, args: ['" +
            (kPeers / "node_modules/@modelcontextprotocol/server-everything/dist/index.js").string() +
            "', stdio]}\n");
  const JsonValue result = at(sdk_stdio(R"([{"op":"callTool","name":"echo","arguments":{"text":"through"}}])", {"echo"}),
                              "0.result");
  EXPECT_EQ(compact(at(result, "content")), R"([{"text":"Echo: through","type":"text"}])");
  EXPECT_EQ(at(result, "isError"), JsonValue(false));
  EXPECT_EQ(verify(text_at(result, "structuredContent.zelk.receiptId")).status, 0);
}

TEST_F(McpServe, AnswersAContentLengthClientInEachMessagesFramingHoweverTheBytesArrive) {
  const std::string messages = "[{\"json\":" + kInitializeJson + "},{\"line\":" + kInitializedJson +
                               R"(},{"json":{"jsonrpc":"2.0","id":2,"method":"tools/list"}},)"
                               R"({"line":{"jsonrpc":"2.0","id":3,"method":"ping"}},{"json":)" +
                               call_json(4, "greet", R"({"who":"frames"})") + "}]";
  for (const std::string write : {"whole", "bytewise"}) {
    // Input ends right after the last message: the call is answered all the same.
    const JsonValue seen = content_length_client(R"({"write":")" + write + R"(","messages":)" + messages + "}", {"greet"});
    EXPECT_EQ(at(seen, "status"), JsonValue(0)) << write;
    EXPECT_EQ(text_at(seen, "stderr"), "") << write;
    const JsonValue& answers = at(seen, "answers");
    ASSERT_EQ(answers.as_array().size(), 4u) << compact(seen);
    EXPECT_EQ(compact(at(answers, "0")),
              R"({"framing":"content-length","message":{"id":1,"jsonrpc":"2.0","result":{"capabilities":)"
              R"({"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zelk-cli","version":"0.6.6"}}}})");
    EXPECT_EQ(text_at(answers, "1.framing"), "content-length");
    EXPECT_EQ(text_at(answers, "1.message.result.tools.0.name"), "greet");
    EXPECT_EQ(compact(at(answers, "2")), R"({"framing":"line","message":{"id":3,"jsonrpc":"2.0","result":{}}})");
    EXPECT_EQ(text_at(answers, "3.framing"), "content-length");
    EXPECT_EQ(text_at(answers, "3.message.result.content.0.text"), "hello frames");
  }
}

TEST_F(McpServe, EndsStdioWithItsFailureAfterAnsweringWhatWasRead) {
  const std::string task_failed = "zelk: MCP server task failed: ";
  const std::string start = "{\"json\":" + kInitializeJson + "},{\"json\":" + kInitializedJson + "},";
  struct Case {
    std::string messages;
    size_t answers;
    int status;
    std::string stderr_text;
  };
  const Case cases[] = {
      {"", 0, 1, "zelk: MCP server initialization failed: connection closed: initialize request\n"},
      {start + R"({"raw":"Content-Length: 4194305\r\n\r\n"})", 1, 1,
       task_failed + "MCP message exceeded size limit.\n"},
      {start + R"({"raw":"Content-Type: application/json\r\n\r\n{}"})", 1, 1,
       task_failed + "MCP message missing Content-Length.\n"},
      {start + R"({"raw":"Content-Length: 5\r\n\r\n{nope"})", 1, 1,
       task_failed + "key must be a string at line 1 column 2\n"},
      // The call read before the broken frame is answered before the server ends.
      {start + "{\"json\":" + call_json(2, "sleeper", R"({"seconds":"1"})") + R"(},{"raw":"{\"id\"\n"})", 2, 1,
       task_failed + "EOF while parsing an object at line 1 column 5\n"},
      // Input closed while the call sleeps: its answer is still written.
      {start + "{\"json\":" + call_json(2, "sleeper", R"({"seconds":"2"})") + "}", 2, 0, ""},
  };
  for (const Case& c : cases) {
    // The client keeps input open until it has the initialize answer, so
    // the server reads each case's last message after initialization.
    const std::string await = c.messages.empty() ? "0" : "1";
    const JsonValue seen =
        content_length_client(R"({"await":)" + await + R"(,"messages":[)" + c.messages + "]}", {"sleeper"});
    EXPECT_EQ(at(seen, "answers").as_array().size(), c.answers) << c.messages << compact(seen);
    EXPECT_EQ(at(seen, "status"), JsonValue(c.status)) << c.messages;
    EXPECT_EQ(text_at(seen, "stderr"), c.stderr_text) << c.messages;
    if (c.answers == 2) EXPECT_EQ(text_at(seen, "answers.1.message.result.content.0.text"), "slept\n");
  }
}

}  // namespace
}  // namespace zelk
