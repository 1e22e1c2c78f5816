#include "zelk/mcp/http_calls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/mcp/gated_skill_testing.h"
#include "zelk/mcp/http_server_testing.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using process::UniqueFd;
using Clock = std::chrono::steady_clock;


// A server with one call slot, taken by call 1 of the gated tool on
// `running_` in session `session_` until the test opens the gate, and room
// for two calls to wait in line among its five connections.
class McpHttpCallSlot : public ::testing::Test {
 protected:
  void SetUp() override {
    send_text(running_, authorised_request("POST", kAcceptBoth, kInitializeBody));
    session_ = session_in(testing::read_until(running_.get(), "0\r\n\r\n", 20000ms));
    ASSERT_FALSE(session_.empty());
    send_text(running_, gated_call(session_, 1));
    ASSERT_EQ(gated_.started(1, 60000ms), 1u);
  }

  // Sends call `id` on `connection` and ends its sending side (a client that
  // is still there: a half-close); what came once the server's look at that
  // client, a keep-alive comment, shows that the call waits in line.
  std::string wait_in_line(const UniqueFd& connection, int id) {
    send_text(connection, gated_call(session_, id));
    EXPECT_EQ(::shutdown(connection.get(), SHUT_WR), 0);
    return testing::read_until(connection.get(), ": keep-alive\n\n", 20000ms);
  }

  // Whether the call's stream on `connection` ended without an answer within `timeout`.
  static bool ended_unanswered(const UniqueFd& connection, std::chrono::milliseconds timeout = 20000ms) {
    const std::string stream = testing::read_until(connection.get(), "0\r\n\r\n", timeout);
    return stream.ends_with("0\r\n\r\n") && stream.find("event: message") == std::string::npos;
  }

  // Whether exactly `runs` runs have started: no other starts within 2 seconds.
  bool started_exactly(size_t runs) { return gated_.started(runs + 1, 2000ms) == runs; }

  // The gate opened, whether call 1 is answered on `running_` once its run ends.
  bool first_call_answered() {
    gated_.open_gate();
    return testing::read_until(running_.get(), "0\r\n\r\n", 60000ms).find(R"("id":1,"jsonrpc":"2.0","result":)") !=
           std::string::npos;
  }

  testing::TempDir dir_;
  GatedSkill gated_{dir_.path()};
  InProcessMcpHttp server_{{.max_connections = 5, .max_running_calls = 1, .max_waiting_calls = 2}, gated_.config()};
  UniqueFd running_ = server_.connect();
  std::string session_;
};

// With every slot taken, a call that waits for one can be cancelled, and
// then never starts and is not answered; one whose client closed its
// connection never starts either. The running call is answered at its end.
TEST_F(McpHttpCallSlot, WaitingCallsCanBeCancelledAndNeverStartWithoutTheirClient) {
  UniqueFd cancelled = server_.connect();
  UniqueFd left = server_.connect();
  send_text(cancelled, gated_call(session_, 7));
  send_text(left, gated_call(session_, 8));
  const int left_port = testing::local_port(left.get());
  ::close(left.release());
  // The cancellation is sent again until it has ended the waiting call's
  // stream: the first may come before the call has been admitted.
  const std::string cancel =
      session_request(session_, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":7}})");
  std::string stream;
  for (int attempt = 0; attempt < 20 && !stream.ends_with("0\r\n\r\n"); ++attempt) {
    UniqueFd canceller = server_.connect();
    send_text(canceller, cancel);
    EXPECT_THAT(testing::read_until(canceller.get(), "\r\n\r\n", 20000ms),
                ::testing::StartsWith("HTTP/1.1 202 Accepted\r\n"));
    stream += testing::read_until(cancelled.get(), "0\r\n\r\n", 1000ms);
  }
  EXPECT_TRUE(stream.starts_with("HTTP/1.1 200 OK\r\n")) << stream;
  EXPECT_TRUE(stream.ends_with("0\r\n\r\n")) << stream;
  EXPECT_THAT(stream, ::testing::Not(::testing::HasSubstr("event: message")));

  // The server looks every second whether the clients of waiting calls are
  // still there; the connection is reset once it has looked.
  EXPECT_TRUE(testing::tcp_connection_gone_within(left_port, server_.port(), 20000ms));

  gated_.open_gate();
  const std::string answer = testing::read_until(running_.get(), "0\r\n\r\n", 60000ms);
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("id":1,"jsonrpc":"2.0","result":)"));
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("text":"passed\n")"));
  // A later call takes the slot and runs; neither waiting call has.
  UniqueFd later = server_.connect();
  send_text(later, gated_call(session_, 9));
  EXPECT_THAT(testing::read_until(later.get(), "0\r\n\r\n", 60000ms),
              ::testing::HasSubstr(R"("id":9,"jsonrpc":"2.0","result":)"));
  EXPECT_TRUE(started_exactly(2));
}

