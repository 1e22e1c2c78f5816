/*
 * Turns a skill's markdown, an optional profile document and package files into one version record
 * and stores it. Publishing runs in three layers: the outer call adds run hints, the builder
 * validates and fills the record and compares it with the stored version, and the writer makes
 * directories and writes the file. Input errors return before the store is opened, so a refused
 * package leaves nothing behind. The three digests decide whether two records are the same
 * version; they are computed early because the version tag depends on them.
 */
#include "zelk/registry/local_publish.h"

#include <algorithm>

#include <fmt/format.h>

#include "zelk/base/clock.h"
#include "zelk/base/digest.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/runner_manifest.h"
#include "zelk/parser/skill_document.h"
#include "zelk/registry/manifest_verification.h"
#include "zelk/registry/package_install.h"
#include "zelk/registry/percent_encoding.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/version_validation.h"

namespace zelk::registry {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;

// Points into the caller's optional, so the result lives no longer than that value. Absent and
// non-object values both give null, which find_member accepts.
const JsonObject* object_or_null(const std::optional<JsonValue>& value) {
  return value && value->is_object() ? &value->as_object() : nullptr;
}

// Taking a null object lets callers chain lookups through optional parts without testing each one.
const JsonValue* find_member(const JsonObject* object, std::string_view key) {
  if (!object) return nullptr;
  auto it = object->find(std::string(key));
  return it == object->end() ? nullptr : &it->second;
}

// Adds the string elements of the list `object`.`key`, once each.
void collect_strings(const JsonObject* object, std::string_view key, bool trim, std::vector<std::string>& into) {
  // A missing key or a value that is not a list adds nothing and is no error.
  const JsonValue* list = find_member(object, key);
  if (!list || !list->is_array()) return;
  for (const auto& element : list->as_array()) {
    if (!element.is_string()) continue;
    std::string text(trim ? base::trim_unicode(element.as_string()) : std::string_view(element.as_string()));
    // The search covers what earlier calls put into the list too, so a scope named by both skill
    // and runner is kept once, at its first position. With `trim`, ' net ' and 'net' are one
    // entry; without it, 'docs' and ' docs' stay two.
    if (!text.empty() && std::ranges::find(into, text) == into.end()) into.push_back(std::move(text));
  }
}

// Decides whether a stored version has the same content. Other fields, such as the trust tier or
// the source metadata, may differ without making it another version.
bool same_digests(const RegistrySkillVersion& a, const RegistrySkillVersion& b) {
  return a.digest == b.digest && a.profile_digest == b.profile_digest && a.package_digest == b.package_digest;
}

// What the profile document contributes: its manifest, digest and runners.
struct Profile {
  // Both fields are empty when the request has no profile document, and both are set when it has a
  // valid one.
  std::optional<parser::RunnerManifest> manifest;
  std::optional<std::string> digest;
};

// No document gives an empty Profile rather than an error. A document that cannot be loaded is a
// parser error, one that loads but breaks the manifest rules a validation error.
std::expected<Profile, RegistryStoreError> read_profile(const std::optional<std::string>& document,
                                                        const std::string& skill_name) {
  if (!document) return Profile{};
  auto loaded = parser::load_runner_manifest_yaml(*document);
  if (!loaded) return std::unexpected(RegistryStoreError::parser(loaded.error().message()));
  auto manifest = parser::validate_runner_manifest(std::move(*loaded));
  if (!manifest) return std::unexpected(RegistryStoreError::validation(manifest.error().message()));
  // A manifest that names no skill fits whichever skill it is published with.
  if (manifest->skill && *manifest->skill != skill_name)
    return std::unexpected(RegistryStoreError::invalid_payload(
        "profile_document.skill",
        fmt::format("runner manifest skill '{}' does not match skill '{}'", *manifest->skill, skill_name)));
  // The digest covers the document's text as given, not the parsed manifest, so a changed blank or
  // comment gives another digest.
  return Profile{std::move(*manifest), base::sha256_hex(*document)};
}

// The first source that has a runtime wins: the skill's own, then `zelk.runtime`, then the
// profile. The profile gives just the names of runners that declare one: with a runtime on b but
// not on a, the result is {"runners":["b"]}.
std::optional<JsonValue> derived_runtime(const parser::SkillProfile& skill, const Profile& profile) {
  if (skill.runtime) return skill.runtime;
  if (const JsonValue* v = find_member(skill.zelk ? &*skill.zelk : nullptr, "runtime")) return *v;
  if (!profile.manifest) return std::nullopt;
  base::JsonArray runners;
  for (const auto& [name, runner] : profile.manifest->runners)
    if (runner.runtime) runners.emplace_back(name);
  if (runners.empty()) return std::nullopt;
  return JsonValue(JsonObject{{"runners", std::move(runners)}});
}

}  // namespace

