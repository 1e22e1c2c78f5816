#include "zelk/mcp/http_server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <new>
#include <optional>
#include <regex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/mcp/gated_skill_testing.h"
#include "zelk/process/child_process.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using process::UniqueFd;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kServerToken = "0123456789abcdef";
constexpr std::string_view kRefusalBody = "MCP HTTP bearer token required.\n";
// The refusal of a request without the token when it ends the connection.
const std::string kClosingRefusal =
    "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nConnection: close\r\nContent-Length: 32\r\n\r\n" +
    std::string(kRefusalBody);
// The refusal's head on a connection that stays open for the next request
// while idle for `idle_seconds`.
std::string refusal_head(int idle_seconds) {
  return fmt::format(
      "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Bearer\r\nKeep-Alive: timeout={}\r\nContent-Length: 32\r\n\r\n",
      idle_seconds);
}
std::string refusal(int idle_seconds) { return refusal_head(idle_seconds) + std::string(kRefusalBody); }
const std::string kTooLarge =
    "HTTP/1.1 413 Payload Too Large\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
    "Content-Length: 49\r\n\r\nPayload Too Large: the body is over 4194304 bytes";
const std::string kInitializeBody = R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{}})";
constexpr std::string_view kAcceptBoth = "Accept: application/json, text/event-stream\r\n";

// A request with the token, and the given method, fields and body.
std::string authorised_request(std::string_view method, std::string_view fields, std::string_view body) {
  return fmt::format(
      "{} /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}Content-Length: {}\r\n\r\n{}", method,
      kServerToken, fields, body.size(), body);
}

// The server in this process on a loopback port the system chose; its accept
// loop ends with the test.
class InProcessMcpHttp {
 public:
  explicit InProcessMcpHttp(const McpHttpLimits& limits, std::shared_ptr<const McpServerConfig> config = nullptr)
      : listener_(testing::listen_on_loopback()) {
    EXPECT_GE(listener_.fd, 0);
    if (!config) {
      auto empty = std::make_shared<McpServerConfig>();
      empty->name = "zelk-cli";
      empty->version = "0.6.6";
      config = std::move(empty);
    }
    loop_ = std::thread([this, config, limits] {
      std::string ended = serve_mcp_http_listener(listener_.fd, config, std::string(kServerToken), limits);
      std::lock_guard lock(mutex_);
      ended_ = std::move(ended);
    });
  }
  ~InProcessMcpHttp() {
    // Accepting fails from now on, which ends the loop; it closes the listener.
    ::shutdown(listener_.fd, SHUT_RDWR);
    loop_.join();
  }

  UniqueFd connect() const {
    UniqueFd fd(testing::connect_to_loopback(listener_.port));
    EXPECT_TRUE(fd.valid());
    return fd;
  }
  int port() const { return listener_.port; }
  // The text the accept loop ended with, or nothing while it runs.
  std::optional<std::string> ended() {
    std::lock_guard lock(mutex_);
    return ended_;
  }
  // The processor time the accept loop has used.
  std::chrono::nanoseconds accept_loop_cpu_time() {
    clockid_t clock;
    timespec used{};
    if (::pthread_getcpuclockid(loop_.native_handle(), &clock) != 0 || ::clock_gettime(clock, &used) != 0) return {};
    return std::chrono::seconds(used.tv_sec) + std::chrono::nanoseconds(used.tv_nsec);
  }

 private:
  testing::ListeningLoopbackSocket listener_;
  std::thread loop_;
  std::mutex mutex_;
  std::optional<std::string> ended_;
};

