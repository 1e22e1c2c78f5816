// Registry references and the names derived from them: the one grammar of
// "<owner>/<name>@<version>" references (with the "zelk://skill/",
// "registry:" and "zelk-registry:" forms), the split of a skill id into two
// path-safe halves, the two slugs that turn free text into a path component,
// and the directory an installed registry skill lives in. Pure: no file, no
// environment.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "zelk/registry/store_error.h"

namespace zelk::registry {

struct RegistryRef {
  std::string skill_id;                // the text before the version's "@", not validated
  std::optional<std::string> version;  // absent when none or empty

  friend bool operator==(const RegistryRef&, const RegistryRef&) = default;
};

// Parses a reference: a "zelk://skill/" body is percent-decoded (kept whole
// when the result is not UTF-8), one "registry:" or "zelk-registry:" prefix
// is dropped, and the last "@" that is not the first character separates the
// version. Nothing is trimmed, lower-cased or validated. Never fails.
RegistryRef parse_registry_ref(std::string_view text);

// Whether `text` begins with "zelk://skill/", "registry:" or
// "zelk-registry:", which mark it as a registry reference and never a path.
bool has_registry_ref_prefix(std::string_view text);

struct RegistrySkillIdParts {
  std::string_view owner;  // views into the skill id, unchanged
  std::string_view name;
};

// Splits "<owner>/<name>": exactly two non-empty parts, else InvalidSkillId
// with the whole id; a part that is "." or ".." or holds "\" is
// PathComponentNotAllowed (owner first).
std::expected<RegistrySkillIdParts, RegistryStoreError> parse_registry_skill_id(std::string_view skill_id);

// The two parts of `text` split at "/" when there are exactly two and both are
// non-empty; the shared first step of every skill id split.
std::optional<RegistrySkillIdParts> split_owner_name(std::string_view text);

// Refuses a (non-empty) id half that is "." or "..", or holds "/" or "\".
std::expected<void, RegistryStoreError> registry_path_segment_is_safe(std::string_view part);

// The slug of an owner or name for the store: EmptySlug when nothing is
// left, PathComponentNotAllowed for "." and "..".
std::expected<std::string, RegistryStoreError> registry_store_slug(std::string_view text);

// The slug of any text as a path component; "skill" when nothing, "." or ".."
// is left. Never fails.
std::string registry_path_slug(std::string_view text);

// root / slug(owner) / slug(name) / slug(version) / slug(first 16 characters
// of the digest without its "sha256:" prefix).
std::filesystem::path registry_install_dir(const std::filesystem::path& root, std::string_view owner,
                                           std::string_view name, std::string_view version,
                                           std::string_view digest);

}  // namespace zelk::registry
