/*
 * Turns a listen text into socket addresses, binds the first of them and accepts connections until
 * accepting fails for good. serve_mcp_http resolves, checks for loopback, binds, then checks the
 * token and the bound address, and hands the open socket to serve_mcp_http_listener, which closes
 * it before it returns. The accept loop and the connection threads share one McpHttpService, kept
 * alive by shared_ptr. bearer_token_matches and is_allowed_mcp_host are stateless checks on header
 * values.
 */
#include "zelk/mcp/http_server.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <new>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "zelk/adapters/http_text.h"
#include "zelk/base/file_io.h"
#include "zelk/mcp/http_routing.h"

namespace zelk::mcp {
namespace {

using namespace std::chrono_literals;
using adapters::ascii_iequals;
using adapters::trim_ows;

// Connections the system holds until they are accepted: room for as many
// as may be served at once, and as many again, so that a burst of new
// connections is not made to retry its handshake a second later.
constexpr int kListenBacklog = 512;
// The longest the accept loop waits, short of descriptors or memory, when no
// connection ends meanwhile.
constexpr auto kAcceptShortageWait = 1s;

std::string listen_failure(std::string_view listen, std::string_view reason) {
  return fmt::format("MCP HTTP listen address {} is invalid: {}", listen, reason);
}

std::string not_loopback(std::string_view shown) {
  return fmt::format("MCP HTTP listen address {} is not loopback; pass --http-allow-non-loopback to opt in.", shown);
}

// Five digits at most keep the sum at 99999 or less, so it cannot overflow before the range check:
// "65535" passes, "65536" does not. Signs and spaces are refused, leading zeros are not. "0"
// passes too, and bind then lets the system pick a port.
std::optional<uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  uint32_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint32_t>(c - '0');
  }
  if (value > 65535) return std::nullopt;
  return static_cast<uint16_t>(value);
}

std::optional<sockaddr_storage> ipv4_literal(std::string_view listen) {
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(listen.substr(colon + 1));
  sockaddr_in in{};
  // inet_pton needs a terminated string, which a view does not promise, hence the copy.
  const std::string host(listen.substr(0, colon));
  if (!port || ::inet_pton(AF_INET, host.c_str(), &in.sin_addr) != 1) return std::nullopt;
  in.sin_family = AF_INET;
  in.sin_port = htons(*port);
  sockaddr_storage out{};
  std::memcpy(&out, &in, sizeof in);
  return out;
}

// For "[fe80::1%3]:8080" the bracket closes at index 10, the port is read from index 12, and the
// inside splits at "%" into the address "fe80::1" and scope 3. An interface name as zone, such as
// "%eth0", is refused here.
std::optional<sockaddr_storage> ipv6_literal(std::string_view listen) {
  if (!listen.starts_with('[')) return std::nullopt;
  const size_t close = listen.find(']');
  if (close == std::string_view::npos || close + 1 >= listen.size() || listen[close + 1] != ':') return std::nullopt;
  auto port = parse_port(listen.substr(close + 2));
  std::string_view inside = listen.substr(1, close - 1);
  uint32_t scope = 0;
  if (size_t percent = inside.find('%'); percent != std::string_view::npos) {
    std::string_view zone = inside.substr(percent + 1);
    // Ten digits reach 9999999999, which fits 64 bits but not 32, so the sum is made in uint64_t
    // and compared with UINT32_MAX afterwards.
    if (zone.empty() || zone.size() > 10) return std::nullopt;
    uint64_t value = 0;
    for (char c : zone) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<uint64_t>(c - '0');
    }
    if (value > UINT32_MAX) return std::nullopt;
    scope = static_cast<uint32_t>(value);
    inside = inside.substr(0, percent);
  }
  sockaddr_in6 in6{};
  const std::string host(inside);
  if (!port || ::inet_pton(AF_INET6, host.c_str(), &in6.sin6_addr) != 1) return std::nullopt;
  in6.sin6_family = AF_INET6;
  in6.sin6_port = htons(*port);
  in6.sin6_scope_id = scope;
  sockaddr_storage out{};
  std::memcpy(&out, &in6, sizeof in6);
  return out;
}

// bind is given the size of the family's own structure, not of the larger sockaddr_storage.
socklen_t address_length(const sockaddr_storage& address) {
  return address.ss_family == AF_INET6 ? sizeof(sockaddr_in6) : sizeof(sockaddr_in);
}

}  // namespace

