#include "zelk/mcp/http_routing.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "support/test_support.h"
#include "zelk/mcp/http_server_testing.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using process::UniqueFd;
using Clock = std::chrono::steady_clock;

// HEAD gets the head a GET would get and no body, so what follows on the
// connection is read as the next answer (a refusal with the token closes it).
TEST(McpHttpRouting, AnswersHeadWithTheHeadAlone) {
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
TEST(McpHttpRouting, ReadsPastRefusedBodiesWithoutHoldingThem) {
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
TEST(McpHttpRouting, EndsAConnectionWhoseRequestDoesNotArriveInTime) {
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
TEST(McpHttpRouting, HoldsAClientWithTheTokenToNoHeadDeadline) {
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
TEST(McpHttpRouting, SendsEachAnswerInOneSegment) {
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
TEST(McpHttpRouting, AnswersATooLargeRequestWholeBeforeLettingItsClientGo) {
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
TEST(McpHttpRouting, LetsGoOfARefusedClientThatKeepsSending) {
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
TEST(McpHttpRouting, InvitesTheBodyOfAnAuthorisedRequestThatWaitsForLeave) {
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
TEST(McpHttpRouting, SaysItsIdleLimitOnTheAnswersThatKeepTheConnection) {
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
// A request without the token on a crowded server ends its connection, and
// its refusal says so, as every answer after which the connection ends does.
TEST(McpHttpRouting, SaysTheConnectionEndsOnARefusalOnACrowdedServer) {
  InProcessMcpHttp server({.max_running_calls = 1, .max_waiting_calls = 0});
  UniqueFd client = server.connect();
  send_text(client, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  EXPECT_EQ(read_to_end(client), kClosingRefusal);
}


// A plain answer: its status line, its fields and its body.
std::string plain_answer(std::string_view status, std::string_view fields, std::string_view body) {
  return fmt::format("HTTP/1.1 {}\r\n{}{}Content-Length: {}\r\n\r\n{}", status,
                     body.empty() ? "" : "Content-Type: text/plain; charset=utf-8\r\n", fields, body.size(), body);
}

// Each request with the token comes to its answer by its method, its fields
// and its session, whatever its path: the Host and Accept checks, a session
// id required and known, GET to the session's stream, DELETE to its end,
// and POST to its handler. Every answer is exact, and a refusal ends the
// connection and says so.
TEST(McpHttpRouting, AnswersEachRequestByItsMethodFieldsAndSession) {
  InProcessMcpHttp server({});
  std::string session;
  {
    UniqueFd opening = server.connect();
    send_text(opening, authorised_request("POST", kAcceptBoth, kInitializeBody));
    const std::string opened = testing::read_until(opening.get(), "0\r\n\r\n", 20000ms);
    session = session_in(opened);
    ASSERT_FALSE(session.empty()) << opened;
    EXPECT_THAT(opened, ::testing::StartsWith(
                            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                            "Mcp-Session-Id: " + session + "\r\nKeep-Alive: timeout=10\r\nTransfer-Encoding: chunked\r\n\r\n"));
  }
  const std::string in_session = std::string(kAcceptBoth) + "Mcp-Session-Id: " + session + "\r\n";
  const std::string token = fmt::format("Authorization: Bearer {}\r\n", kServerToken);
  const std::string closing = "Connection: close\r\n";
  const std::string kept = "Keep-Alive: timeout=10\r\n";
  const std::string ping = R"({"jsonrpc":"2.0","id":2,"method":"ping"})";
  const std::string pong = R"({"id":2,"jsonrpc":"2.0","result":{}})";
  struct Case {
    std::string name;
    std::string request;
    std::string answer;
  };
  const Case cases[] = {
      {"no Host", fmt::format("POST /mcp HTTP/1.1\r\n{}{}Content-Length: 0\r\n\r\n", token, kAcceptBoth),
       plain_answer("400 Bad Request", closing, "Bad Request: missing Host header")},
      {"another Host", fmt::format("GET /mcp HTTP/1.1\r\nHost: example.com\r\n{}\r\n", token),
       plain_answer("403 Forbidden", closing, "Forbidden: Host header is not allowed")},
      {"PUT", authorised_request("PUT", in_session, ping),
       plain_answer("405 Method Not Allowed", "Allow: GET, POST, DELETE\r\n" + closing, "Method Not Allowed\n")},
      {"GET not accepting events", authorised_request("GET", "Accept: application/json\r\n", ""),
       plain_answer("406 Not Acceptable", closing, "Not Acceptable: Client must accept text/event-stream")},
      {"POST accepting JSON alone", authorised_request("POST", "Accept: application/json\r\n", ping),
       plain_answer("406 Not Acceptable", closing,
                    "Not Acceptable: Client must accept both application/json and text/event-stream")},
      {"GET without a session", authorised_request("GET", "Accept: text/event-stream\r\n", ""),
       plain_answer("400 Bad Request", closing, "Bad Request: Mcp-Session-Id header is required")},
      {"POST without a session", authorised_request("POST", kAcceptBoth, ping),
       plain_answer("400 Bad Request", closing, "Bad Request: Mcp-Session-Id header is required")},
      {"DELETE without a session", authorised_request("DELETE", "", ""),
       plain_answer("400 Bad Request", closing, "Bad Request: Mcp-Session-Id header is required")},
      {"POST in an unknown session",
       authorised_request("POST", std::string(kAcceptBoth) + "Mcp-Session-Id: 0123\r\n", ping),
       plain_answer("404 Not Found", closing, "Not Found: Session not found")},
      {"GET in an unknown session", authorised_request("GET", "Accept: text/event-stream\r\nMcp-Session-Id: 0123\r\n", ""),
       plain_answer("404 Not Found", closing, "Not Found: Session not found")},
      {"not JSON-RPC", authorised_request("POST", in_session, R"({"jsonrpc":"1.0","id":2,"method":"ping"})"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nKeep-Alive: timeout=10\r\nContent-Length: 106\r\n\r\n"
       R"({"error":{"code":-32600,"message":"MCP message is not a JSON-RPC 2.0 message."},"id":null,"jsonrpc":"2.0"})"},
      {"not JSON", authorised_request("POST", in_session, "{"),
       "HTTP/1.1 400 Bad Request\r\nContent-Type: application/json\r\nKeep-Alive: timeout=10\r\nContent-Length: 123\r\n\r\n"
       R"({"error":{"code":-32700,"message":"Parse error: EOF while parsing an object at line 1 column 1"},"id":null,"jsonrpc":"2.0"})"},
      {"a notification", authorised_request("POST", in_session, R"({"jsonrpc":"2.0","method":"notifications/initialized"})"),
       "HTTP/1.1 202 Accepted\r\nKeep-Alive: timeout=10\r\nContent-Length: 0\r\n\r\n"},
      {"a ping", authorised_request("POST", in_session, ping), event_stream_answer(pong, true)},
      {"a ping on another path",
       fmt::format("POST /elsewhere?x=1 HTTP/1.1\r\nHost: localhost:8080\r\n{}{}Content-Length: {}\r\n\r\n{}", token,
                   in_session, ping.size(), ping),
       event_stream_answer(pong, true)},
      {"an unknown tool",
       authorised_request("POST", in_session,
                          R"({"jsonrpc":"2.0","id":3,"method":"tools/call","params":{"name":"none","arguments":{}}})"),
       event_stream_answer(R"({"error":{"code":-32601,"message":"tool not found: none"},"id":3,"jsonrpc":"2.0"})", true)},
      {"an older client's ping",
       fmt::format("POST /mcp HTTP/1.0\r\nHost: 127.0.0.1\r\n{}{}Content-Length: {}\r\n\r\n{}", token, in_session,
                   ping.size(), ping),
       fmt::format("HTTP/1.0 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n\r\n"
                   "event: message\ndata: {}\n\n",
                   pong)},
      {"a malformed request line", "POST /mcp HTTP/9\r\nHost: 127.0.0.1\r\n\r\n",
       plain_answer("400 Bad Request", closing, "Bad Request: malformed HTTP request\n")},
  };
  for (const Case& c : cases) {
    UniqueFd client = server.connect();
    send_text(client, c.request);
    // The client sends nothing more: the connection ends after the answer.
    ::shutdown(client.get(), SHUT_WR);
    EXPECT_EQ(read_to_end(client), c.answer) << c.name;
  }
  // The session's stream opens with its hint, and ends once the session is deleted.
  UniqueFd stream = server.connect();
  send_text(stream, authorised_request("GET", "Accept: text/event-stream\r\nMcp-Session-Id: " + session + "\r\n", ""));
  EXPECT_EQ(testing::read_until(stream.get(), "retry: 3000\n\n\r\n", 20000ms),
            "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n" + kept +
                "Transfer-Encoding: chunked\r\n\r\nd\r\nretry: 3000\n\n\r\n");
  UniqueFd deleter = server.connect();
  send_text(deleter, authorised_request("DELETE", "Mcp-Session-Id: " + session + "\r\n", ""));
  ::shutdown(deleter.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(deleter), "HTTP/1.1 200 OK\r\n" + kept + "Content-Length: 0\r\n\r\n");
  EXPECT_EQ(testing::read_until(stream.get(), "0\r\n\r\n", 20000ms), "0\r\n\r\n");
  UniqueFd late = server.connect();
  send_text(late, authorised_request("POST", in_session, ping));
  ::shutdown(late.get(), SHUT_WR);
  EXPECT_EQ(read_to_end(late), plain_answer("404 Not Found", closing, "Not Found: Session not found"));
}

}  // namespace
}  // namespace zelk::mcp
