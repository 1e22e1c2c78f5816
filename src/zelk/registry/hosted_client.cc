/*
 * Talks to a hosted registry over HTTP to search, read and acquire skills, and turns an
 * acquisition, hosted or local, into an install candidate. A call builds a request from the
 * client's base URL, sends it, checks the status, parses the body and hands it to the typed
 * reader; the first failing step ends the call with its error. acquire_registry_skill picks the
 * hosted or the local path by the kind of target. Both paths meet in candidate_for, which checks
 * the answered version against the requested one before anything is installed from it.
 */
#include "zelk/registry/hosted_client.h"

#include <fmt/format.h>

#include "zelk/adapters/http_url.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/percent_encoding.h"
#include "zelk/registry/refs.h"

namespace zelk::registry {
namespace {

using adapters::RuntimeHttpError;
using adapters::RuntimeHttpMethod;
using adapters::RuntimeHttpRequest;
using adapters::RuntimeHttpResponse;

constexpr std::string_view kSkillsRoute = "/v1/skills";

// Redirect codes count as failures here: a 304 that reaches this point becomes an HTTP status
// error.
bool is_success(uint16_t status) { return status >= 200 && status <= 299; }

// Wraps a parse failure as a transport error, so that callers deal with one error type.
std::expected<adapters::ParsedUrl, RegistryClientError> parse_url(std::string_view text) {
  auto parsed = adapters::parse_absolute_url(text);
  if (!parsed) return std::unexpected(RegistryClientError::from_transport(RuntimeHttpError::invalid_url(parsed.error())));
  return std::move(*parsed);
}

// Fails for transport errors alone. A response with an error status is returned as a value, and
// the caller has to check it.
std::expected<RuntimeHttpResponse, RegistryClientError> send(const HostedRegistryClient& client,
                                                             RuntimeHttpRequest request) {
  auto response = adapters::send_runtime_http_request(client.http, std::move(request));
  if (!response) return std::unexpected(RegistryClientError::from_transport(std::move(response.error())));
  return std::move(*response);
}

std::expected<base::JsonContent, RegistryClientError> successful_answer(const HostedRegistryRequest& request,
                                                                        const RuntimeHttpResponse& response) {
  // The status comes before the body: an error page that is not JSON is then reported by its HTTP
  // status and not as invalid JSON.
  if (!is_success(response.status)) return std::unexpected(RegistryClientError::http_status(request.route, response.status));
  return parse_registry_response_json(request.route, response.body);
}

// Encodes the two parts separately and adds the slash between them afterwards, so that slash stays
// a separator. Owner "acme" and segment "tool" give "/v1/skills/acme/tool".
std::string route_path(std::string_view owner, std::string_view segment) {
  return fmt::format("{}/{}/{}", kSkillsRoute, percent_encode_url_component(owner), percent_encode_url_component(segment));
}

// The candidate of a version read from a hosted acquisition or a local
// resolution, which name the members a candidate takes alike. Every install
// gets its candidate here, so this is where an answer other than the version
// `requested` is refused.
template <class Version>
std::expected<RegistryInstallCandidate, RegistryInstallError> candidate_for(
    std::string reference, const RegistryRef& requested, std::optional<RegistrySourceAuthority> authority, Version& v) {
  // Has to run before the moves below, which empty the skill id and version it compares. On a
  // mismatch nothing has been taken out of v yet.
  if (auto same = check_answered_version(requested.skill_id, requested.version, v.skill_id, v.version); !same)
    return std::unexpected(std::move(same.error()));
  RegistryInstallCandidate c;
  // From here on v is consumed: its strings and lists are moved out, so a caller that still needs
  // them must pass a copy.
  c.markdown = std::move(v.markdown);
  c.package_files = std::move(v.package_files);
  // Hosted and local candidates get the same source and label; the authority is supplied by the
  // caller from its target.
  c.source = "zelk-registry";
  c.source_label = "zelk registry";
  c.ref = std::move(reference);
  c.runner_names = std::move(v.runner_names);
  c.profile_document = std::move(v.profile_document);
  c.package_digest = std::move(v.package_digest);
  c.skill_id = std::move(v.skill_id);
  c.version = std::move(v.version);
  c.signed_manifest = std::move(v.signed_manifest);
  c.profile_digest = std::move(v.profile_digest);
  c.source_authority = std::move(authority);
  c.trust_tier = v.trust_tier;
  return c;
}

// The order of checks decides which error the user sees. An absent installation id is a usage
// error, raised before anything else; a blank one is an ordinary failure, raised after the client
// was built, so a bad registry URL is reported ahead of it.
std::expected<AcquiredRegistryVersion, RegistryCommandError> acquire_hosted(const RegistryAcquireRequest& request,
                                                                            const RemoteRegistryTarget& remote,
                                                                            const RegistryTarget& target,
                                                                            const base::Environment& env) {
  // The request's id wins over the environment whenever it is set, even if it is empty; an empty
  // one is refused below, not replaced.
  std::optional<std::string> installation_id = request.installation_id;
  if (!installation_id) {
    if (auto from_env = env.get("ZELK_INSTALLATION_ID")) installation_id = std::string(*from_env);
  }
  if (!installation_id) return std::unexpected(RegistryCommandError::usage("remote registry install requires --installation-id"));
  // Reduces a client error to its message, since the command error carries text.
  auto failed = [](const RegistryClientError& e) { return std::unexpected(RegistryCommandError::failure(e.message())); };
  auto client = build_hosted_registry_client(remote.url, env);
  if (!client) return failed(client.error());
  // Trimming is for this test alone; the id is sent as it was given.
  if (base::trim_unicode(*installation_id).empty()) return failed(RegistryClientError::missing_installation_id());
  // The route names the skill alone; a version in the reference travels in
  // the body, as --version does, which wins over it.
  RegistryRef requested = parse_registry_ref(request.reference);
  // The merged version is used twice: it goes into the request body, and candidate_for compares
  // the answer with it.
  if (request.version) requested.version = request.version;
  auto parts = split_skill_id(requested.skill_id);
  if (!parts) return failed(parts.error());
  // The URL is for sending, the route for error texts, which therefore do not show the base URL.
  // For "acme/tool" the route is "/v1/skills/acme/tool/acquire".
  const HostedRegistryRequest sent{client->base_url + route_path(parts->first, parts->second) + "/acquire",
                                   route_path(parts->first, parts->second) + "/acquire"};
  auto response = send(*client, RuntimeHttpRequest{RuntimeHttpMethod::kPost, sent.url,
                                                   {{"content-type", "application/json"}},
                                                   hosted_acquire_body(*installation_id, requested.version)});
  if (!response) return failed(response.error());
  auto answer = successful_answer(sent, *response);
  if (!answer) return failed(answer.error());
  auto acquired = read_registry_acquire_response(sent.route, *answer);
  if (!acquired) return failed(acquired.error());

  // A deliberate copy: candidate_for moves the members out of what it gets, while the answer in
  // acquired is returned whole beside the candidate.
  RegistryAcquisition acquisition = acquired->acquisition;
  auto candidate = candidate_for(request.reference, requested, registry_target_authority(target), acquisition);
  if (!candidate) return std::unexpected(RegistryCommandError::failure(candidate.error().message()));
  return AcquiredRegistryVersion{std::move(*candidate), std::move(*acquired)};
}

// Needs no installation id and no environment. The result has the same shape as a hosted one, but
// without a hosted answer.
std::expected<AcquiredRegistryVersion, RegistryCommandError> acquire_local(const RegistryAcquireRequest& request,
                                                                           const LocalRegistryTarget& local,
                                                                           const RegistryTarget& target) {
  auto store = OpenedLocalStore::open(local.path, local.opened_root);
  if (!store) return std::unexpected(RegistryCommandError::failure(store.error().message()));
  auto resolved =
      resolve_registry_ref(*store, request.reference, RegistryResolveOptions{request.version, local.registry_url});
  if (!resolved) return std::unexpected(RegistryCommandError::failure(resolved.error().message()));
  // Resolving has three outcomes: an error, handled above, an empty optional when there is no such
  // skill, and a resolution. The empty one must be caught before the double dereference below.
  if (!*resolved)
    return std::unexpected(RegistryCommandError::failure(fmt::format("registry skill not found: {}", request.reference)));
  auto candidate = local_install_candidate(request.reference, std::move(**resolved), registry_target_authority(target));
  if (!candidate) return std::unexpected(RegistryCommandError::failure(candidate.error().message()));
  return AcquiredRegistryVersion{std::move(*candidate), std::nullopt};
}

}  // namespace

std::expected<HostedRegistryClient, RegistryClientError> build_hosted_registry_client(std::string_view url,
                                                                                      const base::Environment& env) {
  auto http = adapters::build_runtime_http_client(false, env);
  if (!http) return std::unexpected(RegistryClientError::from_transport(std::move(http.error())));
  std::string base_url(url);
  // Routes start with a slash, so a trailing one here would produce "//v1/skills". A single slash
  // is removed; a second one would stay.
  if (base_url.ends_with('/')) base_url.pop_back();
  auto parsed = parse_url(base_url);
  if (!parsed) return std::unexpected(std::move(parsed.error()));
  // Refuses other schemes while the client is being built, before any request exists.
  if (parsed->scheme != "http" && parsed->scheme != "https")
    return std::unexpected(RegistryClientError::from_transport(RuntimeHttpError::unsupported_scheme(parsed->scheme)));
  // Keeps the URL text as given, less the trailing slash, and not a form rebuilt from the parsed
  // parts.
  return HostedRegistryClient{std::move(base_url), std::move(*http)};
}

std::expected<HostedRegistryRequest, RegistryClientError> hosted_search_request(std::string_view base_url,
                                                                               std::string_view query, uint64_t limit) {
  auto url = parse_url(fmt::format("{}{}", base_url, kSkillsRoute));
  if (!url) return std::unexpected(std::move(url.error()));
  std::string pairs;
  // A blank query leaves q out altogether. Query " tool " with limit 20 gives "q=tool&limit=20"; a
  // query of spaces gives "limit=20".
  if (const std::string_view trimmed = base::trim_unicode(query); !trimmed.empty())
    pairs = "q=" + adapters::form_urlencode(trimmed) + "&";
  pairs += fmt::format("limit={}", limit);
  // A query already present comes first and is joined with "&"; an absent or empty one is simply
  // replaced, so no stray "&" leads the text.
  url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
  // The query was set on the line above, so the dereference holds.
  return HostedRegistryRequest{url->href(), url->serialized_path() + "?" + *url->query};
}

std::expected<HostedRegistryRequest, RegistryClientError> hosted_read_request(std::string_view base_url,
                                                                             std::string_view skill_id,
                                                                             const std::optional<std::string>& version) {
  auto parts = split_skill_id(skill_id);
  if (!parts) return std::unexpected(std::move(parts.error()));
  // The version is joined to the name before encoding and travels in the path, whereas an
  // acquisition sends it in the body.
  const std::string segment = version ? fmt::format("{}@{}", parts->second, *version) : parts->second;
  std::string route = route_path(parts->first, segment);
  // Members in a braced list are initialised from left to right, so the URL has copied the route
  // before it is moved. Reversing the two would build the URL from a moved-from string.
  return HostedRegistryRequest{fmt::format("{}{}", base_url, route), std::move(route)};
}

// The version key is written even when there is no version, then as null:
// {"channel":"cli","installation_id":"u1","version":null}.
std::string hosted_acquire_body(std::string_view installation_id, const std::optional<std::string>& version) {
  base::JsonWriter w;
  // Ends on a key without its value, so both branches below must write exactly one.
  w.begin_object().member("channel", "cli").member("installation_id", installation_id).key("version");
  if (version) {
    w.string(*version);
  } else {
    w.null();
  }
  w.end_object();
  return w.text();
}

// Any status outside 200 to 299 is an error here, 404 included; a search without hits is a
// successful answer with an empty list.
std::expected<std::vector<RegistrySkillSummary>, RegistryClientError> search_hosted_registry(
    const HostedRegistryClient& client, std::string_view query, uint64_t limit) {
  auto request = hosted_search_request(client.base_url, query, limit);
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = send(client, RuntimeHttpRequest{RuntimeHttpMethod::kGet, request->url, {}, std::nullopt});
  if (!response) return std::unexpected(std::move(response.error()));
  auto answer = successful_answer(*request, *response);
  if (!answer) return std::unexpected(std::move(answer.error()));
  return read_registry_search_results(request->route, *answer);
}

std::expected<std::optional<RegistrySkillDetail>, RegistryClientError> read_hosted_registry_skill(
    const HostedRegistryClient& client, std::string_view skill_id, const std::optional<std::string>& version) {
  auto request = hosted_read_request(client.base_url, skill_id, version);
  if (!request) return std::unexpected(std::move(request.error()));
  auto response = send(client, RuntimeHttpRequest{RuntimeHttpMethod::kGet, request->url, {}, std::nullopt});
  if (!response) return std::unexpected(std::move(response.error()));
  // Has to come before successful_answer, which would turn the 404 into an error. The caller gets
  // an empty optional for a missing skill, and the body is not looked at.
  if (response->status == 404) return std::nullopt;
  auto answer = successful_answer(*request, *response);
  if (!answer) return std::unexpected(std::move(answer.error()));
  auto skill = read_registry_skill_response(request->route, *answer);
  if (!skill) return std::unexpected(std::move(skill.error()));
  return std::move(*skill);
}

// Takes the resolution by value because candidate_for moves its members out; requested is merely
// read, as the version to compare with.
std::expected<RegistryInstallCandidate, RegistryInstallError> local_install_candidate(
    std::string reference, RegistryResolution resolution, std::optional<RegistrySourceAuthority> authority) {
  return candidate_for(std::move(reference), resolution.requested, std::move(authority), resolution);
}

std::expected<AcquiredRegistryVersion, RegistryCommandError> acquire_registry_skill(
    const RegistryAcquireRequest& request, const RegistryTarget& target, const base::Environment& env) {
  // The whole target is passed along with the chosen alternative, because the source authority is
  // derived from it. A target that is neither remote nor local would make std::get throw.
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) return acquire_hosted(request, *remote, target, env);
  return acquire_local(request, std::get<LocalRegistryTarget>(target), target);
}

}  // namespace zelk::registry
