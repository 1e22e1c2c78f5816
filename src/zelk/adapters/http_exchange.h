// One HTTP exchange on libcurl, for the transport only: the transport has
// checked the URL, the headers and the names; this file loads libcurl, sends
// exactly what the plan says and reads the answer through `ResponseReader`.
// curl's header stays in http_exchange.cc.
#pragma once

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "zelk/adapters/http_message.h"
#include "zelk/adapters/http_transport.h"

namespace zelk::adapters {

struct ExchangePlan {
  RuntimeHttpMethod method = RuntimeHttpMethod::kGet;
  std::string url;  // as requested: no user-info, no fragment
  std::string display_url;  // as failure texts show it
  std::vector<HeaderField> headers;  // checked, in sending order
  const std::optional<std::string>* body = nullptr;
  std::optional<std::string> proxy;
  // "host:port:address[,address...]": the only addresses the client may use for a name.
  std::vector<std::string> pinned_addresses;
  // Refuse every connection to an address that is not publicly routable.
  bool guard_connections = false;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds connect_timeout{0};
};

// Loads libcurl once per process and resolves the functions the exchange
// calls; later calls answer the first outcome. The failure is the loader's text.
std::expected<void, std::string> load_http_client_library();

// Runs the exchange to its end or to the plan's deadline.
std::expected<RuntimeHttpResponse, RuntimeHttpError> perform_runtime_http_request(const ExchangePlan& plan);

}  // namespace zelk::adapters