std::string local_version_tag(std::string_view markdown_digest, const std::optional<std::string>& profile_digest,
                              const std::optional<std::string>& package_digest) {
  // Markdown alone needs no second hash: a digest starting 0123456789abcdef gives
  // "sha-0123456789ab".
  if (!profile_digest && !package_digest) return fmt::format("sha-{}", markdown_digest.substr(0, 12));
  // This text is hashed, so its key order, its lack of blanks and the empty string for an absent
  // digest are all part of the tag; changing one gives the same package a new version. The doubled
  // braces are fmt's escape for single ones.
  const std::string text =
      fmt::format(R"({{"markdown_digest":"{}","package_digest":"{}","profile_digest":"{}"}})", markdown_digest,
                  package_digest.value_or(""), profile_digest.value_or(""));
  return "sha-" + base::sha256_hex(text).substr(0, 12);
}

std::expected<BuiltLocalVersion, RegistryStoreError> build_local_registry_version(const fs::path& store_dir,
                                                                                  std::string_view markdown,
                                                                                  LocalPublishRequest request) {
  auto document = parser::parse_skill_markdown(markdown);
  if (!document) return std::unexpected(RegistryStoreError::parser(document.error().message()));
  auto skill = parser::validate_skill_profile(*document, parser::SkillValidationMode::kStrict);
  if (!skill) return std::unexpected(RegistryStoreError::validation(skill.error().message()));

  RegistrySkillVersion v;
  v.digest = base::sha256_hex(markdown);
  // Needs the validated skill first, as the profile is checked against its name.
  auto profile = read_profile(request.profile_document, skill->name);
  if (!profile) return std::unexpected(profile.error());
  v.profile_digest = profile->digest;
  if (profile->manifest)
    for (const auto& [name, runner] : profile->manifest->runners) v.runner_names.push_back(name);

  // The limits are checked only if the paths passed; either failure is reported under the same
  // payload field.
  auto files_checked = check_package_file_paths(request.package_files);
  if (files_checked) files_checked = check_package_limits(request.package_files);
  if (!files_checked)
    return std::unexpected(RegistryStoreError::invalid_payload("registry_version.package_files", files_checked.error()));
  v.package_files = std::move(request.package_files);
  // Computed from the record's own list, since the line above has emptied the request's.
  v.package_digest = compute_package_digest(v.package_files);

  // The owner is kept as given, and only the skill id uses its slug: "Team Blue" stays the owner
  // while the id becomes "team-blue/tool".
  v.owner = request.owner.value_or("local");
  v.created_at = request.created_at.value_or(base::format_rfc3339_now());
  v.publisher = request.publisher ? std::move(*request.publisher)
                                  : RegistryPublisher{v.owner == "zelk" ? "organization" : "publisher", v.owner,
                                                      v.owner, std::nullopt};
  // Reads all three digests, so it has to come after they are set. An explicit version is taken as
  // it is, which is how one version can meet different content in the store.
  v.version = request.version.value_or(local_version_tag(v.digest, v.profile_digest, v.package_digest));
  v.trust_tier = request.trust_tier.value_or(TrustTier::kCommunity);
  v.source_metadata = std::move(request.source_metadata);
  // Built from the publisher, tier, source metadata and creation time already in the record, so
  // those fields must be filled in before this point.
  v.attestations = merge_registry_attestations({publisher_attestation(v.publisher, v.trust_tier, v.created_at),
                                                source_attestation(v.source_metadata, v.created_at),
                                                request.attestations});
  // A slug can fail, for instance for the owner "!!!". That must surface here, before a directory
  // is made.
  auto owner_slug = registry_store_slug(v.owner);
  if (!owner_slug) return std::unexpected(owner_slug.error());
  auto name_slug = registry_store_slug(skill->name);
  if (!name_slug) return std::unexpected(name_slug.error());
  v.skill_id = *owner_slug + "/" + *name_slug;
  v.name = skill->name;
  v.description = skill->description;
  v.markdown = std::string(markdown);
  v.profile_document = std::move(request.profile_document);
  v.source_type = std::string(parser::source_kind_name(skill->source.type));
  v.maturity = RegistryMaturity::kAlpha;
  // Without a profile, or with one that has no catalog, the record is listed as a public skill for
  // a public audience.
  const std::optional<parser::RunnerCatalog> catalog = profile->manifest ? profile->manifest->catalog : std::nullopt;
  v.catalog_kind = std::string(parser::catalog_kind_name(catalog ? catalog->kind : parser::CatalogKind::kSkill));
  v.catalog_audience =
      std::string(parser::catalog_audience_name(catalog ? catalog->audience : parser::CatalogAudience::kPublic));
  v.catalog_visibility =
      std::string(parser::catalog_visibility_name(catalog ? catalog->visibility : parser::CatalogVisibility::kPublic));

  const JsonObject* zelk = skill->zelk ? &*skill->zelk : nullptr;
  // The order of these calls is the order of the stored lists: the skill's auth scopes, its `zelk`
  // scopes, then those of the runners. Scopes are trimmed, tags are kept as written.
  collect_strings(object_or_null(skill->auth), "scopes", true, v.required_scopes);
  collect_strings(zelk, "scopes", true, v.required_scopes);
  collect_strings(zelk, "tags", false, v.tags);
  if (profile->manifest) {
    for (const auto& [name, runner] : profile->manifest->runners) {
      collect_strings(object_or_null(runner.auth), "scopes", true, v.required_scopes);
      collect_strings(runner.zelk ? &*runner.zelk : nullptr, "scopes", true, v.required_scopes);
    }
    for (const auto& [name, runner] : profile->manifest->runners)
      collect_strings(runner.zelk ? &*runner.zelk : nullptr, "tags", false, v.tags);
  }
  v.runtime = derived_runtime(*skill, *profile);
  v.auth = skill->auth;
  // A risk declared on the skill itself wins over `zelk.risk`; the two are not merged.
  if (skill->risk) {
    v.risk = skill->risk;
  } else if (const JsonValue* risk = find_member(zelk, "risk")) {
    v.risk = *risk;
  }
  v.zelk = skill->zelk;
  v.updated_at = base::format_rfc3339_now();

  // The record is complete: the stored version is looked up first; the
  // store is made only when the version is written.
  auto store = OpenedLocalStore::open(store_dir, request.opened_root);
  if (!store) return std::unexpected(store.error());
  auto stored = load_registry_versions(*store, v.skill_id, v.version);
  if (!stored) return std::unexpected(stored.error());
  // Taken before the write, because afterwards the version exists in either case.
  const bool created = !*stored;
  bool upsert = false;
  if (*stored) {
    // Equal digests need no upsert: the writer accepts them without it, and the first creation
    // time survives a republish.
    if (same_digests(**stored, v)) {
      v.created_at = (*stored)->created_at;
    } else if (request.upsert) {
      upsert = true;
    } else {
      return std::unexpected(RegistryStoreError::version_exists(v.skill_id, v.version));
    }
  }
  // The writer looks the version up again. If other content has appeared under it since the lookup
  // above, a false `upsert` makes that a VersionExists error instead of an overwrite.
  auto written = write_local_registry_version(*store, std::move(v), upsert);
  if (!written) return std::unexpected(written.error());
  return BuiltLocalVersion{std::move(*written), created};
}

