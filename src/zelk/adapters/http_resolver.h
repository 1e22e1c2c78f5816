// The public-address guard on name resolution: a host name is accepted only
// when every address its lookup answers is publicly routable. The lookup is
// a parameter so tests can answer with any list of addresses.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include "zelk/adapters/http_address.h"

namespace zelk::adapters {

// A name lookup: the addresses of `host` in the resolver's order, or the
// lookup's own failure text.
using NameLookup = std::function<std::expected<std::vector<IpAddress>, std::string>(const std::string& host)>;

// The system resolver (getaddrinfo) for TCP connections; blocking.
std::expected<std::vector<IpAddress>, std::string> system_name_lookup(const std::string& host);

// Why the guard refused a name.
class DnsResolutionError {
 public:
  enum class Kind { kLookupFailed, kPrivateAddress, kNoAddresses };

  static DnsResolutionError lookup_failed(std::string host, std::string lookup_text);
  static DnsResolutionError private_address(std::string host, IpAddress address);
  static DnsResolutionError no_addresses(std::string host);

  Kind kind() const { return kind_; }
  const std::string& host() const { return host_; }
  // "runtime HTTP DNS resolved '<host>' to non-public address <a.b.c.d:0>",
  // "runtime HTTP DNS returned no addresses for '<host>'", or the lookup's text.
  std::string message() const;

 private:
  DnsResolutionError(Kind kind, std::string host, std::string detail)
      : kind_(kind), host_(std::move(host)), detail_(std::move(detail)) {}

  Kind kind_;
  std::string host_;
  std::string detail_;
};

// Looks `host` up (an address text answers itself without a lookup) and
// keeps the answer only when every address in it is public: the first
// non-public address, in answer order, refuses the whole answer, and so does
// an empty one. A failed lookup is passed on.
std::expected<std::vector<IpAddress>, DnsResolutionError> resolve_public_addresses(const std::string& host,
                                                                                   const NameLookup& lookup);

}  // namespace zelk::adapters
