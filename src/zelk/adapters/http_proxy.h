// The proxy a request goes through, chosen from the environment snapshot the
// client is built with: ALL_PROXY for both schemes, HTTP_PROXY and
// HTTPS_PROXY for their own, each upper-case name before its lower-case
// form, NO_PROXY for the hosts that go direct, and none of them at all when
// REQUEST_METHOD is set (a CGI request may carry a client's Proxy header as
// HTTP_PROXY).
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/http_address.h"
#include "zelk/adapters/http_url.h"
#include "zelk/base/environment.h"

namespace zelk::adapters {

struct ProxySettings {
  // Proxy URLs as the client takes them: scheme, user-info, host and port, always with a port.
  std::optional<std::string> http;
  std::optional<std::string> https;

  struct Network {
    IpAddress address;
    int prefix = 0;
  };
  bool no_proxy_everything = false;  // "*"
  std::vector<Network> no_proxy_networks;
  std::vector<std::string> no_proxy_domains;  // lower-cased
};

// Reads the proxy variables. A value that is no URL, or one without a host
// ("proxy.test:3128"), is read again with "http://" before it; one that
// still fails, or names a scheme other than
// http, https, socks5 or socks5h, is left out as if unset.
ProxySettings read_proxy_settings(const base::Environment& env);

// The proxy for a request to `url`, or nothing when it goes direct.
std::optional<std::string> proxy_for(const ProxySettings& settings, const ParsedUrl& url);

}  // namespace zelk::adapters
