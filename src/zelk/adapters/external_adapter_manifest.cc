/*
 * Finds an external adapter's manifest in a step's source object and turns it into a typed value.
 * Four members are tried in a fixed order, and the first one present decides. An inline value is
 * written back to JSON text and a file is read as bytes, so both routes end in
 * read_external_adapter_manifest, which works from the record specs defined here. The file route
 * checks the path's text, resolves directory and file, compares them, and reads last.
 * external_adapter_manifest_file repeats the search order without reading, so the two must change
 * together.
 */
#include "zelk/adapters/external_adapter_manifest.h"

#include "zelk/base/atomic_file.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/base/json_writer.h"
#include "zelk/base/record.h"
#include "zelk/base/unicode.h"

namespace zelk::adapters {
namespace {

namespace fs = std::filesystem;
using base::JsonObject;
using base::JsonValue;
using ManifestStepError = ExternalAdapterStepError;

constexpr std::string_view kManifestSchemaNames[] = {"zelk.external_adapter.manifest.v1"};
constexpr std::string_view kProtocolVersionNames[] = {"zelk.external_adapter.v1"};
// The spans made from these tables carry names alone, so position ties a name to its enumerator:
// "process" is entry 0 for kProcess, "http" entry 1 for kHttp.
constexpr std::string_view kTransportKindNames[] = {"process", "http"};

// The value of `key` in `object`, or nullptr.
const JsonValue* source_member(const JsonObject& object, std::string_view key) {
  auto it = object.find(std::string(key));
  // A member holding JSON null is still found, so an explicit null counts as present and ends the
  // loader's search.
  return it == object.end() ? nullptr : &it->second;
}

// The "external_adapter" block's `key`, when that block is a non-empty object.
const JsonValue* external_adapter_block_member(const JsonObject& source, std::string_view key) {
  const JsonValue* block = source_member(source, "external_adapter");
  // A block of another type, such as a string, counts as absent and not as an error, so the search
  // goes on.
  if (block == nullptr || !block->is_object() || block->as_object().empty()) return nullptr;
  return block->find(key);
}

// A path of plain names below the skill directory: not blank, not absolute,
// no "." in front and no ".." anywhere (empty components are harmless).
bool is_plain_manifest_path(std::string_view path) {
  // Trimming serves the blank test alone; the path is used untrimmed afterwards. The empty test
  // must come first, since front() on an empty view is undefined.
  if (base::trim_unicode(path).empty() || path.front() == '/') return false;
  bool first = true;
  size_t start = 0;
  // The bound is <= so that the component after a trailing slash is visited too. For "a/.." start
  // goes 0, 2 and the second component is refused; for "sub//m.json" (11 characters) it goes 0, 4,
  // 5, and 12 ends the loop.
  while (start <= path.size()) {
    size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    std::string_view component = path.substr(start, end - start);
    if (component == ".." || (first && component == ".")) return false;
    first = false;
    start = end + 1;
  }
  return true;
}

// Compares whole components, so "/a/skill2" is not below "/a/skill", as a text prefix test would
// have it. It looks at names and not at the disk: both paths must already be resolved, or links
// would mislead it.
bool is_below_directory(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

std::expected<ExternalAdapterManifest, ManifestStepError> load_inline_manifest(const JsonValue& value) {
  // The record reader also accepts a record written as an array in field order, so this check is
  // what holds an inline manifest to the object form.
  if (!value.is_object()) return std::unexpected(ManifestStepError::inline_manifest_not_object());
  // Going through text gives inline manifests the same validation as files, but numbers lose their
  // written form: an inline 5.0 reads as 5, while 5.0 in a file is refused. A NaN already fails
  // here.
  auto text = base::to_compact_json(value);
  if (!text)
    return std::unexpected(
        ManifestStepError::json("serializing external adapter inline manifest", text.error().message()));
  auto manifest = read_external_adapter_manifest(*text);
  if (!manifest) {
    return std::unexpected(
        ManifestStepError::json("validating external adapter inline manifest", manifest.error().to_string()));
  }
  return std::move(*manifest);
}

std::expected<ExternalAdapterManifest, ManifestStepError> load_manifest_file(const JsonValue& value,
                                                                             std::string_view member,
                                                                             const fs::path& skill_dir) {
  if (!value.is_string()) return std::unexpected(ManifestStepError::source_metadata_not_string(std::string(member)));
  const std::string& path = value.as_string();
  if (!is_plain_manifest_path(path)) return std::unexpected(ManifestStepError::manifest_path_not_relative(path));
  constexpr base::DefinitionRead kSkillDirectory{base::Naming::kLookedFor, base::Trust::kNothing, "definition"};
  // The manifest the skill names by its path: a definition a command must
  // not be able to change, or to put there where it is missing.
  constexpr base::DefinitionRead kManifestFile{base::Naming::kLookedFor, base::Trust::kFile, "definition"};
  // The directory is resolved as well, because a skill directory reached through a link would
  // otherwise not match the file's resolved path.
  auto root = base::real_definition_path(skill_dir, kSkillDirectory);
  if (!root) {
    return std::unexpected(
        ManifestStepError::manifest_unreadable(base::path_text(skill_dir), base::os_error_text(root.error())));
  }
  // Used for the error text alone: when resolving fails there is no resolved file path to name.
  const fs::path joined = *root / fs::path(path);
  // Kept below the skill's directory, wherever the names lead.
  auto file = base::real_definition_path(skill_dir / fs::path(path), kManifestFile);
  if (!file) {
    return std::unexpected(
        ManifestStepError::manifest_unreadable(base::path_text(joined), base::os_error_text(file.error())));
  }
  // The text check cannot see links: a plain name like "out.json" may lead outside, which shows up
  // after resolving.
  if (!is_below_directory(*file, *root)) {
    return std::unexpected(ManifestStepError::manifest_path_escapes(path, base::path_text(skill_dir)));
  }
  // Reads the resolved path, the same one that was just compared, and not the path as written.
  auto bytes = base::read_definition(*file, kExternalAdapterManifestFileLimit, kManifestFile);
  if (!bytes) {
    return std::unexpected(
        ManifestStepError::manifest_unreadable(base::path_text(*file), base::os_error_text(bytes.error())));
  }
  auto manifest = read_external_adapter_manifest(*bytes);
  if (!manifest) {
    return std::unexpected(
        ManifestStepError::json("validating external adapter manifest file", manifest.error().to_string()));
  }
  return std::move(*manifest);
}

}  // namespace

// The argument picks the overload and its value is ignored. The tables have static storage, so the
// returned spans stay valid.
std::span<const std::string_view> json_enum_names(ExternalAdapterManifestSchema) { return kManifestSchemaNames; }
std::span<const std::string_view> json_enum_names(ExternalAdapterProtocolVersion) { return kProtocolVersionNames; }
std::span<const std::string_view> json_enum_names(ExternalAdapterTransportKind) { return kTransportKindNames; }

const base::RecordSpec<ExternalAdapterTransport>& json_record_spec(const ExternalAdapterTransport*) {
  using R = ExternalAdapterTransport;
  // Built once, on the first call. The order of entries matters: in array form a transport is
  // kind, command, args, endpoint, with null for an optional one left out.
  static const base::RecordSpec<R> spec("struct ExternalAdapterTransport", {
                                                                               base::required<&R::kind>("kind"),
                                                                               base::optional<&R::command>("command"),
                                                                               base::optional<&R::args>("args"),
                                                                               base::optional<&R::endpoint>("endpoint"),
                                                                           });
  return spec;
}

const base::RecordSpec<ExternalAdapterTimeouts>& json_record_spec(const ExternalAdapterTimeouts*) {
  using R = ExternalAdapterTimeouts;
  static const base::RecordSpec<R> spec("struct ExternalAdapterTimeouts",
                                        {
                                            base::required<&R::startup_ms>("startup_ms"),
                                            base::required<&R::invocation_ms>("invocation_ms"),
                                        });
  return spec;
}

const base::RecordSpec<ExternalAdapterCredentialNeed>& json_record_spec(const ExternalAdapterCredentialNeed*) {
  using R = ExternalAdapterCredentialNeed;
  // The "required" member must itself be written out, so the struct's default of false does not
  // stand in for a forgotten one.
  static const base::RecordSpec<R> spec("struct ExternalAdapterCredentialNeed",
                                        {
                                            base::required<&R::purpose>("purpose"),
                                            base::required<&R::provider>("provider"),
                                            base::optional<&R::scope_refs>("scope_refs"),
                                            base::required<&R::required>("required"),
                                        });
  return spec;
}

const base::RecordSpec<ExternalAdapterSandboxIntent>& json_record_spec(const ExternalAdapterSandboxIntent*) {
  using R = ExternalAdapterSandboxIntent;
  static const base::RecordSpec<R> spec("struct ExternalAdapterSandboxIntent",
                                        {
                                            base::required<&R::profile>("profile"),
                                            base::required<&R::network>("network"),
                                            base::required<&R::cwd_policy>("cwd_policy"),
                                            base::optional<&R::writable_paths>("writable_paths"),
                                        });
  return spec;
}

const base::RecordSpec<ExternalAdapterManifest>& json_record_spec(const ExternalAdapterManifest*) {
  using R = ExternalAdapterManifest;
  static const base::RecordSpec<R> spec("struct ExternalAdapterManifest",
                                        {
                                            base::required<&R::schema>("schema"),
                                            base::required<&R::protocol_version>("protocol_version"),
                                            base::required<&R::adapter_id>("adapter_id"),
                                            base::required<&R::name>("name"),
                                            base::required<&R::version>("version"),
                                            base::required<&R::supported_source_types>("supported_source_types"),
                                            base::required<&R::transport>("transport"),
                                            base::required<&R::timeouts>("timeouts"),
                                            base::optional<&R::credential_needs>("credential_needs"),
                                            base::required<&R::sandbox_intent>("sandbox_intent"),
                                            base::optional<&R::metadata>("metadata"),
                                        });
  return spec;
}

// Checks types and specs, not whether the values make sense together: a process transport without
// a command, an empty list of source types and timeouts of 0 all read.
base::ReadResult<ExternalAdapterManifest> read_external_adapter_manifest(std::string_view text) {
  return base::read_json_text<ExternalAdapterManifest>(text);
}

std::expected<ExternalAdapterManifest, ManifestStepError> load_external_adapter_manifest(const JsonObject& source,
                                                                                         const fs::path& skill_dir) {
  // Each return ends the search even when the value is bad: an inline [] beside a good path fails
  // as "not an object" and does not fall back to the path.
  if (const JsonValue* value = source_member(source, "external_adapter_manifest")) return load_inline_manifest(*value);
  if (const JsonValue* value = external_adapter_block_member(source, "manifest")) return load_inline_manifest(*value);
  if (const JsonValue* value = source_member(source, "external_adapter_manifest_path")) {
    return load_manifest_file(*value, "external_adapter_manifest_path", skill_dir);
  }
  if (const JsonValue* value = external_adapter_block_member(source, "manifest_path"))
    return load_manifest_file(*value, "manifest_path", skill_dir);
  return std::unexpected(ManifestStepError::missing_manifest());
}

std::optional<fs::path> external_adapter_manifest_file(const JsonObject& source, const fs::path& skill_dir) {
  if (source_member(source, "external_adapter_manifest") || external_adapter_block_member(source, "manifest")) {
    return std::nullopt;
  }
  const JsonValue* value = source_member(source, "external_adapter_manifest_path");
  // The nested path is consulted when the top-level one is absent, not when it has the wrong type.
  // With 7 at the top level the result is none, matching the loader, which fails there.
  if (value == nullptr) value = external_adapter_block_member(source, "manifest_path");
  if (value == nullptr || !value->is_string()) return std::nullopt;
  // Joined without the shape check, link resolution or a look at the disk, so a path comes back
  // even where the loader would refuse it.
  return skill_dir / value->as_string();
}

}  // namespace zelk::adapters
