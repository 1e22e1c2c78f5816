// The local skill registry: a directory tree of version files,
// <root>/<owner>/<name>/<version>.json with percent-encoded names, and
// everything that reads it: listing, loading and ordering the versions of a
// skill, scanning the whole store, resolving a reference, the local search
// filter and the run hints of a version. The store is opened once and read
// below that descriptor one name at a time, following no link. Nothing is
// cached, locked or written here; one bad version file fails every read that
// touches it.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "zelk/base/store_directory.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/store_error.h"
#include "zelk/registry/version_record.h"

namespace zelk::registry {

// Store files are read as regular files of at most this size.
inline constexpr size_t kMaxStoreFileBytes = 16u << 20;

struct LocalRegistrySkill {
  std::string skill_id;  // "<owner>/<name>" from the decoded directory names
  std::string owner;     // the latest version's members
  std::string name;
  std::string version;
  std::string digest;
  std::vector<RegistrySkillVersion> versions;  // oldest first
  std::optional<std::string> description;
};

struct RegistryRunHints {
  std::string link;  // "zelk://skill/{encoded skill id}@{encoded version}"
  std::string skill_id;
  std::string version;
  std::string digest;
  std::optional<std::string> registry_url;  // the registry text in its display form
  std::string install_command;               // "zelk add {id}@{version}[ --registry {url}]"
  std::string run_command;                   // "zelk skill {id}@{version}[ --registry {url}]"
};

struct RegistryResolveOptions {
  std::optional<std::string> version;  // replaces the reference's version
  std::optional<std::string> registry_url;
};

struct RegistryResolution {
  std::string markdown;
  std::optional<std::string> profile_document;
  std::optional<std::string> profile_digest;
  std::vector<RegistryPackageFile> package_files;
  std::optional<std::string> package_digest;
  std::vector<std::string> runner_names;
  std::string skill_id;
  std::string name;
  std::string version;
  std::string digest;
  std::optional<RegistrySignedManifest> signed_manifest;
  std::string source;        // "zelk-registry"
  std::string source_label;  // "zelk registry"
  std::string source_type;
  TrustTier trust_tier = TrustTier::kCommunity;
  std::optional<std::string> registry_url;  // display form
  std::string install_command;
  std::string run_command;
  // What the store was asked for: the skill id looked up (a bare name as the
  // scan resolved it) and the version wanted, if any. The version file found
  // there declares its own identity, which an install holds to this.
  RegistryRef requested;
};

// A local store opened once. Whatever path reached it, every directory and
// version file below it is reached from its descriptor one name at a time
// following no link: a link met there is refused naming it (Link). A store
// that does not exist yet has no versions.
class OpenedLocalStore {
 public:
  // The store at `path` as it stands, links on the way to it followed; or,
  // with `opened_root` (the home whose "registry" it is), that directory as
  // it stands and `path` below it reached following no link. Missing: an
  // empty store.
  static std::expected<OpenedLocalStore, RegistryStoreError> open(const std::filesystem::path& path,
                                                                  const std::filesystem::path& opened_root = {});
  // The same for a writer: the store and the missing directories on the way
  // are made, for the owner of the nearest directory that exists (root
  // publishing into a user's home leaves the store the user's).
  static std::expected<OpenedLocalStore, RegistryStoreError> open_or_make(
      const std::filesystem::path& path, const std::filesystem::path& opened_root = {});

  const std::filesystem::path& path() const { return path_; }
  const std::filesystem::path& opened_root() const { return opened_root_; }
  // The opened store; nothing when it does not exist or cannot be reached.
  const base::StoreDirectory* directory() const { return directory_ ? &*directory_ : nullptr; }
  // Why the store could not be reached (a plain file, no permission...),
  // which each read reports against the path it wanted, as a reader by
  // path would; nothing when it was opened or does not exist.
  std::optional<std::error_code> unreachable() const { return unreachable_; }

 private:
  OpenedLocalStore(std::filesystem::path path, std::filesystem::path opened_root,
                   std::optional<base::StoreDirectory> directory, std::optional<std::error_code> unreachable = {})
      : path_(std::move(path)),
        opened_root_(std::move(opened_root)),
        directory_(std::move(directory)),
        unreachable_(unreachable) {}
  std::filesystem::path path_;
  std::filesystem::path opened_root_;
  std::optional<base::StoreDirectory> directory_;
  std::optional<std::error_code> unreachable_;
};

// encoded owner / encoded name, after the skill id split: where below a
// store the versions of `skill_id` are kept.
std::expected<std::filesystem::path, RegistryStoreError> local_registry_skill_dir(std::string_view skill_id);

// root / local_registry_skill_dir(skill_id).
std::expected<std::filesystem::path, RegistryStoreError> local_registry_skill_path(const std::filesystem::path& root,
                                                                                   std::string_view skill_id);

// Every version file of the skill, read and validated, in version order:
// `created_at`, then `version`, byte order, stable over file names.
std::expected<std::vector<RegistrySkillVersion>, RegistryStoreError> read_registry_skill_versions(
    const OpenedLocalStore& store, std::string_view skill_id);
std::expected<std::vector<RegistrySkillVersion>, RegistryStoreError> read_registry_skill_versions(
    const std::filesystem::path& root, std::string_view skill_id);

// The first version in version order named `version`, or the latest; nothing
// when the skill or the version is not stored.
std::expected<std::optional<RegistrySkillVersion>, RegistryStoreError> load_registry_versions(
    const OpenedLocalStore& store, std::string_view skill_id, const std::optional<std::string>& version);
std::expected<std::optional<RegistrySkillVersion>, RegistryStoreError> load_registry_versions(
    const std::filesystem::path& root, std::string_view skill_id, const std::optional<std::string>& version);

// Every stored skill with versions, sorted by skill id.
std::expected<std::vector<LocalRegistrySkill>, RegistryStoreError> scan_local_registry(const OpenedLocalStore& store);
std::expected<std::vector<LocalRegistrySkill>, RegistryStoreError> scan_local_registry(const std::filesystem::path& root);

// Resolves "<owner>/<name>[@version]" directly and a bare name by its store
// slug against a scan (AmbiguousRef when two skills match); nothing when not found.
std::expected<std::optional<RegistryResolution>, RegistryStoreError> resolve_registry_ref(
    const OpenedLocalStore& store, std::string_view reference, const RegistryResolveOptions& options);
std::expected<std::optional<RegistryResolution>, RegistryStoreError> resolve_registry_ref(
    const std::filesystem::path& root, std::string_view reference, const RegistryResolveOptions& options);

// The latest version of each skill that is not internal and whose lower-cased
// search text holds `query` (taken as given), in scan order.
std::vector<RegistrySkillVersion> search_local_registry_entries(const std::vector<LocalRegistrySkill>& skills,
                                                                std::string_view query);

// The hint texts of a version; `registry` is shown in its display form.
RegistryRunHints registry_run_hints(const RegistrySkillVersion& version, const std::optional<std::string>& registry);

}  // namespace zelk::registry
