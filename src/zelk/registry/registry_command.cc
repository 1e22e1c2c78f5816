/*
 * Carries out one registry subcommand and turns its outcome into text or JSON. Control enters at
 * run_registry_command and goes through execute_registry_command, which picks the target once and
 * hands it to one worker function. Each worker branches on whether the target variant holds a
 * remote or a local registry, and publish does so after its harness gate. Errors travel up as
 * unexpected values carrying an exit status. The render functions work from the finished result
 * alone, so a lookup must put everything it wants shown into that result.
 */
#include "zelk/registry/registry_command.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/adapters/http_transport.h"
#include "zelk/base/digest.h"
#include "zelk/base/outside_text.h"
#include "zelk/base/temp_files.h"
#include "zelk/base/unicode.h"
#include "zelk/home/public_api.h"
#include "zelk/home/public_api_token.h"
#include "zelk/registry/hosted_client.h"
#include "zelk/registry/install_summary.h"
#include "zelk/registry/local_publish.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/package_install.h"
#include "zelk/registry/publish_package.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/registry_install.h"
#include "zelk/registry/registry_target.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using Result = std::expected<RegistryCommandResult, RegistryCommandError>;

// Used by local and hosted search alike when no limit was given. An explicit 0 is kept, because
// value_or replaces just an absent value, and a local search then returns no entries.
constexpr uint64_t kDefaultSearchLimit = 20;
// resolve_hosted filters these hits down to exact names, so this bounds how many candidates it can
// see when it looks for the name or for a second owner of it.
constexpr uint64_t kBareNameSearchLimit = 100;

// Gives exit status 1. The unexpected value converts to any expected type with this error, so the
// same helper serves functions returning a result, a client or plain text.
std::unexpected<RegistryCommandError> failure(std::string message) {
  return std::unexpected(RegistryCommandError::failure(std::move(message)));
}
// For a lookup that worked but found nothing: callers reach it when the outer expected holds a
// value and the optional inside is empty.
std::unexpected<RegistryCommandError> not_found(std::string_view reference) {
  return failure(fmt::format("registry skill not found: {}", reference));
}

// Text from a registry shown in a text block: controls and broken encodings escaped.
std::string shown(std::string_view text) { return base::outside_text_for_display(text); }

// Digests come both bare and prefixed. "abc" becomes "sha256:abc", and one that already has the
// prefix is returned as it is, so the prefix is not doubled.
std::string render_digest(std::string_view digest) {
  return digest.starts_with(base::kSha256Prefix) ? std::string(digest) : fmt::format("sha256:{}", digest);
}

// Reports that a manifest is present and which key id it names; no signature is checked at this
// point.
std::string render_signed(const std::optional<RegistrySignedManifest>& manifest) {
  return manifest ? fmt::format("yes ({})", shown(manifest->signer.key_id)) : "no";
}

// Builds a new client on each call and reduces a construction error to its message with status 1.
// The explicit move is needed because the local expected has another error type than the one
// returned.
std::expected<HostedRegistryClient, RegistryCommandError> client_for(const RemoteRegistryTarget& remote,
                                                                     const base::Environment& env) {
  auto client = build_hosted_registry_client(remote.url, env);
  if (!client) return failure(client.error().message());
  return std::move(*client);
}

// Puts a local version into the type a hosted read also yields, so both share one text block and
// one result shape. The initializer is positional: it must follow the member order of
// RegistrySkillDetail, and swapping two neighbouring strings would still compile.
RegistrySkillDetail detail_of(const RegistrySkillVersion& v, const std::optional<std::string>& registry_url) {
  RegistryRunHints hints = registry_run_hints(v, registry_url);
  return RegistrySkillDetail{v.skill_id,      v.owner,          v.name,          v.description,    v.version,
                             v.digest,        v.signed_manifest, v.markdown,     v.profile_digest, v.package_files,
                             v.package_digest, v.runner_names,  v.source_type,   v.trust_tier,     v.required_scopes,
                             v.tags,          v.publisher,      v.source_metadata, v.attestations, hints.install_command,
                             hints.run_command};
}

