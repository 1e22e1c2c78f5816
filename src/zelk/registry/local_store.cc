/*
 * Reads a tree of JSON version files into sorted versions, skills, resolutions and run hints. An
 * OpenedLocalStore comes first, and directory reads then go through store_subdirectory, which
 * starts from its one open directory. The overloads that take a root path open a store for a
 * single call and forward to the overloads that take a store. A full id leads straight to its
 * directory, while a bare name costs a scan of the store and a second read of the skill it
 * matched. Versions come back oldest first, and loading, scanning and searching take the last one
 * as the latest.
 */
#include "zelk/registry/local_store.h"

#include <algorithm>
#include <system_error>

#include <fmt/format.h>

#include "zelk/base/directory_listing.h"
#include "zelk/base/store_reading.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/percent_encoding.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/trust_keys.h"
#include "zelk/registry/version_validation.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;

std::unexpected<RegistryStoreError> reading(const fs::path& path, std::error_code ec) {
  return std::unexpected(RegistryStoreError::io("reading", path, ec));
}

// A directory of the store that could not be reached, as `operation`'s failure.
RegistryStoreError directory_failure(std::string operation, const base::StoreDirectoryError& error) {
  return RegistryStoreError::directory(std::move(operation), error.path, error);
}

// The directory `relative` below the store, following no link; nothing when
// it (or the store) does not exist.
std::expected<std::optional<base::StoreDirectory>, RegistryStoreError> store_subdirectory(const OpenedLocalStore& store,
                                                                                          const fs::path& relative) {
  // A failure names the directory the read wanted, wherever on the way it arose.
  const fs::path wanted = relative.empty() ? store.path() : store.path() / relative;
  // This test has to come before the null check. An unreachable store also has no directory, so
  // the other order would show a store without permission as an empty one.
  if (auto why = store.unreachable()) return reading(wanted, *why);
  if (store.directory() == nullptr) return std::nullopt;
  auto reached = store.directory()->beneath(relative);
  if (reached) return std::move(*reached);
  if (reached.error().kind != base::StoreDirectoryError::Kind::kIo)
    return std::unexpected(directory_failure("reading", reached.error()));
  // A missing entry counts as nothing. A plain file where a directory is wanted gives a different
  // code and fails the read, which is how a stray file beside the owners stops a scan.
  if (reached.error().error == std::errc::no_such_file_or_directory) return std::nullopt;
  return reading(wanted, reached.error().error);
}

// The entry names of the opened directory `dir` of the store, in the
// system's order (not UTF-8 bytes replaced).
std::expected<std::vector<std::string>, RegistryStoreError> names_in(const base::StoreDirectory& dir) {
  auto listing = base::DirectoryListing::open_at(dir.fd());
  if (!listing) return reading(dir.path(), listing.error());
  std::vector<std::string> names;
  for (;;) {
    auto entry = listing->next();
    if (!entry) return reading(dir.path(), entry.error());
    if (!*entry) break;
    names.push_back(base::utf8_lossy((*entry)->name));
  }
  return names;
}

// The same for the directory `relative` below the store; a missing one has none.
std::expected<std::vector<std::string>, RegistryStoreError> dir_names(const OpenedLocalStore& store,
                                                                      const fs::path& relative) {
  auto dir = store_subdirectory(store, relative);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::vector<std::string>{};
  return names_in(**dir);
}

// A store opened by `open` (its path, or the root it lies below) and
// reached as `reach` reaches the store below it. The root it lies below is
// the home, whose owner's own links are followed.
template <class Open, class Reach>
std::expected<std::optional<base::StoreDirectory>, RegistryStoreError> open_store(const fs::path& path,
                                                                                  const fs::path& opened_root,
                                                                                  Open open, Reach reach) {
  // With path /h/registry and opened_root /h, /h is opened and registry is then reached below it.
  // With no opened_root, path itself is opened and reach is not called.
  const fs::path& root = opened_root.empty() ? path : opened_root;
  auto opened = open(root, opened_root.empty() ? base::StoreDirectory::Links::kRefuse
                                               : base::StoreDirectory::Links::kOwnersOwn);
  if (!opened) return std::unexpected(opened.error());
  if (!*opened || opened_root.empty()) return std::move(*opened);
  // lexically_relative works on the text alone and does not look at the disk, so no link is
  // resolved here. It needs path to lie below opened_root, or the result is empty or climbs with
  // '..'.
  return reach(**opened, path.lexically_relative(opened_root));
}

}  // namespace