std::expected<std::vector<sockaddr_storage>, std::string> resolve_mcp_listen_address(std::string_view listen) {
  if (auto v4 = ipv4_literal(listen)) return std::vector<sockaddr_storage>{*v4};
  if (auto v6 = ipv6_literal(listen)) return std::vector<sockaddr_storage>{*v6};
  const size_t colon = listen.rfind(':');
  if (colon == std::string_view::npos) return std::unexpected("invalid socket address");
  auto port = parse_port(listen.substr(colon + 1));
  if (!port) return std::unexpected("invalid port value");
  const std::string host(listen.substr(0, colon));
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver would list the same address once for each type it supports.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
    // EAI_SYSTEM means the cause is in errno; the other codes have their own texts.
    return std::unexpected(fmt::format("failed to lookup address information: {}",
                                       rc == EAI_SYSTEM ? base::os_error_text(errno) : ::gai_strerror(rc)));
  }
  std::vector<sockaddr_storage> addresses;
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    // Skipping other families can leave the list empty without an error, so callers must check for
    // that before taking the first address.
    if (entry->ai_family != AF_INET && entry->ai_family != AF_INET6) continue;
    sockaddr_storage address{};
    std::memcpy(&address, entry->ai_addr, entry->ai_addrlen);
    // The lookup was made without a service, so the entries carry no port and it is filled in
    // here.
    if (address.ss_family == AF_INET) {
      reinterpret_cast<sockaddr_in*>(&address)->sin_port = htons(*port);
    } else {
      reinterpret_cast<sockaddr_in6*>(&address)->sin6_port = htons(*port);
    }
    addresses.push_back(address);
  }
  ::freeaddrinfo(found);
  return addresses;
}

bool is_loopback_address(const sockaddr_storage& address) {
  if (address.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
    return (ntohl(in->sin_addr.s_addr) >> 24) == 127;
  }
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    return IN6_IS_ADDR_LOOPBACK(&in6->sin6_addr);
  }
  return false;
}

std::string format_socket_address(const sockaddr_storage& address) {
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&address);
    ::inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text);
    return fmt::format("[{}]:{}", text, ntohs(in6->sin6_port));
  }
  const auto* in = reinterpret_cast<const sockaddr_in*>(&address);
  ::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text);
  return fmt::format("{}:{}", text, ntohs(in->sin_port));
}