std::expected<RegistrySkillVersion, RegistryStoreError> write_local_registry_version(const OpenedLocalStore& store,
                                                                                     RegistrySkillVersion record,
                                                                                     bool upsert) {
  auto relative = local_registry_skill_dir(record.skill_id);
  if (!relative) return std::unexpected(relative.error());
  // Encoding the version keeps it one path segment, so it names a file directly in the skill's
  // directory.
  const std::string name = percent_encode_path_segment(record.version) + ".json";
  // The skill's directory is made with every missing one on the way, the
  // store's own included; a failure names the skill's directory.
  auto made = OpenedLocalStore::open_or_make(store.path(), store.opened_root());
  if (!made) {
    // Only I/O errors are reworded to name the skill's directory; other kinds pass through as they
    // are.
    if (made.error().kind != RegistryStoreError::Kind::kIo) return std::unexpected(made.error());
    return std::unexpected(RegistryStoreError::io("creating", store.path() / *relative, made.error().error));
  }
  auto dir = made->directory()->beneath(*relative, base::StoreDirectory::Missing::kMake);
  if (!dir) return std::unexpected(RegistryStoreError::directory("creating", store.path() / *relative, dir.error()));
  // Looks in the store just opened or made, not in the `store` passed in, which may have been
  // opened before its directory existed.
  auto stored = load_registry_versions(*made, record.skill_id, record.version);
  if (!stored) return std::unexpected(stored.error());
  if (!*stored) {
    // The last argument asks for exclusive creation: a file that appears after the lookup is not
    // overwritten.
    if (auto written = write_registry_version_file(*dir, name, record, true); !written)
      return std::unexpected(written.error());
    return record;
  }
  // With other digests and `upsert`, the record keeps its own `created_at`, as the stored time
  // belongs to the content being replaced.
  if (!same_digests(**stored, record)) {
    if (!upsert) return std::unexpected(RegistryStoreError::version_exists(record.skill_id, record.version));
  } else {
    record.created_at = (*stored)->created_at;
  }
  // Set before the comparison below, so a republish of the same content still rewrites the file
  // whenever this time differs from the stored one.
  record.updated_at = base::format_rfc3339_now();
  if (record == **stored) return record;
  if (auto written = write_registry_version_file(*dir, name, record, false); !written)
    return std::unexpected(written.error());
  return record;
}

std::expected<LocalPublishResult, RegistryStoreError> publish_to_local_registry(const fs::path& store_dir,
                                                                                std::string_view markdown,
                                                                                LocalPublishRequest request) {
  // Copied out first, because the request is moved into the builder on the next line and the hints
  // need the URL afterwards.
  const std::optional<std::string> registry_url = request.registry_url;
  auto built = build_local_registry_version(store_dir, markdown, std::move(request));
  if (!built) return std::unexpected(built.error());
  RegistryRunHints link = registry_run_hints(built->record, registry_url);
  // Copied before `link` is moved into the result, which carries the URL both inside the hints and
  // on its own.
  std::optional<std::string> shown_url = link.registry_url;
  return LocalPublishResult{std::move(built->record), std::move(link), std::move(shown_url), !built->created};
}

}  // namespace zelk::registry
