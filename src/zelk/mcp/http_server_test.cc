/*
 * Exercises the edges of the MCP HTTP server: how a listen text becomes addresses, which
 * Authorization and Host values pass, and how accepting behaves when descriptors run out. The
 * first three tests walk tables of inputs and expected results and start no server. The last runs
 * a real server in this process, so test and server draw on the same descriptor table: filling it
 * here starves the accept loop, and the test's own sockets must exist beforehand.
 */
#include "zelk/mcp/http_server.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "support/test_support.h"
#include "zelk/mcp/http_server_testing.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using process::UniqueFd;
using Clock = std::chrono::steady_clock;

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
  // Ports run up to 65535, so 99999 is refused, as are an empty port and one with a letter in it.
  // An IPv4-mapped loopback address counts as other, and the scope in fe80::1%1 is not written
  // back.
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
  // Scheme and token are compared with case, with exactly one space between them and nothing
  // after. The near misses are one character short, one character long, or differ only in the case
  // of the last letter.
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
  // The kernel completes the connection in the listener's backlog and buffers the request, so this
  // succeeds even while the server cannot accept.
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
    // Connected and sent, yet unanswered: the connection is still waiting to be accepted.
    EXPECT_EQ(testing::read_until(client.get(), "\r\n", 100ms), "");
    full.free_one();
    // The empty last chunk marks the end of the answer.
    answer = testing::read_until(client.get(), "0\r\n\r\n", 20000ms);
  }
  EXPECT_TRUE(answer.starts_with("HTTP/1.1 200 OK\r\n")) << answer;
  EXPECT_THAT(answer, ::testing::HasSubstr(R"("serverInfo":{"name":"zelk-cli","version":"0.6.6"})"));
  UniqueFd next = server.connect();
  send_text(next, "GET /mcp HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
  // The connection stays open after this refusal, so reading stops at the end of its body, not at
  // the end of the stream.
  EXPECT_EQ(testing::read_until(next.get(), "required.\n", 20000ms), refusal(10));
  EXPECT_EQ(server.ended(), std::nullopt);
}
}  // namespace
}  // namespace zelk::mcp