// "declared" where a source would claim "verified": only digests recomputed
// here are verified.
std::string declared(std::string_view status) { return status == "verified" ? "declared" : std::string(status); }

// A hosted search passes the argument and limit on and takes the hits as they come. A local search
// normalizes the query, then matches, sorts and cuts here. In both cases the result keeps the
// query as typed.
Result search(const RegistryCommandOptions& o, const RegistryTarget& target, const base::Environment& env) {
  RegistrySearchResult out{std::string(registry_source_word(target)), o.argument, {}};
  const uint64_t limit = o.limit.value_or(kDefaultSearchLimit);
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) {
    auto client = client_for(*remote, env);
    if (!client) return std::unexpected(client.error());
    auto hits = search_hosted_registry(*client, o.argument, limit);
    if (!hits) return failure(hits.error().message());
    out.results = std::move(*hits);
    return out;
  }
  const auto& local = std::get<LocalRegistryTarget>(target);
  // The local matcher gets " TOOL " as "tool", while out still holds " TOOL " for display.
  const std::string query = base::to_lower_unicode(base::trim_unicode(o.argument));
  auto store = OpenedLocalStore::open(local.path, local.opened_root);
  if (!store) return failure(store.error().message());
  auto skills = scan_local_registry(*store);
  if (!skills) return failure(skills.error().message());
  std::vector<RegistrySkillVersion> hits = search_local_registry_entries(*skills, query);
  // Sorting has to come before the cut. With matches tool-00 to tool-24 and a limit of 20, this
  // order keeps tool-00 to tool-19; cutting first would keep whichever entries the scan gave
  // first. Entries with equal ids stay in the order the matcher returned them.
  std::stable_sort(hits.begin(), hits.end(),
                   [](const RegistrySkillVersion& a, const RegistrySkillVersion& b) { return a.skill_id < b.skill_id; });
  // Without the comparison, resize would pad a short list with default-constructed entries. Inside
  // the branch the limit is below size(), so the cast loses nothing.
  if (hits.size() > limit) hits.resize(static_cast<size_t>(limit));
  // Summaries are built after the cut, because each one hashes the stored markdown and perhaps the
  // profile; dropped hits cost no hashing.
  for (const auto& hit : hits) out.results.push_back(local_search_summary(hit, local.registry_url));
  return out;
}

// Wants an owner-qualified id and rejects other arguments before a client or store is opened. The
// version comes from the option alone, whereas a hosted resolve also accepts one carried in the
// reference.
Result read(const RegistryCommandOptions& o, const RegistryTarget& target, const base::Environment& env) {
  if (!parse_registry_skill_id(o.argument))
    return failure(fmt::format("invalid registry skill id '{}'. Expected '<owner>/<name>'.", o.argument));
  RegistryReadResult out{std::string(registry_source_word(target)), o.argument, {}};
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) {
    auto client = client_for(*remote, env);
    if (!client) return std::unexpected(client.error());
    // The answer has two layers: a missing outer value is a failed request, an empty inner
    // optional is an unknown skill. Both must be tested before the double dereference below.
    auto skill = read_hosted_registry_skill(*client, o.argument, o.version);
    if (!skill) return failure(skill.error().message());
    if (!*skill) return not_found(o.argument);
    out.skill = std::move(**skill);
    return out;
  }
  const auto& local = std::get<LocalRegistryTarget>(target);
  auto store = OpenedLocalStore::open(local.path, local.opened_root);
  if (!store) return failure(store.error().message());
  auto version = load_registry_versions(*store, o.argument, o.version);
  if (!version) return failure(version.error().message());
  if (!*version) return not_found(o.argument);
  // The registry URL is passed along because the install and run commands in the detail are
  // derived from it.
  out.skill = detail_of(**version, local.registry_url);
  return out;
}

