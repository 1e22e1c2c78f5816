/*
 * Turns reference text into a skill id and optional version, checks ids, and derives path
 * components from free text. Parsing a reference validates nothing; parse_registry_skill_id does
 * that as a separate step, splitting first and then checking each half. Both public slugs share
 * one reduction and differ only in what they do with an unusable result: the store slug reports an
 * error, the path slug falls back to "skill". The install directory uses the path slug for each
 * component, so building it cannot fail.
 */
#include "zelk/registry/refs.h"

#include "zelk/adapters/http_url.h"
#include "zelk/base/digest.h"
#include "zelk/base/slug.h"
#include "zelk/base/unicode.h"

namespace zelk::registry {
namespace {

constexpr std::string_view kSkillUrlPrefix = "zelk://skill/";
constexpr std::string_view kRefPrefixes[] = {"registry:", "zelk-registry:"};

// The slug mapping of both registry slugs: hyphens trimmed at both ends.
std::string registry_slug_text(std::string_view text) {
  std::string slug = base::slug_characters(text);
  const size_t start = slug.find_first_not_of('-');
  // Empty input and input of hyphens alone both end here; the callers decide what an empty slug
  // means.
  if (start == std::string::npos) return {};
  const size_t end = slug.find_last_not_of('-');
  return slug.substr(start, end - start + 1);
}

}  // namespace

RegistryRef parse_registry_ref(std::string_view text) {
  std::string working(text);
  if (text.starts_with(kSkillUrlPrefix)) {
    std::string decoded = adapters::percent_decode(text.substr(kSkillUrlPrefix.size()));
    if (base::is_valid_utf8(decoded)) working = std::move(decoded);
  }
  for (std::string_view prefix : kRefPrefixes) {
    if (working.starts_with(prefix)) {
      working.erase(0, prefix.size());
      // Without this, "registry:zelk-registry:a/b" would lose both prefixes.
      break;
    }
  }
  RegistryRef ref;
  const size_t at = working.rfind('@');
  // A leading "@" belongs to the id, as in "@scope/tool"; the last one splits, so "a/b@1@2" gives
  // "a/b@1" and "2".
  if (at == std::string::npos || at == 0) {
    ref.skill_id = std::move(working);
    return ref;
  }
  // The version has to be copied out before the resize below cuts it off.
  if (at + 1 < working.size()) ref.version = working.substr(at + 1);
  working.resize(at);
  ref.skill_id = std::move(working);
  return ref;
}

bool has_registry_ref_prefix(std::string_view text) {
  if (text.starts_with(kSkillUrlPrefix)) return true;
  for (std::string_view prefix : kRefPrefixes)
    if (text.starts_with(prefix)) return true;
  return false;
}

std::optional<RegistrySkillIdParts> split_owner_name(std::string_view text) {
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  RegistrySkillIdParts parts{text.substr(0, slash), text.substr(slash + 1)};
  // The split is at the first slash, so a further one shows up in the name: "a/b/c" leaves "b/c"
  // and is refused.
  if (parts.owner.empty() || parts.name.empty() || parts.name.find('/') != std::string_view::npos)
    return std::nullopt;
  return parts;
}

// The returned halves are views, so the caller's text must outlive them.
std::expected<RegistrySkillIdParts, RegistryStoreError> parse_registry_skill_id(std::string_view skill_id) {
  auto parts = split_owner_name(skill_id);
  if (!parts) return std::unexpected(RegistryStoreError::invalid_skill_id(std::string(skill_id)));
  if (auto safe = registry_path_segment_is_safe(parts->owner); !safe) return std::unexpected(safe.error());
  if (auto safe = registry_path_segment_is_safe(parts->name); !safe) return std::unexpected(safe.error());
  return *parts;
}

std::expected<void, RegistryStoreError> registry_path_segment_is_safe(std::string_view part) {
  if (part == "." || part == ".." || part.find_first_of("/\\") != std::string_view::npos)
    return std::unexpected(RegistryStoreError::path_component_not_allowed(std::string(part)));
  return {};
}

std::expected<std::string, RegistryStoreError> registry_store_slug(std::string_view text) {
  std::string slug = registry_slug_text(text);
  if (slug.empty()) return std::unexpected(RegistryStoreError::empty_slug());
  // Dots survive the slug mapping, so these two can still arise and would name the current or
  // parent directory.
  if (slug == "." || slug == "..") return std::unexpected(RegistryStoreError::path_component_not_allowed(slug));
  return slug;
}

std::string registry_path_slug(std::string_view text) {
  std::string slug = registry_slug_text(text);
  if (slug.empty() || slug == "." || slug == "..") return "skill";
  return slug;
}

std::filesystem::path registry_install_dir(const std::filesystem::path& root, std::string_view owner,
                                           std::string_view name, std::string_view version,
                                           std::string_view digest) {
  if (digest.starts_with(base::kSha256Prefix)) digest.remove_prefix(base::kSha256Prefix.size());
  size_t end = 0;
  // Each call moves `end` past one character, so the cut falls between characters and never inside
  // a multi-byte one. A shorter digest is taken whole.
  for (int characters = 0; characters < 16 && end < digest.size(); ++characters) base::decode_utf8(digest, end);
  return root / registry_path_slug(owner) / registry_path_slug(name) / registry_path_slug(version) /
         registry_path_slug(digest.substr(0, end));
}

}  // namespace zelk::registry
