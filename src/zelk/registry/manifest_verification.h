// Proof before anything is placed on disk: a registry version's content is
// the content its registry signed (markdown, profile and package digests
// against the signed manifest), the signer may vouch for this skill from this
// source, and the package is a valid skill whose runner manifest agrees with
// what the registry advertised. Also the canonical text every signer and
// verifier of a manifest uses, the package digest, and the install error.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/parser/skill_document.h"
#include "zelk/registry/trust_keys.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

inline constexpr std::string_view kSignedManifestSchema = "zelk.registry.signed_manifest.v1";
inline constexpr std::string_view kSignedManifestAlgorithm = "ed25519";
inline constexpr std::string_view kProfileStateSchema = "zelk.skill-profile.v1";

// The version offered for installation, assembled by the caller from a
// registry version and the registry it came from.
struct RegistryInstallCandidate {
  std::string markdown;
  std::vector<RegistryPackageFile> package_files;
  std::string source;
  std::string source_label;
  std::string ref;  // how the version is named in every message
  std::vector<std::string> runner_names;  // advertised; may be empty
  std::optional<std::string> profile_document;
  std::optional<std::string> package_digest;
  std::optional<std::string> skill_id;
  std::optional<std::string> version;
  std::optional<RegistrySignedManifest> signed_manifest;
  std::optional<std::string> profile_digest;
  std::optional<RegistrySourceAuthority> source_authority;
  std::optional<TrustTier> trust_tier;
};

struct RegistryInstallOptions {
  std::filesystem::path destination;
  std::vector<ManifestTrustKey> trust_keys;     // empty: the official key alone
  std::optional<std::string> expected_digest;  // a digest the user pinned
  // The directory the destination lies in that is opened as it stands (a
  // home or a project's ".zelk"): the destination below it is reached one
  // name at a time following no link. Empty: the destination itself.
  std::filesystem::path opened_root;
  // Whether `opened_root` is a zelk home, whose owner's own links to the
  // owner's own things are followed (a project's ".zelk" follows none).
  bool opened_root_is_home = false;
};

// The failure of verification and installation; each kind has one text.
struct RegistryInstallError {
  enum class Kind {
    kSkillPackageInvalid,            // the definition parser's text
    kRunnerManifestInvalid,          // the runner manifest validation's text
    kRunnerManifestUnreadable,       // the runner manifest parse error's text
    kDigestMismatch,                 // "digest mismatch for {}: expected {}, received {}"
    kSignedManifestRequired,         // "registry signed manifest is required for {}"
    kUnknownKeyId,                   // "registry signed manifest for {} was signed by unknown key id '{}'"
    kSignatureInvalid,               // "registry signed manifest signature is invalid for {}: {}"
    kIdentityMismatch,               // "registry signed manifest identity mismatch for {}: expected {}, manifest declares {}"
    kIdentityMissing,                // "registry signed manifest identity for {} is missing {}"
    kTrustTierRequired,              // "registry signed manifest trust tier is required for {}"
    kSignerOutOfScope,               // "registry signed manifest signer is out of scope for {}: {}"
    kBindingDigestMismatch,          // "binding digest mismatch for {}: expected {}, received {}"
    kPackageDigestMismatch,          // "package digest mismatch for {}: expected {}, received {}"
    kPackageFileInvalid,             // "registry package file is invalid for {}: {}"
    kRunnerManifestSkillMismatch,    // "runner manifest skill '{}' does not match skill '{}'"
    kRunnerManifestRunnersMismatch,  // "runner manifest runners do not match advertised runner metadata for skill '{}'"
    kDestinationExists,              // "skill install destination already exists with different content: {}"
    kProfileStateExists,             // "skill install profile state already exists with different content: {}"
    kRunnerManifestExists,           // "skill install runner manifest already exists with different content: {}"
    kPackageFileExists,              // "skill install package file already exists with different content: {}"
    kIo,                             // "io error at {}: {}"
    kProfileStateSerialization,      // "failed to serialize profile state: {}"
    kVersionSubstituted,             // "registry returned {} when {} was requested"
  };

  Kind kind = Kind::kIo;
  // The values of the text's placeholders in order: the ref (or the path,
  // the manifest's skill, the skill name, the whole text), then up to two more.
  std::string subject;
  std::string first;
  std::string second;

  static RegistryInstallError make(Kind kind, std::string subject, std::string first = {}, std::string second = {});
  static RegistryInstallError at_path(Kind kind, const std::filesystem::path& path, std::string detail = {});

  std::string message() const;
};

// What verification proves: the validated skill, the digests, the runner
// names and the records installation writes.
struct VerifiedRegistryPackage {
  parser::SkillProfile skill;
  std::string markdown_digest;  // "sha256:<hex>"
  // With a profile document, the runner manifest's runner names in name
  // order; without one, the advertised names.
  std::vector<std::string> runner_names;
  std::optional<std::string> profile_digest;
  parser::SkillInstallOrigin origin;
  std::optional<std::string> profile_state;  // the ".zelk/profile.json" text
  // The tier the installation records: the candidate's for a signed version,
  // community for an unsigned one whatever it claims.
  std::optional<TrustTier> trust_tier;
};

// The eight-line "zelk.registry.signed_manifest.v1" text an Ed25519
// signature covers; absent digests leave their line empty after "=".
std::string signed_manifest_canonical_text(std::string_view skill_id, std::string_view version,
                                           std::string_view digest, const std::optional<std::string>& profile_digest,
                                           const std::optional<std::string>& package_digest,
                                           std::string_view signer_id, std::string_view key_id);

// The bare SHA-256 hex of {"files":[{"content":...,"path":...},...]} over the
// files sorted by path; nothing for no files.
std::optional<std::string> compute_package_digest(const std::vector<RegistryPackageFile>& files);

// Whether a computed digest matches a declared one that may omit "sha256:".
bool digest_matches(std::string_view computed, std::string_view declared);

// Refuses a version other than the one asked for, before anything of it is
// written or run: `answered_skill_id` must equal `requested_skill_id` and,
// when a version was asked for, `answered_version` must equal it.
// VersionSubstituted names the answer as "{id}@{version}" and the request as
// "{id}" or "{id}@{version}".
std::expected<void, RegistryInstallError> check_answered_version(std::string_view requested_skill_id,
                                                                 const std::optional<std::string>& requested_version,
                                                                 std::string_view answered_skill_id,
                                                                 std::string_view answered_version);

// Runs every check in its fixed order; the first failure is the result and
// nothing is written either way.
std::expected<VerifiedRegistryPackage, RegistryInstallError> verify_registry_signed_manifest(
    const RegistryInstallCandidate& candidate, const RegistryInstallOptions& options);

}  // namespace zelk::registry