// Expects out with source and reference already filled in and adds the resolution. A reference
// with an owner is read directly; a bare name is first turned into an owner-qualified id through a
// search.
Result resolve_hosted(const RegistryCommandOptions& o, const RemoteRegistryTarget& remote, RegistryResolveResult out,
                      const base::Environment& env) {
  auto client = client_for(remote, env);
  if (!client) return std::unexpected(client.error());
  const RegistryRef ref = parse_registry_ref(o.argument);
  std::string skill_id = ref.skill_id;
  // The version option wins over the reference: option 2.0.0 with reference version 1.0.0 reads
  // 2.0.0. If both are absent, the value stays empty and may still be filled from a search hit
  // below.
  std::optional<std::string> version = o.version ? o.version : ref.version;
  if (skill_id.find('/') == std::string::npos) {
    auto hits = search_hosted_registry(*client, skill_id, kBareNameSearchLimit);
    if (!hits) return failure(hits.error().message());
    // A search can return more than the skill asked for, so the name must be equal after trimming
    // and lowercasing the request: "Tool" selects a hit named "tool" but not one named
    // "tool-extra".
    const std::string wanted = base::to_lower_unicode(base::trim_unicode(skill_id));
    // These pointers refer into hits, which must stay alive and unchanged while they are used. The
    // id and version are copied out before the block ends.
    std::vector<const RegistrySkillSummary*> named;
    for (const auto& hit : *hits)
      if (hit.name == wanted) named.push_back(&hit);
    if (named.empty()) return not_found(o.argument);
    // If both acme/tool and zed/tool exist, "tool" has no single answer, so the command fails
    // instead of taking the first hit.
    if (named.size() > 1) return failure(RegistryStoreError::ambiguous_ref(skill_id).message());
    // Pins the read to the version the search reported, unless the caller chose one. The hit's
    // version may itself be absent, which leaves the request without a version.
    if (!version) version = named.front()->version;
    skill_id = named.front()->skill_id;
  }
  auto skill = read_hosted_registry_skill(*client, skill_id, version);
  if (!skill) return failure(skill.error().message());
  if (!*skill) return not_found(o.argument);
  out.resolution = std::move(**skill);
  return out;
}

// The empty RegistrySkillDetail just gives the variant a starting value; each successful path
// replaces it. A local lookup leaves bare names and the version option to resolve_registry_ref and
// stores a RegistryResolution instead, and render_resolve relies on that difference.
Result resolve(const RegistryCommandOptions& o, const RegistryTarget& target, const base::Environment& env) {
  RegistryResolveResult out{std::string(registry_source_word(target)), o.argument, RegistrySkillDetail{}};
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) return resolve_hosted(o, *remote, std::move(out), env);
  const auto& local = std::get<LocalRegistryTarget>(target);
  auto store = OpenedLocalStore::open(local.path, local.opened_root);
  if (!store) return failure(store.error().message());
  auto resolved = resolve_registry_ref(*store, o.argument, RegistryResolveOptions{o.version, local.registry_url});
  if (!resolved) return failure(resolved.error().message());
  if (!*resolved) return not_found(o.argument);
  out.resolution = std::move(**resolved);
  return out;
}

// The skill is acquired first because the trust keys are loaded for the source authority of the
// acquired candidate. Errors from acquiring and key loading are passed on whole, keeping their
// exit status, while an install failure becomes a message with status 1.
Result install(const RegistryCommandOptions& o, const RegistryTarget& target, const base::Environment& env,
               const fs::path& cwd) {
  auto acquired = acquire_registry_skill(RegistryAcquireRequest{o.argument, o.version, o.installation_id}, target, env);
  if (!acquired) return std::unexpected(acquired.error());
  // Without a destination option the skill goes to "skills" below ZELK_CWD, or below cwd if that
  // variable is absent: ZELK_CWD=/work gives /work/skills.
  const fs::path destination = o.destination ? resolve_registry_dir_argument(*o.destination, env, cwd)
                                             : fs::path(std::string(env.get("ZELK_CWD").value_or(cwd.native()))) / "skills";
  auto keys = load_install_trust_keys(env, acquired->candidate.source_authority);
  if (!keys) return std::unexpected(keys.error());
  auto installed = install_registry_package(acquired->candidate,
                                            RegistryInstallOptions{destination, std::move(*keys), o.digest});
  if (!installed) return failure(registry_install_failure_message(installed.error()));
  // Must run before the return statement, which moves the install result and the signed manifest
  // away. A null last argument means the acquired skill carries no hosted data.
  base::JsonValue summary = registry_install_summary_to_json(acquired->candidate, *installed,
                                                             acquired->hosted ? &*acquired->hosted : nullptr);
  return RegistryInstallCommandResult{std::string(registry_source_word(target)), o.argument, std::move(*installed),
                                      std::move(summary), std::move(acquired->candidate.signed_manifest)};
}