std::expected<OpenedLocalStore, RegistryStoreError> OpenedLocalStore::open(const fs::path& path,
                                                                           const fs::path& opened_root) {
  // Both callbacks write here because the result of open_store can carry a directory or a refusal
  // but not a postponed error. At most one of them sets it, since reach runs only after the root
  // was opened.
  std::optional<std::error_code> unreachable;
  auto directory = open_store(
      path, opened_root,
      [&unreachable](const fs::path& root, base::StoreDirectory::Links links)
          -> std::expected<std::optional<base::StoreDirectory>, RegistryStoreError> {
        auto opened = base::StoreDirectory::open(root, links);
        if (opened) return std::move(*opened);
        // A refusal ends the open at once. A system error is kept for later instead, so open
        // succeeds and the reads report it against the path they want.
        if (opened.error().kind != base::StoreDirectoryError::Kind::kIo)
          return std::unexpected(RegistryStoreError::directory("reading", root, opened.error()));
        if (opened.error() != std::errc::no_such_file_or_directory) unreachable = opened.error().error;
        return std::nullopt;
      },
      [&unreachable](const base::StoreDirectory& root,
                     const fs::path& below) -> std::expected<std::optional<base::StoreDirectory>, RegistryStoreError> {
        auto reached = root.beneath(below);
        if (reached) return std::move(*reached);
        if (reached.error().kind != base::StoreDirectoryError::Kind::kIo)
          return std::unexpected(directory_failure("reading", reached.error()));
        if (reached.error().error != std::errc::no_such_file_or_directory) unreachable = reached.error().error;
        return std::nullopt;
      });
  if (!directory) return std::unexpected(directory.error());
  return OpenedLocalStore(path, opened_root, std::move(*directory), unreachable);
}

std::expected<OpenedLocalStore, RegistryStoreError> OpenedLocalStore::open_or_make(const fs::path& path,
                                                                                   const fs::path& opened_root) {
  // Unlike open, no error is postponed or read as a missing store: both callbacks return a
  // directory or fail. After success directory() is therefore not null and unreachable() is empty.
  auto directory = open_store(
      path, opened_root,
      [](const fs::path& root,
         base::StoreDirectory::Links links) -> std::expected<std::optional<base::StoreDirectory>, RegistryStoreError> {
        auto made = base::StoreDirectory::open_or_make(root, 0777, links);
        if (!made) return std::unexpected(directory_failure("creating", made.error()));
        return std::move(*made);
      },
      [](const base::StoreDirectory& root,
         const fs::path& below) -> std::expected<std::optional<base::StoreDirectory>, RegistryStoreError> {
        auto made = root.beneath(below, base::StoreDirectory::Missing::kMake);
        if (!made) return std::unexpected(directory_failure("creating", made.error()));
        return std::move(*made);
      });
  if (!directory) return std::unexpected(directory.error());
  return OpenedLocalStore(path, opened_root, std::move(*directory));
}

std::expected<fs::path, RegistryStoreError> local_registry_skill_dir(std::string_view skill_id) {
  auto parts = parse_registry_skill_id(skill_id);
  if (!parts) return std::unexpected(parts.error());
  // The parts are encoded one by one so that the separator stays a real slash: 'Team Blue/to@l'
  // gives Team%20Blue/to%40l, two levels deep.
  return fs::path(percent_encode_path_segment(parts->owner)) / percent_encode_path_segment(parts->name);
}

std::expected<fs::path, RegistryStoreError> local_registry_skill_path(const fs::path& root, std::string_view skill_id) {
  auto dir = local_registry_skill_dir(skill_id);
  if (!dir) return std::unexpected(dir.error());
  return root / *dir;
}

std::expected<std::vector<RegistrySkillVersion>, RegistryStoreError> read_registry_skill_versions(
    const OpenedLocalStore& store, std::string_view skill_id) {
  auto relative = local_registry_skill_dir(skill_id);
  if (!relative) return std::unexpected(relative.error());
  auto dir = store_subdirectory(store, *relative);
  if (!dir) return std::unexpected(dir.error());
  if (!*dir) return std::vector<RegistrySkillVersion>{};
  auto names = names_in(**dir);
  if (!names) return std::unexpected(names.error());
  // The listing order depends on the file system. Sorting the names makes ties in the later stable
  // sort repeatable, and also fixes which of several bad files is reported.
  std::ranges::sort(*names);
  std::vector<RegistrySkillVersion> versions;
  for (const auto& name : *names) {
    // The suffix is matched by exact case, and other files are skipped without being opened. A
    // directory ending in .json is not skipped, so it fails the read.
    if (!name.ends_with(".json")) continue;
    const fs::path path = (*dir)->path() / name;
    auto text = base::read_store_directory_file(**dir, name, kMaxStoreFileBytes);
    if (!text) return std::unexpected(directory_failure("reading", text.error()));
    auto payload = read_registry_version_payload(*text);
    if (!payload) return std::unexpected(RegistryStoreError::invalid_json(path, payload.error()));
    auto version = validate_registry_version_payload(std::move(*payload));
    if (!version) return std::unexpected(version.error());
    versions.push_back(std::move(*version));
  }
  // Version text breaks ties in creation time and is compared as characters, not numbers: with
  // equal times 1.10.0 sorts before 1.9.0, because '1' is below '9'. The latest version is thus
  // the one created last, whatever its number.
  std::ranges::stable_sort(versions, [](const RegistrySkillVersion& a, const RegistrySkillVersion& b) {
    if (a.created_at != b.created_at) return a.created_at < b.created_at;
    return a.version < b.version;
  });
  return versions;
}

