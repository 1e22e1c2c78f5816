#include "zelk/runner/skill_reference.h"

#include <array>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/official_skills.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/registry_install.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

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

// The packaged official skills next to the running program, found by the
// first catalogue skill's name.
std::optional<fs::path> packaged_official_skills() {
  const auto catalogue = registry::official_skill_catalogue();
  if (catalogue.empty()) return std::nullopt;
  std::error_code ec;
  const fs::path executable = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  auto parts = registry::parse_registry_skill_id(catalogue.front().skill_id);
  if (!parts) return std::nullopt;
  return registry::find_packaged_official_skills_dir(executable, parts->name);
}

std::expected<ResolvedSkillRef, std::string> install(const SkillReferenceInput& input,
                                                     registry::RegistryInstallRequest request) {
  request.workspace = input.cwd;
  if (request.official) request.packaged_official_skills = packaged_official_skills();
  auto installed = registry::install_registry_skill(request, *input.env);
  if (!installed) return std::unexpected(installed.error());
  ResolvedSkillRef resolved;
  resolved.path = installed->skill_dir.string();
  resolved.installed = std::move(*installed);
  return resolved;
}

// A registry reference "<owner>/<name>[@<version>]" installed from the --registry value.
std::expected<ResolvedSkillRef, std::string> install_reference(const SkillReferenceInput& input,
                                                               const registry::RegistryRef& ref) {
  return install(input, registry::RegistryInstallRequest{ref.skill_id, ref.version, input.registry, input.digest});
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
  if (!ref.installed) return std::nullopt;
  return registry::installed_skill_to_json(*ref.installed);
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
  const registry::RegistryRef ref = registry::parse_registry_ref(reference);
  if (registry::has_registry_ref_prefix(reference)) {
    if (!is_registry_skill_id(ref.skill_id)) return std::unexpected(registry::RegistryStoreError::ambiguous_ref(reference).message());
    return install_reference(input, ref);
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
    if (const auto* row = registry::find_official_skill(registry::official_skill_catalogue(), reference)) {
      std::optional<std::string> location = input.registry;
      for (const char* name : {"ZELK_REGISTRY_URL", "ZELK_REGISTRY_DIR"}) {
        if (!location) {
          if (auto value = input.env->get(name)) location = std::string(*value);
        }
      }
      return install(input, registry::RegistryInstallRequest{
                                std::string(row->skill_id), std::string(row->version),
                                location.value_or(std::string(registry::kOfficialRegistryUrl)),
                                input.digest.value_or(std::string(row->digest)), {}, true});
    }
    return std::unexpected(fmt::format(
        "could not resolve skill ref '{}'; tried {} and {}. Search with `zelk skill search {}` or run a registry "
        "ref directly with `zelk skill <owner>/<name>@<version>`.",
        reference, (first / reference).string(), (second / reference).string(), reference));
  }
  if (is_registry_skill_id(ref.skill_id)) return install_reference(input, ref);
  return local_skill(reference);
}

}  // namespace zelk::runner