// Local-only options are refused, not ignored, with usage status 64, and the first one found is
// reported: owner together with upsert names owner. All checks stand before
// publish_to_hosted_registry, so a refused call uploads nothing.
Result publish_hosted(const RegistryCommandOptions& o, const RemoteRegistryTarget& remote, const PublishPackage& package,
                      const base::Environment& env, const fs::path& cwd) {
  if (o.owner)
    return std::unexpected(
        RegistryCommandError::usage("remote registry publish derives owner from zelk login; --owner is local-only"));
  if (o.trust_tier)
    return std::unexpected(RegistryCommandError::usage(
        "remote registry publish derives trust from hosted verification; --trust-tier is local-only"));
  if (o.upsert)
    return std::unexpected(
        RegistryCommandError::usage("remote registry publish does not accept --upsert; publish a new content version"));
  // A failed token lookup ends with status 1. A lookup that succeeds without finding a token is a
  // usage error with status 64, since the user can cure it by logging in.
  auto token = home::resolve_public_api_token(std::nullopt, env, cwd);
  if (!token) return failure(token.error().message());
  if (!*token)
    return std::unexpected(
        RegistryCommandError::usage("remote registry publish requires `zelk login` or ZELK_PUBLIC_API_TOKEN"));
  // The target check must stay ahead of publish_to_hosted_registry, the one call here that hands
  // the token to the given URL.
  if (auto allowed = check_hosted_publish_target(remote.url, env); !allowed) return std::unexpected(allowed.error());
  const bool allow_local = home::env_flag_enabled(false, env, home::kRegistryAllowLocalApiVariable);
  auto client = adapters::build_runtime_http_client(allow_local, env);
  if (!client) return failure(adapters::format_runtime_http_error(client.error()));
  auto published = publish_to_hosted_registry(*client, remote.url, **token, o.version, package);
  if (!published) return std::unexpected(published.error());
  return RegistryPublishResult{std::move(*published)};
}

// Preparation and the harness gate come before the target branch, so local and hosted publishes
// both pass through them. A hosted publish with a local-only option therefore runs its harness
// first and is refused afterwards.
Result publish(const RegistryCommandOptions& o, const RegistryTarget& target, const base::Environment& env,
               const fs::path& cwd, const PublishHarnessGate& gate) {
  auto package = prepare_publish_package(o.argument, o.profile, env, cwd);
  if (!package) return failure(package.error());
  // The gate's result is held, not tested at once, because the staged directory has to go whether
  // the gate passes or fails; returning before the removal would leave it behind. The removal
  // cannot come earlier, as the gate reads the files there. Its own result is dropped, so a failed
  // cleanup does not change the outcome.
  auto harness = gate(package->harness_dir);
  (void)base::remove_held_temp_dir(package->harness_hold);
  if (!harness) return std::unexpected(harness.error());
  if (const auto* remote = std::get_if<RemoteRegistryTarget>(&target)) return publish_hosted(o, *remote, *package, env, cwd);
  const auto& local = std::get<LocalRegistryTarget>(target);
  // The hosted branch has returned by now, so package fields can be moved into the request. The
  // markdown is not moved: it is passed on its own in the call below.
  LocalPublishRequest request;
  request.package_files = std::move(package->package_files);
  request.owner = o.owner;
  request.version = o.version;
  request.profile_document = std::move(package->profile_document);
  request.upsert = o.upsert;
  request.trust_tier = o.trust_tier;
  request.registry_url = local.registry_url;
  request.opened_root = local.opened_root;
  auto published = publish_to_local_registry(local.path, package->markdown, std::move(request));
  if (!published) return failure(published.error().message());
  // The harness summary travels with the local payload; a hosted publish returns just what the
  // registry call gave.
  return RegistryPublishResult{LocalPublishPayload{std::move(*published), std::move(*harness)}};
}