bool bearer_token_matches(std::string_view authorization, std::string_view token) {
  for (char c : authorization) {
    // Bytes from 0x80 up are refused whether char is signed or not: as negative values they fall
    // below 0x20, otherwise they exceed 0x7E.
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  constexpr std::string_view kScheme = "Bearer ";
  // The scheme is matched with its letter case and one space; a second space would count as part
  // of the presented token.
  if (!authorization.starts_with(kScheme)) return false;
  const std::string_view presented = authorization.substr(kScheme.size());
  // Every byte of the longer text is looked at, wherever they differ.
  size_t difference = presented.size() ^ token.size();
  const size_t longest = std::max(presented.size(), token.size());
  for (size_t i = 0; i < longest; ++i) {
    const unsigned char a = i < presented.size() ? static_cast<unsigned char>(presented[i]) : 0;
    const unsigned char b = i < token.size() ? static_cast<unsigned char>(token[i]) : 0;
    // Bits are only ever added, so a difference once seen stays. "abd" against "abc" leaves 0x64 ^
    // 0x63 = 7; "abc" against "ab" already starts at 3 ^ 2 = 1.
    difference |= static_cast<size_t>(a ^ b);
  }
  return difference == 0;
}

bool is_allowed_mcp_host(std::string_view host) {
  host = trim_ows(host);
  if (host.starts_with('[')) {
    const size_t close = host.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = host.substr(close + 1);
    if (!rest.empty() && !(rest.front() == ':' && parse_port(rest.substr(1)))) return false;
    // The text is compared, not the address, so a longer spelling such as "[0:0:0:0:0:0:0:1]" is
    // refused.
    return ascii_iequals(host.substr(1, close - 1), "::1");
  }
  // The first colon is taken, so an unbracketed "::1" leaves ":1" as its port and is refused, as
  // is "localhost:" with nothing after the colon.
  if (const size_t colon = host.find(':'); colon != std::string_view::npos) {
    if (!parse_port(host.substr(colon + 1))) return false;
    host = host.substr(0, colon);
  }
  return ascii_iequals(host, "localhost") || host == "127.0.0.1";
}

std::string serve_mcp_http(std::shared_ptr<const McpServerConfig> config, std::string token, std::string_view listen,
                           bool allow_non_loopback) {
  auto addresses = resolve_mcp_listen_address(listen);
  if (!addresses) return listen_failure(listen, addresses.error());
  if (addresses->empty()) return fmt::format("MCP HTTP listen address {} did not resolve.", listen);
  if (!allow_non_loopback) {
    // Each address is checked although just the first is bound: a name that resolves to both
    // loopback and outside addresses is refused, whatever their order.
    for (const sockaddr_storage& address : *addresses) {
      if (!is_loopback_address(address)) return not_loopback(listen);
    }
  }
  const sockaddr_storage& first = addresses->front();
  const int listener = ::socket(first.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The error comes in as an argument, so errno is read before close can change it.
  auto bind_failure = [&](int error) {
    if (listener >= 0) ::close(listener);
    return fmt::format("MCP HTTP bind {} failed: {}", listen, base::os_error_text(error));
  };
  if (listener < 0) return bind_failure(errno);
  // Lets a restarted server bind its port again while old connections on it are still in
  // TIME_WAIT.
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  if (::bind(listener, reinterpret_cast<const sockaddr*>(&first), address_length(first)) != 0 ||
      ::listen(listener, kListenBacklog) != 0) {
    return bind_failure(errno);
  }
  // bearer_token_matches would accept a bare "Bearer " for an empty token. The check comes after
  // bind, so a bind failure is reported first.
  if (token.empty()) {
    ::close(listener);
    return "MCP HTTP bearer token must not be empty.";
  }
  // Looks again at what the system really bound, not at what was asked for.
  if (!allow_non_loopback) {
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (::getsockname(listener, reinterpret_cast<sockaddr*>(&local), &length) != 0) {
      const int error = errno;
      ::close(listener);
      return fmt::format("MCP HTTP local addr failed: {}", base::os_error_text(error));
    }
    if (!is_loopback_address(local)) {
      ::close(listener);
      return not_loopback(format_socket_address(local));
    }
  }

  // The socket belongs to the callee from here on and must not be closed again.
  return serve_mcp_http_listener(listener, std::move(config), std::move(token), McpHttpLimits{});
}

std::string serve_mcp_http_listener(int listener, std::shared_ptr<const McpServerConfig> config, std::string token,
                                    const McpHttpLimits& limits) {
  auto service = std::make_shared<McpHttpService>(std::move(config), std::move(token), limits);
  while (true) {
    // Read before accept4, so that a connection ending between a failed accept and the wait shows
    // as a change from this number.
    const uint64_t closed = service->descriptors_closed();
    const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      const int error = errno;
      // These concern a single attempt or connection, not the listener, so the loop just tries
      // again.
      if (error == EINTR || error == EAGAIN || error == ECONNABORTED || error == EPROTO) continue;
      // Retrying at once would fail the same way and spin, since the pending connection keeps the
      // listener ready.
      if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
        // The connection stays in the queue; the server goes on serving the
        // ones it has until one of them ends and frees its descriptor.
        service->await_closed_descriptor(closed, kAcceptShortageWait);
        continue;
      }
      ::close(listener);
      return fmt::format("MCP HTTP accept failed: {}", base::os_error_text(error));
    }
    std::optional<uint64_t> id;
    try {
      id = service->admit_connection(fd);
    } catch (const std::bad_alloc&) {
      // Short of memory the connection is let go, as when no place is free,
      // and the server goes on with the ones it has for a while.
      ::close(fd);
      service->await_closed_descriptor(closed, kAcceptShortageWait);
      continue;
    }
    // No place was free. Accepting itself worked, so there is no wait before the next one.
    if (!id) {
      ::close(fd);
      continue;
    }
    try {
      // The thread holds its own reference to the service, which therefore outlives this function
      // if accepting fails while connections are still served.
      std::thread([service, fd, id] { service->serve_connection(fd, *id, false); }).detach();
      continue;
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
    // Reached when no thread could be started. The connection is already admitted, so it is served
    // on this thread, with the last argument true to tell the service so; nothing new is accepted
    // until it returns.
    service->serve_connection(fd, *id, true);
  }
}

}  // namespace zelk::mcp
