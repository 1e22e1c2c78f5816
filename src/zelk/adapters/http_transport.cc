/*
 * Turns a request into an `ExchangePlan` and hands it to `perform_runtime_http_request`.
 * `build_runtime_http_client` loads the client library and freezes proxy settings and options in
 * one shared constant state. `send_runtime_http_request` screens the URL through `checked_url`,
 * starts the deadline, checks the headers, and for a guarded client looks a domain name up before
 * the plan runs. `check_runtime_http_url` stops after the same `checked_url`, so both refuse the
 * same URLs. The two functions at the end work on the text alone and need no client.
 */
#include "zelk/adapters/http_transport.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "zelk/adapters/http_exchange.h"
#include "zelk/adapters/http_proxy.h"
#include "zelk/adapters/http_text.h"
#include "zelk/base/base64.h"

namespace zelk::adapters {

// Complete only here; the header gets by with a forward declaration. Clients point to it as const,
// so copies share one state and sending never alters it.
struct HttpClientState {
  ProxySettings proxies;
  RuntimeHttpClientOptions options;
};

namespace {

// The instance-metadata host name of cloud machines; the metadata addresses
// themselves are link local and fall to the address test.
constexpr std::string_view kMetadataHost = "metadata.google.internal";

// More header fields than this are refused rather than sent.
constexpr size_t kHeaderFieldCapacity = 32768;

using Clock = std::chrono::steady_clock;

// Expects a lower-case name without trailing dots. The dot in the suffix keeps a name such as
// "mylocalhost" out.
bool is_localhost_name(std::string_view name) { return name == "localhost" || name.ends_with(".localhost"); }

// The host tests made on the URL alone, before any lookup.
std::expected<void, RuntimeHttpError> check_url_host(const ParsedUrl& url) {
  if (!url.host || url.host->kind == UrlHostKind::kEmpty) {
    return std::unexpected(RuntimeHttpError::host_not_publicly_routable("<missing>"));
  }
  const UrlHost& host = *url.host;
  std::string_view trimmed = host.text;
  while (trimmed.ends_with('.')) trimmed.remove_suffix(1);
  // The tests below see the name without its final dots, so "localhost." is caught like
  // "localhost"; the error still quotes `host.text` with the dot.
  const std::string name = ascii_lower(trimmed);
  const bool address = host.kind == UrlHostKind::kIpv4 || host.kind == UrlHostKind::kIpv6;
  // Other domain names pass at this point. Their addresses are unknown until the lookup in
  // `send_runtime_http_request`.
  if (is_localhost_name(name) || name == kMetadataHost || (address && is_non_public_ip(host.address))) {
    return std::unexpected(RuntimeHttpError::host_not_publicly_routable(host.text));
  }
  return {};
}

// Runs the lookup on its own thread so that a resolver that never answers
// cannot hold the request past its deadline; a lookup still running then is
// left to finish on its own.
std::expected<std::vector<IpAddress>, DnsResolutionError> resolve_before(const NameLookup& lookup,
                                                                         const std::string& host,
                                                                         Clock::time_point deadline) {
  // The worker may outlive this call, so the block is owned by both sides through a `shared_ptr`,
  // and the thread captures `lookup` and `host` by copy.
  struct Shared {
    std::mutex mutex;
    std::condition_variable done;
    std::optional<std::expected<std::vector<IpAddress>, DnsResolutionError>> result;
  };
  auto shared = std::make_shared<Shared>();
  try {
    std::thread([shared, lookup, host] {
      // The lookup runs without the mutex. Were it held, `wait_until` could not return at the
      // deadline, because it must take the mutex again first.
      auto result = resolve_public_addresses(host, lookup);
      std::lock_guard lock(shared->mutex);
      shared->result = std::move(result);
      shared->done.notify_one();
    }).detach();
  } catch (const std::system_error& e) {
    return std::unexpected(DnsResolutionError::lookup_failed(host, e.what()));
  }
  std::unique_lock lock(shared->mutex);
  // The predicate catches a result stored before the wait began, whose notification nobody heard,
  // and keeps a spurious wake-up from ending the wait.
  if (!shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); })) {
    return std::unexpected(DnsResolutionError::lookup_failed(host, "name lookup timed out"));
  }
  return std::move(*shared->result);
}

std::string pinned_entry(std::string_view host, uint16_t port, const std::vector<IpAddress>& addresses) {
  std::string entry = fmt::format("{}:{}:", host, port);
  for (size_t i = 0; i < addresses.size(); ++i) {
    if (i > 0) entry += ',';
    entry += addresses[i].is_v6 ? "[" + format_ip(addresses[i]) + "]" : format_ip(addresses[i]);
  }
  return entry;
}

// Credentials in the URL's user-info become a Basic Authorization field.
std::optional<HeaderField> basic_credentials(const ParsedUrl& url) {
  if (url.username.empty() && url.password.empty()) return std::nullopt;
  // The parser stores user-info percent-encoded, so "p%40ss" must become "p@ss" before it goes
  // into the header. A missing user name or password leaves its side of the colon empty.
  const std::string pair = percent_decode(url.username) + ":" + percent_decode(url.password);
  return HeaderField{"Authorization", "Basic " + base::base64_encode(pair)};
}

}  // namespace