// Whether all of `text` could be sent.
bool send_text(const UniqueFd& fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::send(fd.get(), text.data(), text.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    text.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// What the server sent until it ended its side of the connection, followed
// by how the connection failed when it was not ended in order.
std::string read_to_end(const UniqueFd& fd) {
  std::string seen;
  while (true) {
    pollfd ready{fd.get(), POLLIN, 0};
    if (::poll(&ready, 1, 20000) <= 0) return seen + "[still open]";
    char buffer[4096];
    const ssize_t n = ::recv(fd.get(), buffer, sizeof buffer, 0);
    if (n == 0) return seen;
    if (n < 0) return seen + "[" + std::strerror(errno) + "]";
    seen.append(buffer, static_cast<size_t>(n));
  }
}

// The session an initialize answer opened, or "".
std::string session_in(const std::string& answer) {
  std::smatch session;
  if (!std::regex_search(answer, session, std::regex("\r\nMcp-Session-Id: ([0-9a-f]{32})\r\n"))) return "";
  return session[1];
}

// Opens the session's event stream on `connection`; whether it opened.
bool opens_event_stream(const UniqueFd& connection, const std::string& session) {
  const std::string fields = "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n";
  send_text(connection, authorised_request("GET", fields, ""));
  return testing::read_until(connection.get(), "retry: 3000\n\n\r\n", 20000ms).ends_with("retry: 3000\n\n\r\n");
}

// The addresses a listen text resolves to, written out, or "error: ...".
std::string resolved(std::string_view listen) {
  auto addresses = resolve_mcp_listen_address(listen);
  if (!addresses) return "error: " + addresses.error();
  std::string out;
  for (const sockaddr_storage& address : *addresses) {
    if (!out.empty()) out += " ";
    out += format_socket_address(address);
    out += is_loopback_address(address) ? " loopback" : " other";
  }
  return out;
}

TEST(McpHttpListen, ResolvesLiteralsNamesAndRefusals) {
  const std::pair<std::string, std::string> cases[] = {
      {"127.0.0.1:8080", "127.0.0.1:8080 loopback"},
      {"127.1.2.3:0", "127.1.2.3:0 loopback"},
      {"0.0.0.0:9", "0.0.0.0:9 other"},
      {"[::1]:65535", "[::1]:65535 loopback"},
      {"[::ffff:127.0.0.1]:80", "[::ffff:127.0.0.1]:80 other"},
      {"[::]:80", "[::]:80 other"},
      {"[fe80::1%1]:80", "[fe80::1]:80 other"},
      {"localhost:8081", "127.0.0.1:8081 loopback"},
      {"127.0.0.1", "error: invalid socket address"},
      {"127.0.0.1:99999", "error: invalid port value"},
      {"127.0.0.1:", "error: invalid port value"},
      {"127.0.0.1:8o", "error: invalid port value"},
  };
  for (const auto& [listen, expected] : cases) {
    const std::string got = resolved(listen);
    // localhost may also resolve to ::1 first; what matters is that it is loopback.
    if (listen.starts_with("localhost")) {
      EXPECT_NE(got.find(":8081 loopback"), std::string::npos) << got;
      EXPECT_EQ(got.find(" other"), std::string::npos) << got;
      continue;
    }
    EXPECT_EQ(got, expected) << listen;
  }
}

TEST(McpHttpGuard, MatchesOnlyTheExactBearerToken) {
  const std::string token = "0123456789abcdef";
  const std::pair<std::string, bool> cases[] = {
      {"Bearer 0123456789abcdef", true},
      {"bearer 0123456789abcdef", false},
      {"Bearer  0123456789abcdef", false},
      {"Bearer 0123456789abcdef ", false},
      {"Bearer 0123456789abcde", false},
      {"Bearer 0123456789abcdef0", false},
      {"Bearer 0123456789abcdeF", false},
      {"Basic 0123456789abcdef", false},
      {"Bearer", false},
      {"", false},
      {"Bearer 0123456789abcdef\x7f", false},
      {"Bearer \xc3\xa9", false},
  };
  for (const auto& [value, matches] : cases) EXPECT_EQ(bearer_token_matches(value, token), matches) << value;
  EXPECT_TRUE(bearer_token_matches("Bearer a\tb", "a\tb"));
}

TEST(McpHttpGuard, AllowsOnlyLoopbackHostNames) {
  const std::pair<std::string, bool> cases[] = {
      {"localhost", true},        {"LocalHost:8080", true},   {"127.0.0.1", true},
      {"127.0.0.1:1", true},      {"[::1]", true},            {"[::1]:8080", true},
      {"127.0.0.2", false},       {"evil.example.com", false}, {"localhost.evil", false},
      {"[::2]:80", false},        {"localhost:x", false},     {"", false},
      {"[::1", false},            {"::1", false},
  };
  for (const auto& [host, allowed] : cases) EXPECT_EQ(is_allowed_mcp_host(host), allowed) << host;
}

// HEAD gets the head a GET would get and no body, so what follows on the
// connection is read as the next answer (a refusal with the token closes it).
TEST(McpHttpServer, AnswersHeadWithTheHeadAlone) {
  InProcessMcpHttp server({});
  struct Case {
    std::string name;
    std::string requests;
    std::string answers;
  };
  const Case cases[] = {
      {"HEAD then GET without the token",
       "HEAD /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\nGET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n",
       refusal_head(10) + refusal(10)},
      {"HEAD with the token", authorised_request("HEAD", "", ""),
       "HTTP/1.1 405 Method Not Allowed\r\nContent-Type: text/plain; charset=utf-8\r\nAllow: GET, POST, DELETE\r\n"
       "Connection: close\r\nContent-Length: 19\r\n\r\n"},
      {"HEAD with the token from another host",
       fmt::format("HEAD /mcp HTTP/1.1\r\nHost: evil.example\r\nAuthorization: Bearer {}\r\n\r\n", kServerToken),
       "HTTP/1.1 403 Forbidden\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n"
       "Content-Length: 37\r\n\r\n"},
  };
  for (const Case& c : cases) {
    UniqueFd connection = server.connect();
    send_text(connection, c.requests);
    EXPECT_EQ(testing::read_until(connection.get(), "required.\n", 20000ms), c.answers) << c.name;
  }
}

// Many clients without the token, each holding back the last byte of a body
// at the size limit, make the server hold nothing of those bodies; one whose
// body is over the limit is answered and let go.
TEST(McpHttpServer, ReadsPastRefusedBodiesWithoutHoldingThem) {
  InProcessMcpHttp server({.request_head_deadline = 120s});
  constexpr size_t kClients = 24;
  const std::string body(kMcpHttpBodyLimit - 1, 'x');
  const std::string head = fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n",
                                       kMcpHttpBodyLimit);
  std::vector<UniqueFd> clients;
  clients.reserve(kClients);
  const long before = testing::resident_kib(::getpid());
  for (size_t i = 0; i < kClients; ++i) {
    clients.push_back(server.connect());
    send_text(clients.back(), head);
    send_text(clients.back(), body);
  }
  // Once the server has read every byte sent, the bodies are either held or gone.
  const auto deadline = Clock::now() + 120s;
  while (testing::unread_tcp_bytes_on_port(server.port()) > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(testing::unread_tcp_bytes_on_port(server.port()), 0);
  const long grown_kib = testing::resident_kib(::getpid()) - before;
  // Threads and buffers of the connections are a few hundred KiB each.
  EXPECT_LT(grown_kib, static_cast<long>(kClients * kMcpHttpBodyLimit / 1024 / 4));
  for (const UniqueFd& client : clients) EXPECT_EQ(testing::read_until(client.get(), "\x01", 100ms), refusal(120));

  UniqueFd over = server.connect();
  send_text(over, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000000\r\n\r\nabc");
  EXPECT_EQ(testing::read_until_closed(over.get(), 20s), kClosingRefusal);
  UniqueFd next = server.connect();
  send_text(next, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(testing::read_until(next.get(), "required.\n", 20000ms), refusal(120));
}

// Until a client has shown the token it has a fixed time for each request:
// a head that does not arrive whole, a connection left idle between
// requests, and a refused body that stops coming each end the connection.
TEST(McpHttpServer, EndsAConnectionWhoseRequestDoesNotArriveInTime) {
  constexpr auto kDeadline = 1000ms;
  InProcessMcpHttp server({.request_head_deadline = kDeadline});
  struct Case {
    std::string name;
    std::string sent;
    std::string answered;
  };
  const Case cases[] = {
      {"nothing", "", ""},
      {"half a head", "POST /mcp HTTP/1.1\r\nHost: 12", ""},
      {"idle after a refusal", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", refusal(1)},
      {"part of a refused body", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 10\r\n\r\n{\"a\"", refusal(1)},
  };
  std::vector<UniqueFd> connections;
  const auto start = Clock::now();
  for (const Case& c : cases) {
    connections.push_back(server.connect());
    send_text(connections.back(), c.sent);
  }
  for (size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(testing::read_until_closed(connections[i].get(), 30s), cases[i].answered) << cases[i].name;
    EXPECT_GE(Clock::now() - start, kDeadline) << cases[i].name;
  }
}

// A client with the token keeps its own pace: its body may come late, and
// the session's event stream stays open as long as the session lives.
TEST(McpHttpServer, HoldsAClientWithTheTokenToNoHeadDeadline) {
  constexpr auto kDeadline = 300ms;
  InProcessMcpHttp server({.request_head_deadline = kDeadline});
  UniqueFd client = server.connect();
  const std::string initialize = authorised_request("POST", kAcceptBoth, kInitializeBody);
  send_text(client, initialize.substr(0, initialize.size() - kInitializeBody.size()));
  std::this_thread::sleep_for(3 * kDeadline);
  send_text(client, kInitializeBody);
  const std::string answer = testing::read_until(client.get(), "0\r\n\r\n", 20000ms);
  const std::string session = session_in(answer);
  ASSERT_NE(session, "") << answer;

  ASSERT_TRUE(opens_event_stream(client, session));
  std::this_thread::sleep_for(3 * kDeadline);
  EXPECT_TRUE(testing::still_open(client.get()));
  UniqueFd other = server.connect();
  send_text(other, authorised_request("DELETE", "Mcp-Session-Id: " + session + "\r\n", ""));
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms), "0\r\n\r\n");
}

// When every connection is taken, a new one takes the place of the one that
// has waited longest for a request without showing the token; a client in
// the middle of a request with the token is never put out.
TEST(McpHttpServer, StalledConnectionsGiveWayToNewClients) {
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
TEST(McpHttpServer, PutsOutAStalledConnectionBeforeOneKeptOpenForItsClient) {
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
TEST(McpHttpServer, NeverPutsOutAConnectionWhoseRequestHasCome) {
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

// The server's end of `client`'s connection, among this process's descriptors; -1 when none is.
int server_end_of(const UniqueFd& client) {
  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(client.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(entry.path().filename().string());
    sockaddr_in peer{};
    length = sizeof peer;
    if (fd != client.get() && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
        peer.sin_family == AF_INET && peer.sin_port == local.sin_port && peer.sin_addr.s_addr == local.sin_addr.s_addr) {
      return fd;
    }
  }
  return -1;
}

// Each answer leaves in one write, and the server's socket sends what it is
// given at once: an answer in pieces would otherwise wait for the client to
// acknowledge the first, which a client may delay by tens of milliseconds.
TEST(McpHttpServer, SendsEachAnswerInOneSegment) {
  InProcessMcpHttp server({});
  UniqueFd client = server.connect();
  // The segments that carried the answer to `request`, read up to `end`.
  const auto answer_segments = [&](const std::string& request, const std::string& end, std::string* answer = nullptr) {
    const long before = testing::tcp_data_segments_received(client.get());
    send_text(client, request);
    const std::string got = testing::read_until(client.get(), end, 20000ms);
    EXPECT_TRUE(got.ends_with(end)) << got;
    if (answer != nullptr) *answer = got;
    return testing::tcp_data_segments_received(client.get()) - before;
  };
  EXPECT_EQ(answer_segments("GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", std::string(kRefusalBody)), 1);
  std::string initialized;
  EXPECT_EQ(answer_segments(authorised_request("POST", kAcceptBoth, kInitializeBody), "0\r\n\r\n", &initialized), 1);
  const std::string session = "Mcp-Session-Id: " + session_in(initialized) + "\r\n";
  const std::pair<std::string, std::string> exchanges[] = {
      {authorised_request("POST", std::string(kAcceptBoth) + session,
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       "Content-Length: 0\r\n\r\n"},
      {authorised_request("POST", std::string(kAcceptBoth) + session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
       "0\r\n\r\n"},
      {authorised_request("POST", std::string(kAcceptBoth) + session,
                          R"({"jsonrpc":"2.0","id":3,"method":"tools/list"})"),
       "0\r\n\r\n"},
      {authorised_request("DELETE", session, ""), "Content-Length: 0\r\n\r\n"},
  };
  for (const auto& [request, end] : exchanges) EXPECT_EQ(answer_segments(request, end), 1) << request;

  const int server_end = server_end_of(client);
  ASSERT_GE(server_end, 0);
  int no_delay = 0;
  socklen_t length = sizeof no_delay;
  ASSERT_EQ(::getsockopt(server_end, IPPROTO_TCP, TCP_NODELAY, &no_delay, &length), 0);
  EXPECT_NE(no_delay, 0);
}

// An answer that ends the connection before the request's body has been
// read reaches the client whole, whether it sends its whole body first or
// reads as it sends: the server shuts its sending side and reads past what
// still comes before closing, so the connection is not reset under the
// answer.
TEST(McpHttpServer, AnswersATooLargeRequestWholeBeforeLettingItsClientGo) {
  InProcessMcpHttp server({});
  const std::string body(kMcpHttpBodyLimit + 1048576, 'x');
  const std::string token = fmt::format("Authorization: Bearer {}\r\n", kServerToken);
  const std::string length = fmt::format("Content-Length: {}\r\n", body.size());
  const std::string chunked = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", body.size(), body);
  struct Case {
    std::string name;
    std::string fields;
    const std::string* body;
    std::string answer;
  };
  const Case cases[] = {
      {"without the token", length, &body, kClosingRefusal},
      {"with the token", token + std::string(kAcceptBoth) + length, &body, kTooLarge},
      {"chunked, with the token", token + std::string(kAcceptBoth) + "Transfer-Encoding: chunked\r\n", &chunked,
       kTooLarge},
  };
  for (const Case& c : cases) {
    UniqueFd client = server.connect();
    EXPECT_TRUE(send_text(client, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n" + *c.body)) << c.name;
    EXPECT_EQ(read_to_end(client), c.answer) << c.name;
  }
}

// After such an answer the server reads past what still comes only for a
// short time and up to a bounded amount: a client that keeps sending,
// slowly or as fast as it can, is let go.
TEST(McpHttpServer, LetsGoOfARefusedClientThatKeepsSending) {
  InProcessMcpHttp server({});
  struct Case {
    std::string name;
    size_t piece;
    int pause_ms;
  };
  const Case cases[] = {{"a byte at a time", 1, 100}, {"as fast as it can", 65536, 0}};
  for (const Case& c : cases) {
    UniqueFd client = server.connect();
    send_text(client, "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000000\r\n\r\n");
    EXPECT_EQ(testing::read_until(client.get(), std::string(kRefusalBody), 20000ms), kClosingRefusal) << c.name;
    const std::string piece(c.piece, 'x');
    bool let_go = false;
    for (const auto until = Clock::now() + 30s; !let_go && Clock::now() < until;) {
      const ssize_t n = ::send(client.get(), piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      let_go = n < 0 && errno != EAGAIN && errno != EWOULDBLOCK;
      // Waits for the pause or for room to send, and sees an ended connection either way.
      pollfd ready{client.get(), static_cast<short>(c.pause_ms > 0 ? 0 : POLLOUT), 0};
      if (!let_go && ::poll(&ready, 1, c.pause_ms > 0 ? c.pause_ms : 1000) > 0) {
        let_go = (ready.revents & (POLLERR | POLLHUP)) != 0;
      }
    }
    EXPECT_TRUE(let_go) << c.name;
  }
}

// A client with the token that waits for leave to send its body gets it
// before the body is read; refusals come at once instead, without leave.
TEST(McpHttpServer, InvitesTheBodyOfAnAuthorisedRequestThatWaitsForLeave) {
  InProcessMcpHttp server({});
  const std::string expect = std::string(kAcceptBoth) + "Expect: 100-continue\r\n";
  const std::string initialize = authorised_request("POST", expect, kInitializeBody);
  const std::string head = initialize.substr(0, initialize.size() - kInitializeBody.size());
  UniqueFd client = server.connect();
  send_text(client, head);
  EXPECT_EQ(testing::read_until(client.get(), "\r\n\r\n", 20000ms), "HTTP/1.1 100 Continue\r\n\r\n");
  send_text(client, kInitializeBody);
  EXPECT_THAT(testing::read_until(client.get(), "0\r\n\r\n", 20000ms), ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));

  const std::pair<std::string, std::string> refused[] = {
      {"POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n",
       kClosingRefusal},
      {fmt::format("POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer {}\r\n{}Content-Length: {}\r\n\r\n",
                   kServerToken, expect, kMcpHttpBodyLimit + 1),
       kTooLarge},
  };
  for (const auto& [request, answer] : refused) {
    UniqueFd refused_client = server.connect();
    send_text(refused_client, request);
    EXPECT_EQ(read_to_end(refused_client), answer) << request;
  }
}

// Every answer after which the connection stays open says how long the
// server keeps it idle, so a client that keeps idle connections longer
// closes it first instead of sending a request as the server closes it.
TEST(McpHttpServer, SaysItsIdleLimitOnTheAnswersThatKeepTheConnection) {
  InProcessMcpHttp server({.request_head_deadline = 7s});
  UniqueFd first = server.connect();
  send_text(first, authorised_request("POST", kAcceptBoth, kInitializeBody));
  const std::string initialized = testing::read_until(first.get(), "0\r\n\r\n", 20000ms);
  EXPECT_THAT(initialized, ::testing::HasSubstr("\r\nKeep-Alive: timeout=7\r\n"));
  const std::string session = "Mcp-Session-Id: " + session_in(initialized) + "\r\n";
  struct Case {
    std::string name;
    std::string request;
    bool kept;
  };
  const Case cases[] = {
      {"refused", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", true},
      {"refused, the client closing", "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n", false},
      {"refused, over the limit", "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4194305\r\n\r\n", false},
      {"notification",
       authorised_request("POST", std::string(kAcceptBoth) + session,
                          R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       true},
      {"ping",
       authorised_request("POST", std::string(kAcceptBoth) + session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"),
       true},
      {"not JSON", authorised_request("POST", std::string(kAcceptBoth) + session, "{"), true},
      {"PUT", authorised_request("PUT", "", ""), false},
      {"unknown session", authorised_request("DELETE", "Mcp-Session-Id: 00\r\n", ""), false},
      {"DELETE", authorised_request("DELETE", session, ""), true},
  };
  for (const Case& c : cases) {
    UniqueFd client = server.connect();
    send_text(client, c.request);
    const std::string head = testing::read_until(client.get(), "\r\n\r\n", 20000ms);
    EXPECT_EQ(head.find("\r\nKeep-Alive: timeout=7\r\n") != std::string::npos, c.kept) << c.name << "\n" << head;
  }
}

// A request with the token in `session` carrying `body`.
std::string session_request(const std::string& session, std::string_view body) {
  return authorised_request("POST", std::string(kAcceptBoth) + "Mcp-Session-Id: " + session + "\r\n", body);
}

// A tools/call request of the gated tool with JSON-RPC id `id` in `session`.
std::string gated_call(const std::string& session, int id) {
  return session_request(
      session,
      fmt::format(R"({{"jsonrpc":"2.0","id":{},"method":"tools/call","params":{{"name":"gated","arguments":{{}}}}}})", id));
}

// The event stream that answers with `message` alone: on a connection that
// stays open (idle for at most 10 seconds), or on one that ends after it.
std::string event_stream_answer(std::string_view message, bool stays_open) {
  const std::string event = fmt::format("event: message\ndata: {}\n\n", message);
  return fmt::format(
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n{}"
      "Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n",
      stays_open ? "Keep-Alive: timeout=10\r\n" : "Connection: close\r\n", event.size(), event);
}

std::string busy_answer(int id) {
  return fmt::format(
      R"({{"error":{{"code":-32603,"message":"MCP server is busy: too many tool calls are waiting. Try again later."}},"id":{},"jsonrpc":"2.0"}})",
      id);
}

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

// Accepting with no descriptor left neither ends the server nor keeps it
// busy: it waits, and accepts the waiting connection once a descriptor is free.
TEST(McpHttpServer, GoesOnAcceptingOnceADescriptorIsFreeAfterTheTableRanFull) {
  InProcessMcpHttp server({});
  // Made before the table is full; connecting takes no descriptor.
  UniqueFd first(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  UniqueFd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(first.valid());
  ASSERT_TRUE(client.valid());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(server.port()));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const auto connect_and_initialize = [&](const UniqueFd& fd) {
    ASSERT_EQ(::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    send_text(fd, authorised_request("POST", kAcceptBoth, kInitializeBody));
  };
  std::string answer;
  {
    testing::FullDescriptorTable full;
    ASSERT_TRUE(full.filled());
    // An accept already waiting when the table filled returns the number it
    // holds; once that connection is served, no descriptor is left.
    if (full.a_number_is_held_back()) {
      connect_and_initialize(first);
      EXPECT_THAT(testing::read_until(first.get(), "0\r\n\r\n", 20000ms),
                  ::testing::StartsWith("HTTP/1.1 200 OK\r\n"));
    }
    connect_and_initialize(client);
    const auto cpu_before = server.accept_loop_cpu_time();
    std::this_thread::sleep_for(3s);
    EXPECT_EQ(server.ended(), std::nullopt);
    // Waiting, not trying again and again: a loop that spun would have used
    // most of those seconds.
    EXPECT_LT(server.accept_loop_cpu_time() - cpu_before, 1s);
    EXPECT_EQ(testing::read_until(client.get(), "\r\n", 100ms), "");
    full.free_one();
    answer = testing::read_until(client.get(), "0\r\n\r\n", 20000ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("serverInfo":{"name":"zelk-cli","version":"0.6.6"})"));
  UniqueFd next = server.connect();
  send_text(next, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(testing::read_until(next.get(), "required.\n", 20000ms), refusal(10));
  EXPECT_EQ(server.ended(), std::nullopt);
}

// A request without the token on a crowded server ends its connection, and
// its refusal says so, as every answer after which the connection ends does.
TEST(McpHttpServer, SaysTheConnectionEndsOnARefusalOnACrowdedServer) {
  InProcessMcpHttp server({.max_running_calls = 1, .max_waiting_calls = 0});
  UniqueFd client = server.connect();
  send_text(client, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(read_to_end(client), kClosingRefusal);
}

const std::string kShortageAnswer =
    R"({"error":{"code":-32603,"message":"MCP server is out of memory: the request could not be served. Try again later."},"id":1,"jsonrpc":"2.0"})";

// A call whose run runs short of memory is answered so on its own stream,
// and the connection and the server serve on: a ping, and the next call in
// full once memory is back.
TEST(McpHttpServer, AnswersACallThatRanShortOfMemoryAndServesOn) {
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
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms), event_stream_answer(kShortageAnswer, true));
  send_text(client, session_request(session, R"({"jsonrpc":"2.0","id":2,"method":"ping"})"));
  EXPECT_EQ(testing::read_until(client.get(), "0\r\n\r\n", 20000ms),
            event_stream_answer(R"({"id":2,"jsonrpc":"2.0","result":{}})", true));
  send_text(client, gated_call(session, 3));
  EXPECT_THAT(testing::read_until(client.get(), "0\r\n\r\n", 60000ms),
              ::testing::HasSubstr(R"("id":3,"jsonrpc":"2.0","result":{"content":[{"text":"passed\n")"));
  EXPECT_EQ(gated.started(), 1u);
  EXPECT_EQ(server.ended(), std::nullopt);
}

// A request on a new connection, with every place taken by event streams:
// answered once a stream's client has closed it (its place comes free at
// once), and, while every stream is still open, by putting out the stream
// open longest, whose client may open another.
TEST(McpHttpServer, EventStreamsGiveTheirPlacesBackOnceClosedAndToNewClients) {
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