// The count is the number of entries in the result, so a local search with 25 matches and the
// default limit prints 20. Query and source come from this command, whereas the text fields of a
// hit come from a registry and are escaped.
std::string render_search(const RegistrySearchResult& r) {
  std::string out = fmt::format("\n  registry search  {}\n  source           {}\n  results          {}\n\n", r.query,
                                r.source, r.results.size());
  for (const auto& hit : r.results) {
    out += fmt::format("  - {}@{}\n    digest   {}\n    trust    {}\n    install  {}\n    run      {}\n",
                       shown(hit.skill_id), shown(hit.version.value_or("unknown")),
                       hit.digest ? shown(render_digest(*hit.digest)) : "unknown", trust_tier_name(hit.trust_tier),
                       shown(hit.install_command), shown(hit.run_command));
  }
  return out + "\n";
}

// The block of a read or a resolution: "read    " or "resolve " after "registry ".
std::string render_lookup(std::string_view heading, const std::string& ref, const std::string& source,
                          std::string_view skill_id, std::string_view version, std::string_view digest, TrustTier tier,
                          const std::optional<RegistrySignedManifest>& manifest, std::string_view run_command) {
  // Labels are padded to 17 characters so the values line up. "registry " takes 9 of them, so a
  // heading must be 8 characters long, trailing spaces included.
  return fmt::format(
      "\n  registry {}{}\n  source           {}\n  skill            {}\n  version          {}\n  digest           {}\n"
      "  trust            {}\n  signed           {}\n  next             {}\n\n",
      heading, ref, source, shown(skill_id), shown(version), shown(render_digest(digest)), trust_tier_name(tier),
      render_signed(manifest), shown(run_command));
}

// Unpacks a detail into single values, which lets it share one layout with RegistryResolution
// although the two types are separate.
std::string render_detail(std::string_view heading, const std::string& ref, const std::string& source,
                          const RegistrySkillDetail& d) {
  return render_lookup(heading, ref, source, d.skill_id, d.version, d.digest, d.trust_tier, d.signed_manifest,
                       d.run_command);
}

std::string render_resolve(const RegistryResolveResult& r) {
  // The alternative held decides the layout, not the source word. std::get below throws for
  // anything but RegistryResolution, so a further alternative would need its own branch.
  if (const auto* remote = std::get_if<RegistrySkillDetail>(&r.resolution)) return render_detail("resolve ", r.ref, r.source, *remote);
  const auto& l = std::get<RegistryResolution>(r.resolution);
  return render_lookup("resolve ", r.ref, r.source, l.skill_id, l.version, l.digest, l.trust_tier, l.signed_manifest,
                       l.run_command);
}

std::string render_install(const RegistryInstallCommandResult& r) {
  const RegistryInstallResult& i = r.install;
  const std::string next = i.skill_id && i.version ? fmt::format("zelk skill {}@{}", *i.skill_id, *i.version)
                                                   : fmt::format("zelk skill {}", i.skill_name);
  // The path is converted lossily so that a name that is not valid UTF-8 can still be printed; the
  // JSON writer refuses such a path instead.
  return fmt::format(
      "\n  registry install {}\n  source           {}\n  status           {}\n  skill            {}\n  version          {}\n"
      "  digest           {}\n  trust            {}\n  signed           {}\n  destination      {}\n  next             {}\n\n",
      r.ref, r.source, i.unchanged ? "unchanged" : "installed", shown(i.skill_id.value_or(i.skill_name)),
      shown(i.version.value_or("unknown")), render_digest(i.digest),
      i.trust_tier ? trust_tier_name(*i.trust_tier) : "unknown", render_signed(r.signed_manifest),
      base::utf8_lossy(i.skill_path.native()), shown(next));
}

}  // namespace

