#include "zelk/runner/nested_skill.h"

#include <system_error>

#include <fmt/format.h>

#include "zelk/base/atomic_file.h"
#include "zelk/base/definition_opener.h"
#include "zelk/base/digest.h"
#include "zelk/base/file_io.h"
#include "zelk/base/store_directory.h"
#include "zelk/base/unicode.h"
#include "zelk/parser/graph.h"
#include "zelk/parser/skill_document.h"
#include "zelk/parser/yaml_loader.h"
#include "zelk/registry/hosted_client.h"
#include "zelk/registry/install_summary.h"
#include "zelk/registry/local_store.h"
#include "zelk/registry/package_install.h"
#include "zelk/registry/refs.h"
#include "zelk/registry/trust_keys.h"
#include "zelk/runner/run_driver.h"
#include "zelk/runner/skill_reference.h"

namespace zelk::runner {
namespace {

namespace fs = std::filesystem;
using adapters::RuntimeError;

// SKILL.md and graph files are small; the bound keeps a stray huge file from
// being read whole.
constexpr size_t kMaxSkillMarkdownBytes = 16u << 20;

bool path_exists(const fs::path& path) {
  std::error_code ec;
  // path access: a project a nested skill's installs go in, looked up as a run the user starts does
  return fs::exists(path, ec);
}

// The project whose ".zelk" keeps the installed copies: ZELK_CWD (a relative
// value joined onto the skill's workspace root, else onto the skill's
// directory, whichever join exists first), else the skill's own directory.
fs::path nested_install_project_root(const fs::path& skill_dir, const RunEnvironment& env) {
  const auto cwd = env.get("ZELK_CWD");
  if (!cwd) return skill_dir;
  const fs::path value{std::string(*cwd)};
  if (value.is_absolute()) return value;
  const std::optional<fs::path> workspace = base::find_workspace_root(skill_dir);
  if (workspace && path_exists(*workspace / value)) return *workspace / value;
  if (path_exists(skill_dir / value)) return skill_dir / value;
  return workspace.value_or(skill_dir) / value;
}

// The state directory of `project` that is opened for its installs, and
// where in it the registry steps of a graph there are installed.
fs::path project_state_dir_of(const fs::path& project) { return project / ".zelk"; }
fs::path registry_step_skills_of(const fs::path& project) {
  return project_state_dir_of(project) / "registry-step-skills";
}

// Resolves the reference in the run's registry store, verifies the signed
// version and installs it (or finds it installed) under the project's
// "registry-step-skills", in a directory named after the registry and the
// content's digests; returns the installed skill as checked, ready to run
// (from a private copy where another user can change the install).
std::expected<registry::RunnablePackage, RuntimeError> install_nested_registry_skill(const fs::path& skill_dir,
                                                                    const parser::GraphStep& step,
                                                                    const RunEnvironment& env,
                                                                    std::string_view registry_dir) {
  const std::string& ref = *step.skill;
  auto refused = [&](std::string message) {
    return std::unexpected(RuntimeError::invalid_run_step(step.id, std::move(message)));
  };
  const fs::path project = nested_install_project_root(skill_dir, env);
  std::optional<std::string> registry_url;
  if (auto url = env.get("ZELK_REGISTRY_URL")) registry_url = std::string(*url);
  const fs::path store = base::resolve_workspace_path(registry_dir, env, project);
  auto resolved = registry::resolve_registry_ref(store, ref, registry::RegistryResolveOptions{std::nullopt, registry_url});
  if (!resolved) {
    return refused(
        fmt::format("nested skill registry ref '{}' could not be resolved: {}", ref, resolved.error().message()));
  }
  if (!*resolved) return refused(fmt::format("nested skill registry ref '{}' was not found", ref));
  registry::RegistryResolution& entry = **resolved;
  const std::string digest =
      entry.digest.starts_with(base::kSha256Prefix) ? entry.digest : std::string(base::kSha256Prefix) + entry.digest;
  std::optional<std::string> profile_digest;
  if (entry.profile_document) profile_digest = base::sha256_prefixed_hex(*entry.profile_document);
  const std::string install_digest =
      base::sha256_prefixed_hex(registry::registry_digest_lines(digest, profile_digest, entry.package_digest));
  const std::optional<registry::RegistrySourceAuthority> authority = registry::resolve_registry_source_authority(env);
  const std::string named = fmt::format("{}@{}", entry.skill_id, entry.version);
  auto candidate = registry::local_install_candidate(named, std::move(entry), authority);
  if (!candidate) return refused(registry::nested_registry_admission_failure(ref, candidate.error()));
  const std::string& skill_id = *candidate->skill_id;
  auto parts = registry::parse_registry_skill_id(skill_id);
  if (!parts) {
    return refused(fmt::format("nested skill registry ref '{}' resolved to invalid skill id '{}': {}", ref, skill_id,
                               parts.error().message()));
  }
  const fs::path registry_root =
      registry_step_skills_of(project) / base::sha256_hex(registry_dir).substr(0, 16);
  const fs::path location =
      registry::registry_install_dir(registry_root, parts->owner, parts->name, *candidate->version, install_digest);

  auto keys = registry::load_manifest_trust_keys(env, authority);
  if (!keys) {
    return refused(
        fmt::format("nested skill registry ref '{}' trust configuration is invalid: {}", ref, keys.error().message()));
  }
  // A version runs only under a signature: a store may hold unsigned ones,
  // which installing by hand accepts.
  if (!candidate->signed_manifest) {
    return refused(registry::nested_registry_admission_failure(
        ref, registry::RegistryInstallError::make(registry::RegistryInstallError::Kind::kSignedManifestRequired,
                                                  candidate->ref)));
  }
  // Made below the project's opened ".zelk", following no link, for its owner.
  auto installed = registry::install_registry_package(
      *candidate,
      registry::RegistryInstallOptions{location, std::move(*keys), std::nullopt, project_state_dir_of(project)});
  if (!installed) return refused(registry::nested_registry_admission_failure(ref, installed.error()));
  auto dir = registry::nested_registry_skill_dir(ref, *installed);
  if (!dir) return refused(dir.error());
  auto invalid = [&] {
    return refused(fmt::format("nested skill registry ref '{}' installed to invalid path {}", ref,
                               base::utf8_lossy(dir->native())));
  };
  const fs::path state_dir = project_state_dir_of(project);
  auto state = base::StoreDirectory::open(state_dir);
  if (!state) return invalid();
  auto opened = state->beneath(dir->lexically_relative(state_dir));
  if (!opened) return invalid();
  auto runnable = registry::runnable_registry_package(*opened, installed->files, env);
  if (!runnable) return refused(registry::nested_registry_admission_failure(ref, runnable.error()));
  return std::move(*runnable);
}

}  // namespace

fs::path local_nested_skill_dir(const fs::path& skill_dir, const std::string& skill) { return skill_dir / skill; }

bool is_registry_skill_reference(std::string_view skill) {
  return judge_skill_text(skill, {}) == SkillText::kRegistry;
}

fs::path registry_step_skills_dir(const fs::path& skill_dir, const RunEnvironment& env) {
  return registry_step_skills_of(nested_install_project_root(skill_dir, env));
}

std::expected<parser::SkillProfile, RuntimeError> read_skill_package_dir(const fs::path& dir) {
  const fs::path markdown = dir / "SKILL.md";
  auto kind = base::stat_definition(markdown, kSkillDefinition);
  if (!kind) return std::unexpected(RuntimeError::skill_file_missing(markdown.string()));
  auto text = base::read_definition(markdown, kMaxSkillMarkdownBytes, kSkillDefinition);
  if (!text) return std::unexpected(RuntimeError::io("reading skill markdown", base::os_error_text(text.error())));
  return parse_skill_package(*text);
}

std::expected<parser::GraphDefinition, RuntimeError> read_graph_file(const fs::path& path) {
  auto text = base::read_definition(path, kMaxSkillMarkdownBytes,
                                    {base::Naming::kLookedFor, base::Trust::kFile, "definition"});
  if (!text) return std::unexpected(RuntimeError::io("reading graph file", base::os_error_text(text.error())));
  auto document = parser::load_graph_yaml(*text);
  if (!document) return std::unexpected(RuntimeError::parse_graph(document.error().message()));
  auto graph = parser::validate_graph(*document);
  if (!graph) return std::unexpected(RuntimeError::validate_graph(graph.error().message()));
  return std::move(*graph);
}

std::expected<parser::SkillProfile, RuntimeError> parse_skill_package(std::string_view text) {
  auto document = parser::parse_skill_markdown(text);
  if (!document) return std::unexpected(RuntimeError::parse_graph(document.error().message()));
  auto profile = parser::validate_skill_profile(*document, parser::SkillValidationMode::kStrict);
  if (!profile) return std::unexpected(RuntimeError::validate_graph(profile.error().message()));
  return std::move(*profile);
}

std::expected<ResolvedNestedSkill, RuntimeError> resolve_nested_registry_skill(const fs::path& skill_dir,
                                                                               const parser::GraphStep& step,
                                                                               const RunEnvironment& env) {
  if (!step.skill) return std::unexpected(RuntimeError::step_missing_skill(step.id));
  const std::string& skill = *step.skill;
  auto judged = judge_skill_text(skill, {skill_dir / skill});
  if (!judged) return std::unexpected(RuntimeError::invalid_run_step(step.id, judged.error()));
  fs::path dir;
  std::optional<registry::RunnablePackage> verified;
  if (*judged == SkillText::kRegistry) {
    const auto registry_dir = env.get("ZELK_REGISTRY_DIR");
    if (!registry_dir) {
      return std::unexpected(RuntimeError::invalid_run_step(
          step.id, fmt::format("nested skill '{}' is a registry ref, but ZELK_REGISTRY_DIR is not configured", skill)));
    }
    auto installed = install_nested_registry_skill(skill_dir, step, env, *registry_dir);
    if (!installed) return std::unexpected(installed.error());
    dir = installed->skill_dir;
    verified = std::move(*installed);
  } else {
    dir = local_nested_skill_dir(skill_dir, skill);
  }
  // A registry version's SKILL.md and X.yaml are the bytes checked at its
  // install, never read again from a directory someone may have changed since.
  const bool has_manifest = verified ? verified->runner_manifest.has_value()
                                     : base::stat_definition(dir / "X.yaml", kSkillDefinition).has_value();
  std::shared_ptr<const registry::PrivatePackageCopy> copy = verified ? verified->copy : nullptr;
  if (!has_manifest) {
    if (step.runner) return std::unexpected(RuntimeError::unsupported_runner_selection(*step.runner));
    auto package = verified ? parse_skill_package(verified->markdown) : read_skill_package_dir(dir);
    if (!package) return std::unexpected(package.error());
    return ResolvedNestedSkill{std::move(package->source), std::move(package->name), dir, std::move(copy)};
  }
  auto manifest = verified ? parse_skill_run_profile(*verified->runner_manifest) : load_skill_run_profile(dir);
  if (!manifest) return std::unexpected(manifest.error());
  // The named runner, else the one default, else the only runner; every
  // other case names the runner asked for, or "default" when none was.
  auto selected = select_profile_runner(*manifest, step.runner);
  if (!selected) return std::unexpected(RuntimeError::unsupported_runner_selection(step.runner.value_or("default")));
  return ResolvedNestedSkill{selected->second->source, selected->first, dir, std::move(copy)};
}

}  // namespace zelk::runner
