// The request side of a hosted registry: the client built from a base URL,
// and the three requests it answers (search, read of one skill, acquisition
// of a version for installation), each one blocking call through the guarded
// transport with private addresses refused. Also `acquire_registry_skill`,
// the one way an install obtains its version, from a hosted registry or a
// local store.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/adapters/http_transport.h"
#include "zelk/base/environment.h"
#include "zelk/registry/hosted_answers.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/registry_command_error.h"
#include "zelk/registry/registry_target.h"

namespace zelk::registry {

struct HostedRegistryClient {
  std::string base_url;  // the configured URL less one trailing "/"
  adapters::RuntimeHttpClient http;
};

// A request as it is sent and the label its errors name.
struct HostedRegistryRequest {
  std::string url;
  std::string route;
};

// Builds the transport (private networks refused, proxies from `env`), then
// checks the URL parses and is http or https; the transport's own error text otherwise.
std::expected<HostedRegistryClient, RegistryClientError> build_hosted_registry_client(std::string_view url,
                                                                                      const base::Environment& env);

// GET {base}/v1/skills with q (only for a query not blank after trimming)
// and limit as form pairs after any query the base carried.
std::expected<HostedRegistryRequest, RegistryClientError> hosted_search_request(std::string_view base_url,
                                                                               std::string_view query, uint64_t limit);
// GET {base}/v1/skills/{owner}/{name[@version]}, each segment escaped.
std::expected<HostedRegistryRequest, RegistryClientError> hosted_read_request(std::string_view base_url,
                                                                             std::string_view skill_id,
                                                                             const std::optional<std::string>& version);
// The compact body {"channel":"cli","installation_id":…,"version":…|null}.
std::string hosted_acquire_body(std::string_view installation_id, const std::optional<std::string>& version);

// The hits of the search answer, in answer order. Any status outside 2xx
// (404 too) is HttpStatus with the route; the body is then not read.
std::expected<std::vector<RegistrySkillSummary>, RegistryClientError> search_hosted_registry(
    const HostedRegistryClient& client, std::string_view query, uint64_t limit);

// The skill, or nothing when the registry answers 404.
std::expected<std::optional<RegistrySkillDetail>, RegistryClientError> read_hosted_registry_skill(
    const HostedRegistryClient& client, std::string_view skill_id, const std::optional<std::string>& version);

// What an install asks for.
struct RegistryAcquireRequest {
  std::string reference;  // the text asked for, "<owner>/<name>[@<version>]"
  std::optional<std::string> version;
  std::optional<std::string> installation_id;  // hosted only; else ZELK_INSTALLATION_ID
};

struct AcquiredRegistryVersion {
  RegistryInstallCandidate candidate;
  std::optional<RegistryAcquireAnswer> hosted;  // the answer of a hosted acquisition
};

// The install candidate of a version a local store resolved, named
// `reference` in messages and judged against `authority`; VersionSubstituted
// when the version file found is not the skill (or version) the store was
// asked for.
std::expected<RegistryInstallCandidate, RegistryInstallError> local_install_candidate(
    std::string reference, RegistryResolution resolution, std::optional<RegistrySourceAuthority> authority);

// The version to install from `target`, as an install candidate with the
// target's authority. `version` wins over a version in the reference. Hosted:
// "remote registry install requires --installation-id" (64) before anything
// else without an id, then the client's errors (1). Local: the store's errors
// or "registry skill not found: {}" (1). Either way an answer of another
// skill, or of another version than one asked for, is refused (1).
std::expected<AcquiredRegistryVersion, RegistryCommandError> acquire_registry_skill(
    const RegistryAcquireRequest& request, const RegistryTarget& target, const base::Environment& env);

}  // namespace zelk::registry
