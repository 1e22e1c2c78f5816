#include "zelk/mcp/stdio_server.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <new>
#include <set>
#include <thread>

#include "support/test_support.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_value_read.h"
#include "zelk/mcp/gated_skill_testing.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;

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

// The ids of the answers among newline-framed `output`, in order.
std::vector<std::string> answered_ids(const std::string& output) {
  std::vector<std::string> ids;
  for (size_t start = 0, end; (end = output.find('\n', start)) != std::string::npos; start = end + 1) {
    auto value = base::deserialize_json_value(output.substr(start, end - start));
    const JsonValue* id = value ? value->find("id") : nullptr;
    ids.push_back(id != nullptr ? base::to_compact_json(*id).value_or("?") : "?");
  }
  return ids;
}

std::string gated_call_line(int id) {
  return line(R"({"jsonrpc":"2.0","id":)" + std::to_string(id) +
              R"(,"method":"tools/call","params":{"name":"gated","arguments":{}}})");
}

std::string cancel_line(int id) {
  return line(R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":)" + std::to_string(id) +
              "}}");
}

// What `fd` brings until it has brought `lines` whole lines, or nothing
// more comes for `timeout`.
std::string read_lines(int fd, size_t lines, std::chrono::milliseconds timeout) {
  std::string read;
  while (static_cast<size_t>(std::count(read.begin(), read.end(), '\n')) < lines) {
    const std::string more = testing::read_until(fd, "\n", timeout);
    if (more.empty()) break;
    read += more;
  }
  return read;
}

const std::string kBusyAnswer =
    R"({"error":{"code":-32603,"message":"MCP server is busy: too many tool calls are waiting. Try again later."},)";

