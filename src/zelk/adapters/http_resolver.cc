#include "zelk/adapters/http_resolver.h"

#include <fmt/format.h>
#include <netdb.h>
#include <sys/socket.h>

namespace zelk::adapters {

std::expected<std::vector<IpAddress>, std::string> system_name_lookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* result = nullptr;
  const int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
  if (rc != 0) return std::unexpected(fmt::format("failed to lookup address information: {}", gai_strerror(rc)));
  std::vector<IpAddress> addresses;
  for (const addrinfo* entry = result; entry != nullptr; entry = entry->ai_next) {
    if (auto address = ip_from_sockaddr(entry->ai_addr)) addresses.push_back(*address);
  }
  freeaddrinfo(result);
  return addresses;
}

DnsResolutionError DnsResolutionError::lookup_failed(std::string host, std::string lookup_text) {
  return DnsResolutionError(Kind::kLookupFailed, std::move(host), std::move(lookup_text));
}

DnsResolutionError DnsResolutionError::private_address(std::string host, IpAddress address) {
  return DnsResolutionError(Kind::kPrivateAddress, std::move(host), format_socket_address_port_zero(address));
}

DnsResolutionError DnsResolutionError::no_addresses(std::string host) {
  return DnsResolutionError(Kind::kNoAddresses, std::move(host), {});
}

std::string DnsResolutionError::message() const {
  switch (kind_) {
    case Kind::kLookupFailed:
      return detail_;
    case Kind::kPrivateAddress:
      return fmt::format("runtime HTTP DNS resolved '{}' to non-public address {}", host_, detail_);
    case Kind::kNoAddresses:
      return fmt::format("runtime HTTP DNS returned no addresses for '{}'", host_);
  }
  return {};
}

std::expected<std::vector<IpAddress>, DnsResolutionError> resolve_public_addresses(const std::string& host,
                                                                                   const NameLookup& lookup) {
  std::vector<IpAddress> answer;
  if (auto literal = parse_ip_text(host)) {
    answer.push_back(*literal);
  } else {
    auto looked_up = lookup(host);
    if (!looked_up) return std::unexpected(DnsResolutionError::lookup_failed(host, std::move(looked_up.error())));
    answer = std::move(*looked_up);
  }
  for (const auto& address : answer) {
    if (is_non_public_ip(address)) return std::unexpected(DnsResolutionError::private_address(host, address));
  }
  if (answer.empty()) return std::unexpected(DnsResolutionError::no_addresses(host));
  return answer;
}

}  // namespace zelk::adapters
