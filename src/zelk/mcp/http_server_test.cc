#include "zelk/mcp/http_server.h"

#include <gtest/gtest.h>

namespace zelk::mcp {
namespace {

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

}  // namespace
}  // namespace zelk::mcp