std::expected<std::vector<RegistrySkillVersion>, RegistryStoreError> read_registry_skill_versions(
    const fs::path& root, std::string_view skill_id) {
  auto store = OpenedLocalStore::open(root);
  if (!store) return std::unexpected(store.error());
  return read_registry_skill_versions(*store, skill_id);
}

std::expected<std::optional<RegistrySkillVersion>, RegistryStoreError> load_registry_versions(
    const OpenedLocalStore& store, std::string_view skill_id, const std::optional<std::string>& version) {
  auto versions = read_registry_skill_versions(store, skill_id);
  if (!versions) return std::unexpected(versions.error());
  if (versions->empty()) return std::nullopt;
  if (!version) return std::move(versions->back());
  // The version inside the file is compared, not the file name. If two files declare the same
  // version the earlier in order wins, although a request without a version would get the last.
  for (auto& v : *versions)
    if (v.version == *version) return std::move(v);
  return std::nullopt;
}

std::expected<std::optional<RegistrySkillVersion>, RegistryStoreError> load_registry_versions(
    const fs::path& root, std::string_view skill_id, const std::optional<std::string>& version) {
  auto store = OpenedLocalStore::open(root);
  if (!store) return std::unexpected(store.error());
  return load_registry_versions(*store, skill_id, version);
}

std::expected<std::vector<LocalRegistrySkill>, RegistryStoreError> scan_local_registry(const OpenedLocalStore& store) {
  auto owners = dir_names(store, {});
  if (!owners) return std::unexpected(owners.error());
  std::vector<LocalRegistrySkill> skills;
  for (const auto& owner_dir : *owners) {
    auto names = dir_names(store, owner_dir);
    if (!names) return std::unexpected(names.error());
    for (const auto& name_dir : *names) {
      // Decoding the owner inside the inner loop means that an owner directory with no entries is
      // never decoded, so a malformed name fails the scan only once something lies below it.
      auto owner = percent_decode_path_segment(owner_dir);
      if (!owner) return std::unexpected(owner.error());
      auto name = percent_decode_path_segment(name_dir);
      if (!name) return std::unexpected(name.error());
      // Reading by id encodes these decoded names again: Team%20Blue and to%40l become 'Team
      // Blue/to@l', which leads back to the same directory.
      std::string skill_id = fmt::format("{}/{}", *owner, *name);
      auto versions = read_registry_skill_versions(store, skill_id);
      if (!versions) return std::unexpected(versions.error());
      // Skipping skills without versions keeps versions non-empty in the result, which
      // search_local_registry_entries needs when it takes the last element.
      if (versions->empty()) continue;
      const RegistrySkillVersion& latest = versions->back();
      // The fields are copied out of latest before the vector that holds it is moved. The empty
      // braces fill the place of versions until then.
      LocalRegistrySkill skill{std::move(skill_id), latest.owner, latest.name, latest.version, latest.digest, {},
                               latest.description};
      skill.versions = std::move(*versions);
      skills.push_back(std::move(skill));
    }
  }
  std::ranges::stable_sort(skills, {}, &LocalRegistrySkill::skill_id);
  return skills;
}

std::expected<std::vector<LocalRegistrySkill>, RegistryStoreError> scan_local_registry(const fs::path& root) {
  auto store = OpenedLocalStore::open(root);
  if (!store) return std::unexpected(store.error());
  return scan_local_registry(*store);
}

