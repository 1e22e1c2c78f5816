#include "zelk/adapters/http_proxy.h"

#include <fmt/format.h>

#include "zelk/adapters/http_text.h"

namespace zelk::adapters {
namespace {

std::optional<std::string> proxy_url(std::string_view value) {
  auto url = parse_absolute_url(value);
  // "host:port" reads as a scheme and a path, and "10.0.0.1:3128" as no URL.
  const bool hostless = url ? !url->host : url.error() == UrlError::kRelativeUrlWithoutBase;
  if (hostless) url = parse_absolute_url("http://" + std::string(value));
  if (!url || !url->host || url->host->text.empty()) return std::nullopt;
  uint16_t port = url->port_or_default();
  if (url->scheme == "socks5" || url->scheme == "socks5h") {
    if (port == 0) port = 1080;
  } else if (url->scheme != "http" && url->scheme != "https") {
    return std::nullopt;
  }
  std::string out = url->scheme + "://";
  if (!url->username.empty() || !url->password.empty()) {
    out += url->username;
    if (!url->password.empty()) out += ":" + url->password;
    out += '@';
  }
  return out + fmt::format("{}:{}", url->host->text, port);
}

// The first of `names` that is set and holds a usable proxy.
std::optional<std::string> first_proxy(const base::Environment& env, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (auto value = env.text(name)) {
      if (auto url = proxy_url(*value)) return url;
    }
  }
  return std::nullopt;
}

std::optional<ProxySettings::Network> parse_network(std::string_view entry) {
  const size_t slash = entry.find('/');
  auto address = parse_ip_text(entry.substr(0, slash));
  if (!address) return std::nullopt;
  const int bits = address->is_v6 ? 128 : 32;
  int prefix = bits;
  if (slash != std::string_view::npos) {
    const std::string_view digits = entry.substr(slash + 1);
    if (digits.empty() || digits.size() > 3) return std::nullopt;
    prefix = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      prefix = prefix * 10 + (c - '0');
    }
    if (prefix > bits) return std::nullopt;
  }
  return ProxySettings::Network{*address, prefix};
}

bool network_contains(const ProxySettings::Network& network, const IpAddress& address) {
  if (network.address.is_v6 != address.is_v6) return false;
  const uint8_t* a = network.address.is_v6 ? network.address.v6.bytes.data() : network.address.v4.bytes.data();
  const uint8_t* b = address.is_v6 ? address.v6.bytes.data() : address.v4.bytes.data();
  int bits = network.prefix;
  for (int i = 0; bits > 0; ++i, bits -= 8) {
    const uint8_t mask = bits >= 8 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - bits));
    if ((a[i] & mask) != (b[i] & mask)) return false;
  }
  return true;
}

// "example.com" matches itself and its subdomains; ".example.com" matches
// its subdomains and example.com itself.
bool domain_matches(std::string_view entry, std::string_view host) {
  if (entry == host) return true;
  if (entry.starts_with('.') && entry.substr(1) == host) return true;
  if (!host.ends_with(entry)) return false;
  return entry.starts_with('.') || host[host.size() - entry.size() - 1] == '.';
}

bool excluded(const ProxySettings& settings, const UrlHost& host) {
  if (settings.no_proxy_everything) return true;
  if (host.kind == UrlHostKind::kIpv4 || host.kind == UrlHostKind::kIpv6) {
    for (const auto& network : settings.no_proxy_networks) {
      if (network_contains(network, host.address)) return true;
    }
    return false;
  }
  for (const auto& domain : settings.no_proxy_domains) {
    if (domain_matches(domain, host.text)) return true;
  }
  return false;
}

}  // namespace

ProxySettings read_proxy_settings(const base::Environment& env) {
  ProxySettings settings;
  if (env.contains("REQUEST_METHOD")) return settings;
  const auto all = first_proxy(env, {"ALL_PROXY", "all_proxy"});
  settings.http = first_proxy(env, {"HTTP_PROXY", "http_proxy"});
  if (!settings.http) settings.http = all;
  settings.https = first_proxy(env, {"HTTPS_PROXY", "https_proxy"});
  if (!settings.https) settings.https = all;

  auto no_proxy = env.text("NO_PROXY");
  if (!no_proxy) no_proxy = env.text("no_proxy");
  std::string_view list = no_proxy.value_or("");
  while (!list.empty()) {
    const size_t comma = list.find(',');
    const std::string_view entry = trim_ows(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") {
      settings.no_proxy_everything = true;
    } else if (auto network = parse_network(entry)) {
      settings.no_proxy_networks.push_back(*network);
    } else {
      settings.no_proxy_domains.push_back(ascii_lower(entry));
    }
  }
  return settings;
}

std::optional<std::string> proxy_for(const ProxySettings& settings, const ParsedUrl& url) {
  const auto& proxy = url.scheme == "https" ? settings.https : settings.http;
  if (!proxy || !url.host || excluded(settings, *url.host)) return std::nullopt;
  return proxy;
}

}  // namespace zelk::adapters
