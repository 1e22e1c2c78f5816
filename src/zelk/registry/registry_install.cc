/*
 * Turns a skill request into a directory ready to run, with the key loading, failure texts and
 * provenance JSON that go with it. install_registry_skill works in one pass: resolve the registry,
 * acquire a candidate, insist on a signed manifest, derive a cache directory, load the keys for
 * the candidate's authority, install, then reopen and complete the result. The source label links
 * the parts, since its fingerprint can name the cache directory and is reported again in the
 * provenance.
 */
#include "zelk/registry/registry_install.h"

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"
#include "zelk/home/zelk_home.h"
#include "zelk/registry/hosted_client.h"
#include "zelk/registry/install_identity.h"
#include "zelk/registry/install_summary.h"
#include "zelk/registry/official_skills.h"
#include "zelk/registry/package_install.h"
#include "zelk/registry/profile_state.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/registry_target.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using Kind = RegistryInstallError::Kind;

// Keeps the first 16 of the 64 hex digits. The cache path and the reported fingerprint must both
// be made from the same label, or they stop matching.
std::string source_fingerprint(std::string_view label) { return base::sha256_hex(label).substr(0, 16); }

// The installation id a hosted acquisition sends: ZELK_INSTALLATION_ID as
// it is, else the home's install state, created on first use.
std::expected<std::string, std::string> installation_id_for(const base::Environment& env, const fs::path& workspace) {
  if (auto id = env.get("ZELK_INSTALLATION_ID")) return std::string(*id);
  // The fresh id and time are an offer for a home without state; the id returned is the loaded
  // state's, so later runs send the same one.
  const NewInstallIdentities fresh = new_install_identities();
  auto state = load_or_create_install_state(home::resolve_zelk_home(env, workspace), fresh.installation_id,
                                            fresh.created_at);
  if (!state) return std::unexpected(state.error().message());
  return state->state.installation_id;
}

// Whether `path` lies below `root` (lexically, or is it).
bool lies_below(const fs::path& path, const fs::path& root) {
  // Purely textual, so symbolic links are not followed. Below /h, /h/registry-skills/ab gives
  // registry-skills/ab and passes, while /srv/x gives ../srv/x and fails. An absolute path against
  // a relative one gives an empty result, which none_of alone would accept.
  const fs::path relative = path.lexically_relative(root);
  return !relative.empty() && std::ranges::none_of(relative, [](const fs::path& piece) { return piece == ".."; });
}

// The installed skill directory, reached below `root` as `links` says.
std::expected<base::StoreDirectory, std::string> open_installed_skill(const fs::path& root, const fs::path& skill_dir,
                                                                      base::StoreDirectory::Links links) {
  auto opened = base::StoreDirectory::open(root, links);
  if (!opened)
    return std::unexpected(
        RegistryInstallError::at_path(Kind::kIo, root, opened.error().numbered_message()).message());
  auto reached = opened->beneath(skill_dir.lexically_relative(root));
  if (!reached)
    return std::unexpected(
        RegistryInstallError::at_path(Kind::kIo, reached.error().path, reached.error().numbered_message()).message());
  return std::move(*reached);
}

}  // namespace

std::string registry_install_failure_message(const RegistryInstallError& error) {
  std::string_view code;
  switch (error.kind) {
    case Kind::kDigestMismatch: code = "digest_mismatch"; break;
    case Kind::kSignedManifestRequired: code = "unsigned_manifest"; break;
    case Kind::kUnknownKeyId: code = "unknown_key"; break;
    case Kind::kSignatureInvalid: code = "invalid_signature"; break;
    // Other kinds keep their bare text, a signer out of scope for instance. Returning here also
    // means `code` is set whenever the format below is reached.
    default: return error.message();
  }
  return fmt::format("registry install {}: {}", code, error.message());
}

std::expected<std::vector<ManifestTrustKey>, RegistryCommandError> load_install_trust_keys(
    const base::Environment& env, const std::optional<RegistrySourceAuthority>& authority) {
  auto keys = load_manifest_trust_keys(env, authority);
  if (keys) return std::move(*keys);
  const bool invalid = keys.error().kind == ManifestTrustKeyError::Kind::kInvalidKey;
  return std::unexpected(RegistryCommandError{keys.error().message(), invalid ? 1 : 64});
}