// Each signal is pushed on every path, with "not_declared" where there is nothing to report, so
// list length and order do not depend on the version. runner_metadata comes last.
RegistrySkillSummary local_search_summary(const RegistrySkillVersion& v, const std::optional<std::string>& registry_url) {
  RegistrySkillSummary s;
  s.skill_id = v.skill_id;
  s.name = v.name;
  s.description = v.description;
  s.owner = v.owner;
  s.version = v.version;
  s.digest = v.digest;
  s.source = "zelk-registry";
  s.source_label = "zelk registry";
  s.source_type = v.source_type;
  // The mode follows the stored profile document, not its digest. A version with a digest but no
  // document is portable, yet its runner_metadata signal reads "declared".
  s.profile_mode = v.profile_document ? RegistryProfileMode::kProfiled : RegistryProfileMode::kPortable;
  s.runner_names = v.runner_names;
  s.profile_digest = v.profile_digest;
  // Left unset without a profile, so that having no profile is not mistaken for having one of some
  // tier.
  if (v.profile_document) s.profile_trust_tier = v.trust_tier;
  s.required_scopes = v.required_scopes;
  s.tags = v.tags;
  s.trust_tier = v.trust_tier;

  // Hashes the markdown again and compares. A mismatch does not drop the hit: the signal falls to
  // "declared" and still shows the recorded digest.
  const bool digest_holds = digest_matches(base::sha256_prefixed_hex(v.markdown), v.digest);
  s.trust_signals.push_back({"digest", "Immutable digest", digest_holds ? "verified" : "declared", render_digest(v.digest)});
  // The status says how the tier is known, the value says which tier it is, so a verified tier
  // reads "declared" with the value "verified".
  s.trust_signals.push_back({"trust_tier", "Trust tier", "declared", std::string(trust_tier_name(v.trust_tier))});
  const auto publisher = std::find_if(v.attestations.begin(), v.attestations.end(),
                                      [](const RegistryAttestation& a) { return a.kind == "publisher"; });
  // The first publisher attestation supplies the status, and a "verified" there is lowered to
  // "declared". The name shown is the display name, else the handle, else the id.
  s.trust_signals.push_back({"publisher", "Publisher identity",
                             publisher == v.attestations.end() ? "not_declared" : declared(publisher->status),
                             v.publisher.display_name.value_or(v.publisher.handle.value_or(v.publisher.id))});
  const auto source = std::find_if(v.attestations.begin(), v.attestations.end(),
                                   [](const RegistryAttestation& a) { return a.kind == "source"; });
  // Source metadata takes precedence over an attestation's summary: github, acme/repo and abc123
  // give "github:acme/repo@abc123". The status below tests the same two sources, so it changes
  // together with this text.
  std::string provenance = "no source attestation";
  if (v.source_metadata) {
    provenance = fmt::format("{}:{}@{}", v.source_metadata->provider, v.source_metadata->repo, v.source_metadata->sha);
  } else if (source != v.attestations.end()) {
    provenance = source->summary;
  }
  s.trust_signals.push_back({"provenance", "Source provenance",
                             v.source_metadata || source != v.attestations.end() ? "declared" : "not_declared",
                             std::move(provenance)});
  s.trust_signals.push_back({"source_type", "Execution source", "declared", v.source_type});
  s.trust_signals.push_back({"scopes", "Required scopes", v.required_scopes.empty() ? "not_declared" : "declared",
                             v.required_scopes.empty() ? "none declared" : fmt::format("{}", fmt::join(v.required_scopes, ", "))});
  // Reports that requirements exist, not what they are: a runtime of node 20 reads "declared in
  // skill metadata".
  s.trust_signals.push_back({"runtime", "Runtime requirements", v.runtime ? "declared" : "not_declared",
                             v.runtime ? "declared in skill metadata" : "none declared"});
  if (v.profile_digest) {
    // The presence test comes first because the document is dereferenced after it. A digest
    // without a document has nothing to be recomputed from and stays "declared".
    const bool binding_holds =
        v.profile_document && digest_matches(base::sha256_prefixed_hex(*v.profile_document), *v.profile_digest);
    s.trust_signals.push_back({"runner_metadata", "Materialized binding", binding_holds ? "verified" : "declared",
                               fmt::format("{} runner(s), binding {}", v.runner_names.size(),
                                           render_digest(*v.profile_digest))});
  } else {
    s.trust_signals.push_back({"runner_metadata", "Materialized binding", "not_declared", "portable agent runner"});
  }
  // detail_of uses the same function, so a search hit and a read of the same version suggest the
  // same commands.
  RegistryRunHints hints = registry_run_hints(v, registry_url);
  s.install_command = std::move(hints.install_command);
  s.run_command = std::move(hints.run_command);
  return s;
}

