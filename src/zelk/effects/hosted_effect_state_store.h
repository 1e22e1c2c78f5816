// The hosted effect-state store: each allowed family's state kept by a
// transactional backend on the loopback interface, reached with one plain
// HTTP/1.1 request per connection ("GET" and "PUT" on
// "{base_path}/families/{family}"). The states and versions are fetched once
// at opening; a change is committed as the family's whole state with the
// version it was made from, and a stale version (409) is answered with the
// current state, on which the change is made again, five commits at most.
//
// The request is written byte for byte here rather than through the HTTP
// transport: the backend relies on its exact form (a target beginning "//",
// Host without port), and the transport's public-address guard is for the
// opposite case. Every exchange is bounded: 5 s to connect, 30 s in all,
// 64 MiB of reply. The bearer token is sent only in the Authorization line;
// every error text passes through the redactor first.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/effects/effect_state_document.h"
#include "zelk/effects/effect_state_store.h"

namespace zelk::effects {

inline constexpr std::string_view kHostedBackendVariable = "ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON";

// The configuration in ZELK_HOSTED_EFFECT_STATE_BACKEND_JSON.
struct HostedEffectStateBackend {
  std::string kind;
  std::string tenant_id;
  std::string store_ref;
  std::optional<std::string> endpoint_url;
  std::optional<std::string> bearer_token;
  std::vector<std::string> allowed_families;
};

// Nothing when the variable of `environment` is absent or blank; else the
// checked configuration, or HostedConfigInvalid / HostedNotSupported.
EffectStateResult<std::optional<HostedEffectStateBackend>> load_hosted_effect_state_backend(
    const base::Environment& environment);

// A family name of ASCII letters, digits, "_" and "-" that `allowed_families`
// lists; HostedConfigInvalid otherwise.
EffectStateResult<void> check_hosted_effect_state_family(const std::vector<std::string>& allowed_families,
                                                         std::string_view family);

// Where the backend listens: "127.0.0.1" or "localhost", a port, and a path
// that begins with "/" and ends without one (unless it is "/").
struct HostedEndpoint {
  std::string host;
  uint16_t port = 0;
  std::string base_path;
};
// Reads "http://<host>:<port>[/<path>]"; HostedConfigInvalid otherwise.
EffectStateResult<HostedEndpoint> parse_hosted_endpoint(std::string_view endpoint_url);

// The bounds of one exchange.
struct HostedExchangeLimits {
  std::chrono::milliseconds connect{5000};
  std::chrono::milliseconds exchange{30000};
  size_t reply_bytes = size_t{64} << 20;
};

// The most commits one operation makes before it gives up on a stale version.
inline constexpr int kHostedCommitAttempts = 5;

class HostedEffectStateStore final : public EffectStateStore {
 public:
  // Checks the endpoint and token and fetches every allowed family, in list
  // order; any status but 200 fails the opening.
  static EffectStateResult<std::unique_ptr<HostedEffectStateStore>> open(HostedEffectStateBackend backend,
                                                                         HostedExchangeLimits limits = {});

  // One request and its reply, for any status.
  struct Reply {
    uint16_t status = 0;
    HostedFamilyResponse response;
  };
  EffectStateResult<Reply> exchange(std::string_view method, std::string_view family,
                                    std::optional<std::string_view> body) const;

  // One commit of `state` made from `expected_version`: 200 is committed,
  // 409 a conflict; both carry the backend's reply.
  struct Commit {
    bool committed = false;
    HostedFamilyResponse reply;
  };
  EffectStateResult<Commit> commit(std::string_view family, uint64_t expected_version,
                                   const EffectFamilyState& state) const;

  const HostedEndpoint& endpoint() const { return endpoint_; }
  // The cached state of each fetched family, and its version.
  const std::map<std::string, EffectFamilyState>& cache() const { return cache_; }
  const std::map<std::string, uint64_t>& versions() const { return versions_; }

  EffectStateResult<void> update_family_state(std::string_view family, const FamilyStateChange& change) override;
  const EffectFamilyState* cached_family_state(std::string_view family) const override;

 private:
  HostedEffectStateStore(HostedEffectStateBackend backend, HostedEndpoint endpoint, HostedExchangeLimits limits)
      : backend_(std::move(backend)), endpoint_(std::move(endpoint)), limits_(limits) {}

  // `message` with the bearer token replaced, as every error of this store shows it.
  EffectStateError transport_failed(std::string message) const;

  HostedEffectStateBackend backend_;
  HostedEndpoint endpoint_;
  HostedExchangeLimits limits_;
  std::map<std::string, EffectFamilyState> cache_;
  std::map<std::string, uint64_t> versions_;
};

}  // namespace zelk::effects
