#include "zelk/registry/trust_keys.h"

#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/base64.h"
#include "zelk/base/unicode.h"
#include "zelk/receipt/signing_keys.h"

namespace zelk::registry {
namespace {

// The public half of the official registry's signing key; the private half
// is held by the registry's operator and never by this program.
constexpr std::string_view kOfficialTrustKeyBase64 = "3eoPe9JRiK1sLosEtIa7i2s9lFDjBEMFA9RphiSfSpE=";

using TrustKeyKind = ManifestTrustKeyError::Kind;

// Owners and sources become lines of signed text and environment values:
// no line break, NUL or "=".
bool has_forbidden_character(std::string_view text) { return text.find_first_of(std::string_view("\0\n\r=", 4)) != std::string_view::npos; }

}  // namespace

std::string ManifestTrustKeyError::message() const {
  switch (kind) {
    case TrustKeyKind::kInvalidKey: return "registry manifest trust key is invalid";
    case TrustKeyKind::kKeyIdRequired: return "registry manifest trust key id is required";
    case TrustKeyKind::kOwnerRequired: return "registry manifest trust owner is required";
    case TrustKeyKind::kSourceRequired: return "registry manifest trust source is required";
  }
  return "registry manifest trust key is invalid";
}

std::string display_registry_url(std::string_view url) {
  url = url.substr(0, url.find('#'));
  url = url.substr(0, url.find('?'));
  auto trim_slashes = [](std::string_view text) {
    while (text.ends_with('/')) text.remove_suffix(1);
    return text;
  };
  const size_t scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(trim_slashes(url));
  const std::string_view scheme = url.substr(0, scheme_end);
  const std::string_view rest = url.substr(scheme_end + 3);
  const size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  const std::string_view path = slash == std::string_view::npos ? std::string_view() : trim_slashes(rest.substr(slash + 1));
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  if (path.empty()) return fmt::format("{}://{}", scheme, authority);
  return fmt::format("{}://{}/{}", scheme, authority, path);
}

RegistrySourceAuthority remote_registry_authority(std::string_view url) {
  std::string normal = display_registry_url(url);
  if (normal == kOfficialRegistryUrl || normal == kOfficialWebUrl) return RegistrySourceAuthority::official_registry();
  return RegistrySourceAuthority::labelled("remote:" + normal);
}

std::optional<RegistrySourceAuthority> resolve_registry_source_authority(const base::Environment& env) {
  if (auto named = env.get("ZELK_REGISTRY_SOURCE_AUTHORITY"); named && base::trim_unicode(*named) == kOfficialAuthorityText)
    return RegistrySourceAuthority::official_registry();
  if (auto url = env.get("ZELK_REGISTRY_URL")) return remote_registry_authority(*url);
  if (auto dir = env.get("ZELK_REGISTRY_DIR")) {
    std::error_code ec;
    // path access: labels the registry directory the user named by its real path; opens nothing
    std::filesystem::path canonical = std::filesystem::canonical(std::filesystem::path(std::string(*dir)), ec);
    return RegistrySourceAuthority::labelled("local:" + (ec ? std::string(*dir) : canonical.string()));
  }
  return std::nullopt;
}

std::optional<ManifestTrustKey> decode_trust_key_base64(std::string_view key_id, std::string_view text,
                                                        std::optional<ManifestTrustScope> scope) {
  auto bytes = base::decode_base64_lenient(text);
  if (!bytes || bytes->size() != receipt::kEd25519PublicKeySize) return std::nullopt;
  return ManifestTrustKey{std::string(key_id), std::move(*bytes), std::move(scope)};
}

std::expected<ManifestTrustKey, ManifestTrustKeyError> official_manifest_trust_key() {
  auto key = decode_trust_key_base64(kOfficialTrustKeyId, kOfficialTrustKeyBase64, std::nullopt);
  if (!key) return std::unexpected(ManifestTrustKeyError{TrustKeyKind::kInvalidKey});
  return std::move(*key);
}

std::expected<std::vector<ManifestTrustKey>, ManifestTrustKeyError> load_manifest_trust_keys(
    const base::Environment& env, const std::optional<RegistrySourceAuthority>& authority) {
  auto official = official_manifest_trust_key();
  if (!official) return std::unexpected(official.error());
  std::vector<ManifestTrustKey> keys{std::move(*official)};
  auto key_text = env.get("ZELK_REGISTRY_MANIFEST_TRUST_KEY_BASE64");
  if (!key_text) return keys;
  auto key_id = env.get("ZELK_REGISTRY_MANIFEST_TRUST_KEY_ID");
  if (!key_id) return std::unexpected(ManifestTrustKeyError{TrustKeyKind::kKeyIdRequired});
  auto owner_value = env.get("ZELK_REGISTRY_MANIFEST_TRUST_OWNER");
  if (!owner_value) return std::unexpected(ManifestTrustKeyError{TrustKeyKind::kOwnerRequired});
  if (!authority) return std::unexpected(ManifestTrustKeyError{TrustKeyKind::kSourceRequired});
  const std::string authority_text = authority->text();
  const std::string_view owner = base::trim_unicode(*owner_value);
  const std::string_view source = base::trim_unicode(authority_text);
  if (owner.empty() || owner == "zelk" || owner.find('/') != std::string_view::npos || has_forbidden_character(owner) ||
      source.empty() || has_forbidden_character(source))
    return std::unexpected(ManifestTrustKeyError{TrustKeyKind::kInvalidKey});
  auto key = decode_trust_key_base64(*key_id, *key_text, ManifestTrustScope{std::string(owner), std::string(source)});
  if (!key) return std::unexpected(ManifestTrustKeyError{TrustKeyKind::kInvalidKey});
  keys.push_back(std::move(*key));
  return keys;
}

std::expected<void, std::string> check_signer_scope(const ManifestTrustKey& key, std::string_view skill_id,
                                                    TrustTier tier,
                                                    const std::optional<RegistrySourceAuthority>& authority) {
  if (!key.scope) {
    if (!authority || !authority->official)
      return std::unexpected("official key may only grant trust for the official zelk registry source");
    if (tier == TrustTier::kFirstParty && !skill_id.starts_with("zelk/"))
      return std::unexpected("official key may only grant first_party trust to zelk/* skills");
    return {};
  }
  if (tier == TrustTier::kFirstParty) return std::unexpected("third-party keys may not grant first_party trust");
  if (!authority) return std::unexpected("third-party key requires a registry source");
  if (authority->text() != key.scope->source)
    return std::unexpected(fmt::format("third-party key may only sign from registry source {}", key.scope->source));
  const size_t slash = skill_id.find('/');
  if (slash == std::string_view::npos) return std::unexpected("skill id must include an owner namespace");
  const std::string_view owner = skill_id.substr(0, slash);
  if (owner == "zelk") return std::unexpected("third-party keys may not sign zelk/* skills");
  if (owner != key.scope->owner)
    return std::unexpected(fmt::format("third-party key may only sign {}/* skills", key.scope->owner));
  return {};
}

}  // namespace zelk::registry