// The target is resolved once, ahead of the switch, so each subcommand interprets the registry
// options alike. The gate is used by publish alone.
std::expected<RegistryCommandResult, RegistryCommandError> execute_registry_command(const RegistryCommandOptions& o,
                                                                                    const base::Environment& env,
                                                                                    const fs::path& cwd,
                                                                                    const PublishHarnessGate& gate) {
  const RegistryTarget target = resolve_registry_target(o.registry, o.registry_dir, env, cwd);
  switch (o.subcommand) {
    case RegistrySubcommand::kSearch: return search(o, target, env);
    case RegistrySubcommand::kRead: return read(o, target, env);
    case RegistrySubcommand::kResolve: return resolve(o, target, env);
    case RegistrySubcommand::kInstall: return install(o, target, env, cwd);
    case RegistrySubcommand::kPublish: return publish(o, target, env, cwd, gate);
  }
  // Reached when the enum holds a value outside its enumerators, as a cast could produce. With no
  // default label, a compiler can warn about an enumerator the switch leaves out.
  return failure("unknown registry subcommand");
}

std::expected<std::string, RegistryCommandError> run_registry_command(const RegistryCommandOptions& o,
                                                                      const base::Environment& env, const fs::path& cwd,
                                                                      const PublishHarnessGate& gate) {
  auto result = execute_registry_command(o, env, cwd, gate);
  if (!result) return std::unexpected(std::move(result.error()));
  // Writing JSON can fail after the subcommand has succeeded, for instance on an install path that
  // is not UTF-8. The command then ends with status 1 although its work is done.
  if (o.json) {
    auto text = write_registry_command_json(*result);
    if (!text) return failure(text.error());
    return std::move(*text);
  }
  // std::visit needs one return type for all alternatives. The explicit std::string provides it,
  // since the publish branch would otherwise yield a character pointer.
  return std::visit(
      [](const auto& r) -> std::string {
        using T = std::decay_t<decltype(r)>;
        // The choice must be made at compile time: each renderer accepts one result type, so an
        // ordinary if would not compile for the others.
        if constexpr (std::is_same_v<T, RegistrySearchResult>) {
          return render_search(r);
        } else if constexpr (std::is_same_v<T, RegistryReadResult>) {
          return render_detail("read    ", r.ref, r.source, r.skill);
        } else if constexpr (std::is_same_v<T, RegistryResolveResult>) {
          return render_resolve(r);
        } else if constexpr (std::is_same_v<T, RegistryInstallCommandResult>) {
          return render_install(r);
        } else {
          // A publish prints the same fixed text for local and hosted; its details are in the JSON
          // form. Any result type not named above would also end up here.
          return "\n  registry publish  success\n\n";
        }
      },
      *result);
}

}  // namespace zelk::registry
