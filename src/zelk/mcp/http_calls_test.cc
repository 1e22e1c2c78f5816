#include "zelk/mcp/http_calls.h"

#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <limits>
#include <mutex>
#include <optional>
#include <chrono>
#include <filesystem>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/base/json_value_read.h"
#include "zelk/mcp/gated_skill_testing.h"
#include "zelk/mcp/http_routing.h"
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
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms), event_stream_answer(shortage_answer("1"), true));
  send_text(client, session_request(session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms),
            event_stream_answer(R"({"id":2,"jsonrpc":"2.0","result":{}})", true));
  send_text(client, gated_call(session, 3));
  EXPECT_THAT(testing::read_until(client.get(), "0\r\n\r\n", 60000ms),
              ::testing::HasSubstr(R"("id":3,"jsonrpc":"2.0","result":{"content":[{"text":"passed\n")"));
  EXPECT_EQ(gated.started(), 1u);
  EXPECT_EQ(server.ended(), std::nullopt);
}

// Takes a place while the slots last, then a place in line for a call that
// may wait while the line lasts; a call that may not wait gets no place in
// line. Each place given back can be taken again.
TEST(McpHttpCalls, TakesASlotThenAPlaceInLineThenRefuses) {
  auto calls = std::make_shared<McpHttpCalls>(McpHttpLimits{.max_running_calls = 2, .max_waiting_calls = 1});
  EXPECT_EQ(calls->take_place(true), CallPlace::kSlot);
  EXPECT_EQ(calls->take_place(false), CallPlace::kSlot);
  EXPECT_EQ(calls->take_place(false), std::nullopt);
  EXPECT_EQ(calls->take_place(true), CallPlace::kInLine);
  EXPECT_EQ(calls->take_place(true), std::nullopt);
  calls->give_back(CallPlace::kInLine);
  EXPECT_EQ(calls->take_place(true), CallPlace::kInLine);
  calls->give_back(CallPlace::kSlot);
  EXPECT_EQ(calls->take_place(false), CallPlace::kSlot);
  EXPECT_EQ(calls->take_place(false), std::nullopt);
}

// A tool run held until the test lets it go, counting its starts; what the
// calls run with.
class HeldRuns {
 public:
  McpCallRunner runner() {
    return [state = state_](McpToolInvocation) -> std::expected<base::JsonObject, JsonRpcError> {
      std::unique_lock lock(state->mutex);
      ++state->started;
      state->changed.notify_all();
      state->changed.wait(lock, [&] { return state->let_go; });
      return base::JsonObject{{"ran", true}};
    };
  }
  void let_go() {
    std::lock_guard lock(state_->mutex);
    state_->let_go = true;
    state_->changed.notify_all();
  }
  // How many runs have started, once `count` have or `longest` has passed.
  int started(int count, std::chrono::milliseconds longest) {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait_for(lock, longest, [&] { return state_->started >= count; });
    return state_->started;
  }

 private:
  struct State {
    std::mutex mutex;
    std::condition_variable changed;
    int started = 0;
    bool let_go = false;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Whether a slot comes free within `longest`; it is taken then.
bool slot_comes_free(McpHttpCalls& calls, std::chrono::milliseconds longest) {
  for (const auto until = Clock::now() + longest; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    if (calls.take_place(false) == CallPlace::kSlot) return true;
  }
  return false;
}

// One call of id `id` run by `calls` on a thread of its own, in `session`,
// its stream on a socket pair.
class CallOnThread {
 public:
  CallOnThread(McpHttpCalls& calls, Session& session, int id, CallPlace place) {
    thread_ = std::thread([this, &calls, &session, id, place] {
      AnswerEnd end(true, "timeout=10");
      EventStream stream(pair_.server(), 11, std::nullopt, end);
      std::optional<CallPlace> held = place;
      try {
        outcome_ = calls.run(stream, pair_.server(), session, base::JsonValue(id), McpToolInvocation{}, held);
      } catch (const std::bad_alloc&) {
        short_of_memory_ = true;
      }
      place_left_ = held.has_value();
    });
  }
  // A call still waiting (a test that failed) sees its client gone.
  ~CallOnThread() {
    if (!thread_.joinable()) return;
    pair_.close_client();
    thread_.join();
  }
  // Waits for the run to end; what it answered with.
  std::optional<std::expected<base::JsonObject, JsonRpcError>> outcome() {
    thread_.join();
    return outcome_;
  }
  bool short_of_memory() const { return short_of_memory_; }
  bool place_left() const { return place_left_; }
  SocketPair& pair() { return pair_; }