// A client that only ends its sending side (a half-close) while its call
// waits for a slot is still there: the server's look at it is a keep-alive
// comment, and the call runs and is answered once a slot is free.
TEST_F(McpHttpCallSlot, RunsAWaitingCallWhoseClientOnlyStoppedSending) {
  UniqueFd waiting = server_.connect();
  const std::string looked = wait_in_line(waiting, 5);
  EXPECT_TRUE(looked.starts_with("HTTP/1.1 200 OK\r\n")) << looked;
  EXPECT_THAT(looked, ::testing::HasSubstr("\r\n: keep-alive\n\n"));
  EXPECT_THAT(looked, ::testing::Not(::testing::HasSubstr("event: message")));
  EXPECT_EQ(gated_.started(), 1u);

  gated_.open_gate();
  const std::string answer = looked + testing::read_until(waiting.get(), "0\r\n\r\n", 60000ms);
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("id":5,"jsonrpc":"2.0","result":)"));
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("text":"passed\n")"));
  EXPECT_TRUE(started_exactly(2));
}

// Past the line of waiting calls, a call is answered at once that the server
// is busy, and its connection ends: calls hold no more connections than may
// run and wait, and a ping and a cancellation still get in. With that many
// connections taken, each answer ends its connection.
TEST_F(McpHttpCallSlot, AnswersCallsBeyondTheWaitingLineAtOnceAndLetsOtherRequestsIn) {
  UniqueFd second = server_.connect();
  UniqueFd third = server_.connect();
  ASSERT_THAT(wait_in_line(second, 2), ::testing::HasSubstr(": keep-alive\n\n"));
  ASSERT_THAT(wait_in_line(third, 3), ::testing::HasSubstr(": keep-alive\n\n"));
  UniqueFd busy = server_.connect();
  send_text(busy, gated_call(session_, 4));
  EXPECT_EQ(testing::read_until_closed(busy.get(), 20s), event_stream_answer(busy_answer(4), false));

  UniqueFd pinger = server_.connect();
  send_text(pinger, session_request(session_, R"({"jsonrpc":"2.0","id":5,"method":"ping"})"));
  EXPECT_EQ(testing::read_until_closed(pinger.get(), 20s),
            event_stream_answer(R"({"id":5,"jsonrpc":"2.0","result":{}})", false));
  UniqueFd canceller = server_.connect();
  send_text(canceller,
            session_request(session_, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":2}})"));
  EXPECT_THAT(testing::read_until(canceller.get(), "\r\n\r\n", 20000ms),
              ::testing::StartsWith("HTTP/1.1 202 Accepted\r\n"));
  EXPECT_TRUE(ended_unanswered(second));

  EXPECT_TRUE(first_call_answered());
  EXPECT_THAT(testing::read_until(third.get(), "0\r\n\r\n", 60000ms),
              ::testing::HasSubstr(R"("id":3,"jsonrpc":"2.0","result":)"));
  EXPECT_TRUE(started_exactly(2));
}

// A cancelled running call's stream ends at the cancellation, without an
// answer, and its connection serves the next request; the run goes on to its
// end and its receipt is stored.
TEST_F(McpHttpCallSlot, EndsTheStreamOfACancelledRunningCallAtTheCancellation) {
  UniqueFd canceller = server_.connect();
  send_text(canceller,
            session_request(session_, R"({"jsonrpc":"2.0","method":"notifications/cancelled","params":{"requestId":1}})"));
  EXPECT_THAT(testing::read_until(canceller.get(), "\r\n\r\n", 20000ms),
              ::testing::StartsWith("HTTP/1.1 202 Accepted\r\n"));
  // At once: well before the keep-alive comment a running call's stream gets
  // every 15 seconds.
  EXPECT_TRUE(ended_unanswered(running_, 10000ms));
  send_text(running_, session_request(session_, R"({"jsonrpc":"2.0","id":5,"method":"ping"})"));
  EXPECT_EQ(testing::read_until(running_.get(), "0\r\n\r\n", 20000ms),
            event_stream_answer(R"({"id":5,"jsonrpc":"2.0","result":{}})", true));
  const auto receipts = [&] {
    size_t count = 0;
    std::error_code ec;
    for (const auto& entry : std::filesystem::directory_iterator(dir_.path() / "receipts", ec)) {
      if (entry.path().filename().string().starts_with("sha256:")) ++count;
    }
    return count;
  };
  // The run goes on: its receipt comes at its end.
  EXPECT_EQ(receipts(), 0u);

  gated_.open_gate();
  for (const auto until = Clock::now() + 60s; receipts() == 0 && Clock::now() < until;) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(receipts(), 1u);
  EXPECT_EQ(gated_.started(), 1u);
}

