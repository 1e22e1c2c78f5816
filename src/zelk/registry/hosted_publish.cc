/*
 * Sends a prepared package to a hosted registry in one POST and turns the answer into a record or
 * a command error. The target check stands apart from the sending: a caller runs it first, since
 * the sending function attaches the token to whatever URL it is given. Sending then builds the
 * JSON body, posts it, sorts the failures by transport, status and content, and reads a success
 * through the two record specs. Text that came from the registry in a failed status is made fit
 * for display before it enters a message.
 */
#include "zelk/registry/hosted_publish.h"

#include <fmt/format.h>

#include "zelk/base/json_writer.h"
#include "zelk/base/outside_text.h"
#include "zelk/base/record.h"
#include "zelk/home/public_api.h"
#include "zelk/registry/trust_keys.h"

namespace zelk::registry {
namespace {

// The outer layer of a success answer. Its status must be present for the answer to be read, but
// only the inner record is handed on.
struct HostedSkillPublishEnvelope {
  std::string status;
  HostedSkillPublishResult publish;
};

}  // namespace

// The pointer is never read; its type alone selects this overload. The spec is static, so it is
// built on the first call and the returned reference stays valid.
const base::RecordSpec<HostedSkillPublishResult>& json_record_spec(const HostedSkillPublishResult*) {
  using R = HostedSkillPublishResult;
  using base::optional;
  using base::required;
  // Only `profile_digest` may be missing, in line with its optional field; an answer lacking
  // another listed member is refused. Skipping unknown members lets a registry add some without
  // breaking this reader.
  static const base::RecordSpec<R> spec("struct HostedSkillPublishResult",
                                        {
                                            required<&R::status>("status"),
                                            required<&R::skill_id>("skill_id"),
                                            required<&R::owner>("owner"),
                                            required<&R::name>("name"),
                                            required<&R::version>("version"),
                                            required<&R::digest>("digest"),
                                            optional<&R::profile_digest>("profile_digest"),
                                            required<&R::trust_tier>("trust_tier"),
                                            required<&R::public_url>("public_url"),
                                            required<&R::install_command>("install_command"),
                                            required<&R::run_command>("run_command"),
                                        },
                                        base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

namespace {

// Sets its own rule for unknown members, since the options of the inner record's spec cover only
// that record.
const base::RecordSpec<HostedSkillPublishEnvelope>& json_record_spec(const HostedSkillPublishEnvelope*) {
  using E = HostedSkillPublishEnvelope;
  static const base::RecordSpec<E> spec(
      "struct HostedSkillPublishEnvelope",
      {base::required<&E::status>("status"), base::required<&E::publish>("publish")},
      base::RecordOptions{base::UnknownMembers::kSkip, {}});
  return spec;
}

}  // namespace

// Absent parts are left out, not written as null as the acquire body does: a package with nothing
// but markdown gives an object with that one member.
std::string hosted_publish_body(const PublishPackage& package, const std::optional<std::string>& version) {
  base::JsonWriter w;
  w.begin_object().member("markdown", package.markdown);
  if (package.profile_document) w.member("profile_document", *package.profile_document);
  if (version) w.member("version", *version);
  if (!package.package_files.empty()) {
    // A key must be followed by its value, which the next call writes, so the two belong together
    // under the same condition.
    w.key("package_files");
    write_registry_package_files(w, package.package_files);
  }
  w.end_object();
  return w.text();
}

std::expected<HostedSkillPublishResult, std::string> read_hosted_publish_answer(std::string_view body) {
  auto envelope = base::read_json_text<HostedSkillPublishEnvelope>(body);
  if (!envelope) return std::unexpected(envelope.error().to_string());
  return std::move(envelope->publish);
}

// Two questions must both be answered yes: is the registry a known one, and is the way to it
// acceptable. Nothing is sent here.
std::expected<void, RegistryCommandError> check_hosted_publish_target(std::string_view url,
                                                                      const base::Environment& env) {
  const std::string api_base = home::public_api_base_url(std::nullopt, env);
  const std::optional<std::string> api_origin = adapters::runtime_http_origin(api_base);
  const std::optional<std::string> origin = adapters::runtime_http_origin(url);
  // Two empty optionals compare equal, so without the first test a URL with no origin would match
  // an API base with no origin and count as known.
  const bool known = (origin && origin == api_origin) || remote_registry_authority(url).official;
  const bool https = url.starts_with("https://");
  // The helper accepts https as well as loopback http, so https is ruled out first; what remains
  // needs the switch in the environment.
  const bool local = !https && adapters::is_https_or_loopback_http(url) &&
                     home::env_flag_enabled(false, env, home::kRegistryAllowLocalApiVariable);
  // Neither half is enough: https to an unrelated host fails on the first, plain http to the
  // official registry's host on the second.
  if (known && (https || local)) return {};
  // If the API base yields no origin, its full text is shown instead.
  return std::unexpected(RegistryCommandError::usage(fmt::format(
      "remote registry publish sends the public API token only to {} or the official registry",
      api_origin.value_or(api_base))));
}

std::expected<HostedSkillPublishResult, RegistryCommandError> publish_to_hosted_registry(
    const adapters::RuntimeHttpClient& client, std::string_view url, std::string_view token,
    const std::optional<std::string>& version, const PublishPackage& package) {
  std::string base(url);
  while (base.ends_with('/')) base.pop_back();
  adapters::RuntimeHttpRequest request{adapters::RuntimeHttpMethod::kPost,
                                       base + "/v1/skills",
                                       {{"authorization", fmt::format("Bearer {}", token)},
                                        {"content-type", "application/json"}},
                                       hosted_publish_body(package, version)};
  auto response = adapters::send_runtime_http_request(client, std::move(request));
  if (!response) return std::unexpected(RegistryCommandError::failure(adapters::format_runtime_http_error(response.error())));
  // A redirect status that reaches this point counts as a failure too.
  if (response->status < 200 || response->status > 299) {
    // A recognised error envelope gives the more precise message. Any other body falls through and
    // is shown whole beside the status.
    if (auto envelope = home::parse_error_envelope(response->body))
      return std::unexpected(RegistryCommandError::failure(fmt::format(
          "remote registry publish failed [{}]: {}", base::outside_text_for_display(envelope->error.code),
          base::outside_text_for_display(envelope->error.detail))));
    return std::unexpected(RegistryCommandError::failure(fmt::format(
        "remote registry publish returned HTTP {}: {}", response->status, base::outside_text_for_display(response->body))));
  }
  // The status was a success by now, so an error here means only that the answer could not be
  // read, not that the registry turned the package down.
  auto answer = read_hosted_publish_answer(response->body);
  if (!answer)
    return std::unexpected(
        RegistryCommandError::failure(fmt::format("remote registry publish returned invalid JSON: {}", answer.error())));
  return std::move(*answer);
}

}  // namespace zelk::registry
