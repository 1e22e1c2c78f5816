// The registry version record: one published version of a registry skill
// (identity, SKILL.md, X.yaml and package files, their digests, the signed
// manifest, origin, trust, catalogue labels, attestations, publisher). Two
// forms share its thirty members: the payload as read leniently from a
// stored "<version>.json" (every member may be absent) and the validated
// version that is written and compared.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/json_value.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/store_directory.h"
#include "zelk/registry/store_error.h"

namespace zelk::registry {

// first_party is the highest tier, community the lowest.
enum class TrustTier { kFirstParty, kVerified, kCommunity };
std::span<const std::string_view> json_enum_names(TrustTier);
// "first_party", "verified", "community".
std::string_view trust_tier_name(TrustTier tier);
std::optional<TrustTier> parse_trust_tier(std::string_view text);

enum class RegistryMaturity { kAlpha, kBeta, kStable };
std::span<const std::string_view> json_enum_names(RegistryMaturity);
// "alpha", "beta", "stable".
std::string_view registry_maturity_name(RegistryMaturity maturity);

struct RegistryManifestSigner {
  std::string id;
  std::string key_id;
  friend bool operator==(const RegistryManifestSigner&, const RegistryManifestSigner&) = default;
};

struct RegistryManifestSignature {
  std::string alg;
  std::string value;
  friend bool operator==(const RegistryManifestSignature&, const RegistryManifestSignature&) = default;
};

struct RegistrySignedManifest {
  std::string schema;
  std::string skill_id;
  std::string version;
  std::string digest;
  std::optional<std::string> profile_digest;
  std::optional<std::string> package_digest;
  RegistryManifestSigner signer;
  RegistryManifestSignature signature;
  friend bool operator==(const RegistrySignedManifest&, const RegistrySignedManifest&) = default;
};

struct RegistryPackageFile {
  std::string path;
  std::string content;
  friend bool operator==(const RegistryPackageFile&, const RegistryPackageFile&) = default;
};

struct RegistrySourceMetadata {
  std::string provider;
  std::string repo;
  std::string repo_url;
  std::string skill_path;
  std::optional<std::string> profile_path;
  std::string ref;
  std::string sha;
  std::string default_branch;
  std::string event;
  bool immutable = false;
  bool live = false;
  std::optional<bool> tombstoned;
  std::optional<std::string> tag;
  std::optional<std::string> publisher_handle;
  friend bool operator==(const RegistrySourceMetadata&, const RegistrySourceMetadata&) = default;
};

struct RegistryAttestation {
  std::string kind;
  std::string id;
  std::string status;
  std::string summary;
  std::optional<std::string> source;
  std::optional<std::string> issued_at;
  std::optional<base::JsonValue> metadata;
  friend bool operator==(const RegistryAttestation&, const RegistryAttestation&) = default;
};

struct RegistryPublisher {
  std::string kind;
  std::string id;
  std::optional<std::string> handle;
  std::optional<std::string> display_name;
  friend bool operator==(const RegistryPublisher&, const RegistryPublisher&) = default;
};

// The record as read from a stored file: every member may be absent.
struct RegistrySkillVersionPayload {
  std::optional<std::string> skill_id;
  std::optional<std::string> owner;
  std::optional<std::string> name;
  std::optional<std::string> description;
  std::optional<std::string> version;
  std::optional<std::string> digest;
  std::optional<RegistrySignedManifest> signed_manifest;
  std::optional<std::string> markdown;
  std::optional<std::string> profile_document;
  std::optional<std::string> profile_digest;
  std::optional<std::vector<RegistryPackageFile>> package_files;
  std::optional<std::string> package_digest;
  std::optional<std::vector<std::string>> runner_names;
  std::optional<std::string> source_type;
  std::optional<TrustTier> trust_tier;
  std::optional<RegistryMaturity> maturity;
  std::optional<std::string> catalog_kind;
  std::optional<std::string> catalog_audience;
  std::optional<std::string> catalog_visibility;
  std::optional<RegistrySourceMetadata> source_metadata;
  std::optional<std::vector<RegistryAttestation>> attestations;
  std::optional<std::vector<std::string>> required_scopes;
  std::optional<base::JsonValue> runtime;
  std::optional<base::JsonValue> auth;
  std::optional<base::JsonValue> risk;
  std::optional<base::JsonObject> zelk;
  std::optional<std::vector<std::string>> tags;
  std::optional<RegistryPublisher> publisher;
  std::optional<std::string> created_at;
  std::optional<std::string> updated_at;
};

// The validated record (version validation or local publishing made it).
struct RegistrySkillVersion {
  std::string skill_id;
  std::string owner;
  std::string name;
  std::optional<std::string> description;
  std::string version;
  std::string digest;
  std::optional<RegistrySignedManifest> signed_manifest;
  std::string markdown;
  std::optional<std::string> profile_document;
  std::optional<std::string> profile_digest;
  std::vector<RegistryPackageFile> package_files;
  std::optional<std::string> package_digest;
  std::vector<std::string> runner_names;
  std::string source_type;
  TrustTier trust_tier = TrustTier::kCommunity;
  RegistryMaturity maturity = RegistryMaturity::kAlpha;
  std::optional<std::string> catalog_kind;
  std::optional<std::string> catalog_audience;
  std::optional<std::string> catalog_visibility;
  std::optional<RegistrySourceMetadata> source_metadata;
  std::vector<RegistryAttestation> attestations;
  std::vector<std::string> required_scopes;
  std::optional<base::JsonValue> runtime;
  std::optional<base::JsonValue> auth;
  std::optional<base::JsonValue> risk;
  std::optional<base::JsonObject> zelk;
  std::vector<std::string> tags;
  RegistryPublisher publisher;
  std::string created_at;
  std::string updated_at;