// Deleting a session ends the waits of its calls: its client has gone, and
// they never start.
TEST_F(McpHttpCallSlot, NeverStartsTheWaitingCallsOfADeletedSession) {
  UniqueFd waiting = server_.connect();
  ASSERT_THAT(wait_in_line(waiting, 5), ::testing::HasSubstr(": keep-alive\n\n"));
  UniqueFd deleter = server_.connect();
  send_text(deleter, authorised_request("DELETE", "Mcp-Session-Id: " + session_ + "\r\n", ""));
  EXPECT_THAT(testing::read_until(deleter.get(), "\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_TRUE(ended_unanswered(waiting));

  EXPECT_TRUE(first_call_answered());
  EXPECT_TRUE(started_exactly(1));
}

// A connection no thread can be made for is served in place, on the thread
// that accepts: a call on it that cannot run at once is answered busy
// rather than waiting for a slot, and the connection ends after one
// request, so accepting goes on.
TEST_F(McpHttpCallSlot, ServesAConnectionInPlaceWithoutWaitingForASlot) {
  {
    testing::ThreadShortage shortage;
    ASSERT_TRUE(shortage.in_force());
    UniqueFd call = server_.connect();
    send_text(call, gated_call(session_, 2));
    EXPECT_EQ(testing::read_until_closed(call.get(), 20s), event_stream_answer(busy_answer(2), false));
    UniqueFd pinger = server_.connect();
    send_text(pinger, session_request(session_, R"({"jsonrpc":"2.0","id":3,"method":"ping"})"));
    EXPECT_EQ(testing::read_until_closed(pinger.get(), 20s),
              event_stream_answer(R"({"id":3,"jsonrpc":"2.0","result":{}})", false));
  }
  EXPECT_TRUE(first_call_answered());
  EXPECT_TRUE(started_exactly(1));
}
// A call whose run runs short of memory is answered so on its own stream,
// and the connection and the server serve on: a ping, and the next call in
// full once memory is back.
TEST(McpHttpCalls, AnswersACallThatRanShortOfMemoryAndServesOn) {
  testing::TempDir dir;
  GatedSkill gated(dir.path());
  gated.open_gate();
  auto short_once = std::make_shared<std::atomic<int>>(1);
  InProcessMcpHttp server(
      {.run_call = [short_once](McpToolInvocation invocation) -> std::expected<base::JsonObject, JsonRpcError> {
        if (short_once->fetch_sub(1) > 0) throw std::bad_alloc();
        return run_tool_call(std::move(invocation));
      }},
      gated.config());
  UniqueFd client = server.connect();
  send_text(client, authorised_request("POST", kAcceptBoth, kInitializeBody));
  const std::string session = session_in(testing::read_until(client.get(), "0\r\n\r\n", 20000ms));
  ASSERT_FALSE(session.empty());
  send_text(client, gated_call(session, 1));
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms), event_stream_answer(shortage_answer(1), true));
  send_text(client, session_request(session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms),
            event_stream_answer(R"({"id":2,"jsonrpc":"2.0","result":{}})", true));
  send_text(client, gated_call(session, 3));
  EXPECT_THAT(testing::read_until(client.get(), "0\r\n\r\n", 60000ms),
              ::testing::HasSubstr(R"("id":3,"jsonrpc":"2.0","result":{"content":[{"text":"passed\n")"));
  EXPECT_EQ(gated.started(), 1u);
  EXPECT_EQ(server.ended(), std::nullopt);
}
}  // namespace
}  // namespace zelk::mcp
