// Who may vouch for a registry version: the source authority a version came
// from (the official registry, or a labelled hosted registry, local
// directory or file), the trusted Ed25519 keys (the built-in official key
// and at most one operator key from the environment) and the scope rule
// that limits which skills and tiers each key may sign for which source.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zelk/base/environment.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

// The two base URLs that count as the official registry: the default hosted
// registry endpoint and the service's main web address.
inline constexpr std::string_view kOfficialRegistryUrl = "https://registry.zelk.dev";
inline constexpr std::string_view kOfficialWebUrl = "https://zelk.dev";
inline constexpr std::string_view kOfficialAuthorityText = "official_zelk";
inline constexpr std::string_view kOfficialTrustKeyId = "zelk-registry-ed25519-v1";

// Where a version came from. Absence ("no authority") is an empty optional.
struct RegistrySourceAuthority {
  bool official = false;
  std::string label;  // "remote:{url}", "local:{path}" or "file:{path}"; empty when official

  static RegistrySourceAuthority official_registry() { return {true, {}}; }
  static RegistrySourceAuthority labelled(std::string label) { return {false, std::move(label)}; }
  // "official_zelk", or the label: the form keys are scoped by and compared in.
  std::string text() const { return official ? std::string(kOfficialAuthorityText) : label; }
  // A local directory or registry file ("local:" or "file:").
  bool is_local() const { return !official && (label.starts_with("local:") || label.starts_with("file:")); }

  friend bool operator==(const RegistrySourceAuthority&, const RegistrySourceAuthority&) = default;
};

struct ManifestTrustScope {
  std::string owner;   // the skill owner the key may sign for
  std::string source;  // the authority text it may sign from
  friend bool operator==(const ManifestTrustScope&, const ManifestTrustScope&) = default;
};

struct ManifestTrustKey {
  std::string key_id;
  std::string public_key;                   // 32 bytes
  std::optional<ManifestTrustScope> scope;  // absent for the official key
  friend bool operator==(const ManifestTrustKey&, const ManifestTrustKey&) = default;
};

struct ManifestTrustKeyError {
  enum class Kind { kInvalidKey, kKeyIdRequired, kOwnerRequired, kSourceRequired };
  Kind kind = Kind::kInvalidKey;
  // "registry manifest trust key is invalid", "... key id is required",
  // "... trust owner is required", "... trust source is required".
  std::string message() const;
};

// The display and normal form of a registry URL: fragment and query cut,
// user information dropped, trailing "/" of the path removed; scheme and
// host keep their case. A text without "://" only loses trailing "/".
std::string display_registry_url(std::string_view url);

// The authority of a hosted registry: official when the URL's display form
// is exactly one of the two official base URLs, else "remote:{display form}".
RegistrySourceAuthority remote_registry_authority(std::string_view url);

// From the environment snapshot: ZELK_REGISTRY_SOURCE_AUTHORITY (trimmed)
// "official_zelk", else ZELK_REGISTRY_URL, else ZELK_REGISTRY_DIR as
// "local:{canonical path}" (the value itself when it cannot be made
// canonical), else nothing.
std::optional<RegistrySourceAuthority> resolve_registry_source_authority(const base::Environment& env);

// The built-in official key; "registry manifest trust key is invalid" if its
// text does not decode.
std::expected<ManifestTrustKey, ManifestTrustKeyError> official_manifest_trust_key();

// A key from base64 text (URL-safe unpadded, else standard padded); nothing
// unless it decodes to exactly 32 bytes.
std::optional<ManifestTrustKey> decode_trust_key_base64(std::string_view key_id, std::string_view text,
                                                        std::optional<ManifestTrustScope> scope);

// The official key, then the operator key that ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64,
// _KEY_ID and _OWNER configure for `authority`.
std::expected<std::vector<ManifestTrustKey>, ManifestTrustKeyError> load_manifest_trust_keys(
    const base::Environment& env, const std::optional<RegistrySourceAuthority>& authority);

// Whether `key` may vouch for `skill_id` at `tier` from `authority`; the
// first rule broken gives its message.
std::expected<void, std::string> check_signer_scope(const ManifestTrustKey& key, std::string_view skill_id,
                                                    TrustTier tier,
                                                    const std::optional<RegistrySourceAuthority>& authority);

}  // namespace zelk::registry