std::expected<InstalledRegistrySkill, std::string> install_registry_skill(const RegistryInstallRequest& request,
                                                                          const base::Environment& env) {
  const RegistryTarget target = resolve_registry_target(request.registry, std::nullopt, env, request.workspace);
  std::optional<std::string> installation_id;
  // The id is fetched for a remote registry alone. With a local target it stays empty and the home
  // gets no install state.
  if (std::holds_alternative<RemoteRegistryTarget>(target)) {
    auto id = installation_id_for(env, request.workspace);
    if (!id) return std::unexpected(id.error());
    installation_id = std::move(*id);
  }

  const std::string label = registry_target_label(target);
  auto acquired =
      acquire_registry_skill(RegistryAcquireRequest{request.skill_id, request.version, installation_id}, target, env);
  if (!acquired) return std::unexpected(acquired.error().message);
  RegistryInstallCandidate& candidate = acquired->candidate;
  // Has to come before the keys are loaded below, because they are chosen by this authority.
  if (request.official) candidate.source_authority = RegistrySourceAuthority::official_registry();
  if (candidate.skill_id && candidate.version) candidate.ref = fmt::format("{}@{}", *candidate.skill_id, *candidate.version);
  // Refused here, ahead of the install and without its code word: a skill
  // runs only under a signature, even from a local store.
  if (!candidate.signed_manifest)
    return std::unexpected(RegistryInstallError::make(Kind::kSignedManifestRequired, candidate.ref).message());
  // Points into `acquired`, as `candidate` does, and is read again at the end for the key id. The
  // candidate is therefore lent to the install and must not be moved from.
  const RegistrySignedManifest& manifest = *candidate.signed_manifest;

  const std::string skill_id = candidate.skill_id.value_or(manifest.skill_id);
  const std::string version = candidate.version.value_or(manifest.version);
  // Owner and name become part of the install path, so an id that does not split into them ends
  // the install before a path is built.
  auto parts = parse_registry_skill_id(skill_id);
  if (!parts) return std::unexpected(parts.error().message());
  const fs::path home = home::resolve_zelk_home(env, request.workspace);
  const fs::path cache_root = request.official ? official_skills_cache_dir(env, request.workspace)
                                               : home / "registry-skills" / source_fingerprint(label);
  // Hashes the manifest, profile and package digests together, so the same id and version with
  // other content gets another directory.
  const std::string binding = base::sha256_prefixed_hex(
      registry_digest_lines(manifest.digest, manifest.profile_digest, candidate.package_digest));
  const fs::path install_dir = registry_install_dir(cache_root, parts->owner, parts->name, version, binding);
  // The home is opened as it stands and the install reached below it; a
  // cache configured elsewhere is opened itself.
  const fs::path opened_root = lies_below(cache_root, home) ? home : cache_root;
  // With home /h, a cache at /h/registry-skills/ab opens /h and this is true; a cache at
  // /srv/skills opens itself and this is false. The install and the reopening below must get the
  // same root and flag.
  const bool in_home = opened_root == home;

  // Loaded before the install writes, so a bad key setting leaves the cache untouched.
  auto keys = load_install_trust_keys(env, candidate.source_authority);
  if (!keys) return std::unexpected(keys.error().message);
  auto installed = install_registry_package(
      candidate, RegistryInstallOptions{install_dir, std::move(*keys), request.digest, opened_root, in_home});
  if (!installed) return std::unexpected(registry_install_failure_message(installed.error()));
  const fs::path skill_dir = installed->skill_path.parent_path();
  if (skill_dir.empty())
    return std::unexpected(
        fmt::format("registry install returned invalid path {}", base::utf8_lossy(installed->skill_path.native())));
  auto opened = open_installed_skill(opened_root, skill_dir,
                                     in_home ? base::StoreDirectory::Links::kOwnersOwn
                                             : base::StoreDirectory::Links::kRefuse);
  if (!opened) return std::unexpected(opened.error());
  // Puts a removed X.yaml back from the profile state. This precedes the overlay, so packaged
  // files are laid over a complete install.
  if (auto restored = restore_runner_manifest(*opened); !restored) return std::unexpected(restored.error());
  // Stays empty for ordinary installs. It takes the directory as an argument because it is run on
  // the install here and also handed to runnable_registry_package. It captures locals and the
  // request by reference, so it must not outlive this call.
  std::function<std::expected<void, std::string>(const base::StoreDirectory&)> finish;
  if (request.official) {
    finish = [&](const base::StoreDirectory& dir) {
      return overlay_packaged_official_skill(dir, skill_id, request.packaged_official_skills);
    };
    if (auto overlaid = finish(*opened); !overlaid) return std::unexpected(overlaid.error());
  }
  auto runnable = runnable_registry_package(*opened, installed->files, env, finish, request.official);
  if (!runnable) return std::unexpected(runnable.error());

  InstalledRegistrySkill out;
  // Paths and texts come from `runnable`, not from skill_dir, since the run may use a private
  // copy; `copy` has to travel along to keep that copy in existence.
  out.skill_dir = std::move(runnable->skill_dir);
  out.verified_dir = std::move(runnable->verified_dir);
  out.markdown = std::move(runnable->markdown);
  out.runner_manifest = std::move(runnable->runner_manifest);
  out.copy = std::move(runnable->copy);
  out.skill_id = skill_id;
  out.version = version;
  out.digest = installed->digest;
  out.profile_digest = installed->profile_digest;
  out.registry_source = describe_registry_target(target);
  out.registry_source_fingerprint = source_fingerprint(label);
  if (installed->trust_tier) out.trust_tier = std::string(trust_tier_name(*installed->trust_tier));
  out.registry_key_id = manifest.signer.key_id;
  return out;
}

// Absent optional texts are left out, not written as null. The order of assignment does not show:
// the printed object has its keys sorted, so digest comes before skill_id.
base::JsonValue installed_skill_to_json(const InstalledRegistrySkill& installed) {
  base::JsonObject object;
  object["skill_id"] = installed.skill_id;
  object["version"] = installed.version;
  if (installed.digest) object["digest"] = *installed.digest;
  if (installed.profile_digest) object["profile_digest"] = *installed.profile_digest;
  object["registry_source"] = installed.registry_source;
  object["registry_source_fingerprint"] = installed.registry_source_fingerprint;
  if (installed.trust_tier) object["trust_tier"] = *installed.trust_tier;
  object["registry_key_id"] = installed.registry_key_id;
  if (installed.trusted) object["trust_state"] = "trusted";
  return base::JsonValue(std::move(object));
}

}  // namespace zelk::registry
