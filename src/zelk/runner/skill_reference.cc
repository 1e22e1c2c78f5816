#include "zelk/runner/skill_reference.h"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/refs.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

struct OfficialSkill {
  std::string_view name;     // "zelk/<name>"
  std::string_view version;  // "sha-" and 12 hex digits
  std::string_view digest;   // 64 hex digits
};

// The maker's published skills. None ship with this build, so a bare name that
// is not found locally always ends in the "could not resolve" message.
constexpr std::array<OfficialSkill, 0> kOfficialSkillCatalogue{};

// Skill documents are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxSkillDocumentBytes = 16u << 20;

bool path_exists(const fs::path& p) {
  std::error_code ec;
  return fs::exists(p, ec);
}

bool is_plain_file(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_single_component(std::string_view reference) {
  while (reference.size() > 1 && reference.back() == '/') reference.remove_suffix(1);
  return !reference.empty() && reference.find('/') == std::string_view::npos;
}

std::expected<ResolvedSkillRef, std::string> refuse_install(std::string_view skill_id) {
  return std::unexpected(fmt::format(
      "installing registry skill '{}' is not available in this build; run a local skill directory instead",
      skill_id));
}

// A skill run from a local path: no registry provenance.
ResolvedSkillRef local_skill(std::string path) {
  ResolvedSkillRef resolved;
  resolved.path = std::move(path);
  return resolved;
}

std::expected<ResolvedSkillRef, std::string> from_shim(const std::string& path) {
  auto checked = check_exported_skill_shim(path);
  if (!checked) return std::unexpected(checked.error());
  return local_skill(*checked);
}

}  // namespace

std::optional<base::JsonValue> installed_skill_to_json(const ResolvedSkillRef& ref) {
  if (!ref.skill_id) return std::nullopt;
  base::JsonObject object;
  object["skill_id"] = *ref.skill_id;
  const std::pair<const char*, const std::optional<std::string>*> texts[] = {
      {"version", &ref.version},
      {"digest", &ref.digest},
      {"profile_digest", &ref.profile_digest},
      {"registry_source", &ref.registry_source},
      {"registry_source_fingerprint", &ref.registry_source_fingerprint},
      {"trust_tier", &ref.trust_tier},
      {"registry_key_id", &ref.registry_key_id},
  };
  for (const auto& [name, value] : texts) {
    if (*value) object[name] = **value;
  }
  if (ref.trusted) object["trust_state"] = "trusted";
  return base::JsonValue(std::move(object));
}

bool is_registry_skill_id(std::string_view skill_id) { return registry::parse_registry_skill_id(skill_id).has_value(); }

std::expected<std::string, std::string> check_exported_skill_shim(const std::string& path) {
  const fs::path p(path);
  const bool is_file = is_plain_file(p);
  fs::path dir = is_file ? p.parent_path() : p;
  if (is_file && dir.empty()) dir = p;
  if (path_exists(dir / "X.yaml")) return path;
  const fs::path document = is_file ? p : dir / "SKILL.md";
  if (!path_exists(document)) return path;
  auto text = base::read_regular_file(document, kMaxSkillDocumentBytes);
  if (!text) {
    return std::unexpected(
        fmt::format("failed to read {}: {}", document.string(), base::os_error_text(text.error())));
  }
  std::string_view rest = *text;
  for (;;) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.find("zelk-export:") != std::string_view::npos) {
      size_t at = line.find(" source=");
      if (at != std::string_view::npos) {
        std::string_view source = base::trim_unicode(line.substr(at + 8));
        while (source.ends_with("-->")) source.remove_suffix(3);
        source = base::trim_unicode(source);
        if (source.ends_with("- generated, do not edit")) source.remove_suffix(24);
        source = base::trim_unicode(source);
        if (source.empty()) return path;
        if (path_exists(fs::path(source) / "X.yaml")) return std::string(source);
        return std::unexpected(fmt::format(
            "exported skill shim {} points at missing or invalid source {}; rerun `zelk export`", document.string(),
            source));
      }
    }
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return path;
}

std::expected<ResolvedSkillRef, std::string> resolve_skill_reference(const SkillReferenceInput& input) {
  const std::string& reference = input.typed_reference;
  const fs::path as_path(reference);
  if (!reference.empty() && path_exists(as_path.is_absolute() ? as_path : input.cwd / as_path)) {
    return from_shim(reference);
  }
  const std::string skill_id = registry::parse_registry_ref(reference).skill_id;
  if (registry::has_registry_ref_prefix(reference)) {
    if (!is_registry_skill_id(skill_id)) {
      return std::unexpected(
          fmt::format("Registry ref '{}' is ambiguous. Use '<owner>/<name>' instead.", reference));
    }
    return refuse_install(skill_id);
  }
  if (is_single_component(reference)) {
    const fs::path first = input.cwd / "skills";
    const fs::path second = input.project_dir / "skills";
    std::vector<fs::path> candidates = {first};
    if (second != first) candidates.push_back(second);
    for (const auto& folder : candidates) {
      const fs::path entry = folder / reference;
      if (path_exists(entry)) return from_shim(entry.string());
    }
    const std::string_view trimmed = base::trim_unicode(reference);
    for (const auto& row : kOfficialSkillCatalogue) {
      if (row.name == trimmed || (row.name.starts_with("zelk/") && row.name.substr(5) == trimmed)) {
        return refuse_install(row.name);
      }
    }
    return std::unexpected(fmt::format(
        "could not resolve skill ref '{}'; tried {} and {}. Search with `zelk skill search {}` or run a registry "
        "ref directly with `zelk skill <owner>/<name>@<version>`.",
        reference, (first / reference).string(), (second / reference).string(), reference));
  }
  if (is_registry_skill_id(skill_id)) return refuse_install(skill_id);
  return local_skill(reference);
}

}  // namespace zelk::runner
