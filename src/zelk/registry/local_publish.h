// Local publishing: a prepared skill package (SKILL.md, its profile and
// package files) becomes one registry version record in a local store.
// Nothing is signed here. The record is built and checked completely before
// the store is touched; a new version file is created exclusively, an
// existing one is rewritten (same content) or replaced (`upsert`) through a
// complete temporary file.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/registry/local_store.h"
#include "zelk/registry/store_error.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

struct LocalPublishRequest {
  std::vector<RegistryPackageFile> package_files;
  std::vector<RegistryAttestation> attestations;
  std::optional<std::string> owner;       // "local" when absent
  std::optional<std::string> version;     // the derived "sha-…" tag when absent
  std::optional<std::string> created_at;  // now when absent
  std::optional<std::string> profile_document;
  std::optional<RegistryPublisher> publisher;  // derived from the owner when absent
  std::optional<RegistrySourceMetadata> source_metadata;
  bool upsert = false;  // replace a stored version whose digests differ
  std::optional<TrustTier> trust_tier;       // community when absent
  std::optional<std::string> registry_url;  // repeated in the run hints
  // The home the store lies in, opened as it stands, the store below it
  // reached following no link (OpenedLocalStore::open_or_make); empty: the store
  // directory itself.
  std::filesystem::path opened_root;
};

struct LocalPublishResult {
  RegistrySkillVersion record;  // as stored
  RegistryRunHints link;
  std::optional<std::string> registry_url;  // the registry URL in its display form
  // False when this publish created the version file; true when a file for
  // the version existed, whether it was rewritten or replaced.
  bool unchanged = false;
};

struct BuiltLocalVersion {
  RegistrySkillVersion record;
  bool created = false;
};

// Builds the record, decides against the store and writes it, then adds the
// run hints.
std::expected<LocalPublishResult, RegistryStoreError> publish_to_local_registry(const std::filesystem::path& store_dir,
                                                                                std::string_view markdown,
                                                                                LocalPublishRequest request);

// Builds the record from the package and stores it: a new version is
// created; a stored one with the same three digests keeps its `created_at`;
// one with other digests is replaced only under `upsert`, else VersionExists.
// The store is opened once the record is complete, and made when missing, as
// OpenedLocalStore::open_or_make makes it: what root makes in another user's store
// or home is that user's.
std::expected<BuiltLocalVersion, RegistryStoreError> build_local_registry_version(
    const std::filesystem::path& store_dir, std::string_view markdown, LocalPublishRequest request);

// Writes the record to <store>/<owner>/<name>/<version>.json (names
// percent-encoded) below the opened store, following no link, looking the
// version up again first; returns it as written.
std::expected<RegistrySkillVersion, RegistryStoreError> write_local_registry_version(const OpenedLocalStore& store,
                                                                                     RegistrySkillVersion record,
                                                                                     bool upsert);

// "sha-" and the first 12 hex digits of the markdown digest, or, with a
// profile or package digest, of the digest of
// {"markdown_digest":"M","package_digest":"K","profile_digest":"P"}.
std::string local_version_tag(std::string_view markdown_digest, const std::optional<std::string>& profile_digest,
                              const std::optional<std::string>& package_digest);

}  // namespace zelk::registry