 private:
  SocketPair pair_;
  std::optional<std::expected<base::JsonObject, JsonRpcError>> outcome_;
  bool short_of_memory_ = false;
  bool place_left_ = false;
  std::thread thread_;
};

// Whether `session` holds the call of JSON id `key`, within `longest`.
bool holds_call(Session& session, const std::string& key, std::chrono::milliseconds longest) {
  for (const auto until = Clock::now() + longest;; std::this_thread::sleep_for(5ms)) {
    {
      std::lock_guard lock(session.mutex);
      if (session.calls.contains(key)) return true;
    }
    if (Clock::now() >= until) return false;
  }
}

// A call in line for the one slot, taken meanwhile: given up (cancelled by
// its id, its session closed, its client gone) it leaves the line at once
// and never runs; once the slot is free it runs and is answered. Either
// way its place in line comes free, and the call is forgotten by its session.
TEST(McpHttpCalls, AWaitingCallRunsOnceASlotIsFreeUnlessGivenUpFirst) {
  struct Case {
    std::string name;
    std::function<void(McpHttpCalls&, Session&, CallOnThread&)> meanwhile;
    bool runs;
  };
  const Case cases[] = {
      {"cancelled",
       [](McpHttpCalls& calls, Session& session, CallOnThread&) {
         calls.cancel(session, base::JsonValue(base::JsonObject{{"requestId", 7}}));
       },
       false},
      {"its session closed",
       [](McpHttpCalls& calls, Session& session, CallOnThread&) {
         session.closed = true;
         calls.wake_waiting();
       },
       false},
      {"its client gone", [](McpHttpCalls&, Session&, CallOnThread& call) { call.pair().close_client(); }, false},
      {"a slot free", [](McpHttpCalls& calls, Session&, CallOnThread&) { calls.give_back(CallPlace::kSlot); }, true},
  };
  for (const Case& c : cases) {
    HeldRuns runs;
    auto calls = std::make_shared<McpHttpCalls>(
        McpHttpLimits{.max_running_calls = 1, .max_waiting_calls = 1, .run_call = runs.runner()});
    ASSERT_EQ(calls->take_place(false), CallPlace::kSlot);
    ASSERT_EQ(calls->take_place(true), CallPlace::kInLine);
    Session session;
    CallOnThread call(*calls, session, 7, CallPlace::kInLine);
    ASSERT_TRUE(holds_call(session, "7", 20000ms)) << c.name;
    EXPECT_EQ(calls->take_place(true), std::nullopt) << c.name;
    const auto given_up_at = Clock::now();
    c.meanwhile(*calls, session, call);
    if (c.runs) {
      EXPECT_EQ(runs.started(1, 20000ms), 1) << c.name;
      runs.let_go();
    }
    const auto outcome = call.outcome();
    if (c.runs) {
      ASSERT_TRUE(outcome.has_value()) << c.name;
      ASSERT_TRUE(outcome->has_value()) << c.name;
      EXPECT_EQ(base::JsonValue(**outcome), base::JsonValue(base::JsonObject{{"ran", true}})) << c.name;
      EXPECT_TRUE(slot_comes_free(*calls, 20000ms)) << c.name;
    }
    EXPECT_EQ(calls->take_place(true), CallPlace::kInLine) << c.name;
    if (!c.runs) {
      EXPECT_FALSE(outcome.has_value()) << c.name;
      // Its client is looked at every second; the others end it at once.
      EXPECT_LT(Clock::now() - given_up_at, 5s) << c.name;
      EXPECT_EQ(runs.started(1, 200ms), 0) << c.name;
    }
    EXPECT_FALSE(call.place_left()) << c.name;
    std::lock_guard lock(session.mutex);
    EXPECT_TRUE(session.calls.empty()) << c.name;
  }
}

// A running call's stream ends at its cancellation, while its run goes on
// holding the slot to its end; a cancellation of another id (a string "7"
// is not the number 7) or of none changes nothing. A run that runs short of
// memory leaves its call answered so, and gives its slot back.
TEST(McpHttpCalls, CancelsARunningCallByItsIdAndTakesARunsShortage) {
  HeldRuns runs;
  auto calls = std::make_shared<McpHttpCalls>(
      McpHttpLimits{.max_running_calls = 1, .max_waiting_calls = 0, .run_call = runs.runner()});
  Session session;
  {
    ASSERT_EQ(calls->take_place(false), CallPlace::kSlot);
    CallOnThread call(*calls, session, 7, CallPlace::kSlot);
    ASSERT_EQ(runs.started(1, 20000ms), 1);
    for (const char* params : {R"({"requestId":"7"})", R"({"requestId":8})", R"({})", R"({"requestId":null})"}) {
      calls->cancel(session, *base::deserialize_json_value(params));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_TRUE(holds_call(session, "7", 0ms));
    calls->cancel(session, *base::deserialize_json_value(R"({"requestId":7})"));
    EXPECT_FALSE(call.outcome().has_value());
    EXPECT_FALSE(call.place_left());
    // The run goes on, and holds its slot until it ends.
    EXPECT_EQ(calls->take_place(false), std::nullopt);
    runs.let_go();
    EXPECT_TRUE(slot_comes_free(*calls, 20000ms));
    calls->give_back(CallPlace::kSlot);
  }
  auto short_run = std::make_shared<McpHttpCalls>(McpHttpLimits{
      .max_running_calls = 1,
      .max_waiting_calls = 0,
      .run_call = [](McpToolInvocation) -> std::expected<base::JsonObject, JsonRpcError> { throw std::bad_alloc(); }});
  ASSERT_EQ(short_run->take_place(false), CallPlace::kSlot);
  CallOnThread call(*short_run, session, 9, CallPlace::kSlot);
  EXPECT_FALSE(call.outcome().has_value());
  EXPECT_TRUE(call.short_of_memory());
  EXPECT_TRUE(slot_comes_free(*short_run, 20000ms));
}

// A server configuration whose one tool, "echo", a test's runner answers.
std::shared_ptr<const McpServerConfig> echo_server_config() {
  auto config = std::make_shared<McpServerConfig>(*empty_server_config());
  McpServedTool tool;
  tool.target = std::make_shared<McpSkillTarget>();
  tool.name = "echo";
  tool.description = "Echoes.";
  config->tools.push_back(std::move(tool));
  return config;
}

// Whatever allocation of the connection's thread fails while a call is
// served, the call is answered whole, or that memory ran short, or not at
// all, and its slot is given back: the server's one slot serves the next
// call. Once the call has been admitted and its stream made, its shortage
// answer is ready, so it goes out even when nothing more can be allocated.
TEST(McpHttpCalls, AnswersAnAdmittedCallThatMemoryRanShortWithoutAllocating) {
  McpHttpService service(echo_server_config(), std::string(kServerToken),
                         {.max_running_calls = 1,
                          .max_waiting_calls = 0,
                          .run_call = [](McpToolInvocation) -> std::expected<base::JsonObject, JsonRpcError> {
                            return base::JsonObject{{"content", base::JsonArray{}}};
                          }});
  // Serves one connection that sends `requests` and then stops sending, on
  // this thread, allocations failing as `shortage` says (from the first of
  // the pair on, or only it); what the client got.
  long allocations = 0;
  const auto serve_once = [&](const std::string& requests, std::optional<std::pair<long, bool>> shortage,
                              bool* failed) {
    SocketPair pair;
    send_text(pair.client(), requests);
    ::shutdown(pair.client().get(), SHUT_WR);
    const std::optional<uint64_t> id = service.admit_connection(pair.server_fd());
    if (!id) return std::string("[no place]");
    const int fd = pair.release_server();
    {
      ShortAllocations short_memory(shortage ? shortage->first : std::numeric_limits<long>::max(),
                                    shortage ? shortage->second : true);
      service.serve_connection(fd, *id, false);
      if (failed != nullptr) *failed = ShortAllocations::failed();
      allocations = ShortAllocations::seen();
    }
    const std::string sent = read_to_end(pair.client());
    // A connection ended with the request unread is reset: nothing came.
    return sent == "[Connection reset by peer]" ? std::string() : sent;
  };
  // The run gives its slot back before its call has its answer, so a call
  // sent at once finds it free: a "busy" answer is a slot never given back.
  const auto& serve = serve_once;
  const std::string session = session_in(serve(authorised_request("POST", kAcceptBoth, kInitializeBody), {}, nullptr));
  ASSERT_FALSE(session.empty());
  const std::string call = session_request(
      session, R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})");
  // One connection: the call's answer says the connection ends, as one
  // call may hold every connection the server keeps open for calls.
  const std::string whole = event_stream_answer(R"({"id":2,"jsonrpc":"2.0","result":{"content":[]}})", false);
  const std::string shortage = event_stream_answer(shortage_answer("2"), false);
  const std::string unread_shortage = event_stream_answer(shortage_answer("null"), false);
  ASSERT_EQ(serve(call, {}, nullptr), whole);
  const long total = allocations;
  ASSERT_GT(total, 0);

  // Each allocation alone: memory comes back at once.
  for (long nth = 1; nth <= total; ++nth) {
    bool failed = false;
    const std::string sent = serve(call, std::pair(nth, true), &failed);
    EXPECT_TRUE(failed) << nth;
    EXPECT_TRUE(sent.empty() || sent == whole || sent == shortage || sent == unread_shortage)
        << "allocation " << nth << " alone: " << sent;
  }
  // Every allocation from one on, from the last back to the first that
  // leaves the call without its ready shortage answer: until then it is
  // answered, whole when its answer had gone out.
  long answered_short = 0;
  for (long nth = total; nth >= 1; --nth) {
    const std::string sent = serve(call, std::pair(nth, false), nullptr);
    if (sent.empty()) break;
    EXPECT_TRUE(sent == whole || sent == shortage) << "allocations from " << nth << " on: " << sent;
    if (sent == shortage) ++answered_short;
  }
  EXPECT_GT(answered_short, 0);
  EXPECT_EQ(serve(call, {}, nullptr), whole);
}

}  // namespace
}  // namespace zelk::mcp
