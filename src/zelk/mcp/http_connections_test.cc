#include "zelk/mcp/http_connections.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "zelk/mcp/http_server_testing.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using process::UniqueFd;
using Clock = std::chrono::steady_clock;

// When every connection is taken, a new one takes the place of the one that
// has waited longest for a request without showing the token; a client in
// the middle of a request with the token is never put out.
TEST(McpHttpConnections, StalledConnectionsGiveWayToNewClients) {
  InProcessMcpHttp server({.request_head_deadline = 120s, .max_connections = 3});
  const std::string half_head = "POST /mcp HTTP/1.1\r\nHost: 12";
  UniqueFd streaming = server.connect();
  send_text(streaming, authorised_request("POST", kAcceptBoth, kInitializeBody));
  const std::string answer = testing::read_until(streaming.get(), "0\r\n\r\n", 20000ms);
  ASSERT_TRUE(opens_event_stream(streaming, session_in(answer))) << answer;

  UniqueFd first = server.connect();
  send_text(first, half_head);
  UniqueFd second = server.connect();
  send_text(second, half_head);
  UniqueFd third = server.connect();
  send_text(third, half_head);
  EXPECT_EQ(testing::read_until_closed(first.get(), 30s), "");
  EXPECT_TRUE(testing::still_open(second.get()));
  EXPECT_TRUE(testing::still_open(third.get()));

  UniqueFd client = server.connect();
  send_text(client, authorised_request("POST", kAcceptBoth, kInitializeBody));
  EXPECT_THAT(testing::read_until(client.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(testing::read_until_closed(second.get(), 30s), "");
  EXPECT_TRUE(testing::still_open(third.get()));
  EXPECT_TRUE(testing::still_open(streaming.get()));
}

// With one place left, a connection stalls in the middle of its request's
// head: a newcomer puts it out, its client sees the connection end with no
// answer, and the newcomer's request (`request`) is answered.
void expect_a_newcomer_puts_out_a_stalled_connection(const InProcessMcpHttp& server, const std::string& request) {
  UniqueFd stalled = server.connect();
  send_text(stalled, "POST /mcp HTTP/1.1\r\nHost: 12");
  UniqueFd newcomer = server.connect();
  send_text(newcomer, request);
  EXPECT_EQ(testing::read_until_closed(stalled.get(), 20s), "");
  EXPECT_THAT(testing::read_until(newcomer.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// A newcomer puts out a connection that never showed the token before one
// kept open after an answer with the token, however long that one has been
// idle: its client may send its next request on it at any moment.
TEST(McpHttpConnections, PutsOutAStalledConnectionBeforeOneKeptOpenForItsClient) {
  InProcessMcpHttp server({.request_head_deadline = 120s, .max_connections = 2});
  const std::string initialize = authorised_request("POST", kAcceptBoth, kInitializeBody);
  UniqueFd kept = server.connect();
  send_text(kept, initialize);
  ASSERT_THAT(testing::read_until(kept.get(), "0\r\n\r\n", 20000ms),
              ::testing::HasSubstr("\r\nKeep-Alive: timeout=120\r\n"));
  expect_a_newcomer_puts_out_a_stalled_connection(server, initialize);
  send_text(kept, initialize);
  EXPECT_THAT(testing::read_until(kept.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}

// Threads of this process held in a signal handler until released: threads
// the system does not run for a while, as on a loaded machine.
class HeldThreads {
 public:
  HeldThreads() {
    EXPECT_EQ(::pipe2(held_, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(released_, O_CLOEXEC), 0);
    struct sigaction hold {};
    hold.sa_handler = [](int) {
      char byte = 0;
      (void)!::write(held_[1], &byte, 1);
      (void)!::read(released_[0], &byte, 1);
    };
    ::sigemptyset(&hold.sa_mask);
    ::sigaction(SIGUSR2, &hold, &saved_);
  }
  ~HeldThreads() {
    release();
    ::sigaction(SIGUSR2, &saved_, nullptr);
    for (int fd : {held_[0], held_[1], released_[0], released_[1]}) ::close(fd);
  }
  HeldThreads(const HeldThreads&) = delete;
  HeldThreads& operator=(const HeldThreads&) = delete;

  // Holds the thread `tid` once it has entered the handler.
  bool hold(pid_t tid) {
    if (::syscall(SYS_tgkill, ::getpid(), tid, SIGUSR2) != 0) return false;
    pollfd entered{held_[0], POLLIN, 0};
    char byte = 0;
    if (::poll(&entered, 1, 20000) != 1 || ::read(held_[0], &byte, 1) != 1) return false;
    ++holding_;
    return true;
  }
  void release() {
    for (; holding_ > 0; --holding_) (void)!::write(released_[1], "r", 1);
  }

  // This process's threads.
  static std::set<pid_t> threads() {
    std::set<pid_t> ids;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
      ids.insert(std::stoi(entry.path().filename().string()));
    }
    return ids;
  }
  // A thread not among `before`, once one has started.
  static std::optional<pid_t> new_thread(const std::set<pid_t>& before) {
    for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      for (pid_t id : threads()) {
        if (!before.contains(id)) return id;
      }
    }
    return std::nullopt;
  }

 private:
  static inline int held_[2] = {-1, -1};
  static inline int released_[2] = {-1, -1};
  struct sigaction saved_ {};
  int holding_ = 0;
};

// A connection whose request has come while its thread has not run yet (a
// loaded machine) is not idle: a newcomer puts out one that truly waits for
// a request, never it, and its request is answered once its thread runs.
TEST(McpHttpConnections, NeverPutsOutAConnectionWhoseRequestHasCome) {
  InProcessMcpHttp server({.request_head_deadline = 120s, .max_connections = 2});
  const std::string initialize = authorised_request("POST", kAcceptBoth, kInitializeBody);
  HeldThreads held;
  const std::set<pid_t> before = HeldThreads::threads();
  UniqueFd late = server.connect();
  const std::optional<pid_t> late_thread = HeldThreads::new_thread(before);
  ASSERT_TRUE(late_thread.has_value());
  ASSERT_TRUE(held.hold(*late_thread));
  send_text(late, initialize);
  expect_a_newcomer_puts_out_a_stalled_connection(server, initialize);
  held.release();
  EXPECT_THAT(testing::read_until(late.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
}
// A request on a new connection, with every place taken by event streams:
// answered once a stream's client has closed it (its place comes free at
// once), and, while every stream is still open, by putting out the stream
// open longest, whose client may open another.
TEST(McpHttpConnections, EventStreamsGiveTheirPlacesBackOnceClosedAndToNewClients) {
  InProcessMcpHttp server({.request_head_deadline = 120s, .max_connections = 2});
  std::string session;
  {
    UniqueFd opening = server.connect();
    send_text(opening, authorised_request("POST", kAcceptBoth, kInitializeBody));
    session = session_in(testing::read_until(opening.get(), "0\r\n\r\n", 20000ms));
  }
  ASSERT_FALSE(session.empty());
  UniqueFd first = server.connect();
  ASSERT_TRUE(opens_event_stream(first, session));
  UniqueFd second = server.connect();
  ASSERT_TRUE(opens_event_stream(second, session));
  const std::string ping = session_request(session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})");

  first = UniqueFd();
  UniqueFd pinger = server.connect();
  send_text(pinger, ping);
  EXPECT_THAT(testing::read_until(pinger.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  pinger = UniqueFd();

  UniqueFd third = server.connect();
  ASSERT_TRUE(opens_event_stream(third, session));
  // Both places carry open streams; the second's has been open longest.
  UniqueFd newcomer = server.connect();
  send_text(newcomer, ping);
  EXPECT_THAT(testing::read_until(newcomer.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
  EXPECT_EQ(read_to_end(second), "");
  EXPECT_TRUE(testing::still_open(third.get()));
}
}  // namespace
}  // namespace zelk::mcp