std::expected<std::optional<RegistryResolution>, RegistryStoreError> resolve_registry_ref(
    const OpenedLocalStore& store, std::string_view reference, const RegistryResolveOptions& options) {
  const RegistryRef ref = parse_registry_ref(reference);
  const std::optional<std::string>& wanted = options.version ? options.version : ref.version;
  std::string skill_id = ref.skill_id;
  // An id with a slash skips the scan, so faults in other skills do not affect it; wrong shapes
  // such as a/b/c are refused by the load below.
  if (skill_id.find('/') == std::string::npos) {
    auto slug = registry_store_slug(ref.skill_id);
    if (!slug) return std::unexpected(slug.error());
    auto skills = scan_local_registry(store);
    if (!skills) return std::unexpected(skills.error());
    const LocalRegistrySkill* match = nullptr;
    for (const auto& skill : *skills) {
      // The name comes from the latest version file and the id from the directories, so either may
      // match. The leading slash makes the slug match the whole last part: 'kit' does not match
      // 'acme/tool-kit'.
      if (skill.name != *slug && !skill.skill_id.ends_with("/" + *slug)) continue;
      if (match) return std::unexpected(RegistryStoreError::ambiguous_ref(ref.skill_id));
      // The loop goes on after a match so that a second one is found and refused. The pointer
      // leads into skills, which ends with this block, hence the copy of the id below.
      match = &skill;
    }
    if (!match) return std::nullopt;
    skill_id = match->skill_id;
  }
  auto found = load_registry_versions(store, skill_id, wanted);
  if (!found) return std::unexpected(found.error());
  if (!*found) return std::nullopt;
  RegistrySkillVersion& v = **found;
  // The hints read the id and version from v, so they must be built before the moves below empty
  // it.
  RegistryRunHints hints = registry_run_hints(v, options.registry_url);
  // The values are matched to the members of RegistryResolution by position. Many are strings, so
  // two swapped ones would still compile. The last member takes the id that was looked up, not the
  // one the file declares.
  return RegistryResolution{std::move(v.markdown),     std::move(v.profile_document), std::move(v.profile_digest),
                            std::move(v.package_files), std::move(v.package_digest),   std::move(v.runner_names),
                            std::move(v.skill_id),      std::move(v.name),             std::move(v.version),
                            std::move(v.digest),        std::move(v.signed_manifest),  "zelk-registry",
                            "zelk registry",            std::move(v.source_type),      v.trust_tier,
                            std::move(hints.registry_url), std::move(hints.install_command),
                            std::move(hints.run_command),      RegistryRef{std::move(skill_id), wanted}};
}

std::expected<std::optional<RegistryResolution>, RegistryStoreError> resolve_registry_ref(
    const fs::path& root, std::string_view reference, const RegistryResolveOptions& options) {
  auto store = OpenedLocalStore::open(root);
  if (!store) return std::unexpected(store.error());
  return resolve_registry_ref(*store, reference, options);
}

std::vector<RegistrySkillVersion> search_local_registry_entries(const std::vector<LocalRegistrySkill>& skills,
                                                                std::string_view query) {
  std::vector<RegistrySkillVersion> hits;
  for (const auto& skill : skills) {
    const RegistrySkillVersion& latest = skill.versions.back();
    // The latest version alone decides: a skill whose newest version is internal is hidden even if
    // older ones are not.
    if (latest.catalog_visibility == "internal") continue;
    if (!query.empty()) {
      std::string text = fmt::format("{} {} {} {}", latest.skill_id, latest.name, latest.owner, latest.source_type);
      if (latest.description) text += " " + *latest.description;
      for (const auto& runner : latest.runner_names) text += " " + runner;
      for (const auto& tag : latest.tags) text += " " + tag;
      // The text is lowered but the query is not, so callers have to lower it first: 'PDF' finds
      // nothing where 'pdf' does.
      if (base::to_lower_unicode(base::trim_unicode(text)).find(query) == std::string::npos) continue;
    }
    hits.push_back(latest);
  }
  return hits;
}

RegistryRunHints registry_run_hints(const RegistrySkillVersion& version, const std::optional<std::string>& registry) {
  RegistryRunHints hints;
  // The whole id is encoded as one segment, so its slash becomes %2F and an '@' in the name
  // becomes %40, leaving the '@' before the version as the only bare one.
  hints.link = fmt::format("zelk://skill/{}@{}", percent_encode_path_segment(version.skill_id),
                           percent_encode_path_segment(version.version));
  hints.skill_id = version.skill_id;
  hints.version = version.version;
  hints.digest = version.digest;
  std::string suffix;
  if (registry) {
    hints.registry_url = display_registry_url(*registry);
    suffix = " --registry " + *hints.registry_url;
  }
  hints.install_command = fmt::format("zelk add {}@{}{}", version.skill_id, version.version, suffix);
  hints.run_command = fmt::format("zelk skill {}@{}{}", version.skill_id, version.version, suffix);
  return hints;
}

}  // namespace zelk::registry
