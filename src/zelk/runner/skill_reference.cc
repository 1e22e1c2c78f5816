#include "zelk/runner/skill_reference.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <system_error>
#include <vector>

#include "zelk/base/atomic_file.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/file_io.h"
#include "zelk/base/unicode.h"
#include "zelk/registry/official_skills.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/registry_install.h"
#include "zelk/runner/export_marker.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;

// Skill documents are small; the bound keeps a stray huge file from being read whole.
constexpr size_t kMaxSkillDocumentBytes = 16u << 20;

bool is_plain_file(const fs::path& p) {
  auto st = base::stat_definition(p, {base::Naming::kLookedFor, base::Trust::kNothing, "definition"});
  return st && S_ISREG(st->st_mode);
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
  // path access: the program's own packaged official skills, beside it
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

bool has_registry_version_form(std::string_view text) {
  const registry::RegistryRef ref = registry::parse_registry_ref(text);
  return ref.version && registry::registry_path_segment_is_safe(*ref.version) && is_registry_skill_id(ref.skill_id);
}

std::expected<std::string, std::string> check_exported_skill_shim(const std::string& path) {
  constexpr base::DefinitionRead kLooked{base::Naming::kLookedFor, base::Trust::kNothing, "definition"};
  const fs::path p(path);
  const bool is_file = is_plain_file(p);
  fs::path dir = is_file ? p.parent_path() : p;
  if (is_file && dir.empty()) dir = p;
  if (base::stat_definition(dir / "X.yaml", kLooked)) return path;
  const fs::path document = is_file ? p : dir / "SKILL.md";
  if (!base::stat_definition(document, kLooked)) return path;
  auto text = base::read_definition(document, kMaxSkillDocumentBytes,
                                    {base::Naming::kLookedFor, base::Trust::kFile, "definition"});
  if (!text) {
    return std::unexpected(
        fmt::format("failed to read {}: {}", document.string(), base::os_error_text(text.error())));
  }
  auto marker = read_export_marker(*text);
  if (!marker || !marker->source.starts_with('/')) return path;
  // The package the shim was made from, which the shim names.
  if (base::stat_definition(fs::path(marker->source) / "X.yaml", kLooked)) return marker->source;
  return std::unexpected(
      fmt::format("exported skill shim {} points at missing or invalid source {}; rerun `zelk export`",
                  document.string(), marker->source));
}

std::expected<std::optional<fs::path>, std::string> find_fixture_skill_target(const fs::path& ws,
                                                                              const std::string& ref) {
  std::vector<fs::path> candidates;
  if (ref.starts_with("./")) {
    candidates = {ws / ref};
  } else {
    candidates = {ws / "skills" / ref, ws / ref};
  }
  // A ref starting "./" names one path; else each place is looked in. The
  // SKILL.md found is the target's definition, reached by the ref's path.
  constexpr base::DefinitionRead read{base::Naming::kLookedFor, base::Trust::kFile, "skill definition"};
  std::vector<fs::path> found;
  for (const fs::path& candidate : candidates) {
    if (!base::stat_definition(candidate / "SKILL.md", read)) continue;
    auto canonical =
        base::real_definition_path(candidate, {read.naming, base::Trust::kNothing, "definition"});
    if (!canonical) return std::nullopt;
    if (found.empty() || found.front() != *canonical) found.push_back(std::move(*canonical));
  }
  if (found.size() > 1) {
    return std::unexpected(fmt::format(
        "skill {} names both {} and {}; name the one meant by its path (ref: skills/{} or ref: ./{}).", ref,
        base::path_text(found[0]), base::path_text(found[1]), ref, ref));
  }
  if (found.empty()) return std::nullopt;
  return std::move(found.front());
}

std::expected<SkillText, std::string> judge_skill_text(std::string_view text,
                                                       std::initializer_list<fs::path> places) {
  if (registry::has_registry_ref_prefix(text)) return SkillText::kRegistry;
  if (!has_registry_version_form(text)) return SkillText::kLocal;
  for (const fs::path& place : places) {
    // path access: the skill reference the user gave, tried as a path
    if (!base::can_stat(place)) continue;
    return std::unexpected(fmt::format(
        "skill ref '{}' names both {} and the registry version {}; run the one you mean as `./{}` (the path) or "
        "`registry:{}` (the registry version)",
        text, base::utf8_lossy(place.native()), text, text, text));
  }
  return SkillText::kLocal;
}

std::expected<ResolvedSkillRef, std::string> resolve_skill_reference(const SkillReferenceInput& input) {
  const std::string& reference = input.typed_reference;
  const fs::path as_path(reference);
  const fs::path at_path = as_path.is_absolute() ? as_path : input.cwd / as_path;
  auto judged = judge_skill_text(reference, {at_path});
  if (!judged) return std::unexpected(judged.error());
  const bool plain_name = is_single_component(reference) && reference != "." && reference != ".." &&
                          !registry::has_registry_ref_prefix(reference);
  const fs::path first = input.cwd / "skills";
  const fs::path second = input.project_dir / "skills";
  // A plain name is looked up in turn as a path, in the working directory's
  // skills folder and in the project's; what answers first would run. Where
  // two of them answer with different skills, a name planted in one place
  // could shadow the skill meant, so the name is refused and the way out is
  // the skill's own path.
  std::vector<fs::path> answers;
  if (plain_name) {
    for (const fs::path& candidate : {input.cwd / as_path, first / reference, second / reference}) {
      // path access: the skill reference the user gave, tried in the user's skills folders
      if (!base::can_stat(candidate)) continue;
      const bool seen = std::any_of(answers.begin(), answers.end(), [&](const fs::path& a) {
        std::error_code ec;
        // path access: the skill reference the user gave, tried in the user's skills folders
        return fs::equivalent(a, candidate, ec);
      });
      if (!seen) answers.push_back(candidate);
    }
    if (answers.size() > 1) {
      return std::unexpected(fmt::format(
          "skill ref '{}' names both {} and {}; run the one you mean by its path (`zelk skill {}` or `zelk skill {}`)",
          reference, answers[0].string(), answers[1].string(), answers[0].string(), answers[1].string()));
    }
  }
  // A registry prefix is answered by the registry alone, whatever a path of
  // that name holds.
  // path access: the skill reference the user gave, tried as a path
  if (*judged == SkillText::kLocal && !reference.empty() && base::can_stat(at_path)) return from_shim(reference);
  const registry::RegistryRef ref = registry::parse_registry_ref(reference);
  if (*judged == SkillText::kRegistry) {
    if (!is_registry_skill_id(ref.skill_id)) return std::unexpected(registry::RegistryStoreError::ambiguous_ref(reference).message());
    return install_reference(input, ref);
  }
  if (is_single_component(reference)) {
    if (!answers.empty()) return from_shim(answers.front().string());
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