std::string_view runtime_http_method_name(RuntimeHttpMethod method) {
  switch (method) {
    case RuntimeHttpMethod::kGet:
      return "GET";
    case RuntimeHttpMethod::kPost:
      return "POST";
    case RuntimeHttpMethod::kPut:
      return "PUT";
    case RuntimeHttpMethod::kPatch:
      return "PATCH";
    case RuntimeHttpMethod::kDelete:
      return "DELETE";
  }
  // Reached only by a value outside the enumerators.
  return "GET";
}

std::expected<RuntimeHttpClient, RuntimeHttpError> build_runtime_http_client(bool allow_private_network,
                                                                             const base::Environment& env,
                                                                             RuntimeHttpClientOptions options) {
  if (auto loaded = load_http_client_library(); !loaded) {
    return std::unexpected(RuntimeHttpError::transport_failed(loaded.error()));
  }
  // Filled in once here, so that sending can call `lookup` without testing it for emptiness.
  if (!options.lookup) options.lookup = system_name_lookup;
  auto state = std::make_shared<HttpClientState>(HttpClientState{read_proxy_settings(env), std::move(options)});
  return RuntimeHttpClient{std::move(state), allow_private_network};
}

namespace {

std::expected<ParsedUrl, RuntimeHttpError> checked_url(const RuntimeHttpClient& client, std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url) return std::unexpected(RuntimeHttpError::invalid_url(url.error()));
  if (url->scheme != "http" && url->scheme != "https") {
    return std::unexpected(RuntimeHttpError::unsupported_scheme(url->scheme));
  }
  if (!client.allow_private_network) {
    if (auto checked = check_url_host(*url); !checked) return std::unexpected(checked.error());
  }
  return std::move(*url);
}

}  // namespace

std::expected<void, RuntimeHttpError> check_runtime_http_url(const RuntimeHttpClient& client, std::string_view url) {
  auto checked = checked_url(client, url);
  if (!checked) return std::unexpected(checked.error());
  return {};
}

std::expected<RuntimeHttpResponse, RuntimeHttpError> send_runtime_http_request(const RuntimeHttpClient& client,
                                                                               RuntimeHttpRequest request) {
  auto url = checked_url(client, request.url);
  if (!url) return std::unexpected(url.error());
  const HttpClientState& state = *client.client;
  // Taken before the name lookup, so lookup and exchange share one budget: with 30 s in total, a
  // lookup of 4 s leaves 26 s for the rest.
  const Clock::time_point deadline = Clock::now() + state.options.total_timeout;

  ExchangePlan plan;
  plan.method = request.method;
  plan.url = url->request_url();
  plan.display_url = url->display_url();
  // Borrowed, not copied: `request` is this function's own parameter and lives until the exchange
  // below has returned.
  plan.body = &request.body;
  plan.proxy = proxy_for(state.proxies, *url);
  plan.deadline = deadline;
  plan.connect_timeout = state.options.connect_timeout;

  if (request.headers.size() > kHeaderFieldCapacity) {
    return std::unexpected(RuntimeHttpError::request_not_built(plan.display_url));
  }
  // The URLs in the plan carry no user-info, so this field is the one place where the credentials
  // travel on.
  if (auto credentials = basic_credentials(*url)) plan.headers.push_back(std::move(*credentials));
  for (const auto& [name, value] : request.headers) {
    auto field = check_request_header(name, value);
    if (!field) return std::unexpected(field.error());
    plan.headers.push_back(std::move(*field));
  }

  if (!client.allow_private_network) {
    plan.guard_connections = !plan.proxy;  // a proxy's own address is exempt
    // A name is checked whole before anything is sent, through a proxy too;
    // without one the checked addresses are the only ones the client may use.
    if (url->host->kind == UrlHostKind::kDomain) {
      auto addresses = resolve_before(state.options.lookup, url->host->text, deadline);
      if (!addresses) {
        // The reason for the failed lookup is dropped here; a refused address, an unknown name and
        // a timeout give the caller the same error.
        return std::unexpected(RuntimeHttpError::request_not_sent(plan.display_url));
      }
      // An address literal needs no entry, having been tested in `check_url_host`. Behind a proxy
      // the entry is left out too, since the connection made from here goes to the proxy.
      if (!plan.proxy) plan.pinned_addresses.push_back(pinned_entry(url->host->text, url->port_or_default(), *addresses));
    }
  }
  return perform_runtime_http_request(plan);
}

bool is_https_or_loopback_http(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || !url->host) return false;
  if (url->scheme == "https") return true;
  if (url->scheme != "http") return false;
  const UrlHost& host = *url->host;
  switch (host.kind) {
    case UrlHostKind::kDomain: {
      std::string_view name = host.text;
      while (name.ends_with('.')) name.remove_suffix(1);
      // Judged by name alone, without a lookup: "localhost.example.com" is false wherever it may
      // point.
      return is_localhost_name(name);
    }
    case UrlHostKind::kIpv4:
      return host.address.v4.bytes[0] == 127;
    case UrlHostKind::kIpv6:
      return host.address == parse_ip_text("::1");
    default:
      return false;
  }
}

std::optional<std::string> runtime_http_origin(std::string_view text) {
  auto url = parse_absolute_url(text);
  if (!url || (url->scheme != "http" && url->scheme != "https") || !url->host) return std::nullopt;
  std::string origin = url->scheme + "://" + url->host->text;
  if (url->port) origin += fmt::format(":{}", *url->port);
  return origin;
}

}  // namespace zelk::adapters
