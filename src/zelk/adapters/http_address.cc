/*
 * Holds IP addresses as bytes in network order and answers what the guard asks about them.
 * parse_ip_text and ip_from_sockaddr turn text or a socket address into an IpAddress; the is_
 * tests and format_ functions then work on those bytes alone. IPv6 forms that carry an IPv4
 * address are unpacked and judged by the IPv4 table, so both families share one list of ranges.
 */
#include "zelk/adapters/http_address.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstring>

namespace zelk::adapters {
namespace {

// `base` has its first octet in the top bits and must have no bits set past `prefix`, or the
// masked comparison could never match. `prefix` must be 1 to 32, since 0 would shift a 32-bit
// value by 32.
struct Ipv4Range {
  uint32_t base;
  int prefix;
};

// Widening comes before the shift because a uint8_t promotes to signed int. v4(172, 16, 0, 0) is
// 0xac100000.
constexpr uint32_t v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return (uint32_t{a} << 24) | (uint32_t{b} << 16) | (uint32_t{c} << 8) | d;
}

constexpr Ipv4Range kNonPublicIpv4[] = {
    {v4(0, 0, 0, 0), 8},       {v4(10, 0, 0, 0), 8},     {v4(100, 64, 0, 0), 10},  {v4(127, 0, 0, 0), 8},
    {v4(169, 254, 0, 0), 16},  {v4(172, 16, 0, 0), 12},  {v4(192, 0, 0, 0), 24},   {v4(192, 0, 2, 0), 24},
    {v4(192, 168, 0, 0), 16},  {v4(198, 18, 0, 0), 15},  {v4(198, 51, 100, 0), 24}, {v4(203, 0, 113, 0), 24},
    {v4(224, 0, 0, 0), 4},     {v4(240, 0, 0, 0), 4},
};

uint32_t as_u32(Ipv4Address a) { return v4(a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]); }

// `i` runs from 0 to 7, high byte first.
uint16_t group(const Ipv6Address& a, int i) { return static_cast<uint16_t>((a.bytes[2 * i] << 8) | a.bytes[2 * i + 1]); }

Ipv4Address embedded_ipv4(const Ipv6Address& a, int first_byte) {
  Ipv4Address out;
  std::memcpy(out.bytes.data(), a.bytes.data() + first_byte, 4);
  return out;
}

// Tests the half-open range: `to` itself is not looked at.
bool groups_zero(const Ipv6Address& a, int from, int to) {
  for (int i = from; i < to; ++i) {
    if (group(a, i) != 0) return false;
  }
  return true;
}

std::string format_ipv4(Ipv4Address a) { return fmt::format("{}.{}.{}.{}", a.bytes[0], a.bytes[1], a.bytes[2], a.bytes[3]); }

bool is_ipv4_mapped(const Ipv6Address& a) { return groups_zero(a, 0, 5) && group(a, 5) == 0xffff; }

std::string format_ipv6(const Ipv6Address& a, bool mapped_as_dotted) {
  if (mapped_as_dotted && is_ipv4_mapped(a)) return "::ffff:" + format_ipv4(embedded_ipv4(a, 12));
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (group(a, i) != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && group(a, j) == 0) ++j;
    // Strictly greater, so the first of two equal runs is kept.
    if (j - i > best_len) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  if (best_len < 2) best = -1;
  std::string out;
  for (int i = 0; i < 8; ++i) {
    if (i == best) {
      // The group before the run has already written one colon, so one more makes "::"; a run at
      // the start must write both. For 1:0:0:2:0:0:0:3 the run starts at 4 with length 3:
      // "1:0:0:2:" gains ":", i moves to 6, and the loop goes on with group 7.
      out += i == 0 ? "::" : ":";
      i += best_len - 1;
      continue;
    }
    fmt::format_to(std::back_inserter(out), "{:x}", group(a, i));
    if (i != 7) out += ':';
  }
  return out;
}

}  // namespace

bool is_non_public_ipv4(Ipv4Address address) {
  const uint32_t value = as_u32(address);
  for (const auto& range : kNonPublicIpv4) {
    const uint32_t mask = ~uint32_t{0} << (32 - range.prefix);
    if ((value & mask) == range.base) return true;
  }
  return false;
}

bool is_non_public_ip(const IpAddress& address) {
  if (!address.is_v6) return is_non_public_ipv4(address.v4);
  const Ipv6Address& a = address.v6;
  const uint16_t g0 = group(a, 0);
  if (is_ipv4_mapped(a)) return is_non_public_ipv4(embedded_ipv4(a, 12));
  if (groups_zero(a, 0, 7) && group(a, 7) <= 1) return true;  // :: and ::1
  // A ten-bit prefix: febf still matches, fec0 does not.
  if ((g0 & 0xffc0) == 0xfe80) return true;
  if ((g0 & 0xff00) == 0xff00) return true;
  if ((g0 & 0xfe00) == 0xfc00) return true;
  if (g0 == 0x2001 && group(a, 1) == 0x0db8) return true;
  // Groups 2 to 5 must be zero, so 64:ff9b:1::a00:1 is not unpacked here.
  if (g0 == 0x0064 && group(a, 1) == 0xff9b && groups_zero(a, 2, 6)) return is_non_public_ipv4(embedded_ipv4(a, 12));
  // 6to4 keeps the IPv4 address right after the prefix, in bytes 2 to 5: 2002:a00:1:: holds
  // 10.0.0.1.
  if (g0 == 0x2002) return is_non_public_ipv4(embedded_ipv4(a, 2));
  return false;
}

bool is_loopback_ip(const IpAddress& address) {
  if (!address.is_v6) return address.v4.bytes[0] == 127;
  const Ipv6Address& a = address.v6;
  if (is_ipv4_mapped(a)) return a.bytes[12] == 127;
  return groups_zero(a, 0, 7) && group(a, 7) == 1;
}

std::string format_ip(const IpAddress& address) {
  return address.is_v6 ? format_ipv6(address.v6, false) : format_ipv4(address.v4);
}

std::string format_socket_address_port_zero(const IpAddress& address) {
  return address.is_v6 ? "[" + format_ipv6(address.v6, true) + "]:0" : format_ipv4(address.v4) + ":0";
}

std::optional<IpAddress> ip_from_sockaddr(const sockaddr* address) {
  if (address == nullptr) return std::nullopt;
  if (address->sa_family == AF_INET) {
    sockaddr_in in;
    // Copying reads the fields without alignment or aliasing trouble; the caller's storage must be
    // as long as its family's struct.
    std::memcpy(&in, address, sizeof in);
    Ipv4Address out;
    std::memcpy(out.bytes.data(), &in.sin_addr, 4);
    return IpAddress::from(out);
  }
  if (address->sa_family == AF_INET6) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    Ipv6Address out;
    std::memcpy(out.bytes.data(), &in6.sin6_addr, 16);
    return IpAddress::from(out);
  }
  return std::nullopt;
}

std::optional<IpAddress> parse_ip_text(std::string_view text) {
  // inet_pton needs a terminated string; longer texts are no address anyway.
  char buffer[INET6_ADDRSTRLEN + 1];
  if (text.size() >= sizeof buffer) return std::nullopt;
  std::memcpy(buffer, text.data(), text.size());
  buffer[text.size()] = '\0';
  Ipv4Address a4;
  if (inet_pton(AF_INET, buffer, a4.bytes.data()) == 1) return IpAddress::from(a4);
  Ipv6Address a6;
  if (inet_pton(AF_INET6, buffer, a6.bytes.data()) == 1) return IpAddress::from(a6);
  return std::nullopt;
}

}  // namespace zelk::adapters