// A stdio server of the gated tool on pipes, served on a thread of the test
// and initialized. However the test ends, the runs can end and input ends,
// so the server returns.
class McpStdioCalls : public ::testing::Test {
 protected:
  void serve(const McpStdioLimits& limits) {
    // A client that has gone must fail the server's writes, not end the test.
    ::signal(SIGPIPE, SIG_IGN);
    ASSERT_EQ(::pipe2(in_, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(out_, O_CLOEXEC), 0);
    served_ = std::async(std::launch::async, [this, limits, config = gated_.config()] {
      auto result = serve_mcp_stdio(config, in_[0], out_[1], limits);
      ::close(out_[1]);
      return result;
    });
    ASSERT_TRUE(send(line(kInitialize) + line(kInitialized)));
    ASSERT_EQ(read_lines(out_[0], 1, 20000ms), line(kInitializeAnswer));
  }

  ~McpStdioCalls() override {
    gated_.open_gate();
    close_input();
    if (served_.valid()) served_.wait();
    if (out_[0] >= 0) ::close(out_[0]);
  }

  bool send(const std::string& text) { return base::write_all(in_[1], text).has_value(); }
  // The next `lines` answer lines, or what came of them within 20 seconds.
  std::string answers(size_t lines) { return read_lines(out_[0], lines, 20000ms); }
  void close_input() {
    if (in_[1] >= 0) ::close(in_[1]);
    in_[1] = -1;
  }
  // Ends input and waits for the server; what it returned.
  std::expected<void, std::string> end() {
    close_input();
    return served_.get();
  }
  // Every answer line the server wrote after those read already, once it has returned.
  std::string rest() { return base::read_up_to(out_[0], 1 << 20).value_or(""); }
  // Opens the gate and ends input: the server returns success once it has
  // answered the calls `ids`, in that order, having started `runs` runs in all.
  void expect_ends_answering(const std::vector<std::string>& ids, size_t runs) {
    gated_.open_gate();
    const auto result = end();
    EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
    EXPECT_EQ(answered_ids(rest()), ids);
    EXPECT_EQ(gated_.started(), runs);
  }

  testing::TempDir dir_;
  GatedSkill gated_{dir_.path()};
  int in_[2] = {-1, -1};
  int out_[2] = {-1, -1};
  std::future<std::expected<void, std::string>> served_;
};

// With every slot taken the server still reads: a ping and a tools/list are
// answered while the calls wait, and a cancelled call that waits for a slot
// leaves the queue and never starts; the others run in turn.
TEST_F(McpStdioCalls, ReadsOnWhileCallsWaitForASlotAndDropsTheCancelledOnes) {
  serve({.max_running_calls = 1});
  ASSERT_TRUE(send(gated_call_line(10)));
  ASSERT_EQ(gated_.started(1, 60000ms), 1u);

  ASSERT_TRUE(send(gated_call_line(11) + gated_call_line(12) + gated_call_line(13) + cancel_line(12) + line(kPing) +
                   line(R"({"jsonrpc":"2.0","id":6,"method":"tools/list"})")));
  EXPECT_EQ(answered_ids(answers(2)), (std::vector<std::string>{"2", "6"}));
  EXPECT_EQ(gated_.started(), 1u);

  // The calls ran one after the other, in the order they came: a client that
  // only closed its input still has its waiting calls run and answered.
  expect_ends_answering({"10", "11", "13"}, 3);
}

// A call that comes while the line of waiting calls is full is answered at
// once that the server is busy, and never runs; input is read on all the
// while, so a cancellation and a ping are handled at once, and the place a
// cancelled call leaves is taken by the next call.
TEST_F(McpStdioCalls, AnswersACallBeyondTheWaitingLineAtOnceAsBusy) {
  serve({.max_running_calls = 1, .max_waiting_calls = 2});
  ASSERT_TRUE(send(gated_call_line(10)));
  ASSERT_EQ(gated_.started(1, 60000ms), 1u);

  ASSERT_TRUE(send(gated_call_line(11) + gated_call_line(12) + gated_call_line(13) + cancel_line(11) + line(kPing) +
                   gated_call_line(14)));
  EXPECT_EQ(answers(2),
            line(kBusyAnswer + R"("id":13,"jsonrpc":"2.0"})") + line(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
  EXPECT_EQ(gated_.started(), 1u);

  expect_ends_answering({"10", "12", "14"}, 3);
}

// Once an answer cannot be written the client has gone, and no waiting call
// starts: the server ends with the write's failure when the running call has
// ended. (A client that only closed its input is still answered, above.)
TEST_F(McpStdioCalls, StartsNoWaitingCallOnceItsClientHasGone) {
  serve({.max_running_calls = 1});
  ASSERT_TRUE(send(gated_call_line(10)));
  ASSERT_EQ(gated_.started(1, 60000ms), 1u);
  // The ping's answer shows both waiting calls have been read.
  ASSERT_TRUE(send(gated_call_line(11) + gated_call_line(12) + line(kPing)));
  ASSERT_EQ(answers(1), line(R"({"id":2,"jsonrpc":"2.0","result":{}})"));

  ::close(out_[0]);
  out_[0] = -1;
  close_input();
  gated_.open_gate();
  const auto result = end();
  EXPECT_EQ(result.has_value() ? "" : result.error(), "MCP server task failed: Broken pipe (os error 32)");
  EXPECT_EQ(gated_.started(), 1u);
}

// When no thread can be made for a call, it waits for a running call's
// thread to take it, so input is read on meanwhile; with none running it
// runs in place. Every call is answered and the server goes on.
TEST_F(McpStdioCalls, AnswersEveryCallWhenNoThreadCanBeMadeForIt) {
  serve({.max_running_calls = 2});
  ASSERT_TRUE(send(gated_call_line(10)));
  ASSERT_EQ(gated_.started(1, 60000ms), 1u);
  {
    testing::ThreadShortage shortage;
    ASSERT_TRUE(shortage.in_force());
    ASSERT_TRUE(send(gated_call_line(11) + line(kPing)));
    ASSERT_EQ(answers(1), line(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
    EXPECT_EQ(gated_.started(), 1u);
    gated_.open_gate();
    EXPECT_EQ(answered_ids(answers(2)), (std::vector<std::string>{"10", "11"}));
    // Nothing runs now: each of these runs in place.
    ASSERT_TRUE(send(gated_call_line(12)));
    EXPECT_EQ(answered_ids(answers(1)), (std::vector<std::string>{"12"}));
    ASSERT_TRUE(send(gated_call_line(13)));
    EXPECT_EQ(answered_ids(answers(1)), (std::vector<std::string>{"13"}));
  }
  expect_ends_answering({}, 4);
}

const std::string kStdioShortageAnswer =
    R"({"error":{"code":-32603,"message":"MCP server is out of memory: the request could not be served. Try again later."},)";

// A call whose run, or whose answer, runs short of memory is answered so,
// and the server serves on: a ping at once, and the next call in full once
// memory is back.
TEST_F(McpStdioCalls, AnswersACallThatRanShortOfMemoryAndServesOn) {
  auto short_once = std::make_shared<std::atomic<int>>(1);
  serve({.run_call = [short_once](McpToolInvocation invocation) -> std::expected<base::JsonObject, JsonRpcError> {
    if (short_once->fetch_sub(1) > 0) throw std::bad_alloc();
    return run_tool_call(std::move(invocation));
  }});
  gated_.open_gate();
  ASSERT_TRUE(send(gated_call_line(10)));
  EXPECT_EQ(answers(1), line(kStdioShortageAnswer + R"("id":10,"jsonrpc":"2.0"})"));
  ASSERT_TRUE(send(line(kPing) + gated_call_line(11)));
  EXPECT_EQ(answers(1), line(R"({"id":2,"jsonrpc":"2.0","result":{}})"));
  const std::string answered = answers(1);
  EXPECT_NE(answered.find(R"("id":11,"jsonrpc":"2.0","result":{"content":[{"text":"passed\n")"), std::string::npos)
      << answered;
  const auto result = end();
  EXPECT_TRUE(result.has_value()) << (result ? "" : result.error());
  EXPECT_EQ(gated_.started(), 1u);
}

// A client that has closed its end of the output can no longer be answered:
// no call it sends afterwards starts, and the server ends as if an answer's
// write had failed.
TEST_F(McpStdioCalls, StartsNoCallOnceTheClientHasClosedItsOutput) {
  serve({});
  ::close(out_[0]);
  out_[0] = -1;
  ASSERT_TRUE(send(gated_call_line(10) + gated_call_line(11) + line(kPing)));
  gated_.open_gate();
  const auto result = end();
  EXPECT_EQ(result.has_value() ? "" : result.error(), "MCP server task failed: Broken pipe (os error 32)");
  EXPECT_EQ(gated_.started(), 0u);
}

}  // namespace
}  // namespace zelk::mcp
