#include "zelk/mcp/stdio_server.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "zelk/base/file_io.h"

namespace zelk::mcp {
namespace {

struct Served {
  std::expected<void, std::string> result;
  std::string output;
};

std::shared_ptr<const McpServerConfig> config_with_one_tool() {
  auto config = std::make_shared<McpServerConfig>();
  config->name = "zelk-cli";
  config->version = "0.6.6";
  McpServedTool tool;
  tool.name = "t";
  tool.description = "d";
  tool.input_schema = base::JsonObject{{"type", "object"}};
  tool.target = std::make_shared<const McpSkillTarget>();
  config->tools.push_back(std::move(tool));
  return config;
}

// Serves `input`, written in pieces of `piece` bytes, and collects what the
// server wrote.
Served serve(const std::string& input, size_t piece = 0) {
  int in[2], out[2];
  EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
  EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
  std::thread writer([&] {
    for (size_t at = 0; at < input.size();) {
      const size_t n = piece == 0 ? input.size() : std::min(piece, input.size() - at);
      (void)base::write_all(in[1], std::string_view(input).substr(at, n));
      at += n;
    }
    ::close(in[1]);
  });
  auto output = std::async(std::launch::async, [fd = out[0]] { return base::read_up_to(fd, 1 << 20).value_or(""); });
  Served served{serve_mcp_stdio(config_with_one_tool(), in[0], out[1]), {}};
  ::close(out[1]);
  writer.join();
  served.output = output.get();
  // The server's reader thread may not have seen the end of input yet; the
  // read end stays open so it never reads a descriptor reused meanwhile.
  ::close(out[0]);
  return served;
}

const std::string kInitialize =
    R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"c","version":"1"}}})";
const std::string kInitialized = R"({"jsonrpc":"2.0","method":"notifications/initialized"})";
const std::string kInitializeAnswer =
    R"({"id":1,"jsonrpc":"2.0","result":{"capabilities":{"tools":{}},"protocolVersion":"2025-06-18","serverInfo":{"name":"zelk-cli","version":"0.6.6"}}})";
const std::string kPing = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";

std::string framed(const std::string& body) { return "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body; }
std::string line(const std::string& body) { return body + "\n"; }

TEST(McpStdioServer, KeepsTheOrderOfTheInitializationExchange) {
  const std::string init_failed = "MCP server initialization failed: ";
  struct Case {
    std::string input;
    std::string error;   // empty: success
    std::string output;
  };
  const Case cases[] = {
      {"", init_failed + "connection closed: initialize request", ""},
      {"Content-Length: 4194305\r\n\r\n{}", init_failed + "connection closed: initialize request", ""},
      {line("not json"), init_failed + "connection closed: initialize request", ""},
      {line(R"({"jsonrpc":"2.0","id":1,"method":"tools/list"})"),
       init_failed + R"(expect initialized request, but received: {"id":1,"jsonrpc":"2.0","method":"tools/list"})", ""},
      {line(kPing) + line(kInitialize) + line(kInitialized), "",
       line(R"({"id":2,"jsonrpc":"2.0","result":{}})") + line(kInitializeAnswer)},
      {line(kInitialize), init_failed + "connection closed: initialized notification", line(kInitializeAnswer)},
      {line(kInitialize) + line(kPing), init_failed + R"(expect initialized notification, but received: )" +
                                            R"({"id":2,"jsonrpc":"2.0","method":"ping"})",
       line(kInitializeAnswer)},
  };
  for (const Case& c : cases) {
    Served served = serve(c.input);
    EXPECT_EQ(served.result.has_value() ? "" : served.result.error(), c.error) << c.input;
    EXPECT_EQ(served.output, c.output) << c.input;
  }
}

TEST(McpStdioServer, AnswersEachMessageInItsOwnFraming) {
  const std::string input = framed(kInitialize) + "\r\n" + line(kInitialized) + framed(kPing) +
                            line(R"({"jsonrpc":"2.0","id":"b","method":"nothing"})") +
                            line(R"({"jsonrpc":"2.0","id":9,"result":{}})");
  const std::string expected = framed(kInitializeAnswer) + framed(R"({"id":2,"jsonrpc":"2.0","result":{}})") +
                               line(R"({"error":{"code":-32601,"message":"nothing"},"id":"b","jsonrpc":"2.0"})");
  for (size_t piece : {size_t{0}, size_t{1}, size_t{7}}) {
    Served served = serve(input, piece);
    EXPECT_TRUE(served.result.has_value()) << piece;
    EXPECT_EQ(served.output, expected) << piece;
  }
}

TEST(McpStdioServer, EndsWithTheFailureOfTheStreamAfterInitialization) {
  const std::string task_failed = "MCP server task failed: ";
  const std::string start = framed(kInitialize) + framed(kInitialized);
  struct Case {
    std::string rest;
    std::string error;  // empty: success
  };
  const Case cases[] = {
      {"Content-Length: 4194305\r\n\r\n", task_failed + "MCP message exceeded size limit."},
      {"Content-Type: application/json\r\n\r\n{}", task_failed + "MCP message missing Content-Length."},
      {"Content-Length: 0\r\n\r\n", task_failed + "EOF while parsing a value at line 1 column 0"},
      {line("{\"jsonrpc\":"), task_failed + "EOF while parsing a value at line 1 column 11"},
      {line("{\"id\":1}"), task_failed + "MCP message is not a JSON-RPC 2.0 message."},
      {"Content-Length: 40\r\n\r\n{\"jsonrpc\"", ""},
      {"Content-Len", ""},
  };
  for (const Case& c : cases) {
    Served served = serve(start + c.rest);
    EXPECT_EQ(served.result.has_value() ? "" : served.result.error(), c.error) << c.rest;
    EXPECT_EQ(served.output, framed(kInitializeAnswer)) << c.rest;
  }
}

}  // namespace
}  // namespace zelk::mcp
