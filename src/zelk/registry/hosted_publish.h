// Publishing a prepared package to a hosted registry: one POST of the
// package's content with the public API token, and the answer that tells
// where the version lives. The token only goes where it belongs: over https
// (or http to loopback under ZELK_REGISTRY_ALLOW_LOCAL_API) to the public
// API's own origin or the official registry.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/adapters/http_transport.h"
#include "zelk/base/environment.h"
#include "zelk/registry/publish_package.h"
#include "zelk/registry/registry_command_error.h"

namespace zelk::registry {

// The published version as the hosted registry reports it.
struct HostedSkillPublishResult {
  std::string status;
  std::string skill_id;
  std::string owner;
  std::string name;
  std::string version;
  std::string digest;
  std::optional<std::string> profile_digest;
  std::string trust_tier;  // free text
  std::string public_url;
  std::string install_command;
  std::string run_command;
};

// The compact body {"markdown", "profile_document"?, "version"?, "package_files"?}.
std::string hosted_publish_body(const PublishPackage& package, const std::optional<std::string>& version);

// The "publish" record of a success answer; the reader's refusal (with its
// position) otherwise. Unknown members are ignored, repeated ones refused.
std::expected<HostedSkillPublishResult, std::string> read_hosted_publish_answer(std::string_view body);

// Whether the token may travel to the registry at `url`: to the public API's
// origin or the official registry, over https, or http to loopback with the
// local switch on. Otherwise the usage error naming the public API origin.
std::expected<void, RegistryCommandError> check_hosted_publish_target(std::string_view url,
                                                                      const base::Environment& env);

// POSTs the package to {url less trailing "/"}/v1/skills with the bearer
// token. Failures (exit 1): the transport's text, "remote registry publish
// failed [{code}]: {detail}" for an error envelope, "remote registry publish
// returned HTTP {}: {}" with the answer body made safe to show, "remote
// registry publish returned invalid JSON: {}".
std::expected<HostedSkillPublishResult, RegistryCommandError> publish_to_hosted_registry(
    const adapters::RuntimeHttpClient& client, std::string_view url, std::string_view token,
    const std::optional<std::string>& version, const PublishPackage& package);

}  // namespace zelk::registry
