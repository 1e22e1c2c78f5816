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
#include <memory>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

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
  // Whether the thread `tid` waits in poll for what it reads, within 20
  // seconds: held there, it holds no lock another thread may need (one held
  // at any other point may be in the allocator).
  static bool waits_in_poll(pid_t tid) {
    const std::string syscall = "/proc/self/task/" + std::to_string(tid) + "/syscall";
    for (const auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
      std::ifstream in(syscall);
      long number = -1;
      if (in >> number && (number == SYS_poll || number == SYS_ppoll)) return true;
    }
    return false;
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
  ASSERT_TRUE(HeldThreads::waits_in_poll(*late_thread));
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

// Waits up to `longest` until one of `pairs` has been ended by the server's
// side: its index, or nothing.
std::optional<size_t> first_put_out(const std::vector<SocketPair*>& pairs, std::chrono::milliseconds longest) {
  for (const auto until = Clock::now() + longest; Clock::now() < until; std::this_thread::sleep_for(5ms)) {
    for (size_t i = 0; i < pairs.size(); ++i) {
      if (pairs[i]->ended_by_server()) return i;
    }
  }
  return std::nullopt;
}

// With every place taken, each newcomer puts out one waiting connection,
// past its grace: first one that has had its last answer, then one that
// never showed the token, then one kept open after an answer with the
// token, and last one that carries an event stream; of one kind, the one
// that has waited longest. One that is put out is told so by every later
// mark, and its place comes free when it is forgotten.
TEST(McpHttpConnections, PutsOutWaitingConnectionsInTheOrderOfWhatTheyWaitFor) {
  McpHttpConnections places(5, 5);
  SocketPair closing, fresh, kept_later, kept_earlier, streaming;
  const auto admit = [&](SocketPair& pair) {
    const std::optional<uint64_t> id = places.admit(pair.server_fd());
    EXPECT_TRUE(id.has_value());
    return id.value_or(~0ull);
  };
  const uint64_t closing_id = admit(closing);
  const uint64_t fresh_id = admit(fresh);
  const uint64_t kept_later_id = admit(kept_later);
  const uint64_t kept_earlier_id = admit(kept_earlier);
  const uint64_t streaming_id = admit(streaming);
  for (uint64_t id : {closing_id, kept_earlier_id, kept_later_id, streaming_id}) {
    ASSERT_TRUE(places.begin_authorised_request(id));
  }
  ASSERT_TRUE(places.begin_stream(streaming_id));
  ASSERT_TRUE(places.await_request(kept_earlier_id, false).has_value());
  std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(places.await_request(kept_later_id, false).has_value());
  ASSERT_TRUE(places.begin_closing(closing_id));
  EXPECT_TRUE(places.crowded());
  // Every one past the grace a newcomer gives a waiting connection.
  std::this_thread::sleep_for(1100ms);

  const std::vector<SocketPair*> pairs = {&closing, &fresh, &kept_earlier, &kept_later, &streaming};
  const uint64_t ids[] = {closing_id, fresh_id, kept_earlier_id, kept_later_id, streaming_id};
  const char* names[] = {"closing", "never showed the token", "kept, waiting longer", "kept", "streaming"};
  std::vector<std::unique_ptr<SocketPair>> newcomers;
  for (size_t expected = 0; expected < pairs.size(); ++expected) {
    newcomers.push_back(std::make_unique<SocketPair>());
    std::optional<uint64_t> admitted;
    std::thread newcomer([&] { admitted = places.admit(newcomers.back()->server_fd()); });
    // Of those not put out yet.
    const std::vector<SocketPair*> left(pairs.begin() + static_cast<long>(expected), pairs.end());
    const std::optional<size_t> found = first_put_out(left, 10000ms);
    ASSERT_TRUE(found.has_value()) << names[expected];
    const std::optional<size_t> put_out = expected + *found;
    EXPECT_EQ(*put_out, expected) << "put out: " << names[*put_out] << "; expected: " << names[expected];
    const uint64_t id = ids[*put_out];
    EXPECT_EQ(places.await_request(id, false), std::nullopt) << names[*put_out];
    EXPECT_FALSE(places.begin_authorised_request(id)) << names[*put_out];
    EXPECT_FALSE(places.begin_stream(id)) << names[*put_out];
    EXPECT_FALSE(places.begin_closing(id)) << names[*put_out];
    // Until the one put out is forgotten, the newcomer waits for its place.
    std::this_thread::sleep_for(50ms);
    places.forget(id);
    newcomer.join();
    ASSERT_TRUE(admitted.has_value()) << names[expected];
    // The newcomer is busy with a request with the token: never put out.
    ASSERT_TRUE(places.begin_authorised_request(*admitted));
    ASSERT_EQ(pairs[*put_out]->ended_by_server(), true);
  }
  for (const auto& newcomer : newcomers) EXPECT_FALSE(newcomer->ended_by_server());
}

// A connection waits its grace after admission before a newcomer may put it
// out; a connection busy with a request with the token, or one whose request
// has come but not been read, is never put out, and with only such
// connections a newcomer gets no place after the eviction wait. One that
// ends meanwhile lets the newcomer in at once.
TEST(McpHttpConnections, GivesNewcomersOnlyWaitingConnectionsPastTheirGrace) {
  {
    McpHttpConnections places(1, 1);
    SocketPair waiting, newcomer;
    const auto start = Clock::now();
    const std::optional<uint64_t> waiting_id = places.admit(waiting.server_fd());
    ASSERT_TRUE(waiting_id.has_value());
    std::optional<uint64_t> admitted;
    std::thread admitting([&] { admitted = places.admit(newcomer.server_fd()); });
    ASSERT_EQ(first_put_out({&waiting}, 10000ms), 0u);
    EXPECT_GE(Clock::now() - start, 1s);
    places.forget(*waiting_id);
    admitting.join();
    EXPECT_TRUE(admitted.has_value());
  }
  McpHttpConnections places(2, 2);
  SocketPair busy, unread, refused, late;
  const std::optional<uint64_t> busy_id = places.admit(busy.server_fd());
  const std::optional<uint64_t> unread_id = places.admit(unread.server_fd());
  ASSERT_TRUE(busy_id && unread_id);
  ASSERT_TRUE(places.begin_authorised_request(*busy_id));
  ASSERT_TRUE(send_text(unread.client(), "POST /mcp HTTP/1.1\r\n"));
  std::this_thread::sleep_for(1100ms);
  const auto asked = Clock::now();
  EXPECT_EQ(places.admit(refused.server_fd()), std::nullopt);
  EXPECT_GE(Clock::now() - asked, 5s);
  EXPECT_FALSE(busy.ended_by_server());
  EXPECT_FALSE(unread.ended_by_server());

  std::optional<uint64_t> admitted;
  const auto waited_from = Clock::now();
  std::thread admitting([&] { admitted = places.admit(late.server_fd()); });
  std::this_thread::sleep_for(200ms);
  places.forget(*busy_id);
  admitting.join();
  EXPECT_TRUE(admitted.has_value());
  EXPECT_LT(Clock::now() - waited_from, 4s);
  EXPECT_FALSE(unread.ended_by_server());
}

// The server is crowded from as many connections as calls may hold; and a
// wait for a closed descriptor ends when one is counted, or after its longest.
TEST(McpHttpConnections, CountsCrowdingAndClosedDescriptors) {
  McpHttpConnections places(3, 2);
  SocketPair first, second;
  const std::optional<uint64_t> first_id = places.admit(first.server_fd());
  EXPECT_FALSE(places.crowded());
  const std::optional<uint64_t> second_id = places.admit(second.server_fd());
  ASSERT_TRUE(first_id && second_id);
  EXPECT_TRUE(places.crowded());
  places.forget(*first_id);
  EXPECT_FALSE(places.crowded());

  const uint64_t seen = places.descriptors_closed();
  auto started = Clock::now();
  places.await_closed_descriptor(seen, 300ms);
  EXPECT_GE(Clock::now() - started, 300ms);
  std::thread closer([&] {
    std::this_thread::sleep_for(100ms);
    places.count_closed_descriptor();
  });
  started = Clock::now();
  places.await_closed_descriptor(seen, 20000ms);
  EXPECT_LT(Clock::now() - started, 10s);
  closer.join();
  EXPECT_EQ(places.descriptors_closed(), seen + 1);
}

}  // namespace
}  // namespace zelk::mcp