  // Record equality: every member equal, texts byte for byte, absent only
  // equal to absent, JSON members as JsonValue.
  friend bool operator==(const RegistrySkillVersion&, const RegistrySkillVersion&) = default;
};

// Reads a payload: one JSON object (white space around it only); unknown
// members skipped, null members absent, repeated members refused. The
// refusal is the JSON reader's, ending " at line L column C".
std::expected<RegistrySkillVersionPayload, std::string> read_registry_version_payload(std::string_view text);

// Emits the record as one object: members in declaration order, absent ones
// and empty `package_files` / `attestations` left out. Fails only through
// the writer (a non-finite number inside a JSON member).
void registry_version_record_to_json(base::JsonWriter& writer, const RegistrySkillVersion& version);

// The nested records as the version record writes them, each one value.
void write_registry_signed_manifest(base::JsonWriter& writer, const RegistrySignedManifest& manifest);
void write_registry_package_files(base::JsonWriter& writer, const std::vector<RegistryPackageFile>& files);
void write_registry_source_metadata(base::JsonWriter& writer, const RegistrySourceMetadata& source);
void write_registry_attestation(base::JsonWriter& writer, const RegistryAttestation& attestation);
void write_registry_publisher(base::JsonWriter& writer, const RegistryPublisher& publisher);

// The stored form: the record in the pretty form with one trailing line
// feed. A serialisation failure is Serialize at `path`.
std::expected<std::string, RegistryStoreError> render_registry_version_file(const std::filesystem::path& path,
                                                                            const RegistrySkillVersion& version);

// Stores the record as `name` of the opened store directory `directory`
// through a complete temporary file, given to the directory's owner before
// it has its name. `exclusive`: a new file moved in by a rename that never
// replaces (an existing file is the "writing" I/O error); otherwise the file
// is replaced, keeping its permission bits (600 for a new one), a link in
// its place replaced and never written through.
std::expected<void, RegistryStoreError> write_registry_version_file(const base::StoreDirectory& directory,
                                                                    const std::string& name,
                                                                    const RegistrySkillVersion& version,
                                                                    bool exclusive);
// The same at `path`, its directory opened as it stands.
std::expected<void, RegistryStoreError> write_registry_version_file(const std::filesystem::path& path,
                                                                    const RegistrySkillVersion& version,
                                                                    bool exclusive);

}  // namespace zelk::registry
