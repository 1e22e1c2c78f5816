/*
 * Builds the record by moving payload members across one at a time and returning at the first
 * failure, so the order of the statements is the order of the reported errors. Creation time,
 * publisher, trust tier and source are settled first because the derived attestations are built
 * from them. Package files are then checked and sorted before the digest is computed, and the
 * remaining required texts come last. The helpers hold no state, and the attestation builders copy
 * what they need, which leaves the payload's publisher and source free to be moved at the end.
 */
#include "zelk/registry/version_validation.h"

#include <algorithm>
#include <array>
#include <map>

#include <fmt/format.h>

#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/package_install.h"

namespace zelk::registry {
namespace {

// Matched exactly, case included: "Organization" and "org" are both refused. The refusal text in
// the validator spells this list out by hand, so the two must change together.
constexpr std::array<std::string_view, 5> kPublisherKinds = {"organization", "user", "team", "service", "publisher"};
// The validator's refusal text repeats these names as well.
constexpr std::array<std::string_view, 4> kSourceEvents = {"enrollment", "push", "tag", "tombstone"};

// Returns a bare `std::unexpected`, which converts to any `std::expected` with this error type,
// whatever value the caller returns.
std::unexpected<RegistryStoreError> invalid(std::string field_path, std::string message) {
  return std::unexpected(RegistryStoreError::invalid_payload(std::move(field_path), std::move(message)));
}

template <size_t N>
bool one_of(const std::array<std::string_view, N>& names, std::string_view value) {
  return std::ranges::find(names, value) != names.end();
}

// Unknown labels are replaced, not refused. With "graph" kept and "skill" as fallback, "graph"
// stays, while "Graph", "tool" and an absent value all become "skill". The fallback needn't be
// listed among the kept labels, since it comes out either way.
std::string label_or(const std::optional<std::string>& value, std::initializer_list<std::string_view> kept,
                     std::string_view fallback) {
  if (value && std::ranges::find(kept, std::string_view(*value)) != kept.end()) return *value;
  return std::string(fallback);
}

}  // namespace

std::expected<std::string, RegistryStoreError> require_registry_field(std::optional<std::string> value,
                                                                      std::string_view field_path) {
  if (!value || value->empty()) return invalid(std::string(field_path), "missing required field");
  return std::move(*value);
}

std::expected<std::vector<RegistryPackageFile>, std::string> normalize_package_files(
    std::vector<RegistryPackageFile> files) {
  // Runs on the files in the order given, before sorting. The error is plain text because the
  // caller adds the field path.
  if (auto checked = check_package_file_paths(files); !checked) return std::unexpected(checked.error());
  std::ranges::stable_sort(files, {}, &RegistryPackageFile::path);
  return files;
}

std::vector<RegistryAttestation> publisher_attestation(const RegistryPublisher& publisher, TrustTier tier,
                                                       const std::string& created_at) {
  // Handle and display name are added only when present, so an absent one leaves no null in the
  // metadata.
  base::JsonObject metadata{{"publisher_id", publisher.id},
                            {"publisher_kind", publisher.kind},
                            {"trust_tier", std::string(trust_tier_name(tier))}};
  if (publisher.handle) metadata["publisher_handle"] = *publisher.handle;
  if (publisher.display_name) metadata["publisher_display_name"] = *publisher.display_name;
  RegistryAttestation a;
  a.kind = "publisher";
  a.id = "publisher:" + publisher.id;
  a.status = tier == TrustTier::kCommunity ? "declared" : "verified";
  // Falls back from display name to handle to id: a publisher with id "u-1" and handle "handle"
  // but no display name is summed up as "handle".
  a.summary = publisher.display_name ? *publisher.display_name : publisher.handle ? *publisher.handle : publisher.id;
  a.issued_at = created_at;
  a.metadata = base::JsonValue(std::move(metadata));
  return {std::move(a)};
}

std::vector<RegistryAttestation> source_attestation(const std::optional<RegistrySourceMetadata>& source,
                                                    const std::string& created_at) {
  if (!source) return {};
  base::JsonObject metadata{{"repo", source->repo},   {"ref", source->ref},
                            {"sha", source->sha},     {"event", source->event},
                            {"skill_path", source->skill_path}};
  if (source->profile_path) metadata["profile_path"] = *source->profile_path;
  RegistryAttestation a;
  a.kind = "source";
  // For provider "github" this gives "github_source", the id a payload attestation of kind
  // "source" must carry to take this one's place when merged.
  a.id = source->provider + "_source";
  a.status = "verified";
  a.summary = fmt::format("{}:{}@{}", source->provider, source->repo, source->sha);
  a.source = source->repo_url;
  a.issued_at = created_at;
  a.metadata = base::JsonValue(std::move(metadata));
  return {std::move(a)};
}

std::vector<RegistryAttestation> merge_registry_attestations(
    const std::vector<std::vector<RegistryAttestation>>& lists) {
  std::vector<RegistryAttestation> merged;
  // Maps "kind:id" to an index in `merged`. Indices, unlike pointers, stay good while the vector
  // grows.
  std::map<std::string, size_t> position;
  for (const auto& list : lists) {
    for (const auto& a : list) {
      // The size before the push is the index the new entry will get. Lists {A1}, {B1}, {B2, C1},
      // with B1 and B2 sharing a key, give A1, B2, C1: B2 overwrites slot 1 and C1 is appended.
      auto [it, inserted] = position.try_emplace(a.kind + ":" + a.id, merged.size());
      if (inserted) {
        merged.push_back(a);
      } else {
        merged[it->second] = a;
      }
    }
  }
  return merged;
}

std::expected<RegistrySkillVersion, RegistryStoreError> validate_registry_version_payload(
    RegistrySkillVersionPayload p) {
  RegistrySkillVersion v;
  auto owner = require_registry_field(std::move(p.owner), "registry_version.owner");
  if (!owner) return std::unexpected(owner.error());
  v.owner = std::move(*owner);
  auto created_at = require_registry_field(std::move(p.created_at), "registry_version.created_at");
  if (!created_at) return std::unexpected(created_at.error());
  v.created_at = std::move(*created_at);
  if (!p.publisher) return invalid("registry_version.publisher", "missing required field");
  if (!one_of(kPublisherKinds, p.publisher->kind))
    return invalid("registry_version.publisher.kind", "must be one of organization, user, team, service, or publisher");
  if (p.publisher->id.empty()) return invalid("registry_version.publisher.id", "must be a non-empty string");
  // Must be settled before the attestations, whose status and metadata depend on the tier.
  v.trust_tier = p.trust_tier.value_or(TrustTier::kCommunity);
  if (p.source_metadata) {
    if (p.source_metadata->provider != "github")
      return invalid("registry_version.source_metadata.provider", fmt::format("must be {}", "github"));
    if (!one_of(kSourceEvents, p.source_metadata->event))
      return invalid("registry_version.source_metadata.event", "must be one of enrollment, push, tag, or tombstone");
  }
  // List order matters: the payload's own entries come last, so one with the same kind and id
  // replaces a derived one in its place. This must also run before `source_metadata` and
  // `publisher` are moved out below.
  v.attestations = merge_registry_attestations({publisher_attestation(*p.publisher, v.trust_tier, v.created_at),
                                                source_attestation(p.source_metadata, v.created_at),
                                                p.attestations.value_or(std::vector<RegistryAttestation>{})});
  v.catalog_kind = label_or(p.catalog_kind, {"graph"}, "skill");
  v.catalog_audience = label_or(p.catalog_audience, {"builder", "operator"}, "public");
  v.catalog_visibility = label_or(p.catalog_visibility, {"internal"}, "public");
  // An empty `updated_at` counts as absent and takes the creation time.
  v.updated_at = p.updated_at && !p.updated_at->empty() ? std::move(*p.updated_at) : v.created_at;

  auto files = normalize_package_files(p.package_files.value_or(std::vector<RegistryPackageFile>{}));
  if (!files) return invalid("registry_version.package_files", files.error());
  v.package_files = std::move(*files);
  // Computed from the sorted files, so the order in the payload has no influence. Without files
  // there is no digest, and an explicitly empty list behaves like an absent one.
  const std::optional<std::string> computed = compute_package_digest(v.package_files);
  if (p.package_digest) {
    if (!computed) return invalid("registry_version.package_digest", "declared without package_files");
    // Plain text comparison: the right digest with "sha256:" in front is still a mismatch.
    if (*p.package_digest != *computed)
      return invalid("registry_version.package_digest",
                     fmt::format("declared digest {} does not match package files {}", *p.package_digest, *computed));
  }
  v.package_digest = p.package_digest ? std::move(p.package_digest) : computed;

  // Each row points at a payload member and its target in the record. Row order decides which
  // error is given: with both `skill_id` and `name` absent, `skill_id` is reported.
  struct Required {
    std::optional<std::string>* value;
    std::string* into;
    std::string_view path;
  } required[] = {
      {&p.skill_id, &v.skill_id, "registry_version.skill_id"},
      {&p.name, &v.name, "registry_version.name"},
      {&p.version, &v.version, "registry_version.version"},
      {&p.digest, &v.digest, "registry_version.digest"},
      {&p.markdown, &v.markdown, "registry_version.markdown"},
      {&p.source_type, &v.source_type, "registry_version.source_type"},
  };
  for (auto& r : required) {
    auto text = require_registry_field(std::move(*r.value), r.path);
    if (!text) return std::unexpected(text.error());
    *r.into = std::move(*text);
  }
  v.maturity = p.maturity.value_or(RegistryMaturity::kAlpha);
  // The optional members below move across as read, and absent ones stay absent; absent lists
  // become empty ones.
  v.description = std::move(p.description);
  v.signed_manifest = std::move(p.signed_manifest);
  v.profile_document = std::move(p.profile_document);
  v.profile_digest = std::move(p.profile_digest);
  v.runtime = std::move(p.runtime);
  v.auth = std::move(p.auth);
  v.risk = std::move(p.risk);
  v.zelk = std::move(p.zelk);
  v.runner_names = p.runner_names.value_or(std::vector<std::string>{});
  v.required_scopes = p.required_scopes.value_or(std::vector<std::string>{});
  v.tags = p.tags.value_or(std::vector<std::string>{});
  v.source_metadata = std::move(p.source_metadata);
  v.publisher = std::move(*p.publisher);
  return v;
}

}  // namespace zelk::registry
