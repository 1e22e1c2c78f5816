// IP addresses as the HTTP transport's guard sees them: the address bytes, the
// test for addresses that are not publicly routable, and the texts the guard's
// refusals show. The tests are comparisons on bytes and allocate nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

struct sockaddr;

namespace zelk::adapters {

struct Ipv4Address {
  std::array<uint8_t, 4> bytes{};
  friend bool operator==(const Ipv4Address&, const Ipv4Address&) = default;
};

struct Ipv6Address {
  std::array<uint8_t, 16> bytes{};
  friend bool operator==(const Ipv6Address&, const Ipv6Address&) = default;
};

// One IPv4 or IPv6 address.
struct IpAddress {
  bool is_v6 = false;
  Ipv4Address v4;
  Ipv6Address v6;

  static IpAddress from(Ipv4Address a) { return IpAddress{.is_v6 = false, .v4 = a}; }
  static IpAddress from(Ipv6Address a) { return IpAddress{.is_v6 = true, .v6 = a}; }
  friend bool operator==(const IpAddress&, const IpAddress&) = default;
};

// True when `address` lies in a range that is not publicly routable: this
// network, private use, shared address space, loopback, link local, the IETF
// protocol /24, documentation, benchmarking, multicast and reserved.
bool is_non_public_ipv4(Ipv4Address address);

// IPv4 goes to `is_non_public_ipv4`. IPv6 is non-public when unspecified,
// loopback, link local, multicast, unique local or documentation, or when it
// is IPv4-mapped, NAT64 (64:ff9b::/96) or 6to4 and embeds a non-public IPv4.
bool is_non_public_ip(const IpAddress& address);

// True for 127.0.0.0/8, ::1 and IPv4-mapped 127.0.0.0/8: addresses that never
// leave the machine.
bool is_loopback_ip(const IpAddress& address);

// Dotted decimal for IPv4; the compressed lower-case form for IPv6 (the
// longest run of two or more zero groups, the first on a tie, becomes "::").
// This is how URL hosts are written.
std::string format_ip(const IpAddress& address);

// The address as a socket address with port 0: "a.b.c.d:0" or "[v6]:0",
// an IPv4-mapped IPv6 address with its IPv4 part in dotted decimal.
std::string format_socket_address_port_zero(const IpAddress& address);

// The address of an IPv4 or IPv6 socket address; nothing for other families.
std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address);

// Strict address texts: dotted decimal without leading zeros, or an IPv6
// text without brackets or zone. Nothing otherwise.
std::optional<IpAddress> parse_ip_text(std::string_view text);

}  // namespace zelk::adapters
